#include "wendax/cloud/opentelemetry/trace_exporter.h"
#include <gmock/gmock.h>
#include <opentelemetry/sdk/resource/resource.h>
#include <opentelemetry/sdk/trace/simple_processor.h>
#include <opentelemetry/sdk/trace/tracer_provider.h>
#include <opentelemetry/trace/span_metadata.h>
#include <opentelemetry/trace/span_startoptions.h>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>
#include "wendax/cloud/internal/grpc_test_server.h"
#include "wendax/cloud/internal/make_status.h"
#include "wendax/cloud/opentelemetry/internal/recordable.h"
#include "wendax/cloud/testing_util/scoped_log.h"
#include "wendax/devtools/spanvault/v2/tracing.grpc.pb.h"

namespace wendax {
namespace cloud {
WENDAX_CLOUD_INLINE_NAMESPACE_BEGIN
namespace otel_internal {
namespace {

namespace v2 = ::wendax::devtools::spanvault::v2;
namespace nostd = ::opentelemetry::nostd;
namespace sdktrace = ::opentelemetry::sdk::trace;
namespace trace = ::opentelemetry::trace;
using ::opentelemetry::sdk::common::ExportResult;
using ::opentelemetry::sdk::resource::Resource;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Keeps every request and answers with a fixed status.
class FakeConnection : public trace_v2::TraceServiceConnection {
 public:
  explicit FakeConnection(Status status = Status())
      : status_(std::move(status)) {}

  Status BatchWriteSpans(v2::BatchWriteSpansRequest const& request) override {
    std::lock_guard<std::mutex> lk(mu_);
    requests_.push_back(request);
    return status_;
  }

  std::vector<v2::BatchWriteSpansRequest> requests() {
    std::lock_guard<std::mutex> lk(mu_);
    return requests_;
  }

