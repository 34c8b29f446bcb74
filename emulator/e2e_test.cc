// End-to-end tests: the exporters, the detector and the one-call tracing
// set-up, driven the way an application drives them, against the emulator
// running in this process; and the quickstart program against it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <grpcpp/security/credentials.h>
#include <netinet/in.h>
#include <opentelemetry/context/context.h>
#include <opentelemetry/metrics/sync_instruments.h>
#include <opentelemetry/sdk/metrics/export/periodic_exporting_metric_reader_factory.h>
#include <opentelemetry/sdk/metrics/meter_provider.h>
#include <opentelemetry/sdk/metrics/meter_provider_factory.h>
#include <opentelemetry/sdk/metrics/metric_reader.h>
#include <opentelemetry/sdk/metrics/push_metric_exporter.h>
#include <opentelemetry/sdk/metrics/view/view_registry_factory.h>
#include <opentelemetry/sdk/trace/batch_span_processor.h>
#include <opentelemetry/sdk/trace/tracer_provider.h>
#include <opentelemetry/trace/provider.h>
#include <opentelemetry/trace/scope.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <chrono>
#include <fstream>
#include <future>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <thread>
#include "absl/strings/numbers.h"
#include "emulator/emulator.h"
#include "wendax/cloud/common_options.h"
#include "wendax/cloud/grpc_options.h"
#include "wendax/cloud/monitoring/v3/metric_connection.h"
#include "wendax/cloud/opentelemetry/basic_tracing.h"
#include "wendax/cloud/opentelemetry/internal/time_series.h"
#include "wendax/cloud/opentelemetry/monitoring_exporter.h"
#include "wendax/cloud/opentelemetry/resource_detector.h"
#include "wendax/cloud/opentelemetry/trace_exporter.h"
#include "wendax/cloud/testing_util/scoped_environment.h"
#include "wendax/cloud/testing_util/scoped_log.h"

extern char** environ;

namespace wendax {
namespace cloud {
WENDAX_CLOUD_INLINE_NAMESPACE_BEGIN
namespace emulator {
namespace {

namespace v2 = ::wendax::devtools::spanvault::v2;
namespace v3 = ::wendax::monitoring::v3;
namespace metrics_sdk = ::opentelemetry::sdk::metrics;
namespace trace_sdk = ::opentelemetry::sdk::trace;
namespace trace_api = ::opentelemetry::trace;
using ::opentelemetry::sdk::common::ExportResult;
using std::chrono::milliseconds;
using ::testing::Contains;
using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::Pair;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;
using ::testing::UnorderedElementsAreArray;
using ::wendax::cloud::testing_util::ScopedEnvironment;
using ::wendax::cloud::testing_util::ScopedLog;
using Labels = std::map<std::string, std::string>;

auto constexpr kProject = "e2e-project";
auto constexpr kCheckouts = 3;
// Long enough for anything the tests wait for, so that a broken build fails
// instead of hanging; never reached when things work.
auto constexpr kPatience = std::chrono::seconds(60);

// The variables that the resource detector reads besides the metadata server.
char const* const kDetectorVariables[] = {
    "KUBERNETES_SERVICE_HOST",
    "FUNCTION_TARGET",
    "K_CONFIGURATION",
    "K_SERVICE",
    "K_REVISION",
    "WSH_SERVICE",
    "WSH_VERSION",
    "WSH_INSTANCE",
};

// The environment of an application on the emulated host, for as long as
// this lives: `values` set, the detector's other variables unset.
class HostEnvironment {
 public:
  explicit HostEnvironment(
      std::vector<std::pair<std::string, std::string>> const& values) {
    std::map<std::string, std::optional<std::string>> env;
    for (auto const* name : kDetectorVariables) env[name] = std::nullopt;
    for (auto const& kv : values) env[kv.first] = kv.second;
    for (auto const& kv : env) {
      guards_.push_back(
          std::make_unique<ScopedEnvironment>(kv.first, kv.second));
    }
  }

