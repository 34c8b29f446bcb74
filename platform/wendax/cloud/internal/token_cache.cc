// The access-token cache: single-flight fetches and refresh ahead of expiry.
#include "wendax/cloud/internal/token_cache.h"
#include <algorithm>
#include <utility>
#include "absl/strings/ascii.h"
#include "wendax/cloud/internal/quoted.h"
#include "wendax/cloud/log.h"

namespace wendax {
namespace cloud {
WENDAX_CLOUD_INLINE_NAMESPACE_BEGIN
namespace internal {

bool IsValidTokenText(std::string const& token) {
  if (token.empty() || token.size() > kMaxAccessTokenBytes) return false;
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
    std::chrono::system_clock::time_point deadline,
    CancelledFn const& cancelled) {
  // A waiter wakes this often to see whether its caller gave up.
  auto constexpr kCancelPoll = std::chrono::milliseconds(50);
  std::unique_lock<std::mutex> lock(mu_);
  while (true) {
    auto const now = clock_();
    if (Fresh(now)) return token_->token;
    if (!fetching_) {
      // In the back-off of a failed fetch the remembered error (or the
      // token still valid) answers at once, unless the source changed.
      if (now < retry_at_ && !source_->Changed()) {
        if (Usable(now)) return token_->token;
        return last_error_;
      }
      break;
    }
    // Another caller is refreshing; the current token is still good for a
    // call that starts now.
    if (token_.has_value() && now < share_until_) return token_->token;
    auto const generation = generation_;
    while (generation_ == generation) {
      if (cancelled && cancelled()) {
        return Status(StatusCode::kCancelled,
                      "the call was cancelled while another call fetched the "
                      "access token");
      }
      if (std::chrono::system_clock::now() >= deadline) {
        return Status(StatusCode::kDeadlineExceeded,
                      "the call's deadline passed while another call fetched "
                      "the access token");
      }
      auto wake = std::chrono::system_clock::now() + kCancelPoll;
      if (!cancelled) wake = deadline;
      fetched_.wait_until(lock, std::min(wake, deadline));
    }
    if (Usable(clock_())) return token_->token;
    // The fetch this caller waited for failed: its error is this call's too,
    // rather than a burst of fetches by every waiter.
    if (!last_error_.ok()) return last_error_;
  }

  fetching_ = true;
  lock.unlock();
  auto fetched = source_->Fetch(deadline, cancelled);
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
    if (refetch_pending_) refetched_at_ = now;
    refetch_pending_ = false;
    last_error_ = Status{};
    warned_ = false;
    retry_at_ = {};
    backoff_ = kFetchBackoffInitial;
    fetched_.notify_all();
    return token_->token;
  }
  auto error = fetched ? Status(StatusCode::kUnauthenticated,
                                "the access token fetched had already expired")
                       : std::move(fetched).status();
  fetched_.notify_all();
  // A cancelled fetch says nothing about the source: it is not remembered,
  // and the next caller tries again.
  if (error.code() == StatusCode::kCancelled) return error;
  // An endpoint may echo the token it is asked to replace.
  if (token_.has_value()) {
    error = Status(error.code(), Scrubbed(error.message(), {token_->token}),
                   error.error_info());
  }
  last_error_ = std::move(error);
  retry_at_ = now + backoff_;
  backoff_ = std::min<std::chrono::system_clock::duration>(backoff_ * 2,
                                                           kFetchBackoffMax);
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
  if (!token_ || token_->token != token) return;
  if (refetched_at_ && clock_() - *refetched_at_ < kMinRefetchInterval) return;
  token_.reset();
  refetch_pending_ = true;
}

}  // namespace internal
WENDAX_CLOUD_INLINE_NAMESPACE_END
}  // namespace cloud
}  // namespace wendax
