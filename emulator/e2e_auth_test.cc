// End-to-end: the exporters on the default credentials, with no credential
// code, against the emulator with TLS and required access tokens: tokens from
// the metadata server and from a service-account key file, tokens that expire
// under load, no credentials at all, a wrong key, revoked tokens and a wrong
// root. Every test also looks for the tokens, assertions and private keys of
// its run in everything that was logged.
#include <gmock/gmock.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <opentelemetry/context/context.h>
#include <opentelemetry/metrics/sync_instruments.h>
#include <opentelemetry/sdk/metrics/meter_provider_factory.h>
#include <opentelemetry/sdk/trace/simple_processor.h>
#include <opentelemetry/sdk/trace/tracer_provider.h>
#include <atomic>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <thread>
#include "absl/strings/ascii.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "emulator/e2e_test_util.h"
#include "emulator/tls.h"
#include "wendax/cloud/common_options.h"
#include "wendax/cloud/opentelemetry/monitoring_exporter.h"
#include "wendax/cloud/opentelemetry/trace_exporter.h"
#include "wendax/cloud/retry_options.h"
#include "wendax/cloud/testing_util/scoped_log.h"

namespace wendax {
namespace cloud {
WENDAX_CLOUD_INLINE_NAMESPACE_BEGIN
namespace emulator {
namespace e2e {
namespace {

using ::testing::Each;
using ::testing::HasSubstr;
using ::testing::SizeIs;
using ::wendax::cloud::testing_util::ScopedLog;

auto constexpr kCallTimeout = std::chrono::seconds(5);
// Scheduling slack on a busy machine on top of the call timeout.
auto constexpr kSlack = std::chrono::seconds(2);

// The tokens, assertions and private keys of one run, and the texts that
// must not hold any of them.
class Secrets {
 public:
  std::function<void(std::string const&)> Observer() {
    return [this](std::string const& secret) { Add(secret); };
  }
  void Add(std::string const& secret) {
    std::lock_guard<std::mutex> lk(mu_);
    secrets_.insert(secret);
  }
  // Each line of a PEM key's body on its own, so that a key logged in part
  // or reflowed is found too.
  void AddPrivateKey(std::string const& pem) {
    for (absl::string_view line : absl::StrSplit(pem, '\n')) {
      if (line.size() > 16 && line.find("-----") == absl::string_view::npos) {
        Add(std::string(line));
      }
    }
  }
  // The texts that hold a secret, each with a hint of which one.
  std::vector<std::string> FoundIn(
      std::vector<std::string> const& texts) const {
    std::lock_guard<std::mutex> lk(mu_);
    std::vector<std::string> found;
    for (auto const& text : texts) {
      for (auto const& s : secrets_) {
        if (text.find(s) != std::string::npos) {
          found.push_back(absl::StrCat("secret ", s.substr(0, 6),
                                       "... in: ", text.substr(0, 200)));
        }
      }
    }
    return found;
  }

 private:
  mutable std::mutex mu_;
  std::set<std::string> secrets_;
};

std::unique_ptr<Emulator> StartAuthorizing(
    Secrets& secrets, Hosting hosting = Hosting::kVm,
    std::chrono::seconds lifetime = std::chrono::seconds(3600),
    std::string key_file = {}) {
  EmulatorConfig config;
  config.hosting = hosting;
  config.project_id = kProject;
  config.tls = true;
  config.require_auth = true;
  config.token_lifetime = lifetime;
  config.key_file_path = std::move(key_file);
  config.on_secret = secrets.Observer();
  auto e = Emulator::Start(std::move(config));
  if (!e) throw std::runtime_error("cannot start the emulator");
  return *std::move(e);
}

// The environment of an application on the emulated host that reaches the
// emulator over TLS: never plaintext, and a key file only when named.
class AuthEnvironment {
 public:
  explicit AuthEnvironment(
      std::vector<std::pair<std::string, std::string>> const& values,
      std::optional<std::string> key_file = std::nullopt)
      : plaintext_("WENDAX_PLAINTEXT", std::nullopt),
        key_file_("WENDAX_APPLICATION_CREDENTIALS", std::move(key_file)),
        host_(values) {}

