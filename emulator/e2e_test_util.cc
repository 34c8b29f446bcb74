// Shared pieces of the end-to-end tests: starting the emulator, running an
// application or a program against it, and reading back what arrived.
#include "emulator/e2e_test_util.h"
#include <fcntl.h>
#include <grpcpp/security/credentials.h>
#include <gtest/gtest.h>
#include <opentelemetry/context/context.h>
#include <opentelemetry/metrics/sync_instruments.h>
#include <opentelemetry/sdk/metrics/export/periodic_exporting_metric_reader_factory.h>
#include <opentelemetry/sdk/metrics/meter_provider_factory.h>
#include <opentelemetry/sdk/metrics/view/view_registry_factory.h>
#include <opentelemetry/trace/provider.h>
#include <opentelemetry/trace/scope.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <future>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "emulator/observed_metric_exporter.h"
#include "wendax/cloud/common_options.h"
#include "wendax/cloud/grpc_options.h"
#include "wendax/cloud/monitoring/v3/metric_connection.h"
#include "wendax/cloud/opentelemetry/basic_tracing.h"
#include "wendax/cloud/opentelemetry/internal/time_series.h"
#include "wendax/cloud/opentelemetry/monitoring_exporter.h"
#include "wendax/cloud/opentelemetry/resource_detector.h"

// POSIX leaves it to the program to declare this variable. RunProgram reads it to build the
// child's environment.
extern char** environ;

