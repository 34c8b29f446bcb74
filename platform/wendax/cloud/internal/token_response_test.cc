// Tests of reading token endpoints' answers: well-formed, malformed and HTTP
// errors.
#include "wendax/cloud/internal/token_response.h"
#include <gmock/gmock.h>
#include <string>
#include <vector>
#include "wendax/cloud/internal/rest_options.h"
#include "wendax/cloud/testing_util/status_matchers.h"

namespace wendax {
namespace cloud {
// Exercises the parsing, the response reading and the request options without a network: bodies
// are passed as strings, and responses are either buffered in memory or replaced by an error
// Status. The parsing tests cover accepted answers and then a table of refused ones, and the later
// tests cover HTTP, size and transport failures and the deadline arithmetic. A recognisable token
// text is planted in many of the bodies, so that the tests can also assert that it does not turn
// up in an error message.
WENDAX_CLOUD_INLINE_NAMESPACE_BEGIN
namespace internal {
namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Not;
using ::wendax::cloud::testing_util::StatusIs;
using Clock = std::chrono::system_clock;

// Nothing connects to this address; it is passed as the endpoint's name and looked for in the
// refusals' messages.
constexpr char kEndpoint[] = "http://127.0.0.1:1/token";
// Must not occur in any fixed message text, or the checks for its absence would fail for the wrong
// reason.
constexpr char kSecret[] = "ya29.secret-token-text";

TEST(ParseTokenResponse, AcceptsAWellFormedAnswer) {
  // Taken once, so that the expected expiration can be compared exactly.
  auto const now = Clock::now();
  auto token =
      ParseTokenResponse(std::string(R"({"access_token":")") + kSecret +
                             R"(","expires_in":3599,"token_type":"Bearer"})",
                         kEndpoint, now);
  // An assertion rather than an expectation, because the lines below dereference the result.
  ASSERT_TRUE(token) << token.status();
  EXPECT_EQ(token->token, kSecret);
  EXPECT_EQ(token->expiration, now + std::chrono::seconds(3599));
  // The type is optional, and compared without case.
  EXPECT_TRUE(ParseTokenResponse(
      R"({"access_token":"t","expires_in":1,"token_type":"bearer"})", kEndpoint,
      now));
  // 86400 s is exactly the 24 hours allowed, and the 1 s above is the shortest lifetime; the next
  // test refuses 0 and 86401.
  EXPECT_TRUE(ParseTokenResponse(R"({"access_token":"t","expires_in":86400})",
                                 kEndpoint, now));
}

TEST(ParseTokenResponse, RefusesMalformedAnswersWithoutQuotingThem) {
  // The name labels a failure, the body is parsed, and the last field is a part of the message
  // that identifies which check refused it.
  struct Case {
    std::string name;
    std::string body;
    std::string expected;
  };
  // A bare member without braces, so that each lifetime or type case can wrap it and append the
  // field under test. These cases get past the token checks and fail on what follows.
  auto const token = std::string(R"("access_token":")") + kSecret + R"(")";
  // An empty token shares its message with one holding a line break. The huge lifetime is 2^64 -
  // 1, which fits an unsigned integer but not a signed one; its case expects just the allowed
  // range, not the number reported.
  std::vector<Case> const cases = {
      {"empty", "", "no JSON object"},
      {"not JSON", std::string(kSecret) + " {", "no JSON object"},
      {"an array", "[1]", "no JSON object"},
      {"no token", R"({"expires_in":3600})", "no access_token"},
      {"token not a string", R"({"access_token":5,"expires_in":3600})",
       "no access_token"},
      {"empty token", R"({"access_token":"","expires_in":3600})",
       "characters that a header cannot carry"},
      {"line break in the token",
       R"({"access_token":"a\r\nx-evil: 1","expires_in":3600})",
       "characters that a header cannot carry"},
      {"no lifetime", "{" + token + "}", "no whole number of seconds"},
      {"lifetime as text", "{" + token + R"(,"expires_in":"3600"})",
       "no whole number of seconds"},
      {"fractional lifetime", "{" + token + R"(,"expires_in":3.5})",
       "no whole number of seconds"},
      {"zero lifetime", "{" + token + R"(,"expires_in":0})",
       "a lifetime of 0 s"},
      {"negative lifetime", "{" + token + R"(,"expires_in":-5})",
       "a lifetime of -5 s"},
      {"absurd lifetime", "{" + token + R"(,"expires_in":86401})",
       "a lifetime of 86401 s"},
      {"huge lifetime", "{" + token + R"(,"expires_in":18446744073709551615})",
       "it must be from 1 s"},
      {"another type", "{" + token + R"(,"expires_in":60,"token_type":"MAC"})",
       "token_type other than Bearer"},
  };
  for (auto const& c : cases) {
    // All cases fail on the same source line, so the trace is what tells them apart.
    SCOPED_TRACE("case: " + c.name);
    EXPECT_THAT(ParseTokenResponse(c.body, kEndpoint, Clock::now()),
                StatusIs(StatusCode::kUnauthenticated,
                         AllOf(HasSubstr(kEndpoint), HasSubstr(c.expected),
                               Not(HasSubstr(kSecret)))));
  }
}

TEST(ReadTokenResponse, HttpErrorsNameTheCodeAndAShortReasonOnly) {
  auto const now = Clock::now();
  // The secret sits in "error_description", next to the "error" text that may be shown, which
  // proves that the rest of the body stays out of the message.
  EXPECT_THAT(
      ReadTokenResponse(rest_internal::MakeBufferedRestResponse(
                            400, {},
                            std::string(R"({"error":"invalid_grant",)") +
                                R"("error_description":")" + kSecret + "\"}"),
                        kEndpoint, now),
      StatusIs(StatusCode::kUnauthenticated,
               AllOf(HasSubstr("HTTP 400"), HasSubstr("invalid_grant"),
                     Not(HasSubstr(kSecret)))));
  // The body is 65537 bytes, one over the limit. The code is 200, so the refusal comes from
  // reading the body and not from the HTTP status.
  EXPECT_THAT(
      ReadTokenResponse(
          rest_internal::MakeBufferedRestResponse(
              200, {}, std::string(kMaxTokenResponseBytes + 1, ' ')),
          kEndpoint, now),
      StatusIs(StatusCode::kUnauthenticated, HasSubstr("could not be read")));
  // An Unavailable error changes its code to Unauthenticated, but the transport's own text
  // survives in the message.
  EXPECT_THAT(
      ReadTokenResponse(Status(StatusCode::kUnavailable, "connection refused"),
                        kEndpoint, now),
      StatusIs(StatusCode::kUnauthenticated,
               AllOf(HasSubstr("could not be reached"),
                     HasSubstr("connection refused"))));
}

TEST(TokenRequestOptions, BoundsTheRequestByTheDeadline) {
  auto const now = Clock::now();
  // Deadline and current time derive from the same instant, so exactly 1500 ms are left however
  // slowly the test runs.
  auto options =
      TokenRequestOptions(now + std::chrono::milliseconds(1500), now, true);
  ASSERT_TRUE(options) << options.status();
  EXPECT_EQ(options->get<rest_internal::RestTimeoutOption>(),
            std::chrono::milliseconds(1500));
  // Both expectations hold only while the default timeouts are at least 1500 ms; a shorter default
  // would win the minimum.
  EXPECT_EQ(options->get<rest_internal::RestConnectTimeoutOption>(),
            std::chrono::milliseconds(1500));
  EXPECT_EQ(options->get<rest_internal::RestMaxResponseBytesOption>(),
            kMaxTokenResponseBytes);
  EXPECT_TRUE(options->get<rest_internal::RestNoProxyOption>());
  // A deadline equal to the current time leaves 0 ms, which already counts as passed.
  EXPECT_THAT(TokenRequestOptions(now, now, false),
              StatusIs(StatusCode::kDeadlineExceeded));
}

}  // namespace
}  // namespace internal
WENDAX_CLOUD_INLINE_NAMESPACE_END
}  // namespace cloud
}  // namespace wendax
