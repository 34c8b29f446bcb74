// Tests of the trace exporter's delivery buffer against a real in-process
// service: what is kept, the circuit breaker, a full buffer and shutdown.
#include "wendax/cloud/opentelemetry/internal/trace_delivery.h"
#include <gmock/gmock.h>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <vector>
#include "wendax/cloud/internal/grpc_test_server.h"
#include "wendax/cloud/opentelemetry/exporter_options.h"
#include "wendax/cloud/opentelemetry/internal/exporter_metrics_test_util.h"
#include "wendax/cloud/testing_util/scoped_log.h"
#include "wendax/cloud/trace/v2/trace_connection.h"
#include "wendax/devtools/spanvault/v2/tracing.grpc.pb.h"

namespace wendax {
namespace cloud {
WENDAX_CLOUD_INLINE_NAMESPACE_BEGIN
namespace otel_internal {
namespace {

namespace v2 = ::wendax::devtools::spanvault::v2;
namespace sdktrace = ::opentelemetry::sdk::trace;
using ::opentelemetry::sdk::common::ExportResult;
using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;
using ::wendax::cloud::testing_util::ScopedLog;

// The tracing service, answering each call with the next scripted code (OK
// once the script is spent), or, while silent, holding it until released and
// then refusing it.
class ScriptedService final : public v2::TraceService::Service {
 public:
  grpc::Status BatchWriteSpans(grpc::ServerContext*,
                               v2::BatchWriteSpansRequest const* request,
                               google::protobuf::Empty*) override {
    std::unique_lock<std::mutex> lk(mu_);
    ++calls_;
    cv_.notify_all();
    // A call held while silent writes nothing: the client gives up on it
    // before the answer, and sends it again.
    auto const held = silent_;
    cv_.wait(lk, [&] { return !silent_; });
    if (held) return grpc::Status::CANCELLED;
    auto code = grpc::StatusCode::OK;
    if (!script_.empty()) {
      code = script_.front();
      script_.pop_front();
    }
    if (code != grpc::StatusCode::OK) return grpc::Status(code, "scripted");
    for (auto const& span : request->spans()) {
      delivered_.push_back(span.display_name().value());
    }
    return grpc::Status::OK;
  }

  void Script(std::deque<grpc::StatusCode> codes) {
    std::lock_guard<std::mutex> lk(mu_);
    script_ = std::move(codes);
  }
  void Silent(bool silent) {
    std::lock_guard<std::mutex> lk(mu_);
    silent_ = silent;
    cv_.notify_all();
  }
  int calls() {
    std::lock_guard<std::mutex> lk(mu_);
    return calls_;
  }
  std::vector<std::string> delivered() {
    std::lock_guard<std::mutex> lk(mu_);
    return delivered_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<grpc::StatusCode> script_;
  bool silent_ = false;
  int calls_ = 0;
  std::vector<std::string> delivered_;
};

// Time scales short enough for a test; the probe waits for nothing unless a
// case says otherwise.
DeliveryTimings FastTimings() {
  DeliveryTimings t;
  t.attempt_timeout = std::chrono::seconds(5);
  t.probe_timeout = std::chrono::seconds(5);
  t.probe_initial_interval = std::chrono::milliseconds(0);
  t.probe_max_interval = std::chrono::milliseconds(0);
  return t;
}

class TraceDeliveryTest : public ::testing::Test {
 protected:
  std::unique_ptr<sdktrace::SpanExporter> MakeExporter(
      DeliveryTimings timings = FastTimings(), Options extra = {},
      std::size_t max_bytes = std::size_t{64} << 20) {
    auto options = server_.ClientOptions();
    options.set<CallTimeoutOption>(std::chrono::seconds(30));
    options.set<otel::ExporterMeterProviderOption>(metrics_.provider());
    if (extra.has<CallTimeoutOption>()) {
      options.set<CallTimeoutOption>(extra.get<CallTimeoutOption>());
    }
    return MakeTraceExporter(
        Project("test-project"), trace_v2::MakeTraceServiceConnection(options),
        ledger_, MakeMemoryDeliveryStore({max_bytes}), false, timings);
  }

  // Exports one batch of spans with these names.
  static ExportResult Export(sdktrace::SpanExporter& exporter,
                             std::vector<std::string> const& names) {
    std::vector<std::unique_ptr<sdktrace::Recordable>> batch;
    for (auto const& n : names) {
      auto r = exporter.MakeRecordable();
      r->SetName(n);
      batch.push_back(std::move(r));
    }
    return exporter.Export(batch);
  }