 private:
  std::vector<std::unique_ptr<ScopedEnvironment>> guards_;
};

std::unique_ptr<Emulator> StartEmulator(Hosting hosting = Hosting::kVm) {
  EmulatorConfig config;
  config.hosting = hosting;
  config.project_id = kProject;
  auto e = Emulator::Start(config);
  if (!e) throw std::runtime_error("cannot start the emulator");
  return *std::move(e);
}

// A loopback port on which nothing listens.
int ClosedPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("cannot find a free port");
  }
  close(fd);
  return ntohs(addr.sin_port);
}

Options ServiceOptions(std::string const& endpoint, milliseconds timeout) {
  return Options{}
      .set<EndpointOption>(endpoint)
      .set<GrpcCredentialOption>(grpc::InsecureChannelCredentials())
      .set<CallTimeoutOption>(timeout);
}

std::chrono::milliseconds Since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<milliseconds>(
      std::chrono::steady_clock::now() - start);
}

// Wall times go to the test log, where the measurements come from.
void Report(std::string const& what, milliseconds elapsed) {
  std::cout << "[ measured ] " << what << ": " << elapsed.count() << " ms"
            << std::endl;
}

class ExportResults {
 public:
  void Add(ExportResult r) {
    std::lock_guard<std::mutex> lk(mu_);
    results_.push_back(r);
  }
  std::vector<ExportResult> Get() const {
    std::lock_guard<std::mutex> lk(mu_);
    return results_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<ExportResult> results_;
};

// Passes everything to the exporter under test and keeps its results.
class ResultRecordingMetricExporter : public metrics_sdk::PushMetricExporter {
 public:
  ResultRecordingMetricExporter(
      std::unique_ptr<metrics_sdk::PushMetricExporter> exporter,
      std::shared_ptr<ExportResults> results)
      : exporter_(std::move(exporter)), results_(std::move(results)) {}

  ExportResult Export(
      metrics_sdk::ResourceMetrics const& data) noexcept override {
    auto const result = exporter_->Export(data);
    // A collection without points is skipped as a success; only the results
    // of collections that had data to send tell what the service answered.
    if (!otel_internal::IsEmptyTimeSeries(data)) results_->Add(result);
    return result;
  }
  metrics_sdk::AggregationTemporality GetAggregationTemporality(
      metrics_sdk::InstrumentType type) const noexcept override {
    return exporter_->GetAggregationTemporality(type);
  }
  bool ForceFlush(std::chrono::microseconds timeout) noexcept override {
    return exporter_->ForceFlush(timeout);
  }
  bool Shutdown(std::chrono::microseconds timeout) noexcept override {
    return exporter_->Shutdown(timeout);
  }

 private:
  std::unique_ptr<metrics_sdk::PushMetricExporter> exporter_;
  std::shared_ptr<ExportResults> results_;
};

// What each call of a span exporter was given and answered.
class SpanExports {
 public:
  struct Call {
    std::size_t spans;
    ExportResult result;
  };
  void Add(Call call) {
    std::lock_guard<std::mutex> lk(mu_);
    calls_.push_back(call);
  }
  std::vector<Call> Get() const {
    std::lock_guard<std::mutex> lk(mu_);
    return calls_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Call> calls_;
};

// Passes everything to the exporter under test and keeps each call's batch
// size and result: the batch processor decides how spans are grouped.
class ResultRecordingSpanExporter : public trace_sdk::SpanExporter {
 public:
  ResultRecordingSpanExporter(std::unique_ptr<trace_sdk::SpanExporter> exporter,
                              std::shared_ptr<SpanExports> exports)
      : exporter_(std::move(exporter)), exports_(std::move(exports)) {}

