// The version string of the exporters library.
#include "wendax/cloud/opentelemetry/version.h"

namespace wendax {
namespace cloud {
WENDAX_CLOUD_INLINE_NAMESPACE_BEGIN
namespace otel {

std::string VersionString() {
  return std::to_string(WENDAX_CLOUD_VERSION_MAJOR) + "." +
         std::to_string(WENDAX_CLOUD_VERSION_MINOR);
}

}  // namespace otel
WENDAX_CLOUD_INLINE_NAMESPACE_END
}  // namespace cloud
}  // namespace wendax
