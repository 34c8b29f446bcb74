/*
 * Pins down how connection settings are merged from the caller's Options and the WENDAX_*
 * environment variables, and what is logged on the way. Most tests are tables: each row sets
 * variables through scoped objects, opens a ScopedLog, calls the resolver, then compares both the
 * resulting options and the exact log lines. Two outcomes for bad input are kept apart: a
 * malformed timeout, plaintext, retry, compression or buffer value is ignored with a warning,
 * while a malformed endpoint or missing CA file fails the resolution with kInvalidArgument. The
 * environment is shared by the whole process, so the scoped objects must exist before the call and
 * outlive it.
 */
#include "wendax/cloud/opentelemetry/internal/connection_options.h"
#include <gmock/gmock.h>
#include <grpcpp/security/credentials.h>
#include <chrono>
#include <optional>
#include <string>
#include <vector>
#include "wendax/cloud/common_options.h"
#include "wendax/cloud/credentials.h"
#include "wendax/cloud/credentials_options.h"
#include "wendax/cloud/grpc_options.h"
#include "wendax/cloud/internal/credentials_impl.h"
#include "wendax/cloud/opentelemetry/basic_tracing.h"
#include "wendax/cloud/opentelemetry/buffer_options.h"
#include "wendax/cloud/opentelemetry/exporter_options.h"
#include "wendax/cloud/opentelemetry/internal/monitoring_exporter.h"
#include "wendax/cloud/opentelemetry/monitoring_exporter.h"
#include "wendax/cloud/opentelemetry/resource_detector.h"
#include "wendax/cloud/opentelemetry/trace_exporter.h"
#include "wendax/cloud/project.h"
#include "wendax/cloud/retry_options.h"
#include "wendax/cloud/testing_util/scoped_environment.h"
#include "wendax/cloud/testing_util/scoped_log.h"
#include "wendax/cloud/testing_util/status_matchers.h"

namespace wendax {
namespace cloud {
WENDAX_CLOUD_INLINE_NAMESPACE_BEGIN
namespace otel_internal {
namespace {

using std::chrono::milliseconds;
using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Matcher;
using ::wendax::cloud::testing_util::ScopedEnvironment;
using ::wendax::cloud::testing_util::ScopedLog;
using ::wendax::cloud::testing_util::StatusIs;

// The connection variables, set for the lifetime of the object.
class ConnectionEnvironment {
 public:
  // A nullopt argument stands for a variable that is absent, an empty string for one that is
  // present but empty; the tables exercise both. The monitoring endpoint has no parameter and is
  // held absent, so tests that need it use a ScopedEnvironment of their own.
  ConnectionEnvironment(std::optional<std::string> endpoint,
                        std::optional<std::string> plaintext,
                        std::optional<std::string> timeout)
      : trace_("WENDAX_TRACE_ENDPOINT", endpoint),
        monitoring_("WENDAX_MONITORING_ENDPOINT", std::nullopt),
        plaintext_("WENDAX_PLAINTEXT", plaintext),
        timeout_("WENDAX_CALL_TIMEOUT_MS", timeout) {}