namespace wendax {
namespace cloud {
WENDAX_CLOUD_INLINE_NAMESPACE_BEGIN
namespace emulator {
namespace e2e {

namespace trace_api = ::opentelemetry::trace;

// Throws instead of returning null, so callers can use the result unchecked. The emulator is
// configured with kProject, the same project that RunApplication and MakeManualMetrics export to.
std::unique_ptr<Emulator> StartEmulator(Hosting hosting) {
  EmulatorConfig config;
  config.hosting = hosting;
  config.project_id = kProject;
  auto e = Emulator::Start(config);
  if (!e) throw std::runtime_error("cannot start the emulator");
  return *std::move(e);
}

// Insecure channel credentials make the client speak plain text to the endpoint. The timeout is an
// option of the connection, so a test picks how long a call may hang by what it passes here.
Options ServiceOptions(std::string const& endpoint, milliseconds timeout) {
  return Options{}
      .set<EndpointOption>(endpoint)
      .set<GrpcCredentialOption>(grpc::InsecureChannelCredentials())
      .set<CallTimeoutOption>(timeout);
}

// The steady clock cannot jump when the wall clock is adjusted. The cast truncates: 1.9 ms counts
// as 1 ms.
milliseconds Since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<milliseconds>(
      std::chrono::steady_clock::now() - start);
}

void Report(std::string const& what, milliseconds elapsed) {
  std::cout << "[ measured ] " << what << ": " << elapsed.count() << " ms"
            << std::endl;
}

// The reader is held by the result as well as by the provider, so a test can reach it directly to
// drive a collection; no periodic reader is attached.
ManualMetrics MakeManualMetrics(Options const& options) {
  ManualMetrics m;
  m.reader = std::make_shared<ManualReader>(otel::MakeMonitoringExporter(
      Project(kProject), monitoring_v3::MakeMetricServiceConnection(options)));
  m.provider = metrics_sdk::MeterProviderFactory::Create();
  m.provider->AddMetricReader(m.reader);
  return m;
}

std::vector<std::string> Warnings(std::vector<std::string> const& lines,
                                  std::string const& prefix) {
  std::vector<std::string> found;
  for (auto const& line : lines) {
    // rfind() with position 0 can match only at the start of the line, so a prefix quoted further
    // inside a line does not count.
    if (line.rfind(prefix, 0) == 0) found.push_back(line);
  }
  return found;
}

// Reads the number between the two fixed texts, or gives -1 if the warning has another form. For
// "Spanvault Export of 12 span(s) failed" the prefix is 20 characters long and end is 22, so
// substr(20, 2) yields "12".
int FailedSpanCount(std::string const& warning) {
  std::string const prefix = "Spanvault Export of ";
  auto const end = warning.find(" span(s) failed");
  int n = -1;
  if (warning.rfind(prefix, 0) != 0 || end == std::string::npos ||
      !absl::SimpleAtoi(warning.substr(prefix.size(), end - prefix.size()),
                        &n)) {
    return -1;
  }
  return n;
}

int FailedSpanTotal(std::vector<std::string> const& warnings) {
  int total = 0;
  for (auto const& w : warnings) total += FailedSpanCount(w);
  return total;
}

// Flattens an attribute to text so that tests can compare with plain strings: integer 7 becomes
// "7", true becomes "true". A missing key gives "<absent>", which keeps it apart from an empty
// string.
std::string AttributeText(v2::Span const& span, std::string const& key) {
  auto const& map = span.attributes().attribute_map();
  auto it = map.find(key);
  if (it == map.end()) return "<absent>";
  if (it->second.has_string_value()) return it->second.string_value().value();
  if (it->second.value_case() == v2::AttributeValue::kIntValue) {
    return std::to_string(it->second.int_value());
  }
  return it->second.bool_value() ? "true" : "false";
}

// The monitored resource that the span carries, as "/r/<type>/<label>"
// attributes (only root spans carry one).
std::map<std::string, Labels> SpanResources(v2::Span const& span) {
  std::map<std::string, Labels> resources;
  for (auto const& kv : span.attributes().attribute_map()) {
    auto const pos = kv.first.find("/r/");
    if (pos == std::string::npos) continue;
    // With the key "x/r/gce_instance/zone", rest is "gce_instance/zone" and slash is 12, so the
    // value lands in resources["gce_instance"]["zone"]. Labels of one resource type thus gather
    // under one entry.
    auto const rest = kv.first.substr(pos + 3);
    auto const slash = rest.find('/');
    resources[rest.substr(0, slash)][rest.substr(slash + 1)] =
        kv.second.string_value().value();
  }
  return resources;
}

// Keeps the recorded order of batches and of spans within each batch, and keeps duplicates, so a
// span delivered twice shows up twice here and in SpanNames.
std::vector<v2::Span> AllSpans(Recording const& r) {
  std::vector<v2::Span> spans;
  for (auto const& b : r.span_batches) {
    spans.insert(spans.end(), b.spans().begin(), b.spans().end());
  }
  return spans;
}

std::vector<std::string> SpanNames(Recording const& r) {
  std::vector<std::string> names;
  for (auto const& s : AllSpans(r)) names.push_back(s.display_name().value());
  return names;
}

// The latest point of every time series, by metric type and labels.
std::map<std::pair<std::string, Labels>, v3::TimeSeries> LatestSeries(
    Recording const& r) {
  std::map<std::pair<std::string, Labels>, v3::TimeSeries> latest;
  for (auto const& write : r.time_series) {
    for (auto const& ts : write.request.time_series()) {
      // The protobuf map has no ordering, so the labels are copied into a type that can serve as
      // part of the std::map key.
      Labels labels(ts.metric().labels().begin(), ts.metric().labels().end());
      latest[{ts.metric().type(), labels}] = ts;  // later writes win
    }
  }
  return latest;
}

Outcome RunApplication(std::string const& trace_endpoint,
                       std::string const& monitoring_endpoint,
                       milliseconds call_timeout) {
  auto const start = std::chrono::steady_clock::now();
  // launch::async starts detection on its own thread at once, so it overlaps with the tracing
  // setup; a deferred launch would run it only inside get().
  auto detected = std::async(std::launch::async, [] {
    return otel::MakeResourceDetector()->Detect();
  });
  auto tracing = otel::ConfigureBasicTracing(
      Project(kProject), ServiceOptions(trace_endpoint, call_timeout));

  // Shared between the exporter's callback and this function, because the results are read after
  // the provider that owns the exporter has been released.
  auto results = std::make_shared<ExportResults>();
  auto exporter = std::make_unique<ObservedMetricExporter>(
      otel::MakeMonitoringExporter(
          Project(kProject),
          monitoring_v3::MakeMetricServiceConnection(
              ServiceOptions(monitoring_endpoint, call_timeout))),
      // A collection without points is skipped as a success; only the
      // results of collections that had data to send tell what the service
      // answered.
      [results](metrics_sdk::ResourceMetrics const& data, ExportResult result,
                std::chrono::steady_clock::duration) {
        if (!otel_internal::IsEmptyTimeSeries(data)) results->Add(result);
      });
  metrics_sdk::PeriodicExportingMetricReaderOptions reader_options;
  reader_options.export_interval_millis = milliseconds(1000);
  // Has to stay below the export interval; the SDK rejects a timeout that is not shorter and falls
  // back to its defaults.
  reader_options.export_timeout_millis = milliseconds(500);
  // Blocks until detection is done, since the provider takes its resource at construction. An
  // exception from the detector would surface here.
  auto resource = detected.get();
  std::shared_ptr<metrics_sdk::MeterProvider> meter_provider =
      metrics_sdk::MeterProviderFactory::Create(
          metrics_sdk::ViewRegistryFactory::Create(), resource);
  meter_provider->AddMetricReader(
      metrics_sdk::PeriodicExportingMetricReaderFactory::Create(
          std::move(exporter), reader_options));
  {
    // Asks the global provider, so this has to come after the tracing setup above.
    auto tracer = trace_api::Provider::GetTracerProvider()->GetTracer("e2e");
    auto meter = meter_provider->GetMeter("e2e");
    auto checkouts = meter->CreateUInt64Counter("e2e.checkouts");
    auto latency = meter->CreateDoubleHistogram("e2e.latency", "", "ms");
    for (int i = 0; i != kCheckouts; ++i) {
      trace_api::StartSpanOptions server;
      server.kind = trace_api::SpanKind::kServer;
      auto checkout = tracer->StartSpan("checkout", {{"order.id", i}}, server);
      // Makes checkout the active span, so spans started below without an explicit parent become
      // its children.
      trace_api::Scope scope(checkout);
      {
        trace_api::StartSpanOptions client;
        client.kind = trace_api::SpanKind::kClient;
        auto charge = tracer->StartSpan("charge-card", client);
        trace_api::Scope charge_scope(charge);
        // Child of charge-card, whose scope is still open. That scope closes with this block, so
        // apply-coupon becomes a child of checkout instead.
        tracer->StartSpan("lookup")->End();
        charge->AddEvent("card authorized");
        charge->End();
      }
      // Even rounds fail: i = 0 records "expired" with a latency of 10 ms, i = 1 records "ok" with
      // 20 ms. Each outcome becomes a separate time series.
      auto const expired = i % 2 == 0;
      auto coupon = tracer->StartSpan("apply-coupon");
      if (expired) {
        coupon->SetStatus(trace_api::StatusCode::kError, "coupon expired");
      }
      coupon->End();
      checkout->End();
      auto const outcome = expired ? "expired" : "ok";
      // The explicit empty context carries no active span, even though checkout is still in scope.
      checkouts->Add(1, {{"outcome", outcome}},
                     opentelemetry::context::Context{});
      latency->Record(10.0 * (i + 1), {{"outcome", outcome}},
                      opentelemetry::context::Context{});
    }
  }
  // Flush and teardown come before the return value is built, so the results include exports made
  // during shutdown and the elapsed time covers the whole teardown.
  meter_provider->ForceFlush();
  meter_provider.reset();
  tracing.reset();
  return Outcome{resource.GetAttributes(), results->Get(), Since(start)};
}

// Runs the program with a controlled environment, both output streams going to a file, and kills
// it once kPatience has passed. The exit code is set only if the program exited by itself.
ProgramRun RunProgram(
    std::string const& program,
    std::vector<std::pair<std::string, std::string>> const& env) {
  std::map<std::string, std::string> vars;
  for (char** p = environ; *p != nullptr; ++p) {
    std::string entry(*p);
    // Splits at the first '=', so "A=b=c" gives name A and value "b=c".
    auto const eq = entry.find('=');
    if (eq == std::string::npos) continue;
    vars[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (auto const* name : kDetectorVariables) vars.erase(name);
  for (auto const* name : {"WENDAX_CLOUD_ENABLE_CLOG", "OTEL_SERVICE_NAME",
                           "OTEL_RESOURCE_ATTRIBUTES"}) {
    vars.erase(name);
  }
  // Applied after the removals, so a test can set one of the erased variables on purpose, and its
  // value wins over an inherited one.
  for (auto const& kv : env) vars[kv.first] = kv.second;
  std::vector<std::string> entries;
  for (auto const& kv : vars) entries.push_back(kv.first + "=" + kv.second);
  std::vector<char*> envp;
  // Takes pointers into the strings, so entries must be complete by now and stay untouched until
  // the spawn: growing the vector would move the strings and leave the pointers dangling.
  for (auto& s : entries) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string argv0 = program;
  std::vector<char*> argv{argv0.data(), nullptr};

  // One file per test and process: ctest runs the tests side by side.
  std::string name = "outside_tests";
  if (auto const* test =
          ::testing::UnitTest::GetInstance()->current_test_info()) {
    name = absl::StrCat(test->test_suite_name(), "_", test->name());
  }
  auto const output = absl::StrCat(::testing::TempDir(), "program_", name, "_",
                                   getpid(), ".txt");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // File actions run in the order they were added, so descriptor 1 is already the file.
  // Duplicating it gives stderr the same file offset, and the two streams append instead of
  // overwriting each other.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  ProgramRun run;
  auto const start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  auto const rc = posix_spawn(&pid, program.c_str(), &actions, nullptr,
                              argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    // posix_spawn returns the error number itself, hence strerror(rc) and not errno. The exit code
    // and elapsed time keep their initial values.
    run.output = absl::StrCat("cannot start ", program, ": ", strerror(rc));
    return run;
  }
  // waitpid() has no timeout: a thread waits for the program to end without
  // reaping it, so that one which outlives kPatience is still there to kill.
  auto ended = std::async(std::launch::async, [pid] {
    siginfo_t info{};
    while (waitid(P_PID, pid, &info, WEXITED | WNOWAIT) == -1 &&
           errno == EINTR) {
    }
  });
  if (ended.wait_for(kPatience) == std::future_status::timeout) {
    // The child has not been reaped, so its pid cannot have been reused, even if it ended just
    // after the wait timed out. The kill also lets the waiting thread finish, without which get()
    // below would block.
    kill(pid, SIGKILL);
  }
  ended.get();
  int status = 0;
  pid_t reaped = 0;
  // Reaps the child, which the WNOWAIT wait left in place, and retries if a signal interrupts the
  // call.
  do {
    reaped = waitpid(pid, &status, 0);
  } while (reaped == -1 && errno == EINTR);
  run.elapsed = Since(start);
  // After SIGKILL or a crash WIFEXITED is false, so the exit code keeps its initial value.
  if (reaped == pid && WIFEXITED(status)) run.exit_code = WEXITSTATUS(status);
  // Read only after the program has ended, so everything it wrote itself is in the file.
  std::ifstream in(output);
  std::stringstream text;
  text << in.rdbuf();
  run.output = text.str();
  return run;
}

}  // namespace e2e
}  // namespace emulator
WENDAX_CLOUD_INLINE_NAMESPACE_END
}  // namespace cloud
}  // namespace wendax
