#include "wendax/cloud/internal/grpc_status.h"
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace wendax {
namespace cloud {
WENDAX_CLOUD_INLINE_NAMESPACE_BEGIN
namespace internal {
namespace {

TEST(GrpcStatus, OkStaysOk) {
  auto const status = MakeStatusFromRpcError(grpc::Status::OK);
  EXPECT_TRUE(status.ok());
  EXPECT_EQ(status, Status{});
}

TEST(GrpcStatus, EveryCanonicalCodeKeepsItsNumberAndMessage) {
  struct Case {
    grpc::StatusCode grpc_code;
    StatusCode expected;
  };
  std::vector<Case> const cases = {
      {grpc::StatusCode::CANCELLED, StatusCode::kCancelled},
      {grpc::StatusCode::UNKNOWN, StatusCode::kUnknown},
      {grpc::StatusCode::INVALID_ARGUMENT, StatusCode::kInvalidArgument},
      {grpc::StatusCode::DEADLINE_EXCEEDED, StatusCode::kDeadlineExceeded},
      {grpc::StatusCode::NOT_FOUND, StatusCode::kNotFound},
      {grpc::StatusCode::ALREADY_EXISTS, StatusCode::kAlreadyExists},
      {grpc::StatusCode::PERMISSION_DENIED, StatusCode::kPermissionDenied},
      {grpc::StatusCode::RESOURCE_EXHAUSTED, StatusCode::kResourceExhausted},
      {grpc::StatusCode::FAILED_PRECONDITION, StatusCode::kFailedPrecondition},
      {grpc::StatusCode::ABORTED, StatusCode::kAborted},
      {grpc::StatusCode::OUT_OF_RANGE, StatusCode::kOutOfRange},
      {grpc::StatusCode::UNIMPLEMENTED, StatusCode::kUnimplemented},
      {grpc::StatusCode::INTERNAL, StatusCode::kInternal},
      {grpc::StatusCode::UNAVAILABLE, StatusCode::kUnavailable},
      {grpc::StatusCode::DATA_LOSS, StatusCode::kDataLoss},
      {grpc::StatusCode::UNAUTHENTICATED, StatusCode::kUnauthenticated},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE("code " + StatusCodeToString(c.expected));
    std::string const message = "message of " + StatusCodeToString(c.expected);
    auto const status =
        MakeStatusFromRpcError(grpc::Status(c.grpc_code, message));
    EXPECT_EQ(status.code(), c.expected);
    EXPECT_EQ(static_cast<int>(status.code()), static_cast<int>(c.grpc_code));
    EXPECT_EQ(status.message(), message);
  }
}

TEST(GrpcStatus, CodeOutsideTheCanonicalRangeIsUnknown) {
  auto const status = MakeStatusFromRpcError(
      grpc::Status(static_cast<grpc::StatusCode>(20), "odd code"));
  EXPECT_EQ(status.code(), StatusCode::kUnknown);
  EXPECT_EQ(status.message(), "odd code");
}

}  // namespace
}  // namespace internal
WENDAX_CLOUD_INLINE_NAMESPACE_END
}  // namespace cloud
}  // namespace wendax