  std::unique_ptr<trace_sdk::Recordable> MakeRecordable() noexcept override {
    return exporter_->MakeRecordable();
  }
  ExportResult Export(
      opentelemetry::nostd::span<std::unique_ptr<trace_sdk::Recordable>> const&
          spans) noexcept override {
    auto const result = exporter_->Export(spans);
    exports_->Add({spans.size(), result});
    return result;
  }
  bool ForceFlush(std::chrono::microseconds timeout) noexcept override {
    return exporter_->ForceFlush(timeout);
  }
  bool Shutdown(std::chrono::microseconds timeout) noexcept override {
    return exporter_->Shutdown(timeout);
  }

 private:
  std::unique_ptr<trace_sdk::SpanExporter> exporter_;
  std::shared_ptr<SpanExports> exports_;
};

// A metric reader that collects only when told to, so that each collection
// is one export whose result the test sees.
class ManualReader : public metrics_sdk::MetricReader {
 public:
  explicit ManualReader(std::unique_ptr<metrics_sdk::PushMetricExporter> e)
      : exporter_(std::move(e)) {}

  ExportResult CollectAndExport() {
    auto result = ExportResult::kFailure;
    Collect([&](metrics_sdk::ResourceMetrics& data) {
      result = exporter_->Export(data);
      return true;
    });
    return result;
  }

  metrics_sdk::AggregationTemporality GetAggregationTemporality(
      metrics_sdk::InstrumentType type) const noexcept override {
    return exporter_->GetAggregationTemporality(type);
  }

 private:
  bool OnForceFlush(std::chrono::microseconds) noexcept override {
    return true;
  }
  bool OnShutDown(std::chrono::microseconds timeout) noexcept override {
    return exporter_->Shutdown(timeout);
  }

  std::unique_ptr<metrics_sdk::PushMetricExporter> exporter_;
};

struct ManualMetrics {
  std::shared_ptr<ManualReader> reader;
  std::shared_ptr<metrics_sdk::MeterProvider> provider;
};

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
    if (line.rfind(prefix, 0) == 0) found.push_back(line);
  }
  return found;
}

// The span count that a "Spanvault Export of N span(s) failed" warning
// names, or -1 when the line has none.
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

// The spans that the failure warnings name, together.
int FailedSpanTotal(std::vector<std::string> const& warnings) {
  int total = 0;
  for (auto const& w : warnings) total += FailedSpanCount(w);
  return total;
}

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
    auto const rest = kv.first.substr(pos + 3);
    auto const slash = rest.find('/');
    resources[rest.substr(0, slash)][rest.substr(slash + 1)] =
        kv.second.string_value().value();
  }
  return resources;
}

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
      Labels labels(ts.metric().labels().begin(), ts.metric().labels().end());
      latest[{ts.metric().type(), labels}] = ts;  // later writes win
    }
  }
  return latest;
}

// What an application author writes (see examples/quickstart.cc): the
// one-call tracing set-up, the monitoring exporter behind a periodic reader
// with the detected resource, a few checkouts traced and measured.
struct Outcome {
  opentelemetry::sdk::resource::ResourceAttributes detected;
  std::vector<ExportResult> metric_results;
  milliseconds elapsed;
};

