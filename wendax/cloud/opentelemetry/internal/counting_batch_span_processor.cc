// The batch span processor that counts the spans it handed on and dropped.
#include "wendax/cloud/opentelemetry/internal/counting_batch_span_processor.h"
#include <atomic>
#include <cstdint>
#include <functional>
#include <utility>
#include "opentelemetry/sdk/trace/batch_span_processor.h"
#include "wendax/cloud/opentelemetry/internal/exporter_metrics.h"

namespace wendax {
namespace cloud {
WENDAX_CLOUD_INLINE_NAMESPACE_BEGIN
namespace otel_internal {
namespace {

namespace trace_sdk = ::opentelemetry::sdk::trace;

// What the processor did, kept by its worker thread, which records it at
// each export. The spans that ended while the processor ran, less those
// handed to the exporter and those still queued, are those the queue
// refused. Read on the worker, between two of its exports, the queue holds
// at least the spans counted as ended and not handed on, so the estimate
// never exceeds the truth; what it misses is recorded at a later export, and
// once the worker has drained the queue at shutdown the count is exact.
struct Counts {
  explicit Counts(Options const& options)
      : metrics("batching_span_processor", options) {}

  // Records `batch` spans handed on, and the drops seen since the last call.
  // Only on the worker thread, or after it has ended.
  void Record(std::size_t batch) {
    handed_on += batch;
    auto const ended_now = ended.load();
    auto const in_queue = queued ? queued() : 0;
    auto const accounted = handed_on + in_queue;
    auto const dropped = ended_now > accounted ? ended_now - accounted : 0;
    std::uint64_t fresh = 0;
    if (dropped > reported_dropped) {
      fresh = dropped - reported_dropped;
      reported_dropped = dropped;
    }
    metrics.Processed(batch, fresh, kErrorQueueFull);
  }

  ProcessorMetrics metrics;
  // Spans that reached the processor before it was shut down.
  std::atomic<std::uint64_t> ended{0};
  // The spans in the processor's queue; set once the processor is built.
  std::function<std::size_t()> queued;
  std::uint64_t handed_on = 0;
  std::uint64_t reported_dropped = 0;
};

// Counts each batch that the processor hands to the exporter, and records
// the drops on the way.
class CountingExporter final : public trace_sdk::SpanExporter {
 public:
  CountingExporter(std::unique_ptr<trace_sdk::SpanExporter> exporter,
                   std::shared_ptr<Counts> counts)
      : exporter_(std::move(exporter)), counts_(std::move(counts)) {}

  std::unique_ptr<trace_sdk::Recordable> MakeRecordable() noexcept override {
    return exporter_->MakeRecordable();
  }
  opentelemetry::sdk::common::ExportResult Export(
      opentelemetry::nostd::span<std::unique_ptr<trace_sdk::Recordable>> const&
          spans) noexcept override {
    counts_->Record(spans.size());
    return exporter_->Export(spans);
  }
  bool ForceFlush(std::chrono::microseconds timeout) noexcept override {
    return exporter_->ForceFlush(timeout);
  }
  // The processor's worker has drained the queue and ended.
  bool Shutdown(std::chrono::microseconds timeout) noexcept override {
    counts_->Record(0);
    return exporter_->Shutdown(timeout);
  }

 private:
  std::unique_ptr<trace_sdk::SpanExporter> exporter_;
  std::shared_ptr<Counts> counts_;
};

class CountingBatchSpanProcessor final : public trace_sdk::BatchSpanProcessor {
 public:
  CountingBatchSpanProcessor(std::unique_ptr<trace_sdk::SpanExporter> exporter,
                             trace_sdk::BatchSpanProcessorOptions const& o,
                             std::shared_ptr<Counts> counts)
      : BatchSpanProcessor(
            std::make_unique<CountingExporter>(std::move(exporter), counts), o),
        counts_(std::move(counts)) {
    // No span has ended yet, so the worker has not exported.
    counts_->queued = [this] { return buffer_.size(); };
  }

  void OnEnd(std::unique_ptr<trace_sdk::Recordable>&& span) noexcept override {
    // Spans that end after shutdown are not processed, nor counted.
    auto const counted = !synchronization_data_->is_shutdown.load();
    BatchSpanProcessor::OnEnd(std::move(span));
    if (counted) counts_->ended.fetch_add(1);
  }

 private:
  std::shared_ptr<Counts> counts_;
};

}  // namespace

std::unique_ptr<trace_sdk::SpanProcessor> MakeCountingBatchSpanProcessor(
    std::unique_ptr<trace_sdk::SpanExporter> exporter,
    trace_sdk::BatchSpanProcessorOptions const& processor_options,
    Options const& options) {
  return std::make_unique<CountingBatchSpanProcessor>(
      std::move(exporter), processor_options,
      std::make_shared<Counts>(options));
}

}  // namespace otel_internal
WENDAX_CLOUD_INLINE_NAMESPACE_END
}  // namespace cloud
}  // namespace wendax
