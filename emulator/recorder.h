// The emulator's memory: every request that reaches the emulated services is
// counted, the latest ones are kept whole for the summary and the tests, and
// optionally each one is written as a line of JSON (by a thread of its own,
// so that a slow disk does not slow the services down).
#ifndef WENDAX_CLOUD_EMULATOR_RECORDER_H_
#define WENDAX_CLOUD_EMULATOR_RECORDER_H_

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "emulator/fault_injector.h"
#include "wendax/cloud/status.h"
#include "wendax/cloud/version.h"
#include "wendax/devtools/spanvault/v2/tracing.pb.h"
#include "wendax/monitoring/v3/metric_service.pb.h"

namespace wendax {
namespace cloud {
WENDAX_CLOUD_INLINE_NAMESPACE_BEGIN
namespace emulator {

// The access token that a gRPC call carried, as the emulator found it.
enum class TokenState {
  kNotChecked,  // not a gRPC call
  kValid,       // issued here, not revoked and not expired
  kExpired,
  kUnknown,  // not issued here, revoked, or not of the form "Bearer <token>"
  kMissing,
};
inline constexpr std::size_t kTokenStates = 4;  // those checked

// "valid", "expired", "unknown", "missing" (or "-" when not checked).
char const* ToString(TokenState state);

// One request as it was answered.
struct RequestRecord {
  absl::Time time;
  Endpoint endpoint = Endpoint::kTrace;
  std::string method;  // "BatchWriteSpans", "CreateTimeSeries", "GET /..."
  StatusCode answer = StatusCode::kOk;
  std::size_t items = 0;  // spans or time series in the request
  TokenState token = TokenState::kNotChecked;
};

// A time series request that was accepted, with the method that wrote it.
struct TimeSeriesWrite {
  std::string method;
  wendax::monitoring::v3::CreateTimeSeriesRequest request;
};

// Requests of one method that have left the window of a `Recording`.
struct EarlierRequests {
  Endpoint endpoint = Endpoint::kTrace;
  std::string method;
  std::vector<std::pair<StatusCode, std::size_t>> answers;  // by first arrival
  // Calls by the token they carried: valid, expired, unknown, missing.
  std::array<std::size_t, kTokenStates> tokens{};
};

// What has left the windows of a `Recording`: counted, no longer kept.
struct Earlier {
  std::size_t spans = 0;
  std::size_t time_series = 0;
  std::size_t time_series_writes = 0;
  // Accepted requests (span batches and time series writes) that left, and
  // the memory they occupied.
  std::size_t accepted_requests = 0;
  std::size_t bytes = 0;
  std::vector<EarlierRequests> requests;  // by first arrival of the method
};

// The bytes of every gRPC request received, answered or refused: as sent
// uncompressed and as sent with gzip (see `wire_bytes.h` for why both).
struct WireTotals {
  std::size_t requests = 0;
  std::size_t plain_bytes = 0;
  std::size_t gzip_bytes = 0;
};

// Spans accepted more than once (by name), among the latest names accepted:
// a resend after an answer that was lost delivers a span twice.
struct DuplicateSpans {
  std::size_t spans = 0;
  std::size_t window = 0;  // the span names remembered at most
};

// Everything recorded so far: the latest requests in arrival order, and the
// counts of those that no longer fit.
struct Recording {
  std::deque<RequestRecord> requests;
  std::deque<wendax::devtools::spanvault::v2::BatchWriteSpansRequest>
      span_batches;                         // accepted only
  std::deque<TimeSeriesWrite> time_series;  // accepted only
  // The memory that `span_batches` and `time_series` occupy, as protobuf
  // counts it (`SpaceUsedLong()`).
  std::size_t bytes = 0;
  Earlier earlier;
  WireTotals wire;
  DuplicateSpans duplicates;

  // Requests to `endpoint`, and those of them answered with `code`; these
  // and the counts below include the requests that left the windows.
  std::size_t Count(Endpoint endpoint) const;
  std::size_t Count(Endpoint endpoint, StatusCode code) const;
  std::size_t SpanCount() const;
  std::size_t TimeSeriesCount() const;
};

// How much a `Recorder` keeps whole. Older requests are only counted, so the
// memory of a long or heavy run stays bounded: the oldest leave first once
// any bound is passed, though the latest accepted request always stays.
struct RecorderLimits {
  // The memory that the accepted requests kept occupy (`SpaceUsedLong()`),
  // spans and time series together: what a few large requests would
  // otherwise take without end.
  std::size_t bytes = std::size_t{256} << 20;
  std::size_t spans = 50000;        // in the accepted span batches
  std::size_t time_series = 50000;  // in the accepted time series writes
  std::size_t requests = 50000;     // request records
  // Distinct methods counted once they leave the window; metadata paths
  // beyond them are counted under one "GET (other paths)".
  std::size_t methods = 64;
  // JSON Lines waiting to be written, in number and in the memory of their
  // requests; a request that finds the queue full waits for the writer.
  std::size_t pending_lines = 256;
  std::size_t pending_bytes = std::size_t{64} << 20;
  // Names of accepted spans remembered to count those received again (as
  // 64-bit hashes, the oldest forgotten first).
  std::size_t span_names = 500000;
};

// Metadata paths longer than this are kept shortened in the request records
// (the JSON Lines have them whole): the client chooses them.
inline constexpr std::size_t kMaxRecordedTargetSize = 256;

// Thread-safe; the gRPC and HTTP handlers record from their own threads.
class Recorder {
 public:
  // `json_lines`, when not null, receives one line per request.
  explicit Recorder(std::unique_ptr<std::ostream> json_lines = nullptr,
                    RecorderLimits limits = {});
  ~Recorder();

