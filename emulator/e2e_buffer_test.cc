// End-to-end: the durable buffer against the emulator, with real processes:
// a writer killed in the middle of a write, two processes that share one
// directory, and a directory that cannot be used.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <opentelemetry/sdk/trace/simple_processor.h>
#include <opentelemetry/sdk/trace/tracer_provider.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "emulator/e2e_test_util.h"
#include "wendax/cloud/opentelemetry/buffer_options.h"
#include "wendax/cloud/opentelemetry/internal/disk_delivery_store.h"
#include "wendax/cloud/opentelemetry/trace_exporter.h"
#include "wendax/cloud/retry_options.h"
#include "wendax/cloud/testing_util/refusing_port.h"
#include "wendax/cloud/testing_util/scoped_log.h"

extern char** environ;

namespace wendax {
namespace cloud {
WENDAX_CLOUD_INLINE_NAMESPACE_BEGIN
namespace emulator {
namespace e2e {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::wendax::cloud::testing_util::RefusingPort;
using ::wendax::cloud::testing_util::ScopedLog;
using Env = std::vector<std::pair<std::string, std::string>>;

auto constexpr kProgram = WENDAX_BUFFER_PROGRAM_PATH;

// A fresh directory, removed with everything in it at the end.
class TempDirectory {
 public:
  TempDirectory() {
    auto pattern = ::testing::TempDir() + "e2e_buffer_XXXXXX";
    path_ = ::mkdtemp(pattern.data()) ? pattern : std::string{};
  }
  ~TempDirectory() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  std::string const& path() const { return path_; }
  std::string buffer() const { return path_ + "/buffer"; }

