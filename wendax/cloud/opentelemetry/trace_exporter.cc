// The trace exporter: batches of spans into requests, their delivery and the
// warnings of failed exports.
#include "wendax/cloud/opentelemetry/trace_exporter.h"
#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>
#include "wendax/cloud/common_options.h"
#include "wendax/cloud/internal/grpc_channel.h"
#include "wendax/cloud/log.h"
#include "wendax/cloud/opentelemetry/internal/connection_options.h"
#include "wendax/cloud/opentelemetry/internal/exporter_metrics.h"
#include "wendax/cloud/opentelemetry/internal/log_forwarding.h"
#include "wendax/cloud/opentelemetry/internal/random_index.h"
#include "wendax/cloud/opentelemetry/internal/recordable.h"
#include "wendax/cloud/opentelemetry/internal/request_budget.h"
#include "wendax/cloud/trace/v2/trace_client.h"
#include "wendax/devtools/spanvault/v2/tracing.pb.h"

namespace wendax {
namespace cloud {
WENDAX_CLOUD_INLINE_NAMESPACE_BEGIN
namespace otel_internal {
namespace {

// The deadline of each call of a connection with `options`.
std::chrono::milliseconds CallTimeout(Options const& options) {
  return options.has<CallTimeoutOption>() ? options.get<CallTimeoutOption>()
                                          : internal::DefaultGrpcCallTimeout();
}

class TraceExporter final : public opentelemetry::sdk::trace::SpanExporter {
 public:
  TraceExporter(Project project,
                std::shared_ptr<trace_v2::TraceServiceConnection> connection,
                std::shared_ptr<std::atomic<std::uint64_t>> failed_exports)
      : project_(std::make_shared<Project const>(std::move(project))),
        max_request_bytes_(connection ? MaxRequestBytes(connection->options())
                                      : kDefaultMaxRequestBytes),
        call_timeout_(connection ? CallTimeout(connection->options())
                                 : internal::DefaultGrpcCallTimeout()),
        metrics_(ExportedItem::kSpan, "spanvault_span_exporter",
                 connection ? connection->options() : Options{}),
        client_(std::move(connection), Options{}),
        generator_(
            RandomIndexFunction([g = std::make_shared<ThreadSafeGenerator>()](
                                    int n) { return (*g)(n); })),
        failed_exports_(std::move(failed_exports)) {}

  std::unique_ptr<opentelemetry::sdk::trace::Recordable>
  MakeRecordable() noexcept override {
    return std::make_unique<Recordable>(project_, generator_, resource_cache_);
  }

