#include "wendax/cloud/opentelemetry/trace_exporter.h"
#include <memory>
#include <mutex>
#include <random>
#include <utility>
#include "wendax/cloud/log.h"
#include "wendax/cloud/opentelemetry/internal/random.h"
#include "wendax/cloud/opentelemetry/internal/recordable.h"
#include "wendax/cloud/trace/v2/trace_client.h"
#include "wendax/devtools/spanvault/v2/tracing.pb.h"

namespace wendax {
namespace cloud {
WENDAX_CLOUD_INLINE_NAMESPACE_BEGIN
namespace otel_internal {
namespace {

// One random generator for all recordables of an exporter, which live on
// many application threads.
class ThreadSafeGenerator {
 public:
  ThreadSafeGenerator() : generator_(internal::MakeDefaultPRNG()) {}

  // An integer drawn uniformly from [0, n).
  int operator()(int n) {
    std::lock_guard<std::mutex> lk(mu_);
    return std::uniform_int_distribution<int>(0, n - 1)(generator_);
  }

 private:
  std::mutex mu_;
  internal::DefaultPRNG generator_;
};

class TraceExporter final : public opentelemetry::sdk::trace::SpanExporter {
 public:
  TraceExporter(Project project,
                std::shared_ptr<trace_v2::TraceServiceConnection> connection)
      : project_(std::make_shared<Project const>(std::move(project))),
        client_(std::move(connection), Options{}),
        generator_(
            RandomIndexFunction([g = std::make_shared<ThreadSafeGenerator>()](
                                    int n) { return (*g)(n); })) {}

  std::unique_ptr<opentelemetry::sdk::trace::Recordable>
  MakeRecordable() noexcept override {
    return std::make_unique<Recordable>(project_, generator_);
  }

  opentelemetry::sdk::common::ExportResult Export(
      opentelemetry::nostd::span<
          std::unique_ptr<opentelemetry::sdk::trace::Recordable>> const&
          spans) noexcept override {
    return ExportImpl(spans);
  }

  // Nothing is buffered, so there is nothing to flush or to stop.
  bool ForceFlush(std::chrono::microseconds) noexcept override { return true; }
  bool Shutdown(std::chrono::microseconds) noexcept override { return true; }

 private:
  opentelemetry::sdk::common::ExportResult ExportImpl(
      opentelemetry::nostd::span<
          std::unique_ptr<opentelemetry::sdk::trace::Recordable>> const& spans);

  // Shared with every recordable.
  std::shared_ptr<Project const> project_;
  trace_v2::TraceServiceClient client_;
  RandomIndexFunction generator_;
};

opentelemetry::sdk::common::ExportResult TraceExporter::ExportImpl(
    opentelemetry::nostd::span<
        std::unique_ptr<opentelemetry::sdk::trace::Recordable>> const& spans) {
  wendax::devtools::spanvault::v2::BatchWriteSpansRequest request;
  request.set_name(project_->FullName());
  request.mutable_spans()->Reserve(static_cast<int>(spans.size()));
  for (auto& element : spans) {
    // Every recordable of the batch was made by this exporter.
    std::unique_ptr<Recordable> recordable(
        static_cast<Recordable*>(element.release()));
    if (!recordable || !recordable->valid()) continue;
    // The message object itself joins the request: nothing is copied.
    request.mutable_spans()->AddAllocated(
        std::move(*recordable).release_proto().release());
  }

  auto const status = client_.BatchWriteSpans(request, Options{});
  if (status.ok()) return opentelemetry::sdk::common::ExportResult::kSuccess;
  WENDAX_LOG(kWarning) << "Spanvault Export of " << request.spans_size()
                       << " span(s) failed with status=" << status;
  return opentelemetry::sdk::common::ExportResult::kFailure;
}

}  // namespace

std::unique_ptr<opentelemetry::sdk::trace::SpanExporter> MakeTraceExporter(
    Project project,
    std::shared_ptr<trace_v2::TraceServiceConnection> connection) {
  return std::make_unique<TraceExporter>(std::move(project),
                                         std::move(connection));
}

}  // namespace otel_internal

namespace otel {

std::unique_ptr<opentelemetry::sdk::trace::SpanExporter> MakeTraceExporter(
    Project project, Options options) {
  return otel_internal::MakeTraceExporter(
      std::move(project),
      trace_v2::MakeTraceServiceConnection(std::move(options)));
}

}  // namespace otel
WENDAX_CLOUD_INLINE_NAMESPACE_END
}  // namespace cloud
}  // namespace wendax
