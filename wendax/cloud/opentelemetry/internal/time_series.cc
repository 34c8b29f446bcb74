// OpenTelemetry metric data into the monitoring service's time series.
#include "wendax/cloud/opentelemetry/internal/time_series.h"
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <utility>
#include "absl/time/time.h"
#include "opentelemetry/nostd/variant.h"
#include "wendax/cloud/internal/time_utils.h"
#include "wendax/cloud/log.h"
#include "wendax/cloud/opentelemetry/internal/monitored_resource.h"
#include "wendax/cloud/opentelemetry/internal/utf8.h"

namespace wendax {
namespace cloud {
// Turns collected metric data into time series and packs them into write requests. One traversal
// visits scopes, instruments and points in order, converts each sum, last value or histogram
// point, and hands the series to a callback that may stop it. The metric-aware traversal builds on
// that by adding type and labels, and the collecting functions build on it in turn, gathering the
// series in one list or grouped by destination. Resource labels and metric types are worked out
// once and reused across points, so the input must stay unchanged during a traversal.
WENDAX_CLOUD_INLINE_NAMESPACE_BEGIN
namespace otel_internal {
namespace {

namespace metrics_sdk = ::opentelemetry::sdk::metrics;
namespace otel_common = ::opentelemetry::sdk::common;
using ::wendax::api::MetricDescriptor;
using ::wendax::monitoring::v3::CreateTimeSeriesRequest;
using ::wendax::monitoring::v3::TimeSeries;
using ::wendax::monitoring::v3::TypedValue;

// The resource attributes that describe the service, in the order in which
// they become labels.
constexpr char const* kServiceResourceKeys[] = {
    "service.name", "service.namespace", "service.instance.id"};

bool IsAsciiLetter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

bool IsAsciiDigit(char c) { return c >= '0' && c <= '9'; }

// The SDK timestamp counts nanoseconds since the Unix epoch, which is why the count can be passed
// on without scaling.
google::protobuf::Timestamp ToTimestamp(
    opentelemetry::common::SystemTimestamp ts) {
  return internal::ToProtoTimestamp(
      absl::FromUnixNanos(ts.time_since_epoch().count()));
}

MetricDescriptor::ValueType ToValueType(
    metrics_sdk::InstrumentValueType value_type) {
  switch (value_type) {
    case metrics_sdk::InstrumentValueType::kFloat:
    case metrics_sdk::InstrumentValueType::kDouble:
      return MetricDescriptor::DOUBLE;
    // Every integer instrument type, whatever its width or signedness, ends up here as INT64.
    default:
      return MetricDescriptor::INT64;
  }
}

// The typed value follows the point's own alternative, which may differ from
// the instrument's declared value type.
void SetValue(TypedValue& typed, metrics_sdk::ValueType const& value) {
  if (opentelemetry::nostd::holds_alternative<double>(value)) {
    typed.set_double_value(opentelemetry::nostd::get<double>(value));
  } else {
    typed.set_int64_value(opentelemetry::nostd::get<std::int64_t>(value));
  }
}

// Histogram sums may be held as integers. Converting before the division in the mean keeps its
// fraction.
double AsDouble(metrics_sdk::ValueType const& value) {
  if (opentelemetry::nostd::holds_alternative<double>(value)) {
    return opentelemetry::nostd::get<double>(value);
  }
  return static_cast<double>(opentelemetry::nostd::get<std::int64_t>(value));
}

// Converts the point kinds that have a time series and ignores every other
// kind, so that point kinds added by other SDK versions compile and are
// skipped.
template <typename Emit>
class PointVisitor {
 public:
  PointVisitor(metrics_sdk::MetricData const& metric_data, Emit& emit)
      : metric_data_(metric_data), emit_(emit) {}

  // For the three point kinds named here the plain overloads are preferred to the template below,
  // which matches equally well; the template therefore only receives the remaining kinds.
  void operator()(metrics_sdk::SumPointData const& point) {
    emit_(ToTimeSeries(metric_data_, point));
  }
  void operator()(metrics_sdk::LastValuePointData const& point) {
    emit_(ToTimeSeries(metric_data_, point));
  }
  void operator()(metrics_sdk::HistogramPointData const& point) {
    emit_(ToTimeSeries(metric_data_, point));
  }
  template <typename Other>
  void operator()(Other const&) {}

