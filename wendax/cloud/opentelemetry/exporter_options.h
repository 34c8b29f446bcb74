// Options that every exporter of the library reads: where the exporters
// report their own health (spans and points exported or lost, the exports in
// flight, the duration of each export) as OpenTelemetry metrics.
//
//   std::shared_ptr<opentelemetry::metrics::MeterProvider> provider =
//       opentelemetry::sdk::metrics::MeterProviderFactory::Create();
//   auto exporter = wendax::cloud::otel::MakeTraceExporter(
//       wendax::cloud::Project("my-project"),
//       wendax::cloud::Options{}
//           .set<wendax::cloud::otel::ExporterMeterProviderOption>(provider));
#ifndef WENDAX_CLOUD_OPENTELEMETRY_EXPORTER_OPTIONS_H_
#define WENDAX_CLOUD_OPENTELEMETRY_EXPORTER_OPTIONS_H_

#include <memory>
#include "opentelemetry/metrics/meter_provider.h"
#include "wendax/cloud/version.h"

namespace wendax {
namespace cloud {
WENDAX_CLOUD_INLINE_NAMESPACE_BEGIN
namespace otel {

// The meter provider that receives the exporters' own metrics
// (`otel.sdk.exporter.*`; see the README for the instruments and their
// attributes). When absent, each export uses OpenTelemetry's global meter
// provider as it is at that moment, which records nothing until the
// application installs one. The reference is weak, so that a provider may
// export through the very exporter that reports to it without keeping
// itself alive: exports record nothing once it is gone (or when it was
// empty).
struct ExporterMeterProviderOption {
  using Type = std::weak_ptr<opentelemetry::metrics::MeterProvider>;
};

}  // namespace otel
WENDAX_CLOUD_INLINE_NAMESPACE_END
}  // namespace cloud
}  // namespace wendax

#endif  // WENDAX_CLOUD_OPENTELEMETRY_EXPORTER_OPTIONS_H_
