// Tests of the retry policies: permanent and transient errors, attempt and time
// limits.
#include "wendax/cloud/internal/retry_policy_impl.h"
#include <gmock/gmock.h>
#include <chrono>
#include <memory>
#include <thread>

namespace wendax {
namespace cloud {
// Runs the time-limited and count-limited policies with a small traits class that treats two codes
// as transient. Failures are fed in through `OnFailure`, and the tests compare its answer with
// `IsExhausted` to show that permanent errors stop a loop without using up its limit. Clones are
// taken from exhausted policies to prove that limits start afresh. The time tests use the real
// system clock, so they bracket deadlines between two readings instead of expecting exact values.
WENDAX_CLOUD_INLINE_NAMESPACE_BEGIN
namespace internal {
namespace {

using std::chrono::system_clock;

// Only INTERNAL and UNAVAILABLE may be retried.
struct TestTraits {
  // Whatever is not listed is permanent, and that includes an OK status.
  static bool IsPermanentFailure(Status const& s) {
    return s.code() != StatusCode::kInternal &&
           s.code() != StatusCode::kUnavailable;
  }
};

using TestLimitedTime = LimitedTimeRetryPolicy<TestTraits>;
using TestLimitedErrorCount = LimitedErrorCountRetryPolicy<TestTraits>;

Status Transient() { return Status(StatusCode::kUnavailable, "try again"); }
Status Permanent() { return Status(StatusCode::kNotFound, "no such thing"); }

// Polls the system clock until the policy's window has closed.
void WaitUntilExhausted(RetryPolicy const& policy) {
  // Suits policies limited by time only: no failure is recorded here, so an unexhausted
  // count-limited policy would keep this loop running forever.
  while (!policy.IsExhausted()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

TEST(TraitBasedRetryPolicyTest, ClassificationFollowsTraits) {
  TestLimitedErrorCount const policy(3);
  for (int c = 0; c <= 16; ++c) {
    auto const code = static_cast<StatusCode>(c);
    SCOPED_TRACE(StatusCodeToString(code));
    auto const expected =
        code != StatusCode::kInternal && code != StatusCode::kUnavailable;
    EXPECT_EQ(policy.IsPermanentFailure(Status(code, "m")), expected);
  }
}

TEST(LimitedTimeRetryPolicyTest, DeadlineIsSetAtConstruction) {
  // The constructor reads the clock somewhere between these two readings, so its deadline must lie
  // between `before` plus 10 s and `after` plus 10 s.
  auto const before = system_clock::now();
  TestLimitedTime const policy(std::chrono::seconds(10));
  auto const after = system_clock::now();
  EXPECT_EQ(policy.maximum_duration(), std::chrono::seconds(10));
  EXPECT_LE(before + std::chrono::seconds(10), policy.deadline());
  EXPECT_LE(policy.deadline(), after + std::chrono::seconds(10));
  EXPECT_FALSE(policy.IsExhausted());
}

TEST(LimitedTimeRetryPolicyTest, AcceptsAnyDurationType) {
  EXPECT_EQ(
      TestLimitedTime(std::chrono::milliseconds(10000)).maximum_duration(),
      std::chrono::seconds(10));
  // The constructor casts to the system clock's own duration, which truncates; 1500 microseconds
  // survive only where that clock's tick is no coarser than a microsecond.
  EXPECT_EQ(TestLimitedTime(std::chrono::microseconds(1500)).maximum_duration(),
            std::chrono::microseconds(1500));
  EXPECT_EQ(TestLimitedTime(std::chrono::minutes(2)).maximum_duration(),
            std::chrono::seconds(120));
}

TEST(LimitedTimeRetryPolicyTest, TransientFailuresRetriedWithinWindow) {
  TestLimitedTime policy(std::chrono::minutes(10));
  // A hundred failures show that no count is kept; only the ten-minute window matters.
  for (int i = 0; i != 100; ++i) ASSERT_TRUE(policy.OnFailure(Transient()));
  EXPECT_FALSE(policy.IsExhausted());
  EXPECT_FALSE(policy.OnFailure(Permanent()));
  // A permanent error does not use up the window.
  EXPECT_FALSE(policy.IsExhausted());
  EXPECT_TRUE(policy.OnFailure(Transient()));
}

TEST(LimitedTimeRetryPolicyTest, WindowCloses) {
  TestLimitedTime policy(std::chrono::milliseconds(20));
  WaitUntilExhausted(policy);
  EXPECT_LE(policy.deadline(), system_clock::now());
  // Even a transient error is refused now, because `OnFailure` checks the deadline after
  // classifying the error.
  EXPECT_FALSE(policy.OnFailure(Transient()));
  EXPECT_FALSE(policy.OnFailure(Permanent()));
  EXPECT_TRUE(policy.IsExhausted());
}

TEST(LimitedTimeRetryPolicyTest, ZeroOrNegativeDurationIsExhausted) {
  // The deadline itself counts as exhausted (`>=`), so a zero duration is over at once even if the
  // clock has not ticked since construction.
  EXPECT_TRUE(TestLimitedTime(std::chrono::milliseconds(0)).IsExhausted());
  EXPECT_TRUE(TestLimitedTime(std::chrono::milliseconds(-5)).IsExhausted());
}

TEST(LimitedTimeRetryPolicyTest, CloneStartsAFreshWindow) {
  TestLimitedTime policy(std::chrono::milliseconds(20));
  WaitUntilExhausted(policy);
  auto const before = system_clock::now();
  auto clone = policy.clone();
  // `clone` returns the traits-based base class, which has no deadline accessor, hence the cast to
  // the concrete type.
  auto const* typed = dynamic_cast<TestLimitedTime const*>(clone.get());
  ASSERT_NE(typed, nullptr);
  EXPECT_EQ(typed->maximum_duration(), std::chrono::milliseconds(20));
  EXPECT_LE(before + std::chrono::milliseconds(20), typed->deadline());
  // Strictly later: the old deadline had passed when `before` was read, and the new one is at
  // least 20 ms after `before`.
  EXPECT_GT(typed->deadline(), policy.deadline());
  // The original is not reset by cloning.
  EXPECT_TRUE(policy.IsExhausted());

  TestLimitedTime const long_policy(std::chrono::hours(1));
  auto long_clone = long_policy.clone();
  EXPECT_FALSE(long_clone->IsExhausted());
  EXPECT_TRUE(long_clone->OnFailure(Transient()));
}

TEST(LimitedErrorCountRetryPolicyTest, CountsTransientFailures) {
  // With a limit of 2 the count goes 1, stays 1 for the permanent error, then 2, and both
  // transient calls return true. The third transient failure makes it 3 > 2, which exhausts the
  // policy.
  TestLimitedErrorCount policy(2);
  EXPECT_EQ(policy.maximum_failures(), 2);
  EXPECT_FALSE(policy.IsExhausted());
  EXPECT_TRUE(policy.OnFailure(Transient()));
  // Permanent errors stop at once and are not counted.
  EXPECT_FALSE(policy.OnFailure(Permanent()));
  EXPECT_TRUE(policy.OnFailure(Status(StatusCode::kInternal, "oops")));
  EXPECT_FALSE(policy.IsExhausted());
  EXPECT_FALSE(policy.OnFailure(Transient()));
  EXPECT_TRUE(policy.IsExhausted());
  // Further failures keep raising the count, so an exhausted policy never recovers.
  EXPECT_FALSE(policy.OnFailure(Transient()));
}

TEST(LimitedErrorCountRetryPolicyTest, ZeroAllowsNoRetry) {
  // A new policy is not exhausted since 0 > 0 is false, so the first attempt may still be made;
  // its failure gives 1 > 0.
  TestLimitedErrorCount policy(0);
  EXPECT_FALSE(policy.IsExhausted());
  EXPECT_FALSE(policy.OnFailure(Transient()));
  EXPECT_TRUE(policy.IsExhausted());
}

TEST(LimitedErrorCountRetryPolicyTest, CloneStartsAFreshCount) {
  TestLimitedErrorCount policy(1);
  EXPECT_TRUE(policy.OnFailure(Transient()));
  EXPECT_FALSE(policy.OnFailure(Transient()));
  ASSERT_TRUE(policy.IsExhausted());

  // Only the limit is carried over. The clone counts from 0 and again tolerates one failure before
  // the second exhausts it.
  std::unique_ptr<TraitBasedRetryPolicy<TestTraits>> clone = policy.clone();
  EXPECT_FALSE(clone->IsExhausted());
  EXPECT_TRUE(clone->OnFailure(Transient()));
  EXPECT_FALSE(clone->OnFailure(Transient()));
}

TEST(RetryPolicyTest, UsableThroughTheBaseInterface) {
  // Code that knows only `RetryPolicy` must still reach the traits' classification and the counter
  // through virtual calls.
  std::unique_ptr<RetryPolicy> policy =
      std::make_unique<TestLimitedErrorCount>(1);
  EXPECT_TRUE(policy->IsPermanentFailure(Permanent()));
  EXPECT_TRUE(policy->OnFailure(Transient()));
  EXPECT_FALSE(policy->OnFailure(Transient()));
  EXPECT_TRUE(policy->IsExhausted());
}

}  // namespace
}  // namespace internal
WENDAX_CLOUD_INLINE_NAMESPACE_END
}  // namespace cloud
}  // namespace wendax
