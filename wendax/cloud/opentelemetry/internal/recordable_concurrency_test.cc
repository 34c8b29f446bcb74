// Tests of recordables built and exported from many threads at once.
#include <gmock/gmock.h>
#include <opentelemetry/sdk/common/empty_attributes.h>
#include <opentelemetry/sdk/resource/resource.h>
#include <opentelemetry/trace/span_context.h>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>
#include "wendax/cloud/opentelemetry/internal/recordable.h"
#include "wendax/cloud/opentelemetry/trace_exporter.h"
#include "wendax/cloud/trace/v2/trace_connection.h"

namespace wendax {
namespace cloud {
WENDAX_CLOUD_INLINE_NAMESPACE_BEGIN
namespace otel_internal {
namespace {

namespace v2 = ::wendax::devtools::spanvault::v2;
namespace sdktrace = ::opentelemetry::sdk::trace;
namespace trace = ::opentelemetry::trace;
using ::opentelemetry::sdk::common::ExportResult;

class CountingConnection : public trace_v2::TraceServiceConnection {
 public:
  Status BatchWriteSpans(v2::BatchWriteSpansRequest const& request) override {
    std::lock_guard<std::mutex> lk(mu_);
    requests_.push_back(request);
    return Status();
  }
  std::vector<v2::BatchWriteSpansRequest> requests() {
    std::lock_guard<std::mutex> lk(mu_);
    return requests_;
  }

 private:
  std::mutex mu_;
  std::vector<v2::BatchWriteSpansRequest> requests_;
};

// Recordables of one exporter share its generator and its resource cache;
// filling them on many threads at once (each with more events than a span
// keeps, and one of two resources, so that the cache keeps changing) uses
// both concurrently, while another thread exports finished batches.
TEST(RecordableConcurrency, ManyThreadsOneExporter) {
  constexpr int kThreads = 8;
  constexpr int kSpansPerThread = 20;
  constexpr int kEvents = 50;
  auto connection = std::make_shared<CountingConnection>();
  auto exporter = MakeTraceExporter(Project("p"), connection);
  opentelemetry::sdk::resource::Resource const resources[] = {
      opentelemetry::sdk::resource::Resource::Create({{"service.name", "a"}}),
      opentelemetry::sdk::resource::Resource::Create({{"service.name", "b"}})};

  std::vector<std::vector<std::unique_ptr<sdktrace::Recordable>>> batches(
      kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t != kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int s = 0; s != kSpansPerThread; ++s) {
        auto r = exporter->MakeRecordable();
        std::uint8_t trace_id[16] = {static_cast<std::uint8_t>(t + 1)};
        std::uint8_t span_id[8] = {static_cast<std::uint8_t>(s + 1)};
        r->SetIdentity(
            trace::SpanContext(trace::TraceId(trace_id), trace::SpanId(span_id),
                               trace::TraceFlags(), false),
            trace::SpanId());
        r->SetName("span");
        r->SetAttribute("thread", t);
        r->SetResource(resources[(t + s) % 2]);
        for (int e = 0; e != kEvents; ++e) {
          r->AddEvent("event", opentelemetry::common::SystemTimestamp(),
                      opentelemetry::sdk::GetEmptyAttributes());
        }
        batches[t].push_back(std::move(r));
      }
      EXPECT_EQ(exporter->Export(batches[t]), ExportResult::kSuccess);
    });
  }
  for (auto& t : threads) t.join();

  auto const requests = connection->requests();
  ASSERT_EQ(requests.size(), static_cast<std::size_t>(kThreads));
  for (auto const& request : requests) {
    ASSERT_EQ(request.spans_size(), kSpansPerThread);
    for (auto const& span : request.spans()) {
      auto const& attributes = span.attributes().attribute_map();
      auto const t = attributes.at("thread").int_value();
      // The first byte of the span id is s + 1.
      auto const s = std::stoi(span.span_id().substr(0, 2), nullptr, 16) - 1;
      EXPECT_EQ(attributes.at("service.name").string_value().value(),
                (t + s) % 2 == 0 ? "a" : "b");
      EXPECT_EQ(span.time_events().time_event_size(), kSpanEventLimit);
      EXPECT_EQ(span.time_events().dropped_annotations_count(),
                kEvents - kSpanEventLimit);
    }
  }
}

}  // namespace
}  // namespace otel_internal
WENDAX_CLOUD_INLINE_NAMESPACE_END
}  // namespace cloud
}  // namespace wendax