 private:
  metrics_sdk::MetricData const& metric_data_;
  Emit& emit_;
};

// The key part of the label rule: false (after one informational record) for
// a key that must be dropped, otherwise true with every byte that is not an
// ASCII letter or digit replaced by "_". A callable, so that the record names
// it "operator()".
auto const kSanitizeLabelKey = [](std::string& key) {
  // This test must come first, since front() may not be called on an empty string. An empty key is
  // dropped without a log record.
  if (key.empty()) return false;
  if (!IsAsciiLetter(key.front()) && key.front() != '_') {
    WENDAX_LOG(kInfo)
        << "Dropping metric label which does not start with [A-Za-z_]: " << key;
    return false;
  }
  // The replacement works on bytes and keeps the length: "service.name" becomes "service_name",
  // and a two-byte UTF-8 character past the first position becomes "__".
  for (auto& c : key) {
    if (!IsAsciiLetter(c) && !IsAsciiDigit(c)) c = '_';
  }
  return true;
};

// The labels that the service attributes of a resource contribute to every
// metric, sanitised and rendered once per collection.
using ResourceLabels = std::vector<std::pair<std::string, std::string>>;

// Without a resource the list is empty, and an attribute that the resource lacks is skipped. The
// lookup uses the original dotted key; only the stored label key is sanitised.
ResourceLabels ToResourceLabels(
    opentelemetry::sdk::resource::Resource const* resource) {
  ResourceLabels labels;
  if (resource == nullptr) return labels;
  auto const& resource_attributes = resource->GetAttributes();
  for (auto const* name : kServiceResourceKeys) {
    auto it = resource_attributes.find(name);
    if (it == resource_attributes.end()) continue;
    std::string key = it->first;
    if (!kSanitizeLabelKey(key)) continue;
    labels.emplace_back(std::move(key), AsString(it->second));
  }
  return labels;
}

// Adds the labels of one point: the resource labels first, then the point's
// attributes in key order, so that a point attribute overrides a resource
// label and the later of two colliding keys wins.
void SetLabels(google::protobuf::Map<std::string, std::string>& labels,
               otel_common::OrderedAttributeMap const& attributes,
               ResourceLabels const& resource_labels,
               ResourceFilterFn const& resource_filter) {
  for (auto const& [key, value] : resource_labels) {
    // A filter that returns true removes the label. It is given the sanitised key, so it has to
    // match "service_name" and not "service.name". An empty filter keeps everything.
    if (resource_filter && resource_filter(key, attributes)) continue;
    labels[key] = value;
  }
  for (auto const& [name, value] : attributes) {
    std::string key = name;
    if (!kSanitizeLabelKey(key)) continue;
    if (resource_filter && resource_filter(key, attributes)) continue;
    // Different attributes can share a sanitised key: "a.b" sorts before "a_b", both become "a_b",
    // and the value of the second one remains.
    labels[std::move(key)] = AsString(value);
  }
}

// The metric type of the instrument being traversed. All points of one
// instrument share it, so the formatter runs once per instrument and each
// point only copies the result.
class MetricTypes {
 public:
  explicit MetricTypes(MetricNameFormatter const& formatter)
      : formatter_(formatter) {}

  // The cache is keyed by the address of the metric data, so it holds a single entry and relies on
  // the points of one instrument being visited consecutively. The returned reference is
  // overwritten by the next call for another instrument, so callers have to copy it before that.
  std::string const& Of(metrics_sdk::MetricData const& metric_data) {
    if (&metric_data != last_) {
      type_ = formatter_(metric_data.instrument_descriptor.name_);
      MakeValidUtf8(type_);
      last_ = &metric_data;
    }
    return type_;
  }