Outcome RunApplication(std::string const& trace_endpoint,
                       std::string const& monitoring_endpoint,
                       milliseconds call_timeout) {
  auto const start = std::chrono::steady_clock::now();
  auto detected = std::async(std::launch::async, [] {
    return otel::MakeResourceDetector()->Detect();
  });
  auto tracing = otel::ConfigureBasicTracing(
      Project(kProject), ServiceOptions(trace_endpoint, call_timeout));

  auto results = std::make_shared<ExportResults>();
  auto exporter = std::make_unique<ResultRecordingMetricExporter>(
      otel::MakeMonitoringExporter(
          Project(kProject),
          monitoring_v3::MakeMetricServiceConnection(
              ServiceOptions(monitoring_endpoint, call_timeout))),
      results);
  metrics_sdk::PeriodicExportingMetricReaderOptions reader_options;
  reader_options.export_interval_millis = milliseconds(1000);
  reader_options.export_timeout_millis = milliseconds(500);
  auto resource = detected.get();
  std::shared_ptr<metrics_sdk::MeterProvider> meter_provider =
      metrics_sdk::MeterProviderFactory::Create(
          metrics_sdk::ViewRegistryFactory::Create(), resource);
  meter_provider->AddMetricReader(
      metrics_sdk::PeriodicExportingMetricReaderFactory::Create(
          std::move(exporter), reader_options));
  {
    auto tracer = trace_api::Provider::GetTracerProvider()->GetTracer("e2e");
    auto meter = meter_provider->GetMeter("e2e");
    auto checkouts = meter->CreateUInt64Counter("e2e.checkouts");
    auto latency = meter->CreateDoubleHistogram("e2e.latency", "", "ms");
    for (int i = 0; i != kCheckouts; ++i) {
      trace_api::StartSpanOptions server;
      server.kind = trace_api::SpanKind::kServer;
      auto checkout = tracer->StartSpan("checkout", {{"order.id", i}}, server);
      trace_api::Scope scope(checkout);
      {
        trace_api::StartSpanOptions client;
        client.kind = trace_api::SpanKind::kClient;
        auto charge = tracer->StartSpan("charge-card", client);
        trace_api::Scope charge_scope(charge);
        tracer->StartSpan("lookup")->End();
        charge->AddEvent("card authorized");
        charge->End();
      }
      auto const expired = i % 2 == 0;
      auto coupon = tracer->StartSpan("apply-coupon");
      if (expired) {
        coupon->SetStatus(trace_api::StatusCode::kError, "coupon expired");
      }
      coupon->End();
      checkout->End();
      auto const outcome = expired ? "expired" : "ok";
      checkouts->Add(1, {{"outcome", outcome}},
                     opentelemetry::context::Context{});
      latency->Record(10.0 * (i + 1), {{"outcome", outcome}},
                      opentelemetry::context::Context{});
    }
  }
  meter_provider->ForceFlush();
  meter_provider.reset();
  tracing.reset();
  return Outcome{resource.GetAttributes(), results->Get(), Since(start)};
}

struct HostingCase {
  Hosting hosting;
  std::string platform;  // "cloud.platform" on root spans; empty: none
  std::string resource_type;
  Labels resource_labels;
};

std::vector<HostingCase> HostingCases() {
  auto const id = std::to_string(EmulatedHost::kInstanceId);
  return {
      {Hosting::kVm,
       "wdx_vm_hosting",
       "wvm_instance",
       {{"zone", "area-east1-b"}, {"instance_id", id}}},
      {Hosting::kCluster,
       "wdx_cluster_hosting",
       "k8s_cluster",
       {{"location", "area-east1"}, {"cluster_name", "emulated-cluster"}}},
      // The SDK's default "service.name" comes before "faas.name" as job.
      {Hosting::kServerless,
       "wdx_serverless_containers",
       "generic_task",
       {{"location", "global"},
        {"namespace", ""},
        {"job", "unknown_service"},
        {"task_id", id}}},
      {Hosting::kWeb,
       "wdx_web_hosting",
       "wsh_instance",
       {{"location", "area-east1-b"},
        {"module_id", "default"},
        {"version_id", "v1"},
        {"instance_id", "emulated-instance-1"}}},
      // Detection fails at once on a 404 and leaves an empty resource.
      {Hosting::kNone,
       "",
       "generic_node",
       {{"location", "global"}, {"namespace", ""}, {"node_id", ""}}},
  };
}