 private:
  testing_util::ScopedEnvironment plaintext_;
  testing_util::ScopedEnvironment key_file_;
  HostEnvironment host_;
};

// What an application without credential code passes: the rest comes from
// the environment that the emulator prints.
Options DefaultOptions() {
  return Options{}.set<CallTimeoutOption>(
      std::chrono::duration_cast<milliseconds>(kCallTimeout));
}

// Hands every export to one shared exporter, so that several providers on
// several threads use one connection and its token cache.
class SharedSpanExporter : public trace_sdk::SpanExporter {
 public:
  explicit SharedSpanExporter(std::shared_ptr<trace_sdk::SpanExporter> e)
      : exporter_(std::move(e)) {}
  std::unique_ptr<trace_sdk::Recordable> MakeRecordable() noexcept override {
    return exporter_->MakeRecordable();
  }
  ExportResult Export(
      opentelemetry::nostd::span<std::unique_ptr<trace_sdk::Recordable>> const&
          spans) noexcept override {
    return exporter_->Export(spans);
  }
  bool ForceFlush(std::chrono::microseconds) noexcept override { return true; }
  bool Shutdown(std::chrono::microseconds) noexcept override { return true; }

 private:
  std::shared_ptr<trace_sdk::SpanExporter> exporter_;
};

// A tracer whose spans are exported one by one as they end, on the ending
// thread, each export's result kept.
struct SpanPipeline {
  explicit SpanPipeline(std::shared_ptr<trace_sdk::SpanExporter> exporter)
      : exports(std::make_shared<SpanExports>()),
        provider(std::make_shared<trace_sdk::TracerProvider>(
            std::make_unique<trace_sdk::SimpleSpanProcessor>(
                std::make_unique<ResultRecordingSpanExporter>(
                    std::make_unique<SharedSpanExporter>(std::move(exporter)),
                    exports)))) {}

  // Ends one span; the result of its export.
  ExportResult Span(std::string const& name) {
    provider->GetTracer("e2e")->StartSpan(name)->End();
    return exports->Get().back().result;
  }

