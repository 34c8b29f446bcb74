// Tests of the counting batch span processor: spans handed on and dropped.
#include "wendax/cloud/opentelemetry/internal/counting_batch_span_processor.h"
#include <gmock/gmock.h>
#include <opentelemetry/sdk/trace/span_data.h>
#include <opentelemetry/sdk/trace/tracer_provider.h>
#include <condition_variable>
#include <mutex>
#include <string>
#include "wendax/cloud/opentelemetry/exporter_options.h"
#include "wendax/cloud/opentelemetry/internal/exporter_metrics_test_util.h"

namespace wendax {
namespace cloud {
WENDAX_CLOUD_INLINE_NAMESPACE_BEGIN
namespace otel_internal {
namespace {

namespace trace_sdk = ::opentelemetry::sdk::trace;
using ::opentelemetry::sdk::common::ExportResult;

// Holds every export until opened, and counts the spans it was given.
class Gate {
 public:
  void Open() {
    std::lock_guard<std::mutex> lk(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void Pass(std::size_t spans) {
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait(lk, [this] { return open_; });
    passed_ += spans;
  }
  std::size_t passed() {
    std::lock_guard<std::mutex> lk(mu_);
    return passed_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  std::size_t passed_ = 0;
};

class GatedExporter final : public trace_sdk::SpanExporter {
 public:
  explicit GatedExporter(std::shared_ptr<Gate> gate) : gate_(std::move(gate)) {}

  std::unique_ptr<trace_sdk::Recordable> MakeRecordable() noexcept override {
    return std::make_unique<trace_sdk::SpanData>();
  }
  ExportResult Export(
      opentelemetry::nostd::span<std::unique_ptr<trace_sdk::Recordable>> const&
          spans) noexcept override {
    gate_->Pass(spans.size());
    return ExportResult::kSuccess;
  }
  bool ForceFlush(std::chrono::microseconds) noexcept override { return true; }
  bool Shutdown(std::chrono::microseconds) noexcept override { return true; }

 private:
  std::shared_ptr<Gate> gate_;
};

// While the exporter is held up the queue fills and refuses spans; every
// span counts once, as handed on or as refused.
TEST(CountingBatchSpanProcessor, CountsSpansHandedOnAndDropped) {
  auto constexpr kSpans = 50;
  auto constexpr kProcessed = "otel.sdk.processor.span.processed";
  SelfMetrics m;
  auto gate = std::make_shared<Gate>();
  trace_sdk::BatchSpanProcessorOptions options;
  options.max_queue_size = 8;
  options.max_export_batch_size = 4;
  options.schedule_delay_millis = std::chrono::hours(1);
  {
    trace_sdk::TracerProvider provider(MakeCountingBatchSpanProcessor(
        std::make_unique<GatedExporter>(gate), options,
        Options{}.set<otel::ExporterMeterProviderOption>(m.provider())));
    auto tracer = provider.GetTracer("test");
    for (int i = 0; i != kSpans; ++i) {
      tracer->StartSpan("span-" + std::to_string(i))->End();
    }
    gate->Open();
    provider.ForceFlush();
  }
  m.Collect();

  auto const passed = static_cast<std::int64_t>(gate->passed());
  // At most the queue and one batch in the held export got through.
  EXPECT_LE(passed, 8 + 4);
  EXPECT_EQ(m.Sum(kProcessed), kSpans);
  EXPECT_EQ(m.Sum(kProcessed, {{"error.type", SelfMetrics::kAbsent}}), passed);
  EXPECT_EQ(m.Sum(kProcessed, {{"error.type", "queue_full"}}), kSpans - passed);
  for (auto const& a : m.AttributeSets(kProcessed)) {
    EXPECT_EQ(a.at("otel.component.type"), "batching_span_processor");
    EXPECT_EQ(a.count("server.address"), 0);
  }
}

}  // namespace
}  // namespace otel_internal
WENDAX_CLOUD_INLINE_NAMESPACE_END
}  // namespace cloud
}  // namespace wendax
