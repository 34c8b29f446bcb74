#include "wendax/cloud/opentelemetry/internal/monitoring_exporter.h"
#include <utility>
#include "absl/strings/str_cat.h"
#include "wendax/cloud/internal/noexcept_action.h"
#include "wendax/cloud/log.h"
#include "wendax/cloud/opentelemetry/monitoring_exporter.h"
#include "wendax/cloud/status.h"

namespace wendax {
namespace cloud {
WENDAX_CLOUD_INLINE_NAMESPACE_BEGIN
namespace otel_internal {
namespace {

namespace metrics_sdk = ::opentelemetry::sdk::metrics;
using ::opentelemetry::sdk::common::ExportResult;
using ::wendax::monitoring::v3::CreateTimeSeriesRequest;

// The domain of user-defined workload metrics.
constexpr char kDefaultMetricTypePrefix[] = "workload.wendax.cloud/";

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

std::optional<wendax::api::MonitoredResource> MonitoredResourceFrom(
    Options const& options) {
  if (!options.has<otel::MonitoredResourceOption>()) return std::nullopt;
  return options.get<otel::MonitoredResourceOption>();
}

}  // namespace

MonitoringExporter::MonitoringExporter(
    std::shared_ptr<monitoring_v3::MetricServiceConnection> connection,
    DynamicResourceFn dynamic_resource_fn, ResourceFilterFn resource_filter_fn,
    Options const& options)
    : client_(std::move(connection), Options{}),
      formatter_(options.get<otel::MetricNameFormatterOption>()),
      use_service_api_(options.get<otel::ServiceTimeSeriesOption>()),
      monitored_resource_(MonitoredResourceFrom(options)),
      dynamic_resource_fn_(std::move(dynamic_resource_fn)),
      resource_filter_fn_(std::move(resource_filter_fn)) {}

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
  // noexcept interface; such an export counts as failed.
  auto result = ExportResult::kFailure;
  internal::NoExceptAction([&] { result = ExportImpl(data); });
  return result;
}

metrics_sdk::AggregationTemporality
MonitoringExporter::GetAggregationTemporality(
    metrics_sdk::InstrumentType /*instrument_type*/) const noexcept {
  return metrics_sdk::AggregationTemporality::kCumulative;
}

bool MonitoringExporter::ForceFlush(
    std::chrono::microseconds /*timeout*/) noexcept {
  return true;
}

bool MonitoringExporter::Shutdown(
    std::chrono::microseconds /*timeout*/) noexcept {
  return true;
}

ExportResult MonitoringExporter::ExportImpl(
    metrics_sdk::ResourceMetrics const& data) {
  if (IsEmptyTimeSeries(data)) {
    WENDAX_LOG(kInfo) << "Metricvault Export skipped. No data.";
    return ExportResult::kSuccess;
  }

  if (dynamic_resource_fn_) {
    auto groups = ToTimeSeriesWithResources(
        data, formatter_, resource_filter_fn_, dynamic_resource_fn_);
    auto result = ExportResult::kSuccess;
    for (auto& [project_id, time_series] : groups) {
      auto requests = ToRequests(absl::StrCat("projects/", project_id),
                                 std::move(time_series));
      result = Combine(result, SendRequests(requests));
    }
    return result;
  }

  if (!project_.has_value()) {
    // Only a misuse of the project-less constructor gets here.
    WENDAX_LOG(kWarning)
        << "Metricvault Export failed with status="
        << Status(StatusCode::kFailedPrecondition,
                  "the exporter has neither a project nor a dynamic-resource "
                  "function");
    return ExportResult::kFailure;
  }

  auto time_series = ToTimeSeries(data, formatter_);
  auto resource = ToMonitoredResource(data, monitored_resource_);
  auto requests =
      ToRequests(project_->FullName(), resource, std::move(time_series));
  return SendRequests(requests);
}

ExportResult MonitoringExporter::SendRequests(
    std::vector<CreateTimeSeriesRequest> const& requests) {
  auto result = ExportResult::kSuccess;
  for (auto const& request : requests) {
    auto status = use_service_api_
                      ? client_.CreateServiceTimeSeries(request, Options{})
                      : client_.CreateTimeSeries(request, Options{});
    if (status.ok()) continue;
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
