/*
 * Drives the exporter through its `Export`, `ForceFlush` and `Shutdown` calls and checks both what
 * reaches the service and what is logged. Recordables come from the exporter itself or from an SDK
 * tracer, go through `Export`, and end up in a connection double or an in-process gRPC service
 * that stores each request for the assertions. The budget tests first measure request sizes with
 * an exporter of budget 0, then derive their limits from those bytes, so they hold no hard-coded
 * message sizes. A `ScopedLog` is created before the export whose warnings are checked. Request
 * vectors and services are declared before the exporters and servers that write to them, because
 * those keep references to them.
 */
#include "wendax/cloud/opentelemetry/trace_exporter.h"
#include <gmock/gmock.h>
#include <opentelemetry/sdk/resource/resource.h>
#include <opentelemetry/sdk/trace/batch_span_processor.h>
#include <opentelemetry/sdk/trace/batch_span_processor_options.h>
#include <opentelemetry/sdk/trace/simple_processor.h>
#include <opentelemetry/sdk/trace/tracer_provider.h>
#include <opentelemetry/trace/span_metadata.h>
#include <opentelemetry/trace/span_startoptions.h>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>
#include "wendax/cloud/common_options.h"
#include "wendax/cloud/internal/grpc_call_options.h"
#include "wendax/cloud/internal/grpc_test_server.h"
#include "wendax/cloud/internal/make_status.h"
#include "wendax/cloud/opentelemetry/internal/recordable.h"
#include "wendax/cloud/opentelemetry/internal/request_budget.h"
#include "wendax/cloud/testing_util/scoped_log.h"
#include "wendax/cloud/trace/v2/mocks/mock_trace_connection.h"
#include "wendax/cloud/trace/v2/trace_connection.h"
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
using ::testing::Return;
using ::testing::StartsWith;
using trace_v2_mocks::MockTraceServiceConnection;

// Keeps every request and answers with a fixed status.
class FakeConnection : public trace_v2::TraceServiceConnection {
 public:
  explicit FakeConnection(Status status = Status())
      : status_(std::move(status)) {}

  // The request is stored before the status is returned, so a call that fails is recorded just
  // like one that succeeds, and tests can count attempts as well as deliveries.
  Status BatchWriteSpans(v2::BatchWriteSpansRequest const& request) override {
    std::lock_guard<std::mutex> lk(mu_);
    requests_.push_back(request);
    return status_;
  }

  // Returns a copy made under the lock, so a test can walk through it while later calls append to
  // `requests_`.
  std::vector<v2::BatchWriteSpansRequest> requests() {
    std::lock_guard<std::mutex> lk(mu_);
    return requests_;
  }

 private:
  // Set only by the constructor, so the answer cannot change between the calls of one test.
  Status status_;
  std::mutex mu_;
  // Guarded by `mu_`, in the order in which the calls arrived.
  std::vector<v2::BatchWriteSpansRequest> requests_;
};

// Writes two lowercase digits a byte, high half first, and keeps leading zeros: the byte 0x0a
// gives "0a". An id of 16 bytes therefore gives 32 digits.
std::string Hex(nostd::span<std::uint8_t const> bytes) {
  std::string out;
  for (auto b : bytes) {
    out.push_back("0123456789abcdef"[b >> 4]);
    out.push_back("0123456789abcdef"[b & 0xf]);
  }
  return out;
}

// Builds the expected resource name from the ids alone, separately from the exporter's code, so
// that a mistake in the exporter's formatting cannot hide in the expectation.
std::string SpanName(trace::SpanContext const& context) {
  return "projects/test-project/traces/" + Hex(context.trace_id().Id()) +
         "/spans/" + Hex(context.span_id().Id());
}

