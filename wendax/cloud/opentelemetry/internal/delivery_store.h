// A bounded, oldest-first store of serialized requests that could not be
// delivered yet, kept so that a later export sends them again. One store
// keeps them in memory; another keeps one file per request in a directory,
// so that a process started later delivers what an earlier one left.
//
//   auto store = MakeMemoryDeliveryStore({/*max_bytes=*/64 << 20});
//   store->Push({std::move(payload), /*items=*/512});
//   while (auto request = store->Claim()) {
//     if (Send(request->payload).ok()) {
//       store->Remove(*request);
//     } else {
//       store->Requeue(*std::move(request));
//       break;
//     }
//   }
#ifndef WENDAX_CLOUD_OPENTELEMETRY_INTERNAL_DELIVERY_STORE_H_
#define WENDAX_CLOUD_OPENTELEMETRY_INTERNAL_DELIVERY_STORE_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>
#include "wendax/cloud/version.h"

namespace wendax {
namespace cloud {
WENDAX_CLOUD_INLINE_NAMESPACE_BEGIN
namespace otel_internal {

// One request that waits for delivery.
struct StoredRequest {
  // The serialized request, as it goes on the wire.
  std::string payload;
  // The spans (or points) in it, for the counts of what was kept or lost.
  std::uint64_t items = 0;
  // The store's own handle of the request (a file name on disk); opaque to
  // callers, set by the store.
  std::string key;
};

// Why requests left a store unsent.
enum class StoreDropReason {
  kFull,        // the oldest left to make room for a newer request
  kTooOld,      // older than the store's age bound
  kUnreadable,  // a file that is corrupt, truncated, foreign or too large
};

// What left a store unsent for one reason since the previous `TakeDrops`.
struct StoreDrops {
  StoreDropReason reason;
  std::uint64_t requests = 0;
  std::uint64_t items = 0;
  std::uint64_t bytes = 0;
};

struct DeliveryStoreLimits {
  // The payload bytes the store holds at most; the oldest leave first.
  std::size_t max_bytes = std::size_t{64} << 20;
  // Requests older than this leave unsent.
  std::chrono::seconds max_age = std::chrono::hours(24);
};

// Stores are used by one exporter, from the SDK's export thread and from
// flushes on application threads, so every operation is thread-safe.
class DeliveryStore {
 public:
  virtual ~DeliveryStore() = default;

  // Keeps `request` as the newest. The oldest requests leave (as `kFull`)
  // while the store would hold more than its byte bound; a request larger
  // than the bound on its own leaves at once.
  virtual void Push(StoredRequest request) = 0;

  // Takes the oldest request that nobody else holds, or nothing. A claimed
  // request belongs to the caller until `Remove` or `Requeue`; a disk store
  // shared by two processes never hands one file to both.
  virtual std::optional<StoredRequest> Claim() = 0;

  // Forgets a claimed request: it was delivered or refused for good.
  virtual void Remove(StoredRequest const& request) = 0;

  // Puts a claimed request back, to be claimed first again.
  virtual void Requeue(StoredRequest request) = 0;

  // The requests, items and payload bytes held now, claimed ones included.
  virtual std::uint64_t requests() const = 0;
  virtual std::uint64_t items() const = 0;
  virtual std::uint64_t bytes() const = 0;

  // What left unsent since the previous call, by reason; empty when
  // nothing did.
  virtual std::vector<StoreDrops> TakeDrops() = 0;
};

// The clock that dates the requests of a store, for its age bound.
using DeliveryStoreClock =
    std::function<std::chrono::steady_clock::time_point()>;

// A store in memory: what it holds is lost with the process. `clock`
// (default: the steady clock) dates the requests.
std::unique_ptr<DeliveryStore> MakeMemoryDeliveryStore(
    DeliveryStoreLimits limits, DeliveryStoreClock clock = {});

}  // namespace otel_internal
WENDAX_CLOUD_INLINE_NAMESPACE_END
}  // namespace cloud
}  // namespace wendax

#endif  // WENDAX_CLOUD_OPENTELEMETRY_INTERNAL_DELIVERY_STORE_H_
