// Tests of the monitoring service client over a mock connection.
#include "wendax/cloud/monitoring/v3/metric_client.h"
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <chrono>
#include <memory>
#include "wendax/cloud/common_options.h"
#include "wendax/cloud/internal/grpc_call_options.h"
#include "wendax/cloud/monitoring/v3/mocks/mock_metric_connection.h"
#include "wendax/cloud/testing_util/status_matchers.h"

namespace wendax {
namespace cloud {
// Drives MetricServiceClient over a mock connection to check two things: that each write goes to
// the connection's method of the same name and its status comes back unchanged, and that the
// connection sees the right options while it runs. The last test uses the plain base connection
// instead of a mock.
WENDAX_CLOUD_INLINE_NAMESPACE_BEGIN
namespace monitoring_v3 {
namespace {

namespace v3 = ::wendax::monitoring::v3;
using std::chrono::milliseconds;
using ::testing::Property;
using ::testing::Return;
using ::wendax::cloud::testing_util::IsOk;
using ::wendax::cloud::testing_util::StatusIs;

// The client also asks its connection for the connection's options.
class MockMetricServiceConnection
    : public monitoring_v3_mocks::MockMetricServiceConnection {
 public:
  MOCK_METHOD(Options, options, (), (override));
};

TEST(MetricClient, EachOperationReachesItsOwnConnectionOperation) {
  auto mock = std::make_shared<MockMetricServiceConnection>();
  // WillOnce holds for the whole test: the client asks for these options in its constructor and
  // not again for each call.
  EXPECT_CALL(*mock, options).WillOnce(Return(Options{}));
  auto const named = Property(&v3::CreateTimeSeriesRequest::name, "projects/p");
  // Both operations take the same request, so the different results are what would reveal a mix-up
  // between them.
  EXPECT_CALL(*mock, CreateTimeSeries(named))
      .WillOnce(Return(Status(StatusCode::kInvalidArgument, "bad series")));
  EXPECT_CALL(*mock, CreateServiceTimeSeries(named)).WillOnce(Return(Status()));

  MetricServiceClient client(mock);
  v3::CreateTimeSeriesRequest request;
  request.set_name("projects/p");
  EXPECT_THAT(client.CreateTimeSeries(request),
              StatusIs(StatusCode::kInvalidArgument, "bad series"));
  EXPECT_THAT(client.CreateServiceTimeSeries(request), IsOk());
}

TEST(MetricClient, PerCallTimeoutWinsOverClientAndConnection) {
  auto mock = std::make_shared<MockMetricServiceConnection>();
  EXPECT_CALL(*mock, options)
      .WillOnce(Return(Options{}.set<CallTimeoutOption>(milliseconds(1))));
  std::vector<milliseconds> seen;
  // Reads the options from inside the connection's method, the place where a real connection looks
  // them up.
  auto record = [&](v3::CreateTimeSeriesRequest const&) {
    seen.push_back(internal::CurrentCallOptions().get<CallTimeoutOption>());
    return Status();
  };
  EXPECT_CALL(*mock, CreateTimeSeries).Times(2).WillRepeatedly(record);
  EXPECT_CALL(*mock, CreateServiceTimeSeries).Times(2).WillRepeatedly(record);

  MetricServiceClient client(mock);
  auto const call = Options{}.set<CallTimeoutOption>(milliseconds(3));
  EXPECT_THAT(client.CreateTimeSeries({}), IsOk());
  EXPECT_THAT(client.CreateTimeSeries({}, call), IsOk());
  EXPECT_THAT(client.CreateServiceTimeSeries({}), IsOk());
  EXPECT_THAT(client.CreateServiceTimeSeries({}, call), IsOk());
  // The third call sees 1 ms again after the second used 3 ms, so the options of one call do not
  // leak into the next.
  EXPECT_THAT(seen, ::testing::ElementsAre(milliseconds(1), milliseconds(3),
                                           milliseconds(1), milliseconds(3)));
}

TEST(MetricClient, UnimplementedByDefault) {
  // The base class can be used as it is: its operations answer kUnimplemented until a subclass
  // overrides them.
  MetricServiceClient client(std::make_shared<MetricServiceConnection>());
  EXPECT_THAT(client.CreateTimeSeries({}),
              StatusIs(StatusCode::kUnimplemented));
  EXPECT_THAT(client.CreateServiceTimeSeries({}),
              StatusIs(StatusCode::kUnimplemented));
}

}  // namespace
}  // namespace monitoring_v3
WENDAX_CLOUD_INLINE_NAMESPACE_END
}  // namespace cloud
}  // namespace wendax
