// The trace exporter: spans to requests, and the delivery buffer that keeps
// what the service could not take yet.
#include "wendax/cloud/opentelemetry/trace_exporter.h"
#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>
#include "absl/strings/str_cat.h"
#include "wendax/cloud/common_options.h"
#include "wendax/cloud/internal/grpc_channel.h"
#include "wendax/cloud/log.h"
#include "wendax/cloud/opentelemetry/buffer_options.h"
#include "wendax/cloud/opentelemetry/internal/connection_options.h"
#include "wendax/cloud/opentelemetry/internal/delivery_ledger.h"
#include "wendax/cloud/opentelemetry/internal/delivery_store.h"
#include "wendax/cloud/opentelemetry/internal/disk_delivery_store.h"
#include "wendax/cloud/opentelemetry/internal/exporter_metrics.h"
#include "wendax/cloud/opentelemetry/internal/log_forwarding.h"
#include "wendax/cloud/opentelemetry/internal/random_index.h"
#include "wendax/cloud/opentelemetry/internal/recordable.h"
#include "wendax/cloud/opentelemetry/internal/request_budget.h"
#include "wendax/cloud/opentelemetry/internal/trace_delivery.h"
#include "wendax/cloud/retry_options.h"
#include "wendax/cloud/status_or.h"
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

namespace v2 = ::wendax::devtools::spanvault::v2;
using Clock = std::chrono::steady_clock;
using opentelemetry::sdk::common::ExportResult;

// The answers after which the same request may well succeed later.
bool IsTransient(Status const& status) {
  switch (status.code()) {
    case StatusCode::kUnavailable:
    case StatusCode::kDeadlineExceeded:
    case StatusCode::kResourceExhausted:
    case StatusCode::kAborted:
      return true;
    default:
      return false;
  }
}

char const* ErrorType(StoreDropReason reason) {
  switch (reason) {
    case StoreDropReason::kFull:
      return kErrorBufferFull;
    case StoreDropReason::kTooOld:
      return kErrorTooOld;
    case StoreDropReason::kUnreadable:
      return kErrorUnreadable;
  }
  return kErrorOther;
}

char const* Why(StoreDropReason reason) {
  switch (reason) {
    case StoreDropReason::kFull:
      return "the oldest left to make room";
    case StoreDropReason::kTooOld:
      return "older than the buffer's age bound";
    case StoreDropReason::kUnreadable:
      return "unreadable";
  }
  return "";
}

// What one export (or flush) did with its requests, for its one warning.
struct Tally {
  std::size_t spans = 0;
  std::size_t failed_requests = 0;
  std::size_t unsent_requests = 0;
  std::size_t kept = 0;
  std::size_t lost = 0;
  Status first_failure;

  void Failed(Status const& status) {
    ++failed_requests;
    if (first_failure.ok()) first_failure = status;
  }
};

class TraceExporter final : public opentelemetry::sdk::trace::SpanExporter {
 public:
  TraceExporter(Project project,
                std::shared_ptr<trace_v2::TraceServiceConnection> connection,
                std::shared_ptr<DeliveryLedger> ledger,
                std::unique_ptr<DeliveryStore> store, bool durable,
                DeliveryTimings timings)
      : project_(std::make_shared<Project const>(std::move(project))),
        max_request_bytes_(connection ? MaxRequestBytes(connection->options())
                                      : kDefaultMaxRequestBytes),
        call_timeout_(connection ? CallTimeout(connection->options())
                                 : internal::DefaultGrpcCallTimeout()),
        timings_(timings),
        metrics_(ExportedItem::kSpan, "spanvault_span_exporter",
                 connection ? connection->options() : Options{}),
        client_(std::move(connection), Options{}),
        generator_(
            RandomIndexFunction([g = std::make_shared<ThreadSafeGenerator>()](
                                    int n) { return (*g)(n); })),
        ledger_(std::move(ledger)),
        store_(std::move(store)),
        durable_(durable) {}

  std::unique_ptr<opentelemetry::sdk::trace::Recordable>
  MakeRecordable() noexcept override {
    return std::make_unique<Recordable>(project_, generator_, resource_cache_);
  }

  ExportResult Export(
      opentelemetry::nostd::span<
          std::unique_ptr<opentelemetry::sdk::trace::Recordable>> const&
          spans) noexcept override {
    std::lock_guard<std::timed_mutex> lk(send_mu_);
    return ExportImpl(spans);
  }

  bool ForceFlush(std::chrono::microseconds timeout) noexcept override;
  bool Shutdown(std::chrono::microseconds timeout) noexcept override;