  std::shared_ptr<SpanExports> exports;
  std::shared_ptr<trace_sdk::TracerProvider> provider;
};

SpanPipeline DefaultSpans() {
  return SpanPipeline(
      otel::MakeTraceExporter(Project(kProject), DefaultOptions()));
}

// One metric collection, exported through the default connection.
ExportResult ExportOnePoint() {
  auto reader = std::make_shared<ManualReader>(
      otel::MakeMonitoringExporter(Project(kProject), DefaultOptions()));
  auto provider = metrics_sdk::MeterProviderFactory::Create();
  provider->AddMetricReader(reader);
  provider->GetMeter("e2e")->CreateUInt64Counter("e2e.n")->Add(
      1, {{"k", "v"}}, opentelemetry::context::Context{});
  return reader->CollectAndExport();
}

std::vector<std::string> Messages(ScopedLog& log) { return log.ExtractLines(); }

void ExpectNoSecretIn(Secrets const& secrets, std::vector<std::string> texts) {
  EXPECT_THAT(secrets.FoundIn(texts), ::testing::IsEmpty());
}

std::string ReadFile(std::string const& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string TempPath(std::string const& name) {
  return absl::StrCat(::testing::TempDir(), "e2e_auth_", name, "_", getpid());
}

TEST(EndToEndAuth, DefaultCredentialsFromTheMetadataServer) {
  Secrets secrets;
  auto e = StartAuthorizing(secrets);
  AuthEnvironment env(e->ApplicationEnvironment());
  ScopedLog log;

  auto spans = DefaultSpans();
  auto const start = std::chrono::steady_clock::now();
  EXPECT_EQ(spans.Span("first"), ExportResult::kSuccess);
  Report("first call, token from the metadata server", Since(start));
  EXPECT_EQ(spans.Span("second"), ExportResult::kSuccess);
  EXPECT_EQ(ExportOnePoint(), ExportResult::kSuccess);

  auto const r = e->recorder().Snapshot();
  EXPECT_EQ(r.SpanCount(), 2);
  EXPECT_EQ(r.TimeSeriesCount(), 1);
  EXPECT_EQ(r.Count(Endpoint::kTrace, StatusCode::kUnauthenticated), 0);
  EXPECT_EQ(r.Count(Endpoint::kMetrics, StatusCode::kUnauthenticated), 0);
  // One token for the tracing connection, one at most for the monitoring
  // one: a token is cached, not fetched per call.
  EXPECT_GE(e->auth().counts().metadata_tokens, 1);
  EXPECT_LE(e->auth().counts().metadata_tokens, 2);

  // A program that holds no credential code, built as the README shows.
  auto program_env = e->ApplicationEnvironment();
  program_env.emplace_back("WENDAX_PROJECT", kProject);
  auto const run = RunProgram(WENDAX_QUICKSTART_PATH, program_env);
  EXPECT_EQ(run.exit_code, 0) << run.output;
  EXPECT_THAT(run.output, ::testing::Not(HasSubstr("failed")));
  EXPECT_EQ(e->recorder().Snapshot().SpanCount(), 2 + 12);

  auto texts = Messages(log);
  texts.push_back(run.output);
  texts.push_back(e->Summary());
  ExpectNoSecretIn(secrets, texts);
}

TEST(EndToEndAuth, KeyFileNamedByTheEnvironment) {
  Secrets secrets;
  auto const key_file = TempPath("key.json");
  // No metadata server: the token can only come from the key file.
  auto e = StartAuthorizing(secrets, Hosting::kNone, std::chrono::seconds(3600),
                            key_file);
  secrets.AddPrivateKey(
      nlohmann::json::parse(ReadFile(key_file))["private_key"]);
  AuthEnvironment env(e->ApplicationEnvironment(), key_file);
  ScopedLog log;

  auto spans = DefaultSpans();
  auto const start = std::chrono::steady_clock::now();
  EXPECT_EQ(spans.Span("first"), ExportResult::kSuccess);
  Report("first call, token for a key file's assertion", Since(start));
  EXPECT_EQ(spans.Span("second"), ExportResult::kSuccess);
  EXPECT_EQ(ExportOnePoint(), ExportResult::kSuccess);

  auto const r = e->recorder().Snapshot();
  EXPECT_EQ(r.SpanCount(), 2);
  EXPECT_EQ(r.TimeSeriesCount(), 1);
  auto const counts = e->auth().counts();
  EXPECT_GE(counts.assertion_tokens, 1);
  EXPECT_LE(counts.assertion_tokens, 2);
  EXPECT_EQ(counts.metadata_tokens, 0);
  EXPECT_EQ(counts.assertions_refused, 0);

  auto texts = Messages(log);
  texts.push_back(e->Summary());
  ExpectNoSecretIn(secrets, texts);
  ::unlink(key_file.c_str());
}

// Tokens that live 2 s, calls from 4 threads for 10 s on one connection:
// renewed ahead of expiry, one fetch at a time, so nothing is refused and
// the fetches follow the lifetime, not the calls.
TEST(EndToEndAuth, ShortLivedTokensRenewedUnderLoad) {
  Secrets secrets;
  auto const lifetime = std::chrono::seconds(2);
  auto e = StartAuthorizing(secrets, Hosting::kVm, lifetime);
  AuthEnvironment env(e->ApplicationEnvironment());
  ScopedLog log;

  std::shared_ptr<trace_sdk::SpanExporter> exporter =
      otel::MakeTraceExporter(Project(kProject), DefaultOptions());
  auto const run_for = std::chrono::seconds(10);
  auto const start = std::chrono::steady_clock::now();
  std::atomic<int> failed{0};
  std::atomic<int> exported{0};
  std::vector<std::thread> threads;
  for (int t = 0; t != 4; ++t) {
    threads.emplace_back([&, t] {
      SpanPipeline spans(exporter);
      for (int i = 0; std::chrono::steady_clock::now() - start < run_for; ++i) {
        auto const result = spans.Span(absl::StrCat("t", t, "-", i));
        ++(result == ExportResult::kSuccess ? exported : failed);
        // A steady stream of calls, not a flood that only measures the CPU.
        std::this_thread::sleep_for(milliseconds(20));
      }
    });
  }
  for (auto& t : threads) t.join();
  auto const elapsed = Since(start);

  auto const r = e->recorder().Snapshot();
  auto const fetches = e->auth().counts().metadata_tokens;
  std::cout << "[ measured ] token fetches: " << fetches << " in "
            << elapsed.count() << " ms for " << exported.load()
            << " calls from 4 threads, tokens living " << lifetime.count()
            << " s ("
            << fetches * 60000 / std::max<std::int64_t>(elapsed.count(), 1)
            << " per minute)" << std::endl;
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(r.Count(Endpoint::kTrace, StatusCode::kUnauthenticated), 0);
  EXPECT_EQ(static_cast<int>(r.SpanCount()), exported.load());
  // About one per lifetime: 10 s / 2 s, refreshed a little ahead.
  EXPECT_GE(fetches, 3);
  EXPECT_LE(fetches, 12);
  EXPECT_GT(exported.load(), 10 * fetches);

  ExpectNoSecretIn(secrets, Messages(log));
}

TEST(EndToEndAuth, NoCredentialsOffThePlatform) {
  Secrets secrets;
  auto e = StartAuthorizing(secrets, Hosting::kNone);
  AuthEnvironment env(e->ApplicationEnvironment());
  ScopedLog log;

  auto spans = DefaultSpans();
  for (auto const* name : {"first", "second"}) {
    SCOPED_TRACE(name);
    auto const start = std::chrono::steady_clock::now();
    EXPECT_EQ(spans.Span(name), ExportResult::kFailure);
    EXPECT_LT(Since(start), kCallTimeout + kSlack);
  }
  auto const warnings =
      Warnings(Messages(log), "Spanvault Export of 1 span(s) failed");
  ASSERT_THAT(warnings, SizeIs(2));
  // What was looked for and how to fix it.
  EXPECT_THAT(warnings, Each(HasSubstr("UNAUTHENTICATED")));
  EXPECT_THAT(warnings, Each(HasSubstr("WENDAX_APPLICATION_CREDENTIALS")));
  EXPECT_EQ(e->recorder().Snapshot().Count(Endpoint::kTrace, StatusCode::kOk),
            0);
}

TEST(EndToEndAuth, WrongKeyIsRefused) {
  Secrets secrets;
  auto const key_file = TempPath("wrong_key.json");
  auto e = StartAuthorizing(secrets, Hosting::kNone);
  // The emulator's key file with another private key: the account and the
  // key id are right, the signature is not.
  auto key = e->auth().KeyFile();
  ASSERT_TRUE(key.ok());
  auto json = nlohmann::json::parse(*key);
  auto* other = EVP_RSA_gen(2048);
  ASSERT_NE(other, nullptr);
  auto* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, other, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  auto const size = BIO_get_mem_data(bio, &data);
  std::string const pem(data, static_cast<std::size_t>(size));
  BIO_free(bio);
  EVP_PKEY_free(other);
  json["private_key"] = pem;
  secrets.AddPrivateKey(pem);
  ASSERT_TRUE(WriteFileWithMode(key_file, json.dump(), 0600).ok());
  AuthEnvironment env(e->ApplicationEnvironment(), key_file);
  ScopedLog log;

  auto spans = DefaultSpans();
  auto const start = std::chrono::steady_clock::now();
  EXPECT_EQ(spans.Span("refused"), ExportResult::kFailure);
  EXPECT_LT(Since(start), kCallTimeout + kSlack);
  auto const lines = Messages(log);
  auto const warnings = Warnings(lines, "Spanvault Export of 1 span(s) failed");
  ASSERT_THAT(warnings, SizeIs(1));
  EXPECT_THAT(warnings[0], HasSubstr("UNAUTHENTICATED"));
  EXPECT_GE(e->auth().counts().assertions_refused, 1);
  EXPECT_EQ(e->auth().counts().assertion_tokens, 0);
  EXPECT_EQ(e->recorder().Snapshot().SpanCount(), 0);

  auto texts = lines;
  texts.push_back(e->Summary());
  ExpectNoSecretIn(secrets, texts);
  ::unlink(key_file.c_str());
}

// Tokens revoked in the middle of a run lose no export of either exporter:
// the refused call is made once more with a new token, even with one
// attempt allowed.
TEST(EndToEndAuth, RevokedTokensLoseNoExport) {
  Secrets secrets;
  auto e = StartAuthorizing(secrets);
  AuthEnvironment env(e->ApplicationEnvironment());
  ScopedLog log;

  auto const options = DefaultOptions().set<RetryMaxAttemptsOption>(1);
  SpanPipeline spans(otel::MakeTraceExporter(Project(kProject), options));
  auto reader = std::make_shared<ManualReader>(
      otel::MakeMonitoringExporter(Project(kProject), options));
  auto provider = metrics_sdk::MeterProviderFactory::Create();
  provider->AddMetricReader(reader);
  auto counter = provider->GetMeter("e2e")->CreateUInt64Counter("e2e.n");
  std::vector<std::string> names;
  for (int i = 0; i != 6; ++i) {
    SCOPED_TRACE("export " + std::to_string(i));
    if (i == 3) e->auth().RevokeAll();
    names.push_back("span-" + std::to_string(i));
    EXPECT_EQ(spans.Span(names.back()), ExportResult::kSuccess);
    counter->Add(1, {{"k", "v"}}, opentelemetry::context::Context{});
    EXPECT_EQ(reader->CollectAndExport(), ExportResult::kSuccess);
  }

  auto const lines = Messages(log);
  EXPECT_THAT(Warnings(lines, "failed"), ::testing::IsEmpty());
  auto const r = e->recorder().Snapshot();
  // One refusal per connection, answered by a second attempt.
  EXPECT_EQ(r.Count(Endpoint::kTrace, StatusCode::kUnauthenticated), 1);
  EXPECT_EQ(r.Count(Endpoint::kMetrics, StatusCode::kUnauthenticated), 1);
  EXPECT_THAT(SpanNames(r), ::testing::ElementsAreArray(names));
  EXPECT_EQ(e->auth().counts().metadata_tokens, 4);

  auto texts = lines;
  texts.push_back(e->Summary());
  ExpectNoSecretIn(secrets, texts);
}

TEST(EndToEndAuth, WrongRootIsACertificateError) {
  Secrets secrets;
  auto e = StartAuthorizing(secrets);
  auto const roots = TempPath("other_ca.pem");
  auto other = MakeTlsIdentity("127.0.0.1");
  ASSERT_TRUE(other.ok());
  ASSERT_TRUE(WriteFileWithMode(roots, other->certificate_pem, 0644).ok());
  auto app_env = e->ApplicationEnvironment();
  for (auto& kv : app_env) {
    if (kv.first == "WENDAX_CA_CERT_FILE") kv.second = roots;
  }
  AuthEnvironment env(app_env);
  ScopedLog log;

  auto spans = DefaultSpans();
  auto const start = std::chrono::steady_clock::now();
  EXPECT_EQ(spans.Span("untrusted"), ExportResult::kFailure);
  EXPECT_LT(Since(start), kCallTimeout + kSlack);
  auto const lines = Messages(log);
  auto const warnings = Warnings(lines, "Spanvault Export of 1 span(s) failed");
  ASSERT_THAT(warnings, SizeIs(1));
  EXPECT_THAT(absl::AsciiStrToLower(warnings[0]), HasSubstr("certificate"));
  EXPECT_EQ(e->recorder().Snapshot().Count(Endpoint::kTrace), 0);

  auto texts = lines;
  texts.push_back(e->Summary());
  ExpectNoSecretIn(secrets, texts);
  ::unlink(roots.c_str());
}

int PortOf(std::string const& host_port) {
  int port = 0;
  if (!absl::SimpleAtoi(host_port.substr(host_port.rfind(':') + 1), &port)) {
    return 0;
  }
  return port;
}

// An emulator restarted on the same ports with the same --cert-file presents
// the same certificate, so that a running exporter, which read its root
// once, goes on exporting.
TEST(EndToEndAuth, RestartedEmulatorKeepsARunningClientWorking) {
  auto const cert = TempPath("restart_ca.pem");
  ::unlink(cert.c_str());
  ::unlink(KeyPathFor(cert).c_str());
  EmulatorConfig config;
  config.project_id = kProject;
  config.tls = true;
  config.certificate_path = cert;
  auto first = Emulator::Start(config);
  ASSERT_TRUE(first.ok()) << first.status();
  AuthEnvironment env((*first)->ApplicationEnvironment());
  ScopedLog log;
  auto spans = DefaultSpans();
  EXPECT_EQ(spans.Span("before"), ExportResult::kSuccess);

  config.grpc_port = PortOf((*first)->grpc_endpoint());
  config.http_port = PortOf((*first)->metadata_host());
  first->reset();
  auto second = Emulator::Start(config);
  ASSERT_TRUE(second.ok()) << second.status();
  EXPECT_EQ((*second)->certificate_origin(), "kept from an earlier start");
  EXPECT_EQ(spans.Span("after"), ExportResult::kSuccess);
  EXPECT_THAT(SpanNames((*second)->recorder().Snapshot()),
              ::testing::ElementsAre("after"));
  EXPECT_THAT(Warnings(Messages(log), "Spanvault Export of"),
              ::testing::IsEmpty());
  second->reset();
  ::unlink(cert.c_str());
  ::unlink(KeyPathFor(cert).c_str());
}

}  // namespace
}  // namespace e2e
}  // namespace emulator
WENDAX_CLOUD_INLINE_NAMESPACE_END
}  // namespace cloud
}  // namespace wendax
