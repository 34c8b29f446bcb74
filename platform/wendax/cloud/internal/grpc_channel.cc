#include "wendax/cloud/internal/grpc_channel.h"
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <utility>
#include "wendax/cloud/common_options.h"
#include "wendax/cloud/grpc_options.h"

namespace wendax {
namespace cloud {
WENDAX_CLOUD_INLINE_NAMESPACE_BEGIN
namespace internal {

std::chrono::milliseconds DefaultGrpcCallTimeout() {
  return std::chrono::seconds(30);
}

std::string LibraryUserAgentToken() {
  return "wendax-cloud-cpp/" + std::to_string(WENDAX_CLOUD_VERSION_MAJOR) +
         "." + std::to_string(WENDAX_CLOUD_VERSION_MINOR);
}

Options PopulateGrpcOptions(Options options, std::string default_endpoint) {
  if (!options.has<EndpointOption>()) {
    options.set<EndpointOption>(std::move(default_endpoint));
  }
  if (!options.has<CallTimeoutOption>()) {
    options.set<CallTimeoutOption>(DefaultGrpcCallTimeout());
  }
  return options;
}

std::string GrpcUserAgent(Options const& options) {
  std::string agent;
  for (auto const& product : options.get<UserAgentProductsOption>()) {
    if (product.empty()) continue;
    agent += product;
    agent += ' ';
  }
  return agent + LibraryUserAgentToken();
}

grpc::ChannelArguments MakeGrpcChannelArguments(Options const& options) {
  grpc::ChannelArguments args;
  // The prefix puts our products ahead of gRPC's own token in the primary
  // user agent that the channel sends.
  args.SetUserAgentPrefix(GrpcUserAgent(options));
  if (options.has<CompressionOption>() &&
      options.get<CompressionOption>() == Compression::kGzip) {
    args.SetCompressionAlgorithm(GRPC_COMPRESS_GZIP);
  }
  // gRPC's own reconnect back-off grows to two minutes: a service back from
  // an outage would go unnoticed that long. A few seconds at most find it
  // quickly and still spare a service that is down.
  args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 500);
  args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 2000);
  return args;
}

std::shared_ptr<grpc::Channel> MakeGrpcChannel(Options const& options) {
  auto credentials = options.get<GrpcCredentialOption>();
  if (!credentials) {
    credentials = grpc::SslCredentials(grpc::SslCredentialsOptions{});
  }
  return grpc::CreateCustomChannel(options.get<EndpointOption>(), credentials,
                                   MakeGrpcChannelArguments(options));
}

void ConfigureGrpcContext(grpc::ClientContext& context,
                          Options const& options) {
  auto const timeout = options.has<CallTimeoutOption>()
                           ? options.get<CallTimeoutOption>()
                           : DefaultGrpcCallTimeout();
  context.set_deadline(std::chrono::system_clock::now() + timeout);
  if (options.get<GrpcWaitForReadyOption>()) context.set_wait_for_ready(true);
}

std::shared_ptr<void> GrpcCallCanceller::Register(
    grpc::ClientContext& context) {
  std::lock_guard<std::mutex> lk(mu_);
  // TryCancel() before the call starts cancels it as it starts.
  if (cancelled_) {
    context.TryCancel();
    return nullptr;
  }
  contexts_.insert(&context);
  // The handle holds no reference to the canceller: it goes with the call.
  return std::shared_ptr<void>(&context, [this](grpc::ClientContext* c) {
    std::lock_guard<std::mutex> lk(mu_);
    contexts_.erase(c);
  });
}

void GrpcCallCanceller::CancelAll() {
  std::lock_guard<std::mutex> lk(mu_);
  cancelled_ = true;
  for (auto* context : contexts_) context->TryCancel();
}

std::shared_ptr<void> RegisterGrpcCall(grpc::ClientContext& context,
                                       Options const& options) {
  auto const& canceller = options.get<GrpcCallCancellerOption>();
  if (!canceller) return nullptr;
  return canceller->Register(context);
}

}  // namespace internal
WENDAX_CLOUD_INLINE_NAMESPACE_END
}  // namespace cloud
}  // namespace wendax
