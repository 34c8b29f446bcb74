#include "wendax/cloud/opentelemetry/basic_tracing.h"
#include <gmock/gmock.h>
#include <grpcpp/grpcpp.h>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>
#include "opentelemetry/sdk/resource/resource.h"
#include "opentelemetry/sdk/trace/samplers/always_off_factory.h"
#include "opentelemetry/sdk/trace/tracer.h"
#include "opentelemetry/sdk/trace/tracer_provider.h"
#include "opentelemetry/trace/provider.h"
#include "wendax/cloud/common_options.h"
#include "wendax/cloud/grpc_options.h"
#include "wendax/cloud/opentelemetry/internal/metadata_server_test_util.h"
#include "wendax/cloud/opentelemetry/internal/trace_delivery.h"
#include "wendax/cloud/opentelemetry/resource_detector.h"
#include "wendax/cloud/retry_options.h"
#include "wendax/cloud/testing_util/refusing_port.h"
#include "wendax/cloud/testing_util/scoped_environment.h"
#include "wendax/cloud/testing_util/scoped_log.h"
#include "wendax/devtools/spanvault/v2/tracing.grpc.pb.h"

namespace wendax {
namespace cloud {
WENDAX_CLOUD_INLINE_NAMESPACE_BEGIN
namespace otel {
namespace {

using ::testing::AllOf;
using ::testing::Contains;
using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::Field;
using ::testing::HasSubstr;
using ::testing::Key;
using ::testing::Not;
using ::testing::SizeIs;
using ::wendax::cloud::otel_internal::GoodMetadataReply;
using ::wendax::cloud::otel_internal::MetadataServer;
using ::wendax::cloud::testing_util::RefusingPort;
using ::wendax::cloud::testing_util::ScopedEnvironment;
using ::wendax::cloud::testing_util::ScopedLog;
using ::wendax::devtools::spanvault::v2::BatchWriteSpansRequest;
using ::wendax::devtools::spanvault::v2::TraceService;

// Milliseconds since `start`, as a number that a failed check prints.
long MillisecondsSince(std::chrono::steady_clock::time_point start) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::steady_clock::now() - start)
          .count());
}

// The tracing service, in process: keeps every request it receives. Once
// silent, it holds every call without an answer until it is released.
class FakeTraceService : public TraceService::Service {
 public:
  grpc::Status BatchWriteSpans(grpc::ServerContext*,
                               BatchWriteSpansRequest const* request,
                               google::protobuf::Empty*) override {
    std::unique_lock<std::mutex> lk(mu_);
    requests_.push_back(*request);
    cv_.notify_all();
    cv_.wait(lk, [this] { return !silent_; });
    if (failures_ == 0) return grpc::Status::OK;
    --failures_;
    return grpc::Status(failure_, "injected failure");
  }

  // Answers the next `count` calls with `code`.
  void Fail(int count, grpc::StatusCode code = grpc::StatusCode::UNAVAILABLE) {
    std::lock_guard<std::mutex> lk(mu_);
    failures_ = count;
    failure_ = code;
  }

  void FallSilent() {
    std::lock_guard<std::mutex> lk(mu_);
    silent_ = true;
  }
  void Release() {
    std::lock_guard<std::mutex> lk(mu_);
    silent_ = false;
    cv_.notify_all();
  }

  // Waits (up to a generous limit, so a broken pipeline fails instead of
  // hanging) until at least one request arrived.
  std::vector<BatchWriteSpansRequest> WaitForRequests() {
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait_for(lk, std::chrono::seconds(30),
                 [this] { return !requests_.empty(); });
    return requests_;
  }

  std::size_t request_count() {
    std::lock_guard<std::mutex> lk(mu_);
    return requests_.size();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<BatchWriteSpansRequest> requests_;
  bool silent_ = false;
  int failures_ = 0;
  grpc::StatusCode failure_ = grpc::StatusCode::UNAVAILABLE;
};

class BasicTracingTest : public ::testing::Test {
 protected:
  BasicTracingTest()
      : metadata_(GoodMetadataReply(R"({"project": {"projectId": "p-1"}})")),
        scheme_("WENDAX_METADATA_SCHEME", std::nullopt) {
    grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(),
                             &port_);
    builder.RegisterService(&service_);
    server_ = builder.BuildAndStart();
  }
  ~BasicTracingTest() override {
    service_.Release();
    server_->Shutdown();
  }

