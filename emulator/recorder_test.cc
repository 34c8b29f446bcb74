#include "emulator/recorder.h"
#include <gmock/gmock.h>
#include <google/protobuf/util/json_util.h>
#include <google/protobuf/util/message_differencer.h>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

namespace wendax {
namespace cloud {
WENDAX_CLOUD_INLINE_NAMESPACE_BEGIN
namespace emulator {
namespace {

namespace v2 = ::wendax::devtools::spanvault::v2;
namespace v3 = ::wendax::monitoring::v3;
using ::google::protobuf::util::MessageDifferencer;
using ::testing::SizeIs;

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
  EXPECT_EQ(r.requests[1].items, 5);
  EXPECT_EQ(r.requests[4].method, "GET /computeMetadata/v1/?recursive=true");
}

TEST(Recorder, WritesOneJsonLinePerRequest) {
  auto stream = std::make_unique<std::ostringstream>();
  auto& out = *stream;
  Recorder recorder(std::move(stream));
  auto const spans = Spans(2);
  recorder.RecordSpans(spans, StatusCode::kOk);
  recorder.RecordTimeSeries("CreateTimeSeries", Series(1),
                            StatusCode::kUnavailable);
  recorder.RecordMetadata("/computeMetadata/v1/\xff", 403,
                          StatusCode::kPermissionDenied);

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
  v2::BatchWriteSpansRequest round_trip;
  ASSERT_TRUE(google::protobuf::util::JsonStringToMessage(
                  parsed[0]["request"].dump(), &round_trip)
                  .ok());
  EXPECT_TRUE(MessageDifferencer::Equals(round_trip, spans));

  EXPECT_EQ(parsed[1]["status"], "UNAVAILABLE");
  EXPECT_EQ(parsed[1]["request"]["timeSeries"][0]["metric"]["type"],
            "workload/m0");
  EXPECT_EQ(parsed[2]["endpoint"], "metadata");
  EXPECT_EQ(parsed[2]["httpStatus"], 403);
}

TEST(Recorder, WaitForSeesRequestsFromOtherThreads) {
  Recorder recorder;
  std::thread writer([&] {
    for (int i = 0; i != 3; ++i)
      recorder.RecordSpans(Spans(1), StatusCode::kOk);
  });
  EXPECT_TRUE(
      recorder.WaitFor([](Recording const& r) { return r.SpanCount() == 3; },
                       std::chrono::seconds(30)));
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
