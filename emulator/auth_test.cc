// Tests of the emulator's authorization server: the JWT-bearer exchange, issued
// tokens and the checks of bearer tokens.
#include "emulator/auth.h"
#include <gmock/gmock.h>
#include <google/protobuf/empty.pb.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <httplib.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>
#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include "absl/strings/escaping.h"
#include "absl/strings/str_cat.h"
#include "emulator/emulator.h"
#include "emulator/summary.h"
#include "wendax/cloud/testing_util/status_matchers.h"
#include "wendax/devtools/spanvault/v2/tracing.grpc.pb.h"
#include "wendax/iam/v3/policy_bindings_service.grpc.pb.h"
#include "wendax/monitoring/v3/metric_service.grpc.pb.h"

namespace wendax {
namespace cloud {
WENDAX_CLOUD_INLINE_NAMESPACE_BEGIN
namespace emulator {
namespace {

namespace v2 = ::wendax::devtools::spanvault::v2;
namespace v3 = ::wendax::monitoring::v3;
namespace iam = ::wendax::iam::v3;
using ::testing::AllOf;
using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::Not;
using ::wendax::cloud::testing_util::IsOk;
using ::wendax::cloud::testing_util::StatusIs;

// Every refusal case but one sends this grant type. The "other grant" case pairs
// "client_credentials" with an assertion that is otherwise valid, so only the type can cause that
// refusal.
auto constexpr kJwtBearer = "urn:ietf:params:oauth:grant-type:jwt-bearer";
// The tests on Fixture never connect to this address. It is the text that the key file carries and
// that an assertion's aud must equal; the "other audience" case differs from it only in the port.
auto constexpr kTokenUri = "http://127.0.0.1:1/token";

// Frees the key on every way out of a test, including the early return of a failed ASSERT.
struct PKeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using PKeyPtr = std::unique_ptr<EVP_PKEY, PKeyFree>;

// Returns null when the PEM text cannot be read as a private key. The BIO reads the string's own
// memory without copying it, so it is freed before the string can go away; the parsed key does not
// depend on either.
PKeyPtr ParseKey(std::string const& pem) {
  auto* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  PKeyPtr key(PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr));
  BIO_free(bio);
  return key;
}

// JWT parts carry no '=' padding, and this absl function leaves it out.
std::string Base64Url(std::string const& text) {
  return absl::WebSafeBase64Escape(text);
}

// An RS256 JWT, signed here with OpenSSL as a client of the token endpoint
// would.
std::string SignJwt(nlohmann::json const& header, nlohmann::json const& claims,
                    EVP_PKEY* key) {
  // The signature covers the encoded text, not the JSON, so exactly these bytes are signed and
  // then sent.
  auto const input =
      absl::StrCat(Base64Url(header.dump()), ".", Base64Url(claims.dump()));
  auto* ctx = EVP_MD_CTX_new();
  std::size_t size = 0;
  EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key);
  // With a null buffer this call only reports how many bytes a signature may need, which sizes the
  // string for the second call.
  EVP_DigestSign(ctx, nullptr, &size,
                 reinterpret_cast<unsigned char const*>(input.data()),
                 input.size());
  std::string signature(size, '\0');
  EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(signature.data()), &size,
                 reinterpret_cast<unsigned char const*>(input.data()),
                 input.size());
  EVP_MD_CTX_free(ctx);
  // The second call sets size to the bytes really written; a longer string would put stray zero
  // bytes into the encoded signature.
  signature.resize(size);
  return absl::StrCat(input, ".", Base64Url(signature));
}

// An authority whose clock the test moves, with its key file parsed.
struct Fixture {
  // The authority reads the time through this lambda at each call, so a test moves its clock by
  // assigning to now. The member now is declared before auth and therefore has its value before
  // the authority's constructor runs.
  Fixture() : auth(Config(), [this] { return now; }) {
    // Set before KeyFile() is called, since the key file names this URI and Claims() takes the
    // audience from there.
    auth.set_token_uri(kTokenUri);
    auto text = auth.KeyFile();
    // ASSERT macros return from the function and cannot be used in a constructor; an exception
    // makes the test fail instead.
    if (!text) throw std::runtime_error("no key file");
    key_file = nlohmann::json::parse(*text);
    key = ParseKey(key_file["private_key"].get<std::string>());
  }

  static AuthConfig Config() {
    AuthConfig config;
    config.require_auth = true;
    // Short enough for round steps: the expiry test moves the clock by 59 s and then by 1 s.
    config.token_lifetime = absl::Seconds(60);
    config.project_id = "p1";
    return config;
  }

