// Tests of the token cache under many threads, on a clock the test moves:
// single-flight fetches, renewal and failures.
#include <gmock/gmock.h>
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>
#include "wendax/cloud/internal/token_cache.h"
#include "wendax/cloud/testing_util/scoped_log.h"
#include "wendax/cloud/testing_util/status_matchers.h"

namespace wendax {
namespace cloud {
WENDAX_CLOUD_INLINE_NAMESPACE_BEGIN
namespace internal {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::wendax::cloud::testing_util::IsOkAndHolds;
using ::wendax::cloud::testing_util::ScopedLog;
using ::wendax::cloud::testing_util::StatusIs;
using Clock = std::chrono::system_clock;

// A clock that moves only when the test says so.
class FakeClock {
 public:
  Clock::time_point Now() const {
    return Clock::time_point(Clock::duration(ticks_.load()));
  }
  void Advance(Clock::duration d) { ticks_ += d.count(); }
  SystemClock AsFunction() {
    return [this] { return Now(); };
  }

 private:
  std::atomic<Clock::rep> ticks_{
      std::chrono::duration_cast<Clock::duration>(hours(1000)).count()};
};

// Hands out "token-N" living `lifetime`, or the next queued error; a fetch
// can be held at a gate until the test opens it.
class FakeSource : public TokenSource {
 public:
  FakeSource(FakeClock& clock, Clock::duration lifetime)
      : clock_(clock), lifetime_(lifetime) {}

  StatusOr<AccessToken> Fetch(Clock::time_point, CancelledFn const&) override {
    auto const n = ++fetches_;
    changed_ = false;
    started_.set_value_once();
    if (hold_) gate_.wait();
    std::lock_guard<std::mutex> lock(mu_);
    if (!errors_.empty()) {
      auto error = errors_.back();
      errors_.pop_back();
      return error;
    }
    return AccessToken{"token-" + std::to_string(n), clock_.Now() + lifetime_};
  }

  void FailNext(Status status) {
    std::lock_guard<std::mutex> lock(mu_);
    errors_.push_back(std::move(status));
  }
  void Hold() { hold_ = true; }
  // What the tokens are made from changed (a replaced key file).
  void SetChanged() { changed_ = true; }
  bool Changed() override { return changed_.load(); }
  void Release() { release_.set_value(); }
  void WaitStarted() { started_.future.wait(); }
  int fetches() const { return fetches_.load(); }

