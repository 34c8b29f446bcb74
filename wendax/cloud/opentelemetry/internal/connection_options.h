// The configuration that the library's public factories share: connection
// options completed from the environment, and a warning for options that a
// factory is given but never reads.
#ifndef WENDAX_CLOUD_OPENTELEMETRY_INTERNAL_CONNECTION_OPTIONS_H_
#define WENDAX_CLOUD_OPENTELEMETRY_INTERNAL_CONNECTION_OPTIONS_H_

#include "wendax/cloud/options.h"
#include "wendax/cloud/version.h"

namespace wendax {
namespace cloud {
WENDAX_CLOUD_INLINE_NAMESPACE_BEGIN
namespace otel_internal {

// The service whose connection a factory makes.
enum class Service { kTracing, kMonitoring };

// `options` with each connection option that it lacks taken from the
// environment: `EndpointOption` from WENDAX_TRACE_ENDPOINT or
// WENDAX_MONITORING_ENDPOINT, plaintext credentials when WENDAX_PLAINTEXT is
// exactly "1" (logged once as information), and `CallTimeoutOption` from
// WENDAX_CALL_TIMEOUT_MS. A variable that is unset or empty is not used; a
// malformed value is ignored with one warning. Options already set win.
Options ConnectionOptionsFromEnvironment(Options options, Service service);

// The public factories, each of which reads only some of the library's
// options.
enum class Factory {
  kTraceExporter,
  kMonitoringExporter,
  kMonitoringExporterOnConnection,
  kBasicTracing,
  kResourceDetector,
};

// Logs one warning naming the library's options that `options` holds and
// `factory` never reads, so that a misplaced option is not silently lost.
void WarnAboutUnreadOptions(Options const& options, Factory factory);

}  // namespace otel_internal
WENDAX_CLOUD_INLINE_NAMESPACE_END
}  // namespace cloud
}  // namespace wendax

#endif  // WENDAX_CLOUD_OPENTELEMETRY_INTERNAL_CONNECTION_OPTIONS_H_
