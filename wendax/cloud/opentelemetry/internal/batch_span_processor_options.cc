#include "wendax/cloud/opentelemetry/internal/batch_span_processor_options.h"
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include "opentelemetry/version.h"
#include "wendax/cloud/internal/getenv.h"
#include "wendax/cloud/log.h"

// OpenTelemetry's environment helpers for the batch span processor (and the
// export timeout they fill in) arrived after 1.19.
#if (OPENTELEMETRY_VERSION_MAJOR > 1 ||      \
     (OPENTELEMETRY_VERSION_MAJOR == 1 &&    \
      OPENTELEMETRY_VERSION_MINOR >= 20)) && \
    __has_include(                           \
        "opentelemetry/sdk/trace/batch_span_processor_options_env.h")
#define WENDAX_OTEL_HAS_BSP_ENV 1
#include "opentelemetry/sdk/trace/batch_span_processor_options_env.h"
#else
#define WENDAX_OTEL_HAS_BSP_ENV 0
#endif

namespace wendax {
namespace cloud {
WENDAX_CLOUD_INLINE_NAMESPACE_BEGIN
namespace otel_internal {
namespace {

std::optional<std::uint32_t> PositiveFromEnv(char const* name) {
  auto const value = internal::GetEnv(name);
  if (!value || value->empty()) return std::nullopt;
  std::uint32_t parsed = 0;
  auto const* begin = value->data();
  auto const* end = begin + value->size();
  auto const result = std::from_chars(begin, end, parsed);
  if (result.ec != std::errc() || result.ptr != end || parsed == 0) {
    return std::nullopt;
  }
  return parsed;
}

// Cuts `value` to `limit`, saying so once.
void CapAt(std::size_t& value, std::size_t limit, char const* name,
           char const* limit_name) {
  if (value <= limit) return;
  WENDAX_LOG(kWarning) << name << "=" << value << " is above " << limit_name
                       << " (" << limit << " spans); using " << limit;
  value = limit;
}

}  // namespace

std::size_t GetMaxQueueSizeFromEnv() {
  return PositiveFromEnv("OTEL_BSP_MAX_QUEUE_SIZE").value_or(2048);
}

std::chrono::milliseconds GetScheduleDelayFromEnv() {
  return std::chrono::milliseconds(
      PositiveFromEnv("OTEL_BSP_SCHEDULE_DELAY").value_or(5000));
}

std::chrono::milliseconds GetExportTimeoutFromEnv() {
  return std::chrono::milliseconds(
      PositiveFromEnv("OTEL_BSP_EXPORT_TIMEOUT").value_or(30000));
}

std::size_t GetMaxExportBatchSizeFromEnv() {
  return PositiveFromEnv("OTEL_BSP_MAX_EXPORT_BATCH_SIZE").value_or(512);
}

opentelemetry::sdk::trace::BatchSpanProcessorOptions
MakeBatchSpanProcessorOptions() {
  opentelemetry::sdk::trace::BatchSpanProcessorOptions options;
#if WENDAX_OTEL_HAS_BSP_ENV
  namespace env = opentelemetry::sdk::trace::batch_span_processor_options_env;
  options.max_queue_size = env::GetMaxQueueSizeFromEnv();
  options.schedule_delay_millis = env::GetScheduleDelayFromEnv();
  options.export_timeout_millis = env::GetExportTimeoutFromEnv();
  options.max_export_batch_size = env::GetMaxExportBatchSizeFromEnv();
#else
  options.max_queue_size = GetMaxQueueSizeFromEnv();
  options.schedule_delay_millis = GetScheduleDelayFromEnv();
  // These options have no export timeout: ExportTimeout() reads it.
  options.max_export_batch_size = GetMaxExportBatchSizeFromEnv();
#endif
  CapAt(options.max_queue_size, kMaxBatchSpanProcessorSpans,
        "OTEL_BSP_MAX_QUEUE_SIZE", "the limit");
  CapAt(options.max_export_batch_size, options.max_queue_size,
        "OTEL_BSP_MAX_EXPORT_BATCH_SIZE", "the maximum queue size");
  return options;
}

std::chrono::milliseconds ExportTimeout(
    [[maybe_unused]] opentelemetry::sdk::trace::BatchSpanProcessorOptions const&
        options) {
#if WENDAX_OTEL_HAS_BSP_ENV
  return options.export_timeout_millis;
#else
  return GetExportTimeoutFromEnv();
#endif
}

}  // namespace otel_internal
WENDAX_CLOUD_INLINE_NAMESPACE_END
}  // namespace cloud
}  // namespace wendax
