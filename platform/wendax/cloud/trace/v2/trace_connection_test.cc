// Tests of the tracing service connection against a real in-process gRPC
// server.
#include "wendax/cloud/trace/v2/trace_connection.h"
#include <gmock/gmock.h>
#include <google/protobuf/empty.pb.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>
#include "wendax/cloud/common_options.h"
#include "wendax/cloud/credentials.h"
#include "wendax/cloud/grpc_options.h"
#include "wendax/cloud/internal/grpc_test_server.h"
#include "wendax/cloud/retry_options.h"
#include "wendax/cloud/testing_util/status_matchers.h"
#include "wendax/cloud/trace/v2/trace_client.h"
#include "wendax/devtools/spanvault/v2/tracing.grpc.pb.h"

namespace wendax {
namespace cloud {
// Runs the gRPC connection against a fake service in the same process and checks both ends: the
// status the caller gets and what the handler recorded. The fake notes each request on arrival,
// may then wait at a gate, and finally answers with the current reply. Tests of timeouts hold the
// handler at that gate and release it once the client has given up. The last tests use no running
// server and look at a dead address and at the options a connection reports.
WENDAX_CLOUD_INLINE_NAMESPACE_BEGIN
namespace trace_v2 {
namespace {

namespace v2 = ::wendax::devtools::spanvault::v2;
using std::chrono::milliseconds;
using ::testing::IsEmpty;
using ::testing::SizeIs;
using ::testing::StartsWith;
using ::wendax::cloud::internal::TestGate;
using ::wendax::cloud::internal::TestGrpcServer;
using ::wendax::cloud::testing_util::IsOk;
using ::wendax::cloud::testing_util::StatusIs;

// Records every request and its user agent, answers with a settable status,
// and optionally holds each call until its gate opens.
class FakeTraceService final : public v2::TraceService::Service {
 public:
  // Recording and answering take the lock separately, so it is free while a held call waits at the
  // gate. The accessors therefore work during a hold, and a Reply set meanwhile is the one
  // returned.
  grpc::Status BatchWriteSpans(grpc::ServerContext* context,
                               v2::BatchWriteSpansRequest const* request,
                               google::protobuf::Empty*) override {
    {
      std::lock_guard<std::mutex> lk(mu_);
      requests_.push_back(*request);
      user_agents_.push_back(internal::ClientMetadata(*context, "user-agent"));
      // Measured on arrival, before any hold, so the value reflects the timeout the client sent
      // and not the time spent at the gate.
      time_left_.push_back(internal::TimeLeft(*context));
    }
    if (hold_) gate_.Wait();
    std::lock_guard<std::mutex> lk(mu_);
    return reply_;
  }

  void Reply(grpc::Status status) {
    std::lock_guard<std::mutex> lk(mu_);
    reply_ = std::move(status);
  }
  // Affects calls that reach the check in the handler after this, so tests set it before they send
  // anything.
  void HoldCalls() { hold_ = true; }
  void Release() { gate_.Open(); }

  // Like the other accessors, this returns a copy made under the lock, so a test can inspect it
  // while handlers are still adding entries.
  std::vector<v2::BatchWriteSpansRequest> requests() {
    std::lock_guard<std::mutex> lk(mu_);
    return requests_;
  }
  std::vector<std::string> user_agents() {
    std::lock_guard<std::mutex> lk(mu_);
    return user_agents_;
  }
  std::vector<milliseconds> time_left() {
    std::lock_guard<std::mutex> lk(mu_);
    return time_left_;
  }

