// The Metricvault push metric exporter and its internal factories.
//
// The exporter converts each collection into time series and sends them in
// requests of at most 200 time series and `MaxRequestBytesOption` bytes,
// either to one fixed project or, in the dynamic-resources mode, to the
// project that a function chooses per point. Each request is sent as soon as
// it is full, so an export holds one request per destination at a time. All
// requests of one export share one deadline: the call timeout. Both limits
// come from the exporter's options, else from the connection's.
#ifndef WENDAX_CLOUD_OPENTELEMETRY_INTERNAL_MONITORING_EXPORTER_H_
#define WENDAX_CLOUD_OPENTELEMETRY_INTERNAL_MONITORING_EXPORTER_H_

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>
#include "absl/types/span.h"
#include "opentelemetry/sdk/common/exporter_utils.h"
#include "opentelemetry/sdk/metrics/export/metric_producer.h"
#include "opentelemetry/sdk/metrics/instruments.h"
#include "opentelemetry/sdk/metrics/push_metric_exporter.h"
#include "wendax/api/monitored_resource.pb.h"
#include "wendax/cloud/monitoring/v3/metric_client.h"
#include "wendax/cloud/monitoring/v3/metric_connection.h"
#include "wendax/cloud/opentelemetry/internal/exporter_metrics.h"
#include "wendax/cloud/opentelemetry/internal/time_series.h"
#include "wendax/cloud/options.h"
#include "wendax/cloud/project.h"
#include "wendax/cloud/version.h"
#include "wendax/monitoring/v3/metric_service.pb.h"

namespace wendax {
namespace cloud {
WENDAX_CLOUD_INLINE_NAMESPACE_BEGIN
namespace otel_internal {

// Its presence switches an exporter made with a project into the
// dynamic-resources mode; its members are label keys (after sanitising) that
// are left out of the metric labels.
struct ResourceFilterDataFnOption {
  using Type = std::set<std::string>;
};

class MonitoringExporter final
    : public opentelemetry::sdk::metrics::PushMetricExporter {
 public:
  // An exporter without a project: `dynamic_resource_fn` must not be empty.
  MonitoringExporter(
      std::shared_ptr<monitoring_v3::MetricServiceConnection> connection,
      DynamicResourceFn dynamic_resource_fn,
      ResourceFilterFn resource_filter_fn, Options const& options);

  // An exporter for `project`; `ResourceFilterDataFnOption` in `options`
  // selects the dynamic-resources mode.
  MonitoringExporter(
      Project project,
      std::shared_ptr<monitoring_v3::MetricServiceConnection> connection,
      Options const& options);

  opentelemetry::sdk::common::ExportResult Export(
      opentelemetry::sdk::metrics::ResourceMetrics const& data) noexcept
      override;

  opentelemetry::sdk::metrics::AggregationTemporality GetAggregationTemporality(
      opentelemetry::sdk::metrics::InstrumentType instrument_type)
      const noexcept override;

  // Nothing is buffered, so there is never anything left to flush; false
  // when an export since the previous flush lost data, so that a flush of
  // the metric reader (which exports, then flushes the exporter) tells
  // whether the data arrived.
  bool ForceFlush(std::chrono::microseconds timeout =
                      (std::chrono::microseconds::max)()) noexcept override;

  // Nothing is released: a later `Export` still sends.
  bool Shutdown(std::chrono::microseconds timeout =
                    (std::chrono::microseconds::max)()) noexcept override;

 private:
  opentelemetry::sdk::common::ExportResult ExportImpl(
      opentelemetry::sdk::metrics::ResourceMetrics const& data);
  // Sends `requests` one after another, each with the time left until
  // `deadline` as its call timeout, and counts their points in `operation`.
  opentelemetry::sdk::common::ExportResult SendRequests(
      absl::Span<wendax::monitoring::v3::CreateTimeSeriesRequest const>
          requests,
      std::chrono::steady_clock::time_point deadline,
      ExporterMetrics::Operation& operation);

  std::optional<Project> project_;
  monitoring_v3::MetricServiceClient client_;
  MetricNameFormatter formatter_;
  bool use_service_api_;
  std::optional<wendax::api::MonitoredResource> monitored_resource_;
  DynamicResourceFn dynamic_resource_fn_;
  ResourceFilterFn resource_filter_fn_;
  std::chrono::milliseconds call_timeout_;
  std::size_t max_request_bytes_;
  // Set by an export that lost data, cleared by the next flush.
  std::atomic<bool> failed_since_flush_{false};
  ExporterMetrics metrics_;
};

// `options` with the default metric name formatter added when
// `otel::MetricNameFormatterOption` is absent.
Options DefaultOptions(Options options);

// An exporter without a project, on a new connection with default options.
std::unique_ptr<opentelemetry::sdk::metrics::PushMetricExporter>
MakeMonitoringExporter(DynamicResourceFn dynamic_resource_fn,
                       ResourceFilterFn resource_filter_fn, Options options);

// An exporter without a project, on `connection`.
std::unique_ptr<opentelemetry::sdk::metrics::PushMetricExporter>
MakeMonitoringExporter(
    DynamicResourceFn dynamic_resource_fn, ResourceFilterFn resource_filter_fn,
    std::shared_ptr<monitoring_v3::MetricServiceConnection> connection,
    Options options);

// A filter that rejects the label keys of `ResourceFilterDataFnOption`, or an
// empty function when there are none.
ResourceFilterFn MakeResourceFilterFn(Options const& options);

// A function that sends every point to `project` with `monitored_resource`
// (or an empty one) when `options` has `ResourceFilterDataFnOption`, else an
// empty function.
DynamicResourceFn MakeDynamicResourceFn(
    Options const& options, std::optional<Project> const& project,
    std::optional<wendax::api::MonitoredResource> const& monitored_resource);

}  // namespace otel_internal
WENDAX_CLOUD_INLINE_NAMESPACE_END
}  // namespace cloud
}  // namespace wendax

#endif  // WENDAX_CLOUD_OPENTELEMETRY_INTERNAL_MONITORING_EXPORTER_H_
