// Tests of reading and changing the process environment.
#include "wendax/cloud/internal/getenv.h"
#include <gmock/gmock.h>
#include "wendax/cloud/testing_util/scoped_environment.h"

namespace wendax {
namespace cloud {
WENDAX_CLOUD_INLINE_NAMESPACE_BEGIN
namespace internal {
namespace {

using ::testing::Eq;
using ::testing::Optional;
using ::wendax::cloud::testing_util::ScopedEnvironment;

constexpr char kName[] = "WENDAX_CLOUD_GETENV_TEST_VARIABLE";

TEST(GetEnvTest, UnsetSetAndEmpty) {
  ScopedEnvironment env(kName, std::nullopt);
  EXPECT_EQ(GetEnv(kName), std::nullopt);

  SetEnv(kName, "value");
  EXPECT_THAT(GetEnv(kName), Optional(Eq("value")));

  // Set to the empty string still counts as set.
  SetEnv(kName, "");
  EXPECT_THAT(GetEnv(kName), Optional(Eq("")));

  SetEnv(kName, std::nullopt);
  EXPECT_EQ(GetEnv(kName), std::nullopt);
  // Unsetting twice is harmless.
  SetEnv(kName, std::nullopt);
  EXPECT_EQ(GetEnv(kName), std::nullopt);
}

TEST(GetEnvTest, ValuesAreCopied) {
  ScopedEnvironment env(kName, "first");
  auto const value = GetEnv(kName);
  SetEnv(kName, "second");
  EXPECT_THAT(value, Optional(Eq("first")));
  EXPECT_THAT(GetEnv(kName), Optional(Eq("second")));
}

}  // namespace
}  // namespace internal
WENDAX_CLOUD_INLINE_NAMESPACE_END
}  // namespace cloud
}  // namespace wendax
