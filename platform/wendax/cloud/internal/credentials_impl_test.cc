// Tests of the credentials against real gRPC servers: tokens on calls, TLS
// roots, the default chain and secrets kept out of logs.
#include "wendax/cloud/internal/credentials_impl.h"
#include <gmock/gmock.h>
#include <google/protobuf/empty.pb.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <sys/stat.h>
#include <atomic>
#include <cstdio>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>
#include "absl/strings/escaping.h"
#include "absl/strings/str_split.h"
#include "wendax/cloud/common_options.h"
#include "wendax/cloud/credentials.h"
#include "wendax/cloud/credentials_options.h"
#include "wendax/cloud/grpc_options.h"
#include "wendax/cloud/internal/grpc_test_server.h"
#include "wendax/cloud/log.h"
#include "wendax/cloud/monitoring/v3/metric_connection.h"
#include "wendax/cloud/retry_options.h"
#include "wendax/cloud/service_channel.h"
#include "wendax/cloud/testing_util/refusing_port.h"
#include "wendax/cloud/testing_util/scoped_environment.h"
#include "wendax/cloud/testing_util/scoped_log.h"
#include "wendax/cloud/testing_util/status_matchers.h"
#include "wendax/cloud/testing_util/test_keys.h"
#include "wendax/cloud/testing_util/token_server.h"
#include "wendax/cloud/trace/v2/trace_connection.h"
#include "wendax/devtools/spanvault/v2/tracing.grpc.pb.h"
#include "wendax/iam/v3/policy_bindings_service.grpc.pb.h"
#include "wendax/monitoring/v3/metric_service.grpc.pb.h"

namespace wendax {
namespace cloud {
WENDAX_CLOUD_INLINE_NAMESPACE_BEGIN
namespace internal {
namespace {

namespace v2 = ::wendax::devtools::spanvault::v2;
namespace v3 = ::wendax::monitoring::v3;
namespace iam = ::wendax::iam::v3;
using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::wendax::cloud::testing_util::MakeLoopbackCertificate;
using ::wendax::cloud::testing_util::MakeRsaKeyPem;
using ::wendax::cloud::testing_util::MakeServiceAccountJson;
using ::wendax::cloud::testing_util::ScopedEnvironment;
using ::wendax::cloud::testing_util::ScopedLog;
using ::wendax::cloud::testing_util::StatusIs;
using ::wendax::cloud::testing_util::TokenServer;
using ::wendax::cloud::testing_util::WriteTempFile;

// Records the authorization of each call; refuses the tokens it is told to,
// echoing them in its message as a careless service might.
class AuthRecorder {
 public:
  // Runs on gRPC's server threads while the test reads the results, hence the lock. The header is
  // recorded before the refusal is looked up, so `seen()` lists refused attempts too. A call that
  // carries no token is recorded as an empty string, so it still counts as an entry.
  grpc::Status Check(grpc::ServerContext& context) {
    auto const authorization = ClientMetadata(context, "authorization");
    std::lock_guard<std::mutex> lock(mu_);
    seen_.push_back(authorization);
    auto const refused = refused_.find(authorization);
    if (refused != refused_.end()) {
      // gRPC's words for a call whose headers are over the peer's limit.
      if (refused->second == grpc::StatusCode::RESOURCE_EXHAUSTED) {
        return grpc::Status(refused->second,
                            "received initial metadata size exceeds limit");
      }
      // The token and the CR LF come back on purpose: a client that passed the message on raw
      // would leak the token and let "forged" begin a line of its own in a log.
      return grpc::Status(refused->second,
                          "token refused: " + authorization + "\r\nforged");
    }
    return grpc::Status::OK;
  }

  // Matches the whole header value, so callers pass "Bearer md-token-1" rather than the bare
  // token. A refusal stays for the life of the recorder, and naming the same value again replaces
  // its code.
  void Refuse(std::string authorization,
              grpc::StatusCode code = grpc::StatusCode::UNAUTHENTICATED) {
    std::lock_guard<std::mutex> lock(mu_);
    refused_[std::move(authorization)] = code;
  }
  std::vector<std::string> seen() {
    std::lock_guard<std::mutex> lock(mu_);
    return seen_;
  }
  // Forgets the recorded calls but keeps the refusals, so a test that loops over cases still has
  // the refusals of its earlier rounds in force.
  void Clear() {
    std::lock_guard<std::mutex> lock(mu_);
    seen_.clear();
  }

