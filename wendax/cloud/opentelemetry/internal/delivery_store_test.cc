/*
 * Exercises the in-memory store through the public interface alone: claim order and exclusive
 * holding, the byte bound, the age bound, and concurrent use. The single-threaded tests choose
 * payload lengths and item counts so that the totals and the drop tallies show exactly which
 * requests left. Age is tested with a clock the test moves by hand, so nothing sleeps.
 */
#include "wendax/cloud/opentelemetry/internal/delivery_store.h"
#include <gmock/gmock.h>
#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace wendax {
namespace cloud {
WENDAX_CLOUD_INLINE_NAMESPACE_BEGIN
namespace otel_internal {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Optional;

StoredRequest Request(std::string payload, std::uint64_t items = 1) {
  return StoredRequest{std::move(payload), items, {}};
}

// Discards the key along with the request, so what is claimed through this helper stays claimed
// for the rest of the test.
std::optional<std::string> ClaimPayload(DeliveryStore& store) {
  auto r = store.Claim();
  if (!r) return std::nullopt;
  return r->payload;
}

// The casts let callers pass plain int literals without comparing signed with unsigned values.
MATCHER_P4(DropsAre, reason, requests, items, bytes, "") {
  return arg.reason == reason &&
         arg.requests == static_cast<std::uint64_t>(requests) &&
         arg.items == static_cast<std::uint64_t>(items) &&
         arg.bytes == static_cast<std::uint64_t>(bytes);
}

TEST(MemoryDeliveryStore, OldestFirstAndOneHolderPerRequest) {
  auto store = MakeMemoryDeliveryStore({});
  store->Push(Request("a", 2));
  store->Push(Request("bb", 3));
  EXPECT_EQ(store->requests(), 2);
  EXPECT_EQ(store->items(), 5);
  EXPECT_EQ(store->bytes(), 3);

  auto a = store->Claim();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->payload, "a");
  // A claimed request is nobody else's, and still counts as held.
  auto b = store->Claim();
  ASSERT_TRUE(b);
  EXPECT_EQ(b->payload, "bb");
  EXPECT_FALSE(store->Claim());
  EXPECT_EQ(store->requests(), 2);

  // Put back, it is the first again, ahead of newer requests.
  store->Requeue(*std::move(a));
  store->Push(Request("c"));
  // If requeueing appended the request instead, "c" would still come after it, but a claim that
  // ignored the cleared flag would return "c" here.
  EXPECT_THAT(ClaimPayload(*store), Optional(std::string("a")));
  store->Remove(*b);
  // Left are "a", claimed again, and "c": 2 + 1 items and 1 + 1 bytes.
  EXPECT_EQ(store->requests(), 2);
  EXPECT_EQ(store->items(), 3);
  EXPECT_EQ(store->bytes(), 2);
  EXPECT_THAT(store->TakeDrops(), IsEmpty());
}

TEST(MemoryDeliveryStore, FullStoreDropsTheOldestAndCountsThem) {
  auto store = MakeMemoryDeliveryStore({/*max_bytes=*/10});
  store->Push(Request("1111", 4));
  store->Push(Request("2222", 4));
  // Held by a sender: it stays, whatever the bound says.
  auto claimed = store->Claim();
  ASSERT_TRUE(claimed);
  store->Push(Request("3333", 4));
  store->Push(Request("4444", 4));
  // Each of the last two pushes brings the total to 12 bytes, over the bound of 10. "1111" is
  // claimed, so "2222" leaves first and then "3333": 2 requests, 8 items, 8 bytes.
  EXPECT_THAT(store->TakeDrops(),
              ElementsAre(DropsAre(StoreDropReason::kFull, 2, 8, 8)));
  EXPECT_EQ(store->bytes(), 8);
  EXPECT_THAT(ClaimPayload(*store), Optional(std::string("4444")));

  // Larger than the bound on its own: it leaves at once.
  store->Push(Request(std::string(11, 'x'), 7));
  EXPECT_THAT(store->TakeDrops(),
              ElementsAre(DropsAre(StoreDropReason::kFull, 1, 7, 11)));
  EXPECT_THAT(store->TakeDrops(), IsEmpty());
  // The oversized push evicted nobody: "1111" and "4444" are both still held, each by a claim.
  EXPECT_EQ(store->requests(), 2);
}

TEST(MemoryDeliveryStore, TooOldRequestsLeaveFirst) {
  auto now = std::chrono::steady_clock::time_point();
  // The clock captures `now` by reference, so advancing the variable ages what is already stored.
  auto store = MakeMemoryDeliveryStore(
      {/*max_bytes=*/100, /*max_age=*/std::chrono::seconds(10)},
      [&] { return now; });
  store->Push(Request("old", 3));
  now += std::chrono::seconds(6);
  store->Push(Request("new", 5));
  now += std::chrono::seconds(6);
  // At 12 seconds "old" is 12 seconds of age, past the limit of 10, while "new" is only 6. The
  // claim itself does the dropping; no push is needed.
  EXPECT_THAT(ClaimPayload(*store), Optional(std::string("new")));
  EXPECT_THAT(store->TakeDrops(),
              ElementsAre(DropsAre(StoreDropReason::kTooOld, 1, 3, 3)));
  EXPECT_EQ(store->items(), 5);
}

TEST(MemoryDeliveryStore, ConcurrentSendersNeverShareARequest) {
  auto store = MakeMemoryDeliveryStore({});
  constexpr int kRequests = 2000;
  // Sized before the threads start, so the references they hold stay valid, and each sender
  // appends only to its own vector without a lock.
  std::vector<std::vector<std::string>> seen(4);
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    for (int i = 0; i != kRequests; ++i) {
      store->Push(Request(std::to_string(i)));
    }
  });
  std::atomic<int> removed{0};
  for (auto& s : seen) {
    threads.emplace_back([&] {
      // Ends only when all requests are removed, so it counts on none being dropped; the default
      // limits are far above what 2000 short strings need.
      while (removed.load() != kRequests) {
        auto r = store->Claim();
        if (!r) continue;
        s.push_back(r->payload);
        store->Remove(*r);
        ++removed;
      }
    });
  }
  for (auto& t : threads) t.join();
  std::vector<std::string> all;
  for (auto& s : seen) all.insert(all.end(), s.begin(), s.end());
  std::sort(all.begin(), all.end());
  // Sorting puts equal payloads side by side, where unique would find them; reaching the end
  // unchanged means no request was claimed twice.
  EXPECT_EQ(std::unique(all.begin(), all.end()), all.end());
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kRequests));
  EXPECT_EQ(store->requests(), 0);
}

}  // namespace
}  // namespace otel_internal
WENDAX_CLOUD_INLINE_NAMESPACE_END
}  // namespace cloud
}  // namespace wendax
