// An access token with its expiry, and the interface of the sources that
// fetch one (a service-account key, the metadata server).
#ifndef WENDAX_CLOUD_INTERNAL_ACCESS_TOKEN_H_
#define WENDAX_CLOUD_INTERNAL_ACCESS_TOKEN_H_

#include <chrono>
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

class TokenSource {
 public:
  virtual ~TokenSource() = default;

  // A new token, fetched by `deadline` at the latest. Failures are
  // UNAUTHENTICATED (or DEADLINE_EXCEEDED) with a message that names where
  // the token was looked for; never the token, an assertion or a key.
  virtual StatusOr<AccessToken> Fetch(
      std::chrono::system_clock::time_point deadline) = 0;
};

// Whether `token` can go into an HTTP header as it is: printable ASCII
// without spaces, and not empty.
bool IsValidTokenText(std::string const& token);

}  // namespace internal
WENDAX_CLOUD_INLINE_NAMESPACE_END
}  // namespace cloud
}  // namespace wendax

#endif  // WENDAX_CLOUD_INTERNAL_ACCESS_TOKEN_H_
