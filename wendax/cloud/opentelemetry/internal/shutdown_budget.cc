// The time budget of shutting down the basic tracing pipeline.
#include "wendax/cloud/opentelemetry/internal/shutdown_budget.h"
#include <algorithm>
#include <utility>
#include "wendax/cloud/common_options.h"
#include "wendax/cloud/internal/grpc_call_options.h"
#include "wendax/cloud/internal/grpc_channel.h"

namespace wendax {
namespace cloud {
// Puts a deadline on span export calls once shutdown begins. Start() fixes one end time and
// launches a thread that cancels the calls in flight when it is reached. The wrapping connection
// reads that end time on each call, shortens the call's timeout to fit, and registers the shared
// canceller. Before Start() a call keeps its own timeout but is already registered, so a later
// shutdown can still reach it.
WENDAX_CLOUD_INLINE_NAMESPACE_BEGIN
namespace otel_internal {
namespace {

using std::chrono::system_clock;

class BudgetedTraceConnection : public trace_v2::TraceServiceConnection {
 public:
  BudgetedTraceConnection(
      std::shared_ptr<trace_v2::TraceServiceConnection> connection,
      std::shared_ptr<ShutdownBudget const> budget)
      : connection_(std::move(connection)), budget_(std::move(budget)) {}

  Options options() override { return connection_->options(); }

  Status BatchWriteSpans(
      wendax::devtools::spanvault::v2::BatchWriteSpansRequest const& request)
      override {
    // The client installed the call's options; the canceller is added, and
    // once the shutdown started the deadline is cut.
    auto call = internal::CurrentCallOptions();
    call.set<internal::GrpcCallCancellerOption>(budget_->canceller());
    if (auto const deadline = budget_->deadline()) {
      // The cast truncates to whole milliseconds, so with 0.9 ms left the result is 0 and the call
      // fails here without reaching the wrapped connection.
      auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(
          *deadline - system_clock::now());
      if (left.count() <= 0) return Spent();
      auto const timeout = call.has<CallTimeoutOption>()
                               ? call.get<CallTimeoutOption>()
                               : internal::DefaultGrpcCallTimeout();
      // The budget only ever shortens a call: with a 30000 ms timeout and 5000 ms left it gets
      // 5000 ms, while a 2000 ms timeout stays as it is.
      call.set<CallTimeoutOption>(std::min(timeout, left));
    }
    internal::ScopedCallOptions scope(std::move(call));
    auto status = connection_->BatchWriteSpans(request);
    // A call cancelled by the budget ran out of the shutdown's time.
    if (status.code() == StatusCode::kCancelled) {
      // The deadline is read again because Start() may have run while the call was in flight. A
      // cancellation before the deadline, or without one, is returned unchanged.
      auto const deadline = budget_->deadline();
      if (deadline && *deadline <= system_clock::now()) return Spent();
    }
    return status;
  }

 private:
  static Status Spent() {
    return Status(StatusCode::kDeadlineExceeded,
                  "the tracing pipeline is shutting down and its export "
                  "timeout has passed");
  }

  std::shared_ptr<trace_v2::TraceServiceConnection> connection_;
  std::shared_ptr<ShutdownBudget const> budget_;
};

}  // namespace

ShutdownBudget::ShutdownBudget()
    : canceller_(std::make_shared<internal::GrpcCallCanceller>()) {}

// The flag is set under the mutex so that the watchdog cannot miss it between testing its
// predicate and going to sleep. The join follows the unlock, as the watchdog needs the mutex to
// return, and it must finish before the members it uses are destroyed.
ShutdownBudget::~ShutdownBudget() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    stopped_ = true;
  }
  cv_.notify_all();
  if (watchdog_.joinable()) watchdog_.join();
}

void ShutdownBudget::Start(std::chrono::milliseconds budget) {
  auto const end = system_clock::now() + (std::min)(budget, kMaxShutdownBudget);
  system_clock::rep expected = 0;
  // The exchange succeeds only while the value is still 0, so among concurrent callers exactly one
  // sets the deadline and creates the thread.
  if (!deadline_.compare_exchange_strong(expected,
                                         end.time_since_epoch().count())) {
    return;
  }
  std::lock_guard<std::mutex> lk(mu_);
  watchdog_ = std::thread([this, end] {
    std::unique_lock<std::mutex> lk(mu_);
    if (cv_.wait_until(lk, end, [this] { return stopped_; })) return;
    // Cancelling happens without the mutex held, so the destructor can still set its flag
    // meanwhile; its join then waits for the cancelling to end.
    lk.unlock();
    canceller_->CancelAll();
  });
}

std::optional<system_clock::time_point> ShutdownBudget::deadline() const {
  auto const deadline = deadline_.load();
  if (deadline == 0) return std::nullopt;
  return system_clock::time_point(system_clock::duration(deadline));
}

std::shared_ptr<trace_v2::TraceServiceConnection> MakeBudgetedTraceConnection(
    std::shared_ptr<trace_v2::TraceServiceConnection> connection,
    std::shared_ptr<ShutdownBudget const> budget) {
  return std::make_shared<BudgetedTraceConnection>(std::move(connection),
                                                   std::move(budget));
}

}  // namespace otel_internal
WENDAX_CLOUD_INLINE_NAMESPACE_END
}  // namespace cloud
}  // namespace wendax
