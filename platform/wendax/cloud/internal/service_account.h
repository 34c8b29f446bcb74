// Service-account credentials: the key file, the signed RS256 assertion
// made from it, and the source that exchanges the assertion at the key's
// token_uri for an access token.
#ifndef WENDAX_CLOUD_INTERNAL_SERVICE_ACCOUNT_H_
#define WENDAX_CLOUD_INTERNAL_SERVICE_ACCOUNT_H_

#include <chrono>
#include <memory>
#include <string>
#include "wendax/cloud/internal/access_token.h"
#include "wendax/cloud/internal/rest_client.h"
#include "wendax/cloud/status.h"
#include "wendax/cloud/status_or.h"
#include "wendax/cloud/version.h"

namespace wendax {
namespace cloud {
WENDAX_CLOUD_INLINE_NAMESPACE_BEGIN
namespace internal {

// The scope that every assertion asks for.
inline constexpr char kCloudPlatformScope[] =
    "https://www.wendax.cloud/auth/cloud-platform";

struct ServiceAccountKey {
  std::string client_email;
  std::string private_key_id;
  std::string private_key;  // PEM; never logged
  std::string token_uri;
  std::string project_id;
};

// Parses the contents of a key file. `source` names it in errors ("the
// service account key file /path"). Refuses, with one UNAUTHENTICATED error
// that names `source` and the problem but never quotes the contents: text
// that is not a JSON object, a "type" other than "service_account", a
// missing or empty required field, a private key that is not an unencrypted
// PEM RSA key, and a token_uri that an assertion may not be sent to.
StatusOr<ServiceAccountKey> ParseServiceAccountKey(std::string const& contents,
                                                   std::string const& source);

// Whether an assertion may be sent to `uri`: https anywhere, or http to a
// loopback address (a local emulator). INVALID_ARGUMENT otherwise.
Status CheckTokenUri(std::string const& uri);

// Whether the host of the URL `uri` is a loopback address.
bool IsLoopbackUrl(std::string const& uri);

// The signed assertion of `key` issued at `now` and valid for an hour:
// base64url(header).base64url(claims).base64url(RS256 signature).
StatusOr<std::string> MakeJwtAssertion(
    ServiceAccountKey const& key, std::chrono::system_clock::time_point now);

// Exchanges a fresh assertion at the key's token_uri on each Fetch.
std::unique_ptr<TokenSource> MakeServiceAccountTokenSource(
    ServiceAccountKey key, std::shared_ptr<rest_internal::RestClient> client,
    SystemClock clock = std::chrono::system_clock::now);

}  // namespace internal
WENDAX_CLOUD_INLINE_NAMESPACE_END
}  // namespace cloud
}  // namespace wendax

#endif  // WENDAX_CLOUD_INTERNAL_SERVICE_ACCOUNT_H_