  ScriptedService service_;
  internal::TestGrpcServer server_{&service_};
  SelfMetrics metrics_;
  std::shared_ptr<DeliveryLedger> ledger_ = std::make_shared<DeliveryLedger>();
};

TEST_F(TraceDeliveryTest, TransientFailuresAreKeptAndSentAgainOldestFirst) {
  struct Case {
    grpc::StatusCode code;
    bool kept;
  };
  std::vector<Case> const cases = {
      {grpc::StatusCode::UNAVAILABLE, true},
      {grpc::StatusCode::DEADLINE_EXCEEDED, true},
      {grpc::StatusCode::RESOURCE_EXHAUSTED, true},
      {grpc::StatusCode::ABORTED, true},
      {grpc::StatusCode::INVALID_ARGUMENT, false},
      {grpc::StatusCode::PERMISSION_DENIED, false},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE("case: code " + std::to_string(c.code));
    ScopedLog log;
    auto const before = service_.delivered().size();
    auto exporter = MakeExporter();
    service_.Script({c.code});
    EXPECT_EQ(Export(*exporter, {"a1", "a2"}), ExportResult::kFailure);
    EXPECT_EQ(Export(*exporter, {"b"}), ExportResult::kSuccess);
    auto const delivered = service_.delivered();
    std::vector<std::string> const fresh(delivered.begin() + before,
                                         delivered.end());
    if (c.kept) {
      EXPECT_THAT(fresh, ElementsAre("a1", "a2", "b"));
      EXPECT_TRUE(exporter->ForceFlush(std::chrono::seconds(5)));
    } else {
      EXPECT_THAT(fresh, ElementsAre("b"));
      // Lost since the previous flush; the next one has nothing to answer for.
      EXPECT_FALSE(exporter->ForceFlush(std::chrono::seconds(5)));
      EXPECT_TRUE(exporter->ForceFlush(std::chrono::seconds(5)));
    }
    auto const lines = log.ExtractLines();
    ASSERT_THAT(lines, SizeIs(1));
    EXPECT_THAT(lines[0], HasSubstr(c.kept ? "2 span(s) kept to send again"
                                           : "2 span(s) lost"));
  }
}

// One refusal between successes is a service that flaps: the next export
// sends the kept batch at once, whatever the breaker's interval.
TEST_F(TraceDeliveryTest, OneRefusalBetweenSuccessesIsTriedAgainAtOnce) {
  auto timings = FastTimings();
  timings.probe_initial_interval = std::chrono::hours(1);
  timings.probe_max_interval = std::chrono::hours(1);
  auto exporter = MakeExporter(timings);
  ScopedLog log;
  for (int round = 0; round != 3; ++round) {
    service_.Script({grpc::StatusCode::UNAVAILABLE});
    auto const name = std::to_string(round);
    EXPECT_EQ(Export(*exporter, {"a" + name}), ExportResult::kFailure);
    EXPECT_EQ(Export(*exporter, {"b" + name}), ExportResult::kSuccess);
  }
  EXPECT_THAT(service_.delivered(),
              ElementsAre("a0", "b0", "a1", "b1", "a2", "b2"));
  EXPECT_THAT(log.ExtractLines(), SizeIs(3));
  EXPECT_TRUE(exporter->ForceFlush(std::chrono::seconds(5)));
}

// Two refusals in a row open the breaker: while it waits, exports only add
// to the buffer, with no call and no warning. A flush probes at once, and
// the buffer drains in order.
TEST_F(TraceDeliveryTest, OpenBreakerKeepsBatchesWithoutCalls) {
  auto timings = FastTimings();
  timings.probe_initial_interval = std::chrono::hours(1);
  timings.probe_max_interval = std::chrono::hours(1);
  auto exporter = MakeExporter(timings);
  ScopedLog log;
  service_.Script(
      {grpc::StatusCode::UNAVAILABLE, grpc::StatusCode::UNAVAILABLE});
  EXPECT_EQ(Export(*exporter, {"a"}), ExportResult::kFailure);
  EXPECT_EQ(Export(*exporter, {"b"}), ExportResult::kFailure);
  auto const calls = service_.calls();
  for (auto const* name : {"c", "d", "e"}) {
    EXPECT_EQ(Export(*exporter, {name}), ExportResult::kFailure);
  }
  EXPECT_EQ(service_.calls(), calls);
  EXPECT_THAT(log.ExtractLines(), SizeIs(2));

  EXPECT_TRUE(exporter->ForceFlush(std::chrono::seconds(5)));
  EXPECT_THAT(service_.delivered(), ElementsAre("a", "b", "c", "d", "e"));
  metrics_.Collect();
  EXPECT_EQ(metrics_.Sum("otel.sdk.exporter.span.exported",
                         {{"error.type", SelfMetrics::kAbsent}}),
            5);
  EXPECT_EQ(metrics_.Sum("wendax.exporter.buffer.items"), 0);
  EXPECT_EQ(metrics_.Sum("otel.sdk.exporter.span.inflight"), 0);
}

// The oldest requests leave a full buffer, counted as lost and warned about
// once for the whole episode.
TEST_F(TraceDeliveryTest, FullBufferDropsTheOldestAndCountsThem) {
  auto timings = FastTimings();
  timings.probe_initial_interval = std::chrono::hours(1);
  timings.probe_max_interval = std::chrono::hours(1);
  // Room for two of the batches below, of 68 bytes each.
  auto exporter = MakeExporter(timings, {}, 150);
  ScopedLog log;
  service_.Script(
      {grpc::StatusCode::UNAVAILABLE, grpc::StatusCode::UNAVAILABLE});
  std::vector<std::string> names;
  for (int batch = 0; batch != 6; ++batch) {
    std::vector<std::string> spans;
    for (int i = 0; i != 5; ++i) {
      spans.push_back("s" + std::to_string(batch) + std::to_string(i));
    }
    Export(*exporter, spans);
    names.insert(names.end(), spans.begin(), spans.end());
  }
  metrics_.Collect();
  auto const full = metrics_.Sum("otel.sdk.exporter.span.exported",
                                 {{"error.type", "buffer_full"}});
  EXPECT_EQ(full, 20);
  auto const held = metrics_.Sum("wendax.exporter.buffer.items");
  EXPECT_EQ(held, 10);
  EXPECT_THAT(log.ExtractLines(),
              ElementsAre(HasSubstr("failed with status=UNAVAILABLE"),
                          HasSubstr("failed with status=UNAVAILABLE"),
                          HasSubstr("delivery buffer lost span(s) unsent: 5 "
                                    "(the oldest left to make room)")));

  // What is left is the newest, and arrives; the flush still says that
  // spans were lost.
  EXPECT_FALSE(exporter->ForceFlush(std::chrono::seconds(5)));
  EXPECT_THAT(service_.delivered(),
              ElementsAreArray(names.end() - held, names.end()));
  EXPECT_EQ(ledger_->lost.load(), static_cast<std::uint64_t>(full));
  EXPECT_EQ(ledger_->delivered.load(), static_cast<std::uint64_t>(held));
}

// A silent service holds an export for one short attempt, not for its call
// timeout; the batch is kept, and arrives once the service answers.
TEST_F(TraceDeliveryTest, SilentServiceCostsOneShortAttempt) {
  auto timings = FastTimings();
  timings.attempt_timeout = std::chrono::milliseconds(200);
  auto exporter = MakeExporter(timings);
  ScopedLog log;
  service_.Silent(true);
  auto const start = std::chrono::steady_clock::now();
  EXPECT_EQ(Export(*exporter, {"quiet"}), ExportResult::kFailure);
  // Thirty seconds without the bound; the slack absorbs a loaded machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_THAT(log.ExtractLines(),
              ElementsAre(AllOf(HasSubstr("DEADLINE_EXCEEDED"),
                                HasSubstr("1 span(s) kept"))));
  service_.Silent(false);
  EXPECT_TRUE(exporter->ForceFlush(std::chrono::seconds(10)));
  EXPECT_THAT(service_.delivered(), ElementsAre("quiet"));
}

// Shutting down sends what it can; without a directory to leave the rest
// in, it says in one line how much is lost, and counts it.
TEST_F(TraceDeliveryTest, ShutdownSaysWhatIsLost) {
  auto exporter = MakeExporter();
  ScopedLog log;
  service_.Script({grpc::StatusCode::UNAVAILABLE, grpc::StatusCode::UNAVAILABLE,
                   grpc::StatusCode::UNAVAILABLE});
  Export(*exporter, {"a", "b"});
  Export(*exporter, {"c"});
  log.ExtractLines();
  EXPECT_FALSE(exporter->Shutdown(std::chrono::seconds(5)));
  EXPECT_THAT(log.ExtractLines(),
              ElementsAre(HasSubstr("shut down with 3 span(s) in 2 request(s) "
                                    "undelivered; they are lost")));
  metrics_.Collect();
  EXPECT_EQ(metrics_.Sum("otel.sdk.exporter.span.exported",
                         {{"error.type", "shutdown"}}),
            3);
  EXPECT_EQ(metrics_.Sum("wendax.exporter.buffer.items"), 0);

  // A service that answers takes the rest at shutdown.
  auto second = MakeExporter();
  service_.Script({grpc::StatusCode::UNAVAILABLE});
  Export(*second, {"d"});
  log.ExtractLines();
  EXPECT_TRUE(second->Shutdown(std::chrono::seconds(5)));
  EXPECT_THAT(log.ExtractLines(), IsEmpty());
  EXPECT_THAT(service_.delivered(), ElementsAre("d"));
}

}  // namespace
}  // namespace otel_internal
WENDAX_CLOUD_INLINE_NAMESPACE_END
}  // namespace cloud
}  // namespace wendax
