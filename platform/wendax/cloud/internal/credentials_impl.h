// What a `Credentials` object does for a connection: the channel's
// credentials (TLS with the trusted roots, or none), and the access token
// of each call.
#ifndef WENDAX_CLOUD_INTERNAL_CREDENTIALS_IMPL_H_
#define WENDAX_CLOUD_INTERNAL_CREDENTIALS_IMPL_H_

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/security/credentials.h>
#include <chrono>
#include <memory>
#include <string>
#include "absl/functional/function_ref.h"
#include "wendax/cloud/credentials.h"
#include "wendax/cloud/internal/access_token.h"
#include "wendax/cloud/internal/rest_client.h"
#include "wendax/cloud/options.h"
#include "wendax/cloud/status.h"
#include "wendax/cloud/status_or.h"
#include "wendax/cloud/version.h"

namespace wendax {
namespace cloud {
WENDAX_CLOUD_INLINE_NAMESPACE_BEGIN
namespace internal {

class CredentialsImpl : public Credentials {
 public:
  CredentialsImpl() = default;

  // A plaintext channel, which never carries a token.
  virtual bool insecure() const { return false; }

  // The token for a call that ends by `deadline`; CANCELLED soon after
  // `cancelled` says so.
  virtual StatusOr<std::string> GetToken(
      std::chrono::system_clock::time_point deadline,
      CancelledFn const& cancelled) = 0;

  // A service refused `token`: it is not offered again.
  virtual void Invalidate(std::string const& token) { (void)token; }
};

// Credentials whose tokens come from `source` through one shared cache.
std::shared_ptr<Credentials> MakeTokenSourceCredentials(
    std::unique_ptr<TokenSource> source,
    SystemClock clock = std::chrono::system_clock::now);

// Credentials that fail every call with `status`.
std::shared_ptr<Credentials> MakeErrorCredentials(Status status);

// The default chain (see `MakeDefaultCredentials()`), asking the metadata
// server at `metadata_host` when it is not empty, making REST clients with
// `client_factory`, and timing its token cache by `clock`.
using RestClientMaker =
    std::function<std::shared_ptr<rest_internal::RestClient>()>;
std::shared_ptr<Credentials> MakeDefaultCredentials(
    std::string const& metadata_host, RestClientMaker client_factory = {},
    SystemClock clock = std::chrono::system_clock::now);

// `options` with `CredentialsOption` set to the default credentials, unless
// it already names credentials (or `GrpcCredentialOption`, which wins).
Options PopulateCredentials(Options options);

// The roots that a channel trusts with `CaCertFileOption` set to `path`: the
// file's certificates followed by the system's. INVALID_ARGUMENT naming the
// file when it cannot be read or holds no PEM certificate.
StatusOr<std::string> ReadTrustedRoots(std::string const& path);

// The channel credentials of `options`: `GrpcCredentialOption` when set,
// plaintext for insecure credentials, else TLS with the trusted roots.
StatusOr<std::shared_ptr<grpc::ChannelCredentials>> MakeChannelCredentials(
    Options const& options);

// A channel to `EndpointOption` with the credentials, roots and user agent
// of `options`. Does not connect.
StatusOr<std::shared_ptr<grpc::Channel>> MakeAuthorizedChannel(
    Options const& options);

// Adds "authorization: Bearer <token>" to `context` when the credentials of
// `options` call for a token, fetched by the context's deadline (and given
// up once `cancelled` says so). Returns the token sent ("" for none) or why
// none could be had (UNAUTHENTICATED, or the code of a refused setting, a
// deadline or a cancellation).
StatusOr<std::string> AuthorizeCall(grpc::ClientContext& context,
                                    Options const& options,
                                    CancelledFn const& cancelled = {});

// Tells the credentials of `options` how a call that sent `token` ended: an
// UNAUTHENTICATED answer, or a RESOURCE_EXHAUSTED one about the size of the
// call's metadata, drops the token from the cache. Returns whether it did
// so for that reason.
bool OnCallResult(Options const& options, std::string const& token,
                  Status const& status);

// Makes one call of a connection: registers `context` with the canceller of
// `call_options`, authorizes it with the credentials of `options` (the
// connection's), and has `rpc` make the call on it. A call
// answered UNAUTHENTICATED (a revoked token) or RESOURCE_EXHAUSTED for its
// metadata drops its token and is made once more at once, on a new context
// with the same deadline and a new token; a second refusal is final. This
// holds whatever the retry options say: it is about the token, not a
// transient failure. The service's message is scrubbed of the token, and
// quoted and cut when it holds control characters or is long.
Status AuthorizedCall(grpc::ClientContext& context, Options const& options,
                      Options const& call_options,
                      absl::FunctionRef<Status(grpc::ClientContext&)> rpc);

// The cancellation that a token fetch for a call made with `options` polls:
// the `GrpcCallCancellerOption`'s, or none.
CancelledFn CallCancelled(Options const& options);

}  // namespace internal
WENDAX_CLOUD_INLINE_NAMESPACE_END
}  // namespace cloud
}  // namespace wendax

#endif  // WENDAX_CLOUD_INTERNAL_CREDENTIALS_IMPL_H_
