// The platform's resource detector: an OpenTelemetry resource detector that
// finds out on which of the platform's hosting products the application runs,
// so that its telemetry is attributed to the right monitored resource.
#ifndef WENDAX_CLOUD_OPENTELEMETRY_RESOURCE_DETECTOR_H_
#define WENDAX_CLOUD_OPENTELEMETRY_RESOURCE_DETECTOR_H_

#include <memory>
#include "opentelemetry/sdk/resource/resource_detector.h"
#include "wendax/cloud/version.h"

namespace wendax {
namespace cloud {
WENDAX_CLOUD_INLINE_NAMESPACE_BEGIN
namespace otel {

// A detector that asks the metadata server once per `Detect()` call until one
// succeeds, and then answers from its cache. Each call retries transient
// failures for at most 10 seconds, whatever the server does; where the
// metadata host name does not resolve (off the platform) it gives up at once.
// A failed detection yields the empty resource.
//
//   auto detector = wendax::cloud::otel::MakeResourceDetector();
//   auto resource = detector->Detect();
std::unique_ptr<opentelemetry::sdk::resource::ResourceDetector>
MakeResourceDetector();

}  // namespace otel
WENDAX_CLOUD_INLINE_NAMESPACE_END
}  // namespace cloud
}  // namespace wendax

#endif  // WENDAX_CLOUD_OPENTELEMETRY_RESOURCE_DETECTOR_H_
