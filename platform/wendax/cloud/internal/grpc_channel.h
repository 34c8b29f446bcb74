// Channels and call contexts of the gRPC service clients: the defaults of
// their options, the user agent, the credentials and the per-call deadline.
#ifndef WENDAX_CLOUD_INTERNAL_GRPC_CHANNEL_H_
#define WENDAX_CLOUD_INTERNAL_GRPC_CHANNEL_H_

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/support/channel_arguments.h>
#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include "wendax/cloud/options.h"
#include "wendax/cloud/version.h"

namespace wendax {
namespace cloud {
WENDAX_CLOUD_INLINE_NAMESPACE_BEGIN
namespace internal {

// The deadline of a call when the options name none.
std::chrono::milliseconds DefaultGrpcCallTimeout();

// The library's own product token in the user agent ("name/major.minor").
std::string LibraryUserAgentToken();

// `options` with `EndpointOption` (else `default_endpoint`) and
// `CallTimeoutOption` (else `DefaultGrpcCallTimeout()`) always set. The
// credentials stay absent when the caller gave none; the channel then uses
// TLS.
Options PopulateGrpcOptions(Options options, std::string default_endpoint);

// The caller's `UserAgentProductsOption` products, then the library token,
// separated by spaces.
std::string GrpcUserAgent(Options const& options);

// The channel arguments that carry the settings of `options`.
grpc::ChannelArguments MakeGrpcChannelArguments(Options const& options);

// A channel to `EndpointOption` with `GrpcCredentialOption` (TLS with the
// system's roots when absent). The channel connects on its first call, so
// this never blocks.
std::shared_ptr<grpc::Channel> MakeGrpcChannel(Options const& options);

// A call that waits, within its deadline, for a channel that is not ready
// (connecting, or waiting out its reconnect back-off) instead of failing at
// once. For callers that would rather spend their time than give up.
struct GrpcWaitForReadyOption {
  using Type = bool;
};

// Applies the per-call settings of `options` to `context`: the deadline is now
// plus `CallTimeoutOption` (or the default when absent), and
// `GrpcWaitForReadyOption`.
void ConfigureGrpcContext(grpc::ClientContext& context, Options const& options);

// Cancels calls in flight on request, for callers that must bound how long
// they wait for a call made on another thread (a pipeline that shuts down).
// A connection registers each call's context for the duration of the call.
// Thread-safe.
class GrpcCallCanceller {
 public:
  // Keeps `context` registered until the returned handle is destroyed, which
  // must happen before the canceller is; after CancelAll() the context is
  // cancelled at once instead.
  std::shared_ptr<void> Register(grpc::ClientContext& context);

  // Cancels every registered call, and every call registered from now on.
  void CancelAll();

 private:
  std::mutex mu_;
  bool cancelled_ = false;
  std::set<grpc::ClientContext*> contexts_;
};

// The canceller that the calls made with these options register with.
struct GrpcCallCancellerOption {
  using Type = std::shared_ptr<GrpcCallCanceller>;
};

// Registers `context` with the `GrpcCallCancellerOption` of `options`, if
// any; keep the result until the call ends.
std::shared_ptr<void> RegisterGrpcCall(grpc::ClientContext& context,
                                       Options const& options);

}  // namespace internal
WENDAX_CLOUD_INLINE_NAMESPACE_END
}  // namespace cloud
}  // namespace wendax

#endif  // WENDAX_CLOUD_INTERNAL_GRPC_CHANNEL_H_
