// The settings of the batch span processor that the basic tracing set-up
// builds, taken from OpenTelemetry's standard OTEL_BSP_* environment
// variables so that applications can tune the pipeline without code.
#ifndef WENDAX_CLOUD_OPENTELEMETRY_INTERNAL_BATCH_SPAN_PROCESSOR_OPTIONS_H_
#define WENDAX_CLOUD_OPENTELEMETRY_INTERNAL_BATCH_SPAN_PROCESSOR_OPTIONS_H_

#include <chrono>
#include <cstddef>
#include "opentelemetry/sdk/trace/batch_span_processor_options.h"
#include "wendax/cloud/version.h"

namespace wendax {
namespace cloud {
WENDAX_CLOUD_INLINE_NAMESPACE_BEGIN
namespace otel_internal {

// Each reader returns the variable's value when it is a positive decimal
// integer (digits only) that fits in 32 bits; durations, in milliseconds, are
// cut to 86400000 (one day, the limit of WENDAX_CALL_TIMEOUT_MS) with one
// warning. Unset, the reader returns OpenTelemetry's default; set but
// malformed (empty, zero, negative, "abc", "1e3", "0x10", above 4294967295)
// it returns the default with one warning that shows the value escaped.

// OTEL_BSP_MAX_QUEUE_SIZE, default 2048.
std::size_t GetMaxQueueSizeFromEnv();
// OTEL_BSP_SCHEDULE_DELAY, default 5000 ms.
std::chrono::milliseconds GetScheduleDelayFromEnv();
// OTEL_BSP_EXPORT_TIMEOUT, default 30000 ms.
std::chrono::milliseconds GetExportTimeoutFromEnv();
// OTEL_BSP_MAX_EXPORT_BATCH_SIZE, default 512.
std::size_t GetMaxExportBatchSizeFromEnv();

// The most spans a queue or an export batch may hold. The processor allocates
// its whole queue up front, so a larger value would fail or waste memory at
// once.
inline constexpr std::size_t kMaxBatchSpanProcessorSpans = 1000000;

// The batch span processor options from the environment, through the readers
// above (each variable read once, so each value warned about once). A queue
// size above
// kMaxBatchSpanProcessorSpans, and a batch size above the queue size, are
// cut to that limit with one warning each. Versions whose options have no
// export timeout get none.
opentelemetry::sdk::trace::BatchSpanProcessorOptions
MakeBatchSpanProcessorOptions();

// The export timeout that goes with `options`: theirs where the installed
// version's options have one, else GetExportTimeoutFromEnv().
std::chrono::milliseconds ExportTimeout(
    opentelemetry::sdk::trace::BatchSpanProcessorOptions const& options);

}  // namespace otel_internal
WENDAX_CLOUD_INLINE_NAMESPACE_END
}  // namespace cloud
}  // namespace wendax

#endif  // WENDAX_CLOUD_OPENTELEMETRY_INTERNAL_BATCH_SPAN_PROCESSOR_OPTIONS_H_