// Sends a parent and a child span through the SDK and checks the resulting protos field by field.
// The simple processor exports a span as it ends, one span to a batch, so the order in which spans
// end is the order of the requests.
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
  // Both clocks are pinned. The start time is taken from the system clock, while the end time is
  // the start plus the steady clock's difference, so the expected timestamps come out exact.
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
  // The remaining bytes of both arrays are zero, which is why the expected link ids below are "01"
  // and "02" followed by zeros only.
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
  // 40 events exceed the 32 that a span keeps, so 8 must be given up. The checks below pin the two
  // counts and the first and last events, and say nothing about which ones in between survive.
  for (int i = 0; i != 40; ++i) {
    child->AddEvent("event-" + std::to_string(i),
                    opentelemetry::common::SystemTimestamp(t0 + seconds(i)),
                    {{"index", i}});
  }
  child->SetStatus(trace::StatusCode::kError, "unavailable");
  trace::EndSpanOptions child_end;
  // The child started at 250 ms on the steady clock and ends at 1750 ms, so it lasted 1.5 s. Added
  // to its system start of 1000.25 s this gives the 1001.75 s expected below.
  child_end.end_steady_time = opentelemetry::common::SteadyTimestamp(
      s0 + std::chrono::milliseconds(1750));
  child->End(child_end);

  root->SetStatus(trace::StatusCode::kOk);
  trace::EndSpanOptions root_end;
  root_end.end_steady_time =
      opentelemetry::common::SteadyTimestamp(s0 + seconds(2));
  // The root ends after its child, so it is the second request even though it started first.
  root->End(root_end);

  auto const requests = connection->requests();
  // Must be an assertion that stops the test, since the code below indexes both requests.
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
  // `kError` arrives as code 2, and the root's `kOk` as code 0. The test with the huge status
  // message picks out its failed span by the same 2.
  EXPECT_EQ(c.status().code(), 2);
  EXPECT_EQ(c.status().message(), "unavailable");
  // Only the span's own attributes: no resource, labels or scope.
  auto const& ca = c.attributes().attribute_map();
  // Two attributes given at the start and one set later. The scope and resource entries are
  // expected on the root only, so a child that carried them as well would fail this count.
  EXPECT_EQ(ca.size(), 3U);
  // The key changes on the way: "http.method" is sent as "/http/method" and "http.status_code" as
  // "/http/status_code". Keys such as "attempt" here, and "service.name" on the root, stay as they
  // were.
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
  // Event 39 was stamped 1000 + 39 s, well after the span's own end at 1001.75 s, and its time is
  // expected unchanged.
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
  // Code 0 is also what an absent status message would read as, so only the presence check shows
  // that an explicit `kOk` was sent.
  ASSERT_TRUE(r.has_status());
  EXPECT_EQ(r.status().code(), 0);
  EXPECT_EQ(r.status().message(), "");
  EXPECT_FALSE(r.has_time_events());
  EXPECT_FALSE(r.has_links());
  // The resource's attributes, its monitored resource labels and the scope.
  auto const& ra = r.attributes().attribute_map();
  // The resource's own attributes, including those the SDK adds by default, then four labels under
  // "wendax.cloud/r/generic_task/" and two for the scope. Using the resource's size keeps the sum
  // right if the SDK's defaults change in number.
  EXPECT_EQ(ra.size(), resource.GetAttributes().size() + 4 + 2);
  EXPECT_EQ(r.attributes().dropped_attributes_count(), 0);
  EXPECT_EQ(ra.at("service.name").string_value().value(), "checkout");
  EXPECT_EQ(ra.at("telemetry.sdk.language").string_value().value(), "cpp");
  // The resource names no location, so the label falls back to "global". The job and task id
  // labels further down are filled from "service.name" and "service.instance.id".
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
  // The recordable is built directly rather than by an exporter, because only the constructor lets
  // the test supply an index generator that throws.
  auto r = std::make_unique<Recordable>(Project("test-project"),
                                        RandomIndexFunction([](int) -> int {
                                          throw std::runtime_error("no draw");
                                        }));
  // 33 is one more than the 32 events a span keeps, so room has to be made and an index drawn. The
  // generator's exception does not leave `AddEvent`: the recordable absorbs it and turns invalid.
  for (int i = 0; i != 33; ++i) {
    r->AddEvent("e", opentelemetry::common::SystemTimestamp(),
                opentelemetry::sdk::GetEmptyAttributes());
  }
  EXPECT_FALSE(r->valid());
  return r;
}

// Sets neither identity nor times, so tests tell these spans apart by display name alone.
std::unique_ptr<sdktrace::Recordable> MakeNamed(
    sdktrace::SpanExporter& exporter, std::string const& name) {
  auto r = exporter.MakeRecordable();
  r->SetName(name);
  return r;
}