 private:
  std::mutex mu_;
  std::vector<std::string> seen_;
  std::map<std::string, grpc::StatusCode> refused_;
};

// Is both the gRPC service and the recorder, so a test can call `Refuse()` and `seen()` directly
// on the service object it registered.
class RecordingTraceService final : public v2::TraceService::Service,
                                    public AuthRecorder {
 public:
  grpc::Status BatchWriteSpans(grpc::ServerContext* context,
                               v2::BatchWriteSpansRequest const*,
                               google::protobuf::Empty*) override {
    return Check(*context);
  }
};

// Keeps no record of its own: both methods report to the recorder it was given, and calls to
// different services therefore land in one list in the order they arrived.
class RecordingMetricService final : public v3::MetricService::Service {
 public:
  explicit RecordingMetricService(AuthRecorder& recorder)
      : recorder_(recorder) {}
  grpc::Status CreateTimeSeries(grpc::ServerContext* context,
                                v3::CreateTimeSeriesRequest const*,
                                google::protobuf::Empty*) override {
    return recorder_.Check(*context);
  }
  grpc::Status CreateServiceTimeSeries(grpc::ServerContext* context,
                                       v3::CreateTimeSeriesRequest const*,
                                       google::protobuf::Empty*) override {
    return recorder_.Check(*context);
  }

 private:
  // Not owned. The recorder has to outlive the server that dispatches to this service, which
  // `TlsServer` ensures by the order of its members.
  AuthRecorder& recorder_;
};

class RecordingPolicyBindings final : public iam::PolicyBindings::Service {
 public:
  explicit RecordingPolicyBindings(AuthRecorder& recorder)
      : recorder_(recorder) {}
  grpc::Status GetPolicyBinding(grpc::ServerContext* context,
                                iam::GetPolicyBindingRequest const*,
                                iam::PolicyBinding*) override {
    return recorder_.Check(*context);
  }

 private:
  AuthRecorder& recorder_;
};

// A TLS server on loopback with a certificate made for this test.
class TlsServer {
 public:
  TlsServer() : certificate_(MakeLoopbackCertificate()) {
    grpc::SslServerCredentialsOptions ssl;
    // The same certificate that the server presents here is written to `ca_file_` below, so a
    // client that adds that file to its roots can verify this server.
    ssl.pem_key_cert_pairs.push_back(
        {certificate_.key_pem, certificate_.certificate_pem});
    grpc::ServerBuilder builder;
    // Port 0 lets the system pick a free port, so tests can run side by side. `port_` is filled in
    // only by `BuildAndStart()`, and it stays 0 when the address could not be bound, which is why
    // both the pointer and the port are checked afterwards.
    builder.AddListeningPort("127.0.0.1:0", grpc::SslServerCredentials(ssl),
                             &port_);
    builder.RegisterService(&service_);
    builder.RegisterService(&metric_service_);
    builder.RegisterService(&policy_bindings_);
    server_ = builder.BuildAndStart();
    if (!server_ || port_ == 0) throw std::runtime_error("no TLS server");
    ca_file_ = WriteTempFile("ca.pem", certificate_.certificate_pem);
  }
  // Stops the server before any member is destroyed, so no handler is still running on a service
  // that is going away.
  ~TlsServer() { server_->Shutdown(); }

  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string const& ca_file() const { return ca_file_; }
  RecordingTraceService& service() { return service_; }

  // Options for a connection that trusts this server.
  Options ClientOptions() const {
    // A test adds its credentials to these options, or leaves them out to get the connection's
    // default chain. The 20 second limit bounds each call, so a broken handshake ends as a failed
    // test rather than a stuck one.
    return Options{}
        .set<EndpointOption>(address())
        .set<CaCertFileOption>(ca_file_)
        .set<CallTimeoutOption>(std::chrono::seconds(20));
  }

 private:
  testing_util::TestCertificate certificate_;
  RecordingTraceService service_;
  // Bound to `service_` as its recorder, so `service_` must be declared first. Likewise `server_`
  // comes after all three services and is destroyed before them, since gRPC holds plain pointers
  // to registered services.
  RecordingMetricService metric_service_{service_};
  RecordingPolicyBindings policy_bindings_{service_};
  int port_ = 0;
  std::unique_ptr<grpc::Server> server_;
  std::string ca_file_;
};

// Makes a new connection for each call. Whatever carries over from one `Write()` to the next with
// the same options, such as a cached token or a remembered failure, therefore lives in the
// credentials object that the options share, not in the connection.
Status Write(Options options) {
  return trace_v2::MakeTraceServiceConnection(std::move(options))
      ->BatchWriteSpans(v2::BatchWriteSpansRequest{});
}

// Every test's log is scanned for the secrets it handled.
class CredentialsTest : public ::testing::Test {
 protected:
  // Runs while the fixture's members still exist, so the log is complete and readable. "eyJ" is
  // how base64 of a JSON object starting with `{"` begins, which catches a signed assertion in any
  // line. Only these five texts are looked for: a test that uses a token of another form needs its
  // own entry here.
  void TearDown() override {
    for (auto const& line : log_.ExtractLines()) {
      for (auto const* secret :
           {"fixed-token", "sa-token", "md-token", "PRIVATE KEY", "eyJ"}) {
        EXPECT_THAT(line, ::testing::Not(HasSubstr(secret)));
      }
    }
  }

