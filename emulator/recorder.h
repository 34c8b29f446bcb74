// The emulator's memory: every request that reaches the emulated services,
// the accepted ones kept whole for the summary and the tests, and optionally
// each one written as a line of JSON as it arrives.
#ifndef WENDAX_CLOUD_EMULATOR_RECORDER_H_
#define WENDAX_CLOUD_EMULATOR_RECORDER_H_

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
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

// One request as it was answered.
struct RequestRecord {
  absl::Time time;
  Endpoint endpoint = Endpoint::kTrace;
  std::string method;  // "BatchWriteSpans", "CreateTimeSeries", "GET /..."
  StatusCode answer = StatusCode::kOk;
  std::size_t items = 0;  // spans or time series in the request
};

// A time series request that was accepted, with the method that wrote it.
struct TimeSeriesWrite {
  std::string method;
  wendax::monitoring::v3::CreateTimeSeriesRequest request;
};

// Everything recorded so far.
struct Recording {
  std::vector<RequestRecord> requests;  // all of them, in arrival order
  std::vector<wendax::devtools::spanvault::v2::BatchWriteSpansRequest>
      span_batches;                          // accepted only
  std::vector<TimeSeriesWrite> time_series;  // accepted only

  // Requests to `endpoint`, and those of them answered with `code`.
  std::size_t Count(Endpoint endpoint) const;
  std::size_t Count(Endpoint endpoint, StatusCode code) const;
  std::size_t SpanCount() const;
  std::size_t TimeSeriesCount() const;
};

// Thread-safe; the gRPC and HTTP handlers record from their own threads.
class Recorder {
 public:
  // `json_lines`, when not null, receives one line per request.
  explicit Recorder(std::unique_ptr<std::ostream> json_lines = nullptr);

  // A request answered with `answer`; only accepted requests (OK) are kept.
  void RecordSpans(
      wendax::devtools::spanvault::v2::BatchWriteSpansRequest const& request,
      StatusCode answer);
  void RecordTimeSeries(
      std::string const& method,
      wendax::monitoring::v3::CreateTimeSeriesRequest const& request,
      StatusCode answer);
  void RecordMetadata(std::string const& target, int http_status,
                      StatusCode answer);

  Recording Snapshot() const;

  // Waits until `done` holds for the recording (checked under the lock after
  // every change), for at most `timeout`; returns whether it held.
  bool WaitFor(std::function<bool(Recording const&)> const& done,
               std::chrono::milliseconds timeout) const;

 private:
  void Add(RequestRecord record, std::string const& details_json);

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  Recording recording_;
  std::unique_ptr<std::ostream> json_lines_;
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
