// Runs each example program against the emulator, with the environment that
// the emulator prints for applications, as a user following the README does.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <chrono>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>
#include "emulator/emulator.h"

extern char** environ;

namespace wendax {
namespace cloud {
WENDAX_CLOUD_INLINE_NAMESPACE_BEGIN
namespace emulator {
namespace {

using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;

auto constexpr kProject = "examples-project";
// A broken build fails instead of hanging; never reached when things work.
auto constexpr kPatience = std::chrono::seconds(60);

struct Run {
  int exit_code = -1;
  std::string output;  // stdout and stderr
  std::chrono::milliseconds elapsed{0};
};

// Runs `program` with this process's environment plus `env`, without the
// variables of hosting products that would steer the detector.
Run RunProgram(std::string const& program,
               std::vector<std::pair<std::string, std::string>> const& env) {
  std::map<std::string, std::string> vars;
  for (char** p = environ; *p != nullptr; ++p) {
    std::string entry(*p);
    auto const eq = entry.find('=');
    if (eq == std::string::npos) continue;
    vars[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (auto const* name :
       {"KUBERNETES_SERVICE_HOST", "FUNCTION_TARGET", "K_CONFIGURATION",
        "WSH_SERVICE", "WENDAX_CLOUD_ENABLE_CLOG", "OTEL_SERVICE_NAME",
        "OTEL_RESOURCE_ATTRIBUTES"}) {
    vars.erase(name);
  }
  for (auto const& kv : env) vars[kv.first] = kv.second;
  std::vector<std::string> entries;
  for (auto const& kv : vars) entries.push_back(kv.first + "=" + kv.second);
  std::vector<char*> envp;
  for (auto& s : entries) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string argv0 = program;
  std::vector<char*> argv{argv0.data(), nullptr};

  // One file per test: ctest runs the tests side by side.
  auto const* test = ::testing::UnitTest::GetInstance()->current_test_info();
  auto const output = ::testing::TempDir() + "example_" + test->name() + "_" +
                      std::to_string(getpid()) + ".txt";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  Run run;
  auto const start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  auto const rc = posix_spawn(&pid, program.c_str(), &actions, nullptr,
                              argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return run;
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() - start > kPatience) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return run;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  run.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -2;
  std::ifstream in(output);
  std::stringstream text;
  text << in.rdbuf();
  run.output = text.str();
  return run;
}

std::unique_ptr<Emulator> StartEmulator(std::vector<FaultRule> faults = {}) {
  EmulatorConfig config;
  config.hosting = Hosting::kVm;
  config.project_id = kProject;
  config.faults = std::move(faults);
  auto e = Emulator::Start(std::move(config));
  if (!e) throw std::runtime_error("cannot start the emulator");
  return *std::move(e);
}

std::vector<std::pair<std::string, std::string>> Environment(
    Emulator const& e) {
  auto env = e.ApplicationEnvironment();
  env.emplace_back("WENDAX_PROJECT", kProject);
  return env;
}

std::set<std::string> SpanNames(Recording const& r) {
  std::set<std::string> names;
  for (auto const& batch : r.span_batches) {
    for (auto const& span : batch.spans()) {
      names.insert(span.display_name().value());
    }
  }
  return names;
}

void Report(std::string const& what, Run const& run) {
  std::cout << "[ measured ] " << what << ": " << run.elapsed.count() << " ms"
            << std::endl;
}

TEST(Examples, BasicTracing) {
  auto e = StartEmulator();
  auto const run = RunProgram(WENDAX_EXAMPLE_BASIC_TRACING, Environment(*e));
  Report("basic_tracing", run);
  ASSERT_EQ(run.exit_code, 0) << run.output;
  // Nothing went wrong, so nothing but the program's own line is printed.
  EXPECT_EQ(run.output,
            std::string("basic_tracing: 3 spans flushed for project ") +
                kProject + "\n");
  auto const r = e->recorder().Snapshot();
  EXPECT_THAT(SpanNames(r),
              UnorderedElementsAre("handle-request", "load-data", "render"));
  for (auto const& batch : r.span_batches) {
    EXPECT_EQ(batch.name(), std::string("projects/") + kProject);
  }
}

TEST(Examples, TraceExporter) {
  auto e = StartEmulator();
  auto const run = RunProgram(WENDAX_EXAMPLE_TRACE_EXPORTER, Environment(*e));
  Report("trace_exporter", run);
  ASSERT_EQ(run.exit_code, 0) << run.output;
  EXPECT_EQ(run.output,
            std::string("trace_exporter: 2 spans flushed for project ") +
                kProject + "\n");
  auto const r = e->recorder().Snapshot();
  EXPECT_THAT(SpanNames(r), UnorderedElementsAre("checkout", "charge-card"));
}

TEST(Examples, MonitoringExporter) {
  auto e = StartEmulator();
  auto const run =
      RunProgram(WENDAX_EXAMPLE_MONITORING_EXPORTER, Environment(*e));
  Report("monitoring_exporter", run);
  ASSERT_EQ(run.exit_code, 0) << run.output;
  EXPECT_EQ(run.output,
            std::string("monitoring_exporter: 2 time series flushed for "
                        "project ") +
                kProject + "\n");
  auto const r = e->recorder().Snapshot();
  // The flush and the shutdown each send the cumulative sums.
  std::set<std::string> shops;
  for (auto const& write : r.time_series) {
    EXPECT_EQ(write.request.name(), std::string("projects/") + kProject);
    for (auto const& ts : write.request.time_series()) {
      EXPECT_EQ(ts.metric().type(), "workload.wendax.cloud/example.orders");
      EXPECT_EQ(ts.resource().type(), "wvm_instance");
      shops.insert(ts.metric().labels().at("shop"));
    }
  }
  EXPECT_THAT(shops, UnorderedElementsAre("north", "south"));
}

// A service that refuses the spans: the program still ends normally, and
// the user sees exactly one line that says what happened.
TEST(Examples, RefusedExportIsOneVisibleLine) {
  FaultRule refuse;
  refuse.scope = FaultScope::kTrace;
  refuse.code = StatusCode::kInvalidArgument;
  refuse.count = -1;
  auto e = StartEmulator({refuse});
  auto const run = RunProgram(WENDAX_EXAMPLE_BASIC_TRACING, Environment(*e));
  ASSERT_EQ(run.exit_code, 0) << run.output;
  std::vector<std::string> wendax_lines;
  std::istringstream lines(run.output);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("[wendax ") != std::string::npos)
      wendax_lines.push_back(line);
  }
  EXPECT_THAT(wendax_lines,
              ElementsAre(AllOf(HasSubstr("[wendax trace_exporter] "),
                                HasSubstr("Spanvault Export of 3 span(s) "
                                          "failed with status="))));
}

}  // namespace
}  // namespace emulator
WENDAX_CLOUD_INLINE_NAMESPACE_END
}  // namespace cloud
}  // namespace wendax
