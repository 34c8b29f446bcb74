// The public channel function: the library's credentials on any stub.
#include "wendax/cloud/service_channel.h"
#include <grpcpp/channel.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/client_interceptor.h>
#include <algorithm>
#include <chrono>
#include <iostream>
#include <string>
#include <utility>
#include <vector>
#include "absl/strings/str_cat.h"
#include "wendax/cloud/common_options.h"
#include "wendax/cloud/credentials.h"
#include "wendax/cloud/grpc_options.h"
#include "wendax/cloud/internal/credentials_impl.h"
#include "wendax/cloud/internal/getenv.h"
#include "wendax/cloud/internal/grpc_channel.h"
#include "wendax/cloud/internal/known_variables.h"
#include "wendax/cloud/internal/quoted.h"
#include "wendax/cloud/log.h"

namespace wendax {
namespace cloud {
WENDAX_CLOUD_INLINE_NAMESPACE_BEGIN
namespace {

// A call without a deadline gets this long to fetch its token, as a call of
// the library's own connections does by default.
constexpr std::chrono::seconds kDefaultFetchTimeout{30};

using ::grpc::experimental::InterceptionHookPoints;

// Adds the token of the credentials to each call, and fails a call for which
// there is none before it is sent, with UNAUTHENTICATED and the reason.
// gRPC's metadata-credentials plugins cannot do that: gRPC 1.51 turns their
// errors into UNAVAILABLE, which callers would retry as a passing outage.
// The interceptor also knows which token each call carried, so a refused
// one is the one dropped.
class TokenInterceptor : public grpc::experimental::Interceptor {
 public:
  TokenInterceptor(Options const& options,
                   grpc::experimental::ClientRpcInfo* info)
      : options_(options), info_(info) {}

  void Intercept(
      grpc::experimental::InterceptorBatchMethods* methods) override {
    if (methods->QueryInterceptionHookPoint(
            InterceptionHookPoints::PRE_SEND_INITIAL_METADATA)) {
      auto& credentials = static_cast<internal::CredentialsImpl&>(
          *options_.get<CredentialsOption>());
      auto const now = std::chrono::system_clock::now();
      auto const deadline = std::min(
          info_->client_context()->deadline(),
          std::chrono::system_clock::time_point(now + kDefaultFetchTimeout));
      auto token = credentials.GetToken(deadline, {});
      if (!token) {
        auto const& status = token.status();
        auto const code = status.code() == StatusCode::kDeadlineExceeded
                              ? grpc::StatusCode::DEADLINE_EXCEEDED
                              : grpc::StatusCode::UNAUTHENTICATED;
        error_ = grpc::Status(code, status.message());
        hijacked_ = true;
        // The call never leaves: this interceptor answers it.
        methods->Hijack();
        return;
      }
      token_ = *std::move(token);
      if (!token_.empty()) {
        methods->GetSendInitialMetadata()->emplace("authorization",
                                                   "Bearer " + token_);
      }
    }
    if (hijacked_) {
      // A streaming call's later batches: nothing is sent.
      if (methods->QueryInterceptionHookPoint(
              InterceptionHookPoints::PRE_SEND_MESSAGE)) {
        methods->FailHijackedSendMessage();
      }
      if (methods->QueryInterceptionHookPoint(
              InterceptionHookPoints::PRE_RECV_MESSAGE)) {
        methods->FailHijackedRecvMessage();
      }
      if (methods->QueryInterceptionHookPoint(
              InterceptionHookPoints::PRE_RECV_STATUS)) {
        *methods->GetRecvStatus() = error_;
      }
      methods->Proceed();
      return;
    }
    if (methods->QueryInterceptionHookPoint(
            InterceptionHookPoints::POST_RECV_STATUS)) {
      auto* status = methods->GetRecvStatus();
      if (status != nullptr && !status->ok() && !token_.empty()) {
        Status const result(static_cast<StatusCode>(status->error_code()),
                            status->error_message());
        internal::OnCallResult(options_, token_, result);
        // A service may echo the token it refused.
        *status =
            grpc::Status(status->error_code(),
                         internal::Scrubbed(status->error_message(), {token_}),
                         status->error_details());
      }
    }
    methods->Proceed();
  }

 private:
  Options const& options_;
  grpc::experimental::ClientRpcInfo* info_;
  std::string token_;
  bool hijacked_ = false;
  grpc::Status error_;
};

class TokenInterceptorFactory
    : public grpc::experimental::ClientInterceptorFactoryInterface {
 public:
  explicit TokenInterceptorFactory(Options options)
      : options_(std::move(options)) {}

  grpc::experimental::Interceptor* CreateClientInterceptor(
      grpc::experimental::ClientRpcInfo* info) override {
    return new TokenInterceptor(options_, info);
  }

 private:
  Options const options_;
};

// Prints a warning even when no log backend is installed: a channel that
// silently distrusts the caller's CA file would fail every call with only
// gRPC's handshake text.
void WarnAlways(std::string const& message) {
  if (LogSink::Instance().is_enabled(Severity::kWarning)) {
    WENDAX_LOG(kWarning) << message;
    return;
  }
  std::clog << "WARNING " << message << std::endl;
}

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
    WarnAlways(
        absl::StrCat("MakeServiceChannel(",
                     internal::Quoted(options.get<EndpointOption>(), 256),
                     ") trusts the system's roots only: ",
                     channel_credentials.status().message()));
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
  std::vector<
      std::unique_ptr<grpc::experimental::ClientInterceptorFactoryInterface>>
      interceptors;
  interceptors.push_back(std::make_unique<TokenInterceptorFactory>(options));
  return grpc::experimental::CreateCustomChannelWithInterceptors(
      options.get<EndpointOption>(), *std::move(channel_credentials), arguments,
      std::move(interceptors));
}

WENDAX_CLOUD_INLINE_NAMESPACE_END
}  // namespace cloud
}  // namespace wendax