  // Takes the key file variable out of the environment, so the default chain does not depend on
  // the machine that runs the tests. A test that wants a key file sets the variable again in a
  // narrower scope.
  ScopedEnvironment no_key_{"WENDAX_APPLICATION_CREDENTIALS", std::nullopt};
  ScopedLog log_;
  TlsServer server_;
};

TEST_F(CredentialsTest, TlsWithTheAddedRootCarriesTheToken) {
  EXPECT_TRUE(Write(server_.ClientOptions().set<CredentialsOption>(
                        MakeAccessTokenCredentials("fixed-token")))
                  .ok());
  EXPECT_THAT(server_.service().seen(), ElementsAre("Bearer fixed-token"));
}

TEST_F(CredentialsTest, UntrustedServerIsACertificateErrorWithoutHanging) {
  // A well-formed root for a different key pair. The file itself loads without error, so what
  // fails is the verification of the server and not the reading of the roots.
  auto const other =
      WriteTempFile("other.pem", MakeLoopbackCertificate().certificate_pem);
  for (auto const& options :
       {server_.ClientOptions().set<CaCertFileOption>(other),
        server_.ClientOptions().set<CaCertFileOption>("")}) {
    auto const status =
        Write(Options(options)
                  .set<CredentialsOption>(MakeAccessTokenCredentials("t"))
                  .set<CallTimeoutOption>(std::chrono::seconds(10)));
    // The failure has to come from the handshake. The accepted wordings are loose because the text
    // comes from gRPC and its TLS library.
    EXPECT_THAT(status, StatusIs(StatusCode::kUnavailable));
    EXPECT_THAT(
        status.message(),
        ::testing::AnyOf(HasSubstr("CERTIFICATE_VERIFY_FAILED"),
                         HasSubstr("certificate"), HasSubstr("handshake")));
  }
  // The handshake fails before any request is sent, so the token never leaves the client for a
  // server that it could not verify.
  EXPECT_THAT(server_.service().seen(), IsEmpty());
}

TEST_F(CredentialsTest, UnusableCaFileFailsEveryCallNamingIt) {
  auto const not_pem = WriteTempFile("not.pem", "hello");
  // One file can be read but holds no certificate, the other does not exist. No credentials are
  // set either, so the answer must be about the CA file (INVALID_ARGUMENT) and not about missing
  // credentials (UNAUTHENTICATED).
  for (auto const& file : {not_pem, std::string("/nonexistent/ca.pem")}) {
    EXPECT_THAT(Write(server_.ClientOptions().set<CaCertFileOption>(file)),
                StatusIs(StatusCode::kInvalidArgument, HasSubstr(file)));
  }
}

// A revoked token costs no call: each operation drops it, fetches a new one
// and is made once more at once, even when the caller allows one attempt.
// A second refusal is final.
TEST_F(CredentialsTest, RevokedTokenIsReplacedWithinTheCall) {
  using Operation = std::function<Status(Options)>;
  struct Case {
    std::string name;
    Operation call;
  };
  std::vector<Case> const cases = {
      {"BatchWriteSpans", Write},
      {"CreateTimeSeries",
       [](Options o) {
         return monitoring_v3::MakeMetricServiceConnection(std::move(o))
             ->CreateTimeSeries(v3::CreateTimeSeriesRequest{});
       }},
      {"CreateServiceTimeSeries",
       [](Options o) {
         return monitoring_v3::MakeMetricServiceConnection(std::move(o))
             ->CreateServiceTimeSeries(v3::CreateTimeSeriesRequest{});
       }},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE("operation: " + c.name);
    // A new server for each operation starts its numbering again at md-token-1, which keeps the
    // expected tokens the same in every round.
    TokenServer metadata;
    server_.service().Clear();
    server_.service().Refuse("Bearer md-token-1");
    auto options =
        server_.ClientOptions()
            .set<RetryMaxAttemptsOption>(1)
            .set<CredentialsOption>(MakeDefaultCredentials(metadata.host()));
    EXPECT_TRUE(c.call(options).ok());
    EXPECT_TRUE(c.call(options).ok());
    // The first call sends md-token-1, is refused, and succeeds with md-token-2; the second call
    // finds md-token-2 in the cache. That makes three attempts at the service but only two token
    // requests.
    EXPECT_THAT(server_.service().seen(),
                ElementsAre("Bearer md-token-1", "Bearer md-token-2",
                            "Bearer md-token-2"));
    EXPECT_EQ(metadata.requests(), 2);

    // Tokens refused one after the other: one extra attempt, not a loop.
    server_.service().Clear();
    server_.service().Refuse("Bearer md-token-3");
    server_.service().Refuse("Bearer md-token-4");
    // New credentials start with an empty cache, so they cannot reuse md-token-2 and ask the same
    // metadata server for its next token, md-token-3. With both that and md-token-4 refused, the
    // call must stop after two attempts.
    auto const refused = server_.ClientOptions().set<CredentialsOption>(
        MakeDefaultCredentials(metadata.host()));
    auto status = c.call(refused);
    EXPECT_THAT(status, StatusIs(StatusCode::kUnauthenticated,
                                 Not(HasSubstr("md-token"))));
    EXPECT_THAT(server_.service().seen(),
                ElementsAre("Bearer md-token-3", "Bearer md-token-4"));
  }
}

// Hostile or broken credentials, and what the user sees of each: one clear
// error, one line, never a secret and never a hang.
TEST_F(CredentialsTest, AttacksOnTheCredentialsAreRefusedVisibly) {
  TokenServer tokens;
  TokenServer echo;
  echo.SetEcho();
  TokenServer big;
  // The answer is a well-formed 200 with a lifetime, so the size of the token is the one thing
  // left to refuse it for.
  big.SetAnswer(200, R"({"access_token":")" + std::string(7000, 'a') +
                         R"(","expires_in":3600})");
  TokenServer forging;
  forging.SetAnswer(400, R"({"error":"bad\r\nWARNING forged line"})");
  testing_util::RefusingPort refusing;
  // The suffix turns the path of a fresh temporary file into a name that is still free, as
  // `mkfifo()` fails on an existing path. Opening a FIFO for reading blocks until a writer
  // appears, and none does here, so a reader that did not check the file type first would hang.
  auto const fifo = WriteTempFile("fifo.json", "") + ".fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Holds 65 * 1024 spaces and "{}", 66562 bytes against the limit of 65536. Leading spaces are
  // valid JSON, so the content would parse and only the size can be the reason for the refusal.
  auto const huge_file =
      WriteTempFile("huge.json", std::string(65 * 1024, ' ') + "{}");
  // The variable is set only until the credentials are returned, so they must have taken the path
  // from it by then. Without a metadata host the key file is the only place left to look.
  auto const from_key_file = [](std::string const& path) {
    ScopedEnvironment key("WENDAX_APPLICATION_CREDENTIALS", path);
    return MakeDefaultCredentials(std::string{});
  };
  auto const with_key = [](std::string const& pem, std::string const& uri,
                           std::string const& email =
                               "exporter@test-project.wendax.cloud") {
    return MakeServiceAccountCredentials(
        MakeServiceAccountJson(pem, uri, email));
  };
  auto const pem = MakeRsaKeyPem();

