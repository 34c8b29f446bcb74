// The monitoring exporter behind OpenTelemetry's periodic metric reader: every
// collection becomes time series in the platform's monitoring service.
//
//   WENDAX_PROJECT=my-project ./monitoring_exporter
#include "wendax/cloud/opentelemetry/monitoring_exporter.h"
#include <opentelemetry/context/context.h>
#include <opentelemetry/metrics/sync_instruments.h>
#include <opentelemetry/sdk/metrics/export/periodic_exporting_metric_reader_factory.h>
#include <opentelemetry/sdk/metrics/export/periodic_exporting_metric_reader_options.h>
#include <opentelemetry/sdk/metrics/meter_provider.h>
#include <opentelemetry/sdk/metrics/meter_provider_factory.h>
#include <opentelemetry/sdk/metrics/view/view_registry_factory.h>
#include <opentelemetry/sdk/resource/resource.h>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <utility>
#include "wendax/cloud/opentelemetry/resource_detector.h"

namespace metrics_sdk = ::opentelemetry::sdk::metrics;
using ::opentelemetry::sdk::resource::Resource;

int main() {
  auto const* project = std::getenv("WENDAX_PROJECT");
  if (project == nullptr || *project == '\0') {
    std::cerr << "monitoring_exporter: set WENDAX_PROJECT\n";
    return 2;
  }

  // The monitored resource of each time series is mapped from this.
  auto resource = wendax::cloud::otel::MakeResourceDetector()->Detect().Merge(
      Resource::Create({{"service.name", "monitoring-exporter-example"}}));

  // Connection options left unset here come from the environment.
  auto exporter = wendax::cloud::otel::MakeMonitoringExporter(
      wendax::cloud::Project(project));
  metrics_sdk::PeriodicExportingMetricReaderOptions options;
  options.export_interval_millis = std::chrono::seconds(60);
  options.export_timeout_millis = std::chrono::seconds(5);
  std::shared_ptr<metrics_sdk::MeterProvider> provider =
      metrics_sdk::MeterProviderFactory::Create(
          metrics_sdk::ViewRegistryFactory::Create(), resource);
  provider->AddMetricReader(
      metrics_sdk::PeriodicExportingMetricReaderFactory::Create(
          std::move(exporter), options));

  auto meter = provider->GetMeter("monitoring-exporter-example", "1.0");
  auto orders =
      meter->CreateUInt64Counter("example.orders", "Orders taken", "1");
  orders->Add(2, {{"shop", "north"}}, opentelemetry::context::Context{});
  orders->Add(1, {{"shop", "south"}}, opentelemetry::context::Context{});

  // Collect and send now rather than at the next interval. False when the
  // data did not arrive: a warning above says why.
  bool const delivered = provider->ForceFlush(std::chrono::seconds(5));
  std::cout << "monitoring_exporter: 2 time series "
            << (delivered ? "delivered to" : "not delivered to") << " project "
            << project << "\n";
  return delivered ? 0 : 1;
}
