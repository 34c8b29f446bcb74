// The connection of the monitoring service client: one virtual operation per
// RPC, so that tests can stand in for the service, and the factory of the
// real gRPC connection.
#ifndef WENDAX_CLOUD_MONITORING_V3_METRIC_CONNECTION_H_
#define WENDAX_CLOUD_MONITORING_V3_METRIC_CONNECTION_H_

#include <memory>
#include "wendax/cloud/options.h"
#include "wendax/cloud/status.h"
#include "wendax/cloud/version.h"
#include "wendax/monitoring/v3/metric_service.pb.h"

namespace wendax {
namespace cloud {
WENDAX_CLOUD_INLINE_NAMESPACE_BEGIN
namespace monitoring_v3 {

// Sends the monitoring service's requests. The options of a call made through
// a `MetricServiceClient` are in effect while the operation runs. Operations
// that a subclass does not override fail with UNIMPLEMENTED. Implementations
// are safe to call from several threads at once.
class MetricServiceConnection {
 public:
  virtual ~MetricServiceConnection();

  // The options the connection was made with, completed by its defaults.
  virtual Options options() { return Options{}; }

  virtual Status CreateTimeSeries(
      wendax::monitoring::v3::CreateTimeSeriesRequest const& request);

  virtual Status CreateServiceTimeSeries(
      wendax::monitoring::v3::CreateTimeSeriesRequest const& request);
};

// A connection to the monitoring service over gRPC. Understands
// `EndpointOption` (default "metricvault.wendax.cloud:443"),
// `CredentialsOption` (default: `MakeDefaultCredentials()`, one per
// connection), `GrpcCredentialOption` (wins when set; no token is added),
// `CaCertFileOption`, `CallTimeoutOption` (default 30 s),
// `UserAgentProductsOption`, `CompressionOption` (default none) and the retry
// options of `wendax/cloud/retry_options.h` (default 5 attempts); it reads no
// environment variable. A call that fails with UNAVAILABLE is retried within
// its deadline; the status of a failed call names the attempts it made. Does
// not block: the channel connects on the first call, and each attempt
// fetches its access token within the call's deadline.
std::shared_ptr<MetricServiceConnection> MakeMetricServiceConnection(
    Options options = {});

}  // namespace monitoring_v3
WENDAX_CLOUD_INLINE_NAMESPACE_END
}  // namespace cloud
}  // namespace wendax

#endif  // WENDAX_CLOUD_MONITORING_V3_METRIC_CONNECTION_H_