  struct Case {
    std::string name;
    // A function rather than a ready object, so that the refusals a case needs are registered when
    // its turn comes, and the environment is changed only for that case.
    std::function<std::shared_ptr<Credentials>()> credentials;
    StatusCode code;
    ::testing::Matcher<std::string> message;
  };
  // The order matters, because the last two cases share `tokens` and name its tokens by number.
  // The cases with a weak key also point at `tokens` but must be refused before any request; if
  // one of them fetched a token, "sa-token-1" would be gone before the case that refuses it.
  std::vector<Case> const cases = {
      {"a FIFO named as the key file", [&] { return from_key_file(fifo); },
       StatusCode::kUnauthenticated, HasSubstr("is not a regular file")},
      {"a key file over 64 KiB", [&] { return from_key_file(huge_file); },
       StatusCode::kUnauthenticated, HasSubstr("larger than 65536 bytes")},
      {"a 1024-bit key",
       [&] { return with_key(MakeRsaKeyPem(1024, 65537), tokens.token_uri()); },
       StatusCode::kUnauthenticated,
       HasSubstr("an RSA key of 1024 bits; keys of 2048 to 8192 bits")},
      {"a public exponent of 3",
       [&] { return with_key(MakeRsaKeyPem(2048, 3), tokens.token_uri()); },
       StatusCode::kUnauthenticated,
       HasSubstr("the public exponent \"3\"; only 65537")},
      {"a 900 KB client_email that forges a line",
       [&] {
         // The text before the padding is 17 bytes, so the whole is 900017 bytes, the size that
         // the message must report. The message shows only the start of the value, with CR and LF
         // escaped, and still has to fit the limit checked below.
         return with_key(pem, forging.token_uri(),
                         "a\r\nWARNING forged" + std::string(900000, 'x'));
       },
       StatusCode::kUnauthenticated,
       AllOf(HasSubstr("\"a\\r\\nWARNING forged"),
             HasSubstr("(900017 bytes)"))},
      {"a token_uri with a password",
       [&] {
         // Both the password and the query contain the word "secret", which the loop below looks
         // for in every message. The expected text keeps the host and path, replaces the user
         // information, and drops the query.
         return with_key(pem, "https://user:secret@" + refusing.endpoint() +
                                  "/token?key=secret");
       },
       StatusCode::kUnauthenticated,
       HasSubstr("\"https://<redacted>@" + refusing.endpoint() + "/token\"")},
      {"a token endpoint that echoes the assertion",
       [&] { return with_key(pem, echo.token_uri()); },
       StatusCode::kUnauthenticated, HasSubstr("HTTP 400 (\"<redacted>\")")},
      {"a token endpoint whose error forges a line",
       [&] { return with_key(pem, forging.token_uri()); },
       StatusCode::kUnauthenticated,
       HasSubstr("(\"bad\\r\\nWARNING forged line\")")},
      {"a token of 7000 bytes", [&] { return with_key(pem, big.token_uri()); },
       StatusCode::kUnauthenticated,
       HasSubstr("an access_token of 7000 bytes, more than the 6144")},
      {"a service that refuses and echoes every token",
       [&] {
         // The first attempt sends sa-token-1 and the single repeat sends sa-token-2. Refusing
         // both makes the second refusal final, so the service's own message reaches the caller
         // and its scrubbing can be checked.
         server_.service().Refuse("Bearer sa-token-1");
         server_.service().Refuse("Bearer sa-token-2");
         return with_key(pem, tokens.token_uri());
       },
       StatusCode::kUnauthenticated,
       HasSubstr("token refused: Bearer <redacted>\\r\\nforged")},
      {"a token too large for the service's metadata limit",
       [&] {
         // The previous case used up tokens 1 and 2, so this one starts with sa-token-3. Only that
         // token is refused: the repeat with sa-token-4 goes through, and the call ends OK.
         server_.service().Refuse("Bearer sa-token-3",
                                  grpc::StatusCode::RESOURCE_EXHAUSTED);
         return with_key(pem, tokens.token_uri());
       },
       StatusCode::kOk, ::testing::_},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE("case: " + c.name);
    auto const status =
        Write(server_.ClientOptions().set<CredentialsOption>(c.credentials()));
    EXPECT_THAT(status, StatusIs(c.code, c.message));
    auto const& message = status.message();
    // Applies to every case, whatever its own matcher says: the message is bounded, stays on one
    // line and holds no token, key secret or assertion.
    EXPECT_LE(message.size(), 4096U);
    EXPECT_THAT(message,
                AllOf(Not(HasSubstr("\n")), Not(HasSubstr("\r")),
                      Not(HasSubstr("secret")), Not(HasSubstr("sa-token")),
                      Not(HasSubstr("eyJ"))));
  }
  ::unlink(fifo.c_str());
}

TEST_F(CredentialsTest, DefaultChainUsesTheKeyFileFirst) {
  TokenServer token_server;
  auto const key_file = WriteTempFile(
      "key.json",
      MakeServiceAccountJson(MakeRsaKeyPem(), token_server.token_uri()));
  // Hides the fixture's unset variable for the rest of this test. It has to be in place before
  // `Write()`, because the connection builds its default credentials from the environment.
  ScopedEnvironment key("WENDAX_APPLICATION_CREDENTIALS", key_file);
  // The connection's own default, with nothing but the environment.
  EXPECT_TRUE(Write(server_.ClientOptions()).ok());
  EXPECT_THAT(server_.service().seen(), ElementsAre("Bearer sa-token-1"));
}

// The issuer of the assertion in a token request's body.
std::string AssertionIssuer(std::string const& body) {
  // Takes everything after the 10 characters of "assertion=" and splits it at the dots into
  // header, claims and signature. Only the middle part is decoded. A body without an assertion, or
  // one that does not have three parts, gives an empty issuer, which then fails the comparison in
  // the test.
  auto const start = body.find("assertion=");
  if (start == std::string::npos) return {};
  std::vector<std::string> const parts =
      absl::StrSplit(body.substr(start + 10), '.');
  std::string claims;
  if (parts.size() != 3 || !absl::WebSafeBase64Unescape(parts[1], &claims)) {
    return {};
  }
  return nlohmann::json::parse(claims).value("iss", "");
}

// Key rotation: a replaced key file signs the next token's assertion; a
// replacement that cannot be used keeps the last good key, with one warning.
TEST_F(CredentialsTest, ReplacedKeyFileIsUsedForTheNextToken) {
  TokenServer tokens;
  auto const key_file = WriteTempFile(
      "rotated.json",
      MakeServiceAccountJson(MakeRsaKeyPem(), tokens.token_uri(), "old@p"));
  std::atomic<int> seconds{0};
  // Real time plus an offset that the test can move. The offset is captured by reference, so it is
  // declared before the credentials that keep this clock, and it is atomic so that another thread
  // may read it.
  auto const clock = [&seconds] {
    return std::chrono::system_clock::now() + std::chrono::seconds(seconds);
  };
  std::shared_ptr<Credentials> credentials;
  {
    // The variable is gone after this block, yet later calls must still notice a replaced file.
    // The credentials therefore have to remember the path and not just the key they first read.
    ScopedEnvironment key("WENDAX_APPLICATION_CREDENTIALS", key_file);
    credentials = MakeDefaultCredentials(std::string{}, {}, clock);
  }
  auto const options =
      server_.ClientOptions().set<CredentialsOption>(credentials);
  // Writes the new contents beside the key file and renames it into place, so a reader sees either
  // the old file or the new one and never half of one. A failed assertion here only leaves the
  // lambda, not the test.
  auto replace = [&](std::string const& contents) {
    auto const next = WriteTempFile("next.json", contents);
    ASSERT_EQ(std::rename(next.c_str(), key_file.c_str()), 0);
  };
  EXPECT_TRUE(Write(options).ok());

  replace(MakeServiceAccountJson(MakeRsaKeyPem(), tokens.token_uri(), "new@p"));
  // Replacing the file does not by itself drop the cached token. Refusing sa-token-1 forces the
  // next fetch, and that fetch is the one that must be signed with the new key.
  server_.service().Refuse("Bearer sa-token-1");
  EXPECT_TRUE(Write(options).ok());

  ScopedLog log;
  replace("not json");
  // Moves the credentials' clock on by two seconds. The next call still offers sa-token-2 first,
  // so the step does not expire the cached token; it is the refusal that leads to the new fetch.
  seconds = 2;
  server_.service().Refuse("Bearer sa-token-2");
  EXPECT_TRUE(Write(options).ok());
  EXPECT_TRUE(Write(options).ok());

  std::vector<std::string> issuers;
  for (auto const& seen : tokens.seen()) {
    issuers.push_back(AssertionIssuer(seen.body));
  }
  // One issuer for each token fetched: the old key, its replacement, and the replacement again
  // after the unusable file.
  EXPECT_THAT(issuers, ElementsAre("old@p", "new@p", "new@p"));
  // The four calls send 1, then 1 and 2, then 2 and 3, then 3. Each refused token is offered once
  // more from the cache before it is dropped, and the last call finds sa-token-3 still cached.
  EXPECT_THAT(server_.service().seen(),
              ElementsAre("Bearer sa-token-1", "Bearer sa-token-1",
                          "Bearer sa-token-2", "Bearer sa-token-2",
                          "Bearer sa-token-3", "Bearer sa-token-3"));
  // Exactly one line, although two calls were made after the file became unusable.
  EXPECT_THAT(log.ExtractLines(),
              ElementsAre(AllOf(HasSubstr("previous key is kept"),
                                HasSubstr("it is not a JSON object"))));
}

// A refused key answers every call at once for its back-off, without
// asking the token endpoint again; replacing the key file ends the wait.
TEST_F(CredentialsTest, ReplacedKeyFileEndsTheBackOffOfAFailedFetch) {
  TokenServer refusing;
  refusing.SetAnswer(400, R"({"error":"invalid_grant"})");
  TokenServer tokens;
  auto const key_file = WriteTempFile(
      "refused.json",
      MakeServiceAccountJson(MakeRsaKeyPem(), refusing.token_uri()));
  std::shared_ptr<Credentials> credentials;
  {
    ScopedEnvironment key("WENDAX_APPLICATION_CREDENTIALS", key_file);
    credentials = MakeDefaultCredentials(std::string{});
  }
  auto const options =
      server_.ClientOptions().set<CredentialsOption>(credentials);
  // Each round uses a new connection, so the single request counted below shows that the failure
  // is remembered by the shared credentials.
  for (int i = 0; i != 3; ++i) {
    EXPECT_THAT(Write(options), StatusIs(StatusCode::kUnauthenticated,
                                         HasSubstr("invalid_grant")));
  }
  EXPECT_EQ(refusing.requests(), 1);

  // The new key file names another token endpoint, so a request counted by `tokens` proves that
  // the file was read again. No clock is moved: the replacement alone has to end the wait.
  auto const next = WriteTempFile(
      "next.json", MakeServiceAccountJson(MakeRsaKeyPem(), tokens.token_uri()));
  ASSERT_EQ(std::rename(next.c_str(), key_file.c_str()), 0);
  EXPECT_TRUE(Write(options).ok());
  EXPECT_EQ(tokens.requests(), 1);
  EXPECT_THAT(server_.service().seen(), ElementsAre("Bearer sa-token-1"));
}

TEST_F(CredentialsTest, MalformedKeyFilesFailEachCallNamingTheFile) {
  auto const not_json = WriteTempFile("bad.json", "not json");
  struct Case {
    std::string file;
    std::string shown;
  };
  for (auto const& c :
       std::vector<Case>{{not_json, not_json},
                         {"/nonexistent/key.json", "/nonexistent/key.json"},
                         // Control characters never reach a message raw.
                         {"/nonexistent/\x1b[2J\r\nkey.json",
                          "/nonexistent/\\x1b[2J\\r\\nkey.json"}}) {
    SCOPED_TRACE("file: " + c.shown);
    ScopedEnvironment key("WENDAX_APPLICATION_CREDENTIALS", c.file);
    // The path must appear in quotes and escaped, together with the variable that named it, so
    // that the user can tell which setting to correct.
    EXPECT_THAT(Write(server_.ClientOptions()),
                StatusIs(StatusCode::kUnauthenticated,
                         AllOf(HasSubstr("\"" + c.shown + "\""),
                               HasSubstr("WENDAX_APPLICATION_CREDENTIALS"))));
  }
  EXPECT_THAT(server_.service().seen(), IsEmpty());
}

TEST_F(CredentialsTest, NothingFoundFailsAtOnceSayingHowToFixIt) {
  // Stands in for a machine without a metadata server: the connection is refused at once. With the
  // key file variable unset as well, the chain has nothing left to try.
  testing_util::RefusingPort port;
  auto const status = Write(server_.ClientOptions().set<CredentialsOption>(
      MakeDefaultCredentials(port.endpoint())));
  EXPECT_THAT(status, StatusIs(StatusCode::kUnauthenticated,
                               AllOf(HasSubstr("no credentials found"),
                                     HasSubstr("WENDAX_PLAINTEXT=1"))));
  EXPECT_THAT(server_.service().seen(), IsEmpty());
}

TEST_F(CredentialsTest, RefusedMetadataAddressFailsCallsNamingIt) {
  ScopedEnvironment scheme("WENDAX_METADATA_SCHEME", "ftp");
  // A bad setting gives INVALID_ARGUMENT, which keeps it apart from the UNAUTHENTICATED of a chain
  // that merely found nothing.
  EXPECT_THAT(Write(server_.ClientOptions()),
              StatusIs(StatusCode::kInvalidArgument,
                       HasSubstr("WENDAX_METADATA_SCHEME")));
  EXPECT_THAT(server_.service().seen(), IsEmpty());
}

TEST_F(CredentialsTest, PlaintextAndTheCallersChannelCredentialsSendNoToken) {
  RecordingTraceService service;
  TestGrpcServer plaintext(&service);
  auto const token = MakeAccessTokenCredentials("fixed-token");
  EXPECT_TRUE(Write(Options{}
                        .set<EndpointOption>(plaintext.address())
                        .set<CredentialsOption>(MakeInsecureCredentials()))
                  .ok());
  // GrpcCredentialOption wins over the credentials.
  EXPECT_TRUE(
      Write(plaintext.ClientOptions().set<CredentialsOption>(token)).ok());
  // Two empty entries, not an empty list: both calls reached the service and neither carried an
  // authorization header.
  EXPECT_THAT(service.seen(), ElementsAre("", ""));
}

TEST_F(CredentialsTest, ServiceChannelAuthenticatesAnyStub) {
  // The stub is the plain generated one and the test adds no metadata itself, so the token can
  // only come from the channel.
  auto stub = v2::TraceService::NewStub(MakeServiceChannel(
      server_.address(),
      Options{}
          .set<CaCertFileOption>(server_.ca_file())
          .set<CredentialsOption>(MakeAccessTokenCredentials("fixed-token"))));
  grpc::ClientContext context;
  // A plain stub gets no time limit from `CallTimeoutOption`, and a context without a deadline may
  // wait forever.
  context.set_deadline(std::chrono::system_clock::now() +
                       std::chrono::seconds(20));
  google::protobuf::Empty response;
  auto status =
      stub->BatchWriteSpans(&context, v2::BatchWriteSpansRequest{}, &response);
  EXPECT_TRUE(status.ok()) << status.error_message();
  EXPECT_THAT(server_.service().seen(), ElementsAre("Bearer fixed-token"));
}

TEST_F(CredentialsTest, ServiceChannelRecoversFromARefusedToken) {
  TokenServer metadata;
  server_.service().Refuse("Bearer md-token-1");
  auto stub = v2::TraceService::NewStub(MakeServiceChannel(
      server_.address(),
      Options{}
          .set<CaCertFileOption>(server_.ca_file())
          .set<CredentialsOption>(MakeDefaultCredentials(metadata.host()))));
  std::vector<grpc::StatusCode> codes;
  for (int i = 0; i != 3; ++i) {
    // A `ClientContext` serves one call only, so each round needs a new one.
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() +
                         std::chrono::seconds(20));
    google::protobuf::Empty response;
    codes.push_back(
        stub->BatchWriteSpans(&context, v2::BatchWriteSpansRequest{}, &response)
            .error_code());
  }
  // Unlike a connection's operation, a call on a plain stub is not repeated. The caller sees the
  // first refusal, but the refused token is dropped, so the next call fetches md-token-2 and the
  // third reuses it.
  EXPECT_THAT(codes, ElementsAre(grpc::StatusCode::UNAUTHENTICATED,
                                 grpc::StatusCode::OK, grpc::StatusCode::OK));
  EXPECT_THAT(server_.service().seen(),
              ElementsAre("Bearer md-token-1", "Bearer md-token-2",
                          "Bearer md-token-2"));
}

// The channel helper on a generated stub of another service: a call without
// a token fails before it is sent, as UNAUTHENTICATED with the reason (not
// UNAVAILABLE, which callers would retry as an outage).
TEST_F(CredentialsTest,
       ServiceChannelReportsCredentialFailuresAsUnauthenticated) {
  testing_util::RefusingPort no_metadata;
  struct Case {
    std::string name;
    std::shared_ptr<Credentials> credentials;
    grpc::StatusCode code;
    std::string message;
  };
  std::vector<Case> const cases = {
      {"no credentials found", MakeDefaultCredentials(no_metadata.endpoint()),
       grpc::StatusCode::UNAUTHENTICATED, "no credentials found"},
      {"malformed token", MakeAccessTokenCredentials("a b"),
       grpc::StatusCode::UNAUTHENTICATED, "MakeAccessTokenCredentials"},
      {"a token", MakeAccessTokenCredentials("fixed-token"),
       grpc::StatusCode::OK, ""},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE("case: " + c.name);
    auto stub = iam::PolicyBindings::NewStub(MakeServiceChannel(
        server_.address(), Options{}
                               .set<CaCertFileOption>(server_.ca_file())
                               .set<CredentialsOption>(c.credentials)));
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() +
                         std::chrono::seconds(20));
    iam::GetPolicyBindingRequest request;
    request.set_name("projects/p/locations/global/policyBindings/b");
    iam::PolicyBinding response;
    auto const status = stub->GetPolicyBinding(&context, request, &response);
    EXPECT_EQ(status.error_code(), c.code);
    // For the successful case the expected text is empty, which every message contains, so only
    // the code is really checked there.
    EXPECT_THAT(status.error_message(), HasSubstr(c.message));
  }
  // Only the call with a token reached the service.
  EXPECT_THAT(server_.service().seen(), ElementsAre("Bearer fixed-token"));
}

