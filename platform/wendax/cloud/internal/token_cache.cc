// The access-token cache: single-flight fetches and refresh ahead of expiry.
#include "wendax/cloud/internal/token_cache.h"
#include <algorithm>
#include <utility>
#include "absl/strings/ascii.h"
#include "wendax/cloud/log.h"

namespace wendax {
namespace cloud {
WENDAX_CLOUD_INLINE_NAMESPACE_BEGIN
namespace internal {

bool IsValidTokenText(std::string const& token) {
  if (token.empty()) return false;
  return std::all_of(token.begin(), token.end(), [](char c) {
    auto const u = static_cast<unsigned char>(c);
    return u > 0x20 && u < 0x7f;
  });
}

TokenCache::TokenCache(std::unique_ptr<TokenSource> source, SystemClock clock)
    : source_(std::move(source)), clock_(std::move(clock)) {}

bool TokenCache::Usable(std::chrono::system_clock::time_point now) const {
  return token_.has_value() && now < token_->expiration;
}

bool TokenCache::Fresh(std::chrono::system_clock::time_point now) const {
  return token_.has_value() && now < refresh_at_;
}

StatusOr<std::string> TokenCache::GetToken(
    std::chrono::system_clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(mu_);
  while (true) {
    auto const now = clock_();
    if (Fresh(now)) return token_->token;
    if (!fetching_) break;
    // Another caller is refreshing; the current token is still good for a
    // call that starts now.
    if (token_.has_value() && now < share_until_) return token_->token;
    auto const generation = generation_;
    if (!fetched_.wait_until(lock, deadline,
                             [&] { return generation_ != generation; })) {
      return Status(StatusCode::kDeadlineExceeded,
                    "the call's deadline passed while another call fetched "
                    "the access token");
    }
    if (Usable(clock_())) return token_->token;
    // The fetch this caller waited for failed: its error is this call's too,
    // rather than a burst of fetches by every waiter.
    if (!last_error_.ok()) return last_error_;
  }

  fetching_ = true;
  lock.unlock();
  auto fetched = source_->Fetch(deadline);
  lock.lock();
  fetching_ = false;
  ++generation_;
  auto const now = clock_();
  if (fetched && fetched->expiration > now) {
    auto const lifetime = fetched->expiration - now;
    auto const ahead = std::min<std::chrono::system_clock::duration>(
        kTokenRefreshAhead, lifetime / 4);
    refresh_at_ = fetched->expiration - ahead;
    share_until_ = fetched->expiration - ahead / 2;
    token_ = *std::move(fetched);
    last_error_ = Status{};
    warned_ = false;
    fetched_.notify_all();
    return token_->token;
  }
  last_error_ = fetched ? Status(StatusCode::kUnauthenticated,
                                 "the access token fetched had already expired")
                        : std::move(fetched).status();
  fetched_.notify_all();
  if (!Usable(now)) return last_error_;
  if (!warned_) {
    warned_ = true;
    WENDAX_LOG(kWarning)
        << "Refreshing the access token failed; the current one is used "
           "until it expires in "
        << std::chrono::duration_cast<std::chrono::seconds>(token_->expiration -
                                                            now)
               .count()
        << " s: " << last_error_;
  }
  return token_->token;
}

void TokenCache::Invalidate(std::string const& token) {
  std::lock_guard<std::mutex> lock(mu_);
  if (token_ && token_->token == token) token_.reset();
}

}  // namespace internal
WENDAX_CLOUD_INLINE_NAMESPACE_END
}  // namespace cloud
}  // namespace wendax
