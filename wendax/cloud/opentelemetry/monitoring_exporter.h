// The OpenTelemetry push metric exporter of the Metricvault monitoring
// service (its options are in monitoring_exporter_options.h).
//
// Hand the exporter to an OpenTelemetry metric reader; at every collection it
// sends each sum, gauge and histogram point as one time series:
//
//   namespace metrics_sdk = opentelemetry::sdk::metrics;
//   auto exporter = wendax::cloud::otel::MakeMonitoringExporter(
//       wendax::cloud::Project("my-project"));
//   metrics_sdk::PeriodicExportingMetricReaderOptions reader_options;
//   reader_options.export_interval_millis = std::chrono::seconds(60);
//   provider->AddMetricReader(
//       metrics_sdk::PeriodicExportingMetricReaderFactory::Create(
//           std::move(exporter), reader_options));
//
// Each call makes one attempt. When a request fails for a transient reason
// (the service unavailable, too late, exhausted or aborting), the latest
// point of each of its series is kept, up to 64 MiB, and sent with the next
// export unless a newer point of the series replaces it: cumulative points
// carry the totals, so an outage loses resolution, never a count. The
// exporter's `ForceFlush(timeout)` sends the kept points within `timeout`
// and is true only when none is left kept and no point handed to it since
// its previous flush was lost.
#ifndef WENDAX_CLOUD_OPENTELEMETRY_MONITORING_EXPORTER_H_
#define WENDAX_CLOUD_OPENTELEMETRY_MONITORING_EXPORTER_H_

#include <memory>
#include <string>
#include "opentelemetry/sdk/metrics/push_metric_exporter.h"
#include "wendax/cloud/opentelemetry/monitoring_exporter_options.h"
#include "wendax/cloud/options.h"
#include "wendax/cloud/project.h"
#include "wendax/cloud/version.h"

namespace wendax {
namespace cloud {
WENDAX_CLOUD_INLINE_NAMESPACE_BEGIN
namespace monitoring_v3 {
// Declared in "wendax/cloud/monitoring/v3/metric_connection.h".
class MetricServiceConnection;
}  // namespace monitoring_v3

namespace otel {

// An exporter that writes the time series of every collection to `project`,
// over a monitoring service connection made from `options`. Connection
// options that `options` lacks come from the environment: `EndpointOption`
// from WENDAX_MONITORING_ENDPOINT, plaintext credentials from
// WENDAX_PLAINTEXT=1 and `CallTimeoutOption` from WENDAX_CALL_TIMEOUT_MS.
// Options set by the caller always win.
std::unique_ptr<opentelemetry::sdk::metrics::PushMetricExporter>
MakeMonitoringExporter(Project project, Options options = {});

// An exporter that writes the time series of every collection to `project`
// through `connection`, which was made with its own options: the connection's
// endpoint and credentials in `options` have no effect here (and are reported
// as such). `CallTimeoutOption` bounds each export as a whole and
// `MaxRequestBytesOption` each request; when `options` lack them, the
// connection's apply.
std::unique_ptr<opentelemetry::sdk::metrics::PushMetricExporter>
MakeMonitoringExporter(
    Project project,
    std::shared_ptr<monitoring_v3::MetricServiceConnection> connection,
    Options options = {});

}  // namespace otel
WENDAX_CLOUD_INLINE_NAMESPACE_END
}  // namespace cloud
}  // namespace wendax

#endif  // WENDAX_CLOUD_OPENTELEMETRY_MONITORING_EXPORTER_H_