  nlohmann::json Header() const {
    return {
        {"alg", "RS256"}, {"typ", "JWT"}, {"kid", key_file["private_key_id"]}};
  }
  // Claims that the authority accepts at the current test time. They last exactly 3600 s, the
  // longest span allowed: the "too long" case fails with 7200 s. Tests change one claim at a time
  // from here.
  nlohmann::json Claims() const {
    auto const iat = absl::ToUnixSeconds(now);
    return {{"iss", key_file["client_email"]},
            {"scope", kPlatformScope},
            {"aud", key_file["token_uri"]},
            {"iat", iat},
            {"exp", iat + 3600}};
  }

  // A fixed whole second, so that results do not depend on the real clock and ToUnixSeconds drops
  // no fraction.
  absl::Time now = absl::FromUnixSeconds(1800000000);
  Authority auth;
  nlohmann::json key_file;
  PKeyPtr key;
};

TEST(Authority, TokensPassUntilTheyExpireOrAreRevoked) {
  Fixture f;
  auto const token = f.auth.IssueToken(TokenSource::kMetadata);
  EXPECT_EQ(token.expires_in, absl::Seconds(60));
  EXPECT_THAT(f.auth.CheckAuthorization("Bearer " + token.access_token),
              IsOk());
  // The scheme name is matched without regard to case.
  EXPECT_THAT(f.auth.CheckAuthorization("bearer " + token.access_token),
              IsOk());
  f.now += absl::Seconds(59);
  EXPECT_THAT(f.auth.CheckAuthorization("Bearer " + token.access_token),
              IsOk());
  // Now exactly 60 s after issue, the full lifetime: the token is already refused at that instant,
  // while at 59 s it still passed. The message must say why without repeating the token.
  f.now += absl::Seconds(1);
  EXPECT_THAT(f.auth.CheckAuthorization("Bearer " + token.access_token),
              StatusIs(StatusCode::kUnauthenticated,
                       AllOf(HasSubstr("expired"),
                             Not(HasSubstr(token.access_token)))));

  // Issued at the moved clock, so it has its whole lifetime ahead and the refusal below can only
  // come from RevokeAll().
  auto const fresh = f.auth.IssueToken(TokenSource::kMetadata);
  EXPECT_NE(fresh.access_token, token.access_token);
  f.auth.RevokeAll();
  EXPECT_THAT(f.auth.CheckAuthorization("Bearer " + fresh.access_token),
              StatusIs(StatusCode::kUnauthenticated, HasSubstr("revoked")));
  // The count is of tokens issued; expiry and revocation do not lower it.
  EXPECT_EQ(f.auth.counts().metadata_tokens, 2);
}

TEST(Authority, RefusesAuthorizationItCannotRead) {
  Fixture f;
  // The inputs go from no header at all, through a scheme without a token and a foreign scheme, to
  // a well-formed bearer token that was never issued. All end in the same status code.
  for (std::string const header :
       {"", "Bearer", "Bearer ", "Basic dXNlcjpwYXNz", "Bearer not-issued"}) {
    SCOPED_TRACE(header);
    EXPECT_THAT(f.auth.CheckAuthorization(header),
                StatusIs(StatusCode::kUnauthenticated));
  }
}

TEST(Authority, ExchangesAValidAssertion) {
  Fixture f;
  EXPECT_EQ(f.key_file["type"], "service_account");
  EXPECT_EQ(f.key_file["project_id"], "p1");
  EXPECT_EQ(f.key_file["token_uri"], kTokenUri);
  // Another scope beside the platform's is fine.
  auto claims = f.Claims();
  // The scope claim is a list separated by spaces. The platform's scope stands second here, so
  // comparing the whole claim, or only its start, would wrongly refuse it.
  claims["scope"] = absl::StrCat("https://example.test/other ", kPlatformScope);
  for (auto const& c : {f.Claims(), claims}) {
    auto token = f.auth.ExchangeAssertion(kJwtBearer,
                                          SignJwt(f.Header(), c, f.key.get()));
    ASSERT_TRUE(token.ok()) << token.status();
    EXPECT_THAT(f.auth.CheckAuthorization("Bearer " + token->access_token),
                IsOk());
  }
  EXPECT_EQ(f.auth.counts().assertion_tokens, 2);
}

TEST(Authority, RefusesBadAssertions) {
  Fixture f;
  // A second key of the usual size. The "wrong key" case signs with it but keeps the real kid, so
  // the key lookup succeeds and only the signature is wrong.
  PKeyPtr other(EVP_RSA_gen(2048));
  ASSERT_TRUE(other);
  auto const valid = SignJwt(f.Header(), f.Claims(), f.key.get());
  // Changes one claim, or removes it when value is null, and signs again with the right key. The
  // signature is therefore good and the refusal must come from the claim itself.
  auto with = [&](char const* key, nlohmann::json value) {
    auto claims = f.Claims();
    if (value.is_null()) {
      claims.erase(key);
    } else {
      claims[key] = std::move(value);
    }
    return SignJwt(f.Header(), claims, f.key.get());
  };
  // The same for one header field. The signature is made with RS256 whatever the header says, so
  // "alg none" is refused for its header alone.
  auto header_with = [&](char const* key, nlohmann::json value) {
    auto header = f.Header();
    header[key] = std::move(value);
    return SignJwt(header, f.Claims(), f.key.get());
  };
  // With the clock at 1800000000, "expired" ends at 1799999999 and "too long" at 1800007200.
  // "issued later" starts at 1800003600, which is also its exp, so the one-hour limit cannot be
  // what refuses it.
  auto const iat = absl::ToUnixSeconds(f.now);
  auto tampered = valid;
  // Flips the lowest bit of the second character of the claims part. JSON that starts with {"
  // encodes to "ey...", so 'y' becomes 'x': still a base64url character, which lets the case get
  // as far as the signature check.
  tampered[tampered.find('.') + 2] ^= 1;

  // The message is a fragment of the expected error. It shows that the intended check refused the
  // assertion, not an earlier one that happened to fail too.
  struct Case {
    std::string name;
    std::string grant_type;
    std::string assertion;
    std::string message;
  } const cases[] = {
      {"wrong key", kJwtBearer, SignJwt(f.Header(), f.Claims(), other.get()),
       "signature does not verify"},
      {"tampered claims", kJwtBearer, tampered, "signature"},
      {"alg none", kJwtBearer, header_with("alg", "none"), "alg is not RS256"},
      {"other kid", kJwtBearer, header_with("kid", "k2"), "kid"},
      {"other issuer", kJwtBearer, with("iss", "x@y"), "iss"},
      {"other audience", kJwtBearer, with("aud", "http://127.0.0.1:2/token"),
       "aud"},
      {"no scope", kJwtBearer, with("scope", nullptr), "scope"},
      {"narrower scope", kJwtBearer,
       with("scope", "https://www.wendax.cloud/auth/monitoring"), "scope"},
      {"expired", kJwtBearer, with("exp", iat - 1), "expired"},
      {"too long", kJwtBearer, with("exp", iat + 7200), "more than an hour"},
      {"issued later", kJwtBearer, with("iat", iat + 3600), "future"},
      {"exp as text", kJwtBearer, with("exp", "soon"), "iat and exp"},
      {"two parts", kJwtBearer, "a.b", "three"},
      {"not base64url", kJwtBearer, "!!.e30.e30", "base64url"},
      {"header not JSON", kJwtBearer,
       absl::StrCat(Base64Url("nope"), ".e30.e30"), "JSON"},
      {"no assertion", kJwtBearer, "", "three"},
      {"other grant", "client_credentials", valid, "grant_type must be"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    auto token = f.auth.ExchangeAssertion(c.grant_type, c.assertion);
    ASSERT_FALSE(token.ok());
    EXPECT_THAT(token.status().message(), HasSubstr(c.message));
    // Every string contains the empty string, so the check for a leaked assertion would fail for
    // the "no assertion" case.
    if (!c.assertion.empty()) {
      EXPECT_THAT(token.status().message(), Not(HasSubstr(c.assertion)));
    }
  }
  // Each case counts as one refusal, the wrong grant type included, and none of them issues a
  // token.
  EXPECT_EQ(f.auth.counts().assertions_refused, std::size(cases));
  EXPECT_EQ(f.auth.counts().assertion_tokens, 0);
}

// The emulator with --tls --require-auth, reached as an application would:
// HTTP for tokens, gRPC over TLS for the services.
class AuthorizingEmulator : public ::testing::Test {
 protected:
  // The emulator must be running before the clients are made, because its addresses and its
  // certificate are read from it.
  void SetUp() override {
    EmulatorConfig config;
    config.tls = true;
    config.require_auth = true;
    config.token_lifetime = std::chrono::seconds(120);
    config.key_file_path = KeyFilePath();
    auto started = Emulator::Start(config);
    ASSERT_TRUE(started.ok()) << started.status();
    e_ = *std::move(started);
    // Plain HTTP even though tls is set: the metadata and token endpoints are reached without TLS,
    // the gRPC services with it.
    http_ = std::make_unique<httplib::Client>("http://" + e_->metadata_host());
    grpc::SslCredentialsOptions tls;
    // Replaces gRPC's default roots, so the channel trusts only the emulator's certificate.
    tls.pem_root_certs = e_->certificate_pem();
    channel_ =
        grpc::CreateChannel(e_->grpc_endpoint(), grpc::SslCredentials(tls));
  }
  void TearDown() override { ::unlink(KeyFilePath().c_str()); }

  // Tests run in processes of their own, side by side: one file each.
  static std::string KeyFilePath() {
    // The process id stays the same throughout a test, so SetUp, TearDown and the test body all
    // get the same path.
    return ::testing::TempDir() + "auth_test_key_" +
           std::to_string(::getpid()) + ".json";
  }

  // Gives an empty string when the request fails or is not answered with 200. Since Call("") sends
  // no token at all, tests check for empty before they use the result.
  std::string MetadataToken() {
    auto res = http_->Get(kMetadataTokenPath, {{"Metadata-Flavor", "Wendax"}});
    if (!res || res->status != 200) return {};
    return nlohmann::json::parse(res->body)["access_token"].get<std::string>();
  }

  // Both services, with `token` (none when empty).
  std::pair<grpc::Status, grpc::Status> Call(std::string const& token) {
    // A ClientContext serves one call only, so each call gets its own. The deadline turns a server
    // that hangs into a failed status.
    auto call = [&](auto&& invoke) {
      grpc::ClientContext context;
      context.set_deadline(std::chrono::system_clock::now() +
                           std::chrono::seconds(30));
      // Without a token the header is left out, not sent empty, which is what the "no access
      // token" message is checked against.
      if (!token.empty())
        context.AddMetadata("authorization", "Bearer " + token);
      return invoke(context);
    };
    google::protobuf::Empty response;
    auto trace = v2::TraceService::NewStub(channel_);
    auto metrics = v3::MetricService::NewStub(channel_);
    v2::BatchWriteSpansRequest spans;
    spans.set_name("projects/p1");
    // One span per request, so the recorder's span count equals the number of accepted trace
    // calls.
    spans.add_spans()->set_name("projects/p1/traces/t/spans/s");
    v3::CreateTimeSeriesRequest series;
    series.set_name("projects/p1");
    // Braces evaluate in order: the trace call finishes before the metrics call starts, so both
    // can write to the one response. The first status is the trace service's, the second the
    // metric service's.
    return {call([&](grpc::ClientContext& c) {
              return trace->BatchWriteSpans(&c, spans, &response);
            }),
            call([&](grpc::ClientContext& c) {
              return metrics->CreateTimeSeries(&c, series, &response);
            })};
  }

  // Members are destroyed in reverse order, so the channel and the HTTP client go before the
  // emulator they talk to.
  std::unique_ptr<Emulator> e_;
  std::unique_ptr<httplib::Client> http_;
  std::shared_ptr<grpc::Channel> channel_;
};

TEST_F(AuthorizingEmulator, MetadataServerIssuesTokens) {
  auto res = http_->Get(kMetadataTokenPath, {{"Metadata-Flavor", "Wendax"}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  auto const answer = nlohmann::json::parse(res->body);
  EXPECT_TRUE(answer["access_token"].is_string());
  EXPECT_EQ(answer["expires_in"], 120);
  EXPECT_EQ(answer["token_type"], "Bearer");

  // The same request without the Metadata-Flavor header is refused, and the count of one below
  // shows that no token was issued for it.
  auto refused = http_->Get(kMetadataTokenPath);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 403);
  EXPECT_EQ(e_->auth().counts().metadata_tokens, 1);
}

TEST_F(AuthorizingEmulator, CallsNeedATokenItIssued) {
  auto const none = Call("");
  EXPECT_EQ(none.first.error_code(), grpc::StatusCode::UNAUTHENTICATED);
  EXPECT_EQ(none.second.error_code(), grpc::StatusCode::UNAUTHENTICATED);
  EXPECT_THAT(none.first.error_message(), HasSubstr("no access token"));
  // Only the trace status is looked at, but Call() also reaches the metric service, which matters
  // for the counts at the end.
  EXPECT_EQ(Call("made-up").first.error_code(),
            grpc::StatusCode::UNAUTHENTICATED);

  auto const token = MetadataToken();
  ASSERT_FALSE(token.empty());
  auto const ok = Call(token);
  EXPECT_TRUE(ok.first.ok()) << ok.first.error_message();
  EXPECT_TRUE(ok.second.ok()) << ok.second.error_message();

  auto revoked = http_->Post(kRevokePath);
  ASSERT_TRUE(revoked);
  EXPECT_EQ(revoked->status, 200);
  auto const after = Call(token);
  EXPECT_EQ(after.first.error_code(), grpc::StatusCode::UNAUTHENTICATED);
  EXPECT_THAT(after.first.error_message(), Not(HasSubstr(token)));
  // Revoking ends the tokens already issued; the metadata server goes on giving out new ones that
  // work.
  EXPECT_TRUE(Call(MetadataToken()).first.ok());

  auto const r = e_->recorder().Snapshot();
  // Three rounds are refused: no token, a made-up one and the revoked one. Each round calls both
  // services, which makes 3 per service and 6 refused calls in all. The two spans come from the
  // rounds with a valid token, before and after the revocation.
  EXPECT_EQ(r.Count(Endpoint::kTrace, StatusCode::kUnauthenticated), 3);
  EXPECT_EQ(r.Count(Endpoint::kMetrics, StatusCode::kUnauthenticated), 3);
  EXPECT_EQ(r.SpanCount(), 2);
  EXPECT_EQ(e_->auth().counts().calls_refused, 6);
  EXPECT_THAT(e_->Summary(), HasSubstr("UNAUTHENTICATED 3"));
}

// GetPolicyBinding of the access-policy API, which the emulator does not
// serve, over `channel` with `token` (none when empty).
grpc::Status GetPolicyBinding(std::shared_ptr<grpc::Channel> const& channel,
                              std::string const& token) {
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() +
                       std::chrono::seconds(30));
  if (!token.empty()) context.AddMetadata("authorization", "Bearer " + token);
  iam::GetPolicyBindingRequest request;
  request.set_name("projects/p1/locations/global/policyBindings/b1");
  iam::PolicyBinding response;
  // The temporary stub lives until the end of this statement, and the blocking call has returned
  // by then.
  return iam::PolicyBindings::NewStub(channel)->GetPolicyBinding(
      &context, request, &response);
}

// A service that the emulator does not serve checks the token first, as the
// platform does, so that a user sees their call pass authentication.
TEST_F(AuthorizingEmulator, UnservedServicesCheckTheTokenFirst) {
  auto const none = GetPolicyBinding(channel_, "");
  EXPECT_EQ(none.error_code(), grpc::StatusCode::UNAUTHENTICATED);
  EXPECT_THAT(none.error_message(), HasSubstr("no access token"));
  EXPECT_EQ(GetPolicyBinding(channel_, "made-up").error_code(),
            grpc::StatusCode::UNAUTHENTICATED);
  auto const token = MetadataToken();
  ASSERT_FALSE(token.empty());
  auto const valid = GetPolicyBinding(channel_, token);
  // A valid token changes the answer from UNAUTHENTICATED to UNIMPLEMENTED, and the message names
  // the method that was called.
  EXPECT_EQ(valid.error_code(), grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_THAT(valid.error_message(),
              HasSubstr("wendax.iam.v3.PolicyBindings/GetPolicyBinding"));

  auto const r = e_->recorder().Snapshot();
  EXPECT_EQ(r.Count(Endpoint::kUnserved, StatusCode::kUnauthenticated), 2);
  EXPECT_EQ(r.Count(Endpoint::kUnserved, StatusCode::kUnimplemented), 1);
  // Only the calls without a token and with the made-up one count as refused; the UNIMPLEMENTED
  // answer does not.
  EXPECT_EQ(e_->auth().counts().calls_refused, 2);
  // One row for the method: 3 calls, their status codes, then how their tokens were judged.
  // "made-up" is the unknown one and the call without a header the missing one. " +" allows for
  // the padding between columns.
  EXPECT_THAT(e_->Summary(),
              ContainsRegex("wendax.iam.v3.PolicyBindings/GetPolicyBinding +3 "
                            "+UNAUTHENTICATED 2, UNIMPLEMENTED 1 +valid 1, "
                            "unknown 1, missing 1\n"));
}

// Without --require-auth every call to an unserved service finds no method,
// and its token is still shown.
TEST(Emulator, UnservedServicesAreUnimplementedWithoutRequiredAuth) {
  // The default configuration has neither TLS nor required tokens, hence the insecure channel
  // below.
  auto started = Emulator::Start(EmulatorConfig{});
  ASSERT_TRUE(started.ok()) << started.status();
  auto& e = **started;
  auto channel = grpc::CreateChannel(e.grpc_endpoint(),
                                     grpc::InsecureChannelCredentials());
  EXPECT_EQ(GetPolicyBinding(channel, "").error_code(),
            grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_EQ(GetPolicyBinding(channel, "made-up").error_code(),
            grpc::StatusCode::UNIMPLEMENTED);
  // The tokens are still sorted into unknown and missing, though neither affects the status of its
  // call.
  EXPECT_THAT(e.Summary(),
              ContainsRegex("wendax.iam.v3.PolicyBindings/GetPolicyBinding +2 "
                            "+UNIMPLEMENTED 2 +unknown 1, missing 1\n"));
}

TEST_F(AuthorizingEmulator, KeyFileAssertionsGetTokens) {
  struct stat st;
  ASSERT_EQ(::stat(KeyFilePath().c_str(), &st), 0);
  // The mask drops the file type bits: a regular file's 0100600 becomes 0600. The file holds a
  // private key, so only its owner may read it.
  EXPECT_EQ(st.st_mode & 0777, 0600);
  std::ifstream in(KeyFilePath());
  auto const key_file = nlohmann::json::parse(in);
  // The URI must name the running HTTP server, as a client both posts its assertion there and uses
  // the URI as the audience.
  EXPECT_EQ(key_file["token_uri"],
            absl::StrCat("http://", e_->metadata_host(), kTokenPath));
  EXPECT_EQ(key_file["client_email"], e_->auth().client_email());
  auto key = ParseKey(key_file["private_key"].get<std::string>());
  ASSERT_TRUE(key);
  // This emulator was not given a test clock, so the claims use the real time.
  auto const iat = absl::ToUnixSeconds(absl::Now());
  // Built from the key file alone, as a client would do it. The header has no typ here, and the
  // exchange succeeds without it.
  auto const assertion =
      SignJwt({{"alg", "RS256"}, {"kid", key_file["private_key_id"]}},
              {{"iss", key_file["client_email"]},
               {"scope", kPlatformScope},
               {"aud", key_file["token_uri"]},
               {"iat", iat},
               {"exp", iat + 3600}},
              key.get());

  auto res = http_->Post(kTokenPath, httplib::Params{{"grant_type", kJwtBearer},
                                                     {"assertion", assertion}});
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  auto const token =
      nlohmann::json::parse(res->body)["access_token"].get<std::string>();
  EXPECT_TRUE(Call(token).first.ok());

  // Three parts, so it passes the check on their number and is refused further on. The HTTP answer
  // is 400 with an OAuth error code, while the recorder notes the same request as UNAUTHENTICATED.
  auto bad = http_->Post(kTokenPath, httplib::Params{{"grant_type", kJwtBearer},
                                                     {"assertion", "x.y.z"}});
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);
  auto const error = nlohmann::json::parse(bad->body);
  EXPECT_EQ(error["error"], "invalid_grant");
  EXPECT_THAT(error["error_description"].get<std::string>(),
              HasSubstr("invalid assertion"));

  auto const r = e_->recorder().Snapshot();
  // Requests to the token endpoint are recorded under kMetadata. This test asks the metadata
  // server for nothing, so both counts come from the two posts above.
  EXPECT_EQ(r.Count(Endpoint::kMetadata, StatusCode::kOk), 1);
  EXPECT_EQ(r.Count(Endpoint::kMetadata, StatusCode::kUnauthenticated), 1);
  EXPECT_THAT(RenderSummary(r), HasSubstr("POST /token"));
}

TEST(AuthorizingEmulatorOffThePlatform, HasNoMetadataToken) {
  EmulatorConfig config;
  config.hosting = Hosting::kNone;
  auto e = Emulator::Start(config);
  ASSERT_TRUE(e.ok()) << e.status();
  httplib::Client http("http://" + (*e)->metadata_host());
  // The header is the right one, so the 404 is about the path and not a refusal for a missing
  // header. The HTTP server itself still answers.
  auto res = http.Get(kMetadataTokenPath, {{"Metadata-Flavor", "Wendax"}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 404);
}

}  // namespace
}  // namespace emulator
WENDAX_CLOUD_INLINE_NAMESPACE_END
}  // namespace cloud
}  // namespace wendax
