// The monitoring service client: each call made through its connection with
// merged options.
#include "wendax/cloud/monitoring/v3/metric_client.h"
#include <utility>
#include "wendax/cloud/internal/grpc_call_options.h"

namespace wendax {
namespace cloud {
// Forwards each write to the shared connection while a scoped object holds the options of the
// call. The client's options are merged with the connection's once, at construction, so a call
// only merges its own on top.
WENDAX_CLOUD_INLINE_NAMESPACE_BEGIN
namespace monitoring_v3 {

// connection_ is declared before options_ and so is set first; the options are read through it
// because the parameter has been moved from.
MetricServiceClient::MetricServiceClient(
    std::shared_ptr<MetricServiceConnection> connection, Options opts)
    : connection_(std::move(connection)),
      options_(internal::MergeGrpcOptions(std::move(opts),
                                          connection_->options())) {}

Status MetricServiceClient::CreateTimeSeries(
    wendax::monitoring::v3::CreateTimeSeriesRequest const& request,
    Options opts) {
  // Must live until the connection's method returns, as the connection reads these options during
  // the call.
  internal::ScopedCallOptions scope(
      internal::MergeGrpcOptions(std::move(opts), options_));
  return connection_->CreateTimeSeries(request);
}

Status MetricServiceClient::CreateServiceTimeSeries(
    wendax::monitoring::v3::CreateTimeSeriesRequest const& request,
    Options opts) {
  internal::ScopedCallOptions scope(
      internal::MergeGrpcOptions(std::move(opts), options_));
  return connection_->CreateServiceTimeSeries(request);
}

}  // namespace monitoring_v3
WENDAX_CLOUD_INLINE_NAMESPACE_END
}  // namespace cloud
}  // namespace wendax
