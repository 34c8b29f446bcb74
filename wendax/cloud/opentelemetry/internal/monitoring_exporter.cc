// The Metricvault push metric exporter: conversion into requests, their
// sending, and the latest points kept after a transient failure.
#include "wendax/cloud/opentelemetry/internal/monitoring_exporter.h"
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <unordered_map>
#include <utility>
#include "absl/cleanup/cleanup.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/string_view.h"
#include "wendax/cloud/common_options.h"
#include "wendax/cloud/internal/grpc_channel.h"
#include "wendax/cloud/internal/noexcept_action.h"
#include "wendax/cloud/log.h"
#include "wendax/cloud/opentelemetry/exporter_options.h"
#include "wendax/cloud/opentelemetry/internal/log_forwarding.h"
#include "wendax/cloud/opentelemetry/internal/request_budget.h"
#include "wendax/cloud/opentelemetry/monitoring_exporter_options.h"
#include "wendax/cloud/retry_options.h"
#include "wendax/cloud/status.h"

namespace wendax {
namespace cloud {
WENDAX_CLOUD_INLINE_NAMESPACE_BEGIN
namespace otel_internal {
namespace {

namespace metrics_sdk = ::opentelemetry::sdk::metrics;
using ::opentelemetry::sdk::common::ExportResult;
using ::wendax::monitoring::v3::CreateTimeSeriesRequest;
using ::wendax::monitoring::v3::TimeSeries;
using Clock = std::chrono::steady_clock;

// The least time left for which another request of an export is sent.
constexpr std::chrono::milliseconds kShortestCall(10);

// The domain of user-defined workload metrics.
constexpr char kDefaultMetricTypePrefix[] = "workload.wendax.cloud/";

// Why the service would reject the time series, or empty when it would not.
// Only distributions can be malformed: their counts arrive as unsigned 64-bit
// values and their sums and bounds as arbitrary doubles.
absl::string_view RejectionReason(TimeSeries const& ts) {
  if (ts.points_size() != 1 || !ts.points(0).value().has_distribution_value()) {
    return {};
  }
  auto const& d = ts.points(0).value().distribution_value();
  if (d.count() < 0) return "a count beyond the signed 64-bit range";
  for (auto c : d.bucket_counts()) {
    if (c < 0) return "a bucket count beyond the signed 64-bit range";
  }
  if (!std::isfinite(d.mean())) return "a NaN or infinite sum";
  auto const& bounds = d.bucket_options().explicit_buckets().bounds();
  for (auto b : bounds) {
    if (!std::isfinite(b)) return "a NaN or infinite bucket bound";
  }
  // Explicit buckets are only defined by strictly increasing bounds.
  for (int i = 1; i < bounds.size(); ++i) {
    if (!(bounds[i - 1] < bounds[i])) {
      return "bucket bounds that do not increase";
    }
  }
  if (!d.bucket_counts().empty() &&
      d.bucket_counts_size() != bounds.size() + 1) {
    return "bucket counts that do not match the bounds";
  }
  return {};
}

// The points of the collection that become time series.
std::size_t CountConvertiblePoints(metrics_sdk::ResourceMetrics const& data) {
  std::size_t count = 0;
  for (auto const& scope : data.scope_metric_data_) {
    for (auto const& metric : scope.metric_data_) {
      for (auto const& point : metric.point_data_attr_) {
        auto const& p = point.point_data;
        namespace nostd = ::opentelemetry::nostd;
        if (nostd::holds_alternative<metrics_sdk::SumPointData>(p) ||
            nostd::holds_alternative<metrics_sdk::LastValuePointData>(p) ||
            nostd::holds_alternative<metrics_sdk::HistogramPointData>(p)) {
          ++count;
        }
      }
    }
  }
  return count;
}

// Folds one result into an accumulated one: any plain failure wins, then an
// invalid-argument failure, then success.
ExportResult Combine(ExportResult accumulated, ExportResult next) {
  if (accumulated == ExportResult::kFailure || next == ExportResult::kFailure) {
    return ExportResult::kFailure;
  }
  if (accumulated == ExportResult::kFailureInvalidArgument ||
      next == ExportResult::kFailureInvalidArgument) {
    return ExportResult::kFailureInvalidArgument;
  }
  return ExportResult::kSuccess;
}

// Failures after which a later attempt may succeed, so the points are kept.
bool IsTransient(StatusCode code) {
  return code == StatusCode::kUnavailable ||
         code == StatusCode::kDeadlineExceeded ||
         code == StatusCode::kResourceExhausted || code == StatusCode::kAborted;
}

// Appends `message` serialized with its map entries in key order, so that
// equal messages give equal bytes.
void AppendDeterministic(google::protobuf::MessageLite const& message,
                         std::string& out) {
  message.ByteSizeLong();
  google::protobuf::io::StringOutputStream stream(&out);
  google::protobuf::io::CodedOutputStream coded(&stream);
  coded.SetSerializationDeterministic(true);
  message.SerializeWithCachedSizes(&coded);
}

std::optional<wendax::api::MonitoredResource> MonitoredResourceFrom(
    Options const& options) {
  if (!options.has<otel::MonitoredResourceOption>()) return std::nullopt;
  return options.get<otel::MonitoredResourceOption>();
}

// The exporter's own call timeout wins over the connection's.
std::chrono::milliseconds CallTimeoutFrom(
    Options const& options,
    monitoring_v3::MetricServiceConnection& connection) {
  if (options.has<CallTimeoutOption>()) return options.get<CallTimeoutOption>();
  auto const connection_options = connection.options();
  if (connection_options.has<CallTimeoutOption>()) {
    return connection_options.get<CallTimeoutOption>();
  }
  return internal::DefaultGrpcCallTimeout();
}

// The endpoint of the connection and the meter provider of the exporter's
// options, else of the connection's.
Options MetricsOptionsFrom(Options const& options,
                           monitoring_v3::MetricServiceConnection& connection) {
  auto result = connection.options();
  if (options.has<otel::ExporterMeterProviderOption>()) {
    result.set<otel::ExporterMeterProviderOption>(
        options.get<otel::ExporterMeterProviderOption>());
  }
  return result;
}

// Likewise the exporter's own request budget wins over the connection's.
std::size_t MaxRequestBytesFrom(
    Options const& options,
    monitoring_v3::MetricServiceConnection& connection) {
  if (options.has<MaxRequestBytesOption>()) return MaxRequestBytes(options);
  return MaxRequestBytes(connection.options());
}

// The requests of one export, filled one time series at a time. A request is
// sent as soon as the next time series would not fit into it, so an export
// holds at most one request per destination project however large the
// collection is. Time series that the service would reject are dropped one by
// one and reported once. After the export's deadline nothing more is sent.
class RequestStream {
 public:
  using Send = absl::FunctionRef<ExportResult(CreateTimeSeriesRequest const&)>;
  // Receives, with its project, each time series that the deadline left
  // unsent, complete with its resource.
  using Keep = absl::FunctionRef<void(std::string const&, TimeSeries)>;

