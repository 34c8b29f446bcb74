// Conversion of OpenTelemetry metric collections into Metricvault time series,
// and the grouping of those time series into `CreateTimeSeriesRequest`s.
//
// Every point of a collection becomes at most one time series holding exactly
// one point. The functions keep no state; the only side effect is an
// informational log record when a label key cannot be used.
#ifndef WENDAX_CLOUD_OPENTELEMETRY_INTERNAL_TIME_SERIES_H_
#define WENDAX_CLOUD_OPENTELEMETRY_INTERNAL_TIME_SERIES_H_

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>
#include "absl/functional/function_ref.h"
#include "opentelemetry/sdk/common/attribute_utils.h"
#include "opentelemetry/sdk/metrics/data/metric_data.h"
#include "opentelemetry/sdk/metrics/data/point_data.h"
#include "opentelemetry/sdk/metrics/export/metric_producer.h"
#include "opentelemetry/sdk/resource/resource.h"
#include "wendax/api/metric.pb.h"
#include "wendax/api/monitored_resource.pb.h"
#include "wendax/cloud/version.h"
#include "wendax/monitoring/v3/metric.pb.h"
#include "wendax/monitoring/v3/metric_service.pb.h"

namespace wendax {
namespace cloud {
WENDAX_CLOUD_INLINE_NAMESPACE_BEGIN
namespace otel_internal {

// Makes the metric type of a time series from the instrument name.
using MetricNameFormatter = std::function<std::string(std::string)>;

// Returns true when the label with the given (sanitised) key must be left out
// of the metric. The second argument is the point's attributes.
using ResourceFilterFn =
    std::function<bool(std::string const&,
                       opentelemetry::sdk::common::OrderedAttributeMap const&)>;

// Chooses the destination project id and the monitored resource of a point.
using DynamicResourceFn =
    std::function<std::pair<std::string, wendax::api::MonitoredResource>(
        opentelemetry::sdk::metrics::PointDataAttributes const&)>;

// Receives each time series produced by `ForEachTimeSeries`.
using TimeSeriesCallback = absl::FunctionRef<void(
    opentelemetry::sdk::metrics::MetricData const&,
    opentelemetry::sdk::metrics::PointDataAttributes const&,
    wendax::monitoring::v3::TimeSeries)>;

// Receives each time series produced by `ForEachMetricTimeSeries`, complete
// but for its resource; the callee may move it away. Returning false ends the
// traversal.
using MetricTimeSeriesCallback = absl::FunctionRef<bool(
    opentelemetry::sdk::metrics::PointDataAttributes const&,
    wendax::monitoring::v3::TimeSeries&)>;

// The most time series that one `CreateTimeSeriesRequest` may hold.
inline constexpr std::size_t kMaxTimeSeriesPerRequest = 200;

// The metric of one point: its type from `name_formatter` and its labels from
// the service attributes of `resource` (may be null) and the point's
// `attributes`. A label that `resource_filter` (may be empty) rejects is left
// out.
wendax::api::Metric ToMetric(
    opentelemetry::sdk::metrics::MetricData const& metric_data,
    opentelemetry::sdk::common::OrderedAttributeMap const& attributes,
    opentelemetry::sdk::resource::Resource const* resource,
    MetricNameFormatter const& name_formatter,
    ResourceFilterFn const& resource_filter);

wendax::api::Metric ToMetric(
    opentelemetry::sdk::metrics::MetricData const& metric_data,
    opentelemetry::sdk::common::OrderedAttributeMap const& attributes,
    opentelemetry::sdk::resource::Resource const* resource,
    MetricNameFormatter const& name_formatter);

// The interval of a cumulative point: from the collection's start to its end,
// but at least one millisecond long.
wendax::monitoring::v3::TimeInterval ToNonGaugeTimeInterval(
    opentelemetry::sdk::metrics::MetricData const& metric_data);

// One time series per point. The metric, the unit and the resource are left
// for the caller to set.
wendax::monitoring::v3::TimeSeries ToTimeSeries(
    opentelemetry::sdk::metrics::MetricData const& metric_data,
    opentelemetry::sdk::metrics::SumPointData const& sum_data);

wendax::monitoring::v3::TimeSeries ToTimeSeries(
    opentelemetry::sdk::metrics::MetricData const& metric_data,
    opentelemetry::sdk::metrics::LastValuePointData const& gauge_data);

wendax::monitoring::v3::TimeSeries ToTimeSeries(
    opentelemetry::sdk::metrics::MetricData const& metric_data,
    opentelemetry::sdk::metrics::HistogramPointData const& histogram_data);

// Visits every point of `data` in order and hands the time series of each
// convertible point (with its unit set) to `callback`. Points of other kinds
// are skipped.
void ForEachTimeSeries(opentelemetry::sdk::metrics::ResourceMetrics const& data,
                       TimeSeriesCallback callback);

// Hands the time series of a whole collection to `callback` one at a time, in
// traversal order, each with its unit and its metric (labels rejected by
// `resource_filter`, which may be empty, left out) set and its resource left
// unset. The formatter runs once per instrument and the resource's labels are
// rendered once per collection.
void ForEachMetricTimeSeries(
    opentelemetry::sdk::metrics::ResourceMetrics const& data,
    MetricNameFormatter const& name_formatter,
    ResourceFilterFn const& resource_filter, MetricTimeSeriesCallback callback);

// The time series of a whole collection, in traversal order, with their
// metrics set and their resources left unset.
std::vector<wendax::monitoring::v3::TimeSeries> ToTimeSeries(
    opentelemetry::sdk::metrics::ResourceMetrics const& data,
    MetricNameFormatter const& name_formatter);

// The time series of a whole collection, each with its metric and the
// monitored resource chosen by `dynamic_resource_fn`, grouped by the project
// id that the same function chose.
std::unordered_map<std::string, std::vector<wendax::monitoring::v3::TimeSeries>>
ToTimeSeriesWithResources(
    opentelemetry::sdk::metrics::ResourceMetrics const& data,
    MetricNameFormatter const& name_formatter,
    ResourceFilterFn const& resource_filter,
    DynamicResourceFn const& dynamic_resource_fn);

// True when no metric of the collection has any point.
bool IsEmptyTimeSeries(
    opentelemetry::sdk::metrics::ResourceMetrics const& data);

// The monitored resource of a whole collection: `monitored_resource` when it
// holds a value, otherwise the one mapped from the collection's resource
// (empty when the collection has none).
wendax::api::MonitoredResource ToMonitoredResource(
    opentelemetry::sdk::metrics::ResourceMetrics const& data,
    std::optional<wendax::api::MonitoredResource> const& monitored_resource);

// Cuts `time_series` into requests named `name` of at most
// `kMaxTimeSeriesPerRequest` each, setting every time series' resource to
// `monitored_resource`.
std::vector<wendax::monitoring::v3::CreateTimeSeriesRequest> ToRequests(
    std::string const& name,
    wendax::api::MonitoredResource const& monitored_resource,
    std::vector<wendax::monitoring::v3::TimeSeries> time_series);

// As above, but each time series keeps the resource that it carries.
std::vector<wendax::monitoring::v3::CreateTimeSeriesRequest> ToRequests(
    std::string const& name,
    std::vector<wendax::monitoring::v3::TimeSeries> time_series);

}  // namespace otel_internal
WENDAX_CLOUD_INLINE_NAMESPACE_END
}  // namespace cloud
}  // namespace wendax

#endif  // WENDAX_CLOUD_OPENTELEMETRY_INTERNAL_TIME_SERIES_H_
