// Tests of service-account keys: parsing key files, signing assertions and the
// token exchange.
#include "wendax/cloud/internal/service_account.h"
#include <gmock/gmock.h>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>
#include "absl/strings/escaping.h"
#include "absl/strings/str_split.h"
#include "wendax/cloud/testing_util/scoped_environment.h"
#include "wendax/cloud/testing_util/status_matchers.h"
#include "wendax/cloud/testing_util/test_keys.h"
#include "wendax/cloud/testing_util/token_server.h"

namespace wendax {
namespace cloud {
WENDAX_CLOUD_INLINE_NAMESPACE_BEGIN
namespace internal {
namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Not;
using ::wendax::cloud::testing_util::MakeEcKeyPem;
using ::wendax::cloud::testing_util::MakeRsaKeyPem;
using ::wendax::cloud::testing_util::MakeServiceAccountJson;
using ::wendax::cloud::testing_util::ScopedEnvironment;
using ::wendax::cloud::testing_util::StatusIs;
using ::wendax::cloud::testing_util::TokenServer;
using ::wendax::cloud::testing_util::VerifyRs256;
using Clock = std::chrono::system_clock;

std::string const& RsaKey() {
  static auto const* const kKey = new std::string(MakeRsaKeyPem());
  return *kKey;
}

nlohmann::json DecodePart(std::string const& part) {
  std::string decoded;
  EXPECT_TRUE(absl::WebSafeBase64Unescape(part, &decoded)) << part;
  return nlohmann::json::parse(decoded);
}

TEST(ServiceAccountKey, ParsesAKeyFile) {
  auto key = ParseServiceAccountKey(
      MakeServiceAccountJson(RsaKey(), "https://oauth.wendax.cloud/token"),
      "the key file k.json");
  ASSERT_TRUE(key) << key.status();
  EXPECT_EQ(key->client_email, "exporter@test-project.wendax.cloud");
  EXPECT_EQ(key->private_key_id, "test-key-id");
  EXPECT_EQ(key->token_uri, "https://oauth.wendax.cloud/token");
  EXPECT_EQ(key->project_id, "test-project");
}

TEST(ServiceAccountKey, RefusesMalformedFilesNamingThemNotTheirContents) {
  auto valid = nlohmann::json::parse(
      MakeServiceAccountJson(RsaKey(), "https://oauth.wendax.cloud/token"));
  auto with = [&valid](char const* field, nlohmann::json value) {
    auto copy = valid;
    if (value.is_null()) {
      copy.erase(field);
    } else {
      copy[field] = std::move(value);
    }
    return copy.dump();
  };
  struct Case {
    std::string name;
    std::string contents;
    std::string expected;
  };
  std::vector<Case> const cases = {
      {"empty", "", "not a JSON object"},
      {"not JSON", "-----BEGIN PRIVATE KEY-----", "not a JSON object"},
      {"cut short", valid.dump().substr(0, 200), "not a JSON object"},
      {"another type", with("type", "authorized_user"),
       "\"type\" is not \"service_account\""},
      {"no e-mail", with("client_email", nullptr), "\"client_email\""},
      {"key id not a string", with("private_key_id", 7), "\"private_key_id\""},
      {"no key", with("private_key", ""), "\"private_key\""},
      {"no token_uri", with("token_uri", nullptr), "\"token_uri\""},
      {"key not PEM", with("private_key", "MIIEvQIBADANBg"),
       "not an unencrypted PEM RSA key"},
      {"EC key", with("private_key", MakeEcKeyPem()),
       "not an unencrypted PEM RSA key"},
      {"token_uri over http elsewhere",
       with("token_uri", "http://oauth.wendax.cloud/token"),
       "sent only over https"},
      {"token_uri with another scheme", with("token_uri", "ftp://x/token"),
       "sent only over https"},
      {"token_uri with user information",
       with("token_uri", "http://127.0.0.1@evil.example/token"),
       "sent only over https"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE("case: " + c.name);
    EXPECT_THAT(
        ParseServiceAccountKey(c.contents, "the key file k.json"),
        StatusIs(StatusCode::kUnauthenticated,
                 AllOf(HasSubstr("the key file k.json"), HasSubstr(c.expected),
                       Not(HasSubstr("BEGIN PRIVATE KEY")))));
  }
}

TEST(ServiceAccountKey, AssertionsGoToHttpsOrLoopbackOnly) {
  for (auto const* uri :
       {"https://oauth.wendax.cloud/token", "http://127.0.0.1:8080/token",
        "http://127.9.9.9/token", "http://[::1]:9/token",
        "http://localhost:1/token", "HTTPS://oauth.wendax.cloud/token"}) {
    EXPECT_TRUE(CheckTokenUri(uri).ok()) << uri;
  }
  for (auto const* uri :
       {"http://10.0.0.1/token", "http://128.0.0.1/token", "http://[::2]/t",
        "http://localhost.evil.example/t", "https://", "oauth.wendax.cloud"}) {
    EXPECT_THAT(CheckTokenUri(uri), StatusIs(StatusCode::kInvalidArgument))
        << uri;
  }
}

TEST(JwtAssertion, IsSignedRs256WithTheExpectedClaims) {
  auto key = ParseServiceAccountKey(
      MakeServiceAccountJson(RsaKey(), "https://oauth.wendax.cloud/token"),
      "k");
  ASSERT_TRUE(key) << key.status();
  auto const now = Clock::time_point(std::chrono::seconds(1700000000));
  auto assertion = MakeJwtAssertion(*key, now);
  ASSERT_TRUE(assertion) << assertion.status();

  std::vector<std::string> parts = absl::StrSplit(*assertion, '.');
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(DecodePart(parts[0]),
            nlohmann::json(
                {{"alg", "RS256"}, {"typ", "JWT"}, {"kid", "test-key-id"}}));
  EXPECT_EQ(
      DecodePart(parts[1]),
      nlohmann::json({{"iss", "exporter@test-project.wendax.cloud"},
                      {"scope", "https://www.wendax.cloud/auth/cloud-platform"},
                      {"aud", "https://oauth.wendax.cloud/token"},
                      {"iat", 1700000000},
                      {"exp", 1700003600}}));
  std::string signature;
  ASSERT_TRUE(absl::WebSafeBase64Unescape(parts[2], &signature));
  EXPECT_TRUE(VerifyRs256(RsaKey(), parts[0] + "." + parts[1], signature));
  // Another key's signature does not verify: the check is real.
  EXPECT_FALSE(
      VerifyRs256(MakeRsaKeyPem(), parts[0] + "." + parts[1], signature));
}

TEST(ServiceAccountTokenSource, ExchangesAnAssertionAtTheTokenUri) {
  // A loopback token_uri is reached directly, whatever proxy is set.
  ScopedEnvironment proxy("http_proxy", "http://127.0.0.1:1");
  TokenServer server;
  auto key = ParseServiceAccountKey(
      MakeServiceAccountJson(RsaKey(), server.token_uri()), "k");
  ASSERT_TRUE(key) << key.status();
  auto source = MakeServiceAccountTokenSource(
      *key, rest_internal::MakeDefaultRestClient("", {}));
  auto const before = Clock::now();
  auto token = source->Fetch(Clock::now() + std::chrono::seconds(30), {});
  ASSERT_TRUE(token) << token.status();
  EXPECT_EQ(token->token, "sa-token-1");
  EXPECT_GE(token->expiration, before + std::chrono::seconds(3600));

  auto const seen = server.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/token");
  EXPECT_THAT(seen[0].body,
              HasSubstr("grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%"
                        "3Ajwt-bearer&assertion="));
  auto const assertion =
      seen[0].body.substr(seen[0].body.find("assertion=") + 10);
  std::vector<std::string> parts = absl::StrSplit(assertion, '.');
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(DecodePart(parts[1])["aud"], server.token_uri());
}

TEST(ServiceAccountTokenSource, RefusalsNameTheAccountAndTheEndpoint) {
  TokenServer server;
  server.SetAnswer(400, R"({"error":"invalid_grant"})");
  auto key = ParseServiceAccountKey(
      MakeServiceAccountJson(RsaKey(), server.token_uri()), "k");
  ASSERT_TRUE(key) << key.status();
  auto source = MakeServiceAccountTokenSource(
      *key, rest_internal::MakeDefaultRestClient("", {}));
  EXPECT_THAT(
      source->Fetch(Clock::now() + std::chrono::seconds(30), {}),
      StatusIs(StatusCode::kUnauthenticated,
               AllOf(HasSubstr("exporter@test-project.wendax.cloud"),
                     HasSubstr(server.token_uri()), HasSubstr("HTTP 400"),
                     HasSubstr("invalid_grant"))));
}

}  // namespace
}  // namespace internal
WENDAX_CLOUD_INLINE_NAMESPACE_END
}  // namespace cloud
}  // namespace wendax