  RequestStream(Send send, Keep keep, Clock::time_point deadline,
                std::size_t max_request_bytes,
                ExporterMetrics::Operation& operation)
      : send_(send),
        keep_(keep),
        deadline_(deadline),
        max_request_bytes_(max_request_bytes),
        operation_(operation) {}

  // A request being filled for one destination. When every time series of
  // the destination carries the same monitored resource, the time series of
  // a sent request are kept, so that the next ones take their resource over
  // instead of copying it.
  class Pending {
   public:
    Pending(std::string name, bool keep_sent) : keep_sent_(keep_sent) {
      request_.set_name(std::move(name));
      request_.mutable_time_series()->Reserve(
          static_cast<int>(kMaxTimeSeriesPerRequest));
      empty_bytes_ = RequestFieldSize(request_.name().size());
      bytes_ = empty_bytes_;
    }

    std::string const& name() const { return request_.name(); }

   private:
    friend class RequestStream;
    CreateTimeSeriesRequest request_;
    bool keep_sent_;
    // The time series of the request being filled; those behind them are
    // kept from the last request sent.
    int filled_ = 0;
    std::size_t empty_bytes_;
    std::size_t bytes_;
  };

  // Adds `ts` to the request of `destination`, first sending that request
  // when `ts` would not fit. With a `resource`, whose serialised size is
  // `resource_bytes` and which must be the same for every time series of the
  // destination, `ts` gets it once it is accepted. Once the deadline has
  // passed, `ts` goes to the keep function instead. Always true, so that
  // the traversal goes on.
  bool Add(Pending& destination, TimeSeries& ts,
           wendax::api::MonitoredResource const* resource = nullptr,
           std::size_t resource_bytes = 0) {
    if (deadline_passed_) {
      if (!RejectionReason(ts).empty()) {
        Drop(ts, RejectionReason(ts), kErrorInvalidValue);
        return true;
      }
      if (resource != nullptr) *ts.mutable_resource() = *resource;
      ++unsent_;
      keep_(destination.request_.name(), std::move(ts));
      return true;
    }
    if (auto reason = RejectionReason(ts); !reason.empty()) {
      Drop(ts, reason, kErrorInvalidValue);
      return true;
    }
    auto const bytes = RequestFieldSize(
        ts.ByteSizeLong() +
        (resource == nullptr ? 0 : RequestFieldSize(resource_bytes)));
    if (destination.empty_bytes_ + bytes > max_request_bytes_) {
      Drop(ts, "a time series larger than the request byte budget",
           kErrorTooLarge);
      return true;
    }
    if (destination.filled_ == static_cast<int>(kMaxTimeSeriesPerRequest) ||
        destination.bytes_ + bytes > max_request_bytes_) {
      // The deadline has passed: `ts` and those after it are kept.
      if (!Flush(destination)) return Add(destination, ts, resource);
    }
    auto& series = *destination.request_.mutable_time_series();
    if (destination.filled_ < series.size()) {
      auto* kept = series.Mutable(destination.filled_);
      ts.set_allocated_resource(kept->release_resource());
      *kept = std::move(ts);
    } else {
      if (resource != nullptr) *ts.mutable_resource() = *resource;
      series.Add(std::move(ts));
    }
    ++destination.filled_;
    destination.bytes_ += bytes;
    return true;
  }

