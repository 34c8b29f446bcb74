// The public factories of the monitoring exporter.
#include "wendax/cloud/opentelemetry/monitoring_exporter.h"
#include <utility>
#include "wendax/cloud/opentelemetry/internal/connection_options.h"
#include "wendax/cloud/opentelemetry/internal/log_forwarding.h"
#include "wendax/cloud/opentelemetry/internal/monitoring_exporter.h"

namespace wendax {
namespace cloud {
// Builds the monitoring exporter over a connection the caller passes in or one made from the
// options. Both factories set up log forwarding first, then check the caller's options, fill in
// defaults and hand everything to the exporter.
WENDAX_CLOUD_INLINE_NAMESPACE_BEGIN
namespace otel {

std::unique_ptr<opentelemetry::sdk::metrics::PushMetricExporter>
MakeMonitoringExporter(
    Project project,
    std::shared_ptr<monitoring_v3::MetricServiceConnection> connection,
    Options options) {
  otel_internal::ForwardLogsToOpenTelemetry();
  // Sees the options as the caller set them, so it must stay ahead of `DefaultOptions`.
  otel_internal::WarnAboutUnreadOptions(
      options, otel_internal::Factory::kMonitoringExporterOnConnection);
  options = otel_internal::DefaultOptions(std::move(options));
  return std::make_unique<otel_internal::MonitoringExporter>(
      std::move(project), std::move(connection), options);
}

std::unique_ptr<opentelemetry::sdk::metrics::PushMetricExporter>
MakeMonitoringExporter(Project project, Options options) {
  otel_internal::ForwardLogsToOpenTelemetry();
  otel_internal::WarnAboutUnreadOptions(
      options, otel_internal::Factory::kMonitoringExporter);
  // The connection ignores the exporter's options and the exporter the
  // connection's, so both can be made from the same set.
  auto resolved = otel_internal::ResolveConnectionOptions(
      options, otel_internal::Service::kMonitoring);
  // Options that cannot be resolved do not make the factory fail: the error status goes into a
  // failing connection, and the caller still gets an exporter.
  auto connection =
      resolved
          ? monitoring_v3::MakeMetricServiceConnection(*std::move(resolved))
          : otel_internal::MakeFailingMetricConnection(
                std::move(resolved).status());
  // Moved from only here, because the connection options above are resolved from the same object.
  options = otel_internal::DefaultOptions(std::move(options));
  return std::make_unique<otel_internal::MonitoringExporter>(
      std::move(project), std::move(connection), options);
}

}  // namespace otel
WENDAX_CLOUD_INLINE_NAMESPACE_END
}  // namespace cloud
}  // namespace wendax
