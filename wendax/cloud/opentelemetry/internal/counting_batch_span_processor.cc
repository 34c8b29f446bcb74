// The batch span processor that counts the spans it handed on and dropped.
#include "wendax/cloud/opentelemetry/internal/counting_batch_span_processor.h"
#include <atomic>
#include <cstdint>
#include <functional>
#include <utility>
#include "opentelemetry/sdk/trace/batch_span_processor.h"
#include "wendax/cloud/log.h"
#include "wendax/cloud/opentelemetry/internal/exporter_metrics.h"

namespace wendax {
namespace cloud {
WENDAX_CLOUD_INLINE_NAMESPACE_BEGIN
namespace otel_internal {
namespace {

namespace trace_sdk = ::opentelemetry::sdk::trace;

// What the processor did. The worker thread records, at each export, the
// spans handed on and those that the queue refused since its previous one.
struct Counts {
  Counts(Options const& options, std::shared_ptr<EndedSpans> ended)
      : metrics("batching_span_processor", options),
        ended(ended ? std::move(ended) : std::make_shared<EndedSpans>()) {}

  // Records `batch` spans handed on, and the drops seen since the last call.
  // Only on the worker thread, or after it has ended.
  void Record(std::size_t batch) {
    auto const dropped = ended->dropped.load();
    auto const fresh = dropped - reported_dropped;
    reported_dropped = dropped;
    warned.store(false);
    metrics.Processed(batch, fresh, kErrorQueueFull);
  }

  ProcessorMetrics metrics;
  std::shared_ptr<EndedSpans> ended;
  std::uint64_t reported_dropped = 0;
  // Whether the drops since the worker's last export were reported.
  std::atomic<bool> warned{false};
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
        counts_(std::move(counts)) {}

  // What the SDK's processor does, counting what its queue refuses, with
  // one warning per export cycle instead of one per span.
  void OnEnd(std::unique_ptr<trace_sdk::Recordable>&& span) noexcept override {
    // Spans that end after shutdown are not processed, nor counted.
    if (synchronization_data_->is_shutdown.load()) return;
    if (!buffer_.Add(span)) {
      counts_->ended->dropped.fetch_add(1);
      if (!counts_->warned.exchange(true)) {
        WENDAX_LOG(kWarning)
            << "The batch span processor's queue of " << max_queue_size_
            << " spans is full: ended spans are dropped until it drains "
               "(counted as otel.sdk.processor.span.processed with "
               "error.type queue_full)";
      }
      return;
    }
    counts_->ended->queued.fetch_add(1);
    // Half a queue, or a whole batch, wakes the worker early.
    auto const size = buffer_.size();
    if (size >= max_queue_size_ / 2 || size >= max_export_batch_size_) {
      synchronization_data_->cv.notify_one();
    }
  }

 private:
  std::shared_ptr<Counts> counts_;
};

}  // namespace

std::unique_ptr<trace_sdk::SpanProcessor> MakeCountingBatchSpanProcessor(
    std::unique_ptr<trace_sdk::SpanExporter> exporter,
    trace_sdk::BatchSpanProcessorOptions const& processor_options,
    Options const& options, std::shared_ptr<EndedSpans> ended) {
  return std::make_unique<CountingBatchSpanProcessor>(
      std::move(exporter), processor_options,
      std::make_shared<Counts>(options, std::move(ended)));
}

}  // namespace otel_internal
WENDAX_CLOUD_INLINE_NAMESPACE_END
}  // namespace cloud
}  // namespace wendax