 private:
  ExportResult ExportImpl(
      opentelemetry::nostd::span<
          std::unique_ptr<opentelemetry::sdk::trace::Recordable>> const& spans);

  // One attempt of `request`, within `timeout`; `patient` waits for a
  // channel that is reconnecting instead of failing at once.
  Status Send(v2::BatchWriteSpansRequest const& request,
              std::chrono::milliseconds timeout, bool patient = false);

  // Sends buffered requests, oldest first, until `deadline` or the first
  // transient failure; each attempt is cut to `cap`, a probe's to the probe
  // timeout. `force` probes even while the breaker waits, and with the time
  // of the caller; `patient` calls wait for a reconnecting channel. True
  // when the buffer is empty.
  bool Drain(Clock::time_point deadline, std::chrono::milliseconds cap,
             bool force, bool patient, ExporterMetrics::Operation& operation,
             Tally& tally);

  // Keeps `request` in the buffer.
  void Keep(v2::BatchWriteSpansRequest const& request, Tally& tally);

  // Counts what left the buffer unsent, with one warning per episode.
  void TakeDrops(ExporterMetrics::Operation& operation);

  void Delivered(std::size_t n) {
    if (ledger_) ledger_->delivered += n;
  }
  void Lost(std::size_t n) {
    lost_ += n;
    if (ledger_) ledger_->lost += n;
  }

  // The breaker: closed until two transient failures in a row, or one
  // attempt that ran into its deadline; then a probe is due at `next_probe_`,
  // after an interval that doubles with each failed probe. One quick refusal
  // between successes is a service that flaps, not one that is down: waiting
  // for a probe then would let the buffer grow faster than it drains. True
  // when the breaker is open.
  bool Failed(Status const& status) {
    auto const opens = open_ || failed_last_ ||
                       status.code() == StatusCode::kDeadlineExceeded;
    failed_last_ = true;
    if (!opens) return false;
    interval_ = open_ ? (std::min)(interval_ * 2, timings_.probe_max_interval)
                      : timings_.probe_initial_interval;
    open_ = true;
    next_probe_ = Clock::now() + interval_;
    return true;
  }
  void Succeeded() {
    open_ = false;
    failed_last_ = false;
  }

  // The one warning of an export (or flush) that did not deliver everything.
  std::string Warning(char const* what, Tally const& tally) const;

  // Shared with every recordable.
  std::shared_ptr<Project const> project_;
  // No request is larger; a batch that is gets split.
  std::size_t const max_request_bytes_;
  // The requests of one export share one such deadline, so a silent service
  // costs an export one timeout, however many requests its batch needs.
  std::chrono::milliseconds const call_timeout_;
  DeliveryTimings const timings_;
  ExporterMetrics const metrics_;
  trace_v2::TraceServiceClient client_;
  RandomIndexFunction generator_;
  // Root spans copy their resource's attributes from it.
  std::shared_ptr<ResourceAttributeCache> resource_cache_ =
      std::make_shared<ResourceAttributeCache>();
  // May be null.
  std::shared_ptr<DeliveryLedger> ledger_;

  // One sender at a time: the export thread, or a flush or shutdown.
  std::timed_mutex send_mu_;
  std::unique_ptr<DeliveryStore> store_;
  bool const durable_;
  bool open_ = false;
  // Whether the latest attempt failed for a transient reason.
  bool failed_last_ = false;
  Clock::time_point next_probe_;
  std::chrono::milliseconds interval_{0};
  // Whether the buffer has dropped requests since it was last empty.
  bool dropping_ = false;
  // Spans lost, in all and when the previous flush ended.
  std::uint64_t lost_ = 0;
  std::uint64_t lost_at_flush_ = 0;
};

Status TraceExporter::Send(v2::BatchWriteSpansRequest const& request,
                           std::chrono::milliseconds timeout, bool patient) {
  if (timeout.count() <= 0) {
    return Status(StatusCode::kDeadlineExceeded,
                  "the export's deadline passed before this request");
  }
  // One attempt: a back-off must not sleep on the export thread, and the
  // buffer sends a failed request again anyway.
  return client_.BatchWriteSpans(
      request, Options{}
                   .set<CallTimeoutOption>(timeout)
                   .set<RetryMaxAttemptsOption>(1)
                   .set<internal::GrpcWaitForReadyOption>(patient));
}

std::chrono::milliseconds Left(Clock::time_point deadline) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                               Clock::now());
}

