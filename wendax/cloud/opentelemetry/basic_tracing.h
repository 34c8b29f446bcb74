// One-call tracing set-up: builds a complete OpenTelemetry tracing pipeline
// that sends sampled spans to the platform's tracing service, and installs it
// as OpenTelemetry's global tracer provider for as long as the returned
// handle lives.
#ifndef WENDAX_CLOUD_OPENTELEMETRY_BASIC_TRACING_H_
#define WENDAX_CLOUD_OPENTELEMETRY_BASIC_TRACING_H_

#include <memory>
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

// Keeps the tracing pipeline installed. Destroying it flushes the pipeline
// briefly and reinstalls the global tracer provider that was installed when
// it was made. When it destroys the pipeline, that takes at most about one
// export timeout (OTEL_BSP_EXPORT_TIMEOUT, default 30 s), however slow the
// tracing service.
class BasicTracingConfiguration {
 public:
  virtual ~BasicTracingConfiguration() = default;
};

// Installs a tracing pipeline that exports to `project`: the platform
// resource (detected now, which may block for up to 10 seconds while the
// metadata server fails to answer; off the platform, where its host name does
// not resolve, detection gives up at once), the trace exporter made with
// `options`, a batch span processor configured by the OTEL_BSP_* environment
// variables, and a trace-id ratio sampler with the BasicTracingRateOption
// rate. Each export call's deadline is the processor's export timeout unless
// `options` holds a CallTimeoutOption. Returns null, and changes nothing, when
// the project id is empty.
//
//   auto tracing = wendax::cloud::otel::ConfigureBasicTracing(
//       wendax::cloud::Project("my-project"), wendax::cloud::Options{});
std::unique_ptr<BasicTracingConfiguration> ConfigureBasicTracing(
    Project project, Options options);

}  // namespace otel
WENDAX_CLOUD_INLINE_NAMESPACE_END
}  // namespace cloud
}  // namespace wendax

#endif  // WENDAX_CLOUD_OPENTELEMETRY_BASIC_TRACING_H_
