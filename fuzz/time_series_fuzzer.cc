// The metric export path (time-series conversion, monitored resource and
// request batching, through the real exporter) over arbitrary collections:
// any instrument names, units, resources and point attributes, and points
// with NaN, infinities, huge counts and bounds that do not match their
// counts. Every request must hold only valid UTF-8 and parse again, hold at
// most 200 time series of one point each, and carry only values that the
// service accepts: well-formed label keys, valid intervals, and
// distributions with non-negative counts, a finite mean and finite, strictly
// increasing bounds that match their bucket counts (sums and gauges may carry
// any double). No time series is sent that no point made.
#include <fuzzer/FuzzedDataProvider.h>
#include <opentelemetry/sdk/metrics/export/metric_producer.h>
#include <opentelemetry/sdk/resource/resource.h>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>
#include "fuzz/fuzz_attributes.h"
#include "fuzz/fuzz_checks.h"
#include "wendax/cloud/common_options.h"
#include "wendax/cloud/monitoring/v3/metric_connection.h"
#include "wendax/cloud/opentelemetry/internal/time_series.h"
#include "wendax/cloud/opentelemetry/monitoring_exporter.h"

namespace {

namespace metrics_sdk = ::opentelemetry::sdk::metrics;
namespace v3 = ::wendax::monitoring::v3;
using ::opentelemetry::common::SystemTimestamp;
using ::wendax::fuzz::ConsumeDouble;
using ::wendax::fuzz::ConsumeText;
using ::wendax::fuzz::Escaped;

// Time stamps the service accepts: years 1 to 9999.
constexpr std::int64_t kMinSeconds = -62135596800;
constexpr std::int64_t kMaxSeconds = 253402300799;

// Keeps every request and accepts it.
class Capture : public wendax::cloud::monitoring_v3::MetricServiceConnection {
 public:
  wendax::cloud::Status CreateTimeSeries(
      v3::CreateTimeSeriesRequest const& request) override {
    requests.push_back(request);
    return {};
  }
  wendax::cloud::Status CreateServiceTimeSeries(
      v3::CreateTimeSeriesRequest const& request) override {
    requests.push_back(request);
    return {};
  }

  std::vector<v3::CreateTimeSeriesRequest> requests;
};

metrics_sdk::ValueType ConsumeValue(FuzzedDataProvider& in) {
  if (in.ConsumeBool()) return in.ConsumeIntegral<std::int64_t>();
  return ConsumeDouble(in);
}

// Counts that are mostly plausible, sometimes beyond the signed 64-bit range.
std::uint64_t ConsumeCount(FuzzedDataProvider& in) {
  if (in.ConsumeBool()) return in.ConsumeIntegral<std::uint64_t>();
  return in.ConsumeIntegralInRange<std::uint64_t>(0, 1000);
}

metrics_sdk::PointType ConsumePoint(FuzzedDataProvider& in) {
  switch (in.ConsumeIntegralInRange(0, 3)) {
    case 0: {
      metrics_sdk::SumPointData sum;
      sum.value_ = ConsumeValue(in);
      sum.is_monotonic_ = in.ConsumeBool();
      return sum;
    }
    case 1: {
      metrics_sdk::LastValuePointData gauge;
      gauge.value_ = ConsumeValue(in);
      gauge.is_lastvalue_valid_ = in.ConsumeBool();
      return gauge;
    }
    case 2: {
      metrics_sdk::HistogramPointData histogram;
      histogram.boundaries_ = wendax::fuzz::ConsumeVector<double>(in);
      // Usually one count more than bounds, as the SDK makes them.
      auto n = histogram.boundaries_.size() + 1;
      if (in.ConsumeBool()) n = in.ConsumeIntegralInRange<std::size_t>(0, 40);
      for (std::size_t i = 0; i != n; ++i) {
        histogram.counts_.push_back(ConsumeCount(in));
      }
      histogram.count_ = 0;
      for (auto c : histogram.counts_) histogram.count_ += c;
      if (in.ConsumeBool()) histogram.count_ = ConsumeCount(in);
      histogram.sum_ = ConsumeValue(in);
      histogram.min_ = ConsumeValue(in);
      histogram.max_ = ConsumeValue(in);
      histogram.record_min_max_ = in.ConsumeBool();
      return histogram;
    }
    default:
      return metrics_sdk::DropPointData{};
  }
}

metrics_sdk::MetricData ConsumeMetric(FuzzedDataProvider& in,
                                      std::size_t& convertible) {
  metrics_sdk::MetricData metric;
  metric.instrument_descriptor.name_ = ConsumeText(in, 100);
  metric.instrument_descriptor.description_ = ConsumeText(in, 20);
  metric.instrument_descriptor.unit_ = ConsumeText(in, 20);
  metric.instrument_descriptor.type_ =
      static_cast<metrics_sdk::InstrumentType>(in.ConsumeIntegralInRange(0, 6));
  metric.instrument_descriptor.value_type_ =
      static_cast<metrics_sdk::InstrumentValueType>(
          in.ConsumeIntegralInRange(0, 3));
  metric.aggregation_temporality =
      metrics_sdk::AggregationTemporality::kCumulative;
  metric.start_ts = SystemTimestamp(
      std::chrono::nanoseconds(in.ConsumeIntegral<std::int64_t>()));
  metric.end_ts = SystemTimestamp(
      std::chrono::nanoseconds(in.ConsumeIntegral<std::int64_t>()));
  auto const points = in.ConsumeIntegralInRange(0, 8);
  for (int i = 0; i != points && in.remaining_bytes() != 0; ++i) {
    metrics_sdk::PointDataAttributes point;
    point.attributes = wendax::fuzz::ConsumeAttributeMap<
        opentelemetry::sdk::common::OrderedAttributeMap>(in, 6);
    point.point_data = ConsumePoint(in);
    if (!opentelemetry::nostd::holds_alternative<metrics_sdk::DropPointData>(
            point.point_data)) {
      ++convertible;
    }
    metric.point_data_attr_.push_back(std::move(point));
  }
  return metric;
}

void CheckTimestamp(google::protobuf::Timestamp const& t, char const* what) {
  FUZZ_CHECK(t.seconds() >= kMinSeconds && t.seconds() <= kMaxSeconds &&
             t.nanos() >= 0 && t.nanos() < 1000000000)
      << what << " = " << t.seconds() << " s " << t.nanos() << " ns";
}

bool IsLabelKey(std::string const& key) {
  auto letter = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
  };
  if (key.empty() || !letter(key[0])) return false;
  for (auto c : key) {
    if (!letter(c) && !(c >= '0' && c <= '9')) return false;
  }
  return true;
}