 private:
  // Guards the reply and the three record vectors. The vectors grow together in one locked step,
  // so the same index in each belongs to the same call.
  std::mutex mu_;
  grpc::Status reply_ = grpc::Status::OK;
  std::vector<v2::BatchWriteSpansRequest> requests_;
  std::vector<std::string> user_agents_;
  std::vector<milliseconds> time_left_;
  // Atomic because handler threads read it without holding `mu_`.
  std::atomic<bool> hold_{false};
  TestGate gate_;
};

// Covers nested messages, a map, counts and an empty-by-omission second span, so that a field lost
// on the way shows up when the received request is compared.
v2::BatchWriteSpansRequest MakeRequest() {
  v2::BatchWriteSpansRequest request;
  auto const text = R"pb(
    name: "projects/test-project"
    spans {
      name: "projects/test-project/traces/0123456789abcdef0123456789abcdef/spans/0123456789abcdef"
      span_id: "0123456789abcdef"
      display_name { value: "first" truncated_byte_count: 3 }
      start_time { seconds: 1700000000 nanos: 123456789 }
      end_time { seconds: 1700000001 }
      attributes {
        attribute_map {
          key: "key"
          value { string_value { value: "value" } }
        }
        dropped_attributes_count: 2
      }
    }
    spans { name: "second" parent_span_id: "0123456789abcdef" }
  )pb";
  if (!google::protobuf::TextFormat::ParseFromString(text, &request)) {
    // Records the failure without ending the test, because a function that returns a value cannot
    // use the fatal form.
    ADD_FAILURE() << "bad request text";
  }
  return request;
}

class TraceConnectionTest : public ::testing::Test {
 protected:
  // A held handler keeps the server from shutting down: release it first.
  ~TraceConnectionTest() override { service_.Release(); }

