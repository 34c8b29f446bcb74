// Tests of the retry loop through each service's real gRPC connection: retried
// codes, attempt counts, deadlines and final errors.
#include "wendax/cloud/internal/grpc_retry_loop.h"
#include <gmock/gmock.h>
#include <google/protobuf/empty.pb.h>
#include <gtest/gtest.h>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>
#include "wendax/cloud/common_options.h"
#include "wendax/cloud/internal/grpc_test_server.h"
#include "wendax/cloud/log.h"
#include "wendax/cloud/monitoring/v3/metric_client.h"
#include "wendax/cloud/monitoring/v3/metric_connection.h"
#include "wendax/cloud/retry_options.h"
#include "wendax/cloud/testing_util/scoped_log.h"
#include "wendax/cloud/testing_util/status_matchers.h"
#include "wendax/cloud/trace/v2/trace_client.h"
#include "wendax/cloud/trace/v2/trace_connection.h"
#include "wendax/devtools/spanvault/v2/tracing.grpc.pb.h"
#include "wendax/monitoring/v3/metric_service.grpc.pb.h"

namespace wendax {
namespace cloud {
// Each test drives real service clients against two in-process gRPC servers whose handlers all
// draw their answers from one shared `Script`. A test builds the clients with `Operations`, sets
// the failures to come with `Fail`, makes one call, and then compares the returned status with the
// number of calls the servers counted. Those two views are independent: the status shows what the
// client claims, the script what really arrived. `Fail` must precede each call under test, because
// it also restarts the count.
WENDAX_CLOUD_INLINE_NAMESPACE_BEGIN
namespace internal {
namespace {

namespace v2 = ::wendax::devtools::spanvault::v2;
namespace v3 = ::wendax::monitoring::v3;
using std::chrono::milliseconds;
using ::testing::AllOf;
using ::testing::Contains;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::wendax::cloud::testing_util::IsOk;
using ::wendax::cloud::testing_util::ScopedLog;
using ::wendax::cloud::testing_util::StatusIs;

// Answers the first `failures` calls with `code`, the rest with OK; a call
// numbered `hold_call` (1-based) waits until the gate opens.
class Script {
 public:
  // Restarts the numbering, so one script serves many cases in turn. The call's number is appended
  // to `text`: after `Fail(code, 2)` the calls get "scripted failure 1", "scripted failure 2",
  // then OK. A number set by `HoldCall` is left as it was.
  void Fail(grpc::StatusCode code, int failures,
            std::string text = "scripted failure") {
    std::lock_guard<std::mutex> lk(mu_);
    code_ = code;
    failures_ = failures;
    text_ = std::move(text);
    calls_ = 0;
  }
  // `n` counts from the latest `Fail`. Set it before the client's call starts, since the handlers
  // read it without taking `mu_`.
  void HoldCall(int n) { hold_call_ = n; }
  // The gate never closes again: after this, a held call number passes straight through. Releasing
  // twice is harmless.
  void Release() { gate_.Open(); }
  int calls() {
    std::lock_guard<std::mutex> lk(mu_);
    return calls_;
  }

  // Runs on the server's threads. The status is settled under the lock before any waiting, so a
  // later `Fail` does not change the answer of a call already held.
  grpc::Status Answer() {
    int call = 0;
    grpc::Status status;
    {
      std::lock_guard<std::mutex> lk(mu_);
      call = ++calls_;
      if (call <= failures_) {
        status = grpc::Status(code_, text_ + " " + std::to_string(call));
      }
    }
    // Waits with `mu_` released. A test reads `calls()` while a handler is still held, and would
    // block there for good if the handler kept the lock, as the gate opens only in the fixture's
    // destructor.
    if (call == hold_call_) gate_.Wait();
    return status;
  }

 private:
  // Guards the code, the text and both counters, which the test's thread and the server's handler
  // threads share.
  std::mutex mu_;
  grpc::StatusCode code_ = grpc::StatusCode::OK;
  std::string text_;
  int failures_ = 0;
  int calls_ = 0;
  // 0 holds no call, since the first one is numbered 1.
  int hold_call_ = 0;
  TestGate gate_;
};

// Keeps only a reference, so the script must outlive the service and the server that runs it.
class ScriptedTraceService final : public v2::TraceService::Service {
 public:
  explicit ScriptedTraceService(Script& script) : script_(script) {}
  grpc::Status BatchWriteSpans(grpc::ServerContext*,
                               v2::BatchWriteSpansRequest const*,
                               google::protobuf::Empty*) override {
    return script_.Answer();
  }