 private:
  MetricNameFormatter const& formatter_;
  metrics_sdk::MetricData const* last_ = nullptr;
  std::string type_;
};

// Points of kinds that produce no series are counted too, which makes the result an upper bound
// suitable for reserving space.
std::size_t CountPoints(metrics_sdk::ResourceMetrics const& data) {
  std::size_t count = 0;
  for (auto const& scope : data.scope_metric_data_) {
    for (auto const& metric : scope.metric_data_) {
      count += metric.point_data_attr_.size();
    }
  }
  return count;
}

// Splits the series into requests of at most kMaxTimeSeriesPerRequest, in their original order.
// Given a resource, it replaces the one on every series; a null pointer leaves each series with
// the resource it already has. An empty input yields no requests.
std::vector<CreateTimeSeriesRequest> ToRequestsImpl(
    std::string const& name,
    wendax::api::MonitoredResource const* monitored_resource,
    std::vector<TimeSeries> time_series) {
  std::vector<CreateTimeSeriesRequest> requests;
  auto const total = time_series.size();
  // Rounds the division up: one series more than two full requests gives three.
  requests.reserve((total + kMaxTimeSeriesPerRequest - 1) /
                   kMaxTimeSeriesPerRequest);
  for (std::size_t i = 0; i != total; ++i) {
    // A new request starts at index 0 and at each multiple of the limit, so requests.back() below
    // always exists. The last request reserves only the total - i series that remain.
    if (i % kMaxTimeSeriesPerRequest == 0) {
      auto& request = requests.emplace_back();
      request.set_name(name);
      request.mutable_time_series()->Reserve(
          static_cast<int>((std::min)(kMaxTimeSeriesPerRequest, total - i)));
    }
    auto& ts = time_series[i];
    if (monitored_resource != nullptr) {
      *ts.mutable_resource() = *monitored_resource;
    }
    requests.back().mutable_time_series()->Add(std::move(ts));
  }
  return requests;
}

}  // namespace

// Renders the resource labels anew on each call, which suits converting a single metric. The
// traversals below prepare them once instead.
wendax::api::Metric ToMetric(
    metrics_sdk::MetricData const& metric_data,
    otel_common::OrderedAttributeMap const& attributes,
    opentelemetry::sdk::resource::Resource const* resource,
    MetricNameFormatter const& name_formatter,
    ResourceFilterFn const& resource_filter) {
  wendax::api::Metric metric;
  auto type = name_formatter(metric_data.instrument_descriptor.name_);
  MakeValidUtf8(type);
  metric.set_type(std::move(type));
  SetLabels(*metric.mutable_labels(), attributes, ToResourceLabels(resource),
            resource_filter);
  return metric;
}

wendax::api::Metric ToMetric(
    metrics_sdk::MetricData const& metric_data,
    otel_common::OrderedAttributeMap const& attributes,
    opentelemetry::sdk::resource::Resource const* resource,
    MetricNameFormatter const& name_formatter) {
  return ToMetric(metric_data, attributes, resource, name_formatter,
                  ResourceFilterFn{});
}

wendax::monitoring::v3::TimeInterval ToNonGaugeTimeInterval(
    metrics_sdk::MetricData const& metric_data) {
  // The service rejects cumulative points whose interval is shorter than a
  // millisecond. A start within a millisecond of the largest timestamp ends
  // at that timestamp instead of overflowing.
  auto const start = metric_data.start_ts.time_since_epoch();
  constexpr std::chrono::nanoseconds kMinLength = std::chrono::milliseconds(1);
  // The comparison subtracts from the maximum because adding to the start first could itself
  // overflow.
  auto const min_end = start > (std::chrono::nanoseconds::max)() - kMinLength
                           ? (std::chrono::nanoseconds::max)()
                           : start + kMinLength;
  // A start and end both at 10 ms give an interval from 10 ms to 11 ms, and so does an end that
  // lies before the start. An end at 15 ms is kept.
  auto const end = (std::max)(min_end, metric_data.end_ts.time_since_epoch());
  wendax::monitoring::v3::TimeInterval interval;
  *interval.mutable_start_time() =
      ToTimestamp(opentelemetry::common::SystemTimestamp(start));
  *interval.mutable_end_time() =
      ToTimestamp(opentelemetry::common::SystemTimestamp(end));
  return interval;
}

TimeSeries ToTimeSeries(metrics_sdk::MetricData const& metric_data,
                        metrics_sdk::SumPointData const& sum_data) {
  TimeSeries ts;
  ts.set_metric_kind(MetricDescriptor::CUMULATIVE);
  // The descriptor's value type comes from the instrument, whereas the value set below follows
  // what the point actually holds.
  ts.set_value_type(ToValueType(metric_data.instrument_descriptor.value_type_));
  auto& point = *ts.add_points();
  *point.mutable_interval() = ToNonGaugeTimeInterval(metric_data);
  SetValue(*point.mutable_value(), sum_data.value_);
  return ts;
}

TimeSeries ToTimeSeries(metrics_sdk::MetricData const& metric_data,
                        metrics_sdk::LastValuePointData const& gauge_data) {
  TimeSeries ts;
  ts.set_metric_kind(MetricDescriptor::GAUGE);
  ts.set_value_type(ToValueType(metric_data.instrument_descriptor.value_type_));
  // A gauge is a reading at one instant, so only the end time is set and the minimum interval
  // length does not apply.
  auto& point = *ts.add_points();
  *point.mutable_interval()->mutable_end_time() =
      ToTimestamp(metric_data.end_ts);
  SetValue(*point.mutable_value(), gauge_data.value_);
  return ts;
}

TimeSeries ToTimeSeries(metrics_sdk::MetricData const& metric_data,
                        metrics_sdk::HistogramPointData const& histogram_data) {
  TimeSeries ts;
  ts.set_metric_kind(MetricDescriptor::CUMULATIVE);
  ts.set_value_type(MetricDescriptor::DISTRIBUTION);
  auto& point = *ts.add_points();
  *point.mutable_interval() = ToNonGaugeTimeInterval(metric_data);

  auto& distribution = *point.mutable_value()->mutable_distribution_value();
  auto const count = histogram_data.count_;
  distribution.set_count(static_cast<std::int64_t>(count));
  // An empty histogram leaves the mean unset, which avoids dividing zero by zero. Otherwise a sum
  // of 30 over 4 recordings gives a mean of 7.5.
  if (count != 0) {
    distribution.set_mean(AsDouble(histogram_data.sum_) /
                          static_cast<double>(count));
  }
  auto& bounds = *distribution.mutable_bucket_options()
                      ->mutable_explicit_buckets()
                      ->mutable_bounds();
  // AddAlreadyReserved() does not grow the field, so the Reserve() call must cover every element
  // added; the same holds for the counts below.
  bounds.Reserve(static_cast<int>(histogram_data.boundaries_.size()));
  for (auto b : histogram_data.boundaries_) bounds.AddAlreadyReserved(b);
  auto& counts = *distribution.mutable_bucket_counts();
  // The counts are copied in bucket order. With explicit bounds there is one more bucket than
  // there are bounds, the last one holding values above the highest bound.
  counts.Reserve(static_cast<int>(histogram_data.counts_.size()));
  for (auto c : histogram_data.counts_) {
    counts.AddAlreadyReserved(static_cast<std::int64_t>(c));
  }
  return ts;
}

namespace {

// Visits every point of `data` in order and hands each convertible one to
// `on_series` with its metric data and its time series, unit set; stops as
// soon as `on_series` returns false. A template, so that both traversals
// below keep their per-point work inline.
template <typename OnSeries>
void VisitTimeSeries(metrics_sdk::ResourceMetrics const& data,
                     OnSeries&& on_series) {
  // Stays true across points that the visitor ignores, because only emit changes it; a skipped
  // point therefore never ends the traversal.
  bool more = true;
  for (auto const& scope : data.scope_metric_data_) {
    for (auto const& metric_data : scope.metric_data_) {
      // Repaired to valid UTF-8 once per instrument and then copied into each of its series.
      auto const unit = ToValidUtf8(metric_data.instrument_descriptor.unit_);
      for (auto const& point : metric_data.point_data_attr_) {
        // The series is owned by this lambda and passed on as an lvalue, so on_series may change
        // it or move from it, but must not keep a reference to it after returning.
        auto emit = [&](TimeSeries ts) {
          ts.set_unit(unit);
          more = on_series(metric_data, point, ts);
        };
        PointVisitor<decltype(emit)> visitor(metric_data, emit);
        opentelemetry::nostd::visit(visitor, point.point_data);
        if (!more) return;
      }
    }
  }
}

}  // namespace

// Leaves the metric type and labels unset for the callback to fill in, and always runs through to
// the last point.
void ForEachTimeSeries(metrics_sdk::ResourceMetrics const& data,
                       TimeSeriesCallback callback) {
  VisitTimeSeries(
      data, [&](metrics_sdk::MetricData const& metric_data,
                metrics_sdk::PointDataAttributes const& point, TimeSeries& ts) {
        callback(metric_data, point, std::move(ts));
        return true;
      });
}

void ForEachMetricTimeSeries(metrics_sdk::ResourceMetrics const& data,
                             MetricNameFormatter const& name_formatter,
                             ResourceFilterFn const& resource_filter,
                             MetricTimeSeriesCallback callback) {
  MetricTypes types(name_formatter);
  // Computed before the traversal, so a resource key that cannot be used is logged once per
  // collection and not once per point.
  auto const resource_labels = ToResourceLabels(data.resource_);
  VisitTimeSeries(
      data, [&](metrics_sdk::MetricData const& metric_data,
                metrics_sdk::PointDataAttributes const& point, TimeSeries& ts) {
        auto& metric = *ts.mutable_metric();
        metric.set_type(types.Of(metric_data));
        SetLabels(*metric.mutable_labels(), point.attributes, resource_labels,
                  resource_filter);
        // Type and labels are complete by now, so the callback can move the series away. Its
        // result decides whether the traversal goes on.
        return callback(point, ts);
      });
}

std::vector<TimeSeries> ToTimeSeries(
    metrics_sdk::ResourceMetrics const& data,
    MetricNameFormatter const& name_formatter) {
  std::vector<TimeSeries> result;
  result.reserve(CountPoints(data));
  ForEachMetricTimeSeries(
      data, name_formatter, ResourceFilterFn{},
      [&](metrics_sdk::PointDataAttributes const&, TimeSeries& ts) {
        result.push_back(std::move(ts));
        return true;
      });
  return result;
}

// Groups the series by the key that dynamic_resource_fn returns for each point and attaches the
// resource returned with it. Within a group the series keep their traversal order, while the order
// of the groups in the map is unspecified. The filter has already been applied to the metric
// labels when the resource is chosen.
std::unordered_map<std::string, std::vector<TimeSeries>>
ToTimeSeriesWithResources(metrics_sdk::ResourceMetrics const& data,
                          MetricNameFormatter const& name_formatter,
                          ResourceFilterFn const& resource_filter,
                          DynamicResourceFn const& dynamic_resource_fn) {
  std::unordered_map<std::string, std::vector<TimeSeries>> result;
  ForEachMetricTimeSeries(
      data, name_formatter, resource_filter,
      [&](metrics_sdk::PointDataAttributes const& point, TimeSeries& ts) {
        auto destination = dynamic_resource_fn(point);
        *ts.mutable_resource() = std::move(destination.second);
        result[std::move(destination.first)].push_back(std::move(ts));
        return true;
      });
  return result;
}

// Looks only for the presence of points, without converting any, and stops at the first one.
// Scopes and instruments without points count as empty.
bool IsEmptyTimeSeries(metrics_sdk::ResourceMetrics const& data) {
  for (auto const& scope : data.scope_metric_data_) {
    for (auto const& metric : scope.metric_data_) {
      if (!metric.point_data_attr_.empty()) return false;
    }
  }
  return true;
}

wendax::api::MonitoredResource ToMonitoredResource(
    metrics_sdk::ResourceMetrics const& data,
    std::optional<wendax::api::MonitoredResource> const& monitored_resource) {
  // A resource supplied by the caller is used whole, with nothing merged in from the collected
  // data. If neither is present, the result is a default message with an empty type.
  if (monitored_resource.has_value()) return *monitored_resource;
  wendax::api::MonitoredResource result;
  if (data.resource_ == nullptr) return result;
  auto mapped = ToMonitoredResource(data.resource_->GetAttributes());
  result.set_type(std::move(mapped.type));
  auto& labels = *result.mutable_labels();
  for (auto& [key, value] : mapped.labels) labels[key] = std::move(value);
  return result;
}

// Writes the same resource into every series, replacing any set earlier.
std::vector<CreateTimeSeriesRequest> ToRequests(
    std::string const& name,
    wendax::api::MonitoredResource const& monitored_resource,
    std::vector<TimeSeries> time_series) {
  return ToRequestsImpl(name, &monitored_resource, std::move(time_series));
}

// For series that already carry their own resource, such as those grouped by
// ToTimeSeriesWithResources().
std::vector<CreateTimeSeriesRequest> ToRequests(
    std::string const& name, std::vector<TimeSeries> time_series) {
  return ToRequestsImpl(name, nullptr, std::move(time_series));
}

}  // namespace otel_internal
WENDAX_CLOUD_INLINE_NAMESPACE_END
}  // namespace cloud
}  // namespace wendax
