// The Metricvault push metric exporter and its internal factories.
//
// The exporter converts each collection into time series and sends them in
// requests of at most 200 time series and `MaxRequestBytesOption` bytes,
// either to one fixed project or, in the dynamic-resources mode, to the
// project that a function chooses per point. Each request is sent as soon as
// it is full, so an export holds one request per destination at a time. All
// requests of one export share one deadline: the call timeout. Both limits
// come from the exporter's options, else from the connection's.
//
// Each call makes one attempt: a retry's back-off would sleep on the metric
// reader's thread. When a request fails for a transient reason, the latest
// point of each of its time series is kept and sent with the next export (or
// flush), unless a newer point of the same series replaces it first; the
// service refuses points out of order, so history is never replayed, and a
// cumulative point carries the totals of those it replaces.
#ifndef WENDAX_CLOUD_OPENTELEMETRY_INTERNAL_MONITORING_EXPORTER_H_
#define WENDAX_CLOUD_OPENTELEMETRY_INTERNAL_MONITORING_EXPORTER_H_

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>
#include "absl/functional/function_ref.h"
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

// The bytes of kept points (their serialized time series) that an exporter
// holds at most; the oldest leave first.
struct KeptPointsMaxBytesOption {
  using Type = std::size_t;
};
inline constexpr std::size_t kDefaultKeptPointsMaxBytes = std::size_t{64} << 20;

// `error.type` of a kept point that a newer point of its series replaced
// before it was sent: the newer point carries its totals.
inline constexpr char kErrorSuperseded[] = "superseded";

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

  // Sends the kept points within `timeout`; true only when none is left
  // kept and no point handed to the exporter since the previous flush was
  // lost, so that a flush of the metric reader (which exports, then flushes
  // the exporter) tells whether the data arrived.
  bool ForceFlush(std::chrono::microseconds timeout =
                      (std::chrono::microseconds::max)()) noexcept override;

  // Sends the kept points within `timeout` and reports in one warning those
  // that are then lost. Nothing else is released: a later `Export` still
  // sends.
  bool Shutdown(std::chrono::microseconds timeout =
                    (std::chrono::microseconds::max)()) noexcept override;

  // The points kept for a later export, and their bytes.
  std::size_t kept_points() const;
  std::size_t kept_bytes() const;

 private:
  opentelemetry::sdk::common::ExportResult ExportImpl(
      opentelemetry::sdk::metrics::ResourceMetrics const& data);
  // Sends `requests` one after another, each with the time left until
  // `deadline` as its call timeout, and counts their points in `operation`.
  // `repeated` requests hold kept points only: a refusal of a point that
  // is not newer than its series' latest then means that an earlier attempt
  // whose answer was lost wrote it.
  opentelemetry::sdk::common::ExportResult SendRequests(
      absl::Span<wendax::monitoring::v3::CreateTimeSeriesRequest const>
          requests,
      bool repeated, std::chrono::steady_clock::time_point deadline,
      ExporterMetrics::Operation& operation);

  // The latest point of a series, kept after a transient failure.
  struct KeptPoint {
    std::string name;  // the request's project, "projects/ID"
    wendax::monitoring::v3::TimeSeries time_series;
    std::size_t bytes;
    std::uint64_t order;  // the oldest leave first
    StatusCode code;      // of the last attempt
  };
  // The identity of a series: project, metric type and labels, monitored
  // resource (`resource`, else the time series' own).
  static std::string SeriesKey(
      std::string const& name,
      wendax::monitoring::v3::TimeSeries const& time_series,
      wendax::api::MonitoredResource const* resource);
  // Under `mu_`. Keeps `time_series`, replacing a kept point of its series
  // (counted in `operation` as superseded);
  // `order` keeps a resent point's place among the oldest.
  void Keep(std::string const& name,
            wendax::monitoring::v3::TimeSeries time_series, StatusCode code,
            ExporterMetrics::Operation& operation,
            std::optional<std::uint64_t> order = std::nullopt);
  // Under `mu_`. Drops the kept point of `key`, replaced by a newer point;
  // it counts in `operation` as superseded, which is no loss.
  void Supersede(std::string const& key, ExporterMetrics::Operation& operation);
  // Under `mu_`. Sends the kept points older than `before` in requests of
  // their own; those that fail for a transient reason, or that the deadline
  // leaves unsent, stay kept.
  opentelemetry::sdk::common::ExportResult SendKept(
      std::uint64_t before, std::chrono::steady_clock::time_point deadline,
      ExporterMetrics::Operation& operation);
  // Under `mu_`. Drops the oldest kept points beyond the byte bound, and
  // accounts for every point of `operation` still kept.
  void Settle(ExporterMetrics::Operation& operation);

  std::optional<Project> project_;
  monitoring_v3::MetricServiceClient client_;
  MetricNameFormatter formatter_;
  bool use_service_api_;
  std::optional<wendax::api::MonitoredResource> monitored_resource_;
  DynamicResourceFn dynamic_resource_fn_;
  ResourceFilterFn resource_filter_fn_;
  std::chrono::milliseconds call_timeout_;
  std::size_t max_request_bytes_;
  std::size_t max_kept_bytes_;
  // Set when a point was lost, cleared by the next flush.
  std::atomic<bool> lost_since_flush_{false};
  ExporterMetrics metrics_;

  // Held by each export, flush and shutdown: the reader exports on its own
  // thread while the application flushes.
  mutable std::timed_mutex mu_;
  std::unordered_map<std::string, KeptPoint> kept_;
  std::map<std::uint64_t, std::string> kept_order_;  // order -> key
  std::size_t kept_bytes_ = 0;
  std::uint64_t next_order_ = 0;
  // While kept points are resent: their places among the oldest, by key.
  std::unordered_map<std::string, std::uint64_t>* resend_orders_ = nullptr;
  // Set at the first drop for the byte bound, cleared once nothing is kept:
  // one warning per outage.
  bool dropping_ = false;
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