 private:
  Script& script_;
};

// Both methods draw on the same script, so a call to either one advances the same count.
class ScriptedMetricService final : public v3::MetricService::Service {
 public:
  explicit ScriptedMetricService(Script& script) : script_(script) {}
  grpc::Status CreateTimeSeries(grpc::ServerContext*,
                                v3::CreateTimeSeriesRequest const*,
                                google::protobuf::Empty*) override {
    return script_.Answer();
  }
  grpc::Status CreateServiceTimeSeries(grpc::ServerContext*,
                                       v3::CreateTimeSeriesRequest const*,
                                       google::protobuf::Empty*) override {
    return script_.Answer();
  }

 private:
  Script& script_;
};

// The three operations, each through its service's real gRPC connection.
using Operation = std::function<Status(Options const& call_options)>;

class RetryLoopTest : public ::testing::Test {
 protected:
  // A held handler keeps the servers from shutting down: release it first.
  ~RetryLoopTest() override { script_.Release(); }

  // Options of a connection to both servers: short back-off delays, so that
  // five attempts take milliseconds.
  Options FastOptions(std::string const& address) const {
    return Options{}
        .set<EndpointOption>(address)
        .set<GrpcCredentialOption>(grpc::InsecureChannelCredentials())
        .set<RetryInitialBackoffOption>(milliseconds(1))
        .set<RetryMaxBackoffOption>(milliseconds(5));
  }

  // The name is more than a label for traces: it selects the expected column in the transient code
  // test and must match the operation name in the log messages.
  struct Named {
    std::string name;
    Operation call;
  };

  // Builds one trace client and one metric client, the latter shared by two operations. Each
  // lambda holds its client by shared pointer, so an operation copied out of the vector stays
  // usable after the vector is gone. `BatchWriteSpans` must stay first, because the deadline test
  // picks it by index.
  std::vector<Named> Operations(Options const& extra = {}) {
    auto trace_options = FastOptions(trace_server_.address());
    auto metric_options = FastOptions(metric_server_.address());
    // Applied after the fast defaults, so that a value in `extra` replaces them.
    Apply(extra, trace_options);
    Apply(extra, metric_options);
    auto trace = std::make_shared<trace_v2::TraceServiceClient>(
        trace_v2::MakeTraceServiceConnection(trace_options));
    auto metrics = std::make_shared<monitoring_v3::MetricServiceClient>(
        monitoring_v3::MakeMetricServiceConnection(metric_options));
    return {
        {"BatchWriteSpans",
         [trace](Options const& o) {
           return trace->BatchWriteSpans(v2::BatchWriteSpansRequest{}, o);
         }},
        {"CreateTimeSeries",
         [metrics](Options const& o) {
           return metrics->CreateTimeSeries(v3::CreateTimeSeriesRequest{}, o);
         }},
        {"CreateServiceTimeSeries",
         [metrics](Options const& o) {
           return metrics->CreateServiceTimeSeries(
               v3::CreateTimeSeriesRequest{}, o);
         }},
    };
  }

  // Copies just the options that `from` sets, leaving the others in `to` at their fast values.
  // Only these four are carried over: a test that passes another option through `extra` needs a
  // branch for it here, or the option is dropped silently.
  static void Apply(Options const& from, Options& to) {
    if (from.has<RetryMaxAttemptsOption>()) {
      to.set<RetryMaxAttemptsOption>(from.get<RetryMaxAttemptsOption>());
    }
    if (from.has<RetryInitialBackoffOption>()) {
      to.set<RetryInitialBackoffOption>(from.get<RetryInitialBackoffOption>());
    }
    if (from.has<RetryMaxBackoffOption>()) {
      to.set<RetryMaxBackoffOption>(from.get<RetryMaxBackoffOption>());
    }
    if (from.has<CallTimeoutOption>()) {
      to.set<CallTimeoutOption>(from.get<CallTimeoutOption>());
    }
  }