 private:
  struct Once {
    std::promise<void> promise;
    std::shared_future<void> future = promise.get_future().share();
    std::once_flag flag;
    void set_value_once() {
      std::call_once(flag, [this] { promise.set_value(); });
    }
  };
  FakeClock& clock_;
  Clock::duration lifetime_;
  std::atomic<int> fetches_{0};
  std::atomic<bool> hold_{false};
  std::atomic<bool> changed_{false};
  std::promise<void> release_;
  std::shared_future<void> gate_ = release_.get_future().share();
  Once started_;
  std::mutex mu_;
  std::vector<Status> errors_;
};

Clock::time_point FarDeadline() { return Clock::now() + minutes(5); }

TEST(TokenCacheConcurrency, ManyThreadsShareOneFetch) {
  FakeClock clock;
  auto source = std::make_unique<FakeSource>(clock, hours(1));
  auto* fake = source.get();
  fake->Hold();
  TokenCache cache(std::move(source), clock.AsFunction());

  std::vector<std::future<StatusOr<std::string>>> callers;
  for (int i = 0; i != 8; ++i) {
    callers.push_back(std::async(std::launch::async, [&cache] {
      return cache.GetToken(FarDeadline());
    }));
  }
  fake->WaitStarted();
  fake->Release();
  for (auto& caller : callers) {
    EXPECT_THAT(caller.get(), IsOkAndHolds("token-1"));
  }
  EXPECT_EQ(fake->fetches(), 1);
}

TEST(TokenCacheConcurrency, FetchesAboutOncePerLifetimeUnderLoad) {
  FakeClock clock;
  auto source = std::make_unique<FakeSource>(clock, seconds(2));
  auto* fake = source.get();
  TokenCache cache(std::move(source), clock.AsFunction());
  // Four threads make 10,000 calls in all while 10 s pass, a millisecond a
  // call: tokens that live 2 s (renewed with 0.5 s left) need 7 fetches.
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t != 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i != 2500; ++i) {
        if (!cache.GetToken(FarDeadline())) ++failures;
        clock.Advance(std::chrono::milliseconds(1));
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_GE(fake->fetches(), 6);
  EXPECT_LE(fake->fetches(), 8);
}

TEST(TokenCacheConcurrency, RefreshesAheadOfExpiryByTheShorterMargin) {
  struct Case {
    std::string name;
    Clock::duration lifetime;
    Clock::duration still_cached;  // elapsed time that keeps the token
    Clock::duration refreshed;     // elapsed time that fetches a new one
  };
  std::vector<Case> const cases = {
      // Five minutes ahead of an hour's expiry.
      {"an hour", hours(1), minutes(54), minutes(55) + seconds(1)},
      // A quarter of a short lifetime: 2 s tokens refresh with 0.5 s left.
      {"two seconds", seconds(2), std::chrono::milliseconds(1400),
       std::chrono::milliseconds(1550)},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE("case: " + c.name);
    FakeClock clock;
    auto source = std::make_unique<FakeSource>(clock, c.lifetime);
    auto* fake = source.get();
    TokenCache cache(std::move(source), clock.AsFunction());
    EXPECT_THAT(cache.GetToken(FarDeadline()), IsOkAndHolds("token-1"));
    clock.Advance(c.still_cached);
    EXPECT_THAT(cache.GetToken(FarDeadline()), IsOkAndHolds("token-1"));
    clock.Advance(c.refreshed - c.still_cached);
    EXPECT_THAT(cache.GetToken(FarDeadline()), IsOkAndHolds("token-2"));
    EXPECT_EQ(fake->fetches(), 2);
  }
}

TEST(TokenCacheConcurrency, NearlyExpiredTokenIsNotSharedDuringARefresh) {
  FakeClock clock;
  auto source = std::make_unique<FakeSource>(clock, seconds(2));
  auto* fake = source.get();
  TokenCache cache(std::move(source), clock.AsFunction());
  ASSERT_THAT(cache.GetToken(FarDeadline()), IsOkAndHolds("token-1"));

  // The refresh starts with 0.4 s left and is held.
  clock.Advance(std::chrono::milliseconds(1600));
  fake->Hold();
  auto refresher = std::async(
      std::launch::async, [&cache] { return cache.GetToken(FarDeadline()); });
  while (fake->fetches() < 2) std::this_thread::yield();
  // With more than half the margin left, other callers go on with it.
  EXPECT_THAT(cache.GetToken(FarDeadline()), IsOkAndHolds("token-1"));
  // With less, the token could expire on its way: they wait for the new one.
  clock.Advance(std::chrono::milliseconds(200));
  auto waiter = std::async(std::launch::async,
                           [&cache] { return cache.GetToken(FarDeadline()); });
  EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(50)),
            std::future_status::timeout);
  fake->Release();
  EXPECT_THAT(refresher.get(), IsOkAndHolds("token-2"));
  EXPECT_THAT(waiter.get(), IsOkAndHolds("token-2"));
}

TEST(TokenCacheConcurrency, FailedRefreshKeepsTheValidTokenAndWarnsOnce) {
  FakeClock clock;
  auto source = std::make_unique<FakeSource>(clock, hours(1));
  auto* fake = source.get();
  TokenCache cache(std::move(source), clock.AsFunction());
  ASSERT_THAT(cache.GetToken(FarDeadline()), IsOkAndHolds("token-1"));

  ScopedLog log;
  clock.Advance(minutes(57));
  // An endpoint that echoes the token it replaces does not get it logged.
  fake->FailNext(
      Status(StatusCode::kUnauthenticated, "endpoint down, got token-1"));
  EXPECT_THAT(cache.GetToken(FarDeadline()), IsOkAndHolds("token-1"));
  // Within the failed fetch's back-off, no fetch.
  EXPECT_THAT(cache.GetToken(FarDeadline()), IsOkAndHolds("token-1"));
  EXPECT_EQ(fake->fetches(), 2);
  clock.Advance(seconds(1));
  fake->FailNext(Status(StatusCode::kUnauthenticated, "endpoint down"));
  EXPECT_THAT(cache.GetToken(FarDeadline()), IsOkAndHolds("token-1"));
  EXPECT_THAT(log.ExtractLines(),
              ElementsAre(AllOf(HasSubstr("Refreshing the access token failed"),
                                HasSubstr("endpoint down"),
                                Not(HasSubstr("token-1")))));
  // The next refresh, after the doubled back-off, succeeds.
  clock.Advance(seconds(2));
  EXPECT_THAT(cache.GetToken(FarDeadline()), IsOkAndHolds("token-4"));

  // Once expired, a failure is the caller's.
  clock.Advance(hours(2));
  fake->FailNext(Status(StatusCode::kUnauthenticated, "still down"));
  EXPECT_THAT(cache.GetToken(FarDeadline()),
              StatusIs(StatusCode::kUnauthenticated, HasSubstr("still down")));
  EXPECT_THAT(log.ExtractLines(), IsEmpty());
}

TEST(TokenCacheConcurrency, WaitersShareAFailedFetchAndRespectTheirDeadline) {
  FakeClock clock;
  auto source = std::make_unique<FakeSource>(clock, hours(1));
  auto* fake = source.get();
  fake->Hold();
  fake->FailNext(Status(StatusCode::kUnauthenticated, "no server"));
  TokenCache cache(std::move(source), clock.AsFunction());

  auto fetcher = std::async(std::launch::async,
                            [&cache] { return cache.GetToken(FarDeadline()); });
  fake->WaitStarted();
  // A waiter with a short deadline gives up without the fetch finishing.
  EXPECT_THAT(
      cache.GetToken(Clock::now() + std::chrono::milliseconds(20)),
      StatusIs(StatusCode::kDeadlineExceeded, HasSubstr("deadline passed")));
  std::vector<std::future<StatusOr<std::string>>> waiters;
  for (int i = 0; i != 4; ++i) {
    waiters.push_back(std::async(std::launch::async, [&cache] {
      return cache.GetToken(FarDeadline());
    }));
  }
  fake->Release();
  EXPECT_THAT(fetcher.get(), StatusIs(StatusCode::kUnauthenticated));
  for (auto& waiter : waiters) {
    // Either the failed fetch's error, or (when the waiter came after it) a
    // fetch of its own that succeeds.
    auto token = waiter.get();
    if (!token) {
      EXPECT_THAT(token, StatusIs(StatusCode::kUnauthenticated,
                                  HasSubstr("no server")));
    }
  }
  EXPECT_LE(fake->fetches(), 2);
}

TEST(TokenCacheConcurrency, InvalidateDropsOnlyTheRefusedTokenOnceASecond) {
  FakeClock clock;
  auto source = std::make_unique<FakeSource>(clock, hours(1));
  TokenCache cache(std::move(source), clock.AsFunction());
  ASSERT_THAT(cache.GetToken(FarDeadline()), IsOkAndHolds("token-1"));
  cache.Invalidate("some-older-token");
  EXPECT_THAT(cache.GetToken(FarDeadline()), IsOkAndHolds("token-1"));
  cache.Invalidate("token-1");
  EXPECT_THAT(cache.GetToken(FarDeadline()), IsOkAndHolds("token-2"));
  // A service that refuses every token: a storm of refusals within the
  // second costs no fetch.
  for (int i = 0; i != 100; ++i) cache.Invalidate("token-2");
  EXPECT_THAT(cache.GetToken(FarDeadline()), IsOkAndHolds("token-2"));
  clock.Advance(seconds(1));
  cache.Invalidate("token-2");
  EXPECT_THAT(cache.GetToken(FarDeadline()), IsOkAndHolds("token-3"));
}

// A failed fetch answers every caller at once until its back-off ends: 1 s,
// doubling up to 30 s. A changed source ends the wait.
TEST(TokenCacheConcurrency, FailedFetchIsRememberedAndBackedOff) {
  FakeClock clock;
  auto source = std::make_unique<FakeSource>(clock, hours(1));
  auto* fake = source.get();
  TokenCache cache(std::move(source), clock.AsFunction());
  for (int window : {1, 2, 4, 8, 16, 30, 30}) {
    SCOPED_TRACE("back-off of " + std::to_string(window) + " s");
    fake->FailNext(Status(StatusCode::kUnauthenticated, "no token here"));
    auto const before = fake->fetches();
    EXPECT_THAT(
        cache.GetToken(FarDeadline()),
        StatusIs(StatusCode::kUnauthenticated, HasSubstr("no token here")));
    clock.Advance(seconds(window) - milliseconds(1));
    EXPECT_THAT(
        cache.GetToken(FarDeadline()),
        StatusIs(StatusCode::kUnauthenticated, HasSubstr("no token here")));
    EXPECT_EQ(fake->fetches(), before + 1);
    clock.Advance(milliseconds(1));
  }
  fake->FailNext(Status(StatusCode::kUnauthenticated, "no token here"));
  EXPECT_FALSE(cache.GetToken(FarDeadline()).ok());
  fake->SetChanged();
  EXPECT_THAT(cache.GetToken(FarDeadline()), IsOkAndHolds("token-9"));
}

// A caller that gives up (a pipeline shutting down) stops waiting for
// another caller's fetch at once, whatever its deadline.
TEST(TokenCacheConcurrency, CancelledWaiterReturnsAtOnce) {
  FakeClock clock;
  auto source = std::make_unique<FakeSource>(clock, hours(1));
  auto* fake = source.get();
  fake->Hold();
  TokenCache cache(std::move(source), clock.AsFunction());
  auto fetcher = std::async(std::launch::async,
                            [&cache] { return cache.GetToken(FarDeadline()); });
  fake->WaitStarted();
  std::atomic<bool> cancelled{false};
  auto waiter = std::async(std::launch::async, [&] {
    return cache.GetToken(FarDeadline(), [&] { return cancelled.load(); });
  });
  cancelled = true;
  EXPECT_THAT(waiter.get(), StatusIs(StatusCode::kCancelled));
  fake->Release();
  EXPECT_THAT(fetcher.get(), IsOkAndHolds("token-1"));
}

TEST(TokenCacheConcurrency, ExpiredOnArrivalIsAnError) {
  FakeClock clock;
  auto source = std::make_unique<FakeSource>(clock, -seconds(1));
  TokenCache cache(std::move(source), clock.AsFunction());
  EXPECT_THAT(cache.GetToken(FarDeadline()),
              StatusIs(StatusCode::kUnauthenticated, HasSubstr("expired")));
}

}  // namespace
}  // namespace internal
WENDAX_CLOUD_INLINE_NAMESPACE_END
}  // namespace cloud
}  // namespace wendax
