// A delivery store that keeps one file per request in a directory, so that a
// process started later (even after a crash) sends what an earlier one left,
// and so that processes sharing the directory never send one file twice.
//
//   auto store = MakeDiskDeliveryStore("/var/lib/app/spans", {});
//   if (!store) return UseMemoryInstead(store.status());
//   (*store)->Push({std::move(payload), /*items=*/512});
//
// A file holds the serialized request followed by the CRC32C of it (four
// bytes, little-endian); its name holds the creation time, a writer's id and
// the number of items, so that names sort oldest first:
//
//   01766030400000000000-1f2e3d4c5b6a7988-0000000000000007-512.req
//
// A writer creates ".tmp-ID-SEQ" (0600, locked while written), syncs it and
// renames it into place. A claimed file is locked with `flock` until it is
// removed or put back; files that cannot be read are moved to "set-aside/".
#ifndef WENDAX_CLOUD_OPENTELEMETRY_INTERNAL_DISK_DELIVERY_STORE_H_
#define WENDAX_CLOUD_OPENTELEMETRY_INTERNAL_DISK_DELIVERY_STORE_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include "wendax/cloud/opentelemetry/internal/delivery_store.h"
#include "wendax/cloud/status_or.h"
#include "wendax/cloud/version.h"

namespace wendax {
namespace cloud {
WENDAX_CLOUD_INLINE_NAMESPACE_BEGIN
namespace otel_internal {

// The subdirectory that holds the files set aside as unreadable.
inline constexpr char kSetAsideDirectory[] = "set-aside";

// What the name of a stored file says.
struct StoredFileName {
  std::chrono::system_clock::time_point created;
  std::uint64_t items = 0;
};

// The name of a file written at `created` by writer `writer` as its `seq`-th
// request, holding `items` items.
std::string MakeStoredFileName(std::chrono::system_clock::time_point created,
                               std::uint64_t writer, std::uint64_t seq,
                               std::uint64_t items);

// What `name` says, or nothing when it is not the name of a stored file.
std::optional<StoredFileName> ParseStoredFileName(std::string_view name);

// The contents of the file that keeps `payload`.
std::string MakeStoredFileContents(std::string_view payload);

// The request kept in a file named `name` with `contents` (its key is
// `name`), or DATA_LOSS, naming the file, when the name is not one of a
// stored file, the contents are shorter than a checksum, their checksum
// does not match, or the payload is larger than `max_payload_bytes`.
StatusOr<StoredRequest> ParseStoredFile(std::string_view name,
                                        std::string_view contents,
                                        std::size_t max_payload_bytes);

// Knobs that tests turn; the defaults suit production.
struct DiskStoreTuning {
  // How often at most the directory is read again for files that other
  // processes added, when nothing is left to claim.
  std::chrono::milliseconds rescan_interval = std::chrono::seconds(1);
  // The set-aside files kept at most; the oldest are deleted beyond it.
  std::size_t max_set_aside = 8;
  // The wall clock, which dates the files and so their age.
  std::function<std::chrono::system_clock::time_point()> clock;
};

// A store in `directory` (created 0700 with missing parents), holding at most
// `limits.max_bytes` of payload and nothing older than `limits.max_age`. It
// takes over the files that an earlier process left there. An error, naming
// the directory, when it cannot be created or a file cannot be written in it.
StatusOr<std::unique_ptr<DeliveryStore>> MakeDiskDeliveryStore(
    std::string directory, DeliveryStoreLimits limits,
    DiskStoreTuning tuning = {});

}  // namespace otel_internal
WENDAX_CLOUD_INLINE_NAMESPACE_END
}  // namespace cloud
}  // namespace wendax

#endif  // WENDAX_CLOUD_OPENTELEMETRY_INTERNAL_DISK_DELIVERY_STORE_H_