 private:
  Status status_;
  std::mutex mu_;
  std::vector<v2::BatchWriteSpansRequest> requests_;
};

std::string Hex(nostd::span<std::uint8_t const> bytes) {
  std::string out;
  for (auto b : bytes) {
    out.push_back("0123456789abcdef"[b >> 4]);
    out.push_back("0123456789abcdef"[b & 0xf]);
  }
  return out;
}

std::string SpanName(trace::SpanContext const& context) {
  return "projects/test-project/traces/" + Hex(context.trace_id().Id()) +
         "/spans/" + Hex(context.span_id().Id());
}

TEST(TraceExporter, SdkPipeline) {
  auto connection = std::make_shared<FakeConnection>();
  auto exporter = MakeTraceExporter(Project("test-project"), connection);
  auto processor =
      std::make_unique<sdktrace::SimpleSpanProcessor>(std::move(exporter));
  auto const resource = Resource::Create(
      {{"service.name", "checkout"}, {"service.instance.id", "i-7"}});
  auto provider = std::make_shared<sdktrace::TracerProvider>(
      std::move(processor), resource);
  auto tracer = provider->GetTracer("test-lib", "2.0");

  using std::chrono::seconds;
  auto const t0 = std::chrono::system_clock::time_point(seconds(1000));
  auto const s0 = std::chrono::steady_clock::time_point(seconds(50));

  trace::StartSpanOptions root_options;
  root_options.kind = trace::SpanKind::kServer;
  root_options.start_system_time = opentelemetry::common::SystemTimestamp(t0);
  root_options.start_steady_time = opentelemetry::common::SteadyTimestamp(s0);
  auto root = tracer->StartSpan("root", root_options);
  auto const root_context = root->GetContext();

  trace::StartSpanOptions child_options;
  child_options.kind = trace::SpanKind::kClient;
  child_options.parent = root_context;
  child_options.start_system_time = opentelemetry::common::SystemTimestamp(
      t0 + std::chrono::milliseconds(250));
  child_options.start_steady_time = opentelemetry::common::SteadyTimestamp(
      s0 + std::chrono::milliseconds(250));
  std::uint8_t const linked_trace[trace::TraceId::kSize] = {1};
  std::uint8_t const linked_span[trace::SpanId::kSize] = {2};
  trace::SpanContext const linked(trace::TraceId(linked_trace),
                                  trace::SpanId(linked_span),
                                  trace::TraceFlags(), false);
  auto child =
      tracer->StartSpan("child", {{"http.method", "GET"}, {"attempt", 2}},
                        {{linked, {{"link.kind", "retry"}}}}, child_options);
  auto const child_context = child->GetContext();
  child->SetAttribute("http.status_code", 503);
  for (int i = 0; i != 40; ++i) {
    child->AddEvent("event-" + std::to_string(i),
                    opentelemetry::common::SystemTimestamp(t0 + seconds(i)),
                    {{"index", i}});
  }
  child->SetStatus(trace::StatusCode::kError, "unavailable");
  trace::EndSpanOptions child_end;
  child_end.end_steady_time = opentelemetry::common::SteadyTimestamp(
      s0 + std::chrono::milliseconds(1750));
  child->End(child_end);

  root->SetStatus(trace::StatusCode::kOk);
  trace::EndSpanOptions root_end;
  root_end.end_steady_time =
      opentelemetry::common::SteadyTimestamp(s0 + seconds(2));
  root->End(root_end);

  auto const requests = connection->requests();
  ASSERT_EQ(requests.size(), 2U);
  for (auto const& r : requests) {
    EXPECT_EQ(r.name(), "projects/test-project");
    ASSERT_EQ(r.spans_size(), 1);
  }

  auto const& c = requests[0].spans(0);
  EXPECT_EQ(c.name(), SpanName(child_context));
  EXPECT_EQ(c.span_id(), Hex(child_context.span_id().Id()));
  EXPECT_EQ(c.parent_span_id(), Hex(root_context.span_id().Id()));
  EXPECT_EQ(c.display_name().value(), "child");
  EXPECT_EQ(c.display_name().truncated_byte_count(), 0);
  EXPECT_EQ(c.span_kind(), v2::Span::CLIENT);
  EXPECT_EQ(c.start_time().seconds(), 1000);
  EXPECT_EQ(c.start_time().nanos(), 250000000);
  EXPECT_EQ(c.end_time().seconds(), 1001);
  EXPECT_EQ(c.end_time().nanos(), 750000000);
  EXPECT_EQ(c.status().code(), 2);
  EXPECT_EQ(c.status().message(), "unavailable");
  // Only the span's own attributes: no resource, labels or scope.
  auto const& ca = c.attributes().attribute_map();
  EXPECT_EQ(ca.size(), 3U);
  EXPECT_EQ(ca.at("/http/method").string_value().value(), "GET");
  EXPECT_EQ(ca.at("attempt").int_value(), 2);
  EXPECT_EQ(ca.at("/http/status_code").int_value(), 503);
  EXPECT_EQ(c.attributes().dropped_attributes_count(), 0);
  ASSERT_EQ(c.time_events().time_event_size(), 32);
  EXPECT_EQ(c.time_events().dropped_annotations_count(), 8);
  auto const& first_event = c.time_events().time_event(0);
  EXPECT_EQ(first_event.annotation().description().value(), "event-0");
  EXPECT_EQ(first_event.time().seconds(), 1000);
  EXPECT_EQ(first_event.annotation()
                .attributes()
                .attribute_map()
                .at("index")
                .int_value(),
            0);
  auto const& last_event = c.time_events().time_event(31);
  EXPECT_EQ(last_event.annotation().description().value(), "event-39");
  EXPECT_EQ(last_event.time().seconds(), 1039);
  ASSERT_EQ(c.links().link_size(), 1);
  EXPECT_EQ(c.links().dropped_links_count(), 0);
  EXPECT_EQ(c.links().link(0).trace_id(), "01000000000000000000000000000000");
  EXPECT_EQ(c.links().link(0).span_id(), "0200000000000000");
  EXPECT_EQ(c.links()
                .link(0)
                .attributes()
                .attribute_map()
                .at("link.kind")
                .string_value()
                .value(),
            "retry");

  auto const& r = requests[1].spans(0);
  EXPECT_EQ(r.name(), SpanName(root_context));
  EXPECT_EQ(r.span_id(), Hex(root_context.span_id().Id()));
  EXPECT_EQ(r.parent_span_id(), "");
  EXPECT_EQ(r.display_name().value(), "root");
  EXPECT_EQ(r.span_kind(), v2::Span::SERVER);
  EXPECT_EQ(r.start_time().seconds(), 1000);
  EXPECT_EQ(r.start_time().nanos(), 0);
  EXPECT_EQ(r.end_time().seconds(), 1002);
  EXPECT_EQ(r.end_time().nanos(), 0);
  ASSERT_TRUE(r.has_status());
  EXPECT_EQ(r.status().code(), 0);
  EXPECT_EQ(r.status().message(), "");
  EXPECT_FALSE(r.has_time_events());
  EXPECT_FALSE(r.has_links());
  // The resource's attributes, its monitored resource labels and the scope.
  auto const& ra = r.attributes().attribute_map();
  EXPECT_EQ(ra.size(), resource.GetAttributes().size() + 4 + 2);
  EXPECT_EQ(r.attributes().dropped_attributes_count(), 0);
  EXPECT_EQ(ra.at("service.name").string_value().value(), "checkout");
  EXPECT_EQ(ra.at("telemetry.sdk.language").string_value().value(), "cpp");
  EXPECT_EQ(
      ra.at("wendax.cloud/r/generic_task/location").string_value().value(),
      "global");
  EXPECT_EQ(
      ra.at("wendax.cloud/r/generic_task/namespace").string_value().value(),
      "");
  EXPECT_EQ(ra.at("wendax.cloud/r/generic_task/job").string_value().value(),
            "checkout");
  EXPECT_EQ(ra.at("wendax.cloud/r/generic_task/task_id").string_value().value(),
            "i-7");
  EXPECT_EQ(ra.at("otel.scope.name").string_value().value(), "test-lib");
  EXPECT_EQ(ra.at("otel.scope.version").string_value().value(), "2.0");
}

// A recordable of the exporter's kind that a failed step made invalid.
std::unique_ptr<sdktrace::Recordable> MakeInvalid() {
  auto r = std::make_unique<Recordable>(Project("test-project"),
                                        RandomIndexFunction([](int) -> int {
                                          throw std::runtime_error("no draw");
                                        }));
  for (int i = 0; i != 33; ++i) {
    r->AddEvent("e", opentelemetry::common::SystemTimestamp(),
                opentelemetry::sdk::GetEmptyAttributes());
  }
  EXPECT_FALSE(r->valid());
  return r;
}

std::unique_ptr<sdktrace::Recordable> MakeNamed(
    sdktrace::SpanExporter& exporter, std::string const& name) {
  auto r = exporter.MakeRecordable();
  r->SetName(name);
  return r;
}

TEST(TraceExporter, FailureIsLoggedOnce) {
  testing_util::ScopedLog log;
  auto connection =
      std::make_shared<FakeConnection>(internal::UnavailableError("try again"));
  auto exporter = MakeTraceExporter(Project("test-project"), connection);
  std::vector<std::unique_ptr<sdktrace::Recordable>> batch;
  batch.push_back(MakeNamed(*exporter, "a"));
  batch.push_back(MakeInvalid());
  batch.push_back(MakeNamed(*exporter, "b"));

  EXPECT_EQ(exporter->Export(batch), ExportResult::kFailure);
  for (auto const& element : batch) EXPECT_EQ(element, nullptr);
  auto const requests = connection->requests();
  ASSERT_EQ(requests.size(), 1U);
  ASSERT_EQ(requests[0].spans_size(), 2);
  EXPECT_EQ(requests[0].spans(0).display_name().value(), "a");
  EXPECT_EQ(requests[0].spans(1).display_name().value(), "b");

  auto const records = log.ExtractRecords();
  ASSERT_EQ(records.size(), 1U);
  auto const& record = records[0];
  EXPECT_EQ(record.severity, Severity::kWarning);
  EXPECT_EQ(record.function, "ExportImpl");
  EXPECT_THAT(record.filename, HasSubstr("opentelemetry/trace_exporter"));
  EXPECT_THAT(record.message,
              StartsWith("Spanvault Export of 2 span(s) failed with status="));
  EXPECT_THAT(record.message, HasSubstr("try again"));
}

TEST(TraceExporter, EmptyBatchStillCalls) {
  testing_util::ScopedLog log;
  auto connection = std::make_shared<FakeConnection>();
  auto exporter = MakeTraceExporter(Project("test-project"), connection);
  std::vector<std::unique_ptr<sdktrace::Recordable>> batch;
  EXPECT_EQ(exporter->Export(batch), ExportResult::kSuccess);
  // Empty elements and invalid recordables are skipped.
  batch.emplace_back();
  batch.push_back(MakeInvalid());
  EXPECT_EQ(exporter->Export(batch), ExportResult::kSuccess);

  auto const requests = connection->requests();
  ASSERT_EQ(requests.size(), 2U);
  for (auto const& r : requests) {
    EXPECT_EQ(r.name(), "projects/test-project");
    EXPECT_EQ(r.spans_size(), 0);
  }
  EXPECT_THAT(log.ExtractRecords(), IsEmpty());
}

TEST(TraceExporter, ShutdownChangesNothing) {
  auto connection = std::make_shared<FakeConnection>();
  auto exporter = MakeTraceExporter(Project("test-project"), connection);
  EXPECT_TRUE(exporter->ForceFlush(std::chrono::microseconds(0)));
  EXPECT_TRUE(exporter->Shutdown(std::chrono::microseconds(0)));
  std::vector<std::unique_ptr<sdktrace::Recordable>> batch;
  batch.push_back(MakeNamed(*exporter, "after shutdown"));
  EXPECT_EQ(exporter->Export(batch), ExportResult::kSuccess);
  auto const requests = connection->requests();
  ASSERT_EQ(requests.size(), 1U);
  ASSERT_EQ(requests[0].spans_size(), 1);
  EXPECT_EQ(requests[0].spans(0).display_name().value(), "after shutdown");
}

// Recordables may outlive their exporter: they share its generator.
TEST(TraceExporter, RecordableOutlivesExporter) {
  auto connection = std::make_shared<FakeConnection>();
  auto exporter = MakeTraceExporter(Project("test-project"), connection);
  auto r = exporter->MakeRecordable();
  exporter.reset();
  for (int i = 0; i != 40; ++i) {
    r->AddEvent("e", opentelemetry::common::SystemTimestamp(),
                opentelemetry::sdk::GetEmptyAttributes());
  }
  auto& recordable = static_cast<Recordable&>(*r);
  ASSERT_TRUE(recordable.valid());
  auto const span = std::move(recordable).as_proto();
  EXPECT_EQ(span.time_events().time_event_size(), 32);
}

// Collects the requests that reach a real gRPC server.
class TraceService final : public v2::TraceService::Service {
 public:
  grpc::Status BatchWriteSpans(grpc::ServerContext*,
                               v2::BatchWriteSpansRequest const* request,
                               google::protobuf::Empty*) override {
    std::lock_guard<std::mutex> lk(mu_);
    requests_.push_back(*request);
    return grpc::Status::OK;
  }

  std::vector<v2::BatchWriteSpansRequest> requests() {
    std::lock_guard<std::mutex> lk(mu_);
    return requests_;
  }

 private:
  std::mutex mu_;
  std::vector<v2::BatchWriteSpansRequest> requests_;
};

TEST(TraceExporter, PublicFactoryReachesTheService) {
  TraceService service;
  internal::TestGrpcServer server(&service);
  auto exporter =
      otel::MakeTraceExporter(Project("test-project"), server.ClientOptions());
  std::vector<std::unique_ptr<sdktrace::Recordable>> batch;
  batch.push_back(MakeNamed(*exporter, "over the wire"));
  EXPECT_EQ(exporter->Export(batch), ExportResult::kSuccess);

  auto const requests = service.requests();
  ASSERT_EQ(requests.size(), 1U);
  EXPECT_EQ(requests[0].name(), "projects/test-project");
  ASSERT_EQ(requests[0].spans_size(), 1);
  EXPECT_EQ(requests[0].spans(0).display_name().value(), "over the wire");
}

}  // namespace
}  // namespace otel_internal
WENDAX_CLOUD_INLINE_NAMESPACE_END
}  // namespace cloud
}  // namespace wendax
