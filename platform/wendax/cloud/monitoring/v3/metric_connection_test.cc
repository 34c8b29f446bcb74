// Tests of the monitoring service connection against a real in-process gRPC
// server.
#include "wendax/cloud/monitoring/v3/metric_connection.h"
#include <gmock/gmock.h>
#include <google/protobuf/empty.pb.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>
#include "wendax/cloud/common_options.h"
#include "wendax/cloud/credentials.h"
#include "wendax/cloud/grpc_options.h"
#include "wendax/cloud/internal/grpc_test_server.h"
#include "wendax/cloud/monitoring/v3/metric_client.h"
#include "wendax/cloud/retry_options.h"
#include "wendax/cloud/testing_util/status_matchers.h"
#include "wendax/monitoring/v3/metric_service.grpc.pb.h"

namespace wendax {
namespace cloud {
// Runs connections against an in-process gRPC server whose handlers record each call and answer
// with a status the test has chosen. A test sets the reply or the hold first, sends requests
// straight through a connection or through a client built on it, and then reads the recorded calls
// back. Handlers run on the server's threads while the test reads from its own, so a mutex guards
// the reply and the list of calls. Each fixture test gets a fresh service and server; the tests
// outside the fixture have no live server behind their connection.
WENDAX_CLOUD_INLINE_NAMESPACE_BEGIN
namespace monitoring_v3 {
namespace {

namespace v3 = ::wendax::monitoring::v3;
using std::chrono::milliseconds;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::SizeIs;
using ::testing::StartsWith;
using ::wendax::cloud::internal::TestGate;
using ::wendax::cloud::internal::TestGrpcServer;
using ::wendax::cloud::testing_util::IsOk;
using ::wendax::cloud::testing_util::StatusIs;

// One call as the server saw it.
struct ReceivedCall {
  std::string method;
  v3::CreateTimeSeriesRequest request;
  std::string user_agent;
  // Taken when the handler starts, before any hold, so it reflects the deadline the client sent
  // and not the time spent at the gate.
  milliseconds time_left;
};

// Records every call, answers with a settable status, and optionally holds
// each call until its gate opens.
class FakeMetricService final : public v3::MetricService::Service {
 public:
  grpc::Status CreateTimeSeries(grpc::ServerContext* context,
                                v3::CreateTimeSeriesRequest const* request,
                                google::protobuf::Empty*) override {
    return Handle("CreateTimeSeries", *context, *request);
  }
  grpc::Status CreateServiceTimeSeries(
      grpc::ServerContext* context, v3::CreateTimeSeriesRequest const* request,
      google::protobuf::Empty*) override {
    return Handle("CreateServiceTimeSeries", *context, *request);
  }

  // The status stays in force until the next Reply, so a retried attempt gets it too. A held call
  // reads it only after the gate, so a change made meanwhile still counts.
  void Reply(grpc::Status status) {
    std::lock_guard<std::mutex> lk(mu_);
    reply_ = std::move(status);
  }
  // Must come before the call it is meant to hold. Handlers read the flag without the mutex, hence
  // the atomic.
  void HoldCalls() { hold_ = true; }
  void Release() { gate_.Open(); }

  // Returns a copy, so a test can walk the list while a late handler still appends to it.
  std::vector<ReceivedCall> calls() {
    std::lock_guard<std::mutex> lk(mu_);
    return calls_;
  }
  // Locks through calls(), so it must not run with mu_ held: std::mutex is not recursive.
  std::vector<std::string> methods() {
    std::vector<std::string> methods;
    for (auto const& c : calls()) methods.push_back(c.method);
    return methods;
  }

 private:
  // Both RPCs take the same request type, so the name passed in is what tells their records apart.
  // A call is recorded before it may wait, so one that times out on the client still shows up.
  grpc::Status Handle(std::string method, grpc::ServerContext const& context,
                      v3::CreateTimeSeriesRequest const& request) {
    {
      // The lock ends with this block: a handler waiting at the gate with it held would block
      // calls(), Reply() and the other handlers.
      std::lock_guard<std::mutex> lk(mu_);
      calls_.push_back({std::move(method), request,
                        internal::ClientMetadata(context, "user-agent"),
                        internal::TimeLeft(context)});
    }
    if (hold_) gate_.Wait();
    std::lock_guard<std::mutex> lk(mu_);
    return reply_;
  }

