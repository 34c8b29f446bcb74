// The client libraries' own tracing: whether it is switched on, and the
// spans it makes through OpenTelemetry's global tracer provider.
#ifndef WENDAX_CLOUD_INTERNAL_OPENTELEMETRY_H_
#define WENDAX_CLOUD_INTERNAL_OPENTELEMETRY_H_

#include <opentelemetry/nostd/shared_ptr.h>
#include <opentelemetry/nostd/string_view.h>
#include <opentelemetry/trace/span.h>
#include <opentelemetry/trace/span_startoptions.h>
#include <chrono>
#include <functional>
#include "wendax/cloud/options.h"
#include "wendax/cloud/version.h"

namespace wendax {
namespace cloud {
WENDAX_CLOUD_INLINE_NAMESPACE_BEGIN
namespace internal {

// True when `options` switch on the client's own tracing
// (OpenTelemetryTracingOption).
bool TracingEnabled(Options const& options);

// The options of the client's spans: internal spans with no explicit
// parent, so that they nest under the caller's active span.
opentelemetry::trace::StartSpanOptions DefaultStartSpanOptions();

// Starts a span named `name` with the tracer of the client libraries, taken
// from OpenTelemetry's global tracer provider. The caller ends it.
opentelemetry::nostd::shared_ptr<opentelemetry::trace::Span> MakeSpan(
    opentelemetry::nostd::string_view name,
    opentelemetry::trace::StartSpanOptions const& options =
        DefaultStartSpanOptions());

using Sleeper = std::function<void(std::chrono::milliseconds)>;

// Returns `sleeper` itself when tracing is off in `options`. Otherwise
// returns a sleeper that runs each non-zero sleep of `sleeper` inside a span
// named `name`, ended after the sleep, and passes a zero delay on with no
// span.
Sleeper MakeTracedSleeper(Options const& options, Sleeper sleeper,
                          opentelemetry::nostd::string_view name);

}  // namespace internal
WENDAX_CLOUD_INLINE_NAMESPACE_END
}  // namespace cloud
}  // namespace wendax

#endif  // WENDAX_CLOUD_INTERNAL_OPENTELEMETRY_H_