void CheckDistribution(wendax::api::Distribution const& d) {
  FUZZ_CHECK(d.count() >= 0) << "count " << d.count();
  FUZZ_CHECK(std::isfinite(d.mean())) << "mean " << d.mean();
  auto const& bounds = d.bucket_options().explicit_buckets().bounds();
  for (int i = 0; i != bounds.size(); ++i) {
    FUZZ_CHECK(std::isfinite(bounds[i])) << "bound " << bounds[i];
    FUZZ_CHECK(i == 0 || bounds[i - 1] < bounds[i])
        << "bounds " << bounds[i - 1] << " then " << bounds[i];
  }
  for (auto c : d.bucket_counts()) {
    FUZZ_CHECK(c >= 0) << "bucket count " << c;
  }
  FUZZ_CHECK(d.bucket_counts().empty() ||
             d.bucket_counts_size() == bounds.size() + 1)
      << d.bucket_counts_size() << " counts for " << bounds.size() << " bounds";
}

void CheckTimeSeries(v3::TimeSeries const& ts) {
  for (auto const& [key, value] : ts.metric().labels()) {
    FUZZ_CHECK(IsLabelKey(key)) << "label key " << Escaped(key);
  }
  FUZZ_CHECK(ts.points_size() == 1) << ts.points_size() << " points";
  auto const& point = ts.points(0);
  auto const& interval = point.interval();
  CheckTimestamp(interval.end_time(), "end time");
  if (interval.has_start_time()) {
    CheckTimestamp(interval.start_time(), "start time");
    auto const start = std::make_pair(interval.start_time().seconds(),
                                      interval.start_time().nanos());
    auto const end = std::make_pair(interval.end_time().seconds(),
                                    interval.end_time().nanos());
    // The largest SDK time stamp leaves no room for the usual millisecond.
    FUZZ_CHECK(start <= end)
        << "interval from " << start.first << " s " << start.second << " ns to "
        << end.first << " s " << end.second << " ns";
  }
  auto const& value = point.value();
  if (value.has_distribution_value()) {
    FUZZ_CHECK(ts.value_type() == wendax::api::MetricDescriptor::DISTRIBUTION)
        << "a distribution of value type " << ts.value_type();
    CheckDistribution(value.distribution_value());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data,
                                      std::size_t size) {
  FuzzedDataProvider in(data, size);
  std::unique_ptr<opentelemetry::sdk::resource::Resource> resource;
  if (in.ConsumeBool()) {
    resource = std::make_unique<opentelemetry::sdk::resource::Resource>(
        wendax::fuzz::ConsumeResource(in, 12));
  }
  auto const service_api = in.ConsumeBool();
  // A small request budget now and then, so that requests get cut by size.
  auto const budget = in.ConsumeBool()
                          ? in.ConsumeIntegralInRange<std::size_t>(256, 16384)
                          : std::size_t{3 * 1024 * 1024};

  metrics_sdk::ResourceMetrics collection;
  collection.resource_ = resource.get();
  std::size_t convertible = 0;
  auto const scopes = in.ConsumeIntegralInRange(1, 2);
  for (int s = 0; s != scopes; ++s) {
    metrics_sdk::ScopeMetrics scope;
    auto const metrics = in.ConsumeIntegralInRange(0, 4);
    for (int m = 0; m != metrics && in.remaining_bytes() != 0; ++m) {
      scope.metric_data_.push_back(ConsumeMetric(in, convertible));
    }
    collection.scope_metric_data_.push_back(std::move(scope));
  }

  auto capture = std::make_shared<Capture>();
  auto exporter = wendax::cloud::otel::MakeMonitoringExporter(
      wendax::cloud::Project("fuzz-project"), capture,
      wendax::cloud::Options{}
          .set<wendax::cloud::otel::ServiceTimeSeriesOption>(service_api)
          .set<wendax::cloud::MaxRequestBytesOption>(budget));
  exporter->Export(collection);

  std::size_t sent = 0;
  for (auto const& request : capture->requests) {
    wendax::fuzz::CheckAcceptedByParser(request);
    FUZZ_CHECK(request.time_series_size() <=
               static_cast<int>(
                   wendax::cloud::otel_internal::kMaxTimeSeriesPerRequest))
        << request.time_series_size() << " time series in one request";
    FUZZ_CHECK(request.ByteSizeLong() <= budget)
        << "a request of " << request.ByteSizeLong() << " bytes, budget "
        << budget;
    for (auto const& ts : request.time_series()) CheckTimeSeries(ts);
    sent += request.time_series_size();
  }
  FUZZ_CHECK(sent <= convertible)
      << sent << " time series sent for " << convertible << " points";
  return 0;
}
