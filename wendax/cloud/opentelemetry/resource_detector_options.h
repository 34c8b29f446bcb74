// Options of the resource detector (resource_detector.h), also read by
// `ConfigureBasicTracing` and the default credentials: where the metadata
// server is reached.
//
//   auto detector = wendax::cloud::otel::MakeResourceDetector(
//       wendax::cloud::Options{}.set<wendax::cloud::otel::MetadataHostOption>(
//           "127.0.0.1:8080"));
#ifndef WENDAX_CLOUD_OPENTELEMETRY_RESOURCE_DETECTOR_OPTIONS_H_
#define WENDAX_CLOUD_OPENTELEMETRY_RESOURCE_DETECTOR_OPTIONS_H_

#include <string>
#include "wendax/cloud/version.h"

namespace wendax {
namespace cloud {
WENDAX_CLOUD_INLINE_NAMESPACE_BEGIN
namespace otel {

// Where the metadata server is reached: "host" or "host:port". When absent
// or empty, the environment variable WENDAX_METADATA_HOST, read when the
// detector is made, else the platform's metadata server. The scheme is http
// unless WENDAX_METADATA_SCHEME is "https". A value that is not a host name,
// an IPv4 address or a bracketed IPv6 address with an optional port from 1
// to 65535, or a scheme other than http or https, fails every detection with
// a warning that names it: the request is not sent to the default server.
struct MetadataHostOption {
  using Type = std::string;
};

}  // namespace otel
WENDAX_CLOUD_INLINE_NAMESPACE_END
}  // namespace cloud
}  // namespace wendax

#endif  // WENDAX_CLOUD_OPENTELEMETRY_RESOURCE_DETECTOR_OPTIONS_H_