  std::mutex mu_;
  grpc::Status reply_ = grpc::Status::OK;
  std::vector<ReceivedCall> calls_;
  std::atomic<bool> hold_{false};
  TestGate gate_;
};

// Mixes nested messages, map labels, enums, nanoseconds, an integer and a double point, and a
// second series with most fields unset, so that a field lost or changed on the way shows up in a
// comparison.
v3::CreateTimeSeriesRequest MakeRequest() {
  v3::CreateTimeSeriesRequest request;
  auto const text = R"pb(
    name: "projects/test-project"
    time_series {
      metric {
        type: "workload.wendax.cloud/requests"
        labels { key: "method" value: "GET" }
      }
      resource {
        type: "generic_task"
        labels { key: "location" value: "eu-west1" }
      }
      metric_kind: CUMULATIVE
      value_type: INT64
      points {
        interval {
          start_time { seconds: 1700000000 }
          end_time { seconds: 1700000060 nanos: 5 }
        }
        value { int64_value: 42 }
      }
      unit: "1"
    }
    time_series {
      metric { type: "workload.wendax.cloud/latency" }
      points { value { double_value: 0.25 } }
    }
  )pb";
  // ADD_FAILURE marks the test failed but lets it go on; a fatal ASSERT cannot be used in a
  // function that returns a value.
  if (!google::protobuf::TextFormat::ParseFromString(text, &request)) {
    ADD_FAILURE() << "bad request text";
  }
  return request;
}

class MetricConnectionTest : public ::testing::Test {
 protected:
  // A held handler keeps the server from shutting down: release it first.
  ~MetricConnectionTest() override { service_.Release(); }