// Without any log backend, a CA file that the channel cannot use is still
// reported: on std::clog.
TEST(ServiceChannel, UnusableCaFileWarnsWithoutALogBackend) {
  // Not a `CredentialsTest`, because that fixture's `ScopedLog` would get in the way of a test
  // that needs no log backend at all.
  if (!LogSink::Instance().empty()) GTEST_SKIP() << "a log backend is set";
  std::ostringstream captured;
  auto* const saved = std::clog.rdbuf(captured.rdbuf());
  // The result is dropped and no call is made, so the warning must be given while the channel is
  // being built.
  MakeServiceChannel(
      "127.0.0.1:1",
      Options{}
          .set<CaCertFileOption>("/nonexistent/ca.pem")
          .set<CredentialsOption>(MakeAccessTokenCredentials("fixed-token")));
  // Has to happen before `captured` is destroyed, as `std::clog` would otherwise go on writing to
  // a buffer that no longer exists.
  std::clog.rdbuf(saved);
  EXPECT_THAT(captured.str(), AllOf(HasSubstr("/nonexistent/ca.pem"),
                                    HasSubstr("system's roots only")));
}

TEST_F(CredentialsTest, ServiceChannelFailsCallsWithTheReason) {
  struct Case {
    std::string name;
    Options options;
    std::string expected;
    std::vector<std::string> expected_log;
  };
  // An unusable CA file does not stop the channel from being made: it falls back to the system's
  // roots with a warning, and the call then fails because those do not include this server's
  // certificate. A malformed token is reported through the call's status alone, with nothing
  // logged.
  std::vector<Case> const cases = {
      {"unusable CA file",
       Options{}
           .set<CaCertFileOption>("/nonexistent/ca.pem")
           .set<CredentialsOption>(MakeAccessTokenCredentials("fixed-token")),
       "certificate verify failed",
       {"/nonexistent/ca.pem"}},
      {"malformed token",
       Options{}
           .set<CaCertFileOption>(server_.ca_file())
           .set<CredentialsOption>(MakeAccessTokenCredentials("a b")),
       "MakeAccessTokenCredentials",
       {}},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE("case: " + c.name);
    ScopedLog log;
    auto stub = v2::TraceService::NewStub(
        MakeServiceChannel(server_.address(), c.options));
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() +
                         std::chrono::seconds(20));
    google::protobuf::Empty response;
    auto status = stub->BatchWriteSpans(&context, v2::BatchWriteSpansRequest{},
                                        &response);
    EXPECT_FALSE(status.ok());
    EXPECT_THAT(status.error_message(), HasSubstr(c.expected));
    auto const lines = log.ExtractLines();
    // Fatal on purpose: the loop below indexes both lists together, and an unexpected extra line
    // has to fail the case as well.
    ASSERT_EQ(lines.size(), c.expected_log.size());
    for (std::size_t i = 0; i != lines.size(); ++i) {
      EXPECT_THAT(lines[i], HasSubstr(c.expected_log[i]));
    }
  }
  EXPECT_THAT(server_.service().seen(), IsEmpty());
}

}  // namespace
}  // namespace internal
WENDAX_CLOUD_INLINE_NAMESPACE_END
}  // namespace cloud
}  // namespace wendax
