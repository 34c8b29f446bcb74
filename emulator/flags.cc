#include "emulator/flags.h"
#include <iterator>
#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"

namespace wendax {
namespace cloud {
WENDAX_CLOUD_INLINE_NAMESPACE_BEGIN
namespace emulator {
namespace {

Status BadFlag(std::string message) {
  return Status(StatusCode::kInvalidArgument, std::move(message));
}

StatusOr<int> ParsePort(std::string const& name, std::string const& value) {
  int port = 0;
  if (!absl::SimpleAtoi(value, &port) || port < 0 || port > 65535) {
    return BadFlag(absl::StrCat("bad --", name, " '", value, "' (0-65535)"));
  }
  return port;
}

}  // namespace

StatusOr<CommandLine> ParseCommandLine(std::vector<std::string> const& args) {
  CommandLine cl;
  auto& config = cl.config;
  for (auto a = args.begin(); a != args.end(); ++a) {
    auto const& arg = *a;
    if (arg == "--help" || arg == "-h") {
      cl.help = true;
      continue;
    }
    if (!absl::StartsWith(arg, "--") || arg.size() == 2) {
      return BadFlag(
          absl::StrCat("unexpected argument '", arg,
                       "' (flags are --name=value or --name value)"));
    }
    // --name=value, or --name followed by its value as the next argument.
    std::string name;
    std::string value;
    auto const eq = arg.find('=');
    if (eq != std::string::npos) {
      name = arg.substr(2, eq - 2);
      value = arg.substr(eq + 1);
    } else {
      name = arg.substr(2);
      if (std::next(a) == args.end()) {
        return BadFlag(absl::StrCat("--", name, " needs a value"));
      }
      value = *++a;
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
      if (value.empty()) return BadFlag("--project must not be empty");
      config.project_id = value;
    } else if (name == "fail" || name == "delay") {
      auto rule = name == "fail" ? ParseFailRule(value) : ParseDelayRule(value);
      if (!rule) return rule.status();
      config.faults.push_back(*rule);
    } else if (name == "jsonl") {
      config.json_lines_path = value;
    } else if (name == "env-file") {
      cl.env_file = value;
    } else {
      return BadFlag(absl::StrCat("unknown flag --", name, " (see --help)"));
    }
  }
  return cl;
}

std::string Usage() {
  return R"(Usage: wendax-emulator [--name=value | --name value ...]

A local stand-in for the tracing service, the monitoring service and the
metadata server, on loopback, plaintext. It prints the environment that points
an application at it, records every request, and prints a summary on SIGINT
or SIGTERM (and on SIGUSR1 or GET /emulator/summary while it runs).

  --host=ADDR            listen address (default 127.0.0.1)
  --grpc-port=N          port of both gRPC services (default: any free port)
  --http-port=N          port of the metadata server (default: any free port)
  --hosting=PRODUCT      vm, cluster, serverless, web or none (default vm);
                         none answers metadata requests with 404
  --project=ID           project id in the metadata (default emulated-project)
  --fail=SCOPE:CODE[:N]  answer the next N requests (default 1, * for all)
                         with CODE, e.g. --fail=metrics:INVALID_ARGUMENT:1
  --delay=SCOPE:MS[:N]   answer the next N requests (default all) MS late
                         SCOPE: trace, metrics, services, metadata or all
  --jsonl=PATH           write every request as a line of JSON
  --env-file=PATH        write the application's environment (KEY=VALUE)
                         once listening
  --help                 this text

--fail and --delay may be given more than once; their rules apply in order.
)";
}

}  // namespace emulator
WENDAX_CLOUD_INLINE_NAMESPACE_END
}  // namespace cloud
}  // namespace wendax
