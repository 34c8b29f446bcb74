// The answer of a token endpoint (the metadata server's or a service
// account's token_uri), read into an access token with every field checked.
#ifndef WENDAX_CLOUD_INTERNAL_TOKEN_RESPONSE_H_
#define WENDAX_CLOUD_INTERNAL_TOKEN_RESPONSE_H_

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include "wendax/cloud/internal/access_token.h"
#include "wendax/cloud/internal/rest_response.h"
#include "wendax/cloud/options.h"
#include "wendax/cloud/status_or.h"
#include "wendax/cloud/version.h"

namespace wendax {
namespace cloud {
WENDAX_CLOUD_INLINE_NAMESPACE_BEGIN
namespace internal {

// A token answer is a few hundred bytes; anything much larger is not one.
inline constexpr std::size_t kMaxTokenResponseBytes = 64 * 1024;
// Platform tokens live an hour; a lifetime past a day is not believable.
inline constexpr std::chrono::hours kMaxTokenLifetime{24};

// Parses `{"access_token": ..., "expires_in": seconds, "token_type":
// "Bearer"}` received from `endpoint` at `now`. Refuses anything else (not
// JSON, no token, a token that cannot go into a header, a lifetime that is
// not a whole number of seconds from 1 to a day, another token type) with
// UNAUTHENTICATED naming the endpoint and never quoting the body.
StatusOr<AccessToken> ParseTokenResponse(
    std::string const& body, std::string const& endpoint,
    std::chrono::system_clock::time_point now);

// The transport result of a request to `endpoint` read into a token: the
// transport's error, an HTTP error (its code and, from a JSON answer, its
// short "error" text) or the parsed body.
StatusOr<AccessToken> ReadTokenResponse(
    StatusOr<std::unique_ptr<rest_internal::RestResponse>> response,
    std::string const& endpoint, std::chrono::system_clock::time_point now);

// The options of one token request that must end by `deadline`: transport
// timeouts cut to the time left, the body limit, no proxy when asked, and
// abandoned once `cancelled` says so. DEADLINE_EXCEEDED when no time is left.
StatusOr<Options> TokenRequestOptions(
    std::chrono::system_clock::time_point deadline,
    std::chrono::system_clock::time_point now, bool no_proxy,
    CancelledFn const& cancelled = {});

}  // namespace internal
WENDAX_CLOUD_INLINE_NAMESPACE_END
}  // namespace cloud
}  // namespace wendax

#endif  // WENDAX_CLOUD_INTERNAL_TOKEN_RESPONSE_H_
