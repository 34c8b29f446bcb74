// The public channel function: the library's credentials on any stub.
#include "wendax/cloud/service_channel.h"
#include <grpcpp/channel.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/client_interceptor.h>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>
#include "wendax/cloud/common_options.h"
#include "wendax/cloud/credentials.h"
#include "wendax/cloud/grpc_options.h"
#include "wendax/cloud/internal/credentials_impl.h"
#include "wendax/cloud/internal/getenv.h"
#include "wendax/cloud/internal/grpc_channel.h"
#include "wendax/cloud/internal/known_variables.h"
#include "wendax/cloud/log.h"

namespace wendax {
namespace cloud {
WENDAX_CLOUD_INLINE_NAMESPACE_BEGIN
namespace {

// gRPC does not tell a plugin the call's deadline; a token fetch gets this
// long, as a call does by default.
constexpr std::chrono::seconds kPluginFetchTimeout{30};

// The token most recently handed to a call of one channel, so that a call
// refused as UNAUTHENTICATED can drop it from the credentials' cache. gRPC
// adds the plugin's metadata after the interceptors have run, so they cannot
// see which token a call carried; the latest one is the likely culprit, and
// dropping a good one costs one extra fetch.
class SentTokens {
 public:
  explicit SentTokens(std::shared_ptr<Credentials> credentials)
      : credentials_(std::move(credentials)) {}

  internal::CredentialsImpl& credentials() const {
    return static_cast<internal::CredentialsImpl&>(*credentials_);
  }
  void Sent(std::string const& token) {
    std::lock_guard<std::mutex> lock(mu_);
    last_ = token;
  }
  void Refused() {
    std::string token;
    {
      std::lock_guard<std::mutex> lock(mu_);
      token = last_;
    }
    if (!token.empty()) credentials().Invalidate(token);
  }

 private:
  std::shared_ptr<Credentials> credentials_;
  std::mutex mu_;
  std::string last_;
};

// Adds the token of the credentials to each call, or fails the call with why
// there is none.
class TokenPlugin : public grpc::MetadataCredentialsPlugin {
 public:
  explicit TokenPlugin(std::shared_ptr<SentTokens> tokens)
      : tokens_(std::move(tokens)) {}

  // Fetching may block; gRPC then runs the plugin off its own threads.
  bool IsBlocking() const override { return true; }

  grpc::Status GetMetadata(
      grpc::string_ref, grpc::string_ref, grpc::AuthContext const&,
      std::multimap<grpc::string, grpc::string>* metadata) override {
    auto token = tokens_->credentials().GetToken(
        std::chrono::system_clock::now() + kPluginFetchTimeout);
    if (!token) {
      return grpc::Status(grpc::StatusCode::UNAUTHENTICATED,
                          token.status().message());
    }
    if (token->empty()) return grpc::Status::OK;
    tokens_->Sent(*token);
    metadata->emplace("authorization", "Bearer " + *token);
    return grpc::Status::OK;
  }

 private:
  std::shared_ptr<SentTokens> tokens_;
};

// Tells the credentials when a service refuses a call's token.
class RefusalInterceptor : public grpc::experimental::Interceptor {
 public:
  explicit RefusalInterceptor(std::shared_ptr<SentTokens> tokens)
      : tokens_(std::move(tokens)) {}

  void Intercept(
      grpc::experimental::InterceptorBatchMethods* methods) override {
    if (methods->QueryInterceptionHookPoint(
            grpc::experimental::InterceptionHookPoints::POST_RECV_STATUS)) {
      auto const* status = methods->GetRecvStatus();
      if (status != nullptr &&
          status->error_code() == grpc::StatusCode::UNAUTHENTICATED) {
        tokens_->Refused();
      }
    }
    methods->Proceed();
  }

 private:
  std::shared_ptr<SentTokens> tokens_;
};

class RefusalInterceptorFactory
    : public grpc::experimental::ClientInterceptorFactoryInterface {
 public:
  explicit RefusalInterceptorFactory(std::shared_ptr<SentTokens> tokens)
      : tokens_(std::move(tokens)) {}

  grpc::experimental::Interceptor* CreateClientInterceptor(
      grpc::experimental::ClientRpcInfo*) override {
    return new RefusalInterceptor(tokens_);
  }

 private:
  std::shared_ptr<SentTokens> tokens_;
};

}  // namespace

std::shared_ptr<grpc::Channel> MakeServiceChannel(std::string endpoint,
                                                  Options options) {
  internal::WarnAboutUnknownVariablesOnce();
  options.set<EndpointOption>(std::move(endpoint));
  if (!options.has<GrpcCredentialOption>() &&
      options.get<CredentialsOption>() == nullptr &&
      internal::GetEnv("WENDAX_PLAINTEXT").value_or("") == "1") {
    options.set<CredentialsOption>(MakeInsecureCredentials());
  }
  if (!options.has<CaCertFileOption>()) {
    auto file = internal::GetEnv("WENDAX_CA_CERT_FILE");
    if (file && !file->empty()) options.set<CaCertFileOption>(*file);
  }
  options = internal::PopulateCredentials(std::move(options));
  auto const arguments = internal::MakeGrpcChannelArguments(options);
  auto channel_credentials = internal::MakeChannelCredentials(options);
  if (!channel_credentials) {
    // Without the file's roots the channel trusts the system's alone: a
    // server that only the file vouches for then fails its handshake.
    WENDAX_LOG(kWarning) << "MakeServiceChannel("
                         << options.get<EndpointOption>()
                         << ") trusts the system's roots only: "
                         << channel_credentials.status().message();
    options.unset<CaCertFileOption>();
    channel_credentials = internal::MakeChannelCredentials(options);
  }
  if (!channel_credentials) {
    return grpc::CreateCustomChannel(
        options.get<EndpointOption>(),
        grpc::SslCredentials(grpc::SslCredentialsOptions{}), arguments);
  }
  auto const& credentials = options.get<CredentialsOption>();
  auto const* impl = static_cast<internal::CredentialsImpl*>(credentials.get());
  // The caller's own channel credentials, or plaintext, carry no token.
  if (options.has<GrpcCredentialOption>() || impl == nullptr ||
      impl->insecure()) {
    return grpc::CreateCustomChannel(options.get<EndpointOption>(),
                                     *std::move(channel_credentials),
                                     arguments);
  }
  auto tokens = std::make_shared<SentTokens>(credentials);
  std::vector<
      std::unique_ptr<grpc::experimental::ClientInterceptorFactoryInterface>>
      interceptors;
  interceptors.push_back(std::make_unique<RefusalInterceptorFactory>(tokens));
  return grpc::experimental::CreateCustomChannelWithInterceptors(
      options.get<EndpointOption>(),
      grpc::CompositeChannelCredentials(
          *std::move(channel_credentials),
          grpc::MetadataCredentialsFromPlugin(
              std::make_unique<TokenPlugin>(std::move(tokens)))),
      arguments, std::move(interceptors));
}

WENDAX_CLOUD_INLINE_NAMESPACE_END
}  // namespace cloud
}  // namespace wendax
