// The shortest way in: one call installs a tracing pipeline that sends every
// span of the application to the platform's tracing service.
//
//   WENDAX_PROJECT=my-project ./basic_tracing
//
// The connection comes from the environment (WENDAX_TRACE_ENDPOINT,
// WENDAX_PLAINTEXT, WENDAX_CALL_TIMEOUT_MS); the defaults reach the platform.
#include "wendax/cloud/opentelemetry/basic_tracing.h"
#include <opentelemetry/trace/provider.h>
#include <opentelemetry/trace/scope.h>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>

int main() {
  auto const* project = std::getenv("WENDAX_PROJECT");
  if (project == nullptr || *project == '\0') {
    std::cerr << "basic_tracing: set WENDAX_PROJECT\n";
    return 2;
  }

  // Detects the platform resource and installs the global tracer provider
  // until `tracing` is destroyed.
  auto tracing = wendax::cloud::otel::ConfigureBasicTracing(
      wendax::cloud::Project(project), {});
  // Refused (the warning printed says why): nothing would be recorded.
  if (!tracing) return 1;

  auto tracer = opentelemetry::trace::Provider::GetTracerProvider()->GetTracer(
      "basic-tracing-example", "1.0");
  {
    auto request = tracer->StartSpan("handle-request");
    opentelemetry::trace::Scope scope(request);
    tracer->StartSpan("load-data")->End();
    tracer->StartSpan("render")->End();
    request->End();
  }

  // Spans leave in batches; send what has ended before the program exits.
  // False when they did not all arrive: a warning above says why.
  bool const delivered = tracing->ForceFlush(std::chrono::seconds(5));
  std::cout << "basic_tracing: 3 spans "
            << (delivered ? "delivered to" : "not delivered to") << " project "
            << project << "\n";
  return delivered ? 0 : 1;
}
