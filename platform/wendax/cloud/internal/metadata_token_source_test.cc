// Tests of the metadata server's token source.
#include "wendax/cloud/internal/metadata_token_source.h"
#include <gmock/gmock.h>
#include <string>
#include "wendax/cloud/testing_util/refusing_port.h"
#include "wendax/cloud/testing_util/scoped_environment.h"
#include "wendax/cloud/testing_util/status_matchers.h"
#include "wendax/cloud/testing_util/token_server.h"

namespace wendax {
namespace cloud {
WENDAX_CLOUD_INLINE_NAMESPACE_BEGIN
namespace internal {
namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;
using ::wendax::cloud::testing_util::ScopedEnvironment;
using ::wendax::cloud::testing_util::StatusIs;
using ::wendax::cloud::testing_util::TokenServer;
using Clock = std::chrono::system_clock;

std::unique_ptr<TokenSource> SourceFor(std::string const& host) {
  return MakeMetadataTokenSource("http://" + host,
                                 rest_internal::MakeDefaultRestClient("", {}));
}

TEST(MetadataTokenSource, AsksWithTheMetadataHeaderAndNoProxy) {
  ScopedEnvironment proxy("http_proxy", "http://127.0.0.1:1");
  TokenServer server;
  auto const before = Clock::now();
  auto token = SourceFor(server.host())
                   ->Fetch(Clock::now() + std::chrono::seconds(30), {});
  ASSERT_TRUE(token) << token.status();
  EXPECT_EQ(token->token, "md-token-1");
  EXPECT_GE(token->expiration, before + std::chrono::seconds(3600));
  ASSERT_EQ(server.requests(), 1);
  EXPECT_EQ(server.seen()[0].path, kMetadataTokenPath);
}

TEST(MetadataTokenSource, FailuresSayWhatWasLookedForAndHowToFixIt) {
  TokenServer server;
  struct Case {
    std::string name;
    int status;
    std::string body;
    std::string expected;
  };
  std::vector<Case> const cases = {
      {"server error", 500, "{}", "HTTP 500"},
      {"not JSON", 200, "<html>", "no JSON object"},
      {"zero lifetime", 200, R"({"access_token":"t","expires_in":0})",
       "a lifetime of 0 s"},
      {"oversized body", 200, std::string(100 * 1024, ' '),
       "a body larger than the limit"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE("case: " + c.name);
    server.SetAnswer(c.status, c.body);
    EXPECT_THAT(
        SourceFor(server.host())
            ->Fetch(Clock::now() + std::chrono::seconds(30), {}),
        StatusIs(StatusCode::kUnauthenticated,
                 AllOf(HasSubstr("no credentials found"),
                       HasSubstr("WENDAX_APPLICATION_CREDENTIALS"),
                       HasSubstr(server.host()), HasSubstr(c.expected))));
  }
}

TEST(MetadataTokenSource, UnreachableServerFailsAtOnce) {
  testing_util::RefusingPort port;
  auto const host = port.endpoint();
  EXPECT_THAT(
      SourceFor(host)->Fetch(Clock::now() + std::chrono::seconds(30), {}),
      StatusIs(StatusCode::kUnauthenticated,
               AllOf(HasSubstr("no credentials found"),
                     HasSubstr("could not be reached"),
                     HasSubstr("WENDAX_PLAINTEXT=1"))));
  // A deadline already past asks nothing.
  EXPECT_THAT(SourceFor(host)->Fetch(Clock::now(), {}),
              StatusIs(StatusCode::kDeadlineExceeded));
}

}  // namespace
}  // namespace internal
WENDAX_CLOUD_INLINE_NAMESPACE_END
}  // namespace cloud
}  // namespace wendax
