// The one-call tracing set-up and the handle that keeps it installed.
#include "wendax/cloud/opentelemetry/basic_tracing.h"
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <utility>
#include "opentelemetry/nostd/shared_ptr.h"
#include "opentelemetry/sdk/resource/resource.h"
#include "opentelemetry/sdk/resource/resource_detector.h"
#include "opentelemetry/sdk/trace/samplers/trace_id_ratio_factory.h"
#include "opentelemetry/sdk/trace/tracer_provider.h"
#include "opentelemetry/trace/provider.h"
#include "wendax/cloud/common_options.h"
#include "wendax/cloud/log.h"
#include "wendax/cloud/opentelemetry/exporter_options.h"
#include "wendax/cloud/opentelemetry/internal/batch_span_processor_options.h"
#include "wendax/cloud/opentelemetry/internal/connection_options.h"
#include "wendax/cloud/opentelemetry/internal/counting_batch_span_processor.h"
#include "wendax/cloud/opentelemetry/internal/log_forwarding.h"
#include "wendax/cloud/opentelemetry/internal/shutdown_budget.h"
#include "wendax/cloud/opentelemetry/resource_detector.h"
#include "wendax/cloud/opentelemetry/trace_exporter.h"

namespace wendax {
namespace cloud {
WENDAX_CLOUD_INLINE_NAMESPACE_BEGIN
namespace otel {
namespace {

class BasicTracingConfigurationImpl : public BasicTracingConfiguration {
 public:
  BasicTracingConfigurationImpl(
      std::shared_ptr<opentelemetry::sdk::trace::TracerProvider> provider,
      std::shared_ptr<otel_internal::ShutdownBudget> budget,
      std::chrono::milliseconds export_timeout,
      std::shared_ptr<std::atomic<std::uint64_t>> failed_exports)
      : provider_(std::move(provider)),
        previous_(opentelemetry::trace::Provider::GetTracerProvider()),
        budget_(std::move(budget)),
        export_timeout_(export_timeout),
        failed_exports_(std::move(failed_exports)) {}

  ~BasicTracingConfigurationImpl() override {
    // From here on, the flush and the exports of the processor's shutdown
    // share one export timeout, however many batches are queued.
    budget_->Start(export_timeout_);
    // Spans already queued get one short chance to leave; the application
    // should not wait on shutdown for a slow export.
    if (provider_) provider_->ForceFlush(std::chrono::microseconds(1000));
    opentelemetry::trace::Provider::SetTracerProvider(previous_);
    // The members go in reverse order: `previous_`, then our share of the
    // provider, which is destroyed here unless someone else holds it.
  }

  bool ForceFlush(std::chrono::microseconds timeout) noexcept override {
    // The processor only says whether its worker finished in time; the
    // exports it ran meanwhile tell whether the spans arrived.
    auto const failed_before = failed_exports_->load();
    auto const finished = provider_->ForceFlush(timeout);
    return finished && failed_exports_->load() == failed_before;
  }

  opentelemetry::sdk::resource::Resource const& resource()
      const noexcept override {
    return provider_->GetResource();
  }

 private:
  std::shared_ptr<opentelemetry::sdk::trace::TracerProvider> provider_;
  opentelemetry::nostd::shared_ptr<opentelemetry::trace::TracerProvider>
      previous_;
  std::shared_ptr<otel_internal::ShutdownBudget> budget_;
  std::chrono::milliseconds export_timeout_;
  // Counted by the exporter: the exports that did not deliver all spans.
  std::shared_ptr<std::atomic<std::uint64_t>> failed_exports_;
};

// The sampling rate: BasicTracingRateOption when present, else 1.0. The
// sampler refuses a negative rate by throwing, so a rate outside [0, 1] is
// clamped into it, and NaN means the default, each with one warning.
double SamplingRate(Options const& options) {
  if (!options.has<BasicTracingRateOption>()) return 1.0;
  auto const rate = options.get<BasicTracingRateOption>();
  if (std::isnan(rate)) {
    WENDAX_LOG(kWarning)
        << "BasicTracingRateOption is not a number; sampling every trace";
    return 1.0;
  }
  auto const clamped = std::clamp(rate, 0.0, 1.0);
  if (clamped != rate) {
    WENDAX_LOG(kWarning) << "BasicTracingRateOption " << rate
                         << " is outside [0, 1]; using " << clamped;
  }
  return clamped;
}

// Lends a sampler that the caller shares to the provider, which wants to own
// its sampler.
class SharedSampler : public opentelemetry::sdk::trace::Sampler {
 public:
  explicit SharedSampler(
      std::shared_ptr<opentelemetry::sdk::trace::Sampler> sampler)
      : sampler_(std::move(sampler)) {}