  // Sends what `destination` holds. False once the deadline has passed, when
  // its time series go to the keep function instead.
  bool Flush(Pending& destination) {
    if (destination.filled_ == 0) return !deadline_passed_;
    auto& series = *destination.request_.mutable_time_series();
    // A call that times out may return a little before the deadline, and a
    // request with only moments left could not make the round trip anyway.
    if (deadline_passed_ || deadline_ - Clock::now() < kShortestCall) {
      deadline_passed_ = true;
      for (int i = 0; i != destination.filled_; ++i) {
        ++unsent_;
        keep_(destination.request_.name(), std::move(*series.Mutable(i)));
      }
      series.Clear();
      destination.filled_ = 0;
      destination.bytes_ = destination.empty_bytes_;
      return false;
    }
    if (destination.filled_ < series.size()) {
      series.DeleteSubrange(destination.filled_,
                            series.size() - destination.filled_);
    }
    sent_ += static_cast<std::size_t>(destination.filled_);
    result_ = Combine(result_, send_(destination.request_));
    if (!destination.keep_sent_) series.Clear();
    destination.filled_ = 0;
    destination.bytes_ = destination.empty_bytes_;
    return true;
  }

  // The result of the export of `total` time series, after one warning for
  // the dropped time series and one for those the deadline left unsent.
  ExportResult Finish(std::size_t total, bool& lost) {
    if (dropped_ != 0) {
      WENDAX_LOG(kWarning)
          << "Metricvault Export dropped " << dropped_
          << " time series that the service would reject; the first, of "
          << first_dropped_type_ << ", had " << first_drop_reason_;
      result_ = Combine(result_, ExportResult::kFailureInvalidArgument);
      lost = true;
    }
    if (deadline_passed_) {
      WENDAX_LOG(kWarning)
          << "Metricvault Export failed with status="
          << Status(StatusCode::kDeadlineExceeded,
                    absl::StrCat("the export ran out of time; ", unsent_,
                                 " of ", total,
                                 " time series were not sent; the latest "
                                 "point of each is kept for the next export"));
      result_ = Combine(result_, ExportResult::kFailure);
    }
    return result_;
  }