 private:
  std::string path_;
};

// The buffer program running as a process of its own, its output in a file.
class Program {
 public:
  Program(Env const& env, std::string output) : output_(std::move(output)) {
    std::map<std::string, std::string> vars;
    for (char** p = environ; *p != nullptr; ++p) {
      std::string entry(*p);
      auto const eq = entry.find('=');
      if (eq != std::string::npos)
        vars[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    for (auto const& kv : env) vars[kv.first] = kv.second;
    std::vector<std::string> entries;
    for (auto const& kv : vars) entries.push_back(kv.first + "=" + kv.second);
    std::vector<char*> envp;
    for (auto& s : entries) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string argv0 = kProgram;
    std::vector<char*> argv{argv0.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, output_.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    if (posix_spawn(&pid_, kProgram, &actions, nullptr, argv.data(),
                    envp.data()) != 0) {
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Program() {
    if (pid_ > 0) Kill();
  }

  bool Running() { return pid_ > 0 && ::waitpid(pid_, &status_, WNOHANG) == 0; }
  void Kill() {
    ::kill(pid_, SIGKILL);
    Wait();
  }
  // The exit code; -1 when it ended on a signal.
  int Wait() {
    if (pid_ > 0 && ::waitpid(pid_, &status_, 0) != pid_) status_ = -1;
    pid_ = -1;
    return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
  }
  std::string Output() const {
    std::ifstream in(output_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

 private:
  std::string output_;
  pid_t pid_ = -1;
  int status_ = 0;
};

std::vector<std::string> Names(std::string const& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto const& e : fs::directory_iterator(dir, ec)) {
    out.push_back(e.path().filename().string());
  }
  return out;
}

bool HasTemporaryFile(std::string const& dir) {
  auto const names = Names(dir);
  return std::any_of(names.begin(), names.end(), [](auto const& n) {
    return absl::StartsWith(n, ".tmp-");
  });
}

// The requests and spans in the complete files of a buffer directory.
std::pair<std::size_t, std::size_t> Buffered(std::string const& dir) {
  std::size_t requests = 0;
  std::size_t spans = 0;
  for (auto const& n : Names(dir)) {
    auto const parsed = otel_internal::ParseStoredFileName(n);
    if (!parsed) continue;
    ++requests;
    spans += parsed->items;
  }
  return {requests, spans};
}

// Writes what a writer killed in the middle of a write leaves: the first
// half of a complete request under a temporary name that no process holds.
void LeaveTornFile(std::string const& dir) {
  for (auto const& n : Names(dir)) {
    if (!otel_internal::ParseStoredFileName(n)) continue;
    std::ifstream in(dir + "/" + n, std::ios::binary);
    std::string const bytes((std::istreambuf_iterator<char>(in)),
                            std::istreambuf_iterator<char>());
    std::ofstream(dir + "/.tmp-00000000000000ff-0000000000000001",
                  std::ios::binary)
        << bytes.substr(0, bytes.size() / 2);
    return;
  }
  ADD_FAILURE() << "no complete request in " << dir;
}

Env RefusedEnv(RefusingPort const& port, std::string const& dir) {
  return {{"WENDAX_TRACE_ENDPOINT", port.endpoint()},
          {"WENDAX_PLAINTEXT", "1"},
          {"WENDAX_BUFFER_DIR", dir}};
}

Env ServiceEnv(Emulator const& e, std::string const& dir) {
  auto env = e.ApplicationEnvironment();
  env.emplace_back("WENDAX_BUFFER_DIR", dir);
  env.emplace_back("BUFFER_PROGRAM_SPANS", "0");
  return env;
}

Env With(Env env, Env const& more) {
  env.insert(env.end(), more.begin(), more.end());
  return env;
}

// Each recorded span name with how often it arrived.
std::map<std::string, int> Arrivals(Emulator& e) {
  std::map<std::string, int> out;
  for (auto const& n : SpanNames(e.recorder().Snapshot())) ++out[n];
  return out;
}

TEST(EndToEndBuffer, KilledWriterLeavesATornFileTheNextProcessSkips) {
  RefusingPort refused;
  // The kill usually lands in a write (where a writer spends most of its
  // time); when it lands between two, the test tries again. On a loaded
  // machine it may miss every time: the last attempt then leaves the torn
  // file that such a kill leaves, the first half of a request under a
  // temporary name, so that what the next process must skip is always there.
  constexpr int kAttempts = 5;
  for (int attempt = 0; attempt != kAttempts; ++attempt) {
    TempDirectory tmp;
    Program writer(With(RefusedEnv(refused, tmp.buffer()),
                        {{"BUFFER_PROGRAM_SPANS", "-1"},
                         {"BUFFER_PROGRAM_PREFIX", "crash"}}),
                   tmp.path() + "/writer.txt");
    auto const deadline = std::chrono::steady_clock::now() + kPatience;
    while (writer.Running() && std::chrono::steady_clock::now() < deadline &&
           (Buffered(tmp.buffer()).first < 20 ||
            !HasTemporaryFile(tmp.buffer()))) {
      // The writer needs the processor more than this loop does.
      std::this_thread::yield();
    }
    ASSERT_TRUE(writer.Running()) << writer.Output();
    writer.Kill();
    if (!HasTemporaryFile(tmp.buffer())) {
      if (attempt + 1 != kAttempts) continue;
      LeaveTornFile(tmp.buffer());
    }
    auto const complete = Buffered(tmp.buffer()).second;

    auto e = StartEmulator();
    auto run = RunProgram(kProgram, ServiceEnv(*e, tmp.buffer()));
    EXPECT_EQ(run.exit_code, 0) << run.output;
    EXPECT_THAT(run.output, HasSubstr("flush=1"));
    auto const arrivals = Arrivals(*e);
    EXPECT_EQ(arrivals.size(), complete);
    for (auto const& [name, count] : arrivals) {
      EXPECT_TRUE(absl::StartsWith(name, "crash-")) << name;
      EXPECT_EQ(count, 1) << name;
    }
    EXPECT_EQ(Buffered(tmp.buffer()).first, 0U);
    return;
  }
  FAIL() << "the kill never landed in a write";
}

TEST(EndToEndBuffer, TwoProcessesSharingADirectoryDeliverEachSpanOnce) {
  constexpr int kSpans = 300;
  TempDirectory tmp;
  {
    RefusingPort refused;
    auto run = RunProgram(
        kProgram, With(RefusedEnv(refused, tmp.buffer()),
                       {{"BUFFER_PROGRAM_SPANS", std::to_string(kSpans)},
                        {"BUFFER_PROGRAM_PREFIX", "shared"},
                        {"BUFFER_PROGRAM_FLUSH_MS", "100"}}));
    EXPECT_NE(run.exit_code, 0) << run.output;
    ASSERT_EQ(Buffered(tmp.buffer()).second, std::size_t{kSpans}) << run.output;
  }

  auto e = StartEmulator();
  Program a(ServiceEnv(*e, tmp.buffer()), tmp.path() + "/a.txt");
  Program b(ServiceEnv(*e, tmp.buffer()), tmp.path() + "/b.txt");
  EXPECT_EQ(a.Wait(), 0) << a.Output();
  EXPECT_EQ(b.Wait(), 0) << b.Output();

  auto const arrivals = Arrivals(*e);
  EXPECT_EQ(arrivals.size(), std::size_t{kSpans});
  for (int i = 0; i != kSpans; ++i) {
    auto const name = absl::StrCat("shared-", i);
    auto const it = arrivals.find(name);
    EXPECT_EQ(it == arrivals.end() ? 0 : it->second, 1) << name;
  }
  EXPECT_EQ(Buffered(tmp.buffer()).first, 0U);
}

TEST(EndToEndBuffer, UnusableDirectoryWarnsOnceAndBuffersInMemory) {
  TempDirectory tmp;
  auto const file = tmp.path() + "/file";
  std::ofstream(file) << "not a directory";
  auto const dir = file + "/buffer";
  auto e = StartEmulator();
  HostEnvironment env(e->ApplicationEnvironment());
  e->faults().Add(*ParseFailRule("trace:UNAVAILABLE:1"));
  ScopedLog log;

  auto exporter = otel::MakeTraceExporter(
      Project(kProject), ServiceOptions(e->grpc_endpoint(), milliseconds(5000))
                             .set<RetryMaxAttemptsOption>(1)
                             .set<otel::BufferDirectoryOption>(dir));
  // The provider's flush is true whatever the exporter answers.
  auto* flusher = exporter.get();
  auto provider = std::make_shared<trace_sdk::TracerProvider>(
      std::make_unique<trace_sdk::SimpleSpanProcessor>(std::move(exporter)));
  auto tracer = provider->GetTracer("e2e");
  for (int i = 0; i != 5; ++i) {
    tracer->StartSpan(absl::StrCat("memory-", i))->End();
  }
  EXPECT_TRUE(flusher->ForceFlush(std::chrono::seconds(10)));

  auto const arrivals = Arrivals(*e);
  EXPECT_EQ(arrivals.size(), 5U);
  for (auto const& [name, count] : arrivals) EXPECT_EQ(count, 1) << name;
  auto const lines = log.ExtractLines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [&](auto const& l) {
                            return absl::StrContains(l, "\"" + dir + "\"");
                          }),
            1)
      << ::testing::PrintToString(lines);
}

}  // namespace
}  // namespace e2e
}  // namespace emulator
WENDAX_CLOUD_INLINE_NAMESPACE_END
}  // namespace cloud
}  // namespace wendax
