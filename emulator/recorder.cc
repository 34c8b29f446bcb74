// The emulator's recording of requests: the bounded windows, the counts of what
// left them, and the JSON Lines writer.
#include "emulator/recorder.h"
#include <google/protobuf/util/json_util.h>
#include <algorithm>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <cstdint>
#include <nlohmann/json.hpp>
#include <utility>
#include "emulator/escape.h"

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

// Turns requests into JSON Lines on its own thread, in the order in which
// they were queued. The queue is bounded: a producer that finds it full
// waits, so no line is ever lost.
class Recorder::LineWriter {
 public:
  LineWriter(std::unique_ptr<std::ostream> out, std::size_t capacity,
             std::size_t max_bytes)
      : out_(std::move(out)),
        capacity_(capacity == 0 ? 1 : capacity),
        max_bytes_(max_bytes),
        thread_([this] { Run(); }) {}

  ~LineWriter() {
    {
      std::lock_guard<std::mutex> lk(mu_);
      stop_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }

  // `request` is converted on the writer's thread; `details_json` is used
  // when it is null. `bytes` is the memory the request occupies.
  void Push(RequestRecord record, char const* details_key,
            std::unique_ptr<google::protobuf::Message> request,
            std::size_t bytes, std::string details_json) {
    std::unique_lock<std::mutex> lk(mu_);
    // A request larger than the byte bound still goes, alone.
    changed_.wait(lk, [&] {
      return queue_.empty() ||
             (queue_.size() < capacity_ && queued_bytes_ + bytes <= max_bytes_);
    });
    queue_.push_back(Item{std::move(record), details_key, std::move(request),
                          bytes, std::move(details_json)});
    queued_bytes_ += bytes;
    ++queued_;
    changed_.notify_all();
  }

  void Flush() {
    std::unique_lock<std::mutex> lk(mu_);
    auto const target = queued_;
    changed_.wait(lk, [&] { return written_ >= target; });
  }

 private:
  struct Item {
    RequestRecord record;
    char const* details_key;
    std::unique_ptr<google::protobuf::Message> request;
    std::size_t bytes;
    std::string details_json;
  };

  void Run() {
    std::unique_lock<std::mutex> lk(mu_);
    for (;;) {
      changed_.wait(lk, [&] { return stop_ || !queue_.empty(); });
      if (queue_.empty()) return;
      std::deque<Item> items;
      items.swap(queue_);
      lk.unlock();
      for (auto& item : items) {
        auto const details =
            item.request ? ToJson(*item.request) : item.details_json;
        *out_ << JsonLine(item.record, item.details_key, details) << '\n';
      }
      // Flushed whenever the queue runs dry, so that a reader of the file
      // sees each request soon after it arrived.
      out_->flush();
      // The requests count against the byte bound until they are freed.
      std::size_t bytes = 0;
      for (auto const& item : items) bytes += item.bytes;
      auto const n = items.size();
      items.clear();
      lk.lock();
      written_ += n;
      queued_bytes_ -= bytes;
      changed_.notify_all();  // room for waiting producers
    }
  }

  std::unique_ptr<std::ostream> out_;
  std::size_t const capacity_;
  std::size_t const max_bytes_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::deque<Item> queue_;
  std::size_t queued_bytes_ = 0;  // of the items taken out but not yet freed
  std::uint64_t queued_ = 0;
  std::uint64_t written_ = 0;
  bool stop_ = false;
  std::thread thread_;  // last: starts once the members above exist
};

char const* ToString(TokenState state) {
  switch (state) {
    case TokenState::kNotChecked:
      return "-";
    case TokenState::kValid:
      return "valid";
    case TokenState::kExpired:
      return "expired";
    case TokenState::kUnknown:
      return "unknown";
    case TokenState::kMissing:
      return "missing";
  }
  return "-";
}

std::size_t Recording::Count(Endpoint endpoint) const {
  std::size_t n = 0;
  for (auto const& e : earlier.requests) {
    if (e.endpoint != endpoint) continue;
    for (auto const& a : e.answers) n += a.second;
  }
  for (auto const& r : requests) n += r.endpoint == endpoint ? 1 : 0;
  return n;
}

std::size_t Recording::Count(Endpoint endpoint, StatusCode code) const {
  std::size_t n = 0;
  for (auto const& e : earlier.requests) {
    if (e.endpoint != endpoint) continue;
    for (auto const& a : e.answers) n += a.first == code ? a.second : 0;
  }
  for (auto const& r : requests) {
    n += r.endpoint == endpoint && r.answer == code ? 1 : 0;
  }
  return n;
}

std::size_t Recording::SpanCount() const {
  std::size_t n = earlier.spans;
  for (auto const& b : span_batches) n += b.spans_size();
  return n;
}

std::size_t Recording::TimeSeriesCount() const {
  std::size_t n = earlier.time_series;
  for (auto const& w : time_series) n += w.request.time_series_size();
  return n;
}

Recorder::Recorder(std::unique_ptr<std::ostream> json_lines,
                   RecorderLimits limits)
    : limits_(limits) {
  recording_.duplicates.window = limits_.span_names;
  if (json_lines) {
    lines_ = std::make_unique<LineWriter>(
        std::move(json_lines), limits_.pending_lines, limits_.pending_bytes);
  }
}

Recorder::~Recorder() = default;

template <typename Request>
std::size_t Recorder::Copy(Request const& request, StatusCode answer,
                           Request& kept,
                           std::unique_ptr<google::protobuf::Message>& line) {
  // The bounds count what a copy occupies, not its serialized size: small
  // spans take several times their size in messages, maps and strings.
  std::size_t bytes = 0;
  if (answer == StatusCode::kOk) {
    kept = request;
    bytes = kept.SpaceUsedLong();
  }
  if (lines_) {
    auto copy = std::make_unique<Request>(request);
    if (bytes == 0) bytes = copy->SpaceUsedLong();
    line = std::move(copy);
  }
  return bytes;
}

void Recorder::RecordSpans(
    wendax::devtools::spanvault::v2::BatchWriteSpansRequest const& request,
    StatusCode answer, TokenState token) {
  RequestRecord record{absl::Now(),
                       Endpoint::kTrace,
                       "BatchWriteSpans",
                       answer,
                       static_cast<std::size_t>(request.spans_size()),
                       token};
  // Copies are made before the lock is taken, and what leaves the window is
  // freed after it is released, so handlers contend only for the moves.
  wendax::devtools::spanvault::v2::BatchWriteSpansRequest copy;
  std::unique_ptr<google::protobuf::Message> line;
  auto const bytes = Copy(request, answer, copy, line);
  Recording evicted;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (lines_) lines_->Push(record, "request", std::move(line), bytes, {});
    if (answer == StatusCode::kOk && limits_.span_names != 0) {
      for (auto const& span : copy.spans()) {
        auto const h = std::hash<std::string>{}(span.name());
        if (!span_names_.insert(h).second) {
          ++recording_.duplicates.spans;
          continue;
        }
        span_name_order_.push_back(h);
        if (span_name_order_.size() > limits_.span_names) {
          span_names_.erase(span_name_order_.front());
          span_name_order_.pop_front();
        }
      }
    }
    if (answer == StatusCode::kOk) {
      kept_spans_ += copy.spans_size();
      recording_.bytes += bytes;
      kept_batches_.push_back(Kept{arrivals_++, bytes});
      recording_.span_batches.push_back(std::move(copy));
    }
    Add(std::move(record), evicted);
  }
  Free(std::move(evicted));
}

