// An access token with its expiry, and the interface of the sources that
// fetch one (a service-account key, the metadata server).
#ifndef WENDAX_CLOUD_INTERNAL_ACCESS_TOKEN_H_
#define WENDAX_CLOUD_INTERNAL_ACCESS_TOKEN_H_

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include "wendax/cloud/status_or.h"
#include "wendax/cloud/version.h"

namespace wendax {
namespace cloud {
WENDAX_CLOUD_INLINE_NAMESPACE_BEGIN
namespace internal {

struct AccessToken {
  std::string token;
  std::chrono::system_clock::time_point expiration;
};

// The wall clock, replaceable in tests.
using SystemClock = std::function<std::chrono::system_clock::time_point()>;

// Whether the caller of a token fetch gave up (a pipeline that shuts down):
// polled while a fetch runs or a call waits for one. Empty: never.
using CancelledFn = std::function<bool()>;

class TokenSource {
 public:
  virtual ~TokenSource() = default;

  // A new token, fetched by `deadline` at the latest, and abandoned with
  // CANCELLED soon after `cancelled` says so. Failures are UNAUTHENTICATED
  // (or DEADLINE_EXCEEDED) with a message that names where the token was
  // looked for; never the token, an assertion or a key.
  virtual StatusOr<AccessToken> Fetch(
      std::chrono::system_clock::time_point deadline,
      CancelledFn const& cancelled) = 0;

  // Whether what the tokens are made from changed since the last fetch (a
  // replaced key file), so that a fetch may now succeed where one failed.
  virtual bool Changed() { return false; }
};

// gRPC's default limit for all the metadata of a call is 8 KiB; a token must
// leave room for the rest.
inline constexpr std::size_t kMaxAccessTokenBytes = 6 * 1024;

// Whether `token` can go into an HTTP header as it is: printable ASCII
// without spaces, and not empty.
bool IsValidTokenText(std::string const& token);

}  // namespace internal
WENDAX_CLOUD_INLINE_NAMESPACE_END
}  // namespace cloud
}  // namespace wendax

#endif  // WENDAX_CLOUD_INTERNAL_ACCESS_TOKEN_H_
