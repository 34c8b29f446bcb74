// Options of `ConfigureBasicTracing` (basic_tracing.h): the sampling rate or
// a sampler of one's own, and a resource that replaces detection.
//
//   auto tracing = wendax::cloud::otel::ConfigureBasicTracing(
//       wendax::cloud::Project("my-project"),
//       wendax::cloud::Options{}
//           .set<wendax::cloud::otel::BasicTracingRateOption>(0.1)
//           .set<wendax::cloud::otel::BasicTracingResourceOption>(
//               opentelemetry::sdk::resource::Resource::Create(
//                   {{"service.name", "checkout"}})));
#ifndef WENDAX_CLOUD_OPENTELEMETRY_BASIC_TRACING_OPTIONS_H_
#define WENDAX_CLOUD_OPENTELEMETRY_BASIC_TRACING_OPTIONS_H_

#include <memory>
#include <optional>
#include "opentelemetry/sdk/resource/resource.h"
#include "opentelemetry/sdk/trace/sampler.h"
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

}  // namespace otel
WENDAX_CLOUD_INLINE_NAMESPACE_END
}  // namespace cloud
}  // namespace wendax

#endif  // WENDAX_CLOUD_OPENTELEMETRY_BASIC_TRACING_OPTIONS_H_
