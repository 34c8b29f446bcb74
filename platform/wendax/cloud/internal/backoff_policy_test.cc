// Tests of the exponential back-off: growth, its random factor and the cap.
#include "wendax/cloud/internal/backoff_policy.h"
#include <gmock/gmock.h>
#include <chrono>
#include <vector>

namespace wendax {
namespace cloud {
// Checks the delay sequences of the exponential back-off by calling OnCompletion repeatedly and
// comparing whole milliseconds. Tests that expect exact sequences give both scaling bounds the
// same value, or bounds that the constructor makes equal, which takes the randomness out. The
// tests with a real range check each delay against limits derived from the one before it.
WENDAX_CLOUD_INLINE_NAMESPACE_BEGIN
namespace internal {
namespace {

using ::testing::ElementsAre;
using ms = std::chrono::milliseconds;

// Takes the policy by reference and advances it by n steps, so a later call continues the same
// sequence.
std::vector<ms::rep> Delays(BackoffPolicy& policy, int n) {
  std::vector<ms::rep> delays;
  for (int i = 0; i != n; ++i) delays.push_back(policy.OnCompletion().count());
  return delays;
}

TEST(ExponentialBackoffPolicyTest, FixedScalingGrowsToTheCap) {
  // The metadata server's policy: minimum 0, initial 1 s, maximum 5 s and a
  // scaling factor of exactly 2.
  ExponentialBackoffPolicy policy(ms(0), ms(1000), ms(5000), 2.0, 2.0);
  EXPECT_THAT(Delays(policy, 6),
              ElementsAre(1000, 2000, 4000, 5000, 5000, 5000));
}

TEST(ExponentialBackoffPolicyTest, RandomFactorStaysWithinBounds) {
  // The maximum is out of reach: twelve steps of at most 2.5 take 1000 to about 60 million, well
  // below a billion, so the cap cannot distort the ratios.
  ExponentialBackoffPolicy policy(ms(0), ms(1000), ms(1000 * 1000 * 1000), 1.5,
                                  2.5);
  auto previous = policy.OnCompletion().count();
  EXPECT_EQ(previous, 1000);
  bool varied = false;
  double first_ratio = 0;
  for (int i = 0; i != 12; ++i) {
    SCOPED_TRACE(i);
    auto const current = policy.OnCompletion().count();
    // Delays are whole milliseconds, so allow one for truncation.
    EXPECT_GE(current, static_cast<ms::rep>(previous * 1.5));
    // A returned 1000 may stand for a stored delay of up to just under 1001, so the upper limit
    // starts from the next whole millisecond.
    EXPECT_LE(current, static_cast<ms::rep>((previous + 1) * 2.5));
    auto const ratio = static_cast<double>(current) / previous;
    if (i == 0) first_ratio = ratio;
    // The first ratio is compared with itself, so only a later step can set this.
    varied = varied || ratio != first_ratio;
    previous = current;
  }
  EXPECT_TRUE(varied);
}

TEST(ExponentialBackoffPolicyTest, ShortDelaysStillGrow) {
  // The fraction of a millisecond is kept between steps.
  ExponentialBackoffPolicy policy(ms(0), ms(1), ms(1000), 1.5, 1.5);
  // The stored delays are 1, 1.5, 2.25, 3.375, 5.06 and 7.59. Had the truncated value been stored,
  // 1 times 1.5 would give 1 again forever.
  EXPECT_THAT(Delays(policy, 6), ElementsAre(1, 1, 2, 3, 5, 7));
}

TEST(ExponentialBackoffPolicyTest, MinimumAndMaximum) {
  struct Case {
    char const* name;
    ms minimum;
    ms initial;
    ms maximum;
    std::vector<ms::rep> expected;
  } const cases[] = {
      {"initial below minimum", ms(300), ms(100), ms(10000), {300, 600, 1200}},
      {"initial above maximum", ms(0), ms(9000), ms(5000), {5000, 5000, 5000}},
      {"minimum wins over maximum", ms(700), ms(100), ms(500), {700, 700, 700}},
      {"negative delays count as zero", ms(-10), ms(-100), ms(1000), {0, 0, 0}},
      {"zero initial delay", ms(0), ms(0), ms(1000), {0, 0, 0}},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    // The factor is always 2 and applies to the clamped delay: with minimum 300, an initial 100
    // becomes 300, then 600 and 1200. A zero delay with no minimum stays zero however often it is
    // doubled.
    ExponentialBackoffPolicy policy(c.minimum, c.initial, c.maximum, 2.0, 2.0);
    EXPECT_EQ(Delays(policy, 3), c.expected);
  }
}

TEST(ExponentialBackoffPolicyTest, CloneRestarts) {
  ExponentialBackoffPolicy policy(ms(0), ms(100), ms(10000), 2.0, 2.0);
  EXPECT_THAT(Delays(policy, 3), ElementsAre(100, 200, 400));
  // Cloned in mid-sequence, after 400, to show that the progress made so far is not copied.
  auto clone = policy.clone();
  EXPECT_THAT(Delays(*clone, 3), ElementsAre(100, 200, 400));
  // The original goes on where it was.
  EXPECT_EQ(policy.OnCompletion(), ms(800));

  // The getters belong to the concrete class, not to the interface that clone returns.
  auto const* typed =
      dynamic_cast<ExponentialBackoffPolicy const*>(clone.get());
  ASSERT_NE(typed, nullptr);
  EXPECT_EQ(typed->minimum_delay(), ms(0));
  EXPECT_EQ(typed->initial_delay(), ms(100));
  EXPECT_EQ(typed->maximum_delay(), ms(10000));
  EXPECT_EQ(typed->scaling_lower_bound(), 2.0);
  EXPECT_EQ(typed->scaling_upper_bound(), 2.0);
}

TEST(ExponentialBackoffPolicyTest, ThreeArgumentConstructor) {
  ExponentialBackoffPolicy policy(ms(100), ms(1000), 2.0);
  EXPECT_EQ(policy.minimum_delay(), ms(0));
  EXPECT_EQ(policy.scaling_lower_bound(), 1.0);
  EXPECT_EQ(policy.scaling_upper_bound(), 2.0);
  auto previous = policy.OnCompletion().count();
  EXPECT_EQ(previous, 100);
  for (int i = 0; i != 20; ++i) {
    SCOPED_TRACE(i);
    auto const current = policy.OnCompletion().count();
    // The smallest factor is 1.0, so a delay may repeat but not shrink, and once at 1000 it stays
    // there.
    EXPECT_GE(current, previous);
    EXPECT_LE(current, std::min<ms::rep>((previous + 1) * 2, 1000));
    previous = current;
  }
}

TEST(ExponentialBackoffPolicyTest, UpperBoundBelowLowerBound) {
  // The reversed bounds become 3.0 and 3.0, so each step triples the delay.
  ExponentialBackoffPolicy policy(ms(0), ms(10), ms(1000), 3.0, 2.0);
  EXPECT_EQ(policy.scaling_upper_bound(), 3.0);
  EXPECT_THAT(Delays(policy, 3), ElementsAre(10, 30, 90));
}

}  // namespace
}  // namespace internal
WENDAX_CLOUD_INLINE_NAMESPACE_END
}  // namespace cloud
}  // namespace wendax