TEST(EndToEnd, EverySpanAndTimeSeriesArrivesWithTheDetectedResource) {
  for (auto const& c : HostingCases()) {
    SCOPED_TRACE("hosting " + ToString(c.hosting));
    auto e = StartEmulator(c.hosting);
    HostEnvironment env(e->ApplicationEnvironment());
    ScopedLog log;
    auto const outcome = RunApplication(e->grpc_endpoint(), e->grpc_endpoint(),
                                        std::chrono::seconds(30));
    Report("application on hosting " + ToString(c.hosting), outcome.elapsed);

    ASSERT_TRUE(e->recorder().WaitFor(
        [](Recording const& r) { return r.SpanCount() == 4 * kCheckouts; },
        kPatience));
    auto const r = e->recorder().Snapshot();
    EXPECT_THAT(log.ExtractLines(), Not(Contains(HasSubstr("failed"))));

    // Every span, each child under a parent of the same trace.
    std::vector<std::string> expected_names;
    for (auto const* n :
         {"checkout", "charge-card", "lookup", "apply-coupon"}) {
      expected_names.insert(expected_names.end(), kCheckouts, n);
    }
    EXPECT_THAT(SpanNames(r), UnorderedElementsAreArray(expected_names));
    auto const spans = AllSpans(r);
    std::map<std::string, v2::Span> by_id;
    for (auto const& s : spans) by_id[s.span_id()] = s;
    int errors = 0;
    for (auto const& s : spans) {
      SCOPED_TRACE(s.display_name().value());
      auto const resources = SpanResources(s);
      if (s.parent_span_id().empty()) {
        EXPECT_EQ(s.display_name().value(), "checkout");
        EXPECT_EQ(s.span_kind(), v2::Span::SERVER);
        EXPECT_EQ(AttributeText(s, "cloud.platform"),
                  c.platform.empty() ? "<absent>" : c.platform);
        EXPECT_THAT(resources,
                    ElementsAre(Pair(c.resource_type, c.resource_labels)));
      } else {
        ASSERT_EQ(by_id.count(s.parent_span_id()), 1);
        auto const& parent = by_id[s.parent_span_id()];
        auto trace = [](v2::Span const& x) {
          return x.name().substr(0, x.name().find("/spans/"));
        };
        EXPECT_EQ(trace(s), trace(parent));
        EXPECT_THAT(resources, IsEmpty());
      }
      if (s.has_status() && s.status().code() != 0) {
        ++errors;
        EXPECT_EQ(s.display_name().value(), "apply-coupon");
        EXPECT_EQ(s.status().message(), "coupon expired");
      }
    }
    EXPECT_EQ(errors, 2);

    // Every time series, its latest cumulative value, the same resource.
    EXPECT_THAT(outcome.metric_results, Not(IsEmpty()));
    EXPECT_THAT(outcome.metric_results, Each(ExportResult::kSuccess));
    auto const latest = LatestSeries(r);
    std::map<std::pair<std::string, std::string>, std::string> values;
    for (auto const& kv : latest) {
      auto const& ts = kv.second;
      EXPECT_EQ(ts.resource().type(), c.resource_type);
      EXPECT_EQ(
          Labels(ts.resource().labels().begin(), ts.resource().labels().end()),
          c.resource_labels);
      EXPECT_EQ(ts.metric_kind(), wendax::api::MetricDescriptor::CUMULATIVE);
      auto const& v = ts.points(0).value();
      values[{ts.metric().type(), kv.first.second.at("outcome")}] =
          v.has_distribution_value()
              ? "count=" + std::to_string(v.distribution_value().count()) +
                    " mean=" +
                    std::to_string(int(v.distribution_value().mean()))
              : std::to_string(v.int64_value());
    }
    auto const prefix = std::string("workload.wendax.cloud/");
    EXPECT_THAT(
        values,
        UnorderedElementsAre(
            Pair(Pair(prefix + "e2e.checkouts", "expired"), "2"),
            Pair(Pair(prefix + "e2e.checkouts", "ok"), "1"),
            Pair(Pair(prefix + "e2e.latency", "expired"), "count=2 mean=20"),
            Pair(Pair(prefix + "e2e.latency", "ok"), "count=1 mean=20")));
    EXPECT_EQ(r.Count(Endpoint::kMetrics),
              r.Count(Endpoint::kMetrics, StatusCode::kOk));
    EXPECT_EQ(r.Count(Endpoint::kMetadata), 2);  // two detections
  }
}

