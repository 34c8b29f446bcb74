// Runs each example program against the emulator, with the environment that
// the emulator prints for applications, as a user following the README does.
#include <gmock/gmock.h>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <regex>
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
using ::testing::ContainsRegex;
using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::SizeIs;
using ::testing::UnorderedElementsAre;

using e2e::Report;
using e2e::RunProgram;

auto constexpr kProject = "examples-project";

std::unique_ptr<Emulator> StartEmulator(std::vector<FaultRule> faults = {},
                                        bool tls = false) {
  EmulatorConfig config;
  config.tls = tls;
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

// The program's output without the one line that OpenTelemetry's metric
// reader may print on its own when the provider shuts down while the reader's
// thread is still starting ("MetricReader::Collect invoked while Shutdown in
// progress!"), a race inside the SDK that no program can rule out.
std::string WithoutReaderStartRace(std::string const& output) {
  std::string kept;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("MetricReader::Collect invoked while Shutdown in "
                  "progress!") != std::string::npos) {
      continue;
    }
    kept += line + "\n";
  }
  return kept;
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
  EXPECT_EQ(WithoutReaderStartRace(run.output),
            std::string("monitoring_exporter: 2 time series delivered to "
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

// The requests of the resource detector to the metadata server; access
// tokens, when the connection asks for them, come from another path.
std::size_t DetectionRequests(Recording const& r) {
  std::size_t count = 0;
  for (auto const& request : r.requests) {
    if (request.endpoint == Endpoint::kMetadata &&
        request.method.find("recursive=true") != std::string::npos) {
      ++count;
    }
  }
  return count;
}

// Traces and metrics from one detection: the program asks the metadata
// server no more than the tracing-only example does, both providers carry the
// detected resource, and shutting them down prints nothing.
TEST(Examples, TracesAndMetrics) {
  std::size_t one_detection = 0;
  {
    auto e = StartEmulator();
    ASSERT_EQ(
        RunProgram(WENDAX_EXAMPLE_BASIC_TRACING, Environment(*e)).exit_code, 0);
    one_detection = DetectionRequests(e->recorder().Snapshot());
    ASSERT_GT(one_detection, 0U);
  }
  auto e = StartEmulator();
  auto const run =
      RunProgram(WENDAX_EXAMPLE_TRACES_AND_METRICS, Environment(*e));
  Report("traces_and_metrics", run.elapsed);
  ASSERT_EQ(run.exit_code, 0) << run.output;
  // No "Shutdown can be invoked only once", nor any other line.
  EXPECT_EQ(WithoutReaderStartRace(run.output),
            std::string("traces_and_metrics: 6 spans delivered, 2 metrics "
                        "delivered to project ") +
                kProject + "\n");
  auto const r = e->recorder().Snapshot();
  EXPECT_EQ(DetectionRequests(r), one_detection);
  EXPECT_THAT(SpanNames(r), UnorderedElementsAre("take-order", "charge-card"));
  std::set<std::string> types;
  for (auto const& write : r.time_series) {
    for (auto const& ts : write.request.time_series()) {
      // The monitored resource is mapped from the detected resource.
      EXPECT_EQ(ts.resource().type(), "wvm_instance");
      types.insert(ts.metric().type());
    }
  }
  EXPECT_THAT(types, UnorderedElementsAre(
                         "workload.wendax.cloud/example.orders",
                         "workload.wendax.cloud/example.order_latency"));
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

// With the application's meter provider installed globally, the exporters'
// own metrics reach the monitoring service next to the application's.
TEST(Examples, ExporterMetrics) {
  auto e = StartEmulator();
  auto const run = RunProgram(WENDAX_EXAMPLE_EXPORTER_METRICS, Environment(*e));
  Report("exporter_metrics", run.elapsed);
  ASSERT_EQ(run.exit_code, 0) << run.output;
  EXPECT_EQ(WithoutReaderStartRace(run.output),
            std::string("exporter_metrics: 20 spans delivered, their and the "
                        "exporters' metrics delivered to project ") +
                kProject + "\n");
  auto const latest = e2e::LatestSeries(e->recorder().Snapshot());
  std::map<std::string, std::int64_t> sums;
  for (auto const& kv : latest) {
    auto const& ts = kv.second;
    if (ts.points(0).value().has_int64_value()) {
      sums[kv.first.first] += ts.points(0).value().int64_value();
    }
  }
  auto constexpr kPrefix = "workload.wendax.cloud/otel.sdk.";
  EXPECT_EQ(sums[std::string(kPrefix) + "exporter.span.exported"], 20);
  EXPECT_EQ(sums[std::string(kPrefix) + "processor.span.processed"], 20);
  EXPECT_GT(sums[std::string(kPrefix) + "exporter.metric_data_point.exported"],
            0);
  EXPECT_EQ(sums[std::string(kPrefix) + "exporter.span.inflight"], 0);
}

// A misspelt variable leaves its setting on the default: the program says
// which name it did not read and which one was meant, once.
TEST(Examples, MisspeltVariableIsNamed) {
  testing_util::RefusingPort refusing;
  auto e = StartEmulator();
  auto env = Environment(*e);
  env.emplace_back("WENDAX_TRACE_ENDPIONT", refusing.endpoint());
  auto const run = RunProgram(WENDAX_EXAMPLE_BASIC_TRACING, env);
  EXPECT_EQ(run.exit_code, 0) << run.output;
  EXPECT_THAT(LibraryLines(run.output),
              ElementsAre(HasSubstr(
                  "The environment variable \"WENDAX_TRACE_ENDPIONT\" is set, "
                  "but the libraries do not read it; it has no effect: did you "
                  "mean WENDAX_TRACE_ENDPOINT?")));
}

// A client and an emulator that disagree about TLS: the one warning of each
// failed export says which variable mends it.
TEST(Examples, TlsMismatchGivesItsHint) {
  struct Case {
    std::string name;
    bool tls;
    std::string dropped_variable;
    std::string hint;
  } const cases[] = {
      {"TLS client, plaintext emulator", false, "WENDAX_PLAINTEXT",
       "the endpoint does not speak TLS: for a local emulator in plaintext, "
       "set WENDAX_PLAINTEXT=1"},
      {"certificate not trusted", true, "WENDAX_CA_CERT_FILE",
       "the service's certificate is not trusted: for a private endpoint or "
       "the emulator, set WENDAX_CA_CERT_FILE"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE("case: " + c.name);
    auto e = StartEmulator({}, c.tls);
    std::vector<std::pair<std::string, std::string>> env;
    for (auto& kv : Environment(*e)) {
      if (kv.first != c.dropped_variable) env.push_back(std::move(kv));
    }
    // Not inherited from the shell that runs the test either.
    env.emplace_back("WENDAX_PLAINTEXT", "0");
    env.emplace_back("WENDAX_CA_CERT_FILE", "");
    auto const run = RunProgram(WENDAX_EXAMPLE_BASIC_TRACING, env);
    EXPECT_EQ(run.exit_code, 1) << run.output;
    auto const lines = LibraryLines(run.output);
    EXPECT_THAT(lines, Not(IsEmpty()));
    EXPECT_THAT(lines, Each(AllOf(HasSubstr("(after 1 attempt)"),
                                  HasSubstr("; " + c.hint))));
    EXPECT_EQ(e->recorder().Snapshot().SpanCount(), 0);
  }
}

// A service that refuses the data, or a port that refuses the connection:
// the program says so in its exit code, and the user sees one line of the
// library for each export that lost data, which says what happened. The batch
// processor may split the spans into several exports at any moment, so the
// lines count the lost spans, and with those the emulator accepted they make
// up every span the program made.
TEST(Examples, LostDataIsOneVisibleLineAndAFailure) {
  testing_util::RefusingPort refusing;
  // One failed export of spans; the count is what the line says was lost.
  auto constexpr kSpanLine =
      R"(\[wendax trace_exporter\] Spanvault Export of ([0-9]+) span\(s\) )"
      R"(failed with status=)";
  struct Case {
    std::string name;
    std::string program;
    // A fault of the emulator's, or else the variable pointed at `refusing`.
    std::optional<FaultScope> fault;
    std::string refused_variable;
    std::string program_line;
    // A regular expression that every line of the library matches.
    std::string library_line;
    // The spans that the program makes: those the lines count as lost and
    // those the emulator accepted add up to them.
    std::size_t spans = 0;
    // Only the one refused request fails: exactly one export lost data. A
    // port refused for good fails every export, the shutdown's too.
    bool one_line = true;
  } const cases[] = {
      {"service refuses spans", WENDAX_EXAMPLE_BASIC_TRACING,
       FaultScope::kTrace, "", "basic_tracing: 3 spans not delivered",
       std::string(kSpanLine) + "INVALID_ARGUMENT", 3},
      // Kept by the export, then lost when the program ends: the export's
      // line and the shutdown's (so too for metrics, below).
      {"tracing port refused", WENDAX_EXAMPLE_BASIC_TRACING, std::nullopt,
       "WENDAX_TRACE_ENDPOINT", "basic_tracing: 3 spans not delivered",
       R"(\[wendax trace_exporter\] Spanvault )", 3, false},
      {"service refuses time series", WENDAX_EXAMPLE_MONITORING_EXPORTER,
       FaultScope::kMetrics, "",
       "monitoring_exporter: 2 time series not delivered",
       R"(\[wendax monitoring_exporter\] Metricvault Export failed with )"
       R"(status=INVALID_ARGUMENT)"},
      {"quickstart, service refuses spans", WENDAX_EXAMPLE_QUICKSTART,
       FaultScope::kTrace, "",
       "quickstart: the traces of 3 checkouts did not arrive",
       std::string(kSpanLine) + "INVALID_ARGUMENT", 12},
      {"monitoring port refused", WENDAX_EXAMPLE_TRACES_AND_METRICS,
       std::nullopt, "WENDAX_MONITORING_ENDPOINT",
       "traces_and_metrics: 6 spans delivered, 2 metrics not delivered",
       R"(\[wendax monitoring_exporter\] Metricvault )", 6, false},
  };
  // What the lines count as lost: the spans an export lost for good, and
  // those still kept when the program shut down.
  std::regex const lost_by_export(R"(; ([0-9]+) span\(s\) lost)");
  std::regex const lost_at_shutdown(
      R"(shut down with ([0-9]+) span\(s\) in [0-9]+ request\(s\) )"
      R"(undelivered; they are lost)");
  for (auto const& c : cases) {
    SCOPED_TRACE("case: " + c.name);
    std::vector<FaultRule> faults;
    if (c.fault) {
      FaultRule refuse;
      refuse.scope = *c.fault;
      refuse.code = StatusCode::kInvalidArgument;
      // Only the first request: a failed flush is reported once.
      refuse.count = 1;
      faults.push_back(refuse);
    }
    auto e = StartEmulator(std::move(faults));
    auto env = Environment(*e);
    if (!c.refused_variable.empty()) {
      env.emplace_back(c.refused_variable, refusing.endpoint());
    }
    auto const run = RunProgram(c.program, env);
    EXPECT_EQ(run.exit_code, 1) << run.output;
    EXPECT_THAT(run.output, HasSubstr(c.program_line));
    auto const library_lines = LibraryLines(run.output);
    EXPECT_THAT(library_lines, Each(ContainsRegex(c.library_line)));
    if (c.one_line) {
      EXPECT_THAT(library_lines, SizeIs(1));
    } else {
      EXPECT_THAT(library_lines, Not(IsEmpty()));
    }
    std::size_t lost = 0;
    for (auto const& line : library_lines) {
      std::smatch m;
      if (std::regex_search(line, m, lost_by_export)) lost += std::stoul(m[1]);
      if (std::regex_search(line, m, lost_at_shutdown)) {
        lost += std::stoul(m[1]);
      }
    }
    EXPECT_EQ(lost + e->recorder().Snapshot().SpanCount(), c.spans)
        << run.output;
  }
}

}  // namespace
}  // namespace emulator
WENDAX_CLOUD_INLINE_NAMESPACE_END
}  // namespace cloud
}  // namespace wendax
