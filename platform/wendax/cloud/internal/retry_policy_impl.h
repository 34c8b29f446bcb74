// Retry policies parameterised by a traits class that tells permanent from
// transient errors, limited by time or by the number of failures.
//
// A `Traits` type has a single static member:
//   static bool IsPermanentFailure(Status const& status);
#ifndef WENDAX_CLOUD_INTERNAL_RETRY_POLICY_IMPL_H_
#define WENDAX_CLOUD_INTERNAL_RETRY_POLICY_IMPL_H_

#include <chrono>
#include <memory>
#include "wendax/cloud/retry_policy.h"
#include "wendax/cloud/status.h"
#include "wendax/cloud/version.h"

namespace wendax {
namespace cloud {
WENDAX_CLOUD_INLINE_NAMESPACE_BEGIN
namespace internal {

using ::wendax::cloud::RetryPolicy;

// A retry policy whose error classification comes from `Traits`. Each retry
// loop clones the policy it was given, so that every operation starts with
// fresh limits.
template <typename Traits>
class TraitBasedRetryPolicy : public RetryPolicy {
 public:
  using RetryableTraits = Traits;

  ~TraitBasedRetryPolicy() override = default;

  // A policy with the same limits, started afresh.
  virtual std::unique_ptr<TraitBasedRetryPolicy> clone() const = 0;

  // False for a permanent error; otherwise counts the failure and returns
  // true exactly when the policy is not exhausted afterwards.
  bool OnFailure(Status const& status) override {
    if (IsPermanentFailure(status)) return false;
    OnFailureImpl();
    return !IsExhausted();
  }

  bool IsPermanentFailure(Status const& status) const override {
    return Traits::IsPermanentFailure(status);
  }

 protected:
  // Counts one transient failure against the policy's limit.
  virtual void OnFailureImpl() = 0;
};

// Allows retries until a fixed time has passed since the policy was made
// (or cloned), as measured by the system clock.
template <typename Traits>
class LimitedTimeRetryPolicy : public TraitBasedRetryPolicy<Traits> {
 public:
  template <typename Rep, typename Period>
  explicit LimitedTimeRetryPolicy(
      std::chrono::duration<Rep, Period> maximum_duration)
      : maximum_duration_(
            std::chrono::duration_cast<std::chrono::system_clock::duration>(
                maximum_duration)),
        deadline_(std::chrono::system_clock::now() + maximum_duration_) {}

  std::chrono::system_clock::duration maximum_duration() const {
    return maximum_duration_;
  }
  std::chrono::system_clock::time_point deadline() const { return deadline_; }

  std::unique_ptr<TraitBasedRetryPolicy<Traits>> clone() const override {
    return std::make_unique<LimitedTimeRetryPolicy>(maximum_duration_);
  }

  bool IsExhausted() const override {
    return std::chrono::system_clock::now() >= deadline_;
  }

 protected:
  // The deadline alone limits this policy; a failure changes nothing.
  void OnFailureImpl() override {}

 private:
  std::chrono::system_clock::duration maximum_duration_;
  std::chrono::system_clock::time_point deadline_;
};

// Allows up to `maximum_failures` transient failures; the next one exhausts
// the policy.
template <typename Traits>
class LimitedErrorCountRetryPolicy : public TraitBasedRetryPolicy<Traits> {
 public:
  explicit LimitedErrorCountRetryPolicy(int maximum_failures)
      : maximum_failures_(maximum_failures) {}

  int maximum_failures() const { return maximum_failures_; }

  std::unique_ptr<TraitBasedRetryPolicy<Traits>> clone() const override {
    return std::make_unique<LimitedErrorCountRetryPolicy>(maximum_failures_);
  }

  bool IsExhausted() const override { return failures_ > maximum_failures_; }

 protected:
  void OnFailureImpl() override { ++failures_; }

 private:
  int maximum_failures_;
  int failures_ = 0;
};

}  // namespace internal
WENDAX_CLOUD_INLINE_NAMESPACE_END
}  // namespace cloud
}  // namespace wendax

#endif  // WENDAX_CLOUD_INTERNAL_RETRY_POLICY_IMPL_H_
