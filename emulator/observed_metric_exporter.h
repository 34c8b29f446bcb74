// A push metric exporter that hands everything to another one and tells an
// observer about each export: what it was given, what it answered and how
// long it took. The end-to-end tests keep the answers; the load-and-fault
// harness counts points, failures and the slowest export.
//
//   auto exporter = std::make_unique<ObservedMetricExporter>(
//       otel::MakeMonitoringExporter(project, connection),
//       [&](ResourceMetrics const& data, ExportResult result,
//           std::chrono::steady_clock::duration elapsed) { ... });
#ifndef WENDAX_CLOUD_EMULATOR_OBSERVED_METRIC_EXPORTER_H_
#define WENDAX_CLOUD_EMULATOR_OBSERVED_METRIC_EXPORTER_H_

#include <opentelemetry/sdk/common/exporter_utils.h>
#include <opentelemetry/sdk/metrics/export/metric_producer.h>
#include <opentelemetry/sdk/metrics/instruments.h>
#include <opentelemetry/sdk/metrics/push_metric_exporter.h>
#include <chrono>
#include <functional>
#include <memory>
#include <utility>
#include "wendax/cloud/version.h"

namespace wendax {
namespace cloud {
WENDAX_CLOUD_INLINE_NAMESPACE_BEGIN
namespace emulator {

class ObservedMetricExporter
    : public opentelemetry::sdk::metrics::PushMetricExporter {
 public:
  // Called after every export, on the thread that exported; it must not
  // throw.
  using Observer = std::function<void(
      opentelemetry::sdk::metrics::ResourceMetrics const& data,
      opentelemetry::sdk::common::ExportResult result,
      std::chrono::steady_clock::duration elapsed)>;

  ObservedMetricExporter(
      std::unique_ptr<opentelemetry::sdk::metrics::PushMetricExporter> exporter,
      Observer observer)
      : exporter_(std::move(exporter)), observer_(std::move(observer)) {}

  opentelemetry::sdk::common::ExportResult Export(
      opentelemetry::sdk::metrics::ResourceMetrics const& data) noexcept
      override {
    auto const start = std::chrono::steady_clock::now();
    auto const result = exporter_->Export(data);
    observer_(data, result, std::chrono::steady_clock::now() - start);
    return result;
  }
  opentelemetry::sdk::metrics::AggregationTemporality GetAggregationTemporality(
      opentelemetry::sdk::metrics::InstrumentType type)
      const noexcept override {
    return exporter_->GetAggregationTemporality(type);
  }
  bool ForceFlush(std::chrono::microseconds timeout) noexcept override {
    return exporter_->ForceFlush(timeout);
  }
  bool Shutdown(std::chrono::microseconds timeout) noexcept override {
    return exporter_->Shutdown(timeout);
  }

 private:
  std::unique_ptr<opentelemetry::sdk::metrics::PushMetricExporter> exporter_;
  Observer observer_;
};

}  // namespace emulator
WENDAX_CLOUD_INLINE_NAMESPACE_END
}  // namespace cloud
}  // namespace wendax

#endif  // WENDAX_CLOUD_EMULATOR_OBSERVED_METRIC_EXPORTER_H_
