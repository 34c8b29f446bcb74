// Bounds how long shutting down the basic tracing pipeline may take. Each
// export call has its own deadline, but the batch processor flushes and then
// exports every queued batch before it stops, one after the other: with a
// silent service that would cost one full deadline per batch. Once the
// pipeline starts to shut down, the calls still to come share what is left
// of one export timeout instead.
//
//   auto budget = std::make_shared<ShutdownBudget>();
//   auto exporter = MakeTraceExporter(
//       project, MakeBudgetedTraceConnection(connection, budget));
//   ...
//   budget->Start(export_timeout);  // then flush and shut down
#ifndef WENDAX_CLOUD_OPENTELEMETRY_INTERNAL_SHUTDOWN_BUDGET_H_
#define WENDAX_CLOUD_OPENTELEMETRY_INTERNAL_SHUTDOWN_BUDGET_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include "wendax/cloud/internal/grpc_channel.h"
#include "wendax/cloud/trace/v2/trace_connection.h"
#include "wendax/cloud/version.h"

namespace wendax {
namespace cloud {
WENDAX_CLOUD_INLINE_NAMESPACE_BEGIN
namespace otel_internal {

// The longest budget that Start() grants: however long the export timeout,
// shutting a pipeline down never takes minutes.
inline constexpr std::chrono::milliseconds kMaxShutdownBudget =
    std::chrono::seconds(30);

// The deadline shared by the export calls made while a pipeline shuts down.
// A call already in flight when the shutdown starts is cancelled at that
// deadline too, so that waiting for it is bounded as well. Thread-safe.
class ShutdownBudget {
 public:
  ShutdownBudget();
  // Stops waiting for the deadline.
  ~ShutdownBudget();

  ShutdownBudget(ShutdownBudget const&) = delete;
  ShutdownBudget& operator=(ShutdownBudget const&) = delete;

  // Export calls from now on end within `budget` (at most
  // kMaxShutdownBudget), and calls in flight are cancelled when it is spent.
  // Only the first call counts.
  void Start(std::chrono::milliseconds budget);

  // The deadline of the export calls, once started.
  std::optional<std::chrono::system_clock::time_point> deadline() const;

  // The canceller that the export calls register with.
  std::shared_ptr<internal::GrpcCallCanceller> canceller() const {
    return canceller_;
  }

 private:
  // Nanoseconds since the clock's epoch; 0 until started.
  std::atomic<std::chrono::system_clock::rep> deadline_{0};
  std::shared_ptr<internal::GrpcCallCanceller> canceller_;
  // Cancels the calls in flight at the deadline, unless stopped first.
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;
  std::thread watchdog_;
};

// A connection that passes each call on to `connection`, registered with the
// budget's canceller, with its deadline cut to the budget's once that has
// started. A call made after the budget is spent fails at once with
// DEADLINE_EXCEEDED.
std::shared_ptr<trace_v2::TraceServiceConnection> MakeBudgetedTraceConnection(
    std::shared_ptr<trace_v2::TraceServiceConnection> connection,
    std::shared_ptr<ShutdownBudget const> budget);

}  // namespace otel_internal
WENDAX_CLOUD_INLINE_NAMESPACE_END
}  // namespace cloud
}  // namespace wendax

#endif  // WENDAX_CLOUD_OPENTELEMETRY_INTERNAL_SHUTDOWN_BUDGET_H_