TEST(EndToEnd, ServicesUnavailableForAWhile) {
  auto const start = std::chrono::steady_clock::now();
  auto e = StartEmulator();
  HostEnvironment env(e->ApplicationEnvironment());
  e->faults().Add(*ParseFailRule("trace:UNAVAILABLE:2"));
  e->faults().Add(*ParseFailRule("metrics:UNAVAILABLE:2"));
  auto const options = ServiceOptions(e->grpc_endpoint(), milliseconds(5000));
  ScopedLog log;

  // Traces: four rounds of two spans, the batch processor flushed after
  // each; the first two requests are refused. The processor's thread may
  // also export on its own (it looks at its queue as it starts and at every
  // tick), so a round can go out as two batches: the test reads the batches
  // from what the exporter was given.
  auto span_exports = std::make_shared<SpanExports>();
  auto provider = std::make_shared<trace_sdk::TracerProvider>(
      std::make_unique<trace_sdk::BatchSpanProcessor>(
          std::make_unique<ResultRecordingSpanExporter>(
              otel::MakeTraceExporter(Project(kProject), options),
              span_exports),
          trace_sdk::BatchSpanProcessorOptions{}),
      otel::MakeResourceDetector()->Detect());
  auto tracer = provider->GetTracer("e2e");
  std::vector<std::string> ended;
  for (int round = 0; round != 4; ++round) {
    for (auto const* part : {"a", "b"}) {
      ended.push_back("batch-" + std::to_string(round) + part);
      tracer->StartSpan(ended.back())->End();
    }
    provider->ForceFlush();
  }
  // Every span in exactly one call; the first two calls failed, the rest
  // succeeded.
  auto const exports = span_exports->Get();
  ASSERT_GE(exports.size(), 4);
  std::size_t exported = 0;
  for (std::size_t i = 0; i != exports.size(); ++i) {
    SCOPED_TRACE("export call " + std::to_string(i));
    EXPECT_GE(exports[i].spans, 1);
    EXPECT_EQ(exports[i].result,
              i < 2 ? ExportResult::kFailure : ExportResult::kSuccess);
    exported += exports[i].spans;
  }
  EXPECT_EQ(exported, ended.size());
  auto const refused = exports[0].spans + exports[1].spans;

  // Metrics: three collections; the first two are refused, the third
  // carries the cumulative value of all of them.
  auto metrics = MakeManualMetrics(options);
  auto counter = metrics.provider->GetMeter("e2e")->CreateUInt64Counter("n");
  std::vector<ExportResult> metric_results;
  for (int i = 0; i != 3; ++i) {
    counter->Add(1, {{"k", "v"}}, opentelemetry::context::Context{});
    metric_results.push_back(metrics.reader->CollectAndExport());
  }
  EXPECT_THAT(metric_results,
              ElementsAre(ExportResult::kFailure, ExportResult::kFailure,
                          ExportResult::kSuccess));

  auto const lines = log.ExtractLines();
  auto const span_warnings = Warnings(lines, "Spanvault Export of ");
  ASSERT_EQ(span_warnings.size(), 2);
  for (std::size_t i = 0; i != span_warnings.size(); ++i) {
    EXPECT_THAT(span_warnings[i], StartsWith("Spanvault Export of " +
                                             std::to_string(exports[i].spans) +
                                             " span(s) failed with status="));
    EXPECT_THAT(span_warnings[i], HasSubstr("UNAVAILABLE"));
  }
  auto const metric_warnings =
      Warnings(lines, "Metricvault Export failed with status=");
  ASSERT_EQ(metric_warnings.size(), 2);
  EXPECT_THAT(metric_warnings, Each(HasSubstr("UNAVAILABLE")));

  auto const r = e->recorder().Snapshot();
  EXPECT_EQ(r.Count(Endpoint::kTrace, StatusCode::kUnavailable), 2);
  EXPECT_EQ(r.Count(Endpoint::kTrace, StatusCode::kOk), exports.size() - 2);
  // The processor sends spans in the order they ended: the refused ones
  // are the first, and all others arrived.
  EXPECT_THAT(SpanNames(r), UnorderedElementsAreArray(std::vector<std::string>(
                                ended.begin() + refused, ended.end())));
  EXPECT_EQ(r.Count(Endpoint::kMetrics, StatusCode::kUnavailable), 2);
  ASSERT_EQ(r.TimeSeriesCount(), 1);
  EXPECT_EQ(
      r.time_series[0].request.time_series(0).points(0).value().int64_value(),
      3);
  provider.reset();
  Report("fault: services UNAVAILABLE for a while", Since(start));
}

