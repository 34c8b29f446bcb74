// Traces and metrics together: the one-call tracing set-up detects the
// platform resource, and the meter provider takes that same resource from the
// tracing handle instead of detecting it a second time.
//
//   WENDAX_PROJECT=my-project ./traces_and_metrics
//
// The connections come from the environment (WENDAX_TRACE_ENDPOINT,
// WENDAX_MONITORING_ENDPOINT, WENDAX_PLAINTEXT, WENDAX_CALL_TIMEOUT_MS); the
// defaults reach the platform.
#include <opentelemetry/context/context.h>
#include <opentelemetry/metrics/sync_instruments.h>
#include <opentelemetry/sdk/metrics/export/periodic_exporting_metric_reader_factory.h>
#include <opentelemetry/sdk/metrics/export/periodic_exporting_metric_reader_options.h>
#include <opentelemetry/sdk/metrics/meter_provider.h>
#include <opentelemetry/sdk/metrics/meter_provider_factory.h>
#include <opentelemetry/sdk/metrics/view/view_registry_factory.h>
#include <opentelemetry/trace/provider.h>
#include <opentelemetry/trace/scope.h>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <utility>
#include "wendax/cloud/opentelemetry/basic_tracing.h"
#include "wendax/cloud/opentelemetry/monitoring_exporter.h"

namespace metrics_sdk = ::opentelemetry::sdk::metrics;

int main() {
  auto const* project = std::getenv("WENDAX_PROJECT");
  if (project == nullptr || *project == '\0') {
    std::cerr << "traces_and_metrics: set WENDAX_PROJECT\n";
    return 2;
  }

  // Detects the platform resource once and installs the global tracer
  // provider until `tracing` is destroyed.
  auto tracing = wendax::cloud::otel::ConfigureBasicTracing(
      wendax::cloud::Project(project), {});
  // Refused (the warning printed says why): nothing would be recorded.
  if (!tracing) return 1;

  // The same resource for the metrics: a second detection could wait as long
  // again for the metadata server.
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

  auto tracer = opentelemetry::trace::Provider::GetTracerProvider()->GetTracer(
      "traces-and-metrics-example", "1.0");
  auto meter = meter_provider->GetMeter("traces-and-metrics-example", "1.0");
  auto orders =
      meter->CreateUInt64Counter("example.orders", "Orders taken", "1");
  auto latency = meter->CreateDoubleHistogram("example.order_latency",
                                              "Time to take an order", "ms");
  for (int i = 0; i != 3; ++i) {
    auto const start = std::chrono::steady_clock::now();
    auto order = tracer->StartSpan("take-order");
    opentelemetry::trace::Scope scope(order);
    tracer->StartSpan("charge-card")->End();
    order->End();
    std::chrono::duration<double, std::milli> const elapsed =
        std::chrono::steady_clock::now() - start;
    orders->Add(1, {{"shop", "north"}}, opentelemetry::context::Context{});
    latency->Record(elapsed.count(), {{"shop", "north"}},
                    opentelemetry::context::Context{});
  }

  // Each flush is false when its data did not all arrive: a warning above
  // says why.
  bool const spans_delivered = tracing->ForceFlush(std::chrono::seconds(5));
  bool const metrics_delivered =
      meter_provider->ForceFlush(std::chrono::seconds(5));
  // Shut down in the reverse order of the set-up: the meter provider first,
  // by releasing it (its destructor shuts it down; an explicit Shutdown()
  // before that would be a second one), then the tracing pipeline.
  meter_provider.reset();
  tracing.reset();

  std::cout << "traces_and_metrics: 6 spans "
            << (spans_delivered ? "delivered" : "not delivered")
            << ", 2 metrics "
            << (metrics_delivered ? "delivered" : "not delivered")
            << " to project " << project << "\n";
  return spans_delivered && metrics_delivered ? 0 : 1;
}
