// For tests: a real SDK meter provider whose metrics are read back on
// demand through OpenTelemetry's in-memory metric exporter, and sums over the
// points of the exporters' own metrics.
#ifndef WENDAX_CLOUD_OPENTELEMETRY_INTERNAL_EXPORTER_METRICS_TEST_UTIL_H_
#define WENDAX_CLOUD_OPENTELEMETRY_INTERNAL_EXPORTER_METRICS_TEST_UTIL_H_

#include <opentelemetry/exporters/memory/in_memory_metric_data.h>
#include <opentelemetry/exporters/memory/in_memory_metric_exporter_factory.h>
#include <opentelemetry/sdk/metrics/meter_provider.h>
#include <opentelemetry/sdk/metrics/meter_provider_factory.h>
#include <opentelemetry/sdk/metrics/metric_reader.h>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include "wendax/cloud/opentelemetry/internal/exporter_metrics.h"
#include "wendax/cloud/version.h"

namespace wendax {
namespace cloud {
WENDAX_CLOUD_INLINE_NAMESPACE_BEGIN
namespace otel_internal {

// Collects only when asked, into the SDK's in-memory exporter.
class OnDemandReader : public opentelemetry::sdk::metrics::MetricReader {
 public:
  explicit OnDemandReader(
      std::unique_ptr<opentelemetry::sdk::metrics::PushMetricExporter> e)
      : exporter_(std::move(e)) {}

  void CollectNow() {
    Collect([this](opentelemetry::sdk::metrics::ResourceMetrics& data) {
      exporter_->Export(data);
      return true;
    });
  }

  opentelemetry::sdk::metrics::AggregationTemporality GetAggregationTemporality(
      opentelemetry::sdk::metrics::InstrumentType) const noexcept override {
    return opentelemetry::sdk::metrics::AggregationTemporality::kCumulative;
  }

 private:
  bool OnForceFlush(std::chrono::microseconds) noexcept override {
    return true;
  }
  bool OnShutDown(std::chrono::microseconds) noexcept override { return true; }

  std::unique_ptr<opentelemetry::sdk::metrics::PushMetricExporter> exporter_;
};

// A meter provider of the real SDK and what it recorded of the exporters'
// metrics, as of the last `Collect()`.
class SelfMetrics {
 public:
  using Attributes = std::map<std::string, std::string>;

  // Reads from a provider of its own, or from `provider` (which may have
  // other readers) when given.
  explicit SelfMetrics(
      std::shared_ptr<opentelemetry::sdk::metrics::MeterProvider> provider =
          opentelemetry::sdk::metrics::MeterProviderFactory::Create())
      : data_(std::make_shared<opentelemetry::exporter::memory::
                                   SimpleAggregateInMemoryMetricData>()),
        reader_(std::make_shared<OnDemandReader>(
            opentelemetry::exporter::memory::InMemoryMetricExporterFactory::
                Create(data_))),
        provider_(std::move(provider)) {
    provider_->AddMetricReader(reader_);
  }

  std::shared_ptr<opentelemetry::sdk::metrics::MeterProvider> const& provider()
      const {
    return provider_;
  }

  void Collect() { reader_->CollectNow(); }

  // The sum of the counter's points whose attributes include `subset`.
  std::int64_t Sum(std::string const& metric, Attributes const& subset = {}) {
    std::int64_t total = 0;
    for (auto const& [attributes, point] :
         data_->Get(kExporterMetricsScope, metric)) {
      if (!Matches(attributes, subset)) continue;
      if (auto const* sum = opentelemetry::nostd::get_if<
              opentelemetry::sdk::metrics::SumPointData>(&point)) {
        if (auto const* v =
                opentelemetry::nostd::get_if<std::int64_t>(&sum->value_)) {
          total += *v;
        }
      }
    }
    return total;
  }

  // The number of measurements of the histogram whose attributes include
  // `subset`.
  std::uint64_t Count(std::string const& metric,
                      Attributes const& subset = {}) {
    std::uint64_t total = 0;
    for (auto const& [attributes, point] :
         data_->Get(kExporterMetricsScope, metric)) {
      if (!Matches(attributes, subset)) continue;
      if (auto const* h = opentelemetry::nostd::get_if<
              opentelemetry::sdk::metrics::HistogramPointData>(&point)) {
        total += h->count_;
      }
    }
    return total;
  }

  // Every attribute set of the metric's points, as text.
  std::vector<Attributes> AttributeSets(std::string const& metric) {
    std::vector<Attributes> sets;
    for (auto const& [attributes, point] :
         data_->Get(kExporterMetricsScope, metric)) {
      Attributes text;
      for (auto const& [key, value] : attributes) text[key] = Text(value);
      sets.push_back(std::move(text));
    }
    return sets;
  }

  // The value that marks an attribute as absent in `Sum()` and `Count()`.
  static constexpr char kAbsent[] = "<absent>";

 private:
  static std::string Text(
      opentelemetry::sdk::common::OwnedAttributeValue const& v) {
    if (auto const* s = opentelemetry::nostd::get_if<std::string>(&v))
      return *s;
    if (auto const* i = opentelemetry::nostd::get_if<std::int64_t>(&v)) {
      return std::to_string(*i);
    }
    return "<other>";
  }

  static bool Matches(opentelemetry::sdk::metrics::PointAttributes const& a,
                      Attributes const& subset) {
    for (auto const& [key, value] : subset) {
      auto it = a.find(key);
      if (value == kAbsent) {
        if (it != a.end()) return false;
        continue;
      }
      if (it == a.end() || Text(it->second) != value) return false;
    }
    return true;
  }

  std::shared_ptr<
      opentelemetry::exporter::memory::SimpleAggregateInMemoryMetricData>
      data_;
  std::shared_ptr<OnDemandReader> reader_;
  std::shared_ptr<opentelemetry::sdk::metrics::MeterProvider> provider_;
};

}  // namespace otel_internal
WENDAX_CLOUD_INLINE_NAMESPACE_END
}  // namespace cloud
}  // namespace wendax

#endif  // WENDAX_CLOUD_OPENTELEMETRY_INTERNAL_EXPORTER_METRICS_TEST_UTIL_H_
