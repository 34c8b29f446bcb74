// The public channel function: the library's credentials on any stub.
#include "wendax/cloud/service_channel.h"
#include <grpcpp/channel.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <chrono>
#include <map>
#include <utility>
#include "wendax/cloud/common_options.h"
#include "wendax/cloud/credentials.h"
#include "wendax/cloud/grpc_options.h"
#include "wendax/cloud/internal/credentials_impl.h"
#include "wendax/cloud/internal/getenv.h"
#include "wendax/cloud/internal/grpc_channel.h"
#include "wendax/cloud/log.h"

namespace wendax {
namespace cloud {
WENDAX_CLOUD_INLINE_NAMESPACE_BEGIN
namespace {

// gRPC does not tell a plugin the call's deadline; a token fetch gets this
// long, as a call does by default.
constexpr std::chrono::seconds kPluginFetchTimeout{30};

// Adds the token of the credentials to each call, or fails the call with why
// there is none.
class TokenPlugin : public grpc::MetadataCredentialsPlugin {
 public:
  explicit TokenPlugin(std::shared_ptr<Credentials> credentials)
      : credentials_(std::move(credentials)) {}

  // Fetching may block; gRPC then runs the plugin off its own threads.
  bool IsBlocking() const override { return true; }

  grpc::Status GetMetadata(
      grpc::string_ref, grpc::string_ref, grpc::AuthContext const&,
      std::multimap<grpc::string, grpc::string>* metadata) override {
    auto* impl = static_cast<internal::CredentialsImpl*>(credentials_.get());
    auto token =
        impl->GetToken(std::chrono::system_clock::now() + kPluginFetchTimeout);
    if (!token) {
      return grpc::Status(grpc::StatusCode::UNAUTHENTICATED,
                          token.status().message());
    }
    if (!token->empty()) metadata->emplace("authorization", "Bearer " + *token);
    return grpc::Status::OK;
  }

 private:
  std::shared_ptr<Credentials> credentials_;
};

std::shared_ptr<grpc::CallCredentials> CallCredentialsOf(
    std::shared_ptr<Credentials> credentials) {
  return grpc::MetadataCredentialsFromPlugin(
      std::make_unique<TokenPlugin>(std::move(credentials)));
}

}  // namespace

std::shared_ptr<grpc::Channel> MakeServiceChannel(std::string endpoint,
                                                  Options options) {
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
  return grpc::CreateCustomChannel(
      options.get<EndpointOption>(),
      grpc::CompositeChannelCredentials(*std::move(channel_credentials),
                                        CallCredentialsOf(credentials)),
      arguments);
}

WENDAX_CLOUD_INLINE_NAMESPACE_END
}  // namespace cloud
}  // namespace wendax