// An export whose only call fails gives one warning, and the invalid recordable in the middle is
// left out of both the request and the count in the message, which says 2 rather than 3.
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
  // `Export` takes the recordables out of the batch even when it fails, so a caller cannot offer
  // the same batch again; sending again is up to the exporter.
  for (auto const& element : batch) EXPECT_EQ(element, nullptr);
  auto const requests = connection->requests();
  // One request: the failed call is not repeated within the same export.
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

// Both an empty vector and one that holds nothing usable still make a call, with the project name
// and no spans.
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
  // Skipped elements do not count as dropped spans. If they did, the second export would send
  // nothing and fail, as it does when every span is too large.
  ASSERT_EQ(requests.size(), 2U);
  for (auto const& r : requests) {
    EXPECT_EQ(r.name(), "projects/test-project");
    EXPECT_EQ(r.spans_size(), 0);
  }
  EXPECT_THAT(log.ExtractRecords(), IsEmpty());
}

// Both calls return true with a timeout of zero, since nothing is held or lost at that point, and
// an export after `Shutdown` is still sent rather than refused.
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
  // The exporter has to go before the events are added: the adds past the 32nd draw from the
  // generator, so this is what shows that the recordable keeps it alive.
  exporter.reset();
  for (int i = 0; i != 40; ++i) {
    r->AddEvent("e", opentelemetry::common::SystemTimestamp(),
                opentelemetry::sdk::GetEmptyAttributes());
  }
  // The cast relies on the exporter's recordables being of this concrete type. Validity is checked
  // before `as_proto`, which is called on an rvalue and so uses the recordable up.
  auto& recordable = static_cast<Recordable&>(*r);
  ASSERT_TRUE(recordable.valid());
  auto const span = std::move(recordable).as_proto();
  EXPECT_EQ(span.time_events().time_event_size(), 32);
}

// A mock connection with the request budget `budget` that keeps every
// request it is given, answering with `statuses` in turn (OK when they run
// out).
std::shared_ptr<MockTraceServiceConnection> MockWithBudget(
    std::size_t budget, std::vector<v2::BatchWriteSpansRequest>& requests,
    std::vector<Status> statuses = {}) {
  // A nice mock accepts calls that no test announced without gMock's warnings. The tests judge the
  // collected requests instead of setting expectations on the calls.
  auto mock = std::make_shared<testing::NiceMock<MockTraceServiceConnection>>();
  ON_CALL(*mock, options())
      .WillByDefault(Return(Options{}.set<MaxRequestBytesOption>(budget)));
  // `requests` is held by reference and must outlive the mock, while `statuses` is moved into the
  // action. Nothing locks the vector, so exports and reads have to take turns.
  ON_CALL(*mock, BatchWriteSpans)
      .WillByDefault([&requests, statuses = std::move(statuses)](
                         v2::BatchWriteSpansRequest const& request) {
        // The request is added first, so the size is the number of the current call. With two
        // statuses, call 1 gets `statuses[0]`, call 2 gets `statuses[1]` and call 3 gets OK.
        requests.push_back(request);
        return requests.size() <= statuses.size()
                   ? statuses[requests.size() - 1]
                   : Status();
      });
  return mock;
}

// Recordables of equal size, named "span-00", "span-01", ...
std::vector<std::unique_ptr<sdktrace::Recordable>> EqualSpans(
    sdktrace::SpanExporter& exporter, int n) {
  std::vector<std::unique_ptr<sdktrace::Recordable>> batch;
  for (int i = 0; i != n; ++i) {
    auto r = exporter.MakeRecordable();
    // The zero keeps names at seven characters, "span-07" beside "span-12", so the spans serialise
    // to one size. This holds for up to 100 spans; "span-100" would be a byte longer.
    r->SetName((i < 10 ? "span-0" : "span-") + std::to_string(i));
    r->SetAttribute("payload", std::string(200, 'x'));
    batch.push_back(std::move(r));
  }
  return batch;
}

// Flattens the requests in the order sent, so comparing with the expected names catches a span
// that is lost, repeated or moved, wherever the batch was split.
std::vector<std::string> DisplayNames(
    std::vector<v2::BatchWriteSpansRequest> const& requests) {
  std::vector<std::string> names;
  for (auto const& r : requests) {
    for (auto const& s : r.spans()) names.push_back(s.display_name().value());
  }
  return names;
}

// One entry a request, in the order sent. A request without spans shows up as 0, and no request at
// all as an empty vector.
std::vector<int> SpanCounts(
    std::vector<v2::BatchWriteSpansRequest> const& requests) {
  std::vector<int> counts;
  for (auto const& r : requests) counts.push_back(r.spans_size());
  return counts;
}