  opentelemetry::sdk::common::ExportResult Export(
      opentelemetry::nostd::span<
          std::unique_ptr<opentelemetry::sdk::trace::Recordable>> const&
          spans) noexcept override {
    auto const result = ExportImpl(spans);
    if (result != opentelemetry::sdk::common::ExportResult::kSuccess &&
        failed_exports_) {
      failed_exports_->fetch_add(1);
    }
    return result;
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
  // No request is larger; a batch that is gets split.
  std::size_t const max_request_bytes_;
  // The requests of one export share one such deadline, so a silent service
  // costs an export one timeout, however many requests its batch needs.
  std::chrono::milliseconds const call_timeout_;
  ExporterMetrics const metrics_;
  trace_v2::TraceServiceClient client_;
  RandomIndexFunction generator_;
  // Root spans copy their resource's attributes from it.
  std::shared_ptr<ResourceAttributeCache> resource_cache_ =
      std::make_shared<ResourceAttributeCache>();
  // Counts the exports that lost spans; may be null.
  std::shared_ptr<std::atomic<std::uint64_t>> failed_exports_;
};

opentelemetry::sdk::common::ExportResult TraceExporter::ExportImpl(
    opentelemetry::nostd::span<
        std::unique_ptr<opentelemetry::sdk::trace::Recordable>> const& spans) {
  namespace v2 = ::wendax::devtools::spanvault::v2;
  auto const name = project_->FullName();
  // Every request repeats the project name.
  auto const base = RequestFieldSize(name.size());
  auto const room = max_request_bytes_ > base ? max_request_bytes_ - base : 0;
  auto operation = metrics_.Start(spans.size());

  // The spans to send and the bytes each adds to its request, in order.
  std::vector<std::unique_ptr<v2::Span>> kept;
  std::vector<std::size_t> sizes;
  kept.reserve(spans.size());
  sizes.reserve(spans.size());
  std::size_t dropped = 0;
  std::string first_dropped_name;
  std::string first_dropped_display_name;
  std::size_t first_dropped_bytes = 0;
  for (auto& element : spans) {
    // Every recordable of the batch was made by this exporter.
    std::unique_ptr<Recordable> recordable(
        static_cast<Recordable*>(element.release()));
    if (!recordable || !recordable->valid()) {
      operation.Failed(1, kErrorInvalidSpan);
      continue;
    }
    auto span = std::move(*recordable).release_proto();
    recordable.reset();
    CapStatusMessage(*span);
    auto size = RequestFieldSize(span->ByteSizeLong());
    if (size > room) {
      auto const original = size;
      // Trimming cuts the display name too; the warning needs it whole.
      auto display_name =
          dropped == 0 ? span->display_name().value() : std::string();
      if (TrimSpan(*span, MaxSpanBytes(room))) {
        size = RequestFieldSize(span->ByteSizeLong());
      }
      // A span that does not fit even with its texts cut would only take the
      // rest of its request down with it.
      if (size > room) {
        operation.Failed(1, kErrorTooLarge);
        if (dropped++ == 0) {
          first_dropped_name = span->name();
          first_dropped_display_name = std::move(display_name);
          first_dropped_bytes = original;
        }
        continue;
      }
    }
    kept.push_back(std::move(span));
    sizes.push_back(size);
  }
  auto result = opentelemetry::sdk::common::ExportResult::kSuccess;
  if (dropped != 0) {
    WENDAX_LOG(kWarning) << "Spanvault Export dropped " << dropped
                         << " span(s) larger than the request limit of "
                         << max_request_bytes_
                         << " bytes even with their texts cut; the first, \""
                         << first_dropped_display_name << "\" "
                         << first_dropped_name << ", had "
                         << first_dropped_bytes << " bytes";
    // Lost spans fail the export, as no request could ever carry them.
    result = opentelemetry::sdk::common::ExportResult::kFailureInvalidArgument;
    // A request with nothing left in it would only cost a call.
    if (kept.empty()) return result;
  }

  // Consecutive spans share a request while it stays within the budget; a
  // batch that fits (or has no span) is one request.
  auto const deadline = std::chrono::steady_clock::now() + call_timeout_;
  std::size_t begin = 0;
  do {
    auto end = begin;
    std::size_t bytes = base;
    while (end != kept.size() && bytes + sizes[end] <= max_request_bytes_) {
      bytes += sizes[end++];
    }
    // A kept span always fits on its own; this only guarantees progress.
    if (end == begin && end != kept.size()) ++end;
    v2::BatchWriteSpansRequest request;
    request.set_name(name);
    request.mutable_spans()->Reserve(static_cast<int>(end - begin));
    // The message objects themselves join the request: nothing is copied.
    for (auto i = begin; i != end; ++i) {
      request.mutable_spans()->AddAllocated(kept[i].release());
    }
    begin = end;

    auto const left = std::chrono::ceil<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    auto const status =
        left.count() > 0
            ? client_.BatchWriteSpans(request,
                                      Options{}.set<CallTimeoutOption>(
                                          std::min(left, call_timeout_)))
            : Status(StatusCode::kDeadlineExceeded,
                     "the export's deadline passed before this request");
    operation.Finished(static_cast<std::size_t>(request.spans_size()), status);
    if (status.ok()) continue;
    WENDAX_LOG(kWarning) << "Spanvault Export of " << request.spans_size()
                         << " span(s) failed with status=" << status;
    result = opentelemetry::sdk::common::ExportResult::kFailure;
  } while (begin != kept.size());
  return result;
}

}  // namespace

std::unique_ptr<opentelemetry::sdk::trace::SpanExporter> MakeTraceExporter(
    Project project,
    std::shared_ptr<trace_v2::TraceServiceConnection> connection,
    std::shared_ptr<std::atomic<std::uint64_t>> failed_exports) {
  ForwardLogsToOpenTelemetry();
  return std::make_unique<TraceExporter>(
      std::move(project), std::move(connection), std::move(failed_exports));
}

}  // namespace otel_internal

namespace otel {

std::unique_ptr<opentelemetry::sdk::trace::SpanExporter> MakeTraceExporter(
    Project project, Options options) {
  otel_internal::ForwardLogsToOpenTelemetry();
  otel_internal::WarnAboutUnreadOptions(options,
                                        otel_internal::Factory::kTraceExporter);
  auto resolved = otel_internal::ResolveConnectionOptions(
      std::move(options), otel_internal::Service::kTracing);
  return otel_internal::MakeTraceExporter(
      std::move(project),
      resolved ? trace_v2::MakeTraceServiceConnection(*std::move(resolved))
               : otel_internal::MakeFailingTraceConnection(
                     std::move(resolved).status()));
}

}  // namespace otel
WENDAX_CLOUD_INLINE_NAMESPACE_END
}  // namespace cloud
}  // namespace wendax
