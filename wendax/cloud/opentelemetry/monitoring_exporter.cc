#include "wendax/cloud/opentelemetry/monitoring_exporter.h"
#include <utility>
#include "wendax/cloud/opentelemetry/internal/monitoring_exporter.h"

namespace wendax {
namespace cloud {
WENDAX_CLOUD_INLINE_NAMESPACE_BEGIN
namespace otel {

std::unique_ptr<opentelemetry::sdk::metrics::PushMetricExporter>
MakeMonitoringExporter(
    Project project,
    std::shared_ptr<monitoring_v3::MetricServiceConnection> connection,
    Options options) {
  options = otel_internal::DefaultOptions(std::move(options));
  return std::make_unique<otel_internal::MonitoringExporter>(
      std::move(project), std::move(connection), options);
}

}  // namespace otel
WENDAX_CLOUD_INLINE_NAMESPACE_END
}  // namespace cloud
}  // namespace wendax
