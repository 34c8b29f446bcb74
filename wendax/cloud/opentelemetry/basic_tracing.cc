#include "wendax/cloud/opentelemetry/basic_tracing.h"
#include <chrono>
#include <utility>
#include "opentelemetry/nostd/shared_ptr.h"
#include "opentelemetry/sdk/trace/batch_span_processor.h"
#include "opentelemetry/sdk/trace/samplers/trace_id_ratio_factory.h"
#include "opentelemetry/sdk/trace/tracer_provider.h"
#include "opentelemetry/trace/provider.h"
#include "wendax/cloud/opentelemetry/internal/batch_span_processor_options.h"
#include "wendax/cloud/opentelemetry/resource_detector.h"
#include "wendax/cloud/opentelemetry/trace_exporter.h"

namespace wendax {
namespace cloud {
WENDAX_CLOUD_INLINE_NAMESPACE_BEGIN
namespace otel {
namespace {

class BasicTracingConfigurationImpl : public BasicTracingConfiguration {
 public:
  explicit BasicTracingConfigurationImpl(
      std::shared_ptr<opentelemetry::sdk::trace::TracerProvider> provider)
      : provider_(std::move(provider)),
        previous_(opentelemetry::trace::Provider::GetTracerProvider()) {}

  ~BasicTracingConfigurationImpl() override {
    // Spans already queued get one short chance to leave; the application
    // should not wait on shutdown for a slow export.
    if (provider_) provider_->ForceFlush(std::chrono::microseconds(1000));
    opentelemetry::trace::Provider::SetTracerProvider(previous_);
    // The members go in reverse order: `previous_`, then our share of the
    // provider, which is destroyed here unless someone else holds it.
  }

 private:
  std::shared_ptr<opentelemetry::sdk::trace::TracerProvider> provider_;
  opentelemetry::nostd::shared_ptr<opentelemetry::trace::TracerProvider>
      previous_;
};

}  // namespace

std::unique_ptr<BasicTracingConfiguration> ConfigureBasicTracing(
    Project project, Options options) {
  if (project.project_id().empty()) return nullptr;
  auto const rate = options.has<BasicTracingRateOption>()
                        ? options.get<BasicTracingRateOption>()
                        : 1.0;
  auto detector = MakeResourceDetector();
  auto exporter = MakeTraceExporter(std::move(project), std::move(options));
  auto processor =
      std::make_unique<opentelemetry::sdk::trace::BatchSpanProcessor>(
          std::move(exporter), otel_internal::MakeBatchSpanProcessorOptions());
  auto const resource = detector->Detect();
  detector.reset();
  auto sampler =
      opentelemetry::sdk::trace::TraceIdRatioBasedSamplerFactory::Create(rate);
  auto provider = std::make_shared<opentelemetry::sdk::trace::TracerProvider>(
      std::move(processor), resource, std::move(sampler));
  auto handle = std::make_unique<BasicTracingConfigurationImpl>(provider);
  opentelemetry::trace::Provider::SetTracerProvider(
      opentelemetry::nostd::shared_ptr<opentelemetry::trace::TracerProvider>(
          std::move(provider)));
  return handle;
}

}  // namespace otel
WENDAX_CLOUD_INLINE_NAMESPACE_END
}  // namespace cloud
}  // namespace wendax
