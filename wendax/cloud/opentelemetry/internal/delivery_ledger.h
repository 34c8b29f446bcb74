// The tally of what an exporter settled: the spans it delivered and those it
// lost, for a flush that must tell whether every span that ended before it
// arrived. The exporter adds to it; a flush reads it.
//
//   auto ledger = std::make_shared<DeliveryLedger>();
//   auto exporter = MakeTraceExporter(project, connection, ledger);
//   ...
//   bool settled = ledger->delivered + ledger->lost >= spans_handed_on;
#ifndef WENDAX_CLOUD_OPENTELEMETRY_INTERNAL_DELIVERY_LEDGER_H_
#define WENDAX_CLOUD_OPENTELEMETRY_INTERNAL_DELIVERY_LEDGER_H_

#include <atomic>
#include <cstdint>
#include "wendax/cloud/version.h"

namespace wendax {
namespace cloud {
WENDAX_CLOUD_INLINE_NAMESPACE_BEGIN
namespace otel_internal {

// Both only grow, so a reader that adds them never sees more than the truth.
struct DeliveryLedger {
  std::atomic<std::uint64_t> delivered{0};
  std::atomic<std::uint64_t> lost{0};
};

}  // namespace otel_internal
WENDAX_CLOUD_INLINE_NAMESPACE_END
}  // namespace cloud
}  // namespace wendax

#endif  // WENDAX_CLOUD_OPENTELEMETRY_INTERNAL_DELIVERY_LEDGER_H_