bool TraceExporter::Drain(Clock::time_point deadline,
                          std::chrono::milliseconds cap, bool force,
                          bool patient, ExporterMetrics::Operation& operation,
                          Tally& tally) {
  while (true) {
    auto const now = Clock::now();
    if (now >= deadline) break;
    if (open_ && !force && now < next_probe_) break;
    auto stored = store_->Claim();
    TakeDrops(operation);
    if (!stored) break;
    v2::BatchWriteSpansRequest request;
    if (!request.ParseFromString(stored->payload)) {
      store_->Remove(*stored);
      operation.Settled(stored->items, kErrorUnreadable);
      tally.lost += stored->items;
      Lost(stored->items);
      continue;
    }
    // A flush or shutdown probes with its own time.
    auto const timeout = (std::min)(
        open_ && !force ? timings_.probe_timeout : cap, Left(deadline));
    // Too little time left for a call: the request waits for the next.
    if (timeout.count() <= 0) {
      store_->Requeue(*std::move(stored));
      break;
    }
    auto const status = Send(request, timeout, patient);
    if (status.ok()) {
      store_->Remove(*stored);
      operation.Settled(stored->items, {});
      Delivered(stored->items);
      Succeeded();
      force = false;
      continue;
    }
    tally.Failed(status);
    if (IsTransient(status)) {
      store_->Requeue(*std::move(stored));
      // Tried again at once, unless the service seems down.
      if (Failed(status)) break;
      continue;
    }
    // Refused for good: sending it again would only be refused again. The
    // service answered, so it is up.
    Succeeded();
    store_->Remove(*stored);
    operation.Settled(stored->items, StatusCodeToString(status.code()));
    tally.lost += stored->items;
    Lost(stored->items);
  }
  auto const empty = store_->requests() == 0;
  if (empty) dropping_ = false;
  return empty;
}

void TraceExporter::Keep(v2::BatchWriteSpansRequest const& request,
                         Tally& tally) {
  auto const items = static_cast<std::uint64_t>(request.spans_size());
  tally.kept += items;
  store_->Push(StoredRequest{request.SerializeAsString(), items, {}});
}

void TraceExporter::TakeDrops(ExporterMetrics::Operation& operation) {
  auto const drops = store_->TakeDrops();
  if (drops.empty()) return;
  std::string text;
  for (auto const& d : drops) {
    operation.Settled(d.items, ErrorType(d.reason));
    Lost(d.items);
    absl::StrAppend(&text, text.empty() ? "" : ", ", d.items, " (",
                    Why(d.reason), ")");
  }
  if (dropping_) return;
  dropping_ = true;
  WENDAX_LOG(kWarning) << "Spanvault delivery buffer lost span(s) unsent: "
                       << text
                       << "; further losses until it empties are only counted "
                          "in the exporter's metrics";
}

std::string TraceExporter::Warning(char const* what, Tally const& tally) const {
  auto out = absl::StrCat("Spanvault ", what, " of ", tally.spans,
                          " span(s) failed with status=");
  std::ostringstream status;
  if (tally.first_failure.ok()) {
    status << Status(StatusCode::kDeadlineExceeded,
                     "the export's time ran out before its requests");
  } else {
    status << tally.first_failure;
  }
  absl::StrAppend(&out, status.str());
  if (tally.failed_requests + tally.unsent_requests > 1) {
    absl::StrAppend(&out, " (", tally.failed_requests, " request(s) failed, ",
                    tally.unsent_requests, " not sent)");
  }
  if (tally.lost != 0) absl::StrAppend(&out, "; ", tally.lost, " span(s) lost");
  if (tally.kept != 0) {
    absl::StrAppend(&out, "; ", tally.kept,
                    " span(s) kept to send again; the delivery buffer holds ",
                    store_->items(), " span(s) in ", store_->bytes(), " bytes");
  }
  return out;
}

