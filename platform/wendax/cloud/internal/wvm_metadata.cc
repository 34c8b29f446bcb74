#include "wendax/cloud/internal/wvm_metadata.h"
#include "wendax/cloud/internal/getenv.h"

namespace wendax {
namespace cloud {
WENDAX_CLOUD_INLINE_NAMESPACE_BEGIN
namespace internal {
namespace {

std::string EnvOrDefault(char const* name, char const* default_value) {
  auto value = GetEnv(name);
  if (!value || value->empty()) return default_value;
  return *std::move(value);
}

}  // namespace

std::string WvmMetadataScheme() {
  return EnvOrDefault("WENDAX_METADATA_SCHEME", "http");
}

std::string WvmMetadataHostname() {
  return EnvOrDefault("WENDAX_METADATA_HOST", "metadata.wendax.internal");
}

}  // namespace internal
WENDAX_CLOUD_INLINE_NAMESPACE_END
}  // namespace cloud
}  // namespace wendax
