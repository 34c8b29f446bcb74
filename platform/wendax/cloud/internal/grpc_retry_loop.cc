// The retry loop of the gRPC service clients and the attempt count in the
// status of a call that failed.
#include "wendax/cloud/internal/grpc_retry_loop.h"
#include <algorithm>
#include <string>
#include <thread>
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/string_view.h"
#include "absl/strings/strip.h"
#include "wendax/cloud/common_options.h"
#include "wendax/cloud/internal/backoff_policy.h"
#include "wendax/cloud/internal/grpc_channel.h"
#include "wendax/cloud/internal/grpc_status.h"
#include "wendax/cloud/log.h"
#include "wendax/cloud/retry_options.h"

namespace wendax {
namespace cloud {
// Runs an attempt repeatedly until it succeeds, the retry policy gives up, or the overall deadline
// leaves no room for another wait. The failure then carries its attempt count as a message suffix,
// which RetryAttempts parses back out. Writer and parser must therefore agree on the exact
// wording.
WENDAX_CLOUD_INLINE_NAMESPACE_BEGIN
namespace internal {
namespace {

constexpr absl::string_view kAfter = " (after ";

std::string Attempts(int n) {
  return absl::StrCat(n, n == 1 ? " attempt" : " attempts");
}

}  // namespace

std::chrono::milliseconds DefaultRetryInitialBackoff() {
  return std::chrono::milliseconds(100);
}

std::chrono::milliseconds DefaultRetryMaxBackoff() {
  return std::chrono::seconds(1);
}

int RetryMaxAttempts(Options const& options) {
  if (!options.has<RetryMaxAttemptsOption>()) return kDefaultRetryMaxAttempts;
  // Callers can lower the limit but not raise it: 0 or a negative number becomes 1, and anything
  // above the default becomes the default.
  return std::clamp(options.get<RetryMaxAttemptsOption>(), 1,
                    kDefaultRetryMaxAttempts);
}

std::unique_ptr<BackoffPolicy> MakeRetryBackoffPolicy(Options const& options) {
  auto const initial = options.has<RetryInitialBackoffOption>()
                           ? options.get<RetryInitialBackoffOption>()
                           : DefaultRetryInitialBackoff();
  auto const maximum = options.has<RetryMaxBackoffOption>()
                           ? options.get<RetryMaxBackoffOption>()
                           : DefaultRetryMaxBackoff();
  return std::make_unique<ExponentialBackoffPolicy>(
      std::chrono::milliseconds(0), initial, maximum, 1.5, 2.5);
}

Status GrpcRetryLoop(Options const& options, RetryPolicy& retry_policy,
                     BackoffPolicy& backoff_policy, char const* location,
                     absl::FunctionRef<Status(grpc::ClientContext&)> attempt) {
  using Clock = std::chrono::system_clock;
  auto const timeout = options.has<CallTimeoutOption>()
                           ? options.get<CallTimeoutOption>()
                           : DefaultGrpcCallTimeout();
  // Fixed once before the loop, so retries share a single time budget instead of each getting a
  // full timeout.
  auto const deadline = Clock::now() + timeout;
  int attempts = 0;
  Status status;
  bool transient = false;
  for (;;) {
    // A gRPC client context serves one call only, so each attempt needs a fresh one.
    grpc::ClientContext context;
    ConfigureGrpcContext(context, options);
    // Every attempt works to the deadline of the whole call.
    context.set_deadline(deadline);
    ++attempts;
    status = attempt(context);
    if (status.ok()) return status;
    // Recorded before any break, because the choice of the final message depends on it.
    transient = !retry_policy.IsPermanentFailure(status);
    // The next handshake would fail as this one did.
    if (IsTlsHandshakeFailure(status)) break;
    if (!retry_policy.OnFailure(status)) break;
    // A DEADLINE_EXCEEDED of our own deadline ends here too: no time is left.
    auto const delay = backoff_policy.OnCompletion();
    // With 50 ms left and a delay of 100 ms, the loop stops now and reports the real error instead
    // of sleeping past the deadline.
    if (Clock::now() + delay >= deadline) break;
    WENDAX_LOG(kDebug) << location << " attempt " << attempts
                       << " failed with status=" << status << "; retrying in "
                       << delay.count() << " ms";
    std::this_thread::sleep_for(delay);
  }
  // A permanent failure on the first attempt is returned unchanged. A transient one gains " (after
  // 1 attempt)", and a permanent one on the third attempt gains " (after 3 attempts)".
  if (!transient && attempts == 1) return status;
  return Status(status.code(),
                absl::StrCat(status.message(), kAfter, Attempts(attempts), ")"),
                status.error_info());
}

int RetryAttempts(Status const& status) {
  absl::string_view message = status.message();
  // Searches from the end, since the service's own message may contain the same words earlier.
  auto const pos = message.rfind(kAfter);
  if (pos == absl::string_view::npos) return 1;
  message.remove_prefix(pos + kAfter.size());
  if (!absl::ConsumeSuffix(&message, " attempts)") &&
      !absl::ConsumeSuffix(&message, " attempt)")) {
    return 1;
  }
  int n = 0;
  // "unavailable (after 3 attempts)" leaves "3" here and yields 3; text that is not a positive
  // number counts as 1.
  return absl::SimpleAtoi(message, &n) && n > 0 ? n : 1;
}

}  // namespace internal
WENDAX_CLOUD_INLINE_NAMESPACE_END
}  // namespace cloud
}  // namespace wendax