  FakeTraceService service_;
  // Declared after `service_` and so destroyed before it: the server shuts down while the service
  // its handlers run on still exists.
  TestGrpcServer server_{&service_};
};

TEST_F(TraceConnectionTest, RequestArrivesIntact) {
  auto connection = MakeTraceServiceConnection(server_.ClientOptions());
  auto const request = MakeRequest();
  EXPECT_THAT(connection->BatchWriteSpans(request), IsOk());

  auto const received = service_.requests();
  // Fatal on purpose: the next check indexes the first element, which must exist.
  ASSERT_THAT(received, SizeIs(1));
  EXPECT_TRUE(
      google::protobuf::util::MessageDifferencer::Equals(received[0], request))
      << received[0].DebugString();
}

TEST_F(TraceConnectionTest, ServerErrorKeepsCodeAndMessage) {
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
  // One attempt means that no failure is retried. Otherwise the UNAVAILABLE case would be sent
  // again with backoff before its status came back.
  auto connection = MakeTraceServiceConnection(
      server_.ClientOptions().set<RetryMaxAttemptsOption>(1));
  // The service's message comes first; a transient error's ends with the
  // attempts made.
  for (auto const& c : cases) {
    SCOPED_TRACE(StatusCodeToString(c.expected));
    // The last two bytes are one non-ASCII character in UTF-8, which shows that the message also
    // survives the encoding of gRPC's status metadata.
    std::string const message =
        "server says " + StatusCodeToString(c.expected) + " \xc3\xa9";
    // The reply stays in place until it is replaced, so it is set anew before each case's call.
    service_.Reply(grpc::Status(c.code, message));
    EXPECT_THAT(connection->BatchWriteSpans(MakeRequest()),
                StatusIs(c.expected, StartsWith(message)));
  }
}

TEST_F(TraceConnectionTest, UserAgentReachesTheServer) {
  MakeTraceServiceConnection(server_.ClientOptions())
      ->BatchWriteSpans(MakeRequest());
  // The caller's product goes in front of the library's own, giving "test-app/1.2
  // wendax-cloud-cpp/3.13" at the start. The calls run one after the other, so the recorded agents
  // are in this order.
  MakeTraceServiceConnection(
      server_.ClientOptions().set<UserAgentProductsOption>({"test-app/1.2"}))
      ->BatchWriteSpans(MakeRequest());

  auto const agents = service_.user_agents();
  ASSERT_THAT(agents, SizeIs(2));
  EXPECT_THAT(agents[0], StartsWith("wendax-cloud-cpp/3.13"));
  EXPECT_THAT(agents[1], StartsWith("test-app/1.2 wendax-cloud-cpp/3.13"));
}

// DEADLINE_EXCEEDED counts as retryable for this operation, but here the call's own 200 ms are
// used up, so the loop has no time for another attempt and the status reaches the caller.
TEST_F(TraceConnectionTest, SlowServerGivesDeadlineExceeded) {
  service_.HoldCalls();
  auto connection = MakeTraceServiceConnection(
      server_.ClientOptions().set<CallTimeoutOption>(milliseconds(200)));
  auto const status = connection->BatchWriteSpans(MakeRequest());
  // The client has already given up, but the handler still waits at the gate and has to be let go.
  service_.Release();
  EXPECT_THAT(status, StatusIs(StatusCode::kDeadlineExceeded));
}

// The client puts the per-call options in scope and the connection merges them over its own. If
// they got lost on the way, the held call would wait for the connection's longer timeout instead
// of 200 ms.
TEST_F(TraceConnectionTest, PerCallTimeoutOfTheClientWins) {
  service_.HoldCalls();
  TraceServiceClient client(
      MakeTraceServiceConnection(server_.ClientOptions()));
  auto const status = client.BatchWriteSpans(
      MakeRequest(), Options{}.set<CallTimeoutOption>(milliseconds(200)));
  service_.Release();
  EXPECT_THAT(status, StatusIs(StatusCode::kDeadlineExceeded));
}

// Reads the deadline at the server instead of waiting for it to pass, so timeouts of up to a
// minute are checked quickly. Each case names the levels that set a timeout and the one that must
// win.
TEST_F(TraceConnectionTest, DeadlineFollowsTheWinningTimeout) {
  using std::chrono::seconds;
  struct Case {
    std::string name;
    Options connection_options;
    Options client_options;
    Options call_options;
    milliseconds expected;
  };
  std::vector<Case> const cases = {
      {"default", {}, {}, {}, seconds(30)},
      {"connection",
       Options{}.set<CallTimeoutOption>(seconds(10)),
       {},
       {},
       seconds(10)},
      {"client over connection",
       Options{}.set<CallTimeoutOption>(seconds(10)),
       Options{}.set<CallTimeoutOption>(seconds(40)),
       {},
       seconds(40)},
      {"call over client and connection",
       Options{}.set<CallTimeoutOption>(seconds(10)),
       Options{}.set<CallTimeoutOption>(seconds(40)),
       Options{}.set<CallTimeoutOption>(seconds(60)), seconds(60)},
      {"short call over long default",
       {},
       {},
       Options{}.set<CallTimeoutOption>(seconds(5)),
       seconds(5)},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    auto options = server_.ClientOptions();
    // Copied only when the case sets it, so that the other cases keep the 30 s default of the
    // connection.
    if (c.connection_options.has<CallTimeoutOption>()) {
      options.set<CallTimeoutOption>(
          c.connection_options.get<CallTimeoutOption>());
    }
    // A connection's options are fixed when it is made, so each case needs a new one.
    TraceServiceClient client(MakeTraceServiceConnection(std::move(options)),
                              c.client_options);
    ASSERT_THAT(client.BatchWriteSpans(MakeRequest(), c.call_options), IsOk());
    // The service keeps the records of earlier cases as well, so the last entry is the one for
    // this call.
    auto const time_left = service_.time_left();
    ASSERT_FALSE(time_left.empty());
    // The server sees the deadline a little after the client set it, and the
    // wire format rounds the timeout up to its coarser units.
    EXPECT_LE(time_left.back().count(), (c.expected + seconds(1)).count());
    // An expected 30 s accepts more than 27 s and at most 31 s. The closest cases, 5 s and 10 s,
    // accept 2 to 6 and 7 to 11, so the windows do not overlap and a wrong level cannot pass.
    EXPECT_GT(time_left.back().count(), (c.expected - seconds(3)).count());
  }
}

// A token is only ever sent over TLS, which a plaintext server cannot speak.
TEST_F(TraceConnectionTest, TokenCredentialsDoNotSpeakPlaintext) {
  // Uses CredentialsOption and leaves GrpcCredentialOption unset, since the latter would win and
  // no token would be involved. The long timeout gives the retries of UNAVAILABLE time to run out.
  auto connection = MakeTraceServiceConnection(
      Options{}
          .set<EndpointOption>(server_.address())
          .set<CredentialsOption>(MakeAccessTokenCredentials("t"))
          .set<CallTimeoutOption>(std::chrono::seconds(20)));
  EXPECT_THAT(connection->BatchWriteSpans(MakeRequest()),
              StatusIs(StatusCode::kUnavailable));
  // The handler never ran: the connection failed before any request could carry the token.
  EXPECT_THAT(service_.requests(), IsEmpty());
}

// Four threads make ten calls each through one client, so 40 must succeed. Exactly 40 recorded
// requests also means that none was lost or sent twice.
TEST_F(TraceConnectionTest, ConcurrentCallsShareOneConnection) {
  auto connection = MakeTraceServiceConnection(server_.ClientOptions());
  TraceServiceClient client(connection);
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int t = 0; t != 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i != 10; ++i) {
        if (client.BatchWriteSpans(MakeRequest()).ok()) ++ok;
      }
    });
  }
  // All threads are joined before the counter is read, and before the client they use by reference
  // goes away.
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 40);
  EXPECT_THAT(service_.requests(), SizeIs(40));
}

