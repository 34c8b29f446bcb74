// The exporters' own metrics next to the application's: the meter provider
// is installed as OpenTelemetry's global one, so the trace exporter and the
// batch processor of the one-call tracing set-up and the monitoring exporter
// record their `otel.sdk.*` metrics into it, and the monitoring exporter
// sends them to the monitoring service with the application's.
//
//   WENDAX_PROJECT=my-project ./exporter_metrics
//
// The connections come from the environment, as in the other examples.
#include <opentelemetry/context/context.h>
#include <opentelemetry/metrics/noop.h>
#include <opentelemetry/metrics/provider.h>
#include <opentelemetry/metrics/sync_instruments.h>
#include <opentelemetry/sdk/metrics/export/periodic_exporting_metric_reader_factory.h>
#include <opentelemetry/sdk/metrics/export/periodic_exporting_metric_reader_options.h>
#include <opentelemetry/sdk/metrics/meter_provider.h>
#include <opentelemetry/sdk/metrics/meter_provider_factory.h>
#include <opentelemetry/sdk/metrics/view/view_registry_factory.h>
#include <opentelemetry/trace/provider.h>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <memory>
#include "wendax/cloud/opentelemetry/basic_tracing.h"
#include "wendax/cloud/opentelemetry/monitoring_exporter.h"

namespace metrics_api = ::opentelemetry::metrics;
namespace metrics_sdk = ::opentelemetry::sdk::metrics;

int main() {
  auto const* project = std::getenv("WENDAX_PROJECT");
  if (project == nullptr || *project == '\0') {
    std::cerr << "exporter_metrics: set WENDAX_PROJECT\n";
    return 2;
  }

  auto tracing = wendax::cloud::otel::ConfigureBasicTracing(
      wendax::cloud::Project(project), {});
  if (!tracing) return 1;

  metrics_sdk::PeriodicExportingMetricReaderOptions reader_options;
  reader_options.export_interval_millis = std::chrono::seconds(60);
  reader_options.export_timeout_millis = std::chrono::seconds(5);
  std::shared_ptr<metrics_sdk::MeterProvider> meter_provider =
      metrics_sdk::MeterProviderFactory::Create(
          metrics_sdk::ViewRegistryFactory::Create(), tracing->resource());
  meter_provider->AddMetricReader(
      metrics_sdk::PeriodicExportingMetricReaderFactory::Create(
          wendax::cloud::otel::MakeMonitoringExporter(
              wendax::cloud::Project(project)),
          reader_options));
  // Without ExporterMeterProviderOption the exporters record into the global
  // meter provider as it is at each export.
  metrics_api::Provider::SetMeterProvider(
      opentelemetry::nostd::shared_ptr<metrics_api::MeterProvider>(
          meter_provider));

  auto tracer = opentelemetry::trace::Provider::GetTracerProvider()->GetTracer(
      "exporter-metrics-example", "1.0");
  auto orders =
      meter_provider->GetMeter("exporter-metrics-example", "1.0")
          ->CreateUInt64Counter("example.orders", "Orders taken", "1");
  for (int i = 0; i != 20; ++i) {
    tracer->StartSpan("take-order")->End();
    orders->Add(1, {{"shop", "north"}}, opentelemetry::context::Context{});
  }

  bool const spans_delivered = tracing->ForceFlush(std::chrono::seconds(5));
  // The first flush sends the span counts and counts its own points; the
  // second sends those too.
  bool metrics_delivered = meter_provider->ForceFlush(std::chrono::seconds(5));
  metrics_delivered =
      meter_provider->ForceFlush(std::chrono::seconds(5)) && metrics_delivered;
  // Uninstall the provider before releasing it, so that its destructor shuts
  // it down; then the tracing pipeline.
  metrics_api::Provider::SetMeterProvider(
      opentelemetry::nostd::shared_ptr<metrics_api::MeterProvider>(
          new metrics_api::NoopMeterProvider));
  meter_provider.reset();
  tracing.reset();

  std::cout << "exporter_metrics: 20 spans "
            << (spans_delivered ? "delivered" : "not delivered")
            << ", their and the exporters' metrics "
            << (metrics_delivered ? "delivered" : "not delivered")
            << " to project " << project << "\n";
  return spans_delivered && metrics_delivered ? 0 : 1;
}