  // Plaintext options that reach the in-process tracing service and the
  // metadata server.
  Options TraceOptions() const {
    return Options{}
        .set<EndpointOption>(endpoint())
        .set<GrpcCredentialOption>(grpc::InsecureChannelCredentials())
        .set<MetadataHostOption>(metadata_.host());
  }
  std::string endpoint() const { return "127.0.0.1:" + std::to_string(port_); }

  static std::string SamplerDescription(
      opentelemetry::trace::TracerProvider& provider) {
    auto tracer = provider.GetTracer("basic-tracing-test");
    auto& sdk_tracer =
        dynamic_cast<opentelemetry::sdk::trace::Tracer&>(*tracer);
    return std::string(sdk_tracer.GetSampler().GetDescription());
  }

  MetadataServer metadata_;
  ScopedEnvironment scheme_;
  FakeTraceService service_;
  int port_ = 0;
  std::unique_ptr<grpc::Server> server_;
};

TEST_F(BasicTracingTest, EmptyProjectTouchesNothingAndSaysWhy) {
  auto const previous = opentelemetry::trace::Provider::GetTracerProvider();
  ScopedLog log;
  auto handle = ConfigureBasicTracing(Project(""), TraceOptions());
  EXPECT_EQ(handle, nullptr);
  EXPECT_EQ(opentelemetry::trace::Provider::GetTracerProvider().get(),
            previous.get());
  EXPECT_EQ(metadata_.requests(), 0);
  EXPECT_THAT(log.ExtractRecords(),
              ElementsAre(AllOf(Field(&LogRecord::severity, Severity::kWarning),
                                Field(&LogRecord::message,
                                      HasSubstr("the project id is empty")))));
}

// The flush is true only when the spans it waited for arrived: a service that
// fails the call, a refused connection and a span too large for any request
// (which is then not sent at all) each make it false. A flush after a failed
// one judges only its own exports.
TEST_F(BasicTracingTest, ForceFlushTellsWhetherTheSpansArrived) {
  RefusingPort refusing;
  struct Case {
    std::string name;
    int service_failures;
    grpc::StatusCode code;
    Options options;
    bool first_flush;
    std::size_t requests;
    bool warned;
    // A span still kept for a service that does not answer keeps the next
    // flush false too.
    bool second_flush;
    // A flush waits out its time for a service that may come back.
    std::chrono::milliseconds flush_time = std::chrono::seconds(30);
  };
  auto const unavailable = grpc::StatusCode::UNAVAILABLE;
  std::vector<Case> const cases = {
      {"delivered", 0, unavailable, TraceOptions(), true, 1, false, true},
      // Kept by the export, and sent again by the flush.
      {"service fails the call once", 1, unavailable, TraceOptions(), true, 2,
       true, true},
      {"service refuses the span", 1, grpc::StatusCode::INVALID_ARGUMENT,
       TraceOptions(), false, 1, true, true},
      {"connection refused", 0, unavailable,
       TraceOptions().set<EndpointOption>(refusing.endpoint()), false, 0, true,
       false, std::chrono::milliseconds(300)},
      {"span larger than any request", 0, unavailable,
       TraceOptions().set<MaxRequestBytesOption>(10), false, 0, true, true},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE("case: " + c.name);
    service_.Fail(c.service_failures, c.code);
    auto const requests_before = service_.request_count();
    ScopedLog log;
    auto handle = ConfigureBasicTracing(Project("test-project"), c.options);
    ASSERT_NE(handle, nullptr);
    auto tracer =
        opentelemetry::trace::Provider::GetTracerProvider()->GetTracer(
            "basic-tracing-test");
    tracer->StartSpan("first")->End();
    EXPECT_EQ(handle->ForceFlush(c.flush_time), c.first_flush);
    EXPECT_EQ(service_.request_count() - requests_before, c.requests);
    // Each failure printed its warning.
    EXPECT_EQ(!log.ExtractRecords().empty(), c.warned);
    // An earlier loss is not counted again.
    EXPECT_EQ(handle->ForceFlush(c.flush_time), c.second_flush);
    log.ExtractRecords();
  }
}

// The processor of OpenTelemetry 1.19 says that a flush finished when its
// time ran out with the export in flight; the handle does not.
TEST_F(BasicTracingTest, ForceFlushIsFalseWhileTheExportIsInFlight) {
  service_.FallSilent();
  ScopedLog log;
  auto handle = ConfigureBasicTracing(Project("test-project"), TraceOptions());
  ASSERT_NE(handle, nullptr);
  opentelemetry::trace::Provider::GetTracerProvider()
      ->GetTracer("basic-tracing-test")
      ->StartSpan("late")
      ->End();
  EXPECT_FALSE(handle->ForceFlush(std::chrono::milliseconds(300)));
  ASSERT_THAT(service_.WaitForRequests(), SizeIs(1));
  // Once the service answers, the span has arrived.
  service_.Release();
  EXPECT_TRUE(handle->ForceFlush(std::chrono::seconds(30)));
  EXPECT_THAT(log.ExtractRecords(), ::testing::IsEmpty());
}

// A span refused by an export that ran before the flush (the processor
// exports at once here) makes the flush false.
TEST_F(BasicTracingTest, ForceFlushIsFalseAfterALossBeforeIt) {
  ScopedEnvironment delay("OTEL_BSP_SCHEDULE_DELAY", "1");
  service_.Fail(1, grpc::StatusCode::INVALID_ARGUMENT);
  ScopedLog log;
  auto handle = ConfigureBasicTracing(Project("test-project"), TraceOptions());
  ASSERT_NE(handle, nullptr);
  opentelemetry::trace::Provider::GetTracerProvider()
      ->GetTracer("basic-tracing-test")
      ->StartSpan("refused")
      ->End();
  ASSERT_THAT(service_.WaitForRequests(), SizeIs(1));
  EXPECT_FALSE(handle->ForceFlush(std::chrono::seconds(30)));
  EXPECT_TRUE(handle->ForceFlush(std::chrono::seconds(30)));
  EXPECT_THAT(
      log.ExtractRecords(),
      ElementsAre(Field(&LogRecord::message, HasSubstr("INVALID_ARGUMENT"))));
}

// Spans that the processor's full queue refused make the next flush false,
// with one warning, not one per span.
TEST_F(BasicTracingTest, ForceFlushIsFalseAfterTheQueueDroppedSpans) {
  ScopedEnvironment queue("OTEL_BSP_MAX_QUEUE_SIZE", "4");
  ScopedEnvironment batch("OTEL_BSP_MAX_EXPORT_BATCH_SIZE", "2");
  service_.FallSilent();
  ScopedLog log;
  auto handle = ConfigureBasicTracing(Project("test-project"), TraceOptions());
  ASSERT_NE(handle, nullptr);
  auto tracer = opentelemetry::trace::Provider::GetTracerProvider()->GetTracer(
      "basic-tracing-test");
  tracer->StartSpan("first")->End();
  tracer->StartSpan("second")->End();
  // The worker holds the first batch in flight; the queue fills behind it.
  ASSERT_THAT(service_.WaitForRequests(), SizeIs(1));
  for (int i = 0; i != 20; ++i) tracer->StartSpan("more")->End();
  service_.Release();
  EXPECT_FALSE(handle->ForceFlush(std::chrono::seconds(30)));
  EXPECT_TRUE(handle->ForceFlush(std::chrono::seconds(30)));
  auto const lines = log.ExtractLines();
  EXPECT_THAT(lines, ElementsAre(HasSubstr("queue of 4 spans is full")));
}

// An outage, scaled down: spans end at 200 a second while nothing listens on
// the service's port, then the service comes up on that port. Every span
// arrives, and the final flush says so.
TEST_F(BasicTracingTest, EverySpanOfAnOutageArrivesOnceTheServiceIsBack) {
  auto refusing = std::make_unique<RefusingPort>();
  auto const port = refusing->port();
  ScopedEnvironment delay("OTEL_BSP_SCHEDULE_DELAY", "100");
  otel_internal::DeliveryTimings timings;
  timings.attempt_timeout = std::chrono::seconds(2);
  timings.probe_timeout = std::chrono::seconds(1);
  timings.probe_initial_interval = std::chrono::milliseconds(50);
  timings.probe_max_interval = std::chrono::milliseconds(200);
  ScopedLog log;
  auto handle = otel_internal::ConfigureBasicTracing(
      Project("test-project"),
      TraceOptions().set<EndpointOption>(refusing->endpoint()), timings);
  ASSERT_NE(handle, nullptr);
  auto tracer = opentelemetry::trace::Provider::GetTracerProvider()->GetTracer(
      "basic-tracing-test");
  std::set<std::string> ended;
  auto const produce = [&](std::chrono::milliseconds how_long) {
    auto const end = std::chrono::steady_clock::now() + how_long;
    auto next = std::chrono::steady_clock::now();
    while (next < end) {
      auto name = "span-" + std::to_string(ended.size());
      tracer->StartSpan(name)->End();
      ended.insert(std::move(name));
      // The rate of the application, not a wait for the pipeline.
      next += std::chrono::milliseconds(5);
      std::this_thread::sleep_until(next);
    }
  };
  produce(std::chrono::milliseconds(1500));

  refusing.reset();
  FakeTraceService returned;
  grpc::ServerBuilder builder;
  builder.AddListeningPort("127.0.0.1:" + std::to_string(port),
                           grpc::InsecureServerCredentials());
  builder.RegisterService(&returned);
  auto server = builder.BuildAndStart();
  ASSERT_NE(server, nullptr);
  produce(std::chrono::milliseconds(1000));

  EXPECT_TRUE(handle->ForceFlush(std::chrono::seconds(20)));
  std::multiset<std::string> received;
  for (auto const& r : returned.WaitForRequests()) {
    for (auto const& span : r.spans()) {
      received.insert(span.display_name().value());
    }
  }
  EXPECT_EQ(received.size(), ended.size());
  EXPECT_EQ(std::set<std::string>(received.begin(), received.end()), ended);
  handle.reset();
  server->Shutdown();
}

TEST_F(BasicTracingTest, InstallsThePipelineWhileTheHandleLives) {
  auto const previous = opentelemetry::trace::Provider::GetTracerProvider();
  auto handle = ConfigureBasicTracing(Project("test-project"), TraceOptions());
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(metadata_.requests(), 1);

  auto installed = opentelemetry::trace::Provider::GetTracerProvider();
  ASSERT_NE(installed.get(), previous.get());
  auto* provider =
      dynamic_cast<opentelemetry::sdk::trace::TracerProvider*>(installed.get());
  ASSERT_NE(provider, nullptr);
  // The handle hands out the very resource of the pipeline, detected once.
  EXPECT_EQ(&handle->resource(), &provider->GetResource());
  auto const& attributes = handle->resource().GetAttributes();
  auto account = attributes.find("cloud.account.id");
  ASSERT_NE(account, attributes.end());
  EXPECT_EQ(opentelemetry::nostd::get<std::string>(account->second), "p-1");
  // Without the rate option every trace is sampled.
  EXPECT_EQ(SamplerDescription(*provider),
            "TraceIdRatioBasedSampler{1.000000}");

  installed->GetTracer("basic-tracing-test")->StartSpan("span-1")->End();
  provider->ForceFlush();
  auto const requests = service_.WaitForRequests();
  ASSERT_EQ(requests.size(), 1);
  EXPECT_EQ(requests[0].name(), "projects/test-project");
  ASSERT_EQ(requests[0].spans_size(), 1);
  EXPECT_EQ(requests[0].spans(0).display_name().value(), "span-1");

  installed = nullptr;
  handle.reset();
  EXPECT_EQ(opentelemetry::trace::Provider::GetTracerProvider().get(),
            previous.get());
}

// A failed detection (here a permanent 404) still gives a working pipeline.
TEST_F(BasicTracingTest, RateReachesTheSampler) {
  auto reply = GoodMetadataReply("");
  reply.status = 404;
  metadata_.SetReply(reply);
  auto handle =
      ConfigureBasicTracing(Project("test-project"),
                            TraceOptions().set<BasicTracingRateOption>(0.25));
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(metadata_.requests(), 1);

  auto installed = opentelemetry::trace::Provider::GetTracerProvider();
  auto* provider =
      dynamic_cast<opentelemetry::sdk::trace::TracerProvider*>(installed.get());
  ASSERT_NE(provider, nullptr);
  EXPECT_EQ(SamplerDescription(*provider),
            "TraceIdRatioBasedSampler{0.250000}");
}

// Off the platform the metadata host name does not resolve; the set-up then
// neither waits for the detector's retry window nor fails.
TEST_F(BasicTracingTest, StartsAtOnceOffThePlatform) {
  auto const start = std::chrono::steady_clock::now();
  // The .invalid domain never resolves.
  auto handle = ConfigureBasicTracing(
      Project("test-project"),
      TraceOptions().set<MetadataHostOption>("metadata.invalid"));
  // Typically a few milliseconds; the bound leaves room for a slow resolver
  // yet is far below the 10-second window.
  EXPECT_LT(MillisecondsSince(start), 5000);
  ASSERT_NE(handle, nullptr);
  auto installed = opentelemetry::trace::Provider::GetTracerProvider();
  auto* provider =
      dynamic_cast<opentelemetry::sdk::trace::TracerProvider*>(installed.get());
  ASSERT_NE(provider, nullptr);
  EXPECT_THAT(provider->GetResource().GetAttributes(),
              Not(Contains(Key("cloud.provider"))));
}

// The number of spans that the warnings of failed exports name.
int FailedSpans(std::vector<LogRecord> const& records) {
  int total = 0;
  for (auto const& r : records) {
    auto const pos = r.message.find("Spanvault Export of ");
    if (pos == std::string::npos) continue;
    total += std::stoi(r.message.substr(pos + 20));
  }
  return total;
}

// A tracing service that never answers holds each export call until its
// deadline, the processor's export timeout. Destroying the handle waits for
// the call in flight, but the batches still queued share what is left of one
// export timeout instead of taking one each; every span that could not be
// delivered is named in a warning.
TEST_F(BasicTracingTest, DestructionWithASilentServiceTakesOneExportTimeout) {
  auto const export_timeout = std::chrono::milliseconds(2000);
  ScopedEnvironment timeout("OTEL_BSP_EXPORT_TIMEOUT",
                            std::to_string(export_timeout.count()));
  // Every ended span starts an export at once.
  ScopedEnvironment batch("OTEL_BSP_MAX_EXPORT_BATCH_SIZE", "1");
  service_.FallSilent();
  ScopedLog log;
  auto handle = ConfigureBasicTracing(Project("test-project"), TraceOptions());
  ASSERT_NE(handle, nullptr);
  {
    auto tracer =
        opentelemetry::trace::Provider::GetTracerProvider()->GetTracer(
            "basic-tracing-test");
    tracer->StartSpan("first")->End();
    // The first export is in flight; the next spans wait in the queue.
    ASSERT_THAT(service_.WaitForRequests(), SizeIs(1));
    tracer->StartSpan("second")->End();
    tracer->StartSpan("third")->End();
  }

  auto const start = std::chrono::steady_clock::now();
  handle.reset();
  // One export timeout; each queued batch taking a whole one would need
  // about twice as long. The slack only absorbs a loaded machine.
  EXPECT_LT(MillisecondsSince(start), export_timeout.count() + 900);
  auto const records = log.ExtractRecords();
  EXPECT_THAT(
      records,
      Each(AllOf(Field(&LogRecord::severity, Severity::kWarning),
                 Field(&LogRecord::message, HasSubstr("DEADLINE_EXCEEDED")))));
  // The first export kept its span; the shutdown says that all three are
  // lost, in one line.
  EXPECT_EQ(FailedSpans(records), 1);
  EXPECT_THAT(records, Contains(Field(&LogRecord::message,
                                      HasSubstr("shut down with 3 span(s) in "
                                                "2 request(s) undelivered; "
                                                "they are lost"))));
}

// An export in flight when the handle goes is cancelled once the shutdown's
// budget is spent, even when its own deadline (here the caller's call
// timeout) lies much later.
TEST_F(BasicTracingTest, DestructionCancelsTheExportInFlight) {
  auto const export_timeout = std::chrono::milliseconds(1000);
  ScopedEnvironment timeout("OTEL_BSP_EXPORT_TIMEOUT",
                            std::to_string(export_timeout.count()));
  ScopedEnvironment batch("OTEL_BSP_MAX_EXPORT_BATCH_SIZE", "1");
  service_.FallSilent();
  ScopedLog log;
  auto handle = ConfigureBasicTracing(
      Project("test-project"),
      TraceOptions().set<CallTimeoutOption>(std::chrono::minutes(10)));
  ASSERT_NE(handle, nullptr);
  opentelemetry::trace::Provider::GetTracerProvider()
      ->GetTracer("basic-tracing-test")
      ->StartSpan("in flight")
      ->End();
  ASSERT_THAT(service_.WaitForRequests(), SizeIs(1));

  auto const start = std::chrono::steady_clock::now();
  handle.reset();
  // Without the cancellation: ten minutes. The slack only absorbs a loaded
  // machine.
  EXPECT_LT(MillisecondsSince(start), export_timeout.count() + 5000);
  EXPECT_EQ(FailedSpans(log.ExtractRecords()), 1);
  service_.Release();
}

// No option or environment value makes the set-up throw: values it cannot
// use are repaired, each with one warning.
TEST_F(BasicTracingTest, RepairsUnusableValuesWithOneWarning) {
  struct Case {
    std::string name;
    std::optional<double> rate;
    std::optional<std::string> queue_size;
    std::string sampler;
    std::string warning;
  } const cases[] = {
      {"negative rate", -0.5, std::nullopt,
       "TraceIdRatioBasedSampler{0.000000}", "BasicTracingRateOption -0.5"},
      {"rate above one", 1.5, std::nullopt,
       "TraceIdRatioBasedSampler{1.000000}", "BasicTracingRateOption 1.5"},
      {"rate not a number", std::nan(""), std::nullopt,
       "TraceIdRatioBasedSampler{1.000000}", "not a number"},
      {"huge queue", std::nullopt, "4294967295",
       "TraceIdRatioBasedSampler{1.000000}",
       "OTEL_BSP_MAX_QUEUE_SIZE=4294967295"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnvironment queue("OTEL_BSP_MAX_QUEUE_SIZE", c.queue_size);
    auto options = TraceOptions();
    if (c.rate) options.set<BasicTracingRateOption>(*c.rate);
    ScopedLog log;
    std::unique_ptr<BasicTracingConfiguration> handle;
    ASSERT_NO_THROW(handle = ConfigureBasicTracing(Project("test-project"),
                                                   std::move(options)));
    ASSERT_NE(handle, nullptr);
    auto installed = opentelemetry::trace::Provider::GetTracerProvider();
    EXPECT_EQ(SamplerDescription(*installed), c.sampler);
    EXPECT_THAT(
        log.ExtractRecords(),
        ElementsAre(AllOf(Field(&LogRecord::severity, Severity::kWarning),
                          Field(&LogRecord::message, HasSubstr(c.warning)))));
  }
}

std::string StringAttribute(opentelemetry::sdk::resource::Resource const& r,
                            std::string const& key) {
  auto const& attributes = r.GetAttributes();
  auto it = attributes.find(key);
  if (it == attributes.end()) return "<absent>";
  auto const* value = opentelemetry::nostd::get_if<std::string>(&it->second);
  return value == nullptr ? "<not a string>" : *value;
}

opentelemetry::sdk::resource::Resource InstalledResource() {
  auto installed = opentelemetry::trace::Provider::GetTracerProvider();
  auto* provider =
      dynamic_cast<opentelemetry::sdk::trace::TracerProvider*>(installed.get());
  if (provider == nullptr) throw std::runtime_error("no SDK provider");
  return provider->GetResource();
}

// The service name and SDK attributes that OpenTelemetry derives from the
// environment are kept whether detection succeeds or fails.
TEST_F(BasicTracingTest, EnvironmentResourceWithAndWithoutDetection) {
  ScopedEnvironment service_name("OTEL_SERVICE_NAME", "checkout-svc");
  // OpenTelemetry may read its variables once per process; whatever it
  // makes of them is what the pipeline must carry.
  auto const expected_service_name = StringAttribute(
      opentelemetry::sdk::resource::Resource::Create({}), "service.name");
  ASSERT_NE(expected_service_name, "<absent>");

  struct Case {
    std::string name;
    int metadata_status;
    std::string expected_account;
  };
  std::vector<Case> const cases = {
      {"detected", 200, "p-1"},
      {"detection failed", 404, "<absent>"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE("case: " + c.name);
    auto reply = GoodMetadataReply(R"({"project": {"projectId": "p-1"}})");
    reply.status = c.metadata_status;
    metadata_.SetReply(reply);
    auto handle =
        ConfigureBasicTracing(Project("test-project"), TraceOptions());
    ASSERT_NE(handle, nullptr);
    auto const resource = InstalledResource();
    EXPECT_EQ(StringAttribute(resource, "service.name"), expected_service_name);
    EXPECT_EQ(StringAttribute(resource, "telemetry.sdk.language"), "cpp");
    EXPECT_EQ(StringAttribute(resource, "cloud.account.id"),
              c.expected_account);
  }
}

TEST_F(BasicTracingTest, CallersResourceAndSampler) {
  auto const resource = opentelemetry::sdk::resource::Resource::Create(
      {{"service.name", "mine"}, {"cloud.account.id", "given"}});
  std::shared_ptr<opentelemetry::sdk::trace::Sampler> sampler =
      opentelemetry::sdk::trace::AlwaysOffSamplerFactory::Create();
  testing_util::ScopedLog log;
  auto handle = ConfigureBasicTracing(
      Project("test-project"), TraceOptions()
                                   .set<BasicTracingResourceOption>(resource)
                                   .set<BasicTracingSamplerOption>(sampler));
  ASSERT_NE(handle, nullptr);
  // Nothing is detected when the caller brings the resource.
  EXPECT_EQ(metadata_.requests(), 0);
  auto const installed_resource = InstalledResource();
  EXPECT_EQ(installed_resource.GetAttributes().size(),
            resource.GetAttributes().size());
  EXPECT_EQ(StringAttribute(installed_resource, "service.name"), "mine");
  EXPECT_EQ(StringAttribute(installed_resource, "cloud.account.id"), "given");
  EXPECT_EQ(StringAttribute(handle->resource(), "service.name"), "mine");
  auto installed = opentelemetry::trace::Provider::GetTracerProvider();
  EXPECT_EQ(SamplerDescription(*installed), "AlwaysOffSampler");
  EXPECT_FALSE(installed->GetTracer("t")->StartSpan("s")->IsRecording());
  EXPECT_THAT(log.ExtractLines(), ::testing::IsEmpty());
  handle.reset();

  // A rate beside a sampler has no effect, and the caller is told.
  handle = ConfigureBasicTracing(Project("test-project"),
                                 TraceOptions()
                                     .set<BasicTracingSamplerOption>(sampler)
                                     .set<BasicTracingRateOption>(0.5));
  ASSERT_NE(handle, nullptr);
  EXPECT_THAT(log.ExtractLines(),
              ::testing::ElementsAre(::testing::HasSubstr(
                  "does not read BasicTracingRateOption when "
                  "BasicTracingSamplerOption is set")));
}

// What a user gets by pasting the emulator's export lines: the connection
// comes from the environment, and the plaintext choice is stated once.
TEST_F(BasicTracingTest, ConnectionFromTheEnvironment) {
  ScopedEnvironment trace_endpoint("WENDAX_TRACE_ENDPOINT", endpoint());
  ScopedEnvironment plaintext("WENDAX_PLAINTEXT", "1");
  ScopedEnvironment timeout("WENDAX_CALL_TIMEOUT_MS", "5000");
  testing_util::ScopedLog log;
  auto handle = ConfigureBasicTracing(
      Project("env-project"),
      Options{}.set<MetadataHostOption>(metadata_.host()));
  ASSERT_NE(handle, nullptr);
  EXPECT_THAT(log.ExtractLines(),
              ::testing::ElementsAre(::testing::HasSubstr(
                  "uses plaintext, without TLS, because WENDAX_PLAINTEXT=1")));

  opentelemetry::trace::Provider::GetTracerProvider()
      ->GetTracer("basic-tracing-test")
      ->StartSpan("from-env")
      ->End();
  EXPECT_TRUE(handle->ForceFlush(std::chrono::seconds(30)));
  auto const requests = service_.WaitForRequests();
  ASSERT_EQ(requests.size(), 1);
  EXPECT_EQ(requests[0].name(), "projects/env-project");
}

}  // namespace
}  // namespace otel
WENDAX_CLOUD_INLINE_NAMESPACE_END
}  // namespace cloud
}  // namespace wendax
