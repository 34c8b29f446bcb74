#include "wendax/cloud/opentelemetry/internal/shutdown_budget.h"
#include <algorithm>
#include <utility>
#include "wendax/cloud/common_options.h"
#include "wendax/cloud/internal/grpc_call_options.h"
#include "wendax/cloud/internal/grpc_channel.h"

namespace wendax {
namespace cloud {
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
    auto const deadline = budget_->deadline();
    if (!deadline) return connection_->BatchWriteSpans(request);
    auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(
        *deadline - system_clock::now());
    if (left.count() <= 0) {
      return Status(StatusCode::kDeadlineExceeded,
                    "the tracing pipeline is shutting down and its export "
                    "timeout has passed");
    }
    // The client installed the call's options; only the deadline changes.
    auto call = internal::CurrentCallOptions();
    auto const timeout = call.has<CallTimeoutOption>()
                             ? call.get<CallTimeoutOption>()
                             : internal::DefaultGrpcCallTimeout();
    call.set<CallTimeoutOption>(std::min(timeout, left));
    internal::ScopedCallOptions scope(std::move(call));
    return connection_->BatchWriteSpans(request);
  }

 private:
  std::shared_ptr<trace_v2::TraceServiceConnection> connection_;
  std::shared_ptr<ShutdownBudget const> budget_;
};

}  // namespace

void ShutdownBudget::Start(std::chrono::milliseconds budget) {
  auto const deadline = (system_clock::now() + budget).time_since_epoch();
  system_clock::rep expected = 0;
  deadline_.compare_exchange_strong(expected, deadline.count());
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
