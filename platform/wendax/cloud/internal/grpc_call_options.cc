// The options of the service call in progress on the current thread.
#include "wendax/cloud/internal/grpc_call_options.h"
#include <utility>
#include "wendax/cloud/common_options.h"
#include "wendax/cloud/grpc_options.h"
#include "wendax/cloud/retry_options.h"

namespace wendax {
namespace cloud {
// Keeps one Options object per thread, which scopes swap in and out and which callers read by
// reference. Merging is separate and touches no thread state.
WENDAX_CLOUD_INLINE_NAMESPACE_BEGIN
namespace internal {
namespace {

Options& ThreadCallOptions() {
  thread_local Options options;
  return options;
}

template <typename T>
void FillOne(Options& preferred, Options const& alternatives) {
  // Presence decides, not value: an option explicitly set to zero or false in preferred is kept.
  if (preferred.has<T>() || !alternatives.has<T>()) return;
  preferred.set<T>(alternatives.get<T>());
}

template <typename... T>
void FillMissing(Options& preferred, Options const& alternatives) {
  (FillOne<T>(preferred, alternatives), ...);
}

}  // namespace

ScopedCallOptions::ScopedCallOptions(Options options)
    : saved_(std::exchange(ThreadCallOptions(), std::move(options))) {}

// Puts back what the constructor took out, so scopes must end in reverse order, on the thread that
// opened them.
ScopedCallOptions::~ScopedCallOptions() {
  ThreadCallOptions() = std::move(saved_);
}

// The reference is to the live thread object, so its contents change when a scope opens or closes.
Options const& CurrentCallOptions() { return ThreadCallOptions(); }

Options MergeGrpcOptions(Options preferred, Options const& alternatives) {
  FillMissing<EndpointOption, GrpcCredentialOption, UserAgentProductsOption,
              OpenTelemetryTracingOption, CallTimeoutOption,
              RetryMaxAttemptsOption, RetryInitialBackoffOption,
              RetryMaxBackoffOption>(preferred, alternatives);
  return preferred;
}

}  // namespace internal
WENDAX_CLOUD_INLINE_NAMESPACE_END
}  // namespace cloud
}  // namespace wendax
