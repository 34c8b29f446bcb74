// The retry loop of the gRPC service clients: one call made in up to a few
// attempts, all within the call's deadline, and the attempts it took named
// in the status of a call that failed.
#ifndef WENDAX_CLOUD_INTERNAL_GRPC_RETRY_LOOP_H_
#define WENDAX_CLOUD_INTERNAL_GRPC_RETRY_LOOP_H_

#include <grpcpp/client_context.h>
#include <chrono>
#include <memory>
#include "absl/functional/function_ref.h"
#include "wendax/cloud/backoff_policy.h"
#include "wendax/cloud/options.h"
#include "wendax/cloud/retry_policy.h"
#include "wendax/cloud/status.h"
#include "wendax/cloud/version.h"

namespace wendax {
namespace cloud {
WENDAX_CLOUD_INLINE_NAMESPACE_BEGIN
namespace internal {

// The defaults of the retry options (see `wendax/cloud/retry_options.h`).
// Five attempts separated by about 0.1, 0.2, 0.4 and 0.8 s fit a service
// that comes back within a second or two, take far less than one 5 s batch
// schedule, and leave almost all of a 30 s call timeout to the attempts.
constexpr int kDefaultRetryMaxAttempts = 5;
std::chrono::milliseconds DefaultRetryInitialBackoff();
std::chrono::milliseconds DefaultRetryMaxBackoff();

// `RetryMaxAttemptsOption` of `options` clamped to [1, 5], else the default.
int RetryMaxAttempts(Options const& options);

// Exponential back-off with the bounds of `options`, each delay after the
// first grown by a random factor from 1.5 to 2.5.
std::unique_ptr<BackoffPolicy> MakeRetryBackoffPolicy(Options const& options);

// Calls `attempt` (which authorizes and makes one call on the context it is
// given) with a fresh context whose deadline is now plus the
// `CallTimeoutOption` of `options`, shared by every attempt, until it
// succeeds, `retry_policy` rejects the error, the error is a failed TLS
// handshake (which the next attempt would repeat), or the deadline leaves no
// room for the next back-off delay (a sleep never outlives the deadline, so a
// call never takes longer than one without retries could). Each failed
// attempt that is retried is logged at debug level, naming `location`.
//
// A failure keeps the last attempt's code and details; when the error was
// transient or more than one attempt was made, its message ends with
// " (after N attempts)" (or "1 attempt"). `RetryAttempts` reads it back.
Status GrpcRetryLoop(Options const& options, RetryPolicy& retry_policy,
                     BackoffPolicy& backoff_policy, char const* location,
                     absl::FunctionRef<Status(grpc::ClientContext&)> attempt);

// The attempts a failed call made, as named by `GrpcRetryLoop` in its
// status; 1 for any other status (a call whose first error was final).
int RetryAttempts(Status const& status);

}  // namespace internal
WENDAX_CLOUD_INLINE_NAMESPACE_END
}  // namespace cloud
}  // namespace wendax

#endif  // WENDAX_CLOUD_INTERNAL_GRPC_RETRY_LOOP_H_
