// Tests of the final status of a retry loop that gave up.
#include "wendax/cloud/internal/retry_loop_helpers.h"
#include <gmock/gmock.h>
#include "wendax/cloud/testing_util/status_matchers.h"

namespace wendax {
namespace cloud {
WENDAX_CLOUD_INLINE_NAMESPACE_BEGIN
namespace internal {
namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using ::wendax::cloud::testing_util::StatusIs;

TEST(RetryLoopErrorTest, Exhausted) {
  ErrorInfo const info("R", "D", {{"k", "v"}});
  auto const s =
      RetryLoopError(Status(StatusCode::kUnavailable, "try later", info),
                     "QueryMetadataServer", true);
  EXPECT_THAT(s, StatusIs(StatusCode::kUnavailable,
                          AllOf(StartsWith("Retry policy exhausted in "
                                           "QueryMetadataServer"),
                                HasSubstr("try later"))));
  EXPECT_EQ(s.error_info(), info);
}

TEST(RetryLoopErrorTest, Permanent) {
  auto const s = RetryLoopError(Status(StatusCode::kNotFound, "no such thing"),
                                "Lookup", false);
  EXPECT_THAT(s, StatusIs(StatusCode::kNotFound,
                          AllOf(StartsWith("Permanent error in Lookup"),
                                HasSubstr("no such thing"))));
}

TEST(RetryLoopErrorTest, NoAttemptMade) {
  // A loop whose policy was exhausted before the first attempt has only an
  // OK status to report; the result must still be an error.
  auto const s = RetryLoopError(Status(), "Lookup", true);
  EXPECT_THAT(s, StatusIs(StatusCode::kDeadlineExceeded, HasSubstr("Lookup")));
}

}  // namespace
}  // namespace internal
WENDAX_CLOUD_INLINE_NAMESPACE_END
}  // namespace cloud
}  // namespace wendax
