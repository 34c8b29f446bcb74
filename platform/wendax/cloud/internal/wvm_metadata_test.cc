#include "wendax/cloud/internal/wvm_metadata.h"
#include <gmock/gmock.h>
#include "wendax/cloud/testing_util/scoped_environment.h"

namespace wendax {
namespace cloud {
WENDAX_CLOUD_INLINE_NAMESPACE_BEGIN
namespace internal {
namespace {

using ::wendax::cloud::testing_util::ScopedEnvironment;

TEST(WvmMetadataTest, Defaults) {
  ScopedEnvironment scheme("WENDAX_METADATA_SCHEME", std::nullopt);
  ScopedEnvironment host("WENDAX_METADATA_HOST", std::nullopt);
  EXPECT_EQ(WvmMetadataScheme(), "http");
  EXPECT_EQ(WvmMetadataHostname(), "metadata.wendax.internal");
}

TEST(WvmMetadataTest, EmptyValuesKeepDefaults) {
  ScopedEnvironment scheme("WENDAX_METADATA_SCHEME", "");
  ScopedEnvironment host("WENDAX_METADATA_HOST", "");
  EXPECT_EQ(WvmMetadataScheme(), "http");
  EXPECT_EQ(WvmMetadataHostname(), "metadata.wendax.internal");
}

TEST(WvmMetadataTest, EnvironmentOverrides) {
  ScopedEnvironment scheme("WENDAX_METADATA_SCHEME", "https");
  ScopedEnvironment host("WENDAX_METADATA_HOST", "127.0.0.1:8123");
  EXPECT_EQ(WvmMetadataScheme(), "https");
  EXPECT_EQ(WvmMetadataHostname(), "127.0.0.1:8123");
}

}  // namespace
}  // namespace internal
WENDAX_CLOUD_INLINE_NAMESPACE_END
}  // namespace cloud
}  // namespace wendax
