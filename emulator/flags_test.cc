// Tests of the emulator's command line: defaults, every flag and the refusals
// of malformed values.
#include "emulator/flags.h"
#include <gmock/gmock.h>
#include <optional>
#include <string>
#include <vector>
#include "wendax/cloud/testing_util/scoped_environment.h"
#include "wendax/cloud/testing_util/status_matchers.h"

namespace wendax {
namespace cloud {
WENDAX_CLOUD_INLINE_NAMESPACE_BEGIN
namespace emulator {
namespace {

using ::testing::HasSubstr;
using ::wendax::cloud::testing_util::ScopedEnvironment;
using ::wendax::cloud::testing_util::StatusIs;

// ParseCommandLine falls back to WENDAX_PROJECT, so the variable is unset first. Otherwise a value
// from the shell that runs the tests would replace the project checked below.
TEST(Flags, DefaultsWithoutArguments) {
  ScopedEnvironment project("WENDAX_PROJECT", std::nullopt);
  auto cl = ParseCommandLine({});
  // An ASSERT, because the lines below read through cl and a failed parse has no value to read.
  ASSERT_TRUE(cl.ok()) << cl.status();
  EXPECT_EQ(cl->config.host, "127.0.0.1");
  // HttpDaemon::Start takes port 0 as any free port, so a default of 0 names no fixed port.
  EXPECT_EQ(cl->config.grpc_port, 0);
  EXPECT_EQ(cl->config.http_port, 0);
  EXPECT_EQ(cl->config.hosting, Hosting::kVm);
  EXPECT_EQ(cl->config.project_id, "emulated-project");
  EXPECT_TRUE(cl->config.faults.empty());
  EXPECT_TRUE(cl->config.json_lines_path.empty());
  EXPECT_TRUE(cl->env_file.empty());
  EXPECT_FALSE(cl->help);
}

// The metadata server names the application's project: --project, else
// WENDAX_PROJECT, else the emulator's own.
TEST(Flags, ProjectFromTheEnvironment) {
  // An unset and an empty variable both lead to the built-in project. The last row sets both
  // sources to show that the flag wins.
  struct Case {
    std::optional<std::string> env;
    std::vector<std::string> args;
    std::string expected;
  } const cases[] = {
      {std::nullopt, {}, "emulated-project"},
      {"", {}, "emulated-project"},
      {"my-project", {}, "my-project"},
      {"my-project", {"--project=flag-project"}, "flag-project"},
  };
  for (auto const& c : cases) {
    // The placeholder tells the unset row from the row with an empty value, which would otherwise
    // print the same trace.
    SCOPED_TRACE(c.env.value_or("<unset>"));
    // Has to be in place before the parse below, and lives until the end of the loop body, so each
    // row is parsed under its own setting.
    ScopedEnvironment project("WENDAX_PROJECT", c.env);
    auto cl = ParseCommandLine(c.args);
    ASSERT_TRUE(cl.ok()) << cl.status();
    EXPECT_EQ(cl->config.project_id, c.expected);
  }
}

// One long command line shows that flags don't disturb each other, and that --help doesn't keep
// the rest from being filled in. The TLS, authorization and recording flags have their own tests
// below.
TEST(Flags, EveryFlag) {
  auto cl = ParseCommandLine(
      {"--host=::1", "--grpc-port=7001", "--http-port=7002",
       "--hosting=cluster", "--project=p1", "--fail=metrics:UNAVAILABLE:2",
       "--delay=trace:300", "--jsonl=/tmp/x.jsonl", "--env-file=/tmp/env",
       "--outage=trace:30s", "--outage", "metrics:10s:silent", "--help"});
  ASSERT_TRUE(cl.ok()) << cl.status();
  auto const& c = cl->config;
  EXPECT_EQ(c.host, "::1");
  EXPECT_EQ(c.grpc_port, 7001);
  EXPECT_EQ(c.http_port, 7002);
  EXPECT_EQ(c.hosting, Hosting::kCluster);
  EXPECT_EQ(c.project_id, "p1");
  // --fail and --delay add to the same list in command-line order, so the UNAVAILABLE rule is at 0
  // and the delay at 1. The size is asserted because the next lines index into the list.
  ASSERT_EQ(c.faults.size(), 2);
  EXPECT_EQ(c.faults[0].code, StatusCode::kUnavailable);
  // The last part of metrics:UNAVAILABLE:2 is the count.
  EXPECT_EQ(c.faults[0].count, 2);
  // A delay is a bare number of milliseconds, whereas an outage carries its unit: trace:30 is
  // refused further down.
  EXPECT_EQ(c.faults[1].delay, std::chrono::milliseconds(300));
  EXPECT_EQ(c.json_lines_path, "/tmp/x.jsonl");
  EXPECT_EQ(cl->env_file, "/tmp/env");
  // Outages are kept in a list apart from the faults, again in the order given.
  ASSERT_EQ(c.outages.size(), 2);
  EXPECT_EQ(c.outages[0].scope, FaultScope::kTrace);
  EXPECT_EQ(c.outages[0].duration, std::chrono::seconds(30));
  // The optional third part picks the mode, here from metrics:10s:silent.
  EXPECT_EQ(c.outages[1].mode, OutageMode::kSilent);
  EXPECT_TRUE(cl->help);
}

// The rows spell the same settings with equals signs, with separate arguments and with a mix, so
// one set of expectations serves them all.
TEST(Flags, ValueInTheSameOrTheNextArgument) {
  struct Case {
    std::vector<std::string> args;
  } const cases[] = {
      {{"--grpc-port=7001", "--fail=trace:INTERNAL",
        "--fail=metrics:UNAVAILABLE:2"}},
      {{"--grpc-port", "7001", "--fail", "trace:INTERNAL", "--fail",
        "metrics:UNAVAILABLE:2"}},
      {{"--grpc-port", "7001", "--fail=trace:INTERNAL", "--fail",
        "metrics:UNAVAILABLE:2"}},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto cl = ParseCommandLine(c.args);
    ASSERT_TRUE(cl.ok()) << cl.status();
    EXPECT_EQ(cl->config.grpc_port, 7001);
    // Repeated rules add up, in order.
    ASSERT_EQ(cl->config.faults.size(), 2);
    // The codes differ so that a swapped order would show.
    EXPECT_EQ(cl->config.faults[0].code, StatusCode::kInternal);
    EXPECT_EQ(cl->config.faults[1].code, StatusCode::kUnavailable);
  }
}

// Switches stand alone or take true/false; the next argument stays a flag.
TEST(Flags, TlsAndAuthorization) {
  auto cl = ParseCommandLine({"--tls", "--require-auth", "--token-lifetime",
                              "2", "--write-key-file=/tmp/key.json",
                              "--cert-file", "/tmp/ca.pem"});
  ASSERT_TRUE(cl.ok()) << cl.status();
  auto const& c = cl->config;
  EXPECT_TRUE(c.tls);
  EXPECT_TRUE(c.require_auth);
  // The bare 2 is read as seconds; a unit, as in 2s, is refused below.
  EXPECT_EQ(c.token_lifetime, std::chrono::seconds(2));
  EXPECT_EQ(c.key_file_path, "/tmp/key.json");
  EXPECT_EQ(c.certificate_path, "/tmp/ca.pem");

  // Both false and 0 switch a flag off. With authorization off, the rule that --require-auth needs
  // --tls doesn't apply.
  auto off = ParseCommandLine({"--tls=false", "--require-auth=0"});
  ASSERT_TRUE(off.ok()) << off.status();
  EXPECT_FALSE(off->config.tls);
  EXPECT_FALSE(off->config.require_auth);
  // Neither argument touches the lifetime, so this is its default.
  EXPECT_EQ(off->config.token_lifetime, std::chrono::hours(1));
}

// A bare number counts bytes and the units are powers of 1024: 2048KiB is 2048 * 1024 = 2097152
// bytes, the same as 2 << 20.
TEST(Flags, RecordedBytesTakeAUnit) {
  struct Case {
    std::string value;
    std::size_t bytes;
  } const cases[] = {
      {"1048576", std::size_t{1} << 20},
      {"2048KiB", std::size_t{2} << 20},
      {"64MiB", std::size_t{64} << 20},
      {"1GiB", std::size_t{1} << 30},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.value);
    auto cl = ParseCommandLine({"--max-recorded-bytes=" + c.value});
    ASSERT_TRUE(cl.ok()) << cl.status();
    EXPECT_EQ(cl->config.max_recorded_bytes, c.bytes);
  }
  // Without the flag the limit is 256 MiB, or 268435456 bytes.
  EXPECT_EQ(ParseCommandLine({})->config.max_recorded_bytes,
            std::size_t{256} << 20);
}

// Each argument is parsed alone, so --grpc-port has no next argument to take as its value. An
// empty --project is an error, though an empty WENDAX_PROJECT falls back to the default. As 1GiB
// is accepted above, 2048GiB fails for its size and not its unit.
TEST(Flags, RejectsBadArguments) {
  struct Case {
    std::string arg;
    std::string message;
  } const cases[] = {
      {"extra", "unexpected argument"},
      {"--", "unexpected argument"},
      {"--grpc-port", "--grpc-port needs a value"},
      {"--grpc-port=70000", "bad --grpc-port"},
      {"--http-port=x", "bad --http-port"},
      {"--hosting=mainframe", "unknown hosting product"},
      {"--project=", "must not be empty"},
      {"--fail=trace", "bad --fail value"},
      {"--delay=trace:soon", "bad delay"},
      {"--outage=trace:30", "bad duration '30' in 'trace:30'"},
      {"--outage=trace:30s:loud", "bad mode 'loud'"},
      {"--outage=metadata:30s", "an outage stops the gRPC services"},
      {"--colour=red", "unknown flag --colour"},
      {"--tls=maybe", "bad --tls"},
      {"--require-auth", "--require-auth needs --tls"},
      {"--token-lifetime=0", "bad --token-lifetime"},
      {"--token-lifetime=86401", "bad --token-lifetime"},
      {"--token-lifetime=2s", "bad --token-lifetime"},
      {"--write-key-file=", "needs a path"},
      {"--max-recorded-bytes=1000", "bad --max-recorded-bytes"},
      {"--max-recorded-bytes=2TiB", "bad --max-recorded-bytes"},
      {"--max-recorded-bytes=2048GiB", "bad --max-recorded-bytes"},
      {"--max-recorded-bytes=-5MiB", "bad --max-recorded-bytes"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.arg);
    // Both the code and a part of the message must match, so a row can't pass on an unrelated
    // refusal.
    EXPECT_THAT(ParseCommandLine({c.arg}),
                StatusIs(StatusCode::kInvalidArgument, HasSubstr(c.message)));
  }
}

// The list is written out by hand, so a new flag is checked only once it is added here.
TEST(Flags, UsageNamesEveryFlag) {
  for (auto const* flag :
       {"--host", "--grpc-port", "--http-port", "--hosting", "--project",
        "--fail", "--delay", "--jsonl", "--env-file", "--tls", "--cert-file",
        "--require-auth", "--token-lifetime", "--write-key-file",
        "--max-recorded-bytes", "--outage"}) {
    // An EXPECT lets the loop go on, so one run reports every flag the text lacks.
    EXPECT_THAT(Usage(), HasSubstr(flag));
  }
}

}  // namespace
}  // namespace emulator
WENDAX_CLOUD_INLINE_NAMESPACE_END
}  // namespace cloud
}  // namespace wendax