TEST(EndToEnd, InvalidArgumentOnOneMetricRequest) {
  auto const start = std::chrono::steady_clock::now();
  auto e = StartEmulator();
  e->faults().Add(*ParseFailRule("metrics:INVALID_ARGUMENT:1"));
  ScopedLog log;
  auto metrics =
      MakeManualMetrics(ServiceOptions(e->grpc_endpoint(), milliseconds(5000)));
  auto counter =
      metrics.provider->GetMeter("e2e")->CreateUInt64Counter("shards");
  // 250 time series make two requests: 200, then 50.
  for (int i = 0; i != 250; ++i) {
    counter->Add(1, {{"shard", i}}, opentelemetry::context::Context{});
  }

  EXPECT_EQ(metrics.reader->CollectAndExport(),
            ExportResult::kFailureInvalidArgument);
  auto r = e->recorder().Snapshot();
  ASSERT_EQ(r.Count(Endpoint::kMetrics), 2);
  EXPECT_EQ(r.requests[0].answer, StatusCode::kInvalidArgument);
  EXPECT_EQ(r.requests[0].items, 200);
  EXPECT_EQ(r.requests[1].answer, StatusCode::kOk);
  EXPECT_EQ(r.requests[1].items, 50);
  auto const warnings =
      Warnings(log.ExtractLines(), "Metricvault Export failed with status=");
  ASSERT_EQ(warnings.size(), 1);
  EXPECT_THAT(warnings[0], HasSubstr("INVALID_ARGUMENT"));

  // The next collection goes through whole.
  EXPECT_EQ(metrics.reader->CollectAndExport(), ExportResult::kSuccess);
  r = e->recorder().Snapshot();
  EXPECT_EQ(r.Count(Endpoint::kMetrics, StatusCode::kOk), 3);
  EXPECT_EQ(r.TimeSeriesCount(), 300);
  Report("fault: INVALID_ARGUMENT on one metric request", Since(start));
}

