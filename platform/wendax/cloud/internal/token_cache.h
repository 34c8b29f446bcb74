// The access-token cache of one credentials object: one fetch at a time,
// shared by every connection that uses the credentials, refreshed ahead of
// expiry.
#ifndef WENDAX_CLOUD_INTERNAL_TOKEN_CACHE_H_
#define WENDAX_CLOUD_INTERNAL_TOKEN_CACHE_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include "wendax/cloud/internal/access_token.h"
#include "wendax/cloud/status.h"
#include "wendax/cloud/status_or.h"
#include "wendax/cloud/version.h"

namespace wendax {
namespace cloud {
WENDAX_CLOUD_INLINE_NAMESPACE_BEGIN
namespace internal {

// A token is refreshed once less than this, or less than a quarter of its
// lifetime (whichever is shorter), is left.
inline constexpr std::chrono::minutes kTokenRefreshAhead{5};

class TokenCache {
 public:
  explicit TokenCache(std::unique_ptr<TokenSource> source,
                      SystemClock clock = std::chrono::system_clock::now);

  // A token valid now, fetched when there is none or it is due for refresh.
  // Only one caller fetches at a time; the others take the current token
  // while half of its refresh margin is still left (so that it does not
  // expire on its way to the service), or wait for the fetch until
  // `deadline`. A
  // failed refresh while the current token is still valid keeps it (with
  // one warning until a refresh succeeds).
  StatusOr<std::string> GetToken(
      std::chrono::system_clock::time_point deadline);

  // Forgets `token` (refused by a service) if it is the cached one, so that
  // the next call fetches a new one.
  void Invalidate(std::string const& token);

 private:
  bool Usable(std::chrono::system_clock::time_point now) const;
  bool Fresh(std::chrono::system_clock::time_point now) const;

  std::unique_ptr<TokenSource> source_;
  SystemClock clock_;
  std::mutex mu_;
  std::condition_variable fetched_;
  std::optional<AccessToken> token_;
  std::chrono::system_clock::time_point refresh_at_;
  // While another caller refreshes, the current token is handed out until
  // then.
  std::chrono::system_clock::time_point share_until_;
  bool fetching_ = false;
  // Counts finished fetches, so that waiters learn of a failed one.
  std::uint64_t generation_ = 0;
  Status last_error_;
  bool warned_ = false;
};

}  // namespace internal
WENDAX_CLOUD_INLINE_NAMESPACE_END
}  // namespace cloud
}  // namespace wendax

#endif  // WENDAX_CLOUD_INTERNAL_TOKEN_CACHE_H_
