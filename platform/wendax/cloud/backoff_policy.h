// The interface of back-off policies: they say how long to wait before the
// next attempt of a failed request.
#ifndef WENDAX_CLOUD_BACKOFF_POLICY_H_
#define WENDAX_CLOUD_BACKOFF_POLICY_H_

#include <chrono>
#include <memory>
#include "wendax/cloud/version.h"

namespace wendax {
namespace cloud {
WENDAX_CLOUD_INLINE_NAMESPACE_BEGIN

class BackoffPolicy {
 public:
  virtual ~BackoffPolicy() = default;

  // A policy with the same parameters, started afresh. Each retry loop
  // clones the policy it was given.
  virtual std::unique_ptr<BackoffPolicy> clone() const = 0;

  // The delay before the next attempt, after one more failed attempt.
  virtual std::chrono::milliseconds OnCompletion() = 0;
};

WENDAX_CLOUD_INLINE_NAMESPACE_END
}  // namespace cloud
}  // namespace wendax

#endif  // WENDAX_CLOUD_BACKOFF_POLICY_H_
