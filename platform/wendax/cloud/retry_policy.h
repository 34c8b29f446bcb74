// The interface of retry policies: they decide whether a failed request may
// be tried again.
#ifndef WENDAX_CLOUD_RETRY_POLICY_H_
#define WENDAX_CLOUD_RETRY_POLICY_H_

#include "wendax/cloud/status.h"
#include "wendax/cloud/version.h"

namespace wendax {
namespace cloud {
WENDAX_CLOUD_INLINE_NAMESPACE_BEGIN

class RetryPolicy {
 public:
  virtual ~RetryPolicy() = default;

  // Records a failed attempt with `status`; returns true when another
  // attempt may follow.
  virtual bool OnFailure(Status const& status) = 0;

  // True once the policy allows no further attempt, whatever the error.
  virtual bool IsExhausted() const = 0;

  // True when `status` is an error that no retry can mend.
  virtual bool IsPermanentFailure(Status const& status) const = 0;
};

WENDAX_CLOUD_INLINE_NAMESPACE_END
}  // namespace cloud
}  // namespace wendax

#endif  // WENDAX_CLOUD_RETRY_POLICY_H_
