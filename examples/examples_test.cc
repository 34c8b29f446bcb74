// Runs each example program against the emulator, with the environment that
// the emulator prints for applications, as a user following the README does.
#include <gmock/gmock.h>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>
#include "emulator/e2e_test_util.h"
#include "emulator/emulator.h"
#include "wendax/cloud/testing_util/refusing_port.h"

namespace wendax {
namespace cloud {
WENDAX_CLOUD_INLINE_NAMESPACE_BEGIN
namespace emulator {
namespace {

using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;

using e2e::Report;
using e2e::RunProgram;

auto constexpr kProject = "examples-project";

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

TEST(Examples, BasicTracing) {
  auto e = StartEmulator();
  auto const run = RunProgram(WENDAX_EXAMPLE_BASIC_TRACING, Environment(*e));
  Report("basic_tracing", run.elapsed);
  ASSERT_EQ(run.exit_code, 0) << run.output;
  // Nothing went wrong, so nothing but the program's own line is printed.
  EXPECT_EQ(run.output,
            std::string("basic_tracing: 3 spans delivered to project ") +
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
  Report("trace_exporter", run.elapsed);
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
  Report("monitoring_exporter", run.elapsed);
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

// The wendax lines of a program's output.
std::vector<std::string> LibraryLines(std::string const& output) {
  std::vector<std::string> found;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("[wendax ") != std::string::npos) found.push_back(line);
  }
  return found;
}

// A service that refuses the spans, or a tracing port that refuses the
// connection: the program says so in its exit code, and the user sees
// exactly one line of the library that says what happened.
TEST(Examples, LostSpansAreOneVisibleLineAndAFailure) {
  testing_util::RefusingPort refusing;
  struct Case {
    std::string name;
    bool service_refuses;
    std::string status;
  } const cases[] = {
      {"service refuses", true, "status=INVALID_ARGUMENT"},
      {"port refused", false, "status=UNAVAILABLE"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE("case: " + c.name);
    std::vector<FaultRule> faults;
    if (c.service_refuses) {
      FaultRule refuse;
      refuse.scope = FaultScope::kTrace;
      refuse.code = StatusCode::kInvalidArgument;
      refuse.count = -1;
      faults.push_back(refuse);
    }
    auto e = StartEmulator(std::move(faults));
    auto env = Environment(*e);
    if (!c.service_refuses) {
      env.emplace_back("WENDAX_TRACE_ENDPOINT", refusing.endpoint());
    }
    auto const run = RunProgram(WENDAX_EXAMPLE_BASIC_TRACING, env);
    EXPECT_EQ(run.exit_code, 1) << run.output;
    EXPECT_THAT(run.output, HasSubstr("basic_tracing: 3 spans not delivered"));
    EXPECT_THAT(LibraryLines(run.output),
                ElementsAre(AllOf(HasSubstr("[wendax trace_exporter] "),
                                  HasSubstr("Spanvault Export of 3 span(s) "
                                            "failed with " +
                                            c.status))));
  }
}

}  // namespace
}  // namespace emulator
WENDAX_CLOUD_INLINE_NAMESPACE_END
}  // namespace cloud
}  // namespace wendax
