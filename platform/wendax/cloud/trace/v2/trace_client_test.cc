// Tests of the tracing service client over a mock connection.
#include "wendax/cloud/trace/v2/trace_client.h"
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <chrono>
#include <memory>
#include <string>
#include "wendax/cloud/common_options.h"
#include "wendax/cloud/internal/grpc_call_options.h"
#include "wendax/cloud/testing_util/status_matchers.h"
#include "wendax/cloud/trace/v2/mocks/mock_trace_connection.h"

namespace wendax {
namespace cloud {
// Checks what the client adds on top of its connection: passing the request and status through,
// and merging options from three levels. A mock connection stands in for the service, so no
// channel is made. The client reads the connection's options while it is constructed, so the
// mock's expectations are set before that.
WENDAX_CLOUD_INLINE_NAMESPACE_BEGIN
namespace trace_v2 {
namespace {

namespace v2 = ::wendax::devtools::spanvault::v2;
using std::chrono::milliseconds;
using ::testing::Property;
using ::testing::Return;
using ::wendax::cloud::testing_util::IsOk;
using ::wendax::cloud::testing_util::StatusIs;
using ::wendax::cloud::trace_v2_mocks::MockTraceServiceConnection;

TEST(TraceClient, ForwardsTheRequestAndReturnsTheStatus) {
  auto mock = std::make_shared<MockTraceServiceConnection>();
  // WillOnce also checks that the options are read a single time: the client merges them in its
  // constructor and reuses the result for both calls.
  EXPECT_CALL(*mock, options).WillOnce(Return(Options{}));
  EXPECT_CALL(*mock, BatchWriteSpans(Property(&v2::BatchWriteSpansRequest::name,
                                              "projects/p")))
      .WillOnce(Return(Status()))
      .WillOnce(Return(Status(StatusCode::kUnavailable, "try again")));

  TraceServiceClient client(mock);
  v2::BatchWriteSpansRequest request;
  request.set_name("projects/p");
  EXPECT_THAT(client.BatchWriteSpans(request), IsOk());
  EXPECT_THAT(client.BatchWriteSpans(request),
              StatusIs(StatusCode::kUnavailable, "try again"));
}

TEST(TraceClient, CallOptionsOverClientOptionsOverConnectionOptions) {
  auto mock = std::make_shared<MockTraceServiceConnection>();
  EXPECT_CALL(*mock, options)
      .WillOnce(Return(Options{}
                           .set<EndpointOption>("connection:1")
                           .set<CallTimeoutOption>(milliseconds(1))));
  std::vector<Options> seen;
  EXPECT_CALL(*mock, BatchWriteSpans)
      .Times(2)
      .WillRepeatedly([&](v2::BatchWriteSpansRequest const&) {
        // The call's options are in effect only while the operation runs, so they are copied here
        // for the checks after the calls.
        seen.push_back(internal::CurrentCallOptions());
        return Status();
      });

  TraceServiceClient client(mock,
                            Options{}
                                .set<CallTimeoutOption>(milliseconds(2))
                                .set<UserAgentProductsOption>({"client/1"}));
  EXPECT_THAT(client.BatchWriteSpans({}), IsOk());
  EXPECT_THAT(client.BatchWriteSpans(
                  {}, Options{}.set<CallTimeoutOption>(milliseconds(3))),
              IsOk());
  // Both calls have returned, so their option scopes must have ended and left no timeout behind on
  // this thread.
  EXPECT_FALSE(internal::CurrentCallOptions().has<CallTimeoutOption>());

  ASSERT_EQ(seen.size(), 2);
  // The connection says 1 ms and the client 2 ms, so the first call sees 2; the second brings its
  // own 3 ms, which wins.
  EXPECT_EQ(seen[0].get<CallTimeoutOption>(), milliseconds(2));
  EXPECT_EQ(seen[1].get<CallTimeoutOption>(), milliseconds(3));
  // Merging also fills gaps: the endpoint comes from the connection alone and the product from the
  // client alone, and both reach each call.
  for (auto const& o : seen) {
    EXPECT_EQ(o.get<EndpointOption>(), "connection:1");
    EXPECT_EQ(o.get<UserAgentProductsOption>(),
              std::vector<std::string>{"client/1"});
  }
}

// The base connection can be used as it is: its options are empty and its operation answers
// kUnimplemented.
TEST(TraceClient, UnimplementedByDefault) {
  TraceServiceClient client(std::make_shared<TraceServiceConnection>());
  EXPECT_THAT(client.BatchWriteSpans({}), StatusIs(StatusCode::kUnimplemented));
}

}  // namespace
}  // namespace trace_v2
WENDAX_CLOUD_INLINE_NAMESPACE_END
}  // namespace cloud
}  // namespace wendax
