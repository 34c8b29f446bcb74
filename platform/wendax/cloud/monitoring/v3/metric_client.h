// The client of the platform's monitoring service: writes time series.
#ifndef WENDAX_CLOUD_MONITORING_V3_METRIC_CLIENT_H_
#define WENDAX_CLOUD_MONITORING_V3_METRIC_CLIENT_H_

#include <memory>
#include "wendax/cloud/monitoring/v3/metric_connection.h"
#include "wendax/cloud/options.h"
#include "wendax/cloud/status.h"
#include "wendax/cloud/version.h"
#include "wendax/monitoring/v3/metric_service.pb.h"

namespace wendax {
namespace cloud {
WENDAX_CLOUD_INLINE_NAMESPACE_BEGIN
namespace monitoring_v3 {

// Calls the monitoring service through a (shared) connection. The options of
// a call are its own `opts`, then the client's, then the connection's: a
// per-call `CallTimeoutOption` wins. Copies share the connection; a client is
// as thread-safe as its connection.
class MetricServiceClient {
 public:
  explicit MetricServiceClient(
      std::shared_ptr<MetricServiceConnection> connection, Options opts = {});

  // Writes time series of user-defined and workload metrics.
  Status CreateTimeSeries(
      wendax::monitoring::v3::CreateTimeSeriesRequest const& request,
      Options opts = {});

  // Writes time series of the platform's service metrics.
  Status CreateServiceTimeSeries(
      wendax::monitoring::v3::CreateTimeSeriesRequest const& request,
      Options opts = {});

 private:
  std::shared_ptr<MetricServiceConnection> connection_;
  Options options_;
};

}  // namespace monitoring_v3
WENDAX_CLOUD_INLINE_NAMESPACE_END
}  // namespace cloud
}  // namespace wendax

#endif  // WENDAX_CLOUD_MONITORING_V3_METRIC_CLIENT_H_