ExportResult TraceExporter::ExportImpl(
    opentelemetry::nostd::span<
        std::unique_ptr<opentelemetry::sdk::trace::Recordable>> const& spans) {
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
  std::size_t invalid = 0;
  std::string first_dropped_name;
  std::string first_dropped_display_name;
  std::size_t first_dropped_bytes = 0;
  for (auto& element : spans) {
    // Every recordable of the batch was made by this exporter.
    std::unique_ptr<Recordable> recordable(
        static_cast<Recordable*>(element.release()));
    if (!recordable || !recordable->valid()) {
      operation.Failed(1, kErrorInvalidSpan);
      ++invalid;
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
  Lost(dropped + invalid);
  auto result = ExportResult::kSuccess;
  if (dropped != 0) {
    WENDAX_LOG(kWarning) << "Spanvault Export dropped " << dropped
                         << " span(s) larger than the request limit of "
                         << max_request_bytes_
                         << " bytes even with their texts cut; the first, \""
                         << first_dropped_display_name << "\" "
                         << first_dropped_name << ", had "
                         << first_dropped_bytes << " bytes";
    // Lost spans fail the export, as no request could ever carry them.
    result = ExportResult::kFailureInvalidArgument;
    // A request with nothing left in it would only cost a call.
    if (kept.empty()) return result;
  }

  // Consecutive spans share a request while it stays within the budget; a
  // batch that fits (or has no span) is one request.
  std::vector<v2::BatchWriteSpansRequest> requests;
  std::size_t begin = 0;
  do {
    auto end = begin;
    std::size_t bytes = base;
    while (end != kept.size() && bytes + sizes[end] <= max_request_bytes_) {
      bytes += sizes[end++];
    }
    // A kept span always fits on its own; this only guarantees progress.
    if (end == begin && end != kept.size()) ++end;
    auto& request = requests.emplace_back();
    request.set_name(name);
    request.mutable_spans()->Reserve(static_cast<int>(end - begin));
    // The message objects themselves join the request: nothing is copied.
    for (auto i = begin; i != end; ++i) {
      request.mutable_spans()->AddAllocated(kept[i].release());
    }
    begin = end;
  } while (begin != kept.size());

  auto const start = Clock::now();
  auto const deadline = start + call_timeout_;
  auto const cap = (std::min)(call_timeout_, timings_.attempt_timeout);
  Tally tally;
  tally.spans = kept.size();
  // Older spans go first: buffered requests, within a share of the time.
  auto empty = store_->requests() == 0;
  if (!empty) {
    empty = Drain((std::min)(deadline, start + timings_.drain_per_export), cap,
                  /*force=*/false, /*patient=*/false, operation, tally);
  }
  for (auto& request : requests) {
    auto const n = static_cast<std::size_t>(request.spans_size());
    auto const out_of_time = Clock::now() >= deadline;
    // Behind buffered requests, while the breaker is open, or once the
    // export's time is spent, a batch only joins the buffer.
    if (!empty || open_ || out_of_time) {
      if (out_of_time) ++tally.unsent_requests;
      Keep(request, tally);
      operation.Kept(n);
      empty = false;
      continue;
    }
    auto const status = Send(request, (std::min)(cap, Left(deadline)));
    if (status.ok()) {
      operation.Succeeded(n);
      Delivered(n);
      Succeeded();
      continue;
    }
    tally.Failed(status);
    if (IsTransient(status)) {
      Keep(request, tally);
      operation.Kept(n);
      Failed(status);
      empty = false;
      continue;
    }
    operation.Finished(n, status);
    tally.lost += n;
    Lost(n);
  }
  TakeDrops(operation);
  operation.BufferHolds(store_->items(), store_->bytes());
  if (tally.failed_requests != 0 || tally.unsent_requests != 0) {
    WENDAX_LOG(kWarning) << Warning("Export", tally);
  }
  if (tally.failed_requests != 0) {
    result = ExportResult::kFailure;
  } else if (tally.kept != 0 && result == ExportResult::kSuccess) {
    result = ExportResult::kFailure;
  }
  return result;
}

// The time that a flush or shutdown may take. OpenTelemetry 1.19's batch
// processor passes 0 to a flush, and 1 us to a shutdown, when its own time
// is unbounded: those get one call timeout.
Clock::duration Allowed(std::chrono::microseconds timeout,
                        std::chrono::milliseconds call_timeout) {
  if (timeout <= std::chrono::microseconds(1)) return call_timeout;
  // Cut before converting: the processors' "unbounded" (the largest number
  // of microseconds) overflows in nanoseconds.
  return std::chrono::duration_cast<Clock::duration>(
      (std::min)(timeout, std::chrono::microseconds(std::chrono::hours(24))));
}

bool TraceExporter::ForceFlush(std::chrono::microseconds timeout) noexcept {
  auto const deadline = Clock::now() + Allowed(timeout, call_timeout_);
  // An export in flight past the time means the flush did not finish.
  std::unique_lock<std::timed_mutex> lk(send_mu_, std::defer_lock);
  if (!lk.try_lock_for(deadline - Clock::now())) return false;
  auto empty = store_->requests() == 0;
  if (!empty) {
    auto operation = metrics_.Start(0);
    Tally tally;
    tally.spans = store_->items();
    // A flush given its own time spends it waiting for a service that is
    // coming back; an unbounded one (from the batch processor) makes the
    // short attempts of an export.
    auto const patient = timeout > std::chrono::microseconds(1);
    empty = Drain(deadline,
                  patient ? call_timeout_
                          : (std::min)(call_timeout_, timings_.attempt_timeout),
                  /*force=*/true, patient, operation, tally);
    operation.BufferHolds(store_->items(), store_->bytes());
    // A probe that failed again changes nothing that the export's warning
    // did not say; a buffered request refused for good does.
    if (tally.lost != 0) {
      WENDAX_LOG(kWarning) << Warning("ForceFlush", tally);
    }
  }
  auto const clean = lost_ == lost_at_flush_;
  lost_at_flush_ = lost_;
  return empty && clean;
}

bool TraceExporter::Shutdown(std::chrono::microseconds timeout) noexcept {
  auto const deadline =
      Clock::now() + (std::min)(Allowed(timeout, call_timeout_),
                                Clock::duration(call_timeout_));
  std::unique_lock<std::timed_mutex> lk(send_mu_, std::defer_lock);
  if (!lk.try_lock_for(deadline - Clock::now())) return false;
  if (store_->requests() == 0) return true;
  auto operation = metrics_.Start(0);
  Tally tally;
  // An attempt as short as an export's: a silent service must not hold the
  // shutdown for a whole call timeout.
  Drain(deadline, (std::min)(call_timeout_, timings_.attempt_timeout),
        /*force=*/true, /*patient=*/false, operation, tally);
  auto const items = store_->items();
  auto const requests = store_->requests();
  if (items == 0 && requests == 0) {
    operation.BufferHolds(0, 0);
    return true;
  }
  if (durable_) {
    WENDAX_LOG(kWarning) << "Spanvault exporter shut down with " << items
                         << " span(s) in " << requests
                         << " request(s) left in its buffer directory, for "
                            "the next process that uses it";
    operation.BufferHolds(items, store_->bytes());
    return false;
  }
  std::ostringstream status;
  status << tally.first_failure;
  WENDAX_LOG(kWarning) << "Spanvault exporter shut down with " << items
                       << " span(s) in " << requests
                       << " request(s) undelivered; they are lost"
                       << (tally.first_failure.ok()
                               ? std::string()
                               : "; the last attempt failed with status=" +
                                     status.str());
  while (auto stored = store_->Claim()) {
    store_->Remove(*stored);
    operation.Settled(stored->items, kErrorShutdown);
    Lost(stored->items);
  }
  operation.BufferHolds(0, 0);
  return false;
}

// The store that `options` ask for: a directory that cannot be used gives
// one warning, and memory serves.
std::pair<std::unique_ptr<DeliveryStore>, bool> MakeStore(
    Options const& options) {
  DeliveryStoreLimits limits;
  if (options.has<otel::BufferMaxBytesOption>()) {
    limits.max_bytes = options.get<otel::BufferMaxBytesOption>();
  }
  auto const& directory = options.get<otel::BufferDirectoryOption>();
  if (!directory.empty()) {
    auto disk = MakeDiskDeliveryStore(directory, limits);
    if (disk) return {*std::move(disk), true};
    WENDAX_LOG(kWarning) << "The span delivery buffer is kept in memory: "
                         << disk.status();
  }
  return {MakeMemoryDeliveryStore(limits), false};
}

}  // namespace

std::unique_ptr<opentelemetry::sdk::trace::SpanExporter> MakeTraceExporter(
    Project project,
    std::shared_ptr<trace_v2::TraceServiceConnection> connection,
    std::shared_ptr<DeliveryLedger> ledger,
    std::unique_ptr<DeliveryStore> store, bool durable,
    DeliveryTimings timings) {
  ForwardLogsToOpenTelemetry();
  if (!store) {
    std::tie(store, durable) =
        MakeStore(connection ? connection->options() : Options{});
  }
  return std::make_unique<TraceExporter>(
      std::move(project), std::move(connection), std::move(ledger),
      std::move(store), durable, timings);
}

std::unique_ptr<opentelemetry::sdk::trace::SpanExporter> MakeTraceExporter(
    Project project,
    std::shared_ptr<trace_v2::TraceServiceConnection> connection,
    std::shared_ptr<DeliveryLedger> ledger) {
  return MakeTraceExporter(std::move(project), std::move(connection),
                           std::move(ledger), nullptr, false,
                           DeliveryTimings{});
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
