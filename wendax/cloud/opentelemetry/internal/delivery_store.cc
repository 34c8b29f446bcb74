// The delivery store that keeps requests in memory, oldest first.
#include "wendax/cloud/opentelemetry/internal/delivery_store.h"
#include <algorithm>
#include <deque>
#include <mutex>
#include <utility>
#include "absl/strings/str_cat.h"

namespace wendax {
namespace cloud {
// Requests sit in a deque in push order, one mutex guards each operation of the interface, and a
// claim marks an entry instead of taking it out. Push appends, then sheds unclaimed entries from
// the front while over the byte bound; Claim hands out the first free entry; Remove and Requeue
// find it again by key. The byte and item totals change together with the deque, and what is shed
// unsent is tallied by reason until TakeDrops collects it.
WENDAX_CLOUD_INLINE_NAMESPACE_BEGIN
namespace otel_internal {
namespace {

using Clock = std::chrono::steady_clock;

class MemoryDeliveryStore final : public DeliveryStore {
 public:
  MemoryDeliveryStore(DeliveryStoreLimits limits, DeliveryStoreClock clock)
      : limits_(limits), clock_(std::move(clock)) {
    // Calling an empty std::function throws, so a default is put in its place once, here.
    if (!clock_) clock_ = [] { return Clock::now(); };
  }

  void Push(StoredRequest request) override {
    std::lock_guard<std::mutex> lk(mu_);
    // Read under the lock, so that concurrent pushes are appended in the order of their times,
    // which DropTooOld relies on.
    auto const now = clock_();
    DropTooOld(now);
    if (request.payload.size() > limits_.max_bytes) {
      Count(StoreDropReason::kFull, request);
      return;
    }
    // Overwrites any key the caller set; the counter only grows, so a removed request's key does
    // not come to mean a newer one.
    request.key = absl::StrCat(next_key_++);
    bytes_ += request.payload.size();
    items_ += request.items;
    entries_.push_back(Entry{std::move(request), now, false});
    // The oldest leave first; a claimed request is in flight and stays.
    for (auto it = entries_.begin();
         bytes_ > limits_.max_bytes && it != entries_.end();) {
      // The newest entry is spared too, so claimed bytes can hold the total above the bound: with
      // a bound of 10, 8 claimed bytes and a new 4 stay at 12.
      if (it->claimed || std::next(it) == entries_.end()) {
        ++it;
        continue;
      }
      it = Erase(it, StoreDropReason::kFull);
    }
  }

  std::optional<StoredRequest> Claim() override {
    std::lock_guard<std::mutex> lk(mu_);
    DropTooOld(clock_());
    for (auto& e : entries_) {
      if (e.claimed) continue;
      e.claimed = true;
      // The caller gets a copy; the payload stays in the entry, so Requeue has only a flag to
      // clear.
      return e.request;
    }
    return std::nullopt;
  }

  void Remove(StoredRequest const& request) override {
    std::lock_guard<std::mutex> lk(mu_);
    auto it = Find(request.key);
    if (it == entries_.end()) return;
    bytes_ -= it->request.payload.size();
    items_ -= it->request.items;
    entries_.erase(it);
  }

  void Requeue(StoredRequest request) override {
    std::lock_guard<std::mutex> lk(mu_);
    auto it = Find(request.key);
    // The entry never moved, so it keeps its place and its original push time, and its age runs
    // on.
    if (it != entries_.end()) it->claimed = false;
  }

  std::uint64_t requests() const override {
    std::lock_guard<std::mutex> lk(mu_);
    return entries_.size();
  }
  std::uint64_t items() const override {
    std::lock_guard<std::mutex> lk(mu_);
    return items_;
  }
  std::uint64_t bytes() const override {
    std::lock_guard<std::mutex> lk(mu_);
    return bytes_;
  }

  std::vector<StoreDrops> TakeDrops() override {
    std::lock_guard<std::mutex> lk(mu_);
    std::vector<StoreDrops> result;
    for (auto& d : drops_) {
      if (d.requests != 0) result.push_back(d);
      // Clears the counts but keeps the reason, which is set only at construction.
      d = StoreDrops{d.reason};
    }
    return result;
  }

 private:
  struct Entry {
    StoredRequest request;
    Clock::time_point pushed;
    bool claimed;
  };
  using Entries = std::deque<Entry>;

  Entries::iterator Find(std::string const& key) {
    return std::find_if(entries_.begin(), entries_.end(),
                        [&](Entry const& e) { return e.request.key == key; });
  }

  void Count(StoreDropReason reason, StoredRequest const& request) {
    auto& d = drops_[static_cast<std::size_t>(reason)];
    ++d.requests;
    d.items += request.items;
    d.bytes += request.payload.size();
  }

  Entries::iterator Erase(Entries::iterator it, StoreDropReason reason) {
    Count(reason, it->request);
    bytes_ -= it->request.payload.size();
    items_ -= it->request.items;
    return entries_.erase(it);
  }

  // Requests are pushed in time order, so the too old ones lead.
  void DropTooOld(Clock::time_point now) {
    for (auto it = entries_.begin();
         it != entries_.end() && now - it->pushed > limits_.max_age;) {
      // A claimed entry is stepped over rather than ending the loop, so that too old ones behind
      // it still leave.
      it = it->claimed ? std::next(it) : Erase(it, StoreDropReason::kTooOld);
    }
  }

  DeliveryStoreLimits const limits_;
  DeliveryStoreClock clock_;
  mutable std::mutex mu_;
  Entries entries_;
  std::uint64_t bytes_ = 0;
  std::uint64_t items_ = 0;
  std::uint64_t next_key_ = 0;
  // Count indexes this by the enum's numeric value, so the order here must match StoreDropReason.
  StoreDrops drops_[3] = {{StoreDropReason::kFull},
                          {StoreDropReason::kTooOld},
                          {StoreDropReason::kUnreadable}};
};

}  // namespace

std::unique_ptr<DeliveryStore> MakeMemoryDeliveryStore(
    DeliveryStoreLimits limits, DeliveryStoreClock clock) {
  return std::make_unique<MemoryDeliveryStore>(limits, std::move(clock));
}

}  // namespace otel_internal
WENDAX_CLOUD_INLINE_NAMESPACE_END
}  // namespace cloud
}  // namespace wendax
