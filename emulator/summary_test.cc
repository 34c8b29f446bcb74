// Tests of the summary's text: trace trees, time series, request counts and the
// bounds on long or deep input.
#include "emulator/summary.h"
#include <gmock/gmock.h>
#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "wendax/cloud/internal/time_utils.h"

namespace wendax {
namespace cloud {
// Builds recordings by hand, renders them to text and compares that text with what a reader of the
// emulator's output should see. MakeSpan and Series make single spans and time series at offsets
// from one fixed time. TraceRecording and RichRecording combine such items into whole recordings,
// which the tests pass to RenderTraces, RenderTimeSeries, RenderRequests or RenderSummary. Arrival
// order is part of the input: spans and writes are often added in another order than the one
// expected in the text. Some tests look for fragments or patterns, others compare the whole
// output, where a changed space or column width fails too.
WENDAX_CLOUD_INLINE_NAMESPACE_BEGIN
namespace emulator {
namespace {

namespace v2 = ::wendax::devtools::spanvault::v2;
namespace v3 = ::wendax::monitoring::v3;
using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::Not;

// Fixed base for the times below. The summary shows differences between times, so the expected
// text depends on the offsets and not on this value.
absl::Time const kT0 = absl::FromUnixSeconds(1700000000);
auto constexpr kTrace = "0af7651916cd43dd8448eb211c80319c";

// Indexing the map creates the entry when the key is new, so a second call with the same key
// replaces the value rather than adding another.
void SetString(v2::Span::Attributes& attributes, std::string const& key,
               std::string const& value) {
  (*attributes.mutable_attribute_map())[key].mutable_string_value()->set_value(
      value);
}

// Start and end are offsets from kT0, and an empty parent makes the span a root. The status is
// left absent, which the summary shows as UNSET until a caller sets a code.
v2::Span MakeSpan(std::string const& trace, std::string const& id,
                  std::string const& parent, std::string const& name,
                  v2::Span::SpanKind kind, absl::Duration start,
                  absl::Duration end) {
  v2::Span span;
  // The trace id and the project are stored nowhere else in the span, so the grouping into traces
  // and the "project p1" of the heading depend on this resource name.
  span.set_name("projects/p1/traces/" + trace + "/spans/" + id);
  span.set_span_id(id);
  span.set_parent_span_id(parent);
  span.mutable_display_name()->set_value(name);
  span.set_span_kind(kind);
  *span.mutable_start_time() = internal::ToProtoTimestamp(kT0 + start);
  *span.mutable_end_time() = internal::ToProtoTimestamp(kT0 + end);
  return span;
}

// Five spans in two traces: a server span with two children and a grandchild, and a lone span
// whose parent is absent. Several tests start from this recording and rely on its counts and on
// coupon being the first span of the first batch.
Recording TraceRecording() {
  auto root = MakeSpan(kTrace, "a1", "", "checkout", v2::Span::SERVER,
                       absl::ZeroDuration(), absl::Milliseconds(150));
  // Code 0 looks like a default, but setting it makes the status message present. That is what
  // separates the OK of this span from the UNSET of load-cart.
  root.mutable_status()->set_code(0);
  auto& attributes = *root.mutable_attributes();
  SetString(attributes, "user", "alice");
  (*attributes.mutable_attribute_map())["items"].set_int_value(3);
  // Keys of the form prefix/r/type/label describe the monitored resource. This one becomes
  // zone=area-east1-b on the line "resource wvm_instance" and is left out of the span's own
  // braces.
  SetString(attributes, "wdx.example/r/wvm_instance/zone", "area-east1-b");
  SetString(attributes, "wdx.example/r/wvm_instance/instance_id", "42");
  // Shown on the separate "detected" line. The telemetry.sdk and otel.scope attributes that follow
  // are expected nowhere in the output.
  SetString(attributes, "cloud.platform", "wdx_vm_hosting");
  SetString(attributes, "telemetry.sdk.language", "cpp");
  SetString(attributes, "otel.scope.name", "quickstart");

  auto load = MakeSpan(kTrace, "a2", "a1", "load-cart", v2::Span::INTERNAL,
                       absl::Milliseconds(10), absl::Milliseconds(30));
  (*load.mutable_attributes()->mutable_attribute_map())["cached"]
      .set_bool_value(true);

  // Runs from 40 ms to 140 ms, so it shows as 100ms. It arrives before load-cart but starts later,
  // so it must be listed after it.
  auto charge = MakeSpan(kTrace, "a3", "a1", "charge-card", v2::Span::CLIENT,
                         absl::Milliseconds(40), absl::Milliseconds(140));
  // Code 2 is UNKNOWN in the canonical status codes; with the message it gives "ERROR (UNKNOWN:
  // card declined)".
  charge.mutable_status()->set_code(2);
  charge.mutable_status()->set_message("card declined");
  // The event's time is absolute, while the summary shows it relative to its span: 50 ms less the
  // start at 40 ms gives "+10ms".
  auto& event = *charge.mutable_time_events()->add_time_event();
  *event.mutable_time() =
      internal::ToProtoTimestamp(kT0 + absl::Milliseconds(50));
  event.mutable_annotation()->mutable_description()->set_value("retrying");
  (*event.mutable_annotation()
        ->mutable_attributes()
        ->mutable_attribute_map())["attempt"]
      .set_int_value(2);

  // From 45 ms to 46500 us is 1.5 ms, which checks a fraction in the duration. Its parent a3 comes
  // after it in the same batch.
  auto coupon = MakeSpan(kTrace, "a4", "a3", "apply-coupon", v2::Span::INTERNAL,
                         absl::Milliseconds(45), absl::Microseconds(46500));
  // No span "dead" exists in the recording, so this one is shown as a root with the note "(parent
  // dead not received)". Its other trace id gives it a block of its own.
  auto orphan =
      MakeSpan("ffff0000ffff0000ffff0000ffff0000", "b1", "dead", "late",
               v2::Span::PRODUCER, absl::ZeroDuration(), absl::Seconds(1));

  Recording recording;
  // Children arrive before their parents, and in two batches, as they do
  // from a batch span processor.
  v2::BatchWriteSpansRequest first;
  *first.add_spans() = coupon;
  *first.add_spans() = charge;
  v2::BatchWriteSpansRequest second;
  *second.add_spans() = load;
  *second.add_spans() = root;
  *second.add_spans() = orphan;
  // The batch order sets the order of the blocks: the first trace is met in the first batch, the
  // orphan's at the end of the second.
  recording.span_batches = {first, second};
  return recording;
}

TEST(Summary, TracesAreTreesOfSpans) {
  // Besides the tree, the text fixes the order within a line: attributes are sorted by key, so
  // items comes before user although user was set first.
  EXPECT_EQ(RenderTraces(TraceRecording()),
            R"(  trace 0af7651916cd43dd8448eb211c80319c  project p1  4 spans
    checkout  SERVER  150ms  OK  {items=3, user=alice}
      resource wvm_instance {instance_id=42, zone=area-east1-b}
      detected {cloud.platform=wdx_vm_hosting}
      load-cart  INTERNAL  20ms  UNSET  {cached=true}
      charge-card  CLIENT  100ms  ERROR (UNKNOWN: card declined)
        event +10ms "retrying" {attempt=2}
        apply-coupon  INTERNAL  1.5ms  UNSET
  trace ffff0000ffff0000ffff0000ffff0000  project p1  1 span
    late  PRODUCER  1s  UNSET  (parent dead not received)
)");
}

// A chain of spans, each the child of the one before: the walk must not
// recurse once per level, and the indentation stops growing, so the text
// stays linear in the number of spans; the deep lines say their level.
TEST(Summary, DeepChainsStayLinear) {
  // Large enough that one stack frame per level would risk exhausting the stack, and that
  // indentation growing with the level would give billions of characters.
  constexpr int kSpans = 100000;
  v2::BatchWriteSpansRequest batch;
  for (int i = 0; i != kSpans; ++i) {
    *batch.add_spans() = MakeSpan(kTrace, absl::StrCat("s", i),
                                  i == 0 ? "" : absl::StrCat("s", i - 1),
                                  absl::StrCat("n", i), v2::Span::INTERNAL,
                                  absl::ZeroDuration(), absl::Milliseconds(1));
  }
  Recording recording;
  recording.span_batches = {batch};
  auto const text = RenderTraces(recording);

  std::vector<std::string> const lines =
      absl::StrSplit(text, '\n', absl::SkipEmpty());
  // One heading for the single trace and one line per span.
  ASSERT_EQ(lines.size(), kSpans + 1);
  // Span n<i> is on line i + 1, at level i + 1.
  EXPECT_EQ(lines[1], "    n0  INTERNAL  1ms  UNSET");
  // Indentation is two spaces for each level plus two more, up to level 65: n64 is at level 65 and
  // gets 2 * 66 = 132 spaces.
  EXPECT_EQ(lines[65], std::string(2 * 66, ' ') + "n64  INTERNAL  1ms  UNSET");
  // The first level past the limit keeps the 132 spaces and states its level instead, so a reader
  // can still tell the depth.
  EXPECT_EQ(lines[66],
            std::string(2 * 66, ' ') + "(level 66) n65  INTERNAL  1ms  UNSET");
  EXPECT_EQ(lines[kSpans], std::string(2 * 66, ' ') +
                               "(level 100000) n99999  INTERNAL  1ms  UNSET");
  // The longest line has 132 spaces, about 43 characters of text and a newline, some 176 in all,
  // so 200 per span leaves a little room. Unlimited indentation would average about 100000 per
  // line.
  EXPECT_LT(text.size(), 200u * kSpans);
}

// Makes a cumulative series on a wvm_instance in zone z1 with one point, from kT0 to kT0 + end.
// The value and the value type are left for the caller, who must set both to match each other.
v3::TimeSeries Series(std::string const& type, absl::Duration end) {
  v3::TimeSeries ts;
  ts.mutable_metric()->set_type(type);
  ts.mutable_resource()->set_type("wvm_instance");
  (*ts.mutable_resource()->mutable_labels())["zone"] = "z1";
  ts.set_metric_kind(wendax::api::MetricDescriptor::CUMULATIVE);
  auto& point = *ts.add_points();
  *point.mutable_interval()->mutable_start_time() =
      internal::ToProtoTimestamp(kT0);
  *point.mutable_interval()->mutable_end_time() =
      internal::ToProtoTimestamp(kT0 + end);
  return ts;
}

TEST(Summary, TimeSeriesShowTheirLatestValue) {
  // The results share metric type, labels and resource, so the summary must treat them as one
  // series. They differ in the end time, which decides the latest point, and in the value.
  auto counter = [](absl::Duration end, int value) {
    auto ts = Series("workload/requests", end);
    (*ts.mutable_metric()->mutable_labels())["route"] = "/cart";
    ts.set_value_type(wendax::api::MetricDescriptor::INT64);
    ts.mutable_points(0)->mutable_value()->set_int64_value(value);
    return ts;
  };
  // Has no metric labels, which the table shows as {} rather than as an empty cell.
  auto histogram = Series("workload/latency", absl::Seconds(1));
  histogram.set_value_type(wendax::api::MetricDescriptor::DISTRIBUTION);
  auto& d = *histogram.mutable_points(0)
                 ->mutable_value()
                 ->mutable_distribution_value();
  d.set_count(4);
  d.set_mean(12.5);

  // The point that ends later (2 s, value 5) is written first. A summary that took the last
  // arrival as the latest would show 3.
  TimeSeriesWrite first{"CreateTimeSeries", {}};
  *first.request.add_time_series() = counter(absl::Seconds(2), 5);
  TimeSeriesWrite second{"CreateTimeSeries", {}};
  *second.request.add_time_series() = counter(absl::Seconds(1), 3);
  *second.request.add_time_series() = histogram;
  Recording recording;
  recording.time_series = {first, second};

  auto const text = RenderTimeSeries(recording);
  // Each " +" in the patterns stands for one or more spaces, so these checks don't depend on the
  // column widths, which RichRecordingIsRenderedExactly covers.
  EXPECT_THAT(text, ContainsRegex("METRIC TYPE +LABELS +KIND +VALUE TYPE +"
                                  "LATEST +WRITES +RESOURCE"));
  // The later point wins, whatever the order of arrival.
  EXPECT_THAT(text, ContainsRegex("workload/requests +\\{route=/cart\\} +"
                                  "CUMULATIVE +INT64 +5 +2 +wvm_instance"));
  // A distribution has no single value, so its cell gives count and mean. It was written once,
  // hence the 1.
  EXPECT_THAT(text, ContainsRegex("workload/latency +\\{\\} +CUMULATIVE +"
                                  "DISTRIBUTION +count=4 mean=12.5 +1 +"
                                  "wvm_instance"));
  EXPECT_THAT(text, HasSubstr("monitored resources:\n    wvm_instance "
                              "{zone=z1}\n"));
}

// Answers and tokens add up over the requests kept and those that left.
TEST(Summary, RequestsByMethodAnswerAndToken) {
  Recording recording;
  recording.requests = {
      {kT0, Endpoint::kTrace, "BatchWriteSpans", StatusCode::kOk, 1,
       TokenState::kValid},
      {kT0, Endpoint::kTrace, "BatchWriteSpans", StatusCode::kUnavailable, 1,
       TokenState::kExpired},
      {kT0, Endpoint::kMetrics, "CreateTimeSeries",
       StatusCode::kInvalidArgument, 9, TokenState::kMissing},
      {kT0, Endpoint::kUnserved, "wendax.iam.v3.PolicyBindings/Get",
       StatusCode::kUnimplemented, 0, TokenState::kUnknown},
      {kT0, Endpoint::kMetadata, "GET /", StatusCode::kNotFound, 0},
  };
  // Totals of requests that are no longer held one by one: three answered OK, all with a valid
  // token. The four numbers at the end count tokens by state, with valid first.
  recording.earlier.requests = {
      {Endpoint::kTrace,
       "BatchWriteSpans",
       {{StatusCode::kOk, 3}},
       {3, 0, 0, 0}},
  };
  auto const text = RenderRequests(recording);
  // Kept and earlier requests are added: OK 1 + 3 = 4 and valid 1 + 3 = 4. With the kept one that
  // was UNAVAILABLE and expired, the method has 5 requests.
  EXPECT_THAT(text, ContainsRegex("BatchWriteSpans +5 +OK 4, UNAVAILABLE 1 +"
                                  "valid 4, expired 1\n"));
  EXPECT_THAT(text, ContainsRegex("CreateTimeSeries +1 +INVALID_ARGUMENT 1 +"
                                  "missing 1\n"));
  EXPECT_THAT(text, ContainsRegex("wendax.iam.v3.PolicyBindings/Get +1 +"
                                  "UNIMPLEMENTED 1 +unknown 1\n"));
  // Metadata requests are built without a token state, and their token column shows "-" rather
  // than a count.
  EXPECT_THAT(text, ContainsRegex("GET / +1 +NOT_FOUND 1 +-\n"));
}

TEST(Summary, EscapesWhatClientsChose) {
  auto recording = TraceRecording();
  // This is coupon, the first span of the first batch. Its name, status message and attributes are
  // replaced by text with control characters and malformed UTF-8.
  auto& span = *recording.span_batches[0].mutable_spans(0);
  span.mutable_display_name()->set_value("coupon\x1b]0;owned\x07");
  span.mutable_status()->set_code(2);
  // A raw line break here would let a client start a line of its own in the summary, so the break
  // must appear as the characters \r\n.
  span.mutable_status()->set_message("bad\r\nERROR forged line");
  // Mixes a valid two-byte character with a lone byte 0xff: the first must pass unchanged, the
  // second must become the text \xff.
  SetString(*span.mutable_attributes(), "k\x1b", "caf\xc3\xa9\xff");
  recording.requests = {{kT0, Endpoint::kMetadata,
                         "GET /computeMetadata/v1/\xc2\x9b"
                         "2J\xfe",
                         StatusCode::kNotFound, 0}};
  auto const text = RenderSummary(recording);
  EXPECT_THAT(text, HasSubstr("coupon\\x1b]0;owned\\x07"));
  EXPECT_THAT(text, HasSubstr("bad\\r\\nERROR forged line"));
  EXPECT_THAT(text, HasSubstr("k\\x1b=caf\xc3\xa9\\xff"));
  EXPECT_THAT(text, HasSubstr("GET /computeMetadata/v1/\\u009b2J\\xfe"));
  // Looks over the whole summary for control characters that the checks above don't name.
  EXPECT_EQ(std::count_if(text.begin(), text.end(),
                          [](char c) {
                            // Newlines are exempt because the summary ends its own lines with
                            // them. The cast matters where char is signed: the bytes of the
                            // accented letter would be negative there and count as below 0x20.
                            return c != '\n' &&
                                   static_cast<unsigned char>(c) < 0x20;
                          }),
            0)
      << text;
}

TEST(Summary, CountsSpansReceivedMoreThanOnce) {
  auto recording = TraceRecording();
  // The first number is how many spans came again, the second the size of the window of span names
  // in which repeats were looked for. The heading still says 5 spans, so repeats are not added to
  // it.
  recording.duplicates = DuplicateSpans{3, 500000};
  EXPECT_THAT(RenderSummary(recording),
              HasSubstr("== Traces (2 traces, 5 spans)\n"
                        "  (3 spans received more than once, among the latest "
                        "500000 span names: resent after an answer that was "
                        "lost)\n"));
  // Without repeats the note must be absent, not shown with a zero.
  EXPECT_THAT(RenderSummary(TraceRecording()),
              Not(HasSubstr("more than once")));
}

TEST(Summary, EmptyRecording) {
  // Each section keeps its heading when it has nothing to show and says "(none)", so an empty
  // summary can't be mistaken for a cut one.
  EXPECT_EQ(RenderSummary(Recording{}),
            "== Traces (0 traces, 0 spans)\n  (none)\n\n"
            "== Time series (0 written in 0 requests)\n  (none)\n\n"
            "== Requests\n  (none)\n");
}

TEST(Summary, HasAllSections) {
  auto const text = RenderSummary(TraceRecording());
  EXPECT_THAT(text, HasSubstr("== Traces (2 traces, 5 spans)\n"));
  EXPECT_THAT(text, HasSubstr("    checkout  SERVER"));
}

// Everything the summary shows, in one recording: several traces arriving
// interleaved over batches, an orphan and its child, a span without trace or
// project, a repeated span id and a cycle, every kind and status, events
// before and after the start, monitored resources of two types (one label
// given twice), detected, boilerplate, dropped and long attributes,
// durations from nothing to days, and every section's notes and tables.
Recording RichRecording() {
  // Takes the kind as an int so that a number outside the enumeration can be used too, as gg1 does
  // with 42.
  auto span = [](std::string const& trace, std::string const& id,
                 std::string const& parent, std::string const& name, int kind,
                 absl::Duration start, absl::Duration end) {
    return MakeSpan(trace, id, parent, name,
                    static_cast<v2::Span::SpanKind>(kind), start, end);
  };
  auto set_int = [](v2::Span& s, std::string const& key, std::int64_t value) {
    (*s.mutable_attributes()->mutable_attribute_map())[key].set_int_value(
        value);
  };
  auto set_bool = [](v2::Span& s, std::string const& key, bool value) {
    (*s.mutable_attributes()->mutable_attribute_map())[key].set_bool_value(
        value);
  };
  // The time is an offset from kT0, not from the span's start. The returned pointer refers to the
  // attributes inside the span, which keeps owning them, so it must not outlive the span.
  auto add_event = [](v2::Span& s, absl::Duration at,
                      std::string const& description) {
    auto& event = *s.mutable_time_events()->add_time_event();
    *event.mutable_time() = internal::ToProtoTimestamp(kT0 + at);
    event.mutable_annotation()->mutable_description()->set_value(description);
    return event.mutable_annotation()->mutable_attributes();
  };
  // Attribute values, status messages and string points longer than 48 characters are cut and end
  // in "...". With 60, this text is cut in each of those places.
  std::string const long_text(60, 'x');
  std::string const t1 = kTrace;
  std::string const t2 = "11111111111111111111111111111111";
  std::string const t3 = "22222222222222222222222222222222";

  // From 5 ms to 1234 ms gives 1.229s. The late start also makes the event offsets below differ
  // from the times passed in.
  auto root = span(t1, "r1", "", "checkout", v2::Span::SERVER,
                   absl::Milliseconds(5), absl::Milliseconds(1234));
  root.mutable_status()->set_code(0);
  // A message is shown for errors; with code 0 the line says plain OK.
  root.mutable_status()->set_message("ignored when OK");
  auto& a = *root.mutable_attributes();
  SetString(a, "user", "bob");
  SetString(a, "note", long_text);
  // The two sides of the limit: 48 characters are shown whole, 49 are cut.
  SetString(a, "exactly.48", std::string(48, 'y'));
  SetString(a, "just.49", std::string(49, 'z'));
  set_int(root, "items", -3);
  // The largest 64-bit integer, which must be printed with all its digits.
  set_int(root, "big", 9223372036854775807);
  set_bool(root, "flag", false);
  (*a.mutable_attribute_map())["empty.value"];
  SetString(a, "wdx.example/r/wvm_instance/zone", "area-east1-b");
  SetString(a, "wdx.example/r/wvm_instance/instance_id", long_text);
  SetString(a, "wdx.example/r/generic_task/job", "x-job");
  // Differs from the previous key in the prefix alone, so both name the label job of generic_task.
  // Both are shown, as job=a-job, job=x-job; neither replaces the other.
  SetString(a, "other.example/r/generic_task/job", "a-job");
  (*a.mutable_attribute_map())["wdx.example/r/generic_task/task_id"]
      .set_int_value(7);
  // Has more parts after /r/ than a type and a label, and the next key has fewer. Neither is
  // expected anywhere in the output.
  SetString(a, "wdx.example/r/too/many/slashes", "dropped");
  SetString(a, "wdx.example/r/noslash", "dropped");
  // This and the next attributes, up to faas.name, belong on the "detected" line. Those from
  // service.name to deployment.environment are left out of the summary altogether.
  SetString(a, "cloud.region", "area-east1");
  SetString(a, "host.name", "vm-1");
  SetString(a, "k8s.pod.name", long_text);
  SetString(a, "faas.name", "fn");
  SetString(a, "service.name", "checkout");
  set_int(root, "process.pid", 4711);
  SetString(a, "telemetry.sdk.name", "opentelemetry");
  SetString(a, "otel.scope.version", "1.0");
  SetString(a, "os.type", "linux");
  SetString(a, "container.id", "c1");
  SetString(a, "deployment.environment", "test");
  // The keys are added as zeta, alpha, mid and must come out sorted as alpha, mid, zeta.
  auto* ea = add_event(root, absl::Milliseconds(7), "cache miss");
  (*ea->mutable_attribute_map())["zeta"].set_int_value(1);
  (*ea->mutable_attribute_map())["alpha"].mutable_string_value()->set_value(
      long_text);
  (*ea->mutable_attribute_map())["mid"].set_bool_value(true);
  // Lies 4 ms before the span's start at 5 ms. The plus sign is a fixed part of the line, so this
  // reads "+-4ms".
  add_event(root, absl::Milliseconds(1), "before the start");
  // A message event has no annotation to describe it, and no event line is expected for it.
  auto& message = *root.mutable_time_events()->add_time_event();
  message.mutable_message_event()->set_id(1);
  // 999 ns after the start truncates to "+0". The description has more than 48 characters, which
  // shows that the limit on attribute values does not apply to it.
  add_event(root, absl::Milliseconds(5) + absl::Nanoseconds(999),
            "a long description that the summary keeps whole, all of it");

  // Children of r1 with the same start keep their order of arrival.
  auto c1 = span(t1, "c1", "r1", "second", v2::Span::CLIENT,
                 absl::Milliseconds(20), absl::Milliseconds(20));
  // Arrives after c1 but starts 10 ms earlier, so it is listed first. Its 999 ns are less than a
  // microsecond and show as 0.
  auto c2 =
      span(t1, "c2", "r1", "first", v2::Span::INTERNAL, absl::Milliseconds(10),
           absl::Milliseconds(10) + absl::Nanoseconds(999));
  auto c3 =
      span(t1, "c3", "r1", "third", v2::Span::PRODUCER, absl::Milliseconds(20),
           absl::Milliseconds(20) + absl::Microseconds(1));
  // Without a message the brackets hold the name of the code alone: "ERROR (NOT_FOUND)".
  c3.mutable_status()->set_code(5);
  // 1234567 us and 890 ns: the nanoseconds are dropped, giving 1.234567s, where rounding would
  // give 1.234568s.
  auto c4 =
      span(t1, "c4", "r1", "fourth", v2::Span::CONSUMER, absl::Milliseconds(20),
           absl::Milliseconds(20) + absl::Microseconds(1234567) +
               absl::Nanoseconds(890));
  c4.mutable_status()->set_code(2);
  c4.mutable_status()->set_message(long_text);
  // One nanosecond short of a minute. Truncation keeps it at 59.999999s; rounding would turn it
  // into 1m.
  auto g1 = span(t1, "g1", "c2", "grandchild", v2::Span::SPAN_KIND_UNSPECIFIED,
                 absl::Milliseconds(11),
                 absl::Milliseconds(11) + absl::Seconds(59) +
                     absl::Microseconds(999999) + absl::Nanoseconds(999));
  g1.mutable_status()->set_code(14);
  g1.mutable_status()->set_message("try again");
  auto gg1 =
      span(t1, "gg1", "g1", "great-grandchild", 42, absl::Milliseconds(12),
           absl::Milliseconds(12) + absl::Hours(1) + absl::Milliseconds(500));
  // 99 is no canonical status code, so it is shown by number, and the unknown kind 42 leaves its
  // column blank.
  gg1.mutable_status()->set_code(99);
  // Hours are not gathered into days: this shows as 25h3m7.000001s.
  auto ggg1 = span(t1, "ggg1", "gg1", "deepest", v2::Span::INTERNAL,
                   absl::Milliseconds(13),
                   absl::Milliseconds(13) + absl::Hours(25) + absl::Minutes(3) +
                       absl::Seconds(7) + absl::Microseconds(1));
  // From 30 ms back to 28.5 ms; the negative duration is shown as -1.5ms rather than as zero.
  auto back = span(t1, "b1", "r1", "ends before it starts", v2::Span::INTERNAL,
                   absl::Milliseconds(30), absl::Microseconds(28500));
  auto far =
      span(t1, "f1", "r1", "far", v2::Span::INTERNAL, absl::Milliseconds(40),
           absl::Milliseconds(40) + absl::Hours(24 * 400));
  auto micro =
      span(t1, "m1", "r1", "micro", v2::Span::INTERNAL, absl::Milliseconds(50),
           absl::Milliseconds(50) + absl::Microseconds(999));
  // A second span with the id r1: a root of its own, and the children of r1
  // are shown only under the first.
  auto again = span(t1, "r1", "", "checkout again", v2::Span::SERVER,
                    absl::Milliseconds(6), absl::Milliseconds(7));
  // A span that is its own parent is shown once, under the span with its id.
  auto self = span(t1, "m1", "m1", "own parent", v2::Span::INTERNAL,
                   absl::Milliseconds(51), absl::Milliseconds(52));
  // Two spans that are each other's parent belong to no tree.
  auto loop1 = span(t1, "l1", "l2", "loop one", v2::Span::INTERNAL,
                    absl::Milliseconds(60), absl::Milliseconds(61));
  // Neither loop span can be reached from a root, so they have no line, yet the heading counts
  // them: 15 spans for 13 lines.
  auto loop2 = span(t1, "l2", "l1", "loop two", v2::Span::INTERNAL,
                    absl::Milliseconds(62), absl::Milliseconds(63));

  // Starts at 2 s and arrives before early_orphan, which starts at 1 s and is still listed first:
  // roots are ordered by start time, like children.
  auto orphan = span(t2, "o1", "gone", "orphan", v2::Span::CLIENT,
                     absl::Seconds(2), absl::Seconds(3));
  auto orphan_child = span(t2, "o2", "o1", "orphan's child", v2::Span::INTERNAL,
                           absl::Seconds(2), absl::Milliseconds(2500));
  // Zero must still be shown as n=0; it is a value, not an absent one.
  set_int(orphan_child, "n", 0);
  auto early_orphan = span(t2, "o3", "lost", "early orphan", v2::Span::SERVER,
                           absl::Seconds(1), absl::Seconds(1));

  // Its name holds no trace or project, so it gets a block whose heading leaves both empty. With
  // no times set, its duration is 0.
  v2::Span nameless;
  nameless.set_name("not-a-resource-name");
  nameless.set_span_id("n1");
  nameless.mutable_display_name()->set_value("");
  auto other_project = span(t3, "p1", "", "elsewhere", v2::Span::SERVER,
                            -absl::Seconds(1), absl::ZeroDuration());
  // The heading of this trace shows p2 although its other spans name p1; this span is the first of
  // the trace to arrive.
  other_project.set_name("projects/p2/traces/" + t3 + "/spans/p1");
  // Times at the ends of the range, and durations that round toward zero.
  auto extreme = [&](std::string const& id, std::int64_t start,
                     std::int64_t end) {
    auto s = span(t3, id, "", "extreme " + id, v2::Span::INTERNAL,
                  absl::ZeroDuration(), absl::ZeroDuration());
    // Replaces the times with seconds counted from the Unix epoch instead of from kT0. The
    // nanoseconds stay zero because kT0 is a whole second.
    s.mutable_start_time()->set_seconds(start);
    s.mutable_end_time()->set_seconds(end);
    return s;
  };
  auto constexpr kMax = std::numeric_limits<std::int64_t>::max();
  auto constexpr kMin = std::numeric_limits<std::int64_t>::min();
  // The distance between the two ends doesn't fit an absl::Duration, which saturates instead of
  // wrapping, so this shows as inf and the reverse as -inf.
  auto forever = extreme("e1", kMin, kMax);
  auto never = extreme("e2", kMax, kMin);
  // Still fits: 9223372036854775807 seconds are 2562047788015215h30m7s. The negative end goes one
  // second further, to 8s.
  auto longest = extreme("e3", 0, kMax);
  auto shortest = extreme("e4", 0, kMin);
  // -999 ns truncates toward zero and must show as 0 without a minus sign. In the same way the
  // -1500 ns of the next span become -1us, not -2us.
  auto almost = span(t3, "e5", "p1", "almost nothing", v2::Span::INTERNAL,
                     absl::ZeroDuration(), -absl::Nanoseconds(999));
  auto back_micro = span(t3, "e6", "p1", "back", v2::Span::INTERNAL,
                         absl::ZeroDuration(), -absl::Nanoseconds(1500));

  Recording recording;
  // The first span of each trace decides the order of the blocks: c1, orphan_child and nameless
  // here, then other_project in the second batch.
  v2::BatchWriteSpansRequest b1;
  for (auto const* s : {&c1, &orphan_child, &g1, &c2, &nameless, &loop1}) {
    *b1.add_spans() = *s;
  }
  v2::BatchWriteSpansRequest b2;
  for (auto const* s : {&c3, &c4, &root, &other_project, &orphan, &gg1}) {
    *b2.add_spans() = *s;
  }
  v2::BatchWriteSpansRequest b3;
  // The three batches hold 6 + 6 + 14 = 26 spans. With the 1234 earlier ones the heading says
  // 1260.
  for (auto const* s :
       {&ggg1, &back, &far, &micro, &again, &self, &loop2, &early_orphan,
        &forever, &never, &longest, &shortest, &almost, &back_micro}) {
    *b3.add_spans() = *s;
  }
  recording.span_batches = {b1, b2, b3};

  // Replaces the zone that Series set, so that the list of monitored resources has two entries of
  // one type.
  auto series = [](std::string const& type, std::string const& zone,
                   absl::Duration end) {
    auto ts = Series(type, end);
    (*ts.mutable_resource()->mutable_labels())["zone"] = zone;
    return ts;
  };
  auto counter = series("workload/requests", "z1", absl::Seconds(2));
  (*counter.mutable_metric()->mutable_labels())["route"] = "/cart";
  (*counter.mutable_metric()->mutable_labels())["method"] = "GET";
  counter.set_value_type(wendax::api::MetricDescriptor::INT64);
  counter.mutable_points(0)->mutable_value()->set_int64_value(-12);
  // Copied once the labels are set, so that it belongs to the same series as counter. It ends a
  // second earlier and is written later, so the row must keep -12 and count 2 writes.
  auto older = counter;
  *older.mutable_points(0)->mutable_interval()->mutable_end_time() =
      internal::ToProtoTimestamp(kT0 + absl::Seconds(1));
  older.mutable_points(0)->mutable_value()->set_int64_value(99);
  auto gauge = series("workload/temperature", "z2", absl::Seconds(1));
  gauge.set_metric_kind(wendax::api::MetricDescriptor::GAUGE);
  gauge.set_value_type(wendax::api::MetricDescriptor::DOUBLE);
  gauge.mutable_points(0)->mutable_value()->set_double_value(21.125);
  auto text = series("workload/version", "z1", absl::Seconds(1));
  text.set_value_type(wendax::api::MetricDescriptor::STRING);
  text.mutable_points(0)->mutable_value()->set_string_value(long_text);
  auto up = series("workload/up", "z1", absl::Seconds(1));
  up.set_value_type(wendax::api::MetricDescriptor::BOOL);
  up.mutable_points(0)->mutable_value()->set_bool_value(true);
  auto latency = series("workload/latency", "z1", absl::Seconds(1));
  latency.set_value_type(wendax::api::MetricDescriptor::DISTRIBUTION);
  auto& d =
      *latency.mutable_points(0)->mutable_value()->mutable_distribution_value();
  d.set_count(3);
  d.set_mean(0.1);
  // A series with no resource, point or value type still gets a row, with "-" as its value and
  // "(none)" as its resource.
  auto bare = Series("workload/bare", absl::Seconds(1));
  bare.clear_resource();
  bare.clear_points();

  TimeSeriesWrite w1{"CreateTimeSeries", {}};
  *w1.request.add_time_series() = counter;
  *w1.request.add_time_series() = gauge;
  // Comes through another method than the first write, yet series are matched across the two.
  TimeSeriesWrite w2{"CreateServiceTimeSeries", {}};
  *w2.request.add_time_series() = older;
  *w2.request.add_time_series() = text;
  *w2.request.add_time_series() = up;
  *w2.request.add_time_series() = latency;
  *w2.request.add_time_series() = bare;
  recording.time_series = {w1, w2};

  recording.requests = {
      {kT0, Endpoint::kTrace, "BatchWriteSpans", StatusCode::kOk, 6,
       TokenState::kValid},
      {kT0, Endpoint::kMetrics, "CreateTimeSeries", StatusCode::kOk, 2,
       TokenState::kValid},
      {kT0, Endpoint::kMetadata, "GET /computeMetadata/v1/project/project-id",
       StatusCode::kNotFound, 0},
      {kT0, Endpoint::kTrace, "BatchWriteSpans", StatusCode::kResourceExhausted,
       6, TokenState::kValid},
      {kT0, Endpoint::kUnserved,
       "wendax.iam.v3.PolicyBindings/GetPolicyBinding",
       StatusCode::kUnauthenticated, 0, TokenState::kMissing},
  };
  recording.earlier.spans = 1234;
  // Added to what is kept: 2 + 5 + 10 = 17 series, in 2 + 1 = 3 requests.
  recording.earlier.time_series = 10;
  recording.earlier.time_series_writes = 1;
  // For BatchWriteSpans, OK is 1 + 7 = 8, and with one RESOURCE_EXHAUSTED and two UNAVAILABLE
  // there are 11 requests. Tokens come to the same total: 2 + 7 valid, 1 expired and 1 missing. OK
  // is listed first although UNAVAILABLE is given first here.
  recording.earlier.requests = {
      {Endpoint::kTrace,
       "BatchWriteSpans",
       {{StatusCode::kUnavailable, 2}, {StatusCode::kOk, 7}},
       {7, 1, 0, 1}},
      {Endpoint::kMetadata, "GET (other paths)", {{StatusCode::kOk, 1}}},
  };
  return recording;
}

TEST(Summary, RichRecordingIsRenderedExactly) {
  // Column widths follow the longest cell, so a longer method, label or value in RichRecording
  // moves the columns of the whole table. Methods with earlier requests come before those seen in
  // the kept ones alone.
  EXPECT_EQ(RenderSummary(RichRecording()), R"(== Traces (4 traces, 1260 spans)
  (1234 earlier spans counted but no longer kept; the traces below are the latest)
  trace 0af7651916cd43dd8448eb211c80319c  project p1  15 spans
    checkout  SERVER  1.229s  OK  {big=9223372036854775807, empty.value=, exactly.48=yyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyy, flag=false, items=-3, just.49=zzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzz..., note=xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx..., user=bob}
      resource generic_task {job=a-job, job=x-job, task_id=7}
      resource wvm_instance {instance_id=xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx..., zone=area-east1-b}
      detected {cloud.region=area-east1, faas.name=fn, host.name=vm-1, k8s.pod.name=xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx...}
      event +2ms "cache miss" {alpha=xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx..., mid=true, zeta=1}
      event +-4ms "before the start"
      event +0 "a long description that the summary keeps whole, all of it"
      first  INTERNAL  0  UNSET
        grandchild  UNSPECIFIED  59.999999s  ERROR (UNAVAILABLE: try again)
          great-grandchild    1h0.5s  ERROR (UNEXPECTED_STATUS_CODE=99)
            deepest  INTERNAL  25h3m7.000001s  UNSET
      second  CLIENT  0  UNSET
      third  PRODUCER  1us  ERROR (NOT_FOUND)
      fourth  CONSUMER  1.234567s  ERROR (UNKNOWN: xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx...)
      ends before it starts  INTERNAL  -1.5ms  UNSET
      far  INTERNAL  9600h  UNSET
      micro  INTERNAL  999us  UNSET
        own parent  INTERNAL  1ms  UNSET
    checkout again  SERVER  1ms  UNSET
  trace 11111111111111111111111111111111  project p1  3 spans
    early orphan  SERVER  0  UNSET  (parent lost not received)
    orphan  CLIENT  1s  UNSET  (parent gone not received)
      orphan's child  INTERNAL  500ms  UNSET  {n=0}
  trace   project   1 span
      UNSPECIFIED  0  UNSET
  trace 22222222222222222222222222222222  project p2  7 spans
    extreme e1  INTERNAL  inf  UNSET
    extreme e3  INTERNAL  2562047788015215h30m7s  UNSET
    extreme e4  INTERNAL  -2562047788015215h30m8s  UNSET
    elsewhere  SERVER  1s  UNSET
      almost nothing  INTERNAL  0  UNSET
      back  INTERNAL  -1us  UNSET
    extreme e2  INTERNAL  -inf  UNSET

== Time series (17 written in 3 requests)
  (1 earlier request counted but no longer kept; LATEST and WRITES cover the latest)
  METRIC TYPE           LABELS                     KIND        VALUE TYPE              LATEST                                            WRITES  RESOURCE
  workload/requests     {method=GET, route=/cart}  CUMULATIVE  INT64                   -12                                               2       wvm_instance
  workload/temperature  {}                         GAUGE       DOUBLE                  21.125                                            1       wvm_instance
  workload/version      {}                         CUMULATIVE  STRING                  xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx...  1       wvm_instance
  workload/up           {}                         CUMULATIVE  BOOL                    true                                              1       wvm_instance
  workload/latency      {}                         CUMULATIVE  DISTRIBUTION            count=3 mean=0.1                                  1       wvm_instance
  workload/bare         {}                         CUMULATIVE  VALUE_TYPE_UNSPECIFIED  -                                                 1       (none)
  monitored resources:
    wvm_instance {zone=z1}
    wvm_instance {zone=z2}
    (none) {}

== Requests
  METHOD                                         REQUESTS  ANSWERS                                    TOKENS
  BatchWriteSpans                                11        OK 8, RESOURCE_EXHAUSTED 1, UNAVAILABLE 2  valid 9, expired 1, missing 1
  GET (other paths)                              1         OK 1                                       -
  CreateTimeSeries                               1         OK 1                                       valid 1
  GET /computeMetadata/v1/project/project-id     1         NOT_FOUND 1                                -
  wendax.iam.v3.PolicyBindings/GetPolicyBinding  1         UNAUTHENTICATED 1                          missing 1
)");
}

// Durations are written as Abseil writes them, truncated to microseconds,
// whatever their size and sign.
TEST(Summary, DurationsAsAbseilWritesThem) {
  // Values on both sides of each change of unit (us, ms, s, m, h), since that is where a formatter
  // is most likely to differ from Abseil's.
  std::vector<absl::Duration> durations = {
      absl::ZeroDuration(),
      absl::Nanoseconds(999),
      absl::Microseconds(1),
      absl::Nanoseconds(1999),
      absl::Microseconds(999),
      absl::Milliseconds(1),
      absl::Microseconds(1001),
      absl::Microseconds(10100),
      absl::Microseconds(999999),
      absl::Seconds(1),
      absl::Microseconds(1000001),
      absl::Microseconds(59999999),
      absl::Minutes(1),
      absl::Minutes(1) + absl::Microseconds(1),
      absl::Hours(1),
      absl::Hours(1) + absl::Minutes(1),
      absl::Hours(1) + absl::Seconds(1),
      absl::Hours(25) + absl::Minutes(59) + absl::Microseconds(59999999),
      absl::Hours(999999) + absl::Nanoseconds(999999),
      absl::Hours(1000000),
      absl::Hours(1000000) + absl::Microseconds(1500),
      absl::Hours(123456789) + absl::Nanoseconds(1),
  };
  // And a spread of sizes, each with a part of a microsecond.
  for (std::int64_t ns = 7; ns < std::int64_t{1} << 61; ns = ns * 3 + 1) {
    // The steps run 7, 22, 67 and so on. The bound of 2^61 keeps ns * 3 + 1 below 2^63, so the
    // last step can't overflow.
    durations.push_back(absl::Nanoseconds(ns));
  }
  // The size is read once before the loop, because the loop appends to the same vector and would
  // otherwise never reach its end.
  for (std::size_t i = 0, n = durations.size(); i != n; ++i) {
    durations.push_back(-durations[i]);
  }
  // Starts exactly at kT0, so the offset shown for an event at kT0 + d is d itself. One span with
  // many events tests all the durations in a single rendering.
  auto span = MakeSpan(kTrace, "a1", "", "s", v2::Span::INTERNAL,
                       absl::ZeroDuration(), absl::ZeroDuration());
  for (auto d : durations) {
    auto& event = *span.mutable_time_events()->add_time_event();
    *event.mutable_time() = internal::ToProtoTimestamp(kT0 + d);
    event.mutable_annotation()->mutable_description()->set_value("e");
  }
  Recording recording;
  recording.span_batches.emplace_back();
  *recording.span_batches.back().add_spans() = span;
  std::vector<std::string> const lines =
      absl::StrSplit(RenderTraces(recording), '\n');
  // Three more than the events: the trace line, the span line and the empty piece after the final
  // newline, which this split keeps.
  ASSERT_EQ(lines.size(), durations.size() + 3);
  for (std::size_t i = 0; i != durations.size(); ++i) {
    // Trunc rounds toward zero, so negative durations lose their part of a microsecond just as
    // positive ones do.
    auto const expected =
        absl::FormatDuration(absl::Trunc(durations[i], absl::Microseconds(1)));
    // The first event is on the third line, hence i + 2. The plus sign stands before negative
    // durations as well.
    EXPECT_EQ(lines[i + 2], absl::StrCat("      event +", expected, " \"e\""))
        << "for " << absl::FormatDuration(durations[i]);
  }
}

}  // namespace
}  // namespace emulator
WENDAX_CLOUD_INLINE_NAMESPACE_END
}  // namespace cloud
}  // namespace wendax
