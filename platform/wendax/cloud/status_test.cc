// Tests of status codes and statuses.
#include "wendax/cloud/status.h"
#include <gmock/gmock.h>
#include <sstream>
#include <string>

namespace wendax {
namespace cloud {
// Pins down the numbers and names of the status codes, the rule that OK carries nothing else,
// equality, and the exact printed text. Print runs a value through its stream operator, and the
// table-driven tests compare the result with a literal, so a change of format in the operators
// shows up here. The tests share no state and can run in any order.
WENDAX_CLOUD_INLINE_NAMESPACE_BEGIN
namespace {

// Works for both StatusCode and Status, since each has its own operator<<.
template <typename T>
std::string Print(T const& value) {
  std::ostringstream os;
  os << value;
  return os.str();
}

// Numbers are written out beside the enumerators, so that reordering or renumbering the enum fails
// here even when the names still agree.
TEST(StatusCodeTest, NumberingAndNames) {
  struct Case {
    StatusCode code;
    int number;
    std::string name;
  } const cases[] = {
      {StatusCode::kOk, 0, "OK"},
      {StatusCode::kCancelled, 1, "CANCELLED"},
      {StatusCode::kUnknown, 2, "UNKNOWN"},
      {StatusCode::kInvalidArgument, 3, "INVALID_ARGUMENT"},
      {StatusCode::kDeadlineExceeded, 4, "DEADLINE_EXCEEDED"},
      {StatusCode::kNotFound, 5, "NOT_FOUND"},
      {StatusCode::kAlreadyExists, 6, "ALREADY_EXISTS"},
      {StatusCode::kPermissionDenied, 7, "PERMISSION_DENIED"},
      {StatusCode::kResourceExhausted, 8, "RESOURCE_EXHAUSTED"},
      {StatusCode::kFailedPrecondition, 9, "FAILED_PRECONDITION"},
      {StatusCode::kAborted, 10, "ABORTED"},
      {StatusCode::kOutOfRange, 11, "OUT_OF_RANGE"},
      {StatusCode::kUnimplemented, 12, "UNIMPLEMENTED"},
      {StatusCode::kInternal, 13, "INTERNAL"},
      {StatusCode::kUnavailable, 14, "UNAVAILABLE"},
      {StatusCode::kDataLoss, 15, "DATA_LOSS"},
      {StatusCode::kUnauthenticated, 16, "UNAUTHENTICATED"},
  };
  for (auto const& c : cases) {
    // Adds the name of the case to a failure message, as the expectations below are on the same
    // lines for each entry.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(static_cast<int>(c.code), c.number);
    EXPECT_EQ(StatusCodeToString(c.code), c.name);
    EXPECT_EQ(Print(c.code), c.name);
  }
  // The cast is well defined because an enum class has int as its underlying type; 42 matches no
  // enumerator and so reaches the fallback text.
  EXPECT_EQ(StatusCodeToString(static_cast<StatusCode>(42)),
            "UNEXPECTED_STATUS_CODE=42");
}

TEST(StatusTest, DefaultIsOk) {
  Status const s;
  EXPECT_TRUE(s.ok());
  EXPECT_EQ(s.code(), StatusCode::kOk);
  EXPECT_EQ(s.message(), "");
  // A status built from the OK code alone must equal the default-constructed one.
  EXPECT_EQ(s, Status(StatusCode::kOk));
  EXPECT_EQ(Print(s), "OK");
}

TEST(StatusTest, OkDropsMessageAndDetails) {
  // Both a message and details are passed in, to show that the constructor clears each of them for
  // OK.
  Status const s(StatusCode::kOk, "ignored", ErrorInfo("r", "d", {}));
  EXPECT_TRUE(s.ok());
  EXPECT_EQ(s.message(), "");
  EXPECT_EQ(s.error_info(), ErrorInfo());
  EXPECT_EQ(s, Status());
}

TEST(StatusTest, ErrorKeepsEverything) {
  // The reason, the domain and the metadata are all filled in, so losing any one of them would
  // fail a check below.
  ErrorInfo const info("REASON", "example.com", {{"k", "v"}});
  Status const s(StatusCode::kNotFound, "no such thing", info);
  EXPECT_FALSE(s.ok());
  EXPECT_EQ(s.code(), StatusCode::kNotFound);
  EXPECT_EQ(s.message(), "no such thing");
  EXPECT_EQ(s.error_info(), info);
  EXPECT_EQ(s.error_info().reason(), "REASON");
  EXPECT_EQ(s.error_info().domain(), "example.com");
  EXPECT_THAT(s.error_info().metadata(),
              ::testing::UnorderedElementsAre(::testing::Pair("k", "v")));
}

TEST(StatusTest, Equality) {
  // Each unequal status below differs from this one in a single part: the code, the message or the
  // details. An equality operator that skipped one part would fail exactly one of them.
  Status const a(StatusCode::kUnavailable, "try again");
  EXPECT_EQ(a, Status(StatusCode::kUnavailable, "try again"));
  EXPECT_NE(a, Status(StatusCode::kInternal, "try again"));
  EXPECT_NE(a, Status(StatusCode::kUnavailable, "other"));
  EXPECT_NE(
      a, Status(StatusCode::kUnavailable, "try again", ErrorInfo("r", "", {})));
}

// Covers the separator after an empty message, details with only a reason, and metadata given as
// zeta, alpha but expected as alpha, zeta, which shows the sorting.
TEST(StatusTest, Printing) {
  struct Case {
    std::string name;
    Status status;
    std::string expected;
  } const cases[] = {
      {"message only", Status(StatusCode::kInvalidArgument, "bad"),
       "INVALID_ARGUMENT: bad"},
      {"empty message", Status(StatusCode::kInternal), "INTERNAL: "},
      {"details, metadata sorted",
       Status(StatusCode::kPermissionDenied, "denied",
              ErrorInfo("NO_ACCESS", "example.com",
                        {{"zeta", "1"}, {"alpha", "2"}})),
       "PERMISSION_DENIED: denied error_info={reason=NO_ACCESS, "
       "domain=example.com, metadata={alpha=2, zeta=1}}"},
      {"reason only", Status(StatusCode::kAborted, "m", ErrorInfo("R", "", {})),
       "ABORTED: m error_info={reason=R, domain=, metadata={}}"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Print(c.status), c.expected);
  }
}

}  // namespace
WENDAX_CLOUD_INLINE_NAMESPACE_END
}  // namespace cloud
}  // namespace wendax