TEST(TraceExporter, SplitsBatchesOverTheBudgetInOrder) {
  // The bytes of a request without spans, and what each span adds to it, as
  // protobuf serialises them.
  std::vector<v2::BatchWriteSpansRequest> sizing;
  // A budget of 0 is not taken as a limit of zero bytes: the span is sent whole, which is what
  // makes this exporter usable for measuring.
  auto sizing_exporter =
      MakeTraceExporter(Project("test-project"), MockWithBudget(0, sizing));
  auto sizing_batch = EqualSpans(*sizing_exporter, 1);
  ASSERT_EQ(sizing_exporter->Export(sizing_batch), ExportResult::kSuccess);
  ASSERT_EQ(sizing.size(), 1U);
  // Must be read before `clear_spans` empties the same message. Spans of equal size each add the
  // same bytes to the repeated field, tag and length included, so n of them take exactly `base + n
  // * span`.
  auto const one = sizing[0].ByteSizeLong();
  sizing[0].clear_spans();
  auto const base = sizing[0].ByteSizeLong();
  auto const span = one - base;

  struct Case {
    char const* name;
    std::size_t budget;
    std::vector<int> counts;
  };
  // The budgets sit on the edges of the sum. At `base + 10 * span` all ten fit; one byte less
  // pushes the tenth into a request of its own. At `base + 4 * span - 1` the fourth span misses by
  // one byte, so requests hold three.
  Case const cases[] = {
      {"fits exactly", base + 10 * span, {10}},
      {"one byte short", base + 10 * span - 1, {9, 1}},
      {"three a request", base + 3 * span, {3, 3, 3, 1}},
      {"three and a bit", base + 4 * span - 1, {3, 3, 3, 1}},
      {"one a request", base + span, {1, 1, 1, 1, 1, 1, 1, 1, 1, 1}},
  };
  std::vector<std::string> expected_names;
  for (int i = 0; i != 10; ++i) {
    expected_names.push_back((i < 10 ? "span-0" : "span-") + std::to_string(i));
  }
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    testing_util::ScopedLog log;
    std::vector<v2::BatchWriteSpansRequest> requests;
    auto exporter = MakeTraceExporter(Project("test-project"),
                                      MockWithBudget(c.budget, requests));
    auto batch = EqualSpans(*exporter, 10);
    EXPECT_EQ(exporter->Export(batch), ExportResult::kSuccess);
    for (auto const& element : batch) EXPECT_EQ(element, nullptr);
    EXPECT_EQ(SpanCounts(requests), c.counts);
    EXPECT_EQ(DisplayNames(requests), expected_names);
    for (auto const& r : requests) {
      EXPECT_EQ(r.name(), "projects/test-project");
      // Measured with protobuf's own size, so the exporter's running total is checked against the
      // real bytes.
      EXPECT_LE(r.ByteSizeLong(), c.budget);
    }
    EXPECT_THAT(log.ExtractRecords(), IsEmpty());
  }
}

// The size of one request that holds `spans` of the spans of EqualSpans().
std::size_t RequestBytes(int spans) {
  // The spans go in one request because of the budget of 0. `RequestBytes(0)` works too, since an
  // empty batch still makes its call, and gives the size of the project name's field alone.
  std::vector<v2::BatchWriteSpansRequest> sizing;
  auto exporter =
      MakeTraceExporter(Project("test-project"), MockWithBudget(0, sizing));
  auto batch = EqualSpans(*exporter, spans);
  exporter->Export(batch);
  return sizing.empty() ? 0 : sizing[0].ByteSizeLong();
}

