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
#include "wendax/cloud/opentelemetry/internal/delivery_ledger.h"
#include "wendax/cloud/opentelemetry/internal/log_forwarding.h"
#include "wendax/cloud/opentelemetry/internal/shutdown_budget.h"
#include "wendax/cloud/opentelemetry/internal/trace_delivery.h"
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
      std::shared_ptr<otel_internal::DeliveryLedger> ledger,
      std::shared_ptr<otel_internal::EndedSpans> ended,
      std::shared_ptr<opentelemetry::sdk::trace::SpanExporter> exporter)
      : provider_(std::move(provider)),
        previous_(opentelemetry::trace::Provider::GetTracerProvider()),
        budget_(std::move(budget)),
        export_timeout_(export_timeout),
        ledger_(std::move(ledger)),
        ended_(std::move(ended)),
        exporter_(std::move(exporter)) {}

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
    auto const deadline =
        std::chrono::steady_clock::now() +
        std::chrono::duration_cast<std::chrono::steady_clock::duration>((
            std::min)(timeout,
                      std::chrono::microseconds(std::chrono::hours(24 * 365))));
    // The spans that ended before the call are the ones to answer for.
    auto const queued = ended_->queued.load();
    auto finished = provider_->ForceFlush(timeout);
    // The processor may say that it finished while an export is still in
    // flight; the exporter's flush waits for it, within what is left, and
    // sends what its buffer kept.
    auto const left = std::chrono::duration_cast<std::chrono::microseconds>(
        deadline - std::chrono::steady_clock::now());
    if (finished && left >= std::chrono::milliseconds(1)) {
      exporter_->ForceFlush(left);
    }
    auto const losses_now = ledger_->lost.load();
    auto const settled = ledger_->delivered.load() + losses_now >= queued;
    // Any span lost since the previous flush, whichever export lost it or
    // the queue that refused it, makes this one false.
    auto const losses = losses_now + ended_->dropped.load();
    auto const clean = losses_at_flush_.exchange(losses) == losses;
    return finished && settled && clean;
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
  // The spans that the exporter delivered or lost, and those that ended.
  std::shared_ptr<otel_internal::DeliveryLedger> ledger_;
  std::shared_ptr<otel_internal::EndedSpans> ended_;
  // Shared with the processor, which owns a forwarder to it.
  std::shared_ptr<opentelemetry::sdk::trace::SpanExporter> exporter_;
  // The spans lost (or refused by the queue) when the previous flush ended.
  std::atomic<std::uint64_t> losses_at_flush_{0};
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

// Lends the exporter to the processor, which wants to own it, so that the
// handle can flush it too.
class SharedExporter : public opentelemetry::sdk::trace::SpanExporter {
 public:
  explicit SharedExporter(
      std::shared_ptr<opentelemetry::sdk::trace::SpanExporter> exporter)
      : exporter_(std::move(exporter)) {}

  std::unique_ptr<opentelemetry::sdk::trace::Recordable>
  MakeRecordable() noexcept override {
    return exporter_->MakeRecordable();
  }
  opentelemetry::sdk::common::ExportResult Export(
      opentelemetry::nostd::span<
          std::unique_ptr<opentelemetry::sdk::trace::Recordable>> const&
          spans) noexcept override {
    return exporter_->Export(spans);
  }
  bool ForceFlush(std::chrono::microseconds timeout) noexcept override {
    return exporter_->ForceFlush(timeout);
  }
  bool Shutdown(std::chrono::microseconds timeout) noexcept override {
    return exporter_->Shutdown(timeout);
  }

 private:
  std::shared_ptr<opentelemetry::sdk::trace::SpanExporter> exporter_;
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

std::unique_ptr<BasicTracingConfiguration> Configure(
    Project project, Options options, otel_internal::DeliveryTimings timings) {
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
  auto ledger = std::make_shared<otel_internal::DeliveryLedger>();
  auto ended = std::make_shared<otel_internal::EndedSpans>();
  // The factory's own warning about unread options was given above.
  std::shared_ptr<opentelemetry::sdk::trace::SpanExporter> exporter =
      otel_internal::MakeTraceExporter(
          std::move(project),
          otel_internal::MakeBudgetedTraceConnection(
              resolved
                  ? trace_v2::MakeTraceServiceConnection(std::move(options))
                  : otel_internal::MakeFailingTraceConnection(
                        std::move(resolved).status()),
              budget),
          ledger, nullptr, false, timings);
  auto processor = otel_internal::MakeCountingBatchSpanProcessor(
      std::make_unique<SharedExporter>(exporter), processor_options,
      metrics_options, ended);
  auto provider = std::make_shared<opentelemetry::sdk::trace::TracerProvider>(
      std::move(processor), resource, std::move(sampler));
  auto handle = std::make_unique<BasicTracingConfigurationImpl>(
      provider, std::move(budget), export_timeout, std::move(ledger),
      std::move(ended), std::move(exporter));
  opentelemetry::trace::Provider::SetTracerProvider(
      opentelemetry::nostd::shared_ptr<opentelemetry::trace::TracerProvider>(
          std::move(provider)));
  return handle;
}

}  // namespace

std::unique_ptr<BasicTracingConfiguration> ConfigureBasicTracing(
    Project project, Options options) {
  return Configure(std::move(project), std::move(options),
                   otel_internal::DeliveryTimings{});
}

}  // namespace otel

namespace otel_internal {

std::unique_ptr<otel::BasicTracingConfiguration> ConfigureBasicTracing(
    Project project, Options options, DeliveryTimings timings) {
  return otel::Configure(std::move(project), std::move(options), timings);
}

}  // namespace otel_internal
WENDAX_CLOUD_INLINE_NAMESPACE_END
}  // namespace cloud
}  // namespace wendax
