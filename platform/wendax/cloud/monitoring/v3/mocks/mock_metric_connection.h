// A GoogleMock connection to the monitoring service, for tests of code that
// sends time series through a `MetricServiceClient`.
#ifndef WENDAX_CLOUD_MONITORING_V3_MOCKS_MOCK_METRIC_CONNECTION_H_
#define WENDAX_CLOUD_MONITORING_V3_MOCKS_MOCK_METRIC_CONNECTION_H_

#include <gmock/gmock.h>
#include "wendax/cloud/monitoring/v3/metric_connection.h"
#include "wendax/cloud/status.h"
#include "wendax/cloud/version.h"
#include "wendax/monitoring/v3/metric_service.pb.h"

namespace wendax {
namespace cloud {
WENDAX_CLOUD_INLINE_NAMESPACE_BEGIN
namespace monitoring_v3_mocks {

class MockMetricServiceConnection
    : public monitoring_v3::MetricServiceConnection {
 public:
  MOCK_METHOD(Status, CreateTimeSeries,
              (wendax::monitoring::v3::CreateTimeSeriesRequest const&),
              (override));
  MOCK_METHOD(Status, CreateServiceTimeSeries,
              (wendax::monitoring::v3::CreateTimeSeriesRequest const&),
              (override));
};

}  // namespace monitoring_v3_mocks
WENDAX_CLOUD_INLINE_NAMESPACE_END
}  // namespace cloud
}  // namespace wendax

#endif  // WENDAX_CLOUD_MONITORING_V3_MOCKS_MOCK_METRIC_CONNECTION_H_
