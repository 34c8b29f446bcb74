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

// After a failed fetch the next waits 1 s, then 2, 4... up to 30 s.
inline constexpr std::chrono::seconds kFetchBackoffInitial{1};
inline constexpr std::chrono::seconds kFetchBackoffMax{30};

// A token refused by a service is dropped, and a new one fetched, at most
// this often, so that a service refusing every token costs one fetch a
// second, not one per call.
inline constexpr std::chrono::seconds kMinRefetchInterval{1};

class TokenCache {
 public:
  explicit TokenCache(std::unique_ptr<TokenSource> source,
                      SystemClock clock = std::chrono::system_clock::now);

  // A token valid now, fetched when there is none or it is due for refresh.
  // Only one caller fetches at a time; the others take the current token
  // while half of its refresh margin is still left (so that it does not
  // expire on its way to the service), or wait for the fetch until
  // `deadline` (CANCELLED as soon as `cancelled` says so). A failed refresh
  // while the current token is still valid keeps it (with one warning until
  // a refresh succeeds). A failed fetch is remembered: until its back-off
  // ends (or the source changed), every caller gets its error at once.
  StatusOr<std::string> GetToken(std::chrono::system_clock::time_point deadline,
                                 CancelledFn const& cancelled = {});

  // Forgets `token` (refused by a service) if it is the cached one, so that
  // the next call fetches a new one; unless the last token fetched for that
  // reason came less than `kMinRefetchInterval` ago.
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
  // When the last token that replaced a refused one was fetched.
  std::optional<std::chrono::system_clock::time_point> refetched_at_;
  bool refetch_pending_ = false;
  // No fetch before then, after a failed one; the delay doubles each time.
  std::chrono::system_clock::time_point retry_at_;
  std::chrono::system_clock::duration backoff_ = kFetchBackoffInitial;
};

}  // namespace internal
WENDAX_CLOUD_INLINE_NAMESPACE_END
}  // namespace cloud
}  // namespace wendax

#endif  // WENDAX_CLOUD_INTERNAL_TOKEN_CACHE_H_
