// Exponential back-off with a randomised growth factor, so that clients that
// failed together do not retry in lockstep.
#ifndef WENDAX_CLOUD_INTERNAL_BACKOFF_POLICY_H_
#define WENDAX_CLOUD_INTERNAL_BACKOFF_POLICY_H_

#include <chrono>
#include <memory>
#include <random>
#include "wendax/cloud/backoff_policy.h"
#include "wendax/cloud/version.h"

namespace wendax {
namespace cloud {
WENDAX_CLOUD_INLINE_NAMESPACE_BEGIN
namespace internal {

using ::wendax::cloud::BackoffPolicy;

// The first delay is `initial_delay`. Each later delay is the previous one
// times a factor drawn uniformly from [scaling_lower_bound,
// scaling_upper_bound], capped at `maximum_delay`. No delay is below
// `minimum_delay`, which wins over `maximum_delay` if the two conflict.
// Negative delays count as zero, and an upper bound below the lower bound
// counts as the lower bound.
class ExponentialBackoffPolicy : public BackoffPolicy {
 public:
  ExponentialBackoffPolicy(std::chrono::milliseconds minimum_delay,
                           std::chrono::milliseconds initial_delay,
                           std::chrono::milliseconds maximum_delay,
                           double scaling_lower_bound,
                           double scaling_upper_bound);

  // No minimum; each step grows the delay by a factor drawn from
  // [1.0, scaling].
  ExponentialBackoffPolicy(std::chrono::milliseconds initial_delay,
                           std::chrono::milliseconds maximum_delay,
                           double scaling);

  std::unique_ptr<BackoffPolicy> clone() const override;
  std::chrono::milliseconds OnCompletion() override;

  std::chrono::milliseconds minimum_delay() const { return minimum_delay_; }
  std::chrono::milliseconds initial_delay() const { return initial_delay_; }
  std::chrono::milliseconds maximum_delay() const { return maximum_delay_; }
  double scaling_lower_bound() const { return scaling_lower_bound_; }
  double scaling_upper_bound() const { return scaling_upper_bound_; }

 private:
  double Clamp(double delay_ms) const;

  std::chrono::milliseconds minimum_delay_;
  std::chrono::milliseconds initial_delay_;
  std::chrono::milliseconds maximum_delay_;
  double scaling_lower_bound_;
  double scaling_upper_bound_;
  // The last delay handed out, in milliseconds; negative before the first.
  double current_delay_ms_ = -1.0;
  std::mt19937_64 generator_;
};

}  // namespace internal
WENDAX_CLOUD_INLINE_NAMESPACE_END
}  // namespace cloud
}  // namespace wendax

#endif  // WENDAX_CLOUD_INTERNAL_BACKOFF_POLICY_H_
