#include "emulator/recorder.h"
#include <google/protobuf/util/json_util.h>
#include <nlohmann/json.hpp>
#include <utility>

namespace wendax {
namespace cloud {
WENDAX_CLOUD_INLINE_NAMESPACE_BEGIN
namespace emulator {
namespace {

std::string ToJson(google::protobuf::Message const& message) {
  std::string out;
  // Serialising a well-formed message cannot fail; an empty object keeps the
  // line valid if it ever does.
  if (!google::protobuf::util::MessageToJsonString(message, &out).ok()) {
    return "{}";
  }
  return out;
}

}  // namespace

std::size_t Recording::Count(Endpoint endpoint) const {
  std::size_t n = 0;
  for (auto const& r : requests) n += r.endpoint == endpoint ? 1 : 0;
  return n;
}

std::size_t Recording::Count(Endpoint endpoint, StatusCode code) const {
  std::size_t n = 0;
  for (auto const& r : requests) {
    n += r.endpoint == endpoint && r.answer == code ? 1 : 0;
  }
  return n;
}

std::size_t Recording::SpanCount() const {
  std::size_t n = 0;
  for (auto const& b : span_batches) n += b.spans_size();
  return n;
}

std::size_t Recording::TimeSeriesCount() const {
  std::size_t n = 0;
  for (auto const& w : time_series) n += w.request.time_series_size();
  return n;
}

Recorder::Recorder(std::unique_ptr<std::ostream> json_lines)
    : json_lines_(std::move(json_lines)) {}

void Recorder::RecordSpans(
    wendax::devtools::spanvault::v2::BatchWriteSpansRequest const& request,
    StatusCode answer) {
  RequestRecord record{absl::Now(), Endpoint::kTrace, "BatchWriteSpans", answer,
                       static_cast<std::size_t>(request.spans_size())};
  auto json = json_lines_ ? JsonLine(record, "request", ToJson(request)) : "";
  std::lock_guard<std::mutex> lk(mu_);
  if (answer == StatusCode::kOk) recording_.span_batches.push_back(request);
  Add(std::move(record), json);
}

void Recorder::RecordTimeSeries(
    std::string const& method,
    wendax::monitoring::v3::CreateTimeSeriesRequest const& request,
    StatusCode answer) {
  RequestRecord record{absl::Now(), Endpoint::kMetrics, method, answer,
                       static_cast<std::size_t>(request.time_series_size())};
  auto json = json_lines_ ? JsonLine(record, "request", ToJson(request)) : "";
  std::lock_guard<std::mutex> lk(mu_);
  if (answer == StatusCode::kOk) {
    recording_.time_series.push_back(TimeSeriesWrite{method, request});
  }
  Add(std::move(record), json);
}

void Recorder::RecordMetadata(std::string const& target, int http_status,
                              StatusCode answer) {
  RequestRecord record{absl::Now(), Endpoint::kMetadata, "GET " + target,
                       answer, 0};
  auto json = json_lines_
                  ? JsonLine(record, "httpStatus", std::to_string(http_status))
                  : "";
  std::lock_guard<std::mutex> lk(mu_);
  Add(std::move(record), json);
}

void Recorder::Add(RequestRecord record, std::string const& json) {
  recording_.requests.push_back(std::move(record));
  if (json_lines_) *json_lines_ << json << std::endl;
  cv_.notify_all();
}

Recording Recorder::Snapshot() const {
  std::lock_guard<std::mutex> lk(mu_);
  return recording_;
}

bool Recorder::WaitFor(std::function<bool(Recording const&)> const& done,
                       std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lk(mu_);
  return cv_.wait_for(lk, timeout, [&] { return done(recording_); });
}

std::string JsonLine(RequestRecord const& record,
                     std::string const& details_key,
                     std::string const& details_json) {
  nlohmann::ordered_json line;
  line["time"] =
      absl::FormatTime(absl::RFC3339_full, record.time, absl::UTCTimeZone());
  line["endpoint"] = ToString(record.endpoint);
  line["method"] = record.method;
  line["status"] = StatusCodeToString(record.answer);
  line[details_key] = nlohmann::ordered_json::parse(details_json, nullptr,
                                                    /*allow_exceptions=*/false);
  // Paths of metadata requests are whatever the client sent; bytes that are
  // not UTF-8 are replaced rather than failing the line.
  return line.dump(-1, ' ', false,
                   nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace emulator
WENDAX_CLOUD_INLINE_NAMESPACE_END
}  // namespace cloud
}  // namespace wendax
