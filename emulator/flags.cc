// Parsing and checking the command line of the wendax-emulator program.
#include "emulator/flags.h"
#include <cstdint>
#include <iterator>
#include <utility>
#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/strip.h"
#include "wendax/cloud/internal/getenv.h"

namespace wendax {
namespace cloud {
// Turns the arguments into a CommandLine, and holds the help text. ParseCommandLine starts from
// the defaults and WENDAX_PROJECT, walks the arguments once, splits each into name and value and
// hands the value to the parser for its kind; rules and outages go to the fault injector's
// parsers. The first bad flag ends the walk with an error and no partial result. Paths are only
// stored here, not opened. The check that involves two flags comes after the walk.
WENDAX_CLOUD_INLINE_NAMESPACE_BEGIN
namespace emulator {
namespace {

Status BadFlag(std::string message) {
  return Status(StatusCode::kInvalidArgument, std::move(message));
}

StatusOr<int> ParsePort(std::string const& name, std::string const& value) {
  int port = 0;
  // 0 passes: binding to port 0 lets the system pick a free one.
  if (!absl::SimpleAtoi(value, &port) || port < 0 || port > 65535) {
    return BadFlag(absl::StrCat("bad --", name, " '", value, "' (0-65535)"));
  }
  return port;
}

// Flags that stand alone for "true" and take no following argument.
bool IsSwitch(std::string const& name) {
  // ParseCommandLine stores any switch other than tls in require_auth, so a new name here also
  // needs a branch there.
  return name == "tls" || name == "require-auth";
}

// Takes just these four spellings, in lower case; "--tls=yes" is an error, not false.
StatusOr<bool> ParseSwitch(std::string const& name, std::string const& value) {
  if (value == "true" || value == "1") return true;
  if (value == "false" || value == "0") return false;
  return BadFlag(absl::StrCat("bad --", name, "='", value,
                              "' (true or false, or --", name, " alone)"));
}

// "N", "NKiB", "NMiB" or "NGiB", at least 1 MiB: below that the bound would
// keep little more than the latest request.
StatusOr<std::size_t> ParseBytes(std::string const& name,
                                 std::string const& value) {
  absl::string_view number = value;
  std::uint64_t unit = 1;
  // Without a suffix the unit stays 1, so "1048576" and "1MiB" mean the same.
  for (auto const& suffix : {std::make_pair("KiB", std::uint64_t{1} << 10),
                             std::make_pair("MiB", std::uint64_t{1} << 20),
                             std::make_pair("GiB", std::uint64_t{1} << 30)}) {
    if (absl::ConsumeSuffix(&number, suffix.first)) unit = suffix.second;
  }
  std::uint64_t n = 0;
  auto constexpr kMax = std::uint64_t{1} << 40;
  // Testing n against kMax / unit first keeps the product from overflowing: for GiB, 2^40 / 2^30
  // allows at most 1024. "512KiB" is 524288 bytes, under the 1048576 required, and is refused.
  if (!absl::SimpleAtoi(number, &n) || n > kMax / unit ||
      n * unit < (std::uint64_t{1} << 20)) {
    return BadFlag(absl::StrCat("bad --", name, " '", value,
                                "' (1MiB to 1024GiB: N, NKiB, NMiB or NGiB)"));
  }
  return static_cast<std::size_t>(n * unit);
}

}  // namespace

// `args` must not hold the program's name, which would be refused as an unexpected argument. A
// flag given twice keeps its last value, except that --fail, --delay and --outage add up.
StatusOr<CommandLine> ParseCommandLine(std::vector<std::string> const& args) {
  CommandLine cl;
  auto& config = cl.config;
  // The application's own project, so that the metadata server names the
  // project its data is written to.
  if (auto project = internal::GetEnv("WENDAX_PROJECT");
      project && !project->empty()) {
    // Only a default, set before the walk so that --project replaces it; an empty variable counts
    // as unset.
    config.project_id = *std::move(project);
  }
  for (auto a = args.begin(); a != args.end(); ++a) {
    auto const& arg = *a;
    if (arg == "--help" || arg == "-h") {
      // The walk goes on, so a bad flag after --help is still an error.
      cl.help = true;
      continue;
    }
    // The size test catches a bare "--", which has no name.
    if (!absl::StartsWith(arg, "--") || arg.size() == 2) {
      return BadFlag(
          absl::StrCat("unexpected argument '", arg,
                       "' (flags are --name=value or --name value)"));
    }
    // --name=value, or --name followed by its value as the next argument.
    std::string name;
    std::string value;
    // Splits at the first '=', so a value may hold more of them. In "--fail=trace:14" it is at
    // index 6, which gives the name "fail" (4 characters from index 2) and the value "trace:14".
    auto const eq = arg.find('=');
    if (eq != std::string::npos) {
      name = arg.substr(2, eq - 2);
      value = arg.substr(eq + 1);
    } else {
      name = arg.substr(2);
      if (IsSwitch(name)) {
        // A switch takes no next argument: "--tls false" stops at "false" as an unexpected
        // argument, and only "--tls=false" turns it off.
        value = "true";
      } else if (std::next(a) == args.end()) {
        return BadFlag(absl::StrCat("--", name, " needs a value"));
      } else {
        // Moves the loop's own iterator, so the value is not read again as a flag; the test above
        // keeps it short of the end. The value is taken whatever it looks like: "--host --help"
        // sets the host to "--help".
        value = *++a;
      }
    }
    if (name == "host") {
      config.host = value;
    } else if (name == "grpc-port" || name == "http-port") {
      auto port = ParsePort(name, value);
      if (!port) return port.status();
      (name == "grpc-port" ? config.grpc_port : config.http_port) = *port;
    } else if (name == "hosting") {
      auto hosting = ParseHosting(value);
      if (!hosting) return hosting.status();
      config.hosting = *hosting;
    } else if (name == "project") {
      // Unlike an empty WENDAX_PROJECT, which is ignored, an empty flag is an error.
      if (value.empty()) return BadFlag("--project must not be empty");
      config.project_id = value;
    } else if (name == "fail" || name == "delay") {
      auto rule = name == "fail" ? ParseFailRule(value) : ParseDelayRule(value);
      if (!rule) return rule.status();
      // Failures and delays share one list, which keeps their order on the command line. It
      // matters: after "--delay=trace:500", which never runs out, a later "--fail=trace:14" is not
      // reached, because a request takes one rule only.
      config.faults.push_back(*rule);
    } else if (name == "outage") {
      auto outage = ParseOutage(value);
      if (!outage) return outage.status();
      config.outages.push_back(*outage);
    } else if (name == "max-recorded-bytes") {
      auto bytes = ParseBytes(name, value);
      if (!bytes) return bytes.status();
      config.max_recorded_bytes = *bytes;
    } else if (name == "jsonl") {
      config.json_lines_path = value;
    } else if (name == "env-file") {
      cl.env_file = value;
    } else if (IsSwitch(name)) {
      auto on = ParseSwitch(name, value);
      if (!on) return on.status();
      (name == "tls" ? config.tls : config.require_auth) = *on;
    } else if (name == "cert-file") {
      config.certificate_path = value;
    } else if (name == "token-lifetime") {
      int seconds = 0;
      // At least one second and at most a day (24 * 3600 = 86400).
      if (!absl::SimpleAtoi(value, &seconds) || seconds < 1 ||
          seconds > 86400) {
        return BadFlag(absl::StrCat("bad --token-lifetime '", value,
                                    "' (seconds, 1-86400)"));
      }
      config.token_lifetime = std::chrono::seconds(seconds);
    } else if (name == "write-key-file") {
      if (value.empty()) return BadFlag("--write-key-file needs a path");
      config.key_file_path = value;
    } else {
      return BadFlag(absl::StrCat("unknown flag --", name, " (see --help)"));
    }
  }
  // The library sends tokens only over TLS: a plaintext emulator that
  // required them would refuse every call of an application.
  if (config.require_auth && !config.tls) {
    // Tested after the walk, so the two flags may come in either order and the last value of each
    // counts.
    return BadFlag(
        "--require-auth needs --tls (tokens are sent only over TLS)");
  }
  return cl;
}

std::string Usage() {
  // The raw string ends at the first closing parenthesis followed by a double quote, so the text
  // must not contain that pair. Defaults and limits are typed in by hand, such as the 24 h and 1
  // MiB bounds' flags, so a change to a parser or a default has to be repeated here.
  return R"(Usage: wendax-emulator [--name=value | --name value ...]

A local stand-in for the tracing service, the monitoring service and the
metadata server, on loopback, plaintext or TLS. It prints the environment that
points an application at it, records every request, and prints a summary on
SIGINT or SIGTERM (and on SIGUSR1 or GET /emulator/summary while it runs).

  --host=ADDR            listen address (default 127.0.0.1)
  --grpc-port=N          port of both gRPC services (default: any free port)
  --http-port=N          port of the metadata server (default: any free port)
  --hosting=PRODUCT      vm, cluster, serverless, web or none (default vm);
                         none answers metadata requests with 404
  --project=ID           project id in the metadata (default: WENDAX_PROJECT
                         when set, else emulated-project)
  --fail=SCOPE:CODE[:N]  answer the next N requests (default 1, * for all)
                         with CODE, e.g. --fail=metrics:INVALID_ARGUMENT:1
  --delay=SCOPE:MS[:N]   answer the next N requests (default all) MS late
                         SCOPE: trace, metrics, services, metadata or all
  --outage=SCOPE:DURATION[:MODE[:AFTER]]
                         stop the gRPC services of SCOPE (trace, metrics or
                         services) for DURATION (ms, s or m, e.g. 30s),
                         AFTER (default 0) from the start: MODE refuse (the
                         default) answers UNAVAILABLE at once, as if nothing
                         listened; silent answers nothing until the caller's
                         deadline (or the outage's end)
  --jsonl=PATH           write every request as a line of JSON
  --max-recorded-bytes=N keep accepted requests of at most N bytes in all
                         (in memory; N, NKiB, NMiB or NGiB, default
                         256MiB) for the summary, and at most 50000 spans,
                         50000 time series and 50000 request records; the
                         oldest leave first and are only counted
  --env-file=PATH        write the application's environment (KEY=VALUE)
                         once listening
  --tls                  serve gRPC over TLS with a self-signed certificate
                         made at start-up; the environment names it in
                         WENDAX_CA_CERT_FILE
  --cert-file=PATH       where --tls keeps the certificate, its key in
                         PATH.key; a valid pair found there is used again
                         (default: a temporary file, removed at exit)
  --require-auth         refuse gRPC calls without an access token issued
                         by this emulator, or with an expired one (needs
                         --tls); tokens come from the metadata server or
                         from POST /token for a key file's assertion
  --token-lifetime=S     lifetime of issued tokens in seconds (default 3600)
  --write-key-file=PATH  write a service-account key file (mode 0600) whose
                         assertions POST /token accepts
  --help                 this text

--fail and --delay may be given more than once; their rules apply in order.
--outage may be given more than once; outages apply before the rules and the
access tokens, and a silent one takes a place of the delayed calls below.
POST /emulator/revoke-tokens forgets every token issued so far.

Bounds under load: at most 32 gRPC calls wait out a --delay at once (more are
answered RESOURCE_EXHAUSTED at once) and the gRPC server runs at most 48
threads; the HTTP server keeps at most 8192 connections (the oldest waiting
one is closed for a new one), gives a client 10 s to send its request and to
read the answer, and holds delayed metadata answers without a thread, so that
/emulator/summary answers whatever other clients do.
)";
}

}  // namespace emulator
WENDAX_CLOUD_INLINE_NAMESPACE_END
}  // namespace cloud
}  // namespace wendax
