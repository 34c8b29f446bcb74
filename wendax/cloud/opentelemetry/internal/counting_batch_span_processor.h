// OpenTelemetry's batch span processor, counting what it processed as
// `otel.sdk.processor.span.processed`: the spans it handed to its exporter,
// and with `error.type` "queue_full" those it dropped because its queue was
// full. The SDK's processor (1.19) offers no count, callback or hook for
// them, so the processor takes in each ended span itself, as the SDK's
// does, and counts those its queue refuses. They are recorded by the
// processor's worker at its exports, so that a full queue costs the
// application's threads no more than a counter increment per span.
//
//   auto processor = MakeCountingBatchSpanProcessor(
//       std::move(exporter), processor_options, options);
#ifndef WENDAX_CLOUD_OPENTELEMETRY_INTERNAL_COUNTING_BATCH_SPAN_PROCESSOR_H_
#define WENDAX_CLOUD_OPENTELEMETRY_INTERNAL_COUNTING_BATCH_SPAN_PROCESSOR_H_

#include <atomic>
#include <cstdint>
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

// The spans that ended while a processor ran: taken into its queue, or
// refused because the queue was full. Whoever flushes the processor reads
// them to tell which spans the flush is answerable for.
struct EndedSpans {
  std::atomic<std::uint64_t> queued{0};
  std::atomic<std::uint64_t> dropped{0};
};

// A batch span processor around `exporter`, recording into the meter
// provider of `options` (`ExporterMeterProviderOption`, else the global one),
// and counting the spans that ended into `ended` when it is not null.
std::unique_ptr<opentelemetry::sdk::trace::SpanProcessor>
MakeCountingBatchSpanProcessor(
    std::unique_ptr<opentelemetry::sdk::trace::SpanExporter> exporter,
    opentelemetry::sdk::trace::BatchSpanProcessorOptions const&
        processor_options,
    Options const& options, std::shared_ptr<EndedSpans> ended = nullptr);

}  // namespace otel_internal
WENDAX_CLOUD_INLINE_NAMESPACE_END
}  // namespace cloud
}  // namespace wendax

#endif  // WENDAX_CLOUD_OPENTELEMETRY_INTERNAL_COUNTING_BATCH_SPAN_PROCESSOR_H_
