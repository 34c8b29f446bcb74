// How the trace exporter delivers what its delivery buffer keeps: the time
// scales of its attempts and of its circuit breaker, and the factory that
// takes them, with the store and the ledger, as arguments.
//
//   DeliveryTimings timings;
//   timings.probe_initial_interval = std::chrono::milliseconds(10);
//   auto exporter = MakeTraceExporter(project, connection, ledger,
//                                     MakeMemoryDeliveryStore({}), timings);
#ifndef WENDAX_CLOUD_OPENTELEMETRY_INTERNAL_TRACE_DELIVERY_H_
#define WENDAX_CLOUD_OPENTELEMETRY_INTERNAL_TRACE_DELIVERY_H_

#include <opentelemetry/sdk/trace/exporter.h>
#include <chrono>
#include <memory>
#include "wendax/cloud/opentelemetry/internal/delivery_ledger.h"
#include "wendax/cloud/opentelemetry/internal/delivery_store.h"
#include "wendax/cloud/options.h"
#include "wendax/cloud/project.h"
#include "wendax/cloud/trace/v2/trace_connection.h"
#include "wendax/cloud/version.h"

namespace wendax {
namespace cloud {
WENDAX_CLOUD_INLINE_NAMESPACE_BEGIN
namespace otel {
// Declared in "wendax/cloud/opentelemetry/basic_tracing.h".
class BasicTracingConfiguration;
}  // namespace otel

namespace otel_internal {

struct DeliveryTimings {
  // The longest attempt that an export makes while the service answers: a
  // silent service then holds the export thread this long, not a whole call
  // timeout, and the batch processor's queue keeps draining.
  std::chrono::milliseconds attempt_timeout = std::chrono::seconds(5);
  // The longest probe while the breaker is open.
  std::chrono::milliseconds probe_timeout = std::chrono::seconds(2);
  // The wait before the first probe after a transient failure; it doubles
  // after each failed probe, up to the maximum.
  std::chrono::milliseconds probe_initial_interval =
      std::chrono::milliseconds(250);
  std::chrono::milliseconds probe_max_interval = std::chrono::seconds(5);
  // The longest an export spends sending buffered requests before its own
  // batch, so that draining a long outage does not stall the pipeline.
  std::chrono::milliseconds drain_per_export = std::chrono::seconds(2);
};

// The trace exporter over `connection`. Delivered and lost spans are added
// to `ledger` when it is not null. `store` keeps the requests to send again;
// null means the store that the connection's options ask for (the disk
// store of `BufferDirectoryOption`, else memory bounded by
// `BufferMaxBytesOption`). `durable` says that the store outlives the
// process, so that shutting down leaves its requests in it.
std::unique_ptr<opentelemetry::sdk::trace::SpanExporter> MakeTraceExporter(
    Project project,
    std::shared_ptr<trace_v2::TraceServiceConnection> connection,
    std::shared_ptr<DeliveryLedger> ledger,
    std::unique_ptr<DeliveryStore> store, bool durable,
    DeliveryTimings timings);

// `otel::ConfigureBasicTracing` with the exporter's time scales.
std::unique_ptr<otel::BasicTracingConfiguration> ConfigureBasicTracing(
    Project project, Options options, DeliveryTimings timings);

}  // namespace otel_internal
WENDAX_CLOUD_INLINE_NAMESPACE_END
}  // namespace cloud
}  // namespace wendax

#endif  // WENDAX_CLOUD_OPENTELEMETRY_INTERNAL_TRACE_DELIVERY_H_
