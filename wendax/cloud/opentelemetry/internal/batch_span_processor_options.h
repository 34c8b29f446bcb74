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
// integer that fits in 32 bits (durations in milliseconds), and otherwise,
// unset or malformed, OpenTelemetry's default.

// OTEL_BSP_MAX_QUEUE_SIZE, default 2048.
std::size_t GetMaxQueueSizeFromEnv();
// OTEL_BSP_SCHEDULE_DELAY, default 5000 ms.
std::chrono::milliseconds GetScheduleDelayFromEnv();
// OTEL_BSP_EXPORT_TIMEOUT, default 30000 ms.
std::chrono::milliseconds GetExportTimeoutFromEnv();
// OTEL_BSP_MAX_EXPORT_BATCH_SIZE, default 512.
std::size_t GetMaxExportBatchSizeFromEnv();

// The batch span processor options from the environment: through
// OpenTelemetry's own environment helpers where the installed version has
// them, otherwise through the readers above. Versions whose options have no
// export timeout get none.
opentelemetry::sdk::trace::BatchSpanProcessorOptions
MakeBatchSpanProcessorOptions();

}  // namespace otel_internal
WENDAX_CLOUD_INLINE_NAMESPACE_END
}  // namespace cloud
}  // namespace wendax

#endif  // WENDAX_CLOUD_OPENTELEMETRY_INTERNAL_BATCH_SPAN_PROCESSOR_OPTIONS_H_