TEST(TraceConnection, NoServerListeningIsUnavailable) {
  std::string address;
  {
    // Starts a server only to learn an address that worked, then stops it at the end of the block,
    // so that nothing should be listening there when the call is made.
    FakeTraceService service;
    TestGrpcServer server(&service);
    address = server.address();
  }
  auto connection = MakeTraceServiceConnection(
      Options{}
          .set<EndpointOption>(address)
          .set<GrpcCredentialOption>(grpc::InsecureChannelCredentials())
          .set<CallTimeoutOption>(std::chrono::seconds(20)));
  EXPECT_THAT(connection->BatchWriteSpans(MakeRequest()),
              StatusIs(StatusCode::kUnavailable));
}

// Needs no network, because the channel connects on the first call and none is made here.
TEST(TraceConnection, ReportsItsDefaults) {
  auto connection = MakeTraceServiceConnection();
  auto const options = connection->options();
  EXPECT_EQ(options.get<EndpointOption>(), "spanvault.wendax.cloud:443");
  EXPECT_EQ(options.get<CallTimeoutOption>(), std::chrono::seconds(30));
  // The default credentials are filled in as CredentialsOption. This one must stay unset, because
  // it would take precedence and no token would be added.
  EXPECT_FALSE(options.has<GrpcCredentialOption>());
}

TEST(TraceConnection, CallersOptionsAreKept) {
  auto const credentials = grpc::InsecureChannelCredentials();
  auto connection =
      MakeTraceServiceConnection(Options{}
                                     .set<EndpointOption>("localhost:1")
                                     .set<GrpcCredentialOption>(credentials)
                                     .set<CallTimeoutOption>(milliseconds(1234))
                                     .set<UserAgentProductsOption>({"app/1"}));
  auto const options = connection->options();
  EXPECT_EQ(options.get<EndpointOption>(), "localhost:1");
  // Channel credentials are held by shared pointer, so equality here means the very object the
  // caller passed in.
  EXPECT_EQ(options.get<GrpcCredentialOption>(), credentials);
  EXPECT_EQ(options.get<CallTimeoutOption>(), milliseconds(1234));
  EXPECT_EQ(options.get<UserAgentProductsOption>(),
            std::vector<std::string>{"app/1"});
}

}  // namespace
}  // namespace trace_v2
WENDAX_CLOUD_INLINE_NAMESPACE_END
}  // namespace cloud
}  // namespace wendax
