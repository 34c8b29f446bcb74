// The emulator's authorization server: it issues short-lived access tokens
// (from the metadata server, and at a token endpoint in exchange for an RS256
// assertion signed with the key of a service-account key file it makes), and
// with `require_auth` refuses gRPC calls that carry no token it issued or an
// expired one; the token of every call is classified, required or not.
//
//   AuthConfig config;
//   config.require_auth = true;
//   Authority auth(config);
//   auth.set_token_uri("http://127.0.0.1:8080/token");
//   auto token = auth.IssueToken(TokenSource::kMetadata);
//   // ... a call with "authorization: Bearer <token>" passes Check().
#ifndef WENDAX_CLOUD_EMULATOR_AUTH_H_
#define WENDAX_CLOUD_EMULATOR_AUTH_H_

#include <grpcpp/support/status.h>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include "absl/strings/string_view.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "emulator/http_daemon.h"
#include "emulator/recorder.h"
#include "wendax/cloud/status.h"
#include "wendax/cloud/status_or.h"
#include "wendax/cloud/version.h"

namespace grpc {
class ServerContextBase;
}  // namespace grpc

namespace wendax {
namespace cloud {
WENDAX_CLOUD_INLINE_NAMESPACE_BEGIN
namespace emulator {

// The scope that service-account assertions must ask for.
auto constexpr kPlatformScope = "https://www.wendax.cloud/auth/cloud-platform";
// The metadata server's token path, and the emulator's token endpoint and
// revocation path on its HTTP server.
auto constexpr kMetadataTokenPath =
    "/computeMetadata/v1/instance/service-accounts/default/token";
auto constexpr kTokenPath = "/token";
auto constexpr kRevokePath = "/emulator/revoke-tokens";

struct AuthConfig {
  bool require_auth = false;  // refuse gRPC calls without a valid token
  absl::Duration token_lifetime = absl::Hours(1);
  std::string project_id = "emulated-project";
  // Called with every token issued and every assertion received, so that
  // tests can look for them where they must never appear.
  std::function<void(std::string const&)> on_secret;
};

enum class TokenSource { kMetadata, kAssertion };

struct IssuedToken {
  std::string access_token;
  absl::Duration expires_in;
};

// What the authority did so far.
struct TokenCounts {
  std::int64_t metadata_tokens = 0;     // issued by the metadata server
  std::int64_t assertion_tokens = 0;    // issued for a valid assertion
  std::int64_t assertions_refused = 0;  // at the token endpoint
  std::int64_t calls_refused = 0;       // gRPC calls answered UNAUTHENTICATED
};

// Thread-safe. Messages name what is wrong but never carry a token, an
// assertion or a key.
class Authority {
 public:
  using Clock = std::function<absl::Time()>;

  explicit Authority(
      AuthConfig config, Clock clock = [] { return absl::Now(); });
  ~Authority();

  Authority(Authority const&) = delete;
  Authority& operator=(Authority const&) = delete;

  bool require_auth() const { return config_.require_auth; }
  absl::Duration token_lifetime() const { return config_.token_lifetime; }

  // The URL of the token endpoint: the audience of assertions and the
  // `token_uri` of the key file. Set once the HTTP server listens.
  void set_token_uri(std::string token_uri);
  std::string token_uri() const;

  // A new token, valid for the configured lifetime.
  IssuedToken IssueToken(TokenSource source);

  // Checks the value of an "authorization" header (empty when absent):
  // UNAUTHENTICATED unless it is "Bearer <token>" with a token issued here,
  // not revoked and not expired.
  Status CheckAuthorization(absl::string_view authorization) const;

  // What CheckAuthorization() found: the state of the token, and the same
  // status.
  std::pair<TokenState, Status> ClassifyAuthorization(
      absl::string_view authorization) const;

  // For the gRPC handlers: the token that a call carried, and, when
  // authorization is required and the token is not valid, the status to
  // answer it with (the refusal is counted).
  struct Admission {
    TokenState token = TokenState::kMissing;
    std::optional<grpc::Status> refusal;
  };
  Admission Admit(grpc::ServerContextBase const& context);

  // The token endpoint: the form body of a request with
  // grant_type=urn:ietf:params:oauth:grant-type:jwt-bearer and an RS256
  // assertion signed with the key file's key, from its client_email, for
  // this token_uri, with the platform scope, not expired.
  StatusOr<IssuedToken> ExchangeAssertion(std::string const& grant_type,
                                          std::string const& assertion);

  // The service-account key file whose key the token endpoint accepts (JSON:
  // type, client_email, private_key, private_key_id, token_uri, project_id).
  StatusOr<std::string> KeyFile();
  std::string client_email() const;

  // Forgets every token issued so far: calls that carry one are refused.
  void RevokeAll();

  TokenCounts counts() const;

 private:
  struct KeyPair;
  StatusOr<KeyPair const*> Key();
  Status CheckAssertion(std::string const& assertion);

  AuthConfig const config_;
  Clock const clock_;
  mutable std::mutex mu_;
  std::string token_uri_;
  std::unique_ptr<KeyPair> key_;
  // Tokens by text and in the order they were issued (which, with one
  // lifetime for all, is the order they expire in), at most kMaxTokens.
  std::unordered_map<std::string, absl::Time> tokens_;
  std::deque<std::string> issued_;
  TokenCounts counts_;
};

// The JSON answer of a token request: access_token, expires_in (seconds)
// and token_type "Bearer".
std::string TokenAnswer(IssuedToken const& token);

// The answer of the token endpoint (POST kTokenPath) and of the revocation
// of every token (POST kRevokePath), or nothing for any other request; the
// requests answered are recorded as metadata requests.
std::optional<HttpResponse> AnswerAuthRequest(HttpRequest const& req,
                                              Authority& authority,
                                              Recorder& recorder);

}  // namespace emulator
WENDAX_CLOUD_INLINE_NAMESPACE_END
}  // namespace cloud
}  // namespace wendax

#endif  // WENDAX_CLOUD_EMULATOR_AUTH_H_