 private:
  // Held absent as well, so that a CA file or key configured on the machine running the tests
  // cannot change what is resolved. A test that wants one of them declares another
  // ScopedEnvironment after this object.
  ScopedEnvironment roots_{"WENDAX_CA_CERT_FILE", std::nullopt};
  ScopedEnvironment key_{"WENDAX_APPLICATION_CREDENTIALS", std::nullopt};
  ScopedEnvironment trace_;
  ScopedEnvironment monitoring_;
  ScopedEnvironment plaintext_;
  ScopedEnvironment timeout_;
};

// Whether the resolved credentials are plaintext ones.
bool IsPlaintext(Options const& options) {
  // The cast is unchecked: the stored credentials have to be a CredentialsImpl. A null pointer
  // stays null through the cast and is reported as not plaintext, so a false result alone does not
  // prove that credentials exist.
  auto const* credentials = static_cast<internal::CredentialsImpl const*>(
      options.get<CredentialsOption>().get());
  return credentials != nullptr && credentials->insecure();
}

// Starts from empty Options, so whatever ends up set must come from the environment. Each row
// gives the three variables, the options they should produce and the warnings or notices to
// expect.
TEST(ResolveConnectionOptions, FillsWhatTheCallerLeftOpen) {
  struct Case {
    std::string name;
    // The rows are aggregate-initialised by position, so these three must stay in the order
    // endpoint, plaintext, timeout.
    std::optional<std::string> endpoint, plaintext, timeout;
    std::optional<std::string> expected_endpoint;
    bool expected_plaintext;
    std::optional<milliseconds> expected_timeout;
    // One matcher per expected log line, in order. An empty list demands silence, it does not mean
    // that the log goes unchecked.
    std::vector<Matcher<std::string>> expected_lines;
  };
  auto const unset = std::nullopt;
  // Not const, because the rows for malformed timeouts are appended by the loop below.
  std::vector<Case> cases = {
      {"nothing set", unset, unset, unset, unset, false, unset, {}},
      {"empty values count as unset", "", "", "", unset, false, unset, {}},
      {"the emulator's lines",
       "127.0.0.1:4000",
       "1",
       "2500",
       "127.0.0.1:4000",
       true,
       milliseconds(2500),
       {AllOf(HasSubstr("tracing service connection to 127.0.0.1:4000"),
              HasSubstr("plaintext"), HasSubstr("WENDAX_PLAINTEXT=1"))}},
      {"plaintext off", unset, "0", unset, unset, false, unset, {}},
      {"plaintext only with 1 exactly",
       unset,
       "true",
       unset,
       unset,
       false,
       unset,
       {AllOf(HasSubstr("WENDAX_PLAINTEXT=\"true\" is ignored"),
              HasSubstr("uses TLS"))}},
      {"a gRPC target URI is an endpoint",
       "dns:///tracing.internal:443",
       unset,
       unset,
       "dns:///tracing.internal:443",
       false,
       unset,
       {}},
  };
  // Covers a word, a unit suffix, a negative number, zero, a value one above the 86400000
  // milliseconds of a day, and a 20-digit number that does not fit in 64 bits, since the largest
  // such value is 18446744073709551615.
  for (auto const* bad_timeout :
       {"abc", "10ms", "-5", "0", "86400001", "99999999999999999999"}) {
    // A bad timeout is lenient: resolution still succeeds, the option stays unset, and one line
    // quotes the value. For "10ms" that line must contain WENDAX_CALL_TIMEOUT_MS="10ms" is
    // ignored.
    cases.push_back({std::string("timeout ") + bad_timeout,
                     unset,
                     unset,
                     bad_timeout,
                     unset,
                     false,
                     unset,
                     {AllOf(HasSubstr(std::string("WENDAX_CALL_TIMEOUT_MS=\"") +
                                      bad_timeout + "\" is ignored"),
                            HasSubstr("default deadline"))}});
  }
  for (auto const& c : cases) {
    SCOPED_TRACE("case: " + c.name);
    // Built anew in each iteration and destroyed at its end, so one row's variables do not carry
    // over into the next.
    ConnectionEnvironment env(c.endpoint, c.plaintext, c.timeout);
    ScopedLog log;
    auto const resolved =
        ResolveConnectionOptions(Options{}, Service::kTracing);
    // An ASSERT, not an EXPECT, because the next line dereferences the result. A failure here ends
    // the whole test, so later rows do not run.
    ASSERT_TRUE(resolved) << resolved.status();
    auto const& options = *resolved;
    // Presence is compared before the value: get on an unset option yields a default, which could
    // otherwise pass for a resolved one.
    EXPECT_EQ(options.has<EndpointOption>(), c.expected_endpoint.has_value());
    if (c.expected_endpoint) {
      EXPECT_EQ(options.get<EndpointOption>(), *c.expected_endpoint);
    }
    EXPECT_EQ(IsPlaintext(options), c.expected_plaintext);
    EXPECT_EQ(options.has<CallTimeoutOption>(), c.expected_timeout.has_value());
    if (c.expected_timeout) {
      EXPECT_EQ(options.get<CallTimeoutOption>(), *c.expected_timeout);
    }
    // The number of lines must match too, so an extra warning fails the row just as a missing one
    // does.
    EXPECT_THAT(log.ExtractLines(), ElementsAreArray(c.expected_lines));
  }
}

TEST(ResolveConnectionOptions, ExplicitOptionsWinWithoutWarnings) {
  // Malformed values are not even read when the caller has set the option.
  ConnectionEnvironment env("http://wrong", "yes", "abc");
  // Declared after env, which holds the same variable absent; in the opposite order env would undo
  // this value. Destruction runs in reverse, so the two unwind correctly.
  ScopedEnvironment roots("WENDAX_CA_CERT_FILE", "/nonexistent/ca.pem");
  ScopedLog log;
  // Kept in a variable so that the check below can compare pointers and show that this very object
  // came through, not an equivalent one.
  auto const credentials = grpc::InsecureChannelCredentials();
  auto const resolved =
      ResolveConnectionOptions(Options{}
                                   .set<EndpointOption>("explicit:1")
                                   .set<GrpcCredentialOption>(credentials)
                                   .set<CallTimeoutOption>(milliseconds(7))
                                   .set<CaCertFileOption>("given.pem"),
                               Service::kTracing);
  ASSERT_TRUE(resolved) << resolved.status();
  auto const& options = *resolved;
  EXPECT_EQ(options.get<EndpointOption>(), "explicit:1");
  EXPECT_EQ(options.get<CaCertFileOption>(), "given.pem");
  // The caller's channel credentials leave no room for default ones.
  EXPECT_EQ(options.get<CredentialsOption>(), nullptr);
  EXPECT_EQ(options.get<GrpcCredentialOption>(), credentials);
  EXPECT_EQ(options.get<CallTimeoutOption>(), milliseconds(7));
  // Silence is the evidence that the malformed variables had no effect: the timeout "abc", for
  // one, would have been reported as ignored.
  EXPECT_THAT(log.ExtractLines(), IsEmpty());
}

// Both variables are set at once to different values, so a service that read the other's variable
// would return the wrong endpoint and fail.
TEST(ResolveConnectionOptions, EachServiceHasItsEndpoint) {
  ScopedEnvironment trace("WENDAX_TRACE_ENDPOINT", "trace:1");
  ScopedEnvironment monitoring("WENDAX_MONITORING_ENDPOINT", "monitoring:2");
  EXPECT_EQ(ResolveConnectionOptions(Options{}, Service::kTracing)
                ->get<EndpointOption>(),
            "trace:1");
  EXPECT_EQ(ResolveConnectionOptions(Options{}, Service::kMonitoring)
                ->get<EndpointOption>(),
            "monitoring:2");
}

TEST(ResolveConnectionOptions, DefaultCredentialsUnlessTheCallerChose) {
  ConnectionEnvironment env(std::nullopt, std::nullopt, std::nullopt);
  auto const resolved = ResolveConnectionOptions(Options{}, Service::kTracing);
  ASSERT_TRUE(resolved) << resolved.status();
  // Needed before the plaintext check, since IsPlaintext also returns false when there are no
  // credentials at all.
  ASSERT_NE(resolved->get<CredentialsOption>(), nullptr);
  EXPECT_FALSE(IsPlaintext(*resolved));
  // The caller's credentials are kept as given, so connections share them.
  auto const chosen = MakeAccessTokenCredentials("t");
  EXPECT_EQ(ResolveConnectionOptions(Options{}.set<CredentialsOption>(chosen),
                                     Service::kMonitoring)
                ->get<CredentialsOption>(),
            chosen);
}

// Unlike a bad timeout, these values stop the resolution instead of falling back to a default. The
// error and the log must both name the variable and quote its value.
TEST(ResolveConnectionOptions, RefusedVariablesFailTheConnection) {
  struct Case {
    std::string name;
    char const* variable;
    std::string value;
    std::string shown;  // as the message quotes it
  };
  // 64 * 1024 is 65536 characters. The message is expected to quote the first 64 and then give the
  // full size, so an oversized value cannot flood the log.
  std::string const huge(64 * 1024, 'a');
  std::vector<Case> const cases = {
      {"negative number", "WENDAX_TRACE_ENDPOINT", "-1", "\"-1\""},
      {"64 KiB", "WENDAX_TRACE_ENDPOINT", huge,
       "\"" + huge.substr(0, 64) + "\"... (65536 bytes)"},
      {"URL", "WENDAX_TRACE_ENDPOINT", "http://127.0.0.1:4000",
       "\"http://127.0.0.1:4000\""},
      {"port 0", "WENDAX_TRACE_ENDPOINT", "localhost:0", "\"localhost:0\""},
      {"port too large", "WENDAX_TRACE_ENDPOINT", "localhost:65536",
       "\"localhost:65536\""},
      {"empty port", "WENDAX_TRACE_ENDPOINT", "localhost:", "\"localhost:\""},
      {"port not a number", "WENDAX_TRACE_ENDPOINT", "localhost:https",
       "\"localhost:https\""},
      {"space", "WENDAX_TRACE_ENDPOINT", "local host:1", "\"local host:1\""},
      {"control characters escaped", "WENDAX_TRACE_ENDPOINT",
       "a\x1b[31m\r\nb:1", "\"a\\x1b[31m\\r\\nb:1\""},
      {"bare IPv6", "WENDAX_TRACE_ENDPOINT", "::1:443", "\"::1:443\""},
      {"unclosed IPv6", "WENDAX_TRACE_ENDPOINT", "[::1:443", "\"[::1:443\""},
      {"label ending in a hyphen", "WENDAX_TRACE_ENDPOINT", "host-.x:1",
       "\"host-.x:1\""},
      {"CA file missing", "WENDAX_CA_CERT_FILE", "/nonexistent/ca.pem",
       "\"/nonexistent/ca.pem\""},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE("case: " + c.name);
    ConnectionEnvironment env(std::nullopt, std::nullopt, std::nullopt);
    // Must follow env, which first holds the connection variables absent; this then sets the one
    // under test, so the refusal can be blamed on it alone.
    ScopedEnvironment variable(c.variable, c.value);
    ScopedLog log;
    auto const resolved =
        ResolveConnectionOptions(Options{}, Service::kTracing);
    EXPECT_THAT(resolved,
                StatusIs(StatusCode::kInvalidArgument,
                         AllOf(HasSubstr(std::string(c.variable) + "=" +
                                         c.shown + " is refused"))));
    // Exactly one line per refusal. Values with line breaks are expected in escaped form, as in
    // the row whose carriage return and newline appear as backslash sequences.
    EXPECT_THAT(log.ExtractLines(),
                ElementsAre(HasSubstr(std::string(c.variable) + "=" + c.shown +
                                      " is refused")));
  }
}

// The factory returns an exporter, not a status, so a refused endpoint cannot be reported at
// creation except in the log. The error has to surface again at each export.
TEST(ResolveConnectionOptions, ExporterWithARefusedEndpointFailsEveryExport) {
  ConnectionEnvironment env("-1", std::nullopt, std::nullopt);
  // Opened before the exporter is made, since the refusal is logged during creation.
  ScopedLog log;
  auto exporter = otel::MakeTraceExporter(Project("test-project"), Options{});
  EXPECT_THAT(
      log.ExtractLines(),
      ElementsAre(HasSubstr("WENDAX_TRACE_ENDPOINT=\"-1\" is refused")));
  // Two rounds show that the failure persists and is logged each time. Matching a single line per
  // round relies on ExtractLines handing over just the lines added since its previous call.
  for (int i = 0; i != 2; ++i) {
    // An empty batch still makes its call, which fails without leaving.
    std::vector<std::unique_ptr<opentelemetry::sdk::trace::Recordable>> none;
    EXPECT_EQ(exporter->Export(
                  opentelemetry::nostd::span<
                      std::unique_ptr<opentelemetry::sdk::trace::Recordable>>(
                      none.data(), none.size())),
              opentelemetry::sdk::common::ExportResult::kFailure);
    EXPECT_THAT(log.ExtractLines(),
                ElementsAre(AllOf(HasSubstr("INVALID_ARGUMENT"),
                                  HasSubstr("WENDAX_TRACE_ENDPOINT=\"-1\""))));
  }
}

// Calls the validator directly, without the environment. The forms sit next to refused ones in the
// table above: port 65535 passes where 65536 fails, and IPv6 passes in brackets, with or without a
// port, where the bare form fails.
TEST(ResolveConnectionOptions, AcceptsEveryEndpointForm) {
  for (auto const* endpoint :
       {"localhost", "127.0.0.1:4000", "spanvault.wendax.cloud:443",
        "[::1]:443", "[::1]", "dns:///tracing.internal:443", "a_b.internal:1",
        "localhost:65535"}) {
    EXPECT_TRUE(IsValidEndpoint(endpoint)) << endpoint;
  }
}

TEST(RetryAndCompressionFromEnvironment, ReadTheirVariables) {
  struct Case {
    std::string variable;
    std::string value;
    // The option's value as text ("" when it stays unset), and the warning.
    std::string expected;
    // The text that must follow the variable's name in the log line, or nullopt when the value is
    // accepted and nothing may be logged.
    std::optional<std::string> warning;
  };
  // Completes the quoted value: ignored("=\"6\"") after WENDAX_RETRY_MAX_ATTEMPTS expects
  // WENDAX_RETRY_MAX_ATTEMPTS="6" is ignored.
  auto const ignored = [](std::string const& text) {
    return std::optional<std::string>(text + " is ignored");
  };
  // Rows sit on both sides of the limits: attempts 1 and 5 are taken, 0 and 6 are not; a backoff
  // of 60000 is taken, 60001 is not. Zero is valid for the buffer size though not for attempts or
  // initial backoff. The refused 1099511627777 is 2^40 + 1. Compression names match in either
  // case.
  std::vector<Case> const cases = {
      {"WENDAX_RETRY_MAX_ATTEMPTS", "1", "1", std::nullopt},
      {"WENDAX_RETRY_MAX_ATTEMPTS", "5", "5", std::nullopt},
      {"WENDAX_RETRY_MAX_ATTEMPTS", "0", "", ignored("=\"0\"")},
      {"WENDAX_RETRY_MAX_ATTEMPTS", "6", "", ignored("=\"6\"")},
      {"WENDAX_RETRY_MAX_ATTEMPTS", "3x", "", ignored("=\"3x\"")},
      {"WENDAX_RETRY_MAX_ATTEMPTS", "\x1b[2", "", ignored("=\"\\x1b[2\"")},
      {"WENDAX_RETRY_INITIAL_BACKOFF_MS", "250", "250", std::nullopt},
      {"WENDAX_RETRY_INITIAL_BACKOFF_MS", "0", "", ignored("=\"0\"")},
      {"WENDAX_RETRY_INITIAL_BACKOFF_MS", "1.5", "", ignored("=\"1.5\"")},
      {"WENDAX_RETRY_MAX_BACKOFF_MS", "60000", "60000", std::nullopt},
      {"WENDAX_RETRY_MAX_BACKOFF_MS", "60001", "", ignored("=\"60001\"")},
      {"WENDAX_COMPRESSION", "gzip", "gzip", std::nullopt},
      {"WENDAX_COMPRESSION", "GZIP", "gzip", std::nullopt},
      {"WENDAX_COMPRESSION", "none", "none", std::nullopt},
      {"WENDAX_COMPRESSION", "zstd", "", ignored("=\"zstd\"")},
      {"WENDAX_BUFFER_MAX_BYTES", "1048576", "1048576", std::nullopt},
      {"WENDAX_BUFFER_MAX_BYTES", "0", "0", std::nullopt},
      {"WENDAX_BUFFER_MAX_BYTES", "-1", "", ignored("=\"-1\"")},
      {"WENDAX_BUFFER_MAX_BYTES", "64MiB", "", ignored("=\"64MiB\"")},
      {"WENDAX_BUFFER_MAX_BYTES", "1099511627777", "",
       ignored("=\"1099511627777\"")},
      {"WENDAX_BUFFER_DIR", "/var/spool/spans", "/var/spool/spans",
       std::nullopt},
  };
  // Turns the one option that belongs to the variable into text, so a single table can cover
  // options of different types. Each numeric branch tests has first, so an unset option reads as
  // "" and not as its default.
  auto const text = [](Options const& o, std::string const& variable) {
    if (variable == "WENDAX_RETRY_MAX_ATTEMPTS") {
      return o.has<RetryMaxAttemptsOption>()
                 ? std::to_string(o.get<RetryMaxAttemptsOption>())
                 : std::string();
    }
    if (variable == "WENDAX_RETRY_INITIAL_BACKOFF_MS") {
      return o.has<RetryInitialBackoffOption>()
                 ? std::to_string(o.get<RetryInitialBackoffOption>().count())
                 : std::string();
    }
    if (variable == "WENDAX_RETRY_MAX_BACKOFF_MS") {
      return o.has<RetryMaxBackoffOption>()
                 ? std::to_string(o.get<RetryMaxBackoffOption>().count())
                 : std::string();
    }
    if (variable == "WENDAX_BUFFER_MAX_BYTES") {
      return o.has<otel::BufferMaxBytesOption>()
                 ? std::to_string(o.get<otel::BufferMaxBytesOption>())
                 : std::string();
    }
    if (variable == "WENDAX_BUFFER_DIR") {
      return o.get<otel::BufferDirectoryOption>();
    }
    // Reached by any variable not named above, so a row for a new variable needs its own branch or
    // it would be judged by the compression option.
    if (!o.has<CompressionOption>()) return std::string();
    return std::string(
        o.get<CompressionOption>() == Compression::kGzip ? "gzip" : "none");
  };
  for (auto const& c : cases) {
    SCOPED_TRACE("case: " + c.variable + "=" + c.value);
    ScopedEnvironment env(c.variable, c.value);
    ScopedLog log;
    Options options;
    // All three readers run on every row and add to the same Options, though each row sets one
    // variable; the log check therefore also covers the readers that have nothing to do.
    RetryFromEnvironment(options, Service::kMonitoring);
    CompressionFromEnvironment(options, Service::kMonitoring);
    BufferFromEnvironment(options);
    EXPECT_EQ(text(options, c.variable), c.expected);
    auto const lines = log.ExtractLines();
    if (c.warning) {
      // One warning, naming the variable and its escaped value.
      EXPECT_THAT(lines, ElementsAre(HasSubstr(c.variable + *c.warning)));
    } else {
      EXPECT_THAT(lines, IsEmpty());
    }
  }

  // The caller's options win; the variables are not even read.
  ConnectionEnvironment clean(std::nullopt, std::nullopt, std::nullopt);
  // Either variable would betray being read: "junk" through a warning, and the valid "gzip"
  // through a compression other than the kNone given by the caller.
  ScopedEnvironment attempts("WENDAX_RETRY_MAX_ATTEMPTS", "junk");
  ScopedEnvironment compression("WENDAX_COMPRESSION", "gzip");
  ScopedLog log;
  auto const options = ResolveConnectionOptions(
      Options{}.set<RetryMaxAttemptsOption>(2).set<CompressionOption>(
          Compression::kNone),
      Service::kTracing);
  ASSERT_TRUE(options) << options.status();
  EXPECT_EQ(options->get<RetryMaxAttemptsOption>(), 2);
  EXPECT_EQ(options->get<CompressionOption>(), Compression::kNone);
  EXPECT_THAT(log.ExtractLines(), IsEmpty());
}

// Checks the warning for options that are set but that a given factory ignores. Rows mix options
// it reads with ones it does not, and just the latter may be named.
TEST(WarnAboutUnreadOptions, NamesWhatTheFactoryIgnores) {
  struct Case {
    std::string name;
    Options options;
    Factory factory;
    std::vector<std::string> expected;
  };
  // An option set to an empty value still counts as set: ResourceFilterDataFnOption holding {} is
  // named. The same option can be read by one factory and not by another, as
  // ExporterMeterProviderOption is by the exporter on a connection but not by the detector.
  // Wording follows the count: "it has" for one, "they have" for several.
  std::vector<Case> const cases = {
      {"connection options on a connection factory",
       Options{}.set<EndpointOption>("e").set<CallTimeoutOption>(
           milliseconds(1)),
       Factory::kTraceExporter,
       {}},
      {"connection options where the caller made the connection",
       Options{}
           .set<EndpointOption>("e")
           .set<GrpcCredentialOption>(grpc::InsecureChannelCredentials())
           .set<otel::ServiceTimeSeriesOption>(true)
           .set<otel::ExporterMeterProviderOption>({}),
       Factory::kMonitoringExporterOnConnection,
       {"MakeMonitoringExporter(project, connection, options) does not read "
        "EndpointOption, GrpcCredentialOption; they have no effect there"}},
      {"a tracing option on a metric exporter",
       Options{}.set<otel::BasicTracingRateOption>(0.5),
       Factory::kMonitoringExporter,
       {"MakeMonitoringExporter(project, options) does not read "
        "BasicTracingRateOption; it has no effect there"}},
      {"metric options on the tracing set-up",
       Options{}
           .set<otel::BasicTracingRateOption>(0.5)
           .set<otel::MetadataHostOption>("h")
           .set<ResourceFilterDataFnOption>({}),
       Factory::kBasicTracing,
       {"ConfigureBasicTracing does not read ResourceFilterDataFnOption; it "
        "has no effect there"}},
      {"the detector reads its server only",
       Options{}
           .set<otel::MetadataHostOption>("h")
           .set<EndpointOption>("e")
           .set<otel::ExporterMeterProviderOption>({}),
       Factory::kResourceDetector,
       {"MakeResourceDetector does not read EndpointOption, "
        "ExporterMeterProviderOption; they have no effect there"}},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE("case: " + c.name);
    ScopedLog log;
    WarnAboutUnreadOptions(c.options, c.factory);
    // Whole lines are compared for equality, so the order of the option names and the wording are
    // part of the contract. Several unread options share one line, and a call with none logs
    // nothing.
    EXPECT_EQ(log.ExtractLines(), c.expected);
  }
}

}  // namespace
}  // namespace otel_internal
WENDAX_CLOUD_INLINE_NAMESPACE_END
}  // namespace cloud
}  // namespace wendax
