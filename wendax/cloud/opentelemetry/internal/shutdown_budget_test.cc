// Tests of the shutdown time budget.
#include "wendax/cloud/opentelemetry/internal/shutdown_budget.h"
#include <gmock/gmock.h>
#include <chrono>
#include <memory>
#include <optional>
#include "wendax/cloud/common_options.h"
#include "wendax/cloud/internal/grpc_call_options.h"
#include "wendax/cloud/testing_util/status_matchers.h"

namespace wendax {
namespace cloud {
WENDAX_CLOUD_INLINE_NAMESPACE_BEGIN
namespace otel_internal {
namespace {

using std::chrono::milliseconds;
using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::Gt;
using ::testing::Le;
using ::testing::Optional;
using ::wendax::cloud::testing_util::StatusIs;
using ::wendax::devtools::spanvault::v2::BatchWriteSpansRequest;

// Records the call timeout in effect for each call it receives.
class RecordingConnection : public trace_v2::TraceServiceConnection {
 public:
  Status BatchWriteSpans(BatchWriteSpansRequest const&) override {
    auto const& call = internal::CurrentCallOptions();
    timeouts.push_back(call.has<CallTimeoutOption>()
                           ? std::optional(call.get<CallTimeoutOption>())
                           : std::nullopt);
    return Status{};
  }

  std::vector<std::optional<milliseconds>> timeouts;
};

// What the client installs for each call.
Status Call(trace_v2::TraceServiceConnection& connection) {
  internal::ScopedCallOptions scope(
      Options{}.set<CallTimeoutOption>(milliseconds(30000)));
  return connection.BatchWriteSpans(BatchWriteSpansRequest{});
}

TEST(ShutdownBudget, CutsTheDeadlinesOfCallsOnceStarted) {
  auto inner = std::make_shared<RecordingConnection>();
  auto budget = std::make_shared<ShutdownBudget>();
  auto connection = MakeBudgetedTraceConnection(inner, budget);
  EXPECT_EQ(budget->deadline(), std::nullopt);

  // Before the shutdown, calls keep their own deadline.
  EXPECT_THAT(Call(*connection), StatusIs(StatusCode::kOk));
  // Afterwards they end by the budget's deadline; a later start changes
  // nothing.
  budget->Start(milliseconds(5000));
  auto const deadline = budget->deadline();
  budget->Start(milliseconds(60000));
  EXPECT_EQ(budget->deadline(), deadline);
  EXPECT_THAT(Call(*connection), StatusIs(StatusCode::kOk));
  EXPECT_THAT(inner->timeouts,
              ElementsAre(Optional(milliseconds(30000)),
                          Optional(AllOf(Gt(milliseconds(0)),
                                         Le(milliseconds(5000))))));

  // Once the budget is spent, a call fails without reaching the service.
  auto spent = std::make_shared<ShutdownBudget>();
  spent->Start(milliseconds(0));
  connection = MakeBudgetedTraceConnection(inner, spent);
  EXPECT_THAT(Call(*connection), StatusIs(StatusCode::kDeadlineExceeded));
  EXPECT_EQ(inner->timeouts.size(), 2);
}

// However long the export timeout, shutting down never takes minutes.
TEST(ShutdownBudget, IsCapped) {
  ShutdownBudget budget;
  auto const before = std::chrono::system_clock::now();
  budget.Start(std::chrono::hours(24));
  EXPECT_THAT(budget.deadline(), Optional(Le(std::chrono::system_clock::now() +
                                             kMaxShutdownBudget)));
  EXPECT_THAT(budget.deadline(), Optional(Gt(before)));
}

}  // namespace
}  // namespace otel_internal
WENDAX_CLOUD_INLINE_NAMESPACE_END
}  // namespace cloud
}  // namespace wendax