  Recorder(Recorder const&) = delete;
  Recorder& operator=(Recorder const&) = delete;

  // A request answered with `answer`, carrying `token`; only accepted
  // requests (OK) are kept.
  void RecordSpans(
      wendax::devtools::spanvault::v2::BatchWriteSpansRequest const& request,
      StatusCode answer, TokenState token = TokenState::kNotChecked);
  // `written`, when not null, holds the time series that a request refused
  // in part did write; they are kept as an accepted write.
  void RecordTimeSeries(
      std::string const& method,
      wendax::monitoring::v3::CreateTimeSeriesRequest const& request,
      StatusCode answer, TokenState token = TokenState::kNotChecked,
      wendax::monitoring::v3::CreateTimeSeriesRequest const* written = nullptr);
  // A gRPC call to a service that the emulator does not serve, by its method
  // ("package.Service/Method", shortened like metadata paths).
  void RecordUnserved(std::string method, StatusCode answer, TokenState token);
  void RecordMetadata(std::string const& target, int http_status,
                      StatusCode answer, char const* method = "GET");
  // Adds one gRPC request of `plain_bytes` uncompressed and `gzip_bytes`
  // compressed.
  void RecordWireBytes(std::size_t plain_bytes, std::size_t gzip_bytes);

  // A copy of the recording, as large as the recording itself.
  Recording Snapshot() const;

  // Calls `read` with the recording under the recorder's lock, without a
  // copy; requests that arrive meanwhile wait until it returns.
  void Read(std::function<void(Recording const&)> const& read) const;

  // Returns once every request recorded so far is in the JSON Lines stream
  // and the stream is flushed.
  void Flush();

  // Waits until `done` holds for the recording (checked under the lock after
  // every change), for at most `timeout`; returns whether it held.
  bool WaitFor(std::function<bool(Recording const&)> const& done,
               std::chrono::milliseconds timeout) const;

 private:
  class LineWriter;

  // Frees what left the windows, with the lock released (the `bytes` of
  // `evicted` hold the memory of the requests in it).
  void Free(Recording evicted);
  // Under `mu_`; moves whatever leaves the windows into `evicted`, to be
  // freed after the lock is released.
  void Add(RequestRecord record, Recording& evicted);
  void Trim(Recording& evicted);
  void CountEarlier(RequestRecord const& record);
  // Copies `request` into `kept` when it was accepted and into `line` when
  // there are JSON Lines; returns the memory a copy occupies.
  template <typename Request>
  std::size_t Copy(Request const& request, StatusCode answer, Request& kept,
                   std::unique_ptr<google::protobuf::Message>& line);

  RecorderLimits const limits_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  Recording recording_;
  std::size_t kept_spans_ = 0;
  std::size_t kept_series_ = 0;
  // Arrival number and memory of each kept span batch and time
  // series write, so that the byte bound evicts the oldest of either kind.
  struct Kept {
    std::uint64_t arrival;
    std::size_t bytes;
  };
  std::deque<Kept> kept_batches_;
  std::deque<Kept> kept_writes_;
  std::uint64_t arrivals_ = 0;
  // The memory of evicted requests freed since the allocator last returned
  // its free pages to the system, which it does every `kTrimEvery`.
  static constexpr std::size_t kTrimEvery = std::size_t{32} << 20;
  std::atomic<std::size_t> freed_since_trim_{0};
  // Hashes of the latest accepted span names, and their arrival order.
  std::unordered_set<std::uint64_t> span_names_;
  std::deque<std::uint64_t> span_name_order_;
  std::unique_ptr<LineWriter> lines_;
};

// The JSON Lines form of one request: time, endpoint, method, status and the
// request in protobuf's JSON form (or other details) under `details_key`.
std::string JsonLine(RequestRecord const& record,
                     std::string const& details_key,
                     std::string const& details_json);

}  // namespace emulator
WENDAX_CLOUD_INLINE_NAMESPACE_END
}  // namespace cloud
}  // namespace wendax

#endif  // WENDAX_CLOUD_EMULATOR_RECORDER_H_
