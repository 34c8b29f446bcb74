// The OpenTelemetry span exporter of the platform's tracing service: sends
// each batch of finished spans in one `BatchWriteSpans` call, or in several,
// in order, when the batch is larger than the request budget
// (`MaxRequestBytesOption` of the connection's options, by default safely
// under gRPC's 4 MiB message limit). A span too large on its own has its
// longest texts cut, or is dropped with a warning when that cannot make it
// fit; an export that drops a span fails, and a batch whose spans were all
// dropped sends nothing. Status messages are cut to 8 KiB. A request that
// fails for a transient reason is kept in a bounded delivery buffer and sent
// again, oldest first, by later exports (see `buffer_options.h`). Its
// `ForceFlush(timeout)` sends what the buffer holds within `timeout`, and is
// true only when the buffer is empty and no span handed to the exporter
// since its previous flush was lost.
//
//   auto exporter = wendax::cloud::otel::MakeTraceExporter(
//       wendax::cloud::Project("my-project"));
//   auto processor =
//       opentelemetry::sdk::trace::BatchSpanProcessorFactory::Create(
//           std::move(exporter), {});
//   auto provider = opentelemetry::sdk::trace::TracerProviderFactory::Create(
//       std::move(processor), resource);
#ifndef WENDAX_CLOUD_OPENTELEMETRY_TRACE_EXPORTER_H_
#define WENDAX_CLOUD_OPENTELEMETRY_TRACE_EXPORTER_H_

#include <opentelemetry/sdk/trace/exporter.h>
#include <memory>
#include "wendax/cloud/options.h"
#include "wendax/cloud/project.h"
#include "wendax/cloud/version.h"

namespace wendax {
namespace cloud {
WENDAX_CLOUD_INLINE_NAMESPACE_BEGIN
namespace trace_v2 {
// Declared in "wendax/cloud/trace/v2/trace_connection.h".
class TraceServiceConnection;
}  // namespace trace_v2

namespace otel {

// An exporter that writes spans to `project`, over a tracing service
// connection made from `options`. Connection options that `options` lacks
// come from the environment: `EndpointOption` from WENDAX_TRACE_ENDPOINT,
// plaintext credentials from WENDAX_PLAINTEXT=1 and `CallTimeoutOption` from
// WENDAX_CALL_TIMEOUT_MS, the delivery buffer's bounds from
// WENDAX_BUFFER_MAX_BYTES and WENDAX_BUFFER_DIR. Options set by the caller
// always win. The exporter reads `MaxRequestBytesOption`,
// `BufferMaxBytesOption` and `BufferDirectoryOption` from them.
std::unique_ptr<opentelemetry::sdk::trace::SpanExporter> MakeTraceExporter(
    Project project, Options options = {});

}  // namespace otel

namespace otel_internal {

// Declared in "wendax/cloud/opentelemetry/internal/delivery_ledger.h".
class DeliveryLedger;

// An exporter that writes spans to `project` over `connection`, within the
// request budget of the connection's options, with the delivery buffer that
// those options ask for. When `ledger` is not null, every span delivered or
// lost is added to it, so that whoever waits for exports can tell whether
// the spans arrived.
std::unique_ptr<opentelemetry::sdk::trace::SpanExporter> MakeTraceExporter(
    Project project,
    std::shared_ptr<trace_v2::TraceServiceConnection> connection,
    std::shared_ptr<DeliveryLedger> ledger = nullptr);

}  // namespace otel_internal
WENDAX_CLOUD_INLINE_NAMESPACE_END
}  // namespace cloud
}  // namespace wendax

#endif  // WENDAX_CLOUD_OPENTELEMETRY_TRACE_EXPORTER_H_