void Recorder::RecordTimeSeries(
    std::string const& method,
    wendax::monitoring::v3::CreateTimeSeriesRequest const& request,
    StatusCode answer, TokenState token,
    wendax::monitoring::v3::CreateTimeSeriesRequest const* written) {
  RequestRecord record{absl::Now(),
                       Endpoint::kMetrics,
                       method,
                       answer,
                       static_cast<std::size_t>(request.time_series_size()),
                       token};
  TimeSeriesWrite write;
  write.method = method;
  std::unique_ptr<google::protobuf::Message> line;
  auto const bytes = Copy(request, answer, write.request, line);
  // A request refused in part keeps what it did write, as an accepted write.
  auto const keep = answer == StatusCode::kOk ||
                    (written != nullptr && written->time_series_size() != 0);
  auto kept_bytes = bytes;
  if (answer != StatusCode::kOk && keep) {
    write.request = *written;
    kept_bytes = write.request.SpaceUsedLong();
  }
  Recording evicted;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (lines_) lines_->Push(record, "request", std::move(line), bytes, {});
    if (keep) {
      kept_series_ += write.request.time_series_size();
      recording_.bytes += kept_bytes;
      kept_writes_.push_back(Kept{arrivals_++, kept_bytes});
      recording_.time_series.push_back(std::move(write));
    }
    Add(std::move(record), evicted);
  }
  Free(std::move(evicted));
}

