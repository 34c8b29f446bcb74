// The options of the service call in progress on the current thread. A client
// installs them for the duration of one call so that its connection, whose
// operations take only the request, applies the per-call settings.
#ifndef WENDAX_CLOUD_INTERNAL_GRPC_CALL_OPTIONS_H_
#define WENDAX_CLOUD_INTERNAL_GRPC_CALL_OPTIONS_H_

#include "wendax/cloud/options.h"
#include "wendax/cloud/version.h"

namespace wendax {
namespace cloud {
WENDAX_CLOUD_INLINE_NAMESPACE_BEGIN
namespace internal {

// Makes `options` the current call options of this thread until destroyed,
// then restores the previous ones (scopes nest).
class ScopedCallOptions {
 public:
  explicit ScopedCallOptions(Options options);
  ~ScopedCallOptions();

  ScopedCallOptions(ScopedCallOptions const&) = delete;
  ScopedCallOptions& operator=(ScopedCallOptions const&) = delete;

 private:
  Options saved_;
};

// The options installed by the innermost live `ScopedCallOptions` of this
// thread; empty when there is none.
Options const& CurrentCallOptions();

// `preferred`, completed by the settings of `alternatives` that it lacks.
// Only the options that the gRPC clients understand (endpoint, credentials,
// user agent, tracing switch, call timeout, retry bounds) are taken from
// `alternatives`.
Options MergeGrpcOptions(Options preferred, Options const& alternatives);

}  // namespace internal
WENDAX_CLOUD_INLINE_NAMESPACE_END
}  // namespace cloud
}  // namespace wendax

#endif  // WENDAX_CLOUD_INTERNAL_GRPC_CALL_OPTIONS_H_
