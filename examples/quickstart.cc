// Quickstart: trace a small piece of work and record two metrics with the
// Wendax OpenTelemetry exporters.
//
// It reads only WENDAX_PROJECT, the project that receives the data. The
// library itself reads the connection variables that the local emulator
// prints (`tools/dev demo`): WENDAX_TRACE_ENDPOINT, WENDAX_MONITORING_ENDPOINT,
// WENDAX_PLAINTEXT and WENDAX_CALL_TIMEOUT_MS, and WENDAX_METADATA_HOST for
// the resource detector.
#include <opentelemetry/context/context.h>
#include <opentelemetry/metrics/meter.h>
#include <opentelemetry/metrics/sync_instruments.h>
#include <opentelemetry/sdk/metrics/export/periodic_exporting_metric_reader_factory.h>
#include <opentelemetry/sdk/metrics/meter_provider.h>
#include <opentelemetry/sdk/metrics/meter_provider_factory.h>
#include <opentelemetry/sdk/metrics/view/view_registry_factory.h>
#include <opentelemetry/sdk/resource/resource.h>
#include <opentelemetry/trace/provider.h>
#include <opentelemetry/trace/scope.h>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>
#include "wendax/cloud/opentelemetry/basic_tracing.h"
#include "wendax/cloud/opentelemetry/monitoring_exporter.h"

namespace {

namespace gc = ::wendax::cloud;
namespace metrics_sdk = ::opentelemetry::sdk::metrics;
namespace trace_api = ::opentelemetry::trace;

std::string Env(char const* name) {
  auto const* value = std::getenv(name);
  return value == nullptr ? std::string{} : value;
}

// One "checkout" request: a server span with three children, one of which
// fails, and the two metrics.
void HandleCheckout(trace_api::Tracer& tracer,
                    opentelemetry::metrics::Counter<std::uint64_t>& requests,
                    opentelemetry::metrics::Histogram<double>& latency,
                    int order) {
  auto const start = std::chrono::steady_clock::now();
  trace_api::StartSpanOptions server;
  server.kind = trace_api::SpanKind::kServer;
  auto checkout = tracer.StartSpan(
      "checkout", {{"http.method", "POST"}, {"http.route", "/checkout"}},
      server);
  trace_api::Scope checkout_scope(checkout);
  checkout->SetAttribute("order.id", order);

  {
    auto load = tracer.StartSpan("load-cart");
    load->SetAttribute("cart.items", 3);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    load->End();
  }
  {
    trace_api::StartSpanOptions client;
    client.kind = trace_api::SpanKind::kClient;
    auto charge =
        tracer.StartSpan("charge-card", {{"payment.amount", 42.5}}, client);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    charge->AddEvent("card authorized", {{"card.network", "visa"}});
    charge->SetStatus(trace_api::StatusCode::kOk);
    charge->End();
  }
  bool const coupon_expired = order % 2 == 0;
  {
    auto coupon = tracer.StartSpan("apply-coupon");
    if (coupon_expired) {
      coupon->SetStatus(trace_api::StatusCode::kError, "coupon expired");
    }
    coupon->End();
  }
  checkout->End();

  auto const route = std::string(coupon_expired ? "coupon-expired" : "ok");
  requests.Add(1, {{"outcome", route}}, opentelemetry::context::Context{});
  std::chrono::duration<double, std::milli> const elapsed =
      std::chrono::steady_clock::now() - start;
  latency.Record(elapsed.count(), {{"outcome", route}},
                 opentelemetry::context::Context{});
}

}  // namespace

int main() {
  auto const project_id = Env("WENDAX_PROJECT");
  if (project_id.empty()) {
    std::cerr << "quickstart: set WENDAX_PROJECT to the project that "
                 "receives the traces and metrics\n";
    return 2;
  }
  // Tracing: one call detects the platform resource, builds the pipeline and
  // installs it globally.
  auto tracing =
      gc::otel::ConfigureBasicTracing(gc::Project(project_id), gc::Options{});
  // Refused (the warning printed says why): nothing would be recorded.
  if (!tracing) return 1;

  // Metrics: the exporter behind OpenTelemetry's periodic reader.
  auto exporter =
      gc::otel::MakeMonitoringExporter(gc::Project(project_id), gc::Options{});
  metrics_sdk::PeriodicExportingMetricReaderOptions reader_options;
  reader_options.export_interval_millis = std::chrono::milliseconds(1000);
  reader_options.export_timeout_millis = std::chrono::milliseconds(500);
  // The metrics carry the resource that tracing detected: a second detection
  // could wait as long again for the metadata server.
  auto const& resource = tracing->resource();
  auto const& attributes = resource.GetAttributes();
  auto platform = attributes.find("cloud.platform");
  bool const detected_platform =
      platform != attributes.end() &&
      opentelemetry::nostd::holds_alternative<std::string>(platform->second);
  std::cout << "quickstart: hosting product "
            << (detected_platform
                    ? opentelemetry::nostd::get<std::string>(platform->second)
                    : std::string("not detected"))
            << std::endl;
  std::shared_ptr<metrics_sdk::MeterProvider> meter_provider =
      metrics_sdk::MeterProviderFactory::Create(
          metrics_sdk::ViewRegistryFactory::Create(), resource);
  meter_provider->AddMetricReader(
      metrics_sdk::PeriodicExportingMetricReaderFactory::Create(
          std::move(exporter), reader_options));

  {
    auto tracer = trace_api::Provider::GetTracerProvider()->GetTracer(
        "quickstart", "1.0");
    auto meter = meter_provider->GetMeter("quickstart", "1.0");
    auto requests = meter->CreateUInt64Counter(
        "quickstart.checkouts", "Checkout requests handled", "1");
    auto latency = meter->CreateDoubleHistogram(
        "quickstart.checkout_latency", "Time to handle a checkout", "ms");
    for (int order = 1; order <= 3; ++order) {
      HandleCheckout(*tracer, *requests, *latency, order);
    }
  }

  // Export what is left; each flush is false when its data did not all
  // arrive (a warning above says why). Then shut down in the reverse order of
  // the set-up: the meter provider by releasing it, then tracing.
  bool const spans_delivered = tracing->ForceFlush(std::chrono::seconds(5));
  bool const metrics_delivered =
      meter_provider->ForceFlush(std::chrono::seconds(5));
  meter_provider.reset();
  tracing.reset();
  if (!spans_delivered || !metrics_delivered) {
    std::cout << "quickstart: the "
              << (spans_delivered     ? "metrics"
                  : metrics_delivered ? "traces"
                                      : "traces and metrics")
              << " of 3 checkouts did not arrive in project " << project_id
              << "\n";
    return 1;
  }
  std::cout << "quickstart: 3 checkouts traced and measured for project "
            << project_id << "\n";
  return 0;
}
