// OpenTelemetry's batch span processor, counting what it processed as
// `otel.sdk.processor.span.processed`: the spans it handed to its exporter,
// and with `error.type` "queue_full" those it dropped because its queue was
// full. The SDK's processor (1.19) offers no count, callback or hook for
// them, so they are worked out from the spans that ended, those handed to
// the exporter and those still queued. They are recorded by the processor's
// worker at its exports, so that a full queue costs the application's
// threads no more than a counter increment per span.
//
//   auto processor = MakeCountingBatchSpanProcessor(
//       std::move(exporter), processor_options, options);
#ifndef WENDAX_CLOUD_OPENTELEMETRY_INTERNAL_COUNTING_BATCH_SPAN_PROCESSOR_H_
#define WENDAX_CLOUD_OPENTELEMETRY_INTERNAL_COUNTING_BATCH_SPAN_PROCESSOR_H_

#include <memory>
#include "opentelemetry/sdk/trace/batch_span_processor_options.h"
#include "opentelemetry/sdk/trace/exporter.h"
#include "opentelemetry/sdk/trace/processor.h"
#include "wendax/cloud/options.h"
#include "wendax/cloud/version.h"

namespace wendax {
namespace cloud {
WENDAX_CLOUD_INLINE_NAMESPACE_BEGIN
namespace otel_internal {

// `error.type` of the spans that a full queue refused.
inline constexpr char kErrorQueueFull[] = "queue_full";

// A batch span processor around `exporter`, recording into the meter
// provider of `options` (`ExporterMeterProviderOption`, else the global one).
std::unique_ptr<opentelemetry::sdk::trace::SpanProcessor>
MakeCountingBatchSpanProcessor(
    std::unique_ptr<opentelemetry::sdk::trace::SpanExporter> exporter,
    opentelemetry::sdk::trace::BatchSpanProcessorOptions const&
        processor_options,
    Options const& options);

}  // namespace otel_internal
WENDAX_CLOUD_INLINE_NAMESPACE_END
}  // namespace cloud
}  // namespace wendax

#endif  // WENDAX_CLOUD_OPENTELEMETRY_INTERNAL_COUNTING_BATCH_SPAN_PROCESSOR_H_
