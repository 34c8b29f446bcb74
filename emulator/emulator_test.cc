// Tests of the emulator through real clients: recording, injected failures,
// compression, delays and cancellations.
#include "emulator/emulator.h"
#include <gmock/gmock.h>
#include <google/protobuf/empty.pb.h>
#include <google/protobuf/util/message_differencer.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <fstream>
#include <optional>
#include <thread>
#include "wendax/cloud/common_options.h"
#include "wendax/cloud/grpc_options.h"
#include "wendax/cloud/monitoring/v3/metric_client.h"
#include "wendax/cloud/retry_options.h"
#include "wendax/cloud/testing_util/scoped_environment.h"
#include "wendax/cloud/testing_util/status_matchers.h"
#include "wendax/cloud/trace/v2/trace_client.h"
#include "wendax/devtools/spanvault/v2/tracing.grpc.pb.h"

namespace wendax {
namespace cloud {
WENDAX_CLOUD_INLINE_NAMESPACE_BEGIN
namespace emulator {
namespace {

namespace v2 = ::wendax::devtools::spanvault::v2;
namespace v3 = ::wendax::monitoring::v3;
using std::chrono::milliseconds;
using ::testing::Contains;
using ::testing::Pair;
using ::testing::SizeIs;
using ::wendax::cloud::testing_util::IsOk;
using ::wendax::cloud::testing_util::StatusIs;

std::unique_ptr<Emulator> StartEmulator(EmulatorConfig config = {}) {
  auto e = Emulator::Start(std::move(config));
  if (!e) throw std::runtime_error("cannot start the emulator");
  return *std::move(e);
}

Options ClientOptions(Emulator const& e, milliseconds timeout) {
  return Options{}
      .set<EndpointOption>(e.grpc_endpoint())
      .set<GrpcCredentialOption>(grpc::InsecureChannelCredentials())
      .set<CallTimeoutOption>(timeout);
}

v2::BatchWriteSpansRequest Spans() {
  v2::BatchWriteSpansRequest request;
  request.set_name("projects/p1");
  request.add_spans()->set_name("projects/p1/traces/t/spans/s");
  return request;
}

v3::CreateTimeSeriesRequest Series() {
  v3::CreateTimeSeriesRequest request;
  request.set_name("projects/p1");
  request.add_time_series()->mutable_metric()->set_type("workload/m");
  return request;
}

TEST(Emulator, RecordsWhatTheClientsSend) {
  auto e = StartEmulator();
  auto const options = ClientOptions(*e, std::chrono::seconds(30));
  trace_v2::TraceServiceClient trace(
      trace_v2::MakeTraceServiceConnection(options));
  monitoring_v3::MetricServiceClient metrics(
      monitoring_v3::MakeMetricServiceConnection(options));

  EXPECT_THAT(trace.BatchWriteSpans(Spans()), IsOk());
  EXPECT_THAT(metrics.CreateTimeSeries(Series()), IsOk());
  EXPECT_THAT(metrics.CreateServiceTimeSeries(Series()), IsOk());

  auto const r = e->recorder().Snapshot();
  EXPECT_EQ(r.SpanCount(), 1);
  ASSERT_THAT(r.time_series, SizeIs(2));
  EXPECT_EQ(r.time_series[0].method, "CreateTimeSeries");
  EXPECT_EQ(r.time_series[1].method, "CreateServiceTimeSeries");
  EXPECT_EQ(r.time_series[1].request.time_series(0).metric().type(),
            "workload/m");
}

TEST(Emulator, InjectedFailuresReachTheClients) {
  EmulatorConfig config;
  config.faults = {*ParseFailRule("trace:UNAVAILABLE:1"),
                   *ParseFailRule("metrics:INVALID_ARGUMENT:1")};
  auto e = StartEmulator(config);
  // Without retries, which would ride out the UNAVAILABLE.
  auto const options = ClientOptions(*e, std::chrono::seconds(30))
                           .set<RetryMaxAttemptsOption>(1);
  trace_v2::TraceServiceClient trace(
      trace_v2::MakeTraceServiceConnection(options));
  monitoring_v3::MetricServiceClient metrics(
      monitoring_v3::MakeMetricServiceConnection(options));

  EXPECT_THAT(trace.BatchWriteSpans(Spans()),
              StatusIs(StatusCode::kUnavailable));
  EXPECT_THAT(metrics.CreateTimeSeries(Series()),
              StatusIs(StatusCode::kInvalidArgument));
  EXPECT_THAT(trace.BatchWriteSpans(Spans()), IsOk());
  EXPECT_THAT(metrics.CreateTimeSeries(Series()), IsOk());

  auto const r = e->recorder().Snapshot();
  EXPECT_EQ(r.Count(Endpoint::kTrace, StatusCode::kUnavailable), 1);
  EXPECT_EQ(r.Count(Endpoint::kMetrics, StatusCode::kInvalidArgument), 1);
  EXPECT_EQ(r.SpanCount(), 1);
  EXPECT_EQ(r.TimeSeriesCount(), 1);
}

// Series "workload/m<i>" of the given labels, each with one point that ends
// at `end` seconds.
v3::CreateTimeSeriesRequest SeriesEndingAt(std::vector<int> const& metrics,
                                           std::int64_t end,
                                           std::string const& label = "a") {
  v3::CreateTimeSeriesRequest request;
  request.set_name("projects/p1");
  for (auto i : metrics) {
    auto& ts = *request.add_time_series();
    ts.mutable_metric()->set_type("workload/m" + std::to_string(i));
    (*ts.mutable_metric()->mutable_labels())["l"] = label;
    ts.mutable_resource()->set_type("wvm_instance");
    auto& point = *ts.add_points();
    point.mutable_interval()->mutable_start_time()->set_seconds(1);
    point.mutable_interval()->mutable_end_time()->set_seconds(end);
    point.mutable_value()->set_int64_value(end);
  }
  return request;
}

// As the service does, a point that does not end after the latest of its
// series is refused, and the other points of its request are written.
TEST(Emulator, RefusesPointsOutOfOrderAndWritesTheRest) {
  auto e = StartEmulator();
  monitoring_v3::MetricServiceClient metrics(
      monitoring_v3::MakeMetricServiceConnection(
          ClientOptions(*e, std::chrono::seconds(30))
              .set<RetryMaxAttemptsOption>(1)));
  EXPECT_THAT(metrics.CreateTimeSeries(SeriesEndingAt({0, 1}, 10)), IsOk());
  struct Case {
    std::string name;
    v3::CreateTimeSeriesRequest request;
    StatusCode code;
  } const cases[] = {
      {"the same point again", SeriesEndingAt({0}, 10),
       StatusCode::kInvalidArgument},
      {"an older point", SeriesEndingAt({1}, 9), StatusCode::kInvalidArgument},
      {"a newer point", SeriesEndingAt({0}, 11), StatusCode::kOk},
      {"another series by its labels", SeriesEndingAt({0}, 10, "b"),
       StatusCode::kOk},
      {"one refused of three", SeriesEndingAt({1, 2, 3}, 10),
       StatusCode::kInvalidArgument},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(metrics.CreateTimeSeries(c.request), StatusIs(c.code));
  }
  auto const r = e->recorder().Snapshot();
  // 2 + 1 + 1 + the 2 new series of the last request.
  EXPECT_EQ(r.TimeSeriesCount(), 6);
  EXPECT_EQ(r.Count(Endpoint::kMetrics, StatusCode::kInvalidArgument), 3);
}

TEST(Emulator, OutagesRefuseOrStaySilentThenEnd) {
  EmulatorConfig config;
  config.outages = {*ParseOutage("trace:1m"),
                    *ParseOutage("metrics:1m:silent")};
  // The caller's deadline ends a silent call.
  auto e = StartEmulator(config);
  auto const options =
      ClientOptions(*e, milliseconds(300)).set<RetryMaxAttemptsOption>(1);
  trace_v2::TraceServiceClient trace(
      trace_v2::MakeTraceServiceConnection(options));
  monitoring_v3::MetricServiceClient metrics(
      monitoring_v3::MakeMetricServiceConnection(options));
  EXPECT_THAT(trace.BatchWriteSpans(Spans()),
              StatusIs(StatusCode::kUnavailable));
  EXPECT_THAT(metrics.CreateTimeSeries(Series()),
              StatusIs(StatusCode::kDeadlineExceeded));
  // Nothing was accepted; the refusals are counted.
  ASSERT_TRUE(e->recorder().WaitFor(
      [](Recording const& r) {
        return r.Count(Endpoint::kMetrics, StatusCode::kDeadlineExceeded) == 1;
      },
      std::chrono::seconds(30)));
  auto r = e->recorder().Snapshot();
  EXPECT_EQ(r.Count(Endpoint::kTrace, StatusCode::kUnavailable), 1);
  EXPECT_EQ(r.SpanCount(), 0);
  EXPECT_EQ(r.TimeSeriesCount(), 0);

  // Once over, the services answer again.
  e->faults().Clear();
  EXPECT_THAT(trace.BatchWriteSpans(Spans()), IsOk());
  EXPECT_THAT(metrics.CreateTimeSeries(Series()), IsOk());
}

// A silent call that outlives its outage is answered as usual.
TEST(Emulator, SilentOutageThatEndsLetsTheWaitingCallThrough) {
  EmulatorConfig config;
  config.outages = {*ParseOutage("trace:200ms:silent")};
  auto e = StartEmulator(config);
  trace_v2::TraceServiceClient trace(trace_v2::MakeTraceServiceConnection(
      ClientOptions(*e, std::chrono::seconds(30))
          .set<RetryMaxAttemptsOption>(1)));
  EXPECT_THAT(trace.BatchWriteSpans(Spans()), IsOk());
  EXPECT_EQ(e->recorder().Snapshot().SpanCount(), 1);
}

TEST(Emulator, AcceptsCompressedRequestsAndCountsTheirBytes) {
  auto e = StartEmulator();
  // Spans that repeat themselves, as real batches do, compress well.
  auto request = Spans();
  for (int i = 0; i != 200; ++i) {
    request.add_spans()->set_name("projects/p1/traces/t/spans/" +
                                  std::to_string(i));
  }
  auto send = [&](Compression compression) {
    trace_v2::TraceServiceClient trace(trace_v2::MakeTraceServiceConnection(
        ClientOptions(*e, std::chrono::seconds(30))
            .set<CompressionOption>(compression)));
    EXPECT_THAT(trace.BatchWriteSpans(request), IsOk());
    return e->recorder().Snapshot().wire;
  };
  auto const plain = send(Compression::kNone);
  EXPECT_EQ(plain.requests, 1);
  EXPECT_EQ(plain.plain_bytes, 5 + request.ByteSizeLong());
  EXPECT_LT(plain.gzip_bytes, plain.plain_bytes / 4);

  // The compressed request arrives whole and counts the same.
  auto const both = send(Compression::kGzip);
  EXPECT_EQ(both.requests, 2);
  EXPECT_EQ(both.plain_bytes, 2 * plain.plain_bytes);
  EXPECT_EQ(both.gzip_bytes, 2 * plain.gzip_bytes);
  auto const r = e->recorder().Snapshot();
  ASSERT_THAT(r.span_batches, SizeIs(2));
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(
      r.span_batches[1], request));
  EXPECT_THAT(e->Summary(),
              ::testing::HasSubstr(
                  "Bytes on the wire of the 2 gRPC requests: " +
                  std::to_string(both.plain_bytes) + " uncompressed, " +
                  std::to_string(both.gzip_bytes) + " with gzip"));
}

TEST(Emulator, DelayBeyondTheDeadlineIsNotAccepted) {
  auto e = StartEmulator();
  e->faults().Add(*ParseDelayRule("trace:60000:1"));
  trace_v2::TraceServiceClient trace(trace_v2::MakeTraceServiceConnection(
      ClientOptions(*e, milliseconds(200))));

  EXPECT_THAT(trace.BatchWriteSpans(Spans()),
              StatusIs(StatusCode::kDeadlineExceeded));
  // The call may give up before it reaches the emulator (setting up a new
  // connection can take longer than the deadline on a loaded machine), so
  // the count is a bound. Shutting down ends the handler if it is still in
  // its delay, so nothing can be accepted after the snapshot.
  e->Shutdown();
  auto const r = e->recorder().Snapshot();
  EXPECT_LE(r.Count(Endpoint::kTrace), 1);
  EXPECT_EQ(r.Count(Endpoint::kTrace, StatusCode::kOk), 0);
  EXPECT_EQ(r.SpanCount(), 0);
}

// The handler waits out its delay in slices and checks its caller between
// them: a caller that gives up ends the wait, and its request is not
// accepted. The call is cancelled only once it is known to be in the
// handler, so the check does not depend on how fast the call arrives.
TEST(Emulator, HandlerNoticesACallerThatGaveUp) {
  auto e = StartEmulator();
  e->faults().Add(*ParseDelayRule("trace:60000:1"));
  auto stub = v2::TraceService::NewStub(grpc::CreateChannel(
      e->grpc_endpoint(), grpc::InsecureChannelCredentials()));
  grpc::ClientContext context;
  grpc::Status status;
  std::thread call([&] {
    google::protobuf::Empty response;
    status = stub->BatchWriteSpans(&context, Spans(), &response);
  });
  // The handler uses up the rule when it takes the call.
  auto const until =
      std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!e->faults().rules().empty() &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(milliseconds(5));
  }
  ASSERT_TRUE(e->faults().rules().empty()) << "the call never arrived";
  context.TryCancel();
  call.join();
  EXPECT_EQ(status.error_code(), grpc::StatusCode::CANCELLED);

