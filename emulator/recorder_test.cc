// Tests of the recorder: what it keeps, what it only counts, and its JSON Lines
// output.
#include "emulator/recorder.h"
#include <gmock/gmock.h>
#include <google/protobuf/util/json_util.h>
#include <google/protobuf/util/message_differencer.h>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>
#include "absl/strings/str_cat.h"
#include "emulator/summary.h"

namespace wendax {
namespace cloud {
// Feeds requests built by two small message factories into recorders and compares the counts, the
// kept messages, the JSON Lines and the rendered summary with totals worked out by hand. Each test
// builds a recorder of its own, so no state passes between tests. Tests of the bounds shrink
// `RecorderLimits` until a handful of requests passes them, then check that kept plus earlier
// still adds up to everything sent. Results are read from a `Snapshot()`, a copy that later
// requests do not change. Where the stream itself is read, `Flush()` has to come first, because
// another thread writes it.
WENDAX_CLOUD_INLINE_NAMESPACE_BEGIN
namespace emulator {
namespace {

namespace v2 = ::wendax::devtools::spanvault::v2;
namespace v3 = ::wendax::monitoring::v3;
using ::google::protobuf::util::MessageDifferencer;
using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::SizeIs;

// Every span lies in trace "00", so a summary of any number of these batches shows a single trace.
// Equal indexes give equal names: Spans(2) followed by Spans(3) repeats spans 0 and 1, which the
// duplicate count relies on.
v2::BatchWriteSpansRequest Spans(int n) {
  v2::BatchWriteSpansRequest request;
  request.set_name("projects/p1");
  for (int i = 0; i != n; ++i) {
    auto& span = *request.add_spans();
    span.set_name("projects/p1/traces/00/spans/0" + std::to_string(i));
    span.mutable_display_name()->set_value("span " + std::to_string(i));
  }
  return request;
}

// The metric types run from "workload/m0" to "workload/m<n-1>". The series carry neither points
// nor a resource, which is enough for tests that look at counts and types.
v3::CreateTimeSeriesRequest Series(int n) {
  v3::CreateTimeSeriesRequest request;
  request.set_name("projects/p1");
  for (int i = 0; i != n; ++i) {
    request.add_time_series()->mutable_metric()->set_type("workload/m" +
                                                          std::to_string(i));
  }
  return request;
}

TEST(Recorder, KeepsAcceptedRequestsAndCountsAll) {
  Recorder recorder;
  recorder.RecordSpans(Spans(2), StatusCode::kOk);
  // A refused request still gets a request record with its item count, but its five spans must not
  // reach `SpanCount()`, which stays at the 2 accepted ones.
  recorder.RecordSpans(Spans(5), StatusCode::kUnavailable);
  recorder.RecordTimeSeries("CreateTimeSeries", Series(3), StatusCode::kOk);
  recorder.RecordTimeSeries("CreateServiceTimeSeries", Series(1),
                            StatusCode::kInvalidArgument);
  recorder.RecordMetadata("/computeMetadata/v1/?recursive=true", 200,
                          StatusCode::kOk);

  auto const r = recorder.Snapshot();
  EXPECT_THAT(r.requests, SizeIs(5));
  EXPECT_EQ(r.Count(Endpoint::kTrace), 2);
  EXPECT_EQ(r.Count(Endpoint::kTrace, StatusCode::kUnavailable), 1);
  EXPECT_EQ(r.Count(Endpoint::kMetrics, StatusCode::kInvalidArgument), 1);
  EXPECT_EQ(r.Count(Endpoint::kMetadata, StatusCode::kOk), 1);
  EXPECT_EQ(r.SpanCount(), 2);
  EXPECT_EQ(r.TimeSeriesCount(), 3);
  ASSERT_THAT(r.time_series, SizeIs(1));
  EXPECT_EQ(r.time_series[0].method, "CreateTimeSeries");
  // Records stand in arrival order, so index 1 is the refused batch of five and index 4 the
  // metadata request, whose method is the HTTP verb, a blank and the target.
  EXPECT_EQ(r.requests[1].items, 5);
  EXPECT_EQ(r.requests[4].method, "GET /computeMetadata/v1/?recursive=true");
}

// Spans(n) names its spans 0 to n-1, so batches of it overlap.
TEST(Recorder, CountsSpansReceivedMoreThanOnceWithinItsWindow) {
  RecorderLimits limits;
  // With room for three names the window holds 0, 1 and 2 after the second accepted batch, and the
  // next new name pushes out 0.
  limits.span_names = 3;
  Recorder recorder(nullptr, limits);
  recorder.RecordSpans(Spans(2), StatusCode::kOk);           // 0 1
  recorder.RecordSpans(Spans(2), StatusCode::kUnavailable);  // not accepted
  EXPECT_EQ(recorder.Snapshot().duplicates.spans, 0);
  recorder.RecordSpans(Spans(3), StatusCode::kOk);  // 0 1 again, 2 new
  EXPECT_EQ(recorder.Snapshot().duplicates.spans, 2);
  // Spans(0) supplies the request name without spans, so that the one span added here has a name
  // that no other batch uses.
  auto more = Spans(0);
  more.add_spans()->set_name("projects/p1/traces/00/spans/other");
  recorder.RecordSpans(more, StatusCode::kOk);  // the window forgets 0
  recorder.RecordSpans(Spans(1), StatusCode::kOk);
  auto const r = recorder.Snapshot();
  // Span 0 came again, but its name had been forgotten, so the count stays at 2. The total of
  // spans is not reduced by duplicates: 2 + 3 + 1 + 1 = 7.
  EXPECT_EQ(r.duplicates.spans, 2);
  EXPECT_EQ(r.duplicates.window, 3);
  EXPECT_EQ(r.SpanCount(), 7);
}

// A request refused in part keeps the time series it wrote.
TEST(Recorder, KeepsWhatAPartlyRefusedWriteWrote) {
  Recorder recorder;
  // Two series were written out of the three requested. The different sizes show which message
  // each number comes from: `TimeSeriesCount()` follows `written`, while `items` follows the
  // request.
  auto const written = Series(2);
  recorder.RecordTimeSeries("CreateTimeSeries", Series(3),
                            StatusCode::kInvalidArgument,
                            TokenState::kNotChecked, &written);
  auto const r = recorder.Snapshot();
  EXPECT_EQ(r.Count(Endpoint::kMetrics, StatusCode::kInvalidArgument), 1);
  EXPECT_EQ(r.TimeSeriesCount(), 2);
  EXPECT_EQ(r.requests[0].items, 3);
}

TEST(Recorder, WritesOneJsonLinePerRequest) {
  auto stream = std::make_unique<std::ostringstream>();
  // Taken before the stream is moved into the recorder. Moving the `unique_ptr` hands over
  // ownership but leaves the stream where it is, so the reference holds for as long as the
  // recorder lives.
  auto& out = *stream;
  Recorder recorder(std::move(stream));
  auto const spans = Spans(2);
  recorder.RecordSpans(spans, StatusCode::kOk);
  recorder.RecordTimeSeries("CreateTimeSeries", Series(1),
                            StatusCode::kUnavailable);
  // The byte 0xff is not valid UTF-8 and 0x1b is a control character. Either one left raw in a
  // JSON string would make the parser below throw.
  recorder.RecordMetadata("/computeMetadata/v1/\xff\x1b[2J", 403,
                          StatusCode::kPermissionDenied);
  // The lines are written by another thread. Reading `out` before this returns could miss lines
  // and would race with the writer; nothing is recorded afterwards, so the stream is at rest.
  recorder.Flush();

  std::istringstream lines(out.str());
  std::vector<nlohmann::json> parsed;
  for (std::string line; std::getline(lines, line);) {
    parsed.push_back(nlohmann::json::parse(line));
  }
  ASSERT_THAT(parsed, SizeIs(3));
  EXPECT_EQ(parsed[0]["endpoint"], "trace");
  EXPECT_EQ(parsed[0]["method"], "BatchWriteSpans");
  EXPECT_EQ(parsed[0]["status"], "OK");
  EXPECT_TRUE(parsed[0]["time"].is_string());
  // Reading the logged request back into a message checks that its JSON form loses nothing,
  // without tying the test to the layout of the text.
  v2::BatchWriteSpansRequest round_trip;
  ASSERT_TRUE(google::protobuf::util::JsonStringToMessage(
                  parsed[0]["request"].dump(), &round_trip)
                  .ok());
  EXPECT_TRUE(MessageDifferencer::Equals(round_trip, spans));

  // The refused write appears with its whole request, unlike in the recording, which keeps
  // accepted messages only. Protobuf's JSON form turns `time_series` into "timeSeries".
  EXPECT_EQ(parsed[1]["status"], "UNAVAILABLE");
  EXPECT_EQ(parsed[1]["request"]["timeSeries"][0]["metric"]["type"],
            "workload/m0");
  EXPECT_EQ(parsed[2]["endpoint"], "metadata");
  EXPECT_EQ(parsed[2]["httpStatus"], 403);
  // The path as the client chose it, escaped.
  EXPECT_EQ(parsed[2]["method"], "GET /computeMetadata/v1/\\xff\\x1b[2J");
}

TEST(Recorder, KeepsTheLatestRequestsAndCountsTheEarlierOnes) {
  RecorderLimits limits;
  // Five accepted batches of 2 spans make 10, of which the latest 4 fit and 6 leave. Two writes of
  // 2 series make 4, more than 3, so the first write leaves.
  limits.spans = 4;
  limits.time_series = 3;
  limits.requests = 3;
  limits.methods = 3;
  Recorder recorder(nullptr, limits);
  for (int i = 0; i != 5; ++i) {
    recorder.RecordSpans(Spans(2), StatusCode::kOk,
                         i < 3 ? TokenState::kValid : TokenState::kMissing);
  }
  recorder.RecordSpans(Spans(7), StatusCode::kUnavailable,
                       TokenState::kExpired);
  recorder.RecordTimeSeries("CreateTimeSeries", Series(2), StatusCode::kOk);
  recorder.RecordTimeSeries("CreateTimeSeries", Series(2), StatusCode::kOk);
  for (int i = 0; i != 4; ++i) {
    recorder.RecordMetadata("/p" + std::to_string(i), 404,
                            StatusCode::kNotFound);
  }
  recorder.RecordMetadata("/p0", 200, StatusCode::kOk);

  auto const r = recorder.Snapshot();
  // Whole requests only within the limits, the latest one always.
  EXPECT_THAT(r.span_batches, SizeIs(2));
  EXPECT_THAT(r.time_series, SizeIs(1));
  // Of the 13 requests the last three stay: /p2, /p3 and the second /p0. The ten that left use up
  // the three method places with BatchWriteSpans, CreateTimeSeries and GET /p0, so /p1 falls under
  // the other paths.
  EXPECT_THAT(r.requests, SizeIs(3));
  EXPECT_EQ(r.requests.back().method, "GET /p0");
  // The counts cover everything.
  EXPECT_EQ(r.SpanCount(), 10);
  EXPECT_EQ(r.TimeSeriesCount(), 4);
  EXPECT_EQ(r.Count(Endpoint::kTrace), 6);
  EXPECT_EQ(r.Count(Endpoint::kTrace, StatusCode::kUnavailable), 1);
  EXPECT_EQ(r.Count(Endpoint::kMetrics, StatusCode::kOk), 2);
  EXPECT_EQ(r.Count(Endpoint::kMetadata, StatusCode::kNotFound), 4);

  auto const summary = RenderSummary(r);
  // The trace count comes from the batches still kept, while the span count includes those that
  // left: 4 kept + 6 earlier = 10.
  EXPECT_THAT(summary, HasSubstr("== Traces (1 trace, 10 spans)\n"
                                 "  (6 earlier spans counted but no longer "
                                 "kept; the traces below are the latest)\n"));
  EXPECT_THAT(summary, HasSubstr("== Time series (4 written in 2 requests)\n"
                                 "  (1 earlier request counted but no longer "
                                 "kept; LATEST and WRITES cover the latest)"));
  // Client-chosen paths beyond the method limit are counted together.
  EXPECT_THAT(summary, ContainsRegex("BatchWriteSpans +6 +OK 5, UNAVAILABLE 1 "
                                     "+valid 3, expired 1, missing 2\n"));
  // One of these two requests left the window and the other is still in it, so the row shows that
  // both sources are merged by method. Answers are listed in alphabetical order.
  EXPECT_THAT(summary, ContainsRegex("GET /p0 +2 +NOT_FOUND 1, OK 1"));
  EXPECT_THAT(summary, ContainsRegex("GET \\(other paths\\) +1 +NOT_FOUND 1"));
}

// Calls to services the emulator does not serve are counted by method and
// token; the client chooses the method, so its length and the number of
// distinct ones are bounded like metadata paths.
TEST(Recorder, CountsUnservedCallsByMethodAndToken) {
  RecorderLimits limits;
  // With one record kept, the first four calls are reduced to counts. Get and List take the two
  // method places, which leaves Other for the shared row.
  limits.requests = 1;
  limits.methods = 2;
  Recorder recorder(nullptr, limits);
  auto const p = std::string("wendax.iam.v3.PolicyBindings/");
  recorder.RecordUnserved(p + "Get", StatusCode::kUnauthenticated,
                          TokenState::kMissing);
  recorder.RecordUnserved(p + "Get", StatusCode::kUnimplemented,
                          TokenState::kValid);
  recorder.RecordUnserved(p + "List", StatusCode::kUnimplemented,
                          TokenState::kUnknown);
  recorder.RecordUnserved(p + "Other", StatusCode::kUnimplemented,
                          TokenState::kValid);
  recorder.RecordUnserved(p + std::string(1000, 'x'),
                          StatusCode::kUnimplemented, TokenState::kValid);
  auto const r = recorder.Snapshot();
  EXPECT_EQ(r.Count(Endpoint::kUnserved), 5);
  ASSERT_THAT(r.requests, SizeIs(1));
  // The last call is the one still kept whole, and its method of over 1000 characters has been cut
  // to exactly the limit.
  EXPECT_EQ(r.requests.back().method.size(), kMaxRecordedTargetSize);
  auto const text = RenderRequests(r);
  EXPECT_THAT(text, ContainsRegex(p + "Get +2 +UNAUTHENTICATED 1, "
                                      "UNIMPLEMENTED 1 +valid 1, missing 1\n"));
  EXPECT_THAT(text, ContainsRegex(p + "List +1 +UNIMPLEMENTED 1 +unknown 1\n"));
  EXPECT_THAT(text, ContainsRegex(
                        "\\(other methods\\) +1 +UNIMPLEMENTED 1 +valid 1\n"));
}

// The memory of a copy of `message`, as the recorder keeps it.
template <typename Message>
std::size_t Occupied(Message const& message) {
  // `SpaceUsedLong()` counts allocated memory, which can depend on how a message was built.
  // Assigning to an empty message gives the figure for a copy rather than for the original, whose
  // fields were added one at a time.
  Message copy;
  copy = message;
  return copy.SpaceUsedLong();
}

TEST(Recorder, TheByteBoundEvictsTheOldestOfEitherKind) {
  auto const spans = Spans(2);
  auto const series = Series(2);
  // The bound counts memory, which for small spans is several times their
  // serialized size.
  auto const span_bytes = Occupied(spans);
  auto const series_bytes = Occupied(series);
  EXPECT_GT(span_bytes, 2 * spans.ByteSizeLong());
  RecorderLimits limits;
  // Room for exactly two batches and one write. Reaching the bound evicts nothing; only passing it
  // does.
  limits.bytes = 2 * span_bytes + series_bytes;
  Recorder recorder(nullptr, limits);
  recorder.RecordSpans(spans, StatusCode::kOk);
  recorder.RecordTimeSeries("CreateTimeSeries", series, StatusCode::kOk);
  recorder.RecordSpans(spans, StatusCode::kOk);
  auto r = recorder.Snapshot();
  EXPECT_EQ(r.bytes, limits.bytes);
  EXPECT_EQ(r.earlier.accepted_requests, 0);
  // One more batch: the first batch leaves, not the older time series.
  recorder.RecordSpans(spans, StatusCode::kOk);
  r = recorder.Snapshot();
  EXPECT_THAT(r.span_batches, SizeIs(2));
  EXPECT_THAT(r.time_series, SizeIs(1));
  EXPECT_EQ(r.bytes, limits.bytes);
  EXPECT_EQ(r.earlier.bytes, span_bytes);
  // Then the time series write, the oldest now.
  recorder.RecordSpans(spans, StatusCode::kOk);
  r = recorder.Snapshot();
  EXPECT_THAT(r.time_series, SizeIs(0));
  EXPECT_EQ(r.earlier.time_series_writes, 1);
  // Not an equality: three batches and the write exceed the bound, and once the write has left, a
  // batch has to go too if it is larger than the write was. The sum of kept and evicted bytes
  // holds in both cases.
  EXPECT_LE(r.bytes, limits.bytes);
  EXPECT_EQ(r.bytes + r.earlier.bytes, 4 * span_bytes + series_bytes);
  EXPECT_EQ(r.SpanCount(), 8);
  // Refused requests take no room.
  auto const evicted = r.earlier.accepted_requests;
  recorder.RecordSpans(spans, StatusCode::kUnavailable);
  r = recorder.Snapshot();
  EXPECT_EQ(r.earlier.accepted_requests, evicted);
  EXPECT_THAT(RenderSummary(r),
              HasSubstr(absl::StrCat("\n== Evicted\n  ", evicted,
                                     " accepted requests (")));

  // A request larger than the bound alone still stays, as the latest.
  limits.bytes = span_bytes / 2;
  Recorder small(nullptr, limits);
  small.RecordSpans(spans, StatusCode::kOk);
  small.RecordSpans(spans, StatusCode::kOk);
  r = small.Snapshot();
  // Each batch alone is twice the bound. The second pushes out the first but stays itself, so the
  // kept bytes may exceed the limit by one request.
  EXPECT_THAT(r.span_batches, SizeIs(1));
  EXPECT_EQ(r.bytes, span_bytes);
}

TEST(Recorder, JsonLinesKeepArrivalOrderWhenTheWriterFallsBehind) {
  auto stream = std::make_unique<std::ostringstream>();
  auto& out = *stream;
  RecorderLimits limits;
  limits.pending_lines = 1;  // every producer waits for the writer
  Recorder recorder(std::move(stream), limits);
  constexpr int kThreads = 4;
  constexpr int kEach = 50;
  std::vector<std::thread> threads;
  for (int t = 0; t != kThreads; ++t) {
    threads.emplace_back([&recorder, t] {
      for (int i = 0; i != kEach; ++i) {
        recorder.RecordMetadata(
            "/t" + std::to_string(t) + "/" + std::to_string(i), 200,
            StatusCode::kOk);
      }
    });
  }
  // `Flush()` covers only what was recorded before it, so all the producers have to finish first.
  for (auto& t : threads) t.join();
  recorder.Flush();

  // One line per request, and each thread's requests in the order it made
  // them, as in the recording.
  auto const r = recorder.Snapshot();
  std::istringstream lines(out.str());
  std::size_t n = 0;
  for (std::string line; std::getline(lines, line); ++n) {
    // Stops the test before an index past the end if there are more lines than records. The
    // default limit of 50000 requests keeps all 200, so line n can be compared with record n.
    ASSERT_LT(n, r.requests.size());
    EXPECT_EQ(nlohmann::json::parse(line)["method"], r.requests[n].method);
  }
  EXPECT_EQ(n, kThreads * kEach);
}

TEST(Recorder, WaitForSeesRequestsFromOtherThreads) {
  Recorder recorder;
  std::thread writer([&] {
    for (int i = 0; i != 3; ++i)
      recorder.RecordSpans(Spans(1), StatusCode::kOk);
  });
  // The 30 seconds are only a ceiling, since the wait ends once the third span is counted. The
  // predicate runs under the recorder's lock and therefore uses its argument instead of calling
  // the recorder.
  EXPECT_TRUE(
      recorder.WaitFor([](Recording const& r) { return r.SpanCount() == 3; },
                       std::chrono::seconds(30)));
  // The check above is an EXPECT, so the join is reached even when it fails; destroying a thread
  // that was not joined would end the program.
  writer.join();
  EXPECT_FALSE(
      recorder.WaitFor([](Recording const& r) { return r.SpanCount() == 4; },
                       std::chrono::milliseconds(1)));
}

}  // namespace
}  // namespace emulator
WENDAX_CLOUD_INLINE_NAMESPACE_END
}  // namespace cloud
}  // namespace wendax