  // Declared before the server, which holds a pointer to it: members are destroyed in reverse
  // order, so the server goes first.
  FakeMetricService service_;
  TestGrpcServer server_{&service_};
};

// The connection is called in one order and the client in the other, so two operations swapped in
// either layer would change the recorded sequence.
TEST_F(MetricConnectionTest, EachOperationHitsItsOwnRpcWithTheRequestIntact) {
  auto connection = MakeMetricServiceConnection(server_.ClientOptions());
  auto const request = MakeRequest();
  EXPECT_THAT(connection->CreateServiceTimeSeries(request), IsOk());
  EXPECT_THAT(connection->CreateTimeSeries(request), IsOk());

  MetricServiceClient client(connection);
  EXPECT_THAT(client.CreateTimeSeries(request), IsOk());
  EXPECT_THAT(client.CreateServiceTimeSeries(request), IsOk());

  EXPECT_THAT(service_.methods(),
              ElementsAre("CreateServiceTimeSeries", "CreateTimeSeries",
                          "CreateTimeSeries", "CreateServiceTimeSeries"));
  for (auto const& call : service_.calls()) {
    SCOPED_TRACE(call.method);
    EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(call.request,
                                                                   request))
        << call.request.DebugString();
  }
}

TEST_F(MetricConnectionTest, ServerErrorKeepsCodeAndMessage) {
  struct Case {
    grpc::StatusCode code;
    StatusCode expected;
  };
  std::vector<Case> const cases = {
      {grpc::StatusCode::INVALID_ARGUMENT, StatusCode::kInvalidArgument},
      {grpc::StatusCode::UNAVAILABLE, StatusCode::kUnavailable},
      {grpc::StatusCode::PERMISSION_DENIED, StatusCode::kPermissionDenied},
      {grpc::StatusCode::RESOURCE_EXHAUSTED, StatusCode::kResourceExhausted},
      {grpc::StatusCode::UNAUTHENTICATED, StatusCode::kUnauthenticated},
      {grpc::StatusCode::INTERNAL, StatusCode::kInternal},
      {grpc::StatusCode::NOT_FOUND, StatusCode::kNotFound},
  };
  // With one attempt, the UNAVAILABLE case is not retried, so it adds no backoff delays.
  auto connection = MakeMetricServiceConnection(
      server_.ClientOptions().set<RetryMaxAttemptsOption>(1));
  // The service's message comes first; a transient error's ends with the
  // attempts made.
  for (auto const& c : cases) {
    SCOPED_TRACE(StatusCodeToString(c.expected));
    std::string const message = "server says " + StatusCodeToString(c.expected);
    service_.Reply(grpc::Status(c.code, message));
    EXPECT_THAT(connection->CreateTimeSeries(MakeRequest()),
                StatusIs(c.expected, StartsWith(message)));
    EXPECT_THAT(connection->CreateServiceTimeSeries(MakeRequest()),
                StatusIs(c.expected, StartsWith(message)));
  }
}

TEST_F(MetricConnectionTest, UserAgentReachesTheServer) {
  MakeMetricServiceConnection(
      server_.ClientOptions().set<UserAgentProductsOption>({"exporter/0.1"}))
      ->CreateTimeSeries(MakeRequest());
  auto const calls = service_.calls();
  // Stops the test here if nothing was recorded, since calls[0] would then read past the end.
  ASSERT_THAT(calls, SizeIs(1));
  EXPECT_THAT(calls[0].user_agent,
              StartsWith("exporter/0.1 wendax-cloud-cpp/3.13"));
}

// Each call waits out its own 200 ms, one made directly and one through the client. The gate opens
// only after both have returned, so the server's OK cannot arrive in time.
TEST_F(MetricConnectionTest, SlowServerGivesDeadlineExceeded) {
  service_.HoldCalls();
  auto connection = MakeMetricServiceConnection(
      server_.ClientOptions().set<CallTimeoutOption>(milliseconds(200)));
  auto const plain = connection->CreateTimeSeries(MakeRequest());
  auto const service =
      MetricServiceClient(connection).CreateServiceTimeSeries(MakeRequest());
  service_.Release();
  EXPECT_THAT(plain, StatusIs(StatusCode::kDeadlineExceeded));
  EXPECT_THAT(service, StatusIs(StatusCode::kDeadlineExceeded));
}

// The per-call timeout is the longer one, so taking the smaller of the two would fail. The plain
// call after each operation's pair starts again at 10 s, which shows that the 60 s does not stick
// to the connection.
TEST_F(MetricConnectionTest, PerCallTimeoutWinsForBothOperations) {
  using std::chrono::seconds;
  MetricServiceClient client(MakeMetricServiceConnection(
      server_.ClientOptions().set<CallTimeoutOption>(seconds(10))));
  auto const call = Options{}.set<CallTimeoutOption>(seconds(60));
  EXPECT_THAT(client.CreateTimeSeries(MakeRequest()), IsOk());
  EXPECT_THAT(client.CreateTimeSeries(MakeRequest(), call), IsOk());
  EXPECT_THAT(client.CreateServiceTimeSeries(MakeRequest()), IsOk());
  EXPECT_THAT(client.CreateServiceTimeSeries(MakeRequest(), call), IsOk());

  auto const calls = service_.calls();
  ASSERT_THAT(calls, SizeIs(4));
  std::vector<milliseconds> const expected = {seconds(10), seconds(60),
                                              seconds(10), seconds(60)};
  // The accepted windows are above 7 s up to 11 s for the 10 s timeout, and above 57 s up to 61 s
  // for the 60 s one. They do not overlap, so a mixed-up timeout cannot pass. Adding seconds to
  // milliseconds gives milliseconds, so the counts share a unit.
  for (std::size_t i = 0; i != calls.size(); ++i) {
    SCOPED_TRACE("call " + std::to_string(i) + " " + calls[i].method);
    // The server sees the deadline a little after the client set it, and the
    // wire format rounds the timeout up to its coarser units.
    EXPECT_LE(calls[i].time_left.count(), (expected[i] + seconds(1)).count());
    EXPECT_GT(calls[i].time_left.count(), (expected[i] - seconds(3)).count());
  }
}

// A token is only ever sent over TLS, which a plaintext server cannot speak.
TEST_F(MetricConnectionTest, TokenCredentialsDoNotSpeakPlaintext) {
  // The 20 s leave room for the documented default retries, whose four delays come to at most 100
  // + 250 + 625 + 1000 ms, so the connection error should surface before the deadline does.
  auto connection = MakeMetricServiceConnection(
      Options{}
          .set<EndpointOption>(server_.address())
          .set<CredentialsOption>(MakeAccessTokenCredentials("t"))
          .set<CallTimeoutOption>(std::chrono::seconds(20)));
  EXPECT_THAT(connection->CreateTimeSeries(MakeRequest()),
              StatusIs(StatusCode::kUnavailable));
  // The empty list shows that the request never got as far as a handler.
  EXPECT_THAT(service_.calls(), IsEmpty());
}

// Starting a server and destroying it yields a well-formed address on which it no longer listens.
TEST(MetricConnection, NoServerListeningIsUnavailable) {
  std::string address;
  {
    FakeMetricService service;
    TestGrpcServer server(&service);
    address = server.address();
  }
  // Plaintext credentials rule out a TLS handshake as the cause of the failure.
  auto connection = MakeMetricServiceConnection(
      Options{}
          .set<EndpointOption>(address)
          .set<GrpcCredentialOption>(grpc::InsecureChannelCredentials())
          .set<CallTimeoutOption>(std::chrono::seconds(20)));
  EXPECT_THAT(connection->CreateTimeSeries(MakeRequest()),
              StatusIs(StatusCode::kUnavailable));
  EXPECT_THAT(connection->CreateServiceTimeSeries(MakeRequest()),
              StatusIs(StatusCode::kUnavailable));
}

TEST(MetricConnection, ReportsItsDefaults) {
  auto const options = MakeMetricServiceConnection()->options();
  EXPECT_EQ(options.get<EndpointOption>(), "metricvault.wendax.cloud:443");
  EXPECT_EQ(options.get<CallTimeoutOption>(), std::chrono::seconds(30));
  // Asked with has(), because get() on an absent option returns a default value and cannot show
  // that nothing was set.
  EXPECT_FALSE(options.has<GrpcCredentialOption>());
}

}  // namespace
}  // namespace monitoring_v3
WENDAX_CLOUD_INLINE_NAMESPACE_END
}  // namespace cloud
}  // namespace wendax