void Recorder::RecordMetadata(std::string const& target, int http_status,
                              StatusCode answer, char const* method) {
  RequestRecord record{absl::Now(), Endpoint::kMetadata,
                       std::string(method) + " " + target, answer, 0};
  Recording evicted;
  std::lock_guard<std::mutex> lk(mu_);
  if (lines_) {
    lines_->Push(record, "httpStatus", nullptr, 0, std::to_string(http_status));
  }
  if (record.method.size() > kMaxRecordedTargetSize) {
    record.method.resize(kMaxRecordedTargetSize - 3);
    record.method.append("...");
  }
  Add(std::move(record), evicted);
}

void Recorder::RecordUnserved(std::string method, StatusCode answer,
                              TokenState token) {
  RequestRecord record{
      absl::Now(), Endpoint::kUnserved, std::move(method), answer, 0, token};
  Recording evicted;
  std::lock_guard<std::mutex> lk(mu_);
  if (lines_) lines_->Push(record, "request", nullptr, 0, "{}");
  // The client chooses the method, as it chooses metadata paths.
  if (record.method.size() > kMaxRecordedTargetSize) {
    record.method.resize(kMaxRecordedTargetSize - 3);
    record.method.append("...");
  }
  Add(std::move(record), evicted);
}

void Recorder::Free(Recording evicted) {
  auto const bytes = evicted.bytes;
  evicted = Recording{};
  if (bytes == 0) return;
  // The allocator keeps what it freed in the arena of the thread that made
  // it, for that thread alone, so that a steady churn of large requests
  // would hold up to several times the bound; its free pages go back to the
  // system once every so often instead.
  auto freed = freed_since_trim_.fetch_add(bytes) + bytes;
  // Only the caller that starts the count afresh trims.
  if (freed < kTrimEvery ||
      !freed_since_trim_.compare_exchange_strong(freed, 0)) {
    return;
  }
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

void Recorder::Add(RequestRecord record, Recording& evicted) {
  recording_.requests.push_back(std::move(record));
  Trim(evicted);
  cv_.notify_all();
}

void Recorder::Trim(Recording& evicted) {
  auto& r = recording_;
  while (r.requests.size() > limits_.requests) {
    CountEarlier(r.requests.front());
    evicted.requests.push_back(std::move(r.requests.front()));
    r.requests.pop_front();
  }
  auto evict_batch = [&] {
    auto const n =
        static_cast<std::size_t>(r.span_batches.front().spans_size());
    kept_spans_ -= n;
    r.earlier.spans += n;
    r.bytes -= kept_batches_.front().bytes;
    r.earlier.bytes += kept_batches_.front().bytes;
    evicted.bytes += kept_batches_.front().bytes;
    ++r.earlier.accepted_requests;
    kept_batches_.pop_front();
    evicted.span_batches.push_back(std::move(r.span_batches.front()));
    r.span_batches.pop_front();
  };
  auto evict_write = [&] {
    auto const n = static_cast<std::size_t>(
        r.time_series.front().request.time_series_size());
    kept_series_ -= n;
    r.earlier.time_series += n;
    ++r.earlier.time_series_writes;
    r.bytes -= kept_writes_.front().bytes;
    r.earlier.bytes += kept_writes_.front().bytes;
    evicted.bytes += kept_writes_.front().bytes;
    ++r.earlier.accepted_requests;
    kept_writes_.pop_front();
    evicted.time_series.push_back(std::move(r.time_series.front()));
    r.time_series.pop_front();
  };
  // The latest batch or write stays, however large it is.
  while (kept_spans_ > limits_.spans && r.span_batches.size() > 1) {
    evict_batch();
  }
  while (kept_series_ > limits_.time_series && r.time_series.size() > 1) {
    evict_write();
  }
  // The byte bound takes the oldest of either kind, and leaves the latest
  // request of all.
  while (r.bytes > limits_.bytes &&
         r.span_batches.size() + r.time_series.size() > 1) {
    if (kept_writes_.empty() ||
        (!kept_batches_.empty() &&
         kept_batches_.front().arrival < kept_writes_.front().arrival)) {
      evict_batch();
    } else {
      evict_write();
    }
  }
}

void Recorder::CountEarlier(RequestRecord const& record) {
  auto& earlier = recording_.earlier.requests;
  auto method = record.method;
  auto it = std::find_if(earlier.begin(), earlier.end(), [&](auto const& e) {
    return e.endpoint == record.endpoint && e.method == method;
  });
  if (it == earlier.end() && earlier.size() >= limits_.methods) {
    // Only metadata paths and the methods of unserved services are chosen
    // by the client; the served methods are few and always fit.
    method = record.endpoint == Endpoint::kUnserved ? "(other methods)"
                                                    : "GET (other paths)";
    it = std::find_if(earlier.begin(), earlier.end(), [&](auto const& e) {
      return e.endpoint == record.endpoint && e.method == method;
    });
  }
  if (it == earlier.end()) {
    it = earlier.insert(earlier.end(),
                        EarlierRequests{record.endpoint, method, {}});
  }
  auto a =
      std::find_if(it->answers.begin(), it->answers.end(),
                   [&](auto const& p) { return p.first == record.answer; });
  if (a == it->answers.end()) {
    it->answers.emplace_back(record.answer, 1);
  } else {
    ++a->second;
  }
  if (record.token != TokenState::kNotChecked) {
    ++it->tokens[static_cast<std::size_t>(record.token) - 1];
  }
}

void Recorder::RecordWireBytes(std::size_t plain_bytes,
                               std::size_t gzip_bytes) {
  std::lock_guard<std::mutex> lk(mu_);
  auto& wire = recording_.wire;
  ++wire.requests;
  wire.plain_bytes += plain_bytes;
  wire.gzip_bytes += gzip_bytes;
}

Recording Recorder::Snapshot() const {
  std::lock_guard<std::mutex> lk(mu_);
  return recording_;
}

void Recorder::Read(std::function<void(Recording const&)> const& read) const {
  std::lock_guard<std::mutex> lk(mu_);
  read(recording_);
}

void Recorder::Flush() {
  if (lines_) lines_->Flush();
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
  line["method"] = Escaped(record.method, kMaxRecordedTargetSize);
  line["status"] = StatusCodeToString(record.answer);
  line[details_key] = nlohmann::ordered_json::parse(details_json, nullptr,
                                                    /*allow_exceptions=*/false);
  // The method holds the path of a metadata request, escaped above; other
  // bytes that are not UTF-8 are replaced rather than failing the line.
  return line.dump(-1, ' ', false,
                   nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace emulator
WENDAX_CLOUD_INLINE_NAMESPACE_END
}  // namespace cloud
}  // namespace wendax
