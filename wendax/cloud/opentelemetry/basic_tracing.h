// One-call tracing set-up: builds a complete OpenTelemetry tracing pipeline
// that sends sampled spans to the platform's tracing service, and installs it
// as OpenTelemetry's global tracer provider for as long as the returned
// handle lives.
//
//   auto tracing = wendax::cloud::otel::ConfigureBasicTracing(
//       wendax::cloud::Project("my-project"), {});
//   if (!tracing) return 1;  // the warning printed says why
//   auto tracer = opentelemetry::trace::Provider::GetTracerProvider()
//                     ->GetTracer("my-app");
//   tracer->StartSpan("handle-request")->End();
//   // Before the process exits or freezes:
//   if (!tracing->ForceFlush(std::chrono::seconds(5))) return 1;
#ifndef WENDAX_CLOUD_OPENTELEMETRY_BASIC_TRACING_H_
#define WENDAX_CLOUD_OPENTELEMETRY_BASIC_TRACING_H_

#include <chrono>
#include <memory>
#include <optional>
#include "opentelemetry/sdk/resource/resource.h"
#include "opentelemetry/sdk/trace/sampler.h"
#include "wendax/cloud/options.h"
#include "wendax/cloud/project.h"
#include "wendax/cloud/version.h"

namespace wendax {
namespace cloud {
WENDAX_CLOUD_INLINE_NAMESPACE_BEGIN
namespace otel {

// The fraction of traces to sample, in [0.0, 1.0]. Absent means 1.0: every
// trace is sampled. A value outside the range is clamped into it, and NaN
// means 1.0, with a warning.
struct BasicTracingRateOption {
  using Type = double;
};

// The resource of every span. When set, it is used as it is and nothing is
// detected. When absent, the resource is OpenTelemetry's
// `Resource::Create({})` (OTEL_SERVICE_NAME, OTEL_RESOURCE_ATTRIBUTES and the
// SDK's attributes) merged with the detected platform resource, so that a
// service name from the environment survives with or without detection.
struct BasicTracingResourceOption {
  using Type = std::optional<opentelemetry::sdk::resource::Resource>;
};

// The sampler of the pipeline, shared with the caller. When absent (or
// null), a trace-id ratio sampler with the `BasicTracingRateOption` rate,
// which is not read when a sampler is given.
struct BasicTracingSamplerOption {
  using Type = std::shared_ptr<opentelemetry::sdk::trace::Sampler>;
};

// Keeps the tracing pipeline installed. Destroying it flushes the pipeline
// briefly and reinstalls the global tracer provider that was installed when
// it was made. When it destroys the pipeline, that takes at most about one
// export timeout (OTEL_BSP_EXPORT_TIMEOUT, default 30 s) and never more than
// about 30 s, however slow the tracing service and whatever the call timeout:
// an export still in flight then is cancelled.
class BasicTracingConfiguration {
 public:
  virtual ~BasicTracingConfiguration() = default;

  // Exports the spans that have ended so far, waiting at most `timeout`.
  // True only when every span that ended before the call has arrived at the
  // service, those kept from an outage included, and no span ended since the
  // previous flush was lost (refused, too large, or dropped by the
  // processor's full queue); false when the time ran out first, even with
  // an export still in flight. For applications that must not leave spans
  // behind when they are frozen or stopped between requests.
  virtual bool ForceFlush(std::chrono::microseconds timeout) noexcept = 0;

  // The resource of every span of the pipeline: the caller's
  // `BasicTracingResourceOption`, or what was detected. Hand it to other
  // providers (a `MeterProvider`, for instance) instead of detecting again;
  // the reference lives as long as the handle, and providers keep a copy.
  virtual opentelemetry::sdk::resource::Resource const& resource()
      const noexcept = 0;
};

// Installs a tracing pipeline that exports to `project`: the resource (see
// `BasicTracingResourceOption`; detection may block for up to 10 seconds
// while the metadata server fails to answer, and off the platform, where its
// host name does not resolve, gives up at once; `MetadataHostOption` chooses
// the server), the trace exporter on a connection made from `options`
// (completed from the environment as `MakeTraceExporter` does), a batch span
// processor configured by the OTEL_BSP_* environment variables, and the
// sampler (see `BasicTracingSamplerOption`). Each export call's deadline is
// the processor's export timeout unless `options` (or
// WENDAX_CALL_TIMEOUT_MS) sets a CallTimeoutOption. Returns null, and changes
// nothing but printing one warning that says why, when the project id is
// empty.
std::unique_ptr<BasicTracingConfiguration> ConfigureBasicTracing(
    Project project, Options options);

}  // namespace otel
WENDAX_CLOUD_INLINE_NAMESPACE_END
}  // namespace cloud
}  // namespace wendax

#endif  // WENDAX_CLOUD_OPENTELEMETRY_BASIC_TRACING_H_