  // Well within the 60 s delay, the handler has given up on the call.
  EXPECT_TRUE(e->recorder().WaitFor(
      [](Recording const& r) { return !r.requests.empty(); },
      std::chrono::seconds(30)));
  auto const r = e->recorder().Snapshot();
  EXPECT_EQ(r.Count(Endpoint::kTrace, StatusCode::kDeadlineExceeded), 1);
  EXPECT_EQ(r.SpanCount(), 0);
}

TEST(Emulator, ShutdownEndsDelayedAnswers) {
  auto e = StartEmulator();
  e->faults().Add(*ParseDelayRule("metrics:3600000:1"));
  monitoring_v3::MetricServiceClient metrics(
      monitoring_v3::MakeMetricServiceConnection(
          ClientOptions(*e, std::chrono::hours(2))));
  Status status;
  std::thread caller([&] { status = metrics.CreateTimeSeries(Series()); });
  // Shutting down while the call is delayed (or before it arrives) must end
  // it; the test hangs otherwise.
  e->Shutdown();
  caller.join();
  EXPECT_FALSE(status.ok());
}

TEST(Emulator, ApplicationEnvironmentPointsAtIt) {
  EmulatorConfig config;
  config.hosting = Hosting::kServerless;
  auto e = StartEmulator(config);
  auto const env = e->ApplicationEnvironment();
  EXPECT_THAT(env, Contains(Pair("WENDAX_TRACE_ENDPOINT", e->grpc_endpoint())));
  EXPECT_THAT(env,
              Contains(Pair("WENDAX_MONITORING_ENDPOINT", e->grpc_endpoint())));
  EXPECT_THAT(env, Contains(Pair("WENDAX_PLAINTEXT", "1")));
  EXPECT_THAT(env, Contains(Pair("WENDAX_METADATA_HOST", e->metadata_host())));
  EXPECT_THAT(env, Contains(Pair("K_CONFIGURATION", "emulated-service")));
  EXPECT_NE(e->grpc_endpoint(), e->metadata_host());
}

// A proxy named by the environment must not take the application's gRPC
// calls to the emulator on loopback; the user's own exemptions stay.
TEST(Emulator, ApplicationEnvironmentExemptsItFromProxies) {
  struct Case {
    char const* name;
    std::optional<std::string> no_grpc_proxy;
    std::optional<std::string> no_proxy;
    std::string expected;
  } const cases[] = {
      {"no list", std::nullopt, std::nullopt, "127.0.0.1"},
      {"no_proxy", std::nullopt, "corp.example", "corp.example,127.0.0.1"},
      {"no_grpc_proxy first", "grpc.example", "corp.example",
       "grpc.example,127.0.0.1"},
      {"empty list", "", std::nullopt, "127.0.0.1"},
  };
  auto e = StartEmulator();
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    testing_util::ScopedEnvironment grpc_list("no_grpc_proxy", c.no_grpc_proxy);
    testing_util::ScopedEnvironment list("no_proxy", c.no_proxy);
    EXPECT_THAT(e->ApplicationEnvironment(),
                Contains(Pair("no_grpc_proxy", c.expected)));
  }
}

TEST(Emulator, WritesJsonLines) {
  auto const path = ::testing::TempDir() + "emulator_test.jsonl";
  EmulatorConfig config;
  config.json_lines_path = path;
  auto e = StartEmulator(config);
  trace_v2::TraceServiceClient trace(trace_v2::MakeTraceServiceConnection(
      ClientOptions(*e, std::chrono::seconds(30))));
  EXPECT_THAT(trace.BatchWriteSpans(Spans()), IsOk());
  e->Shutdown();
  std::ifstream in(path);
  std::string line;
  ASSERT_TRUE(std::getline(in, line));
  auto const json = nlohmann::json::parse(line);
  EXPECT_EQ(json["method"], "BatchWriteSpans");
  EXPECT_EQ(json["request"]["spans"][0]["name"],
            "projects/p1/traces/t/spans/s");
  EXPECT_FALSE(std::getline(in, line));
}

TEST(Emulator, UnwritableJsonLinesPathFails) {
  EmulatorConfig config;
  config.json_lines_path = "/nonexistent-dir/x.jsonl";
  EXPECT_THAT(Emulator::Start(config), StatusIs(StatusCode::kInvalidArgument));
}

}  // namespace
}  // namespace emulator
WENDAX_CLOUD_INLINE_NAMESPACE_END
}  // namespace cloud
}  // namespace wendax