  opentelemetry::sdk::trace::SamplingResult ShouldSample(
      opentelemetry::trace::SpanContext const& parent_context,
      opentelemetry::trace::TraceId trace_id,
      opentelemetry::nostd::string_view name,
      opentelemetry::trace::SpanKind span_kind,
      opentelemetry::common::KeyValueIterable const& attributes,
      opentelemetry::trace::SpanContextKeyValueIterable const& links) noexcept
      override {
    return sampler_->ShouldSample(parent_context, trace_id, name, span_kind,
                                  attributes, links);
  }

  opentelemetry::nostd::string_view GetDescription() const noexcept override {
    return sampler_->GetDescription();
  }

 private:
  std::shared_ptr<opentelemetry::sdk::trace::Sampler> sampler_;
};

std::unique_ptr<opentelemetry::sdk::trace::Sampler> MakeSampler(
    Options const& options) {
  if (auto const& sampler = options.get<BasicTracingSamplerOption>()) {
    if (options.has<BasicTracingRateOption>()) {
      WENDAX_LOG(kWarning) << "ConfigureBasicTracing does not read "
                              "BasicTracingRateOption when "
                              "BasicTracingSamplerOption is set; the given "
                              "sampler decides";
    }
    return std::make_unique<SharedSampler>(sampler);
  }
  return opentelemetry::sdk::trace::TraceIdRatioBasedSamplerFactory::Create(
      SamplingRate(options));
}

}  // namespace

std::unique_ptr<BasicTracingConfiguration> ConfigureBasicTracing(
    Project project, Options options) {
  // Before the first warning, which must be seen.
  otel_internal::ForwardLogsToOpenTelemetry();
  if (project.project_id().empty()) {
    WENDAX_LOG(kWarning) << "ConfigureBasicTracing installs no tracing "
                            "pipeline: the project id is empty";
    return nullptr;
  }
  otel_internal::WarnAboutUnreadOptions(options,
                                        otel_internal::Factory::kBasicTracing);
  auto sampler = MakeSampler(options);
  // The caller's resource replaces detection.
  auto const metadata_host = options.get<MetadataHostOption>();
  auto const& given_resource = options.get<BasicTracingResourceOption>();
  std::unique_ptr<opentelemetry::sdk::resource::ResourceDetector> detector;
  if (!given_resource) {
    Options detector_options;
    if (options.has<MetadataHostOption>()) {
      detector_options.set<MetadataHostOption>(
          options.get<MetadataHostOption>());
    }
    detector = MakeResourceDetector(std::move(detector_options));
  }
  auto const resource =
      given_resource ? *given_resource
                     : opentelemetry::sdk::resource::Resource::Create({}).Merge(
                           detector->Detect());
  detector.reset();
  // The processor reports its own metrics where the exporter does, whatever
  // becomes of the connection.
  Options metrics_options;
  if (options.has<ExporterMeterProviderOption>()) {
    metrics_options.set<ExporterMeterProviderOption>(
        options.get<ExporterMeterProviderOption>());
  }
  // A connection setting from the environment counts as the caller's. The
  // default credentials ask the same metadata server as the detector.
  auto resolved = otel_internal::ResolveConnectionOptions(
      std::move(options), otel_internal::Service::kTracing, metadata_host);
  options = resolved ? *std::move(resolved) : Options{};
  auto const processor_options = otel_internal::MakeBatchSpanProcessorOptions();
  auto const export_timeout = otel_internal::ExportTimeout(processor_options);
  // The processor's export timeout is the deadline of each export call,
  // unless the caller chose one; once the handle goes, the calls still to
  // come share one such timeout.
  if (!options.has<CallTimeoutOption>()) {
    options.set<CallTimeoutOption>(export_timeout);
  }
  auto budget = std::make_shared<otel_internal::ShutdownBudget>();
  auto failed_exports = std::make_shared<std::atomic<std::uint64_t>>(0);
  // The factory's own warning about unread options was given above.
  auto exporter = otel_internal::MakeTraceExporter(
      std::move(project),
      otel_internal::MakeBudgetedTraceConnection(
          resolved ? trace_v2::MakeTraceServiceConnection(std::move(options))
                   : otel_internal::MakeFailingTraceConnection(
                         std::move(resolved).status()),
          budget),
      failed_exports);
  auto processor = otel_internal::MakeCountingBatchSpanProcessor(
      std::move(exporter), processor_options, metrics_options);
  auto provider = std::make_shared<opentelemetry::sdk::trace::TracerProvider>(
      std::move(processor), resource, std::move(sampler));
  auto handle = std::make_unique<BasicTracingConfigurationImpl>(
      provider, std::move(budget), export_timeout, std::move(failed_exports));
  opentelemetry::trace::Provider::SetTracerProvider(
      opentelemetry::nostd::shared_ptr<opentelemetry::trace::TracerProvider>(
          std::move(provider)));
  return handle;
}

}  // namespace otel
WENDAX_CLOUD_INLINE_NAMESPACE_END
}  // namespace cloud
}  // namespace wendax
