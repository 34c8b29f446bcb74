#include <gmock/gmock.h>
#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>
#include "wendax/cloud/opentelemetry/internal/trace_delivery.h"
#include "wendax/cloud/testing_util/scoped_log.h"
#include "wendax/devtools/spanvault/v2/tracing.pb.h"

namespace wendax {
namespace cloud {
WENDAX_CLOUD_INLINE_NAMESPACE_BEGIN
namespace otel_internal {
namespace {

namespace v2 = ::wendax::devtools::spanvault::v2;
namespace sdktrace = ::opentelemetry::sdk::trace;

// Refuses every third call as unavailable, and keeps the spans of the
// others.
class FlappingConnection : public trace_v2::TraceServiceConnection {
 public:
  Status BatchWriteSpans(v2::BatchWriteSpansRequest const& request) override {
    std::lock_guard<std::mutex> lk(mu_);
    if (++calls_ % 3 == 0) return Status(StatusCode::kUnavailable, "flap");
    for (auto const& s : request.spans()) {
      delivered_.insert(s.display_name().value());
    }
    return Status();
  }
  std::set<std::string> delivered() {
    std::lock_guard<std::mutex> lk(mu_);
    return delivered_;
  }

 private:
  std::mutex mu_;
  int calls_ = 0;
  std::set<std::string> delivered_;
};

// The export thread and application threads that flush share the exporter
// and its buffer: every span arrives, and the tally adds up.
TEST(TraceDeliveryConcurrency, ExportsAndFlushesShareTheBuffer) {
  testing_util::ScopedLog log;
  auto connection = std::make_shared<FlappingConnection>();
  auto ledger = std::make_shared<DeliveryLedger>();
  DeliveryTimings timings;
  timings.probe_initial_interval = std::chrono::milliseconds(0);
  timings.probe_max_interval = std::chrono::milliseconds(1);
  auto exporter =
      MakeTraceExporter(Project("test-project"), connection, ledger,
                        MakeMemoryDeliveryStore({}), false, timings);
  constexpr int kBatches = 200;
  std::atomic<bool> done{false};
  std::vector<std::thread> flushers;
  for (int i = 0; i != 2; ++i) {
    flushers.emplace_back([&] {
      while (!done.load()) exporter->ForceFlush(std::chrono::milliseconds(50));
    });
  }
  std::set<std::string> ended;
  for (int b = 0; b != kBatches; ++b) {
    std::vector<std::unique_ptr<sdktrace::Recordable>> batch;
    for (int i = 0; i != 3; ++i) {
      auto name = std::to_string(b) + "-" + std::to_string(i);
      auto r = exporter->MakeRecordable();
      r->SetName(name);
      batch.push_back(std::move(r));
      ended.insert(std::move(name));
    }
    exporter->Export(batch);
  }
  done = true;
  for (auto& t : flushers) t.join();
  // Each flush sends until a refusal; a few more empty the buffer.
  for (int i = 0; i != 100 && !exporter->ForceFlush(std::chrono::seconds(5));
       ++i) {
  }
  EXPECT_EQ(connection->delivered(), ended);
  EXPECT_EQ(ledger->delivered.load(), ended.size());
  EXPECT_EQ(ledger->lost.load(), 0U);
}

}  // namespace
}  // namespace otel_internal
WENDAX_CLOUD_INLINE_NAMESPACE_END
}  // namespace cloud
}  // namespace wendax
