// The batch span processor's settings from the OTEL_BSP_* variables, checked.
#include "wendax/cloud/opentelemetry/internal/batch_span_processor_options.h"
#include <charconv>
#include <cstdint>
#include <string>
#include "absl/strings/escaping.h"
#include "opentelemetry/version.h"
#include "wendax/cloud/internal/getenv.h"
#include "wendax/cloud/log.h"

// The export timeout of the batch span processor's options (and
// OpenTelemetry's environment helpers that fill it in) arrived after 1.19.
#if (OPENTELEMETRY_VERSION_MAJOR > 1 ||      \
     (OPENTELEMETRY_VERSION_MAJOR == 1 &&    \
      OPENTELEMETRY_VERSION_MINOR >= 20)) && \
    __has_include(                           \
        "opentelemetry/sdk/trace/batch_span_processor_options_env.h")
#define WENDAX_OTEL_HAS_BSP_ENV 1
#else
#define WENDAX_OTEL_HAS_BSP_ENV 0
#endif

namespace wendax {
namespace cloud {
WENDAX_CLOUD_INLINE_NAMESPACE_BEGIN
namespace otel_internal {
namespace {

// Longer durations are surely a typo: the same bound as the connection's
// WENDAX_CALL_TIMEOUT_MS.
constexpr std::uint32_t kMaxMilliseconds = 24 * 60 * 60 * 1000;

// The value of variable `name` when it is a positive decimal integer (digits
// only) that fits in 32 bits, cut to `max` with a warning; otherwise, when it
// is set (even to the empty string), one warning and `default_value`.
std::uint32_t PositiveFromEnv(char const* name, std::uint32_t default_value,
                              std::uint32_t max, char const* unit) {
  auto const value = internal::GetEnv(name);
  if (!value) return default_value;
  std::uint32_t parsed = 0;
  auto const* begin = value->data();
  auto const* end = begin + value->size();
  // from_chars takes a leading minus sign for signed types only, and no
  // plus sign, blank, base prefix or exponent.
  auto const result = std::from_chars(begin, end, parsed);
  if (value->empty() || result.ec != std::errc() || result.ptr != end ||
      parsed == 0) {
    WENDAX_LOG(kWarning) << name << "=\"" << absl::CHexEscape(*value)
                         << "\" is ignored: it is not a whole number of "
                         << unit << " from 1 to " << max << "; using "
                         << default_value;
    return default_value;
  }
  if (parsed > max) {
    WENDAX_LOG(kWarning) << name << "=" << parsed << " is above the limit ("
                         << max << " " << unit << "); using " << max;
    return max;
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

// The span counts are cut to kMaxBatchSpanProcessorSpans only by
// MakeBatchSpanProcessorOptions(), which also relates the two.
std::size_t GetMaxQueueSizeFromEnv() {
  return PositiveFromEnv("OTEL_BSP_MAX_QUEUE_SIZE", 2048, UINT32_MAX, "spans");
}

std::chrono::milliseconds GetScheduleDelayFromEnv() {
  return std::chrono::milliseconds(PositiveFromEnv(
      "OTEL_BSP_SCHEDULE_DELAY", 5000, kMaxMilliseconds, "milliseconds"));
}

std::chrono::milliseconds GetExportTimeoutFromEnv() {
  return std::chrono::milliseconds(PositiveFromEnv(
      "OTEL_BSP_EXPORT_TIMEOUT", 30000, kMaxMilliseconds, "milliseconds"));
}

std::size_t GetMaxExportBatchSizeFromEnv() {
  return PositiveFromEnv("OTEL_BSP_MAX_EXPORT_BATCH_SIZE", 512, UINT32_MAX,
                         "spans");
}

opentelemetry::sdk::trace::BatchSpanProcessorOptions
MakeBatchSpanProcessorOptions() {
  opentelemetry::sdk::trace::BatchSpanProcessorOptions options;
  // The readers above rather than OpenTelemetry's own, so that every
  // malformed value gets its warning and the durations their limit.
  options.max_queue_size = GetMaxQueueSizeFromEnv();
  options.schedule_delay_millis = GetScheduleDelayFromEnv();
#if WENDAX_OTEL_HAS_BSP_ENV
  options.export_timeout_millis = GetExportTimeoutFromEnv();
#endif
  // Without an export timeout in the options, ExportTimeout() reads it.
  options.max_export_batch_size = GetMaxExportBatchSizeFromEnv();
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
