// Tests of the status short-hands.
#include "wendax/cloud/internal/make_status.h"
#include <gmock/gmock.h>
#include <string>

namespace wendax {
namespace cloud {
WENDAX_CLOUD_INLINE_NAMESPACE_BEGIN
namespace internal {
namespace {

TEST(MakeStatusTest, CodesMessagesAndDetails) {
  struct Case {
    char const* name;
    Status (*make)(std::string, ErrorInfo);
    StatusCode code;
  } const cases[] = {
      {"NotFoundError", NotFoundError, StatusCode::kNotFound},
      {"UnavailableError", UnavailableError, StatusCode::kUnavailable},
      {"InvalidArgumentError", InvalidArgumentError,
       StatusCode::kInvalidArgument},
      {"InternalError", InternalError, StatusCode::kInternal},
      {"DeadlineExceededError", DeadlineExceededError,
       StatusCode::kDeadlineExceeded},
      {"UnknownError", UnknownError, StatusCode::kUnknown},
  };
  ErrorInfo const info("REASON", "example.com", {{"key", "value"}});
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    auto const s = c.make("the message", info);
    EXPECT_EQ(s.code(), c.code);
    EXPECT_EQ(s.message(), "the message");
    EXPECT_EQ(s.error_info(), info);
  }
}

TEST(MakeStatusTest, DetailsDefaultToEmpty) {
  auto const s = NotFoundError("response headers do not match expectation.");
  EXPECT_EQ(s, Status(StatusCode::kNotFound,
                      "response headers do not match expectation."));
  EXPECT_EQ(s.error_info(), ErrorInfo());
}

}  // namespace
}  // namespace internal
WENDAX_CLOUD_INLINE_NAMESPACE_END
}  // namespace cloud
}  // namespace wendax