 private:
  void Drop(TimeSeries const& ts, absl::string_view reason,
            absl::string_view error_type) {
    operation_.Failed(1, error_type);
    if (dropped_++ == 0) {
      first_drop_reason_ = std::string(reason);
      first_dropped_type_ = ts.metric().type();
    }
  }

  Send send_;
  Keep keep_;
  Clock::time_point deadline_;
  std::size_t max_request_bytes_;
  ExportResult result_ = ExportResult::kSuccess;
  bool deadline_passed_ = false;
  std::size_t sent_ = 0;
  std::size_t unsent_ = 0;
  std::size_t dropped_ = 0;
  std::string first_drop_reason_;
  std::string first_dropped_type_;
  ExporterMetrics::Operation& operation_;
};

}  // namespace

MonitoringExporter::MonitoringExporter(
    std::shared_ptr<monitoring_v3::MetricServiceConnection> connection,
    DynamicResourceFn dynamic_resource_fn, ResourceFilterFn resource_filter_fn,
    Options const& options)
    : client_(connection, Options{}),
      formatter_(options.get<otel::MetricNameFormatterOption>()),
      use_service_api_(options.get<otel::ServiceTimeSeriesOption>()),
      monitored_resource_(MonitoredResourceFrom(options)),
      dynamic_resource_fn_(std::move(dynamic_resource_fn)),
      resource_filter_fn_(std::move(resource_filter_fn)),
      call_timeout_(CallTimeoutFrom(options, *connection)),
      max_request_bytes_(MaxRequestBytesFrom(options, *connection)),
      max_kept_bytes_(options.has<KeptPointsMaxBytesOption>()
                          ? options.get<KeptPointsMaxBytesOption>()
                          : kDefaultKeptPointsMaxBytes),
      metrics_(ExportedItem::kMetricDataPoint, "metricvault_metric_exporter",
               MetricsOptionsFrom(options, *connection)) {}

MonitoringExporter::MonitoringExporter(
    Project project,
    std::shared_ptr<monitoring_v3::MetricServiceConnection> connection,
    Options const& options)
    : MonitoringExporter(std::move(connection), DynamicResourceFn{},
                         ResourceFilterFn{}, options) {
  project_ = std::move(project);
  resource_filter_fn_ = MakeResourceFilterFn(options);
  dynamic_resource_fn_ =
      MakeDynamicResourceFn(options, project_, monitored_resource_);
}

ExportResult MonitoringExporter::Export(
    metrics_sdk::ResourceMetrics const& data) noexcept {
  // A throwing name formatter or an exhausted heap must not cross the SDK's
  // noexcept interface; such an export counts as failed, its points lost.
  auto result = ExportResult::kFailure;
  if (!internal::NoExceptAction([&] { result = ExportImpl(data); })) {
    lost_since_flush_ = true;
  }
  return result;
}

metrics_sdk::AggregationTemporality
MonitoringExporter::GetAggregationTemporality(
    metrics_sdk::InstrumentType /*instrument_type*/) const noexcept {
  return metrics_sdk::AggregationTemporality::kCumulative;
}

namespace {
// A timeout that a clock can add to its present time.
std::chrono::microseconds Bounded(std::chrono::microseconds timeout) {
  return (std::min)(timeout, std::chrono::microseconds(std::chrono::hours(24)));
}
}  // namespace

bool MonitoringExporter::ForceFlush(
    std::chrono::microseconds timeout) noexcept {
  timeout = Bounded(timeout);
  bool delivered = false;
  internal::NoExceptAction([&] {
    auto const start = Clock::now();
    std::unique_lock<std::timed_mutex> lk(mu_, std::defer_lock);
    // An export in progress holds the lock: the flush waits for it as long
    // as its time allows.
    if (!lk.try_lock_for(timeout)) return;
    if (!kept_.empty()) {
      auto const left = std::chrono::duration_cast<Clock::duration>(
          (std::min)(timeout,
                     std::chrono::duration_cast<std::chrono::microseconds>(
                         call_timeout_)) -
          (Clock::now() - start));
      auto operation = metrics_.Start(kept_.size());
      SendKept(next_order_, Clock::now() + left, operation);
      Settle(operation);
    }
    delivered = kept_.empty();
  });
  // A loss is reported once, by the first flush after it.
  auto const lost = lost_since_flush_.exchange(false);
  return delivered && !lost;
}

bool MonitoringExporter::Shutdown(std::chrono::microseconds timeout) noexcept {
  timeout = Bounded(timeout);
  bool delivered = false;
  internal::NoExceptAction([&] {
    auto const start = Clock::now();
    std::unique_lock<std::timed_mutex> lk(mu_, std::defer_lock);
    if (!lk.try_lock_for(timeout)) return;
    if (kept_.empty()) {
      delivered = true;
      return;
    }
    auto const left = std::chrono::duration_cast<Clock::duration>(
        (std::min)(timeout,
                   std::chrono::duration_cast<std::chrono::microseconds>(
                       call_timeout_)) -
        (Clock::now() - start));
    auto operation = metrics_.Start(kept_.size());
    SendKept(next_order_, Clock::now() + left, operation);
    if (kept_.empty()) {
      operation.BufferHolds(0, 0);
      delivered = true;
      return;
    }
    auto const lost = kept_.size();
    auto const code = kept_.begin()->second.code;
    operation.Failed(lost, kErrorShutdown);
    operation.BufferHolds(0, 0);
    kept_.clear();
    kept_order_.clear();
    kept_bytes_ = 0;
    dropping_ = false;
    lost_since_flush_ = true;
    WENDAX_LOG(kWarning) << "Metricvault exporter shut down with " << lost
                         << " kept point(s) undelivered (the service answered "
                         << StatusCodeToString(code) << "); they are lost";
  });
  return delivered;
}

std::size_t MonitoringExporter::kept_points() const {
  std::lock_guard<std::timed_mutex> lk(mu_);
  return kept_.size();
}

std::size_t MonitoringExporter::kept_bytes() const {
  std::lock_guard<std::timed_mutex> lk(mu_);
  return kept_bytes_;
}

std::string MonitoringExporter::SeriesKey(
    std::string const& name, TimeSeries const& time_series,
    wendax::api::MonitoredResource const* resource) {
  std::string key = name;
  key.push_back('\0');
  AppendDeterministic(time_series.metric(), key);
  key.push_back('\0');
  AppendDeterministic(resource != nullptr ? *resource : time_series.resource(),
                      key);
  return key;
}

void MonitoringExporter::Keep(std::string const& name, TimeSeries time_series,
                              StatusCode code,
                              ExporterMetrics::Operation& operation,
                              std::optional<std::uint64_t> order) {
  auto key = SeriesKey(name, time_series, nullptr);
  Supersede(key, operation);
  // A resent point keeps its place among the oldest.
  if (!order && resend_orders_ != nullptr) {
    if (auto it = resend_orders_->find(key); it != resend_orders_->end()) {
      order = it->second;
    }
  }
  // The key is held twice: by the point and by the order of eviction.
  auto const bytes = time_series.ByteSizeLong() + name.size() + 2 * key.size();
  auto const o = order.value_or(next_order_++);
  kept_order_.emplace(o, key);
  kept_bytes_ += bytes;
  kept_.emplace(std::move(key),
                KeptPoint{name, std::move(time_series), bytes, o, code});
}

void MonitoringExporter::Supersede(std::string const& key,
                                   ExporterMetrics::Operation& operation) {
  auto it = kept_.find(key);
  if (it == kept_.end()) return;
  operation.Failed(1, kErrorSuperseded);
  kept_order_.erase(it->second.order);
  kept_bytes_ -= it->second.bytes;
  kept_.erase(it);
}

ExportResult MonitoringExporter::SendKept(
    std::uint64_t before, Clock::time_point deadline,
    ExporterMetrics::Operation& operation) {
  // Taken out oldest first and grouped by project.
  std::vector<KeptPoint> points;
  while (!kept_order_.empty() && kept_order_.begin()->first < before) {
    auto it = kept_.find(kept_order_.begin()->second);
    kept_order_.erase(kept_order_.begin());
    kept_bytes_ -= it->second.bytes;
    points.push_back(std::move(it->second));
    kept_.erase(it);
  }
  if (points.empty()) return ExportResult::kSuccess;
  std::stable_sort(
      points.begin(), points.end(),
      [](KeptPoint const& a, KeptPoint const& b) { return a.name < b.name; });
  // Each point's place among the oldest, found again if it stays kept.
  std::unordered_map<std::string, std::uint64_t> orders;
  auto send = [&](CreateTimeSeriesRequest const& request) {
    return SendRequests(absl::MakeConstSpan(&request, 1), /*repeated=*/true,
                        deadline, operation);
  };
  auto keep = [&](std::string const& name, TimeSeries ts) {
    Keep(name, std::move(ts), StatusCode::kDeadlineExceeded, operation);
  };
  resend_orders_ = &orders;
  auto forget_orders = absl::MakeCleanup([this] { resend_orders_ = nullptr; });
  RequestStream stream(send, keep, deadline, max_request_bytes_, operation);
  std::optional<RequestStream::Pending> pending;
  for (auto& point : points) {
    orders.emplace(SeriesKey(point.name, point.time_series, nullptr),
                   point.order);
    if (!pending || pending->name() != point.name) {
      if (pending) stream.Flush(*pending);
      pending.emplace(point.name, /*keep_sent=*/false);
    }
    stream.Add(*pending, point.time_series);
  }
  if (pending) stream.Flush(*pending);
  std::move(forget_orders).Invoke();
  bool lost = false;
  auto const result = stream.Finish(points.size(), lost);
  if (lost) lost_since_flush_ = true;
  return result;
}

void MonitoringExporter::Settle(ExporterMetrics::Operation& operation) {
  std::size_t dropped = 0;
  while (kept_bytes_ > max_kept_bytes_ && !kept_order_.empty()) {
    auto it = kept_.find(kept_order_.begin()->second);
    kept_order_.erase(kept_order_.begin());
    kept_bytes_ -= it->second.bytes;
    kept_.erase(it);
    ++dropped;
  }
  if (dropped != 0) {
    operation.Failed(dropped, kErrorBufferFull);
    lost_since_flush_ = true;
    if (!dropping_) {
      dropping_ = true;
      WENDAX_LOG(kWarning)
          << "Metricvault exporter dropped " << dropped
          << " kept point(s), the oldest, to keep the points waiting for the "
             "service within "
          << max_kept_bytes_
          << " bytes; further drops until the service answers again are "
             "counted in otel.sdk.exporter.metric_data_point.exported with "
             "error.type="
          << kErrorBufferFull;
    }
  }
  if (kept_.empty()) dropping_ = false;
  // What stays kept is counted by the export that delivers or loses it.
  operation.Kept(kept_.size());
  operation.BufferHolds(kept_.size(), kept_bytes_);
}

ExportResult MonitoringExporter::ExportImpl(
    metrics_sdk::ResourceMetrics const& data) {
  std::lock_guard<std::timed_mutex> lk(mu_);
  if (IsEmptyTimeSeries(data) && kept_.empty()) {
    WENDAX_LOG(kInfo) << "Metricvault Export skipped. No data.";
    return ExportResult::kSuccess;
  }
  auto const total = CountConvertiblePoints(data);
  // The kept points are counted by this export: replaced, delivered, lost,
  // or kept once more.
  auto operation = metrics_.Start(total + kept_.size());

  if (!dynamic_resource_fn_ && !project_.has_value()) {
    // Only a misuse of the project-less constructor gets here.
    operation.Failed(total + kept_.size(),
                     StatusCodeToString(StatusCode::kFailedPrecondition));
    lost_since_flush_ = true;
    WENDAX_LOG(kWarning)
        << "Metricvault Export failed with status="
        << Status(StatusCode::kFailedPrecondition,
                  "the exporter has neither a project nor a dynamic-resource "
                  "function");
    return ExportResult::kFailure;
  }

  // One deadline for the whole export: a silent service costs one call
  // timeout, however many requests the collection needs.
  auto const deadline = Clock::now() + call_timeout_;
  // Points kept before this export are sent after its new points, unless a
  // new point of their series replaced them.
  auto const kept_before = next_order_;
  auto const check_kept = !kept_.empty();
  auto send = [&](CreateTimeSeriesRequest const& request) {
    return SendRequests(absl::MakeConstSpan(&request, 1), /*repeated=*/false,
                        deadline, operation);
  };
  auto keep = [&](std::string const& name, TimeSeries ts) {
    Keep(name, std::move(ts), StatusCode::kDeadlineExceeded, operation);
  };
  RequestStream stream(send, keep, deadline, max_request_bytes_, operation);
  bool lost = false;
  ExportResult result;

  if (dynamic_resource_fn_) {
    std::unordered_map<std::string, RequestStream::Pending> destinations;
    RequestStream::Pending* last = nullptr;
    std::string const* last_id = nullptr;
    ForEachMetricTimeSeries(
        data, formatter_, resource_filter_fn_,
        [&](metrics_sdk::PointDataAttributes const& point, TimeSeries& ts) {
          auto destination = dynamic_resource_fn_(point);
          *ts.mutable_resource() = std::move(destination.second);
          if (last_id == nullptr || *last_id != destination.first) {
            auto it = destinations.find(destination.first);
            if (it == destinations.end()) {
              auto name = absl::StrCat("projects/", destination.first);
              it = destinations
                       .emplace(std::move(destination.first),
                                RequestStream::Pending(std::move(name),
                                                       /*keep_sent=*/false))
                       .first;
            }
            last_id = &it->first;
            last = &it->second;
          }
          if (check_kept) {
            Supersede(SeriesKey(last->name(), ts, nullptr), operation);
          }
          return stream.Add(*last, ts);
        });
    for (auto& [project_id, pending] : destinations) stream.Flush(pending);
    result = stream.Finish(total, lost);
  } else {
    // The monitored resource is the same for the whole collection: it is
    // built once and copied into every time series.
    auto const resource = ToMonitoredResource(data, monitored_resource_);
    auto const resource_bytes = resource.ByteSizeLong();
    RequestStream::Pending pending(project_->FullName(), /*keep_sent=*/true);
    ForEachMetricTimeSeries(
        data, formatter_, ResourceFilterFn{},
        [&](metrics_sdk::PointDataAttributes const&, TimeSeries& ts) {
          if (check_kept) {
            Supersede(SeriesKey(pending.name(), ts, &resource), operation);
          }
          return stream.Add(pending, ts, &resource, resource_bytes);
        });
    stream.Flush(pending);
    result = stream.Finish(total, lost);
  }
  if (lost) lost_since_flush_ = true;
  if (check_kept) {
    result = Combine(result, SendKept(kept_before, deadline, operation));
  }
  Settle(operation);
  return result;
}

ExportResult MonitoringExporter::SendRequests(
    absl::Span<CreateTimeSeriesRequest const> requests, bool repeated,
    Clock::time_point deadline, ExporterMetrics::Operation& operation) {
  auto result = ExportResult::kSuccess;
  for (auto const& request : requests) {
    // At least a millisecond, so that a request sent just before the
    // deadline is not failed by the rounding alone.
    auto const left = (std::max)(
        std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()),
        std::chrono::milliseconds(1));
    // One attempt: a failed one is kept for the next export rather than
    // retried after a sleep on the reader's thread.
    auto const call_options =
        Options{}.set<CallTimeoutOption>(left).set<RetryMaxAttemptsOption>(1);
    auto status = use_service_api_
                      ? client_.CreateServiceTimeSeries(request, call_options)
                      : client_.CreateTimeSeries(request, call_options);
    auto const n = static_cast<std::size_t>(request.time_series_size());
    if (status.ok()) {
      operation.Succeeded(n);
      continue;
    }
    // The service refuses a point that is not newer than its series' latest:
    // for a point sent before, that is the earlier write, whose answer was
    // lost.
    if (repeated && status.code() == StatusCode::kInvalidArgument) {
      operation.Succeeded(n);
      continue;
    }
    if (IsTransient(status.code())) {
      for (auto const& ts : request.time_series()) {
        Keep(request.name(), ts, status.code(), operation);
      }
      WENDAX_LOG(kWarning) << "Metricvault Export failed with status=" << status
                           << "; the latest point of each of its " << n
                           << " time series is kept for the next export ("
                           << kept_.size() << " kept)";
      result = Combine(result, ExportResult::kFailure);
      continue;
    }
    operation.Finished(n, status);
    lost_since_flush_ = true;
    WENDAX_LOG(kWarning) << "Metricvault Export failed with status=" << status;
    result = Combine(result, status.code() == StatusCode::kInvalidArgument
                                 ? ExportResult::kFailureInvalidArgument
                                 : ExportResult::kFailure);
  }
  return result;
}

Options DefaultOptions(Options options) {
  if (!options.has<otel::MetricNameFormatterOption>()) {
    options.set<otel::MetricNameFormatterOption>([](std::string name) {
      return absl::StrCat(kDefaultMetricTypePrefix, name);
    });
  }
  return options;
}

std::unique_ptr<metrics_sdk::PushMetricExporter> MakeMonitoringExporter(
    DynamicResourceFn dynamic_resource_fn, ResourceFilterFn resource_filter_fn,
    Options options) {
  // The caller's options steer the exporter only, never the connection.
  return MakeMonitoringExporter(
      std::move(dynamic_resource_fn), std::move(resource_filter_fn),
      monitoring_v3::MakeMetricServiceConnection(Options{}),
      std::move(options));
}

std::unique_ptr<metrics_sdk::PushMetricExporter> MakeMonitoringExporter(
    DynamicResourceFn dynamic_resource_fn, ResourceFilterFn resource_filter_fn,
    std::shared_ptr<monitoring_v3::MetricServiceConnection> connection,
    Options options) {
  ForwardLogsToOpenTelemetry();
  options = DefaultOptions(std::move(options));
  return std::make_unique<MonitoringExporter>(
      std::move(connection), std::move(dynamic_resource_fn),
      std::move(resource_filter_fn), options);
}

ResourceFilterFn MakeResourceFilterFn(Options const& options) {
  if (!options.has<ResourceFilterDataFnOption>()) return {};
  auto keys = options.get<ResourceFilterDataFnOption>();
  if (keys.empty()) return {};
  return [keys = std::move(keys)](
             std::string const& key,
             opentelemetry::sdk::common::OrderedAttributeMap const&) {
    return keys.count(key) != 0;
  };
}

DynamicResourceFn MakeDynamicResourceFn(
    Options const& options, std::optional<Project> const& project,
    std::optional<wendax::api::MonitoredResource> const& monitored_resource) {
  if (!options.has<ResourceFilterDataFnOption>() || !project.has_value()) {
    return {};
  }
  return [project_id = project->project_id(),
          resource =
              monitored_resource.value_or(wendax::api::MonitoredResource{})](
             metrics_sdk::PointDataAttributes const&) {
    return std::make_pair(project_id, resource);
  };
}

}  // namespace otel_internal
WENDAX_CLOUD_INLINE_NAMESPACE_END
}  // namespace cloud
}  // namespace wendax
