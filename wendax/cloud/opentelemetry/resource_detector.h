// The platform's resource detector: an OpenTelemetry resource detector that
// finds out on which of the platform's hosting products the application runs,
// so that its telemetry is attributed to the right monitored resource.
//
//   auto resource = wendax::cloud::otel::MakeResourceDetector()->Detect();
//   auto provider = opentelemetry::sdk::trace::TracerProviderFactory::Create(
//       std::move(processor), resource);
#ifndef WENDAX_CLOUD_OPENTELEMETRY_RESOURCE_DETECTOR_H_
#define WENDAX_CLOUD_OPENTELEMETRY_RESOURCE_DETECTOR_H_

#include <memory>
#include <string>
#include "opentelemetry/sdk/resource/resource_detector.h"
#include "wendax/cloud/opentelemetry/resource_detector_options.h"
#include "wendax/cloud/options.h"
#include "wendax/cloud/version.h"

namespace wendax {
namespace cloud {
WENDAX_CLOUD_INLINE_NAMESPACE_BEGIN
namespace otel {

// A detector that asks the metadata server once per `Detect()` call until one
// succeeds, and then answers from its cache. Each call retries transient
// failures for at most 10 seconds, whatever the server does; where the
// metadata host name does not resolve (off the platform) it gives up at once.
// A failed detection yields the empty resource and one warning.
//
// A detected resource carries OpenTelemetry's default attributes, among them
// a "service.name" ("unknown_service" unless OTEL_SERVICE_NAME says
// otherwise). To keep your own service name, merge your resource into the
// detected one: in `a.Merge(b)` the attributes of `b` win.
//
//   auto detector = wendax::cloud::otel::MakeResourceDetector();
//   auto resource = detector->Detect().Merge(
//       opentelemetry::sdk::resource::Resource::Create(
//           {{"service.name", "checkout"}}));
std::unique_ptr<opentelemetry::sdk::resource::ResourceDetector>
MakeResourceDetector(Options options = {});

}  // namespace otel
WENDAX_CLOUD_INLINE_NAMESPACE_END
}  // namespace cloud
}  // namespace wendax

#endif  // WENDAX_CLOUD_OPENTELEMETRY_RESOURCE_DETECTOR_H_
