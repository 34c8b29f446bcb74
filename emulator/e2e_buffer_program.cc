// A program that the durable buffer's end-to-end tests run as a process of
// its own: it ends BUFFER_PROGRAM_SPANS spans (-1: until it is killed) named
// BUFFER_PROGRAM_PREFIX-<i>, each exported as one request by the trace
// exporter that the environment configures (WENDAX_TRACE_ENDPOINT,
// WENDAX_PLAINTEXT, WENDAX_BUFFER_DIR), then flushes for at most
// BUFFER_PROGRAM_FLUSH_MS and prints "flush=1" or "flush=0". It exits 0 only
// when the flush was true.
#include <opentelemetry/sdk/trace/simple_processor.h>
#include <opentelemetry/sdk/trace/tracer_provider.h>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include "wendax/cloud/opentelemetry/trace_exporter.h"
#include "wendax/cloud/project.h"

namespace {

long EnvNumber(char const* name, long fallback) {
  auto const* value = std::getenv(name);
  return value == nullptr ? fallback : std::strtol(value, nullptr, 10);
}

}  // namespace

int main() {
  namespace trace_sdk = ::opentelemetry::sdk::trace;
  auto const spans = EnvNumber("BUFFER_PROGRAM_SPANS", 0);
  auto const flush_ms = EnvNumber("BUFFER_PROGRAM_FLUSH_MS", 10000);
  auto const* prefix_env = std::getenv("BUFFER_PROGRAM_PREFIX");
  std::string const prefix = prefix_env == nullptr ? "span" : prefix_env;

  auto exporter = wendax::cloud::otel::MakeTraceExporter(
      wendax::cloud::Project("e2e-project"));
  // The provider's own flush answers true whatever its processors say; the
  // exporter's answer is the one that counts.
  auto* flusher = exporter.get();
  auto provider = std::make_shared<trace_sdk::TracerProvider>(
      std::make_unique<trace_sdk::SimpleSpanProcessor>(std::move(exporter)));
  auto tracer = provider->GetTracer("e2e-buffer");
  for (long i = 0; spans < 0 || i < spans; ++i) {
    tracer->StartSpan(prefix + "-" + std::to_string(i))->End();
  }
  auto const flushed = flusher->ForceFlush(std::chrono::milliseconds(flush_ms));
  std::cout << "flush=" << (flushed ? 1 : 0) << std::endl;
  return flushed ? 0 : 3;
}