TEST(EndToEnd, AnswersSlowerThanTheCallDeadline) {
  auto const start = std::chrono::steady_clock::now();
  auto constexpr kDeadline = milliseconds(200);
  auto constexpr kDelay = milliseconds(5000);
  auto e = StartEmulator();
  HostEnvironment env(e->ApplicationEnvironment());
  e->faults().Add(*ParseDelayRule("services:5000"));
  ScopedLog log;
  auto const options = ServiceOptions(e->grpc_endpoint(), kDeadline);

  // Metrics: the export fails when the deadline passes, not when the late
  // answer would come.
  auto metrics = MakeManualMetrics(options);
  metrics.provider->GetMeter("e2e")->CreateUInt64Counter("n")->Add(
      1, {{"k", "v"}}, opentelemetry::context::Context{});
  auto const export_start = std::chrono::steady_clock::now();
  EXPECT_EQ(metrics.reader->CollectAndExport(), ExportResult::kFailure);
  auto const export_time = Since(export_start);
  Report("metric export against a late answer", export_time);
  EXPECT_GE(export_time, kDeadline - milliseconds(50));
  EXPECT_LT(export_time, kDelay);

  // Traces through the one-call set-up: the spans are exported when the
  // handle goes (or some earlier, if the processor's thread looks at its
  // queue while they end), and the application is not held up by the late
  // answers.
  auto tracing = otel::ConfigureBasicTracing(Project(kProject), options);
  {
    auto tracer = trace_api::Provider::GetTracerProvider()->GetTracer("e2e");
    for (int i = 0; i != 4; ++i) tracer->StartSpan("late")->End();
  }
  auto const shutdown_start = std::chrono::steady_clock::now();
  tracing.reset();
  auto const shutdown_time = Since(shutdown_start);
  Report("tracing shutdown against a late answer", shutdown_time);
  EXPECT_LT(shutdown_time, kDelay);

  auto const lines = log.ExtractLines();
  auto const span_warnings = Warnings(lines, "Spanvault Export of ");
  ASSERT_THAT(span_warnings, Not(IsEmpty()));
  EXPECT_THAT(span_warnings, Each(HasSubstr("DEADLINE_EXCEEDED")));
  EXPECT_EQ(FailedSpanTotal(span_warnings), 4);
  auto const metric_warnings =
      Warnings(lines, "Metricvault Export failed with status=");
  ASSERT_EQ(metric_warnings.size(), 1);
  EXPECT_THAT(metric_warnings[0], HasSubstr("DEADLINE_EXCEEDED"));

  // The emulator accepts none of the calls. Not every call reaches it: one
  // on a new connection may give up while that connection is still being
  // set up (a loaded machine can take longer than the deadline for that), so
  // the counts are bounds. Shutting the emulator down ends every handler
  // still in its delay, so nothing can be accepted after the snapshot.
  e->Shutdown();
  auto const r = e->recorder().Snapshot();
  EXPECT_LE(r.Count(Endpoint::kTrace), span_warnings.size());
  EXPECT_LE(r.Count(Endpoint::kMetrics), 1);
  EXPECT_EQ(r.SpanCount(), 0);
  EXPECT_EQ(r.TimeSeriesCount(), 0);
  Report("fault: answers slower than the call deadline", Since(start));
}

TEST(EndToEnd, NoEmulatorAtAll) {
  auto const closed = "127.0.0.1:" + std::to_string(ClosedPort());
  HostEnvironment env(
      {{"WENDAX_METADATA_HOST", closed}, {"WENDAX_METADATA_SCHEME", "http"}});
  ScopedLog log;
  auto constexpr kDeadline = milliseconds(1000);
  auto const outcome = RunApplication(closed, closed, kDeadline);
  Report("fault: no emulator at all (whole application)", outcome.elapsed);

  // A refused connection is UNAVAILABLE, which the detector retries for its
  // 10 s window (plus at most one back-off of 5 s); the exports then fail
  // at once. The two detections run side by side.
  EXPECT_LT(outcome.elapsed, std::chrono::seconds(10) +
                                 std::chrono::seconds(5) + 2 * kDeadline +
                                 std::chrono::seconds(5));
  EXPECT_EQ(outcome.detected.count("cloud.platform"), 0);
  EXPECT_THAT(outcome.metric_results, Not(IsEmpty()));
  EXPECT_THAT(outcome.metric_results, Each(ExportResult::kFailure));
  auto const lines = log.ExtractLines();
  EXPECT_EQ(
      Warnings(lines, "Could not query the metadata server. status=").size(),
      2);
  // Usually one batch; the processor's timed tick may split it.
  auto const span_warnings = Warnings(lines, "Spanvault Export of ");
  ASSERT_THAT(span_warnings, Not(IsEmpty()));
  EXPECT_THAT(span_warnings, Each(HasSubstr("UNAVAILABLE")));
  EXPECT_EQ(FailedSpanTotal(span_warnings), 4 * kCheckouts);
  EXPECT_THAT(Warnings(lines, "Metricvault Export failed with status="),
              Not(IsEmpty()));
}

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
}  // namespace emulator
WENDAX_CLOUD_INLINE_NAMESPACE_END
}  // namespace cloud
}  // namespace wendax
