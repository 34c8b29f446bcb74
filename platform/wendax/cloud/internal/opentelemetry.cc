// The client libraries' own tracing: the switch, the span options and the
// spans.
#include "wendax/cloud/internal/opentelemetry.h"
#include <opentelemetry/trace/provider.h>
#include <opentelemetry/trace/tracer.h>
#include <opentelemetry/trace/tracer_provider.h>
#include <string>
#include <utility>
#include "wendax/cloud/common_options.h"

namespace wendax {
namespace cloud {
WENDAX_CLOUD_INLINE_NAMESPACE_BEGIN
namespace internal {
namespace {

#define WENDAX_CLOUD_STRINGIFY_IMPL(x) #x
#define WENDAX_CLOUD_STRINGIFY(x) WENDAX_CLOUD_STRINGIFY_IMPL(x)

// The instrumentation scope of the client libraries' spans.
constexpr char kTracerName[] = "wendax-cloud-cpp";
constexpr char kTracerVersion[] =
    WENDAX_CLOUD_STRINGIFY(WENDAX_CLOUD_VERSION_MAJOR) "." WENDAX_CLOUD_STRINGIFY(
        WENDAX_CLOUD_VERSION_MINOR) ".0";

#undef WENDAX_CLOUD_STRINGIFY
#undef WENDAX_CLOUD_STRINGIFY_IMPL

}  // namespace

bool TracingEnabled(Options const& options) {
  return options.get<OpenTelemetryTracingOption>();
}

opentelemetry::trace::StartSpanOptions DefaultStartSpanOptions() {
  opentelemetry::trace::StartSpanOptions options;
  options.kind = opentelemetry::trace::SpanKind::kInternal;
  return options;
}

opentelemetry::nostd::shared_ptr<opentelemetry::trace::Span> MakeSpan(
    opentelemetry::nostd::string_view name,
    opentelemetry::trace::StartSpanOptions const& options) {
  auto tracer = opentelemetry::trace::Provider::GetTracerProvider()->GetTracer(
      kTracerName, kTracerVersion);
  return tracer->StartSpan(name, options);
}

Sleeper MakeTracedSleeper(Options const& options, Sleeper sleeper,
                          opentelemetry::nostd::string_view name) {
  if (!TracingEnabled(options)) return sleeper;
  // The name is copied: the view may not outlive this call.
  return [sleeper = std::move(sleeper),
          span_name = std::string(name.data(), name.size())](
             std::chrono::milliseconds delay) {
    if (delay == std::chrono::milliseconds(0)) return sleeper(delay);
    auto span = MakeSpan(span_name);
    sleeper(delay);
    span->End();
  };
}

}  // namespace internal
WENDAX_CLOUD_INLINE_NAMESPACE_END
}  // namespace cloud
}  // namespace wendax
