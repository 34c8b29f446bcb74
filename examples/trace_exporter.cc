// The trace exporter in a pipeline of one's own: OpenTelemetry's batch span
// processor and tracer provider, with the platform resource merged under the
// application's own service name.
//
//   WENDAX_PROJECT=my-project ./trace_exporter
#include "wendax/cloud/opentelemetry/trace_exporter.h"
#include <opentelemetry/sdk/resource/resource.h>
#include <opentelemetry/sdk/trace/batch_span_processor_factory.h>
#include <opentelemetry/sdk/trace/batch_span_processor_options.h>
#include <opentelemetry/sdk/trace/tracer_provider.h>
#include <opentelemetry/sdk/trace/tracer_provider_factory.h>
#include <opentelemetry/trace/scope.h>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <utility>
#include "wendax/cloud/opentelemetry/resource_detector.h"

namespace trace_sdk = ::opentelemetry::sdk::trace;
using ::opentelemetry::sdk::resource::Resource;

int main() {
  auto const* project = std::getenv("WENDAX_PROJECT");
  if (project == nullptr || *project == '\0') {
    std::cerr << "trace_exporter: set WENDAX_PROJECT\n";
    return 2;
  }

  // The detected resource first, the application's attributes merged over
  // it, so that its service.name wins over OpenTelemetry's default.
  auto resource = wendax::cloud::otel::MakeResourceDetector()->Detect().Merge(
      Resource::Create({{"service.name", "trace-exporter-example"}}));

  // Connection options left unset here come from the environment.
  auto exporter =
      wendax::cloud::otel::MakeTraceExporter(wendax::cloud::Project(project));
  trace_sdk::BatchSpanProcessorOptions options;
  auto processor = trace_sdk::BatchSpanProcessorFactory::Create(
      std::move(exporter), options);
  std::shared_ptr<trace_sdk::TracerProvider> provider =
      trace_sdk::TracerProviderFactory::Create(std::move(processor), resource);

  auto tracer = provider->GetTracer("trace-exporter-example", "1.0");
  {
    auto checkout = tracer->StartSpan("checkout");
    opentelemetry::trace::Scope scope(checkout);
    tracer->StartSpan("charge-card")->End();
    checkout->End();
  }

  // OpenTelemetry's flush says whether the processor finished in time, not
  // whether the spans arrived: a failed export is the exporter's warning.
  // ConfigureBasicTracing's handle tells both.
  bool const flushed = provider->ForceFlush(std::chrono::seconds(5));
  std::cout << "trace_exporter: 2 spans "
            << (flushed ? "flushed" : "not flushed") << " for project "
            << project << "\n";
  return flushed ? 0 : 1;
}
