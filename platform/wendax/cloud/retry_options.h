// Options that bound how the gRPC service clients retry a failed call.
//
// A call that fails with an error the service marks as transient is tried
// again after an exponentially growing, randomised delay, while attempts
// remain and the call's deadline (`CallTimeoutOption`) leaves room for the
// delay. For example, to turn retries off:
//
//   auto connection = trace_v2::MakeTraceServiceConnection(
//       Options{}.set<RetryMaxAttemptsOption>(1));
#ifndef WENDAX_CLOUD_RETRY_OPTIONS_H_
#define WENDAX_CLOUD_RETRY_OPTIONS_H_

#include <chrono>
#include "wendax/cloud/version.h"

namespace wendax {
namespace cloud {
WENDAX_CLOUD_INLINE_NAMESPACE_BEGIN

// The most attempts of one call, the first included: 1 turns retries off.
// Values are clamped to [1, 5]. Absent means 5.
struct RetryMaxAttemptsOption {
  using Type = int;
};

// The delay before the second attempt. Each later delay grows by a random
// factor from 1.5 to 2.5, up to `RetryMaxBackoffOption`. Absent means 100 ms.
struct RetryInitialBackoffOption {
  using Type = std::chrono::milliseconds;
};

// The longest delay between two attempts. Absent means 1 s.
struct RetryMaxBackoffOption {
  using Type = std::chrono::milliseconds;
};

WENDAX_CLOUD_INLINE_NAMESPACE_END
}  // namespace cloud
}  // namespace wendax

#endif  // WENDAX_CLOUD_RETRY_OPTIONS_H_
