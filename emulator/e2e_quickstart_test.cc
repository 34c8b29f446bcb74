// End-to-end: the quickstart program, run as its own process, against the
// emulator in this process.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <chrono>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>
#include "emulator/e2e_test_util.h"

extern char** environ;

namespace wendax {
namespace cloud {
WENDAX_CLOUD_INLINE_NAMESPACE_BEGIN
namespace emulator {
namespace e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::UnorderedElementsAre;

// Runs `program` with `env` added to this process's environment; its output
// goes to `output`. Gives up (and fails) after kPatience.
int RunProgram(std::string const& program,
               std::vector<std::pair<std::string, std::string>> const& env,
               std::string const& output) {
  std::map<std::string, std::string> vars;
  for (char** p = environ; *p != nullptr; ++p) {
    std::string entry(*p);
    auto const eq = entry.find('=');
    vars[entry.substr(0, eq)] =
        eq == std::string::npos ? "" : entry.substr(eq + 1);
  }
  for (auto const* name : kDetectorVariables) vars.erase(name);
  for (auto const& kv : env) vars[kv.first] = kv.second;
  std::vector<std::string> entries;
  for (auto const& kv : vars) entries.push_back(kv.first + "=" + kv.second);
  std::vector<char*> envp;
  for (auto& s : entries) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<char*> argv{const_cast<char*>(program.c_str()), nullptr};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = 0;
  auto const rc = posix_spawn(&pid, program.c_str(), &actions, nullptr,
                              argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  auto const deadline = std::chrono::steady_clock::now() + kPatience;
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -2;
    }
    std::this_thread::sleep_for(milliseconds(20));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -3;
}

TEST(EndToEnd, QuickstartProgramAgainstTheEmulator) {
  auto e = StartEmulator(Hosting::kVm);
  auto env = e->ApplicationEnvironment();
  env.emplace_back("WENDAX_PROJECT", kProject);
  auto const output = ::testing::TempDir() + "quickstart_output.txt";
  auto const start = std::chrono::steady_clock::now();
  ASSERT_EQ(RunProgram(WENDAX_QUICKSTART_PATH, env, output), 0);
  Report("quickstart program", Since(start));
  std::ifstream in(output);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_THAT(text.str(), HasSubstr("hosting product wdx_vm_hosting"));
  EXPECT_THAT(text.str(), Not(HasSubstr("failed")));

  auto const r = e->recorder().Snapshot();
  EXPECT_EQ(r.SpanCount(), 12);
  std::set<std::string> metric_types;
  for (auto const& kv : LatestSeries(r)) {
    metric_types.insert(kv.first.first);
    EXPECT_EQ(kv.second.resource().type(), "wvm_instance");
  }
  EXPECT_THAT(metric_types,
              UnorderedElementsAre(
                  "workload.wendax.cloud/quickstart.checkouts",
                  "workload.wendax.cloud/quickstart.checkout_latency"));
  for (auto const& s : AllSpans(r)) {
    if (!s.parent_span_id().empty()) continue;
    EXPECT_EQ(AttributeText(s, "cloud.platform"), "wdx_vm_hosting");
    EXPECT_EQ(AttributeText(s, "cloud.account.id"), kProject);
  }
}

}  // namespace
}  // namespace e2e
}  // namespace emulator
WENDAX_CLOUD_INLINE_NAMESPACE_END
}  // namespace cloud
}  // namespace wendax
