// The version of the OpenTelemetry exporters library.
//
//   std::cout << "wendax_otel_export " << wendax::cloud::otel::VersionString();
#ifndef WENDAX_CLOUD_OPENTELEMETRY_VERSION_H_
#define WENDAX_CLOUD_OPENTELEMETRY_VERSION_H_

#include <string>
#include "wendax/cloud/version.h"

namespace wendax {
namespace cloud {
WENDAX_CLOUD_INLINE_NAMESPACE_BEGIN
namespace otel {

// "MAJOR.MINOR", as the library was built.
std::string VersionString();

}  // namespace otel
WENDAX_CLOUD_INLINE_NAMESPACE_END
}  // namespace cloud
}  // namespace wendax

#endif  // WENDAX_CLOUD_OPENTELEMETRY_VERSION_H_
