#include "wendax/cloud/opentelemetry/basic_tracing.h"
#include <gmock/gmock.h>
#include <grpcpp/grpcpp.h>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>
#include "opentelemetry/sdk/trace/tracer.h"
#include "opentelemetry/sdk/trace/tracer_provider.h"
#include "opentelemetry/trace/provider.h"
#include "wendax/cloud/common_options.h"
#include "wendax/cloud/grpc_options.h"
#include "wendax/cloud/opentelemetry/internal/metadata_server_test_util.h"
#include "wendax/cloud/testing_util/scoped_environment.h"
#include "wendax/devtools/spanvault/v2/tracing.grpc.pb.h"

namespace wendax {
namespace cloud {
WENDAX_CLOUD_INLINE_NAMESPACE_BEGIN
namespace otel {
namespace {

using ::wendax::cloud::otel_internal::GoodMetadataReply;
using ::wendax::cloud::otel_internal::MetadataServer;
using ::wendax::cloud::testing_util::ScopedEnvironment;
using ::wendax::devtools::spanvault::v2::BatchWriteSpansRequest;
using ::wendax::devtools::spanvault::v2::TraceService;

// The tracing service, in process: keeps every request it receives.
class FakeTraceService : public TraceService::Service {
 public:
  grpc::Status BatchWriteSpans(grpc::ServerContext*,
                               BatchWriteSpansRequest const* request,
                               google::protobuf::Empty*) override {
    std::lock_guard<std::mutex> lk(mu_);
    requests_.push_back(*request);
    cv_.notify_all();
    return grpc::Status::OK;
  }

  // Waits (up to a generous limit, so a broken pipeline fails instead of
  // hanging) until at least one request arrived.
  std::vector<BatchWriteSpansRequest> WaitForRequests() {
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait_for(lk, std::chrono::seconds(30),
                 [this] { return !requests_.empty(); });
    return requests_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<BatchWriteSpansRequest> requests_;
};

class BasicTracingTest : public ::testing::Test {
 protected:
  BasicTracingTest()
      : metadata_(GoodMetadataReply(R"({"project": {"projectId": "p-1"}})")),
        host_("WENDAX_METADATA_HOST", metadata_.host()),
        scheme_("WENDAX_METADATA_SCHEME", std::nullopt) {
    grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(),
                             &port_);
    builder.RegisterService(&service_);
    server_ = builder.BuildAndStart();
  }
  ~BasicTracingTest() override { server_->Shutdown(); }

  // Plaintext options that reach the in-process tracing service.
  Options TraceOptions() const {
    return Options{}
        .set<EndpointOption>("127.0.0.1:" + std::to_string(port_))
        .set<GrpcCredentialOption>(grpc::InsecureChannelCredentials());
  }

  static std::string SamplerDescription(
      opentelemetry::trace::TracerProvider& provider) {
    auto tracer = provider.GetTracer("basic-tracing-test");
    auto& sdk_tracer =
        dynamic_cast<opentelemetry::sdk::trace::Tracer&>(*tracer);
    return std::string(sdk_tracer.GetSampler().GetDescription());
  }

  MetadataServer metadata_;
  ScopedEnvironment host_;
  ScopedEnvironment scheme_;
  FakeTraceService service_;
  int port_ = 0;
  std::unique_ptr<grpc::Server> server_;
};

TEST_F(BasicTracingTest, EmptyProjectTouchesNothing) {
  auto const previous = opentelemetry::trace::Provider::GetTracerProvider();
  auto handle = ConfigureBasicTracing(Project(""), TraceOptions());
  EXPECT_EQ(handle, nullptr);
  EXPECT_EQ(opentelemetry::trace::Provider::GetTracerProvider().get(),
            previous.get());
  EXPECT_EQ(metadata_.requests(), 0);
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
  auto const& attributes = provider->GetResource().GetAttributes();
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

// A failed detection (here a permanent 404) still gives a working pipeline,
// with an empty resource.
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
  EXPECT_TRUE(provider->GetResource().GetAttributes().empty());
  EXPECT_EQ(SamplerDescription(*provider),
            "TraceIdRatioBasedSampler{0.250000}");
}

}  // namespace
}  // namespace otel
WENDAX_CLOUD_INLINE_NAMESPACE_END
}  // namespace cloud
}  // namespace wendax