// The second of three requests fails, in one case for a passing reason and in the other for good.
// Either way the export as a whole fails and logs one warning that counts all 7 spans, not just
// those affected.
TEST(TraceExporter, PartialFailureFailsTheExport) {
  // Three spans a request: 3, 3 and 1.
  auto const budget = RequestBytes(3);
  struct Case {
    std::string name;
    Status second;
    std::vector<int> sent;
    std::string outcome;
  };
  // Both statuses carry the same text, so the differing outcomes can only come from the status
  // code. In the transient case the 3 spans of the failed request and the 1 behind it make the 4
  // kept.
  std::vector<Case> const cases = {
      // Kept, with the request after it: the breaker is open, and the
      // buffer sends them again, in order, once the service answers.
      {"transient",
       internal::UnavailableError("try again"),
       {3, 3},
       "; 4 span(s) kept to send again; the delivery buffer holds 4 span(s)"},
      // Lost for good; the request after it still goes.
      {"permanent",
       internal::InvalidArgumentError("try again"),
       {3, 3, 1},
       "; 3 span(s) lost"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE("case " + c.name);
    testing_util::ScopedLog log;
    std::vector<v2::BatchWriteSpansRequest> requests;
    auto exporter = MakeTraceExporter(
        Project("test-project"),
        MockWithBudget(budget, requests, {Status(), c.second}));
    auto batch = EqualSpans(*exporter, 7);
    EXPECT_EQ(exporter->Export(batch), ExportResult::kFailure);
    EXPECT_EQ(SpanCounts(requests), c.sent);

    auto const records = log.ExtractRecords();
    ASSERT_EQ(records.size(), 1U);
    EXPECT_EQ(records[0].severity, Severity::kWarning);
    EXPECT_EQ(records[0].function, "ExportImpl");
    EXPECT_THAT(
        records[0].message,
        StartsWith("Spanvault Export of 7 span(s) failed with status="));
    EXPECT_THAT(records[0].message, HasSubstr("try again"));
    EXPECT_THAT(records[0].message, HasSubstr(c.outcome));
  }
}

TEST(TraceExporter, RequestsOfOneExportShareOneDeadline) {
  // Three spans a request: 3, 3 and 1.
  auto const budget = RequestBytes(3);

  // The first request takes longer than the whole deadline, as a silent
  // service would; the ones after it must not each wait again.
  auto constexpr kTimeout = std::chrono::milliseconds(100);
  testing_util::ScopedLog log;
  std::vector<std::chrono::milliseconds> timeouts;
  // Set up by hand rather than with `MockWithBudget`, since the options need a call timeout as
  // well and the action has to look at the deadline.
  auto mock = std::make_shared<testing::NiceMock<MockTraceServiceConnection>>();
  ON_CALL(*mock, options())
      .WillByDefault(Return(
          Options{}.set<MaxRequestBytesOption>(budget).set<CallTimeoutOption>(
              kTimeout)));
  ON_CALL(*mock, BatchWriteSpans)
      .WillByDefault([&](v2::BatchWriteSpansRequest const&) {
        // Reads the timeout in force on this thread during the call. It may be a little under 100
        // ms, as it can be what remains of the export's deadline, hence the comparison with "at
        // most" below.
        timeouts.push_back(
            internal::CurrentCallOptions().get<CallTimeoutOption>());
        // Sleeping 120 ms outlasts the 100 ms shared by the whole export. The second and third
        // requests are therefore not tried, and their spans are kept with those of the first: 3 +
        // 3 + 1 = 7.
        std::this_thread::sleep_for(kTimeout + std::chrono::milliseconds(20));
        return internal::DeadlineExceededError("too late");
      });
  auto exporter = MakeTraceExporter(Project("test-project"), mock);
  auto batch = EqualSpans(*exporter, 7);
  EXPECT_EQ(exporter->Export(batch), ExportResult::kFailure);
  ASSERT_EQ(timeouts.size(), 1U);
  EXPECT_LE(timeouts[0], kTimeout);

  // One warning for the export, however many of its requests it kept.
  std::vector<std::string> messages;
  for (auto const& r : log.ExtractRecords()) messages.push_back(r.message);
  ASSERT_THAT(messages,
              ElementsAre(StartsWith("Spanvault Export of 7 span(s) failed")));
  EXPECT_THAT(messages[0], HasSubstr("DEADLINE_EXCEEDED"));
  EXPECT_THAT(messages[0], HasSubstr("7 span(s) kept"));
}

TEST(TraceExporter, OversizeSpanIsTrimmedAndSent) {
  testing_util::ScopedLog log;
  std::size_t const budget = 2048;
  std::vector<v2::BatchWriteSpansRequest> requests;
  auto exporter = MakeTraceExporter(Project("test-project"),
                                    MockWithBudget(budget, requests));
  std::vector<std::unique_ptr<sdktrace::Recordable>> batch;
  batch.push_back(MakeNamed(*exporter, "before"));
  auto big = exporter->MakeRecordable();
  big->SetName("big");
  // 6000 bytes are under the 8 KiB cut for status messages, so the text is still whole when the
  // span is fitted to the budget. The eight values of 256 bytes already fill 2048 by themselves.
  big->SetStatus(trace::StatusCode::kError, std::string(6000, 's'));
  for (int i = 0; i != 8; ++i) {
    big->SetAttribute("value." + std::to_string(i), std::string(256, 'v'));
  }
  big->SetAttribute("small", "kept whole");
  batch.push_back(std::move(big));
  batch.push_back(MakeNamed(*exporter, "after"));

  EXPECT_EQ(exporter->Export(batch), ExportResult::kSuccess);
  // Checks order and completeness only; how the three spans are spread over requests is left open.
  EXPECT_THAT(DisplayNames(requests), ElementsAre("before", "big", "after"));
  for (auto const& r : requests) EXPECT_LE(r.ByteSizeLong(), budget);
  v2::Span trimmed;
  for (auto const& r : requests) {
    for (auto const& span : r.spans()) {
      if (span.display_name().value() == "big") trimmed = span;
    }
  }
  // The longest texts were cut to one length; the short ones stay whole.
  auto const level = trimmed.status().message().size();
  EXPECT_LT(level, 256U);
  EXPECT_EQ(trimmed.display_name().value(), "big");
  auto const& attributes = trimmed.attributes().attribute_map();
  EXPECT_EQ(attributes.at("small").string_value().value(), "kept whole");
  for (int i = 0; i != 8; ++i) {
    auto const& v = attributes.at("value." + std::to_string(i)).string_value();
    EXPECT_EQ(v.value().size(), level);
    // The count of removed bytes has to match the cut: what is left plus what was removed gives
    // the original 256.
    EXPECT_EQ(v.value().size() + v.truncated_byte_count(), 256U);
  }
  EXPECT_THAT(log.ExtractRecords(), IsEmpty());
}

TEST(TraceExporter, UnfixableSpansAreDroppedWithOneWarning) {
  testing_util::ScopedLog log;
  std::size_t const budget = 1024;
  std::vector<v2::BatchWriteSpansRequest> requests;
  auto exporter = MakeTraceExporter(Project("test-project"),
                                    MockWithBudget(budget, requests));
  // Attribute keys are never cut: 32 keys of 100 bytes cannot fit.
  std::uint8_t const trace_id[trace::TraceId::kSize] = {0xab};
  std::uint8_t const span_id[trace::SpanId::kSize] = {0xcd};
  trace::SpanContext const context(trace::TraceId(trace_id),
                                   trace::SpanId(span_id), trace::TraceFlags(),
                                   false);
  auto unfixable = [&] {
    auto r = exporter->MakeRecordable();
    // An identity is set so that the warning has a full span name to report.
    r->SetIdentity(context, trace::SpanId());
    r->SetName("unfixable");
    for (int i = 0; i != 32; ++i) {
      // 98 letters and a suffix from 10 to 41 make 32 distinct keys of 100 bytes, 3200 in all
      // against a budget of 1024. The values are booleans, so there is no long text to cut
      // instead.
      r->SetAttribute(std::string(98, 'k') + std::to_string(10 + i), true);
    }
    return r;
  };
  // The spans that cannot fit stand between and after those that can, which shows that a drop
  // neither ends the export nor disturbs the order of the rest.
  std::vector<std::unique_ptr<sdktrace::Recordable>> batch;
  batch.push_back(MakeNamed(*exporter, "a"));
  batch.push_back(unfixable());
  batch.push_back(MakeNamed(*exporter, "b"));
  batch.push_back(unfixable());

  // The spans that fit are sent, and the loss fails the export as the
  // monitoring exporter's dropped points fail its export.
  EXPECT_EQ(exporter->Export(batch), ExportResult::kFailureInvalidArgument);
  EXPECT_THAT(DisplayNames(requests), ElementsAre("a", "b"));
  auto const records = log.ExtractRecords();
  ASSERT_EQ(records.size(), 1U);
  EXPECT_EQ(records[0].severity, Severity::kWarning);
  EXPECT_THAT(records[0].message,
              StartsWith("Spanvault Export dropped 2 span(s) larger than the "
                         "request limit of 1024 bytes"));
  EXPECT_THAT(records[0].message,
              HasSubstr("the first, \"unfixable\" " + SpanName(context)));
}

// When every span of a batch is dropped, nothing is sent: only a batch that
// was empty from the start makes its empty call. A failed call outranks the
// drop in the export's result.
TEST(TraceExporter, BatchWithEverySpanDroppedSendsNothing) {
  struct Case {
    char const* name;
    // Below the size of a request without spans, or above it.
    std::size_t budget;
    // How many ordinary spans go ahead of the huge one that the loop adds to each case.
    int spans;
    Status status;
    ExportResult result;
    std::vector<int> counts;
  };
  // The project name alone is 21 bytes, so a budget of 10 cannot hold even an empty request. Five
  // bytes above the empty request leave too little for a span however far its texts are cut.
  // `RequestBytes(1)` admits the ordinary span and still drops the huge one, so a call is made and
  // can fail.
  Case const cases[] = {
      {"budget below an empty request",
       10,
       2,
       Status(),
       ExportResult::kFailureInvalidArgument,
       {}},
      {"budget with room for no span",
       RequestBytes(0) + 5,
       3,
       Status(),
       ExportResult::kFailureInvalidArgument,
       {}},
      {"some kept, the call fails",
       RequestBytes(1),
       1,
       internal::UnavailableError("try again"),
       ExportResult::kFailure,
       {1}},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    testing_util::ScopedLog log;
    std::vector<v2::BatchWriteSpansRequest> requests;
    auto exporter =
        MakeTraceExporter(Project("test-project"),
                          MockWithBudget(c.budget, requests, {c.status}));
    auto batch = EqualSpans(*exporter, c.spans);
    // A span that no budget can carry, beside those of the case.
    auto huge = exporter->MakeRecordable();
    huge->SetName("huge");
    for (int i = 0; i != 32; ++i) {
      huge->SetAttribute(std::string(98, 'k') + std::to_string(10 + i), true);
    }
    batch.push_back(std::move(huge));
    EXPECT_EQ(exporter->Export(batch), c.result);
    EXPECT_EQ(SpanCounts(requests), c.counts);
    auto const lines = log.ExtractLines();
    ASSERT_FALSE(lines.empty());
    // Only the first line is checked, because the case whose call fails may log about that failure
    // too.
    EXPECT_THAT(lines[0], StartsWith("Spanvault Export dropped "));
  }
}

// Collects the requests that reach a real gRPC server.
class TraceService final : public v2::TraceService::Service {
 public:
  grpc::Status BatchWriteSpans(grpc::ServerContext*,
                               v2::BatchWriteSpansRequest const* request,
                               google::protobuf::Empty*) override {
    // gRPC runs handlers on its own threads while the test reads from another, so both sides take
    // the lock.
    std::lock_guard<std::mutex> lk(mu_);
    // Copied, since the message belongs to gRPC and is only valid during the call.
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

// Covers the path that the connection doubles bypass: the public factory makes its own connection
// from the options, and the request is serialised and sent to a server.
TEST(TraceExporter, PublicFactoryReachesTheService) {
  // Declared before the server that holds its address, so it is destroyed after it.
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

// Sums over the requests, so the result does not depend on how a batch was split.
int SpanCount(std::vector<v2::BatchWriteSpansRequest> const& requests) {
  int n = 0;
  for (auto const& r : requests) n += r.spans_size();
  return n;
}

// A provider whose batch processor exports to `server` only when flushed or
// when `batch` spans are queued.
std::shared_ptr<sdktrace::TracerProvider> BatchingProvider(
    internal::TestGrpcServer const& server, std::size_t queue,
    std::size_t batch) {
  sdktrace::BatchSpanProcessorOptions options;
  // Has to hold everything a test ends between two flushes, because the SDK discards spans that
  // find the queue full, and the counts would then come up short.
  options.max_queue_size = queue;
  options.max_export_batch_size = batch;
  // Long enough that the timer does not fire during a test and cut a batch at an unplanned point.
  options.schedule_delay_millis = std::chrono::hours(1);
  return std::make_shared<sdktrace::TracerProvider>(
      std::make_unique<sdktrace::BatchSpanProcessor>(
          otel::MakeTraceExporter(Project("test-project"),
                                  server.ClientOptions()),
          options));
}

// Through the SDK's batch processor to a real gRPC server, which refuses
// messages over 4 MiB: one huge status message must not cost the spans
// exported with it, and a full queue of large spans must arrive as several
// requests rather than one refused request.
TEST(TraceExporter, LargeBatchesReachARealService) {
  TraceService service;
  internal::TestGrpcServer server(&service);
  auto provider = BatchingProvider(server, 4096, 2048);
  auto tracer = provider->GetTracer("test-lib");

  // 5,000,000 bytes are more than the 4,194,304 that the server accepts, so if the message were
  // sent uncut, its request would be refused along with the other spans in it.
  std::string const huge(5 * 1000 * 1000, 's');
  for (int i = 0; i != 1000; ++i) {
    auto span = tracer->StartSpan("small");
    if (i == 500) span->SetStatus(trace::StatusCode::kError, huge);
    span->End();
  }
  // Returns once the queued spans have been exported, so the service has its requests by the time
  // they are read.
  ASSERT_TRUE(provider->ForceFlush());
  auto requests = service.requests();
  EXPECT_EQ(SpanCount(requests), 1000);
  int errors = 0;
  for (auto const& r : requests) {
    for (auto const& span : r.spans()) {
      if (span.status().code() != 2) continue;
      ++errors;
      // Compares with the exact prefix, so both the length limit and the kept text are checked.
      // The text is plain ASCII, so the cut cannot fall inside a character.
      EXPECT_EQ(span.status().message(), huge.substr(0, kStatusMessageLimit));
    }
  }
  EXPECT_EQ(errors, 1);

  // About 6 KB a span, 12.9 MB together.
  std::string const value(240, 'a');
  for (int i = 0; i != 2048; ++i) {
    auto span = tracer->StartSpan("large");
    for (int a = 0; a != 24; ++a) {
      span->SetAttribute("attribute." + std::to_string(a), value);
    }
    span->End();
  }
  // Shutting down drains the queue, so it stands in for a second flush here.
  ASSERT_TRUE(provider->Shutdown());
  auto const all = service.requests();
  // The service keeps requests from both rounds, so those already seen are skipped by their
  // number. The iterators point into `all`, not into the vector being assigned, and the offset is
  // computed before `assign` changes its size.
  requests.assign(all.begin() + static_cast<std::ptrdiff_t>(requests.size()),
                  all.end());
  EXPECT_EQ(SpanCount(requests), 2048);
  for (auto const& r : requests) {
    EXPECT_EQ(r.name(), "projects/test-project");
    // No budget was set in the options, so the default is the limit that applies.
    EXPECT_LE(r.ByteSizeLong(), kDefaultMaxRequestBytes);
  }
}

// A string field that is not UTF-8 fails the whole request on the server. One
// span with a bad attribute value must not cost the other spans of its batch.
TEST(TraceExporter, InvalidUtf8DoesNotCostTheBatch) {
  TraceService service;
  internal::TestGrpcServer server(&service);
  // The batch size equals the number of spans, so the bad value can share a batch with the other
  // 99 and would take them down with it.
  auto provider = BatchingProvider(server, 1024, 100);
  auto tracer = provider->GetTracer("test-lib");
  for (int i = 0; i != 100; ++i) {
    auto span = tracer->StartSpan("span-" + std::to_string(i));
    // The literal is written in two parts because a hex escape runs on through any hex digits
    // after it: without the break, the letters "def" would be read as part of `\xfe`.
    if (i == 42)
      span->SetAttribute("value",
                         "abc\xff\xfe"
                         "def");
    span->End();
  }
  ASSERT_TRUE(provider->ForceFlush());

  int spans = 0;
  std::string repaired;
  for (auto const& request : service.requests()) {
    for (auto const& span : request.spans()) {
      ++spans;
      if (span.display_name().value() != "span-42") continue;
      repaired =
          span.attributes().attribute_map().at("value").string_value().value();
    }
  }
  EXPECT_EQ(spans, 100);
  // Each invalid byte becomes its own U+FFFD, three bytes in UTF-8, and the valid text around it
  // is untouched: the 8 bytes set above arrive as 3 + 2 * 3 + 3 = 12.
  EXPECT_EQ(repaired,
            "abc\xef\xbf\xbd\xef\xbf\xbd"
            "def");
}

}  // namespace
}  // namespace otel_internal
WENDAX_CLOUD_INLINE_NAMESPACE_END
}  // namespace cloud
}  // namespace wendax
