// Exponential back-off with a randomised growth factor.
#include "wendax/cloud/internal/backoff_policy.h"
#include <algorithm>
#include "wendax/cloud/internal/random.h"

namespace wendax {
namespace cloud {
// Computes the waits between retries: the first is the initial delay, and each later one
// multiplies the last by a random factor. The unrounded delay is carried from call to call, so the
// sequence depends on how often a policy object was asked. Nothing here locks that state or the
// generator.
WENDAX_CLOUD_INLINE_NAMESPACE_BEGIN
namespace internal {
namespace {

// A negative minimum would let Clamp yield a negative delay, which OnCompletion reads as "not
// started yet".
std::chrono::milliseconds NotNegative(std::chrono::milliseconds d) {
  return std::max(d, std::chrono::milliseconds(0));
}

std::mt19937_64 MakeGenerator() {
  // The generator's state has 312 words of 64 bits and seed_seq works in 32-bit values, hence two
  // values per word.
  auto const entropy = FetchEntropy(std::mt19937_64::state_size * 2);
  std::seed_seq seq(entropy.begin(), entropy.end());
  return std::mt19937_64(seq);
}

}  // namespace

// Raising the upper bound to the lower one keeps the range valid for uniform_real_distribution,
// which requires a <= b.
ExponentialBackoffPolicy::ExponentialBackoffPolicy(
    std::chrono::milliseconds minimum_delay,
    std::chrono::milliseconds initial_delay,
    std::chrono::milliseconds maximum_delay, double scaling_lower_bound,
    double scaling_upper_bound)
    : minimum_delay_(NotNegative(minimum_delay)),
      initial_delay_(NotNegative(initial_delay)),
      maximum_delay_(NotNegative(maximum_delay)),
      scaling_lower_bound_(scaling_lower_bound),
      scaling_upper_bound_(std::max(scaling_lower_bound, scaling_upper_bound)),
      generator_(MakeGenerator()) {}

ExponentialBackoffPolicy::ExponentialBackoffPolicy(
    std::chrono::milliseconds initial_delay,
    std::chrono::milliseconds maximum_delay, double scaling)
    : ExponentialBackoffPolicy(std::chrono::milliseconds(0), initial_delay,
                               maximum_delay, 1.0, scaling) {}

std::unique_ptr<BackoffPolicy> ExponentialBackoffPolicy::clone() const {
  // Only the parameters are passed on, so the clone starts at the initial delay with a newly
  // seeded generator.
  return std::make_unique<ExponentialBackoffPolicy>(
      minimum_delay_, initial_delay_, maximum_delay_, scaling_lower_bound_,
      scaling_upper_bound_);
}

std::chrono::milliseconds ExponentialBackoffPolicy::OnCompletion() {
  if (current_delay_ms_ < 0) {
    current_delay_ms_ = Clamp(static_cast<double>(initial_delay_.count()));
  } else {
    std::uniform_real_distribution<double> factor(scaling_lower_bound_,
                                                  scaling_upper_bound_);
    // The stored delay is clamped too, so that it stops growing at the
    // maximum; it keeps its fraction so that short delays still grow.
    current_delay_ms_ = Clamp(current_delay_ms_ * factor(generator_));
  }
  // Only the returned value loses its fraction: a stored 2.25 is returned as 2 and still grows
  // from 2.25.
  return std::chrono::milliseconds(
      static_cast<std::chrono::milliseconds::rep>(current_delay_ms_));
}

double ExponentialBackoffPolicy::Clamp(double delay_ms) const {
  // The minimum is applied last, so it wins: a delay of 100 with minimum 700 and maximum 500 gives
  // 700.
  auto const d =
      std::min(delay_ms, static_cast<double>(maximum_delay_.count()));
  return std::max(d, static_cast<double>(minimum_delay_.count()));
}

}  // namespace internal
WENDAX_CLOUD_INLINE_NAMESPACE_END
}  // namespace cloud
}  // namespace wendax