  // The declaration order matters. Members are destroyed in reverse, so the servers shut down and
  // wait for their handlers first, while the services and the script those handlers use still
  // exist.
  Script script_;
  ScriptedTraceService trace_service_{script_};
  ScriptedMetricService metric_service_{script_};
  TestGrpcServer trace_server_{&trace_service_};
  TestGrpcServer metric_server_{&metric_service_};
};

TEST_F(RetryLoopTest, TransientCodesOfEachServiceAreRetried) {
  // The two flags differ because each service has its own set of transient codes: the span call
  // also retries ABORTED and DEADLINE_EXCEEDED, while both series calls retry UNAVAILABLE alone.
  struct Case {
    grpc::StatusCode code;
    StatusCode expected;
    bool spans_retried;
    bool series_retried;
  };
  std::vector<Case> const cases = {
      {grpc::StatusCode::UNAVAILABLE, StatusCode::kUnavailable, true, true},
      {grpc::StatusCode::ABORTED, StatusCode::kAborted, true, false},
      // Answered by the service, long before the client's deadline.
      {grpc::StatusCode::DEADLINE_EXCEEDED, StatusCode::kDeadlineExceeded, true,
       false},
      {grpc::StatusCode::INVALID_ARGUMENT, StatusCode::kInvalidArgument, false,
       false},
      {grpc::StatusCode::UNAUTHENTICATED, StatusCode::kUnauthenticated, false,
       false},
      {grpc::StatusCode::RESOURCE_EXHAUSTED, StatusCode::kResourceExhausted,
       false, false},
      {grpc::StatusCode::INTERNAL, StatusCode::kInternal, false, false},
  };
  for (auto const& op : Operations()) {
    for (auto const& c : cases) {
      SCOPED_TRACE(op.name + " " + StatusCodeToString(c.expected));
      auto const retried =
          op.name == "BatchWriteSpans" ? c.spans_retried : c.series_retried;
      // Two failures, then success.
      script_.Fail(c.code, 2);
      auto const status = op.call({});
      if (retried) {
        EXPECT_THAT(status, IsOk());
        // Calls 1 and 2 fail and call 3 succeeds, which stays within the default of five attempts.
        EXPECT_EQ(script_.calls(), 3);
      } else {
        // The service's own message, untouched: one attempt, nothing to add.
        EXPECT_THAT(status, StatusIs(c.expected, "scripted failure 1"));
        // The message carries no attempt suffix here, so this reads the fallback value of 1.
        EXPECT_EQ(RetryAttempts(status), 1);
        EXPECT_EQ(script_.calls(), 1);
      }
    }
  }
}

TEST_F(RetryLoopTest, AttemptsAreBoundedAndNamed) {
  // `connection` goes into the client when it is built and `call` is passed with the single call.
  // In the last case they disagree, 4 against 2, and two attempts are expected.
  struct Case {
    std::string name;
    Options connection;
    Options call;
    int expected;
    char const* suffix;
  };
  std::vector<Case> const cases = {
      {"default", {}, {}, 5, " (after 5 attempts)"},
      {"1 turns retries off",
       Options{}.set<RetryMaxAttemptsOption>(1),
       {},
       1,
       " (after 1 attempt)"},
      {"3",
       Options{}.set<RetryMaxAttemptsOption>(3),
       {},
       3,
       " (after 3 attempts)"},
      {"above 5 is 5",
       Options{}.set<RetryMaxAttemptsOption>(50),
       {},
       5,
       " (after 5 attempts)"},
      {"below 1 is 1",
       Options{}.set<RetryMaxAttemptsOption>(-2),
       {},
       1,
       " (after 1 attempt)"},
      {"the call's option wins", Options{}.set<RetryMaxAttemptsOption>(4),
       Options{}.set<RetryMaxAttemptsOption>(2), 2, " (after 2 attempts)"},
  };
  for (auto const& c : cases) {
    for (auto const& op : Operations(c.connection)) {
      SCOPED_TRACE(c.name + ": " + op.name);
      // Far more failures than the upper bound of five attempts, so no call can succeed and the
      // server's count equals the limit in force.
      script_.Fail(grpc::StatusCode::UNAVAILABLE, 1000);
      ScopedLog log;
      auto const status = op.call(c.call);
      EXPECT_THAT(status, StatusIs(StatusCode::kUnavailable,
                                   AllOf(HasSubstr("scripted failure"),
                                         EndsWith(c.suffix))));
      EXPECT_EQ(RetryAttempts(status), c.expected);
      EXPECT_EQ(script_.calls(), c.expected);
      // The retried attempts at debug level only: the caller reports the
      // failure of the whole call.
      auto const records = log.ExtractRecords();
      // The last attempt is not followed by a retry and so leaves no record: five attempts give
      // four records, a single attempt gives none.
      EXPECT_EQ(static_cast<int>(records.size()), c.expected - 1);
      for (auto const& r : records) {
        EXPECT_EQ(r.severity, Severity::kDebug);
        EXPECT_THAT(r.message, AllOf(HasSubstr(op.name + " attempt "),
                                     HasSubstr("UNAVAILABLE")));
      }
    }
  }
}

TEST_F(RetryLoopTest, TheClientsOwnDeadlineEndsTheCall) {
  // The first attempt is refused, the second is held past the deadline: its
  // DEADLINE_EXCEEDED is the client's own, which no retry can mend.
  auto const op = Operations()[0];
  // The span call is used because its policy does retry a DEADLINE_EXCEEDED sent by the service.
  // Ending after two attempts therefore shows that the expired deadline stopped the loop, not the
  // policy.
  script_.Fail(grpc::StatusCode::UNAVAILABLE, 1);
  script_.HoldCall(2);
  auto const status =
      op.call(Options{}.set<CallTimeoutOption>(milliseconds(500)));
  EXPECT_THAT(status, StatusIs(StatusCode::kDeadlineExceeded,
                               EndsWith(" (after 2 attempts)")));
  // The handler of call 2 is still waiting at this point; the fixture's destructor lets it go.
  EXPECT_EQ(script_.calls(), 2);
}

TEST_F(RetryLoopTest, NoBackoffSleepOutlivesTheDeadline) {
  // A delay longer than the whole call timeout is never slept: the call
  // returns at once with its first error.
  for (auto const& op :
       Operations(Options{}
                      .set<RetryInitialBackoffOption>(std::chrono::seconds(60))
                      .set<RetryMaxBackoffOption>(std::chrono::seconds(60)))) {
    // Both back-off bounds are raised to 60 s, as the fast maximum of 5 ms would otherwise cap the
    // delay and leave plenty of room for retries within the 20 s timeout.
    SCOPED_TRACE(op.name);
    script_.Fail(grpc::StatusCode::UNAVAILABLE, 1000);
    auto const start = std::chrono::steady_clock::now();
    auto const status =
        op.call(Options{}.set<CallTimeoutOption>(std::chrono::seconds(20)));
    // A sleep merely cut short at the deadline would take the full 20 s and fail this check.
    EXPECT_LT(std::chrono::steady_clock::now() - start,
              std::chrono::seconds(20));
    EXPECT_THAT(status, StatusIs(StatusCode::kUnavailable,
                                 EndsWith(" (after 1 attempt)")));
    EXPECT_EQ(script_.calls(), 1);
  }
}

// A failed TLS handshake fails the same way however often it is tried: one
// attempt, and the status says what to set.
TEST_F(RetryLoopTest, TlsHandshakeFailuresAreFinalWithTheirHint) {
  // The scripted service sends these texts over a working plaintext connection, so no real
  // handshake fails. UNAVAILABLE is otherwise retried by all three operations, so a single attempt
  // here is due to the text.
  struct Case {
    std::string text;
    std::string hint;
  } const cases[] = {
      {"failed to connect to all addresses; last error: UNKNOWN: "
       "ipv4:127.0.0.1:1: Ssl handshake failed: SSL_ERROR_SSL: "
       "error:0A000086:SSL routines::certificate verify failed",
       "; the service's certificate is not trusted: for a private endpoint "
       "or the emulator, set WENDAX_CA_CERT_FILE"},
      {"failed to connect to all addresses; last error: UNKNOWN: "
       "ipv4:127.0.0.1:1: Ssl handshake failed: SSL_ERROR_SSL: "
       "error:0A00010B:SSL routines::wrong version number",
       "; the endpoint does not speak TLS: for a local emulator in "
       "plaintext, set WENDAX_PLAINTEXT=1"},
  };
  for (auto const& op : Operations()) {
    for (auto const& c : cases) {
      SCOPED_TRACE(op.name + ": " + c.hint);
      script_.Fail(grpc::StatusCode::UNAVAILABLE, 1000, c.text);
      auto const status = op.call({});
      // Three parts are appended in order: the script's call number, the hint, then the attempt
      // count, as in "verify failed 1; the service's certificate ... (after 1 attempt)".
      EXPECT_THAT(status,
                  StatusIs(StatusCode::kUnavailable,
                           EndsWith(" 1" + c.hint + " (after 1 attempt)")));
      EXPECT_EQ(script_.calls(), 1);
    }
  }
}

TEST(RetryAttempts, ReadsTheCountBack) {
  // Only a well-formed suffix at the very end counts. With two suffixes the last one wins, giving
  // 3; a word in place of the number, or text after the suffix, falls back to 1.
  struct Case {
    Status status;
    int expected;
  };
  std::vector<Case> const cases = {
      {Status(), 1},
      {Status(StatusCode::kInvalidArgument, "bad span"), 1},
      {Status(StatusCode::kUnavailable, "down (after 1 attempt)"), 1},
      {Status(StatusCode::kUnavailable, "down (after 4 attempts)"), 4},
      {Status(StatusCode::kUnavailable,
              "x (after 2 attempts) (after 3 attempts)"),
       3},
      {Status(StatusCode::kUnavailable, "down (after many attempts)"), 1},
      {Status(StatusCode::kUnavailable, "down (after 3 attempts) later"), 1},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.status.message());
    EXPECT_EQ(RetryAttempts(c.status), c.expected);
  }
}

}  // namespace
}  // namespace internal
WENDAX_CLOUD_INLINE_NAMESPACE_END
}  // namespace cloud
}  // namespace wendax
