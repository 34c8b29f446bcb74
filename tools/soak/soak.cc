// Load-and-fault harness of the export pipelines: drives the one-call tracing
// set-up (OpenTelemetry's batch span processor with the trace exporter) and a
// periodic metric reader with the monitoring exporter from several threads,
// against the emulator running in this process, under one fault scenario at
// a time. For each scenario it prints what was produced, what the emulator
// received, what the SDK's queue dropped and what failed requests lost, the
// peak memory and the longest flush and shutdown, and checks them against
// what the libraries promise. Not a test: it measures, so it runs on demand
// (`tools/dev soak`), each scenario in a process of its own so that peak
// memory and leftover threads belong to one scenario only.
//
// The outage scenarios stop the services for a time and also print the
// delivery buffer's peak bytes and the seconds that delivery took to catch
// up once the services were back; `restart-in-outage` runs the application
// twice, in processes of its own, over one buffer directory.
//
//   wendax-soak [--seconds=N] [--threads=N] [--rate=N] [--call-timeout-ms=N]
//               [--retry-max-attempts=N] [--scenario=NAME]
#include <google/protobuf/stubs/logging.h>
#include <grpcpp/security/credentials.h>
#include <opentelemetry/context/context.h>
#include <opentelemetry/metrics/sync_instruments.h>
#include <opentelemetry/sdk/common/global_log_handler.h>
#include <opentelemetry/sdk/metrics/export/metric_producer.h>
#include <opentelemetry/sdk/metrics/export/periodic_exporting_metric_reader_factory.h>
#include <opentelemetry/sdk/metrics/meter_provider.h>
#include <opentelemetry/sdk/metrics/meter_provider_factory.h>
#include <opentelemetry/sdk/metrics/push_metric_exporter.h>
#include <opentelemetry/sdk/metrics/view/view_registry_factory.h>
#include <opentelemetry/sdk/trace/tracer_provider.h>
#include <opentelemetry/trace/provider.h>
#include <opentelemetry/trace/scope.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>
#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_join.h"
#include "absl/strings/str_split.h"
#include "emulator/emulator.h"
#include "emulator/observed_metric_exporter.h"
#include "wendax/cloud/common_options.h"
#include "wendax/cloud/grpc_options.h"
#include "wendax/cloud/internal/getenv.h"
#include "wendax/cloud/log.h"
#include "wendax/cloud/monitoring/v3/metric_connection.h"
#include "wendax/cloud/opentelemetry/basic_tracing.h"
#include "wendax/cloud/opentelemetry/exporter_options.h"
#include "wendax/cloud/opentelemetry/monitoring_exporter.h"
#include "wendax/cloud/retry_options.h"

extern char** environ;

namespace {

namespace emulator = ::wendax::cloud::emulator;
namespace metrics_sdk = ::opentelemetry::sdk::metrics;
namespace trace_api = ::opentelemetry::trace;
using ::opentelemetry::sdk::common::ExportResult;
using ::wendax::cloud::internal::SetEnv;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr char kProject[] = "soak-project";
// Every how many spans one span carries the scenario's bad input.
constexpr std::int64_t kBadSpanInterval = 1000;
constexpr std::size_t kHugeStatusBytes = 5 * 1024 * 1024;
// Slack for scheduling on a busy machine on top of every promised bound.
constexpr milliseconds kSlack{1000};

struct Settings {
  int seconds = 15;
  int threads = 4;
  int rate = 250;  // operations (two spans each) per second and thread
  milliseconds call_timeout{2000};
  int retry_max_attempts = 0;  // 0: the libraries' default
  std::string scenario;        // empty: all, each in a process of its own
};

enum class BadSpan { kNone, kInvalidUtf8, kHugeStatus };

struct Scenario {
  std::string name;
  std::vector<emulator::FaultRule> faults;  // from the start
  bool bursts = false;  // UNAVAILABLE for a few requests every few seconds
  BadSpan bad = BadSpan::kNone;
  bool nothing_lost = false;  // what the libraries promise for it
  // Above zero: the emulator serves TLS and requires access tokens that live
  // this long; the application uses its default credentials.
  std::chrono::seconds token_lifetime{0};
  // An outage of both services, timed from the start of production.
  std::optional<emulator::Outage> outage = std::nullopt;
  int seconds = 0;     // the run's length; 0: --seconds
  int rate = 0;        // operations per second and thread; 0: --rate
  int fail_every = 0;  // above 0: UNAVAILABLE on every Nth call
  // Process A runs into the outage with a buffer directory and exits;
  // process B, started once the services are back, delivers what A left.
  bool restart = false;
};

// A scenario that stops both services for `duration` from `after`.
Scenario OutageScenario(std::string name, milliseconds after,
                        milliseconds duration, emulator::OutageMode mode,
                        int seconds, int rate = 0, bool restart = false) {
  Scenario s;
  s.name = std::move(name);
  s.nothing_lost = true;
  s.outage =
      emulator::Outage{emulator::FaultScope::kServices, duration, mode, after};
  s.seconds = seconds;
  s.rate = rate;
  s.restart = restart;
  return s;
}

// 10,000 spans a second, UNAVAILABLE on every tenth call of both services.
Scenario Flapping() {
  Scenario s;
  s.name = "flapping";
  s.nothing_lost = true;
  s.fail_every = 10;
  s.rate = 1250;  // 4 threads x 1,250 operations x 2 spans
  return s;
}

std::vector<Scenario> Scenarios() {
  using emulator::FaultRule;
  using emulator::FaultScope;
  using wendax::cloud::StatusCode;
  return {
      {"no-fault", {}, false, BadSpan::kNone, false},
      // Retries ride out bursts of a few refused requests.
      {"unavailable-bursts", {}, true, BadSpan::kNone, true},
      {"delay-500ms",
       {FaultRule{FaultScope::kServices, StatusCode::kOk, milliseconds(500),
                  -1}},
       false,
       BadSpan::kNone,
       false},
      {"silent-service",
       {FaultRule{FaultScope::kServices, StatusCode::kOk, std::chrono::hours(1),
                  -1}},
       false,
       BadSpan::kNone,
       false},
      {"invalid-utf8-1-per-1000", {}, false, BadSpan::kInvalidUtf8, true},
      {"5mb-status-1-per-1000", {}, false, BadSpan::kHugeStatus, true},
      {"tokens-living-2s",
       {},
       false,
       BadSpan::kNone,
       true,
       std::chrono::seconds(2)},
      // Refused (as if nothing listened) for 30 s of 45, then back.
      OutageScenario("outage-30s", {}, std::chrono::seconds(30),
                     emulator::OutageMode::kRefuse, 45),
      // No answer at all for 30 s of 45.
      OutageScenario("silent-30s", {}, std::chrono::seconds(30),
                     emulator::OutageMode::kSilent, 45),
      // Five minutes down at a tenth of the rate, within the memory bound.
      OutageScenario("long-outage", {}, std::chrono::minutes(5),
                     emulator::OutageMode::kRefuse, 330, 25),
      // 20 s into an outage the first process exits; the second starts
      // once the services are back, with the same buffer directory.
      OutageScenario("restart-in-outage", {}, std::chrono::seconds(25),
                     emulator::OutageMode::kRefuse, 20, 0, true),
      Flapping(),
  };
}

// What one scenario measured; travels from the scenario's process to the
// parent as one line of "key=value" pairs.
struct Result {
  std::string scenario;
  std::int64_t spans_produced = 0;
  std::int64_t spans_received = 0;
  std::int64_t spans_lost = 0;  // as the exporter reported them
  std::int64_t spans_dropped = 0;
  std::int64_t span_attempts = 0;    // calls that reached the emulator
  std::int64_t points_produced = 0;  // handed to the metric exporter
  std::int64_t points_received = 0;
  std::int64_t points_lost = 0;
  std::int64_t metric_attempts = 0;
  std::int64_t metric_exports_failed = 0;
  std::int64_t peak_rss_kib = 0;
  std::int64_t trace_flush_ms = 0;
  std::int64_t trace_shutdown_ms = 0;
  std::int64_t metric_export_ms = 0;
  std::int64_t metric_flush_ms = 0;
  std::int64_t metric_shutdown_ms = 0;
  std::int64_t bound_ms = 0;
  std::int64_t export_bound_ms = 0;
  std::int64_t token_fetches = 0;
  std::int64_t calls_refused = 0;  // UNAUTHENTICATED
  std::int64_t run_ms = 0;
  // The outage scenarios: the delivery buffers' peak bytes (sampled from
  // the exporters' own metrics, -1 when they report none), and the time from
  // the services' return until every span produced by then had arrived (-1
  // when that never happened).
  std::int64_t operations = 0;        // each adds 1 to soak.requests
  std::int64_t requests_counted = 0;  // its latest totals at the emulator
  std::int64_t buffer_peak_bytes = -1;
  std::int64_t drain_ms = -1;
  std::int64_t spans_duplicated = 0;
  bool outage = false;
  bool nothing_lost = false;

  std::string Encode() const {
    return absl::StrCat(
        "scenario=", scenario, " spans_produced=", spans_produced,
        " spans_received=", spans_received, " spans_lost=", spans_lost,
        " spans_dropped=", spans_dropped, " span_attempts=", span_attempts,
        " points_produced=", points_produced,
        " points_received=", points_received, " points_lost=", points_lost,
        " metric_attempts=", metric_attempts,
        " metric_exports_failed=", metric_exports_failed,
        " peak_rss_kib=", peak_rss_kib, " trace_flush_ms=", trace_flush_ms,
        " trace_shutdown_ms=", trace_shutdown_ms,
        " metric_export_ms=", metric_export_ms,
        " metric_flush_ms=", metric_flush_ms,
        " metric_shutdown_ms=", metric_shutdown_ms, " bound_ms=", bound_ms,
        " export_bound_ms=", export_bound_ms, " token_fetches=", token_fetches,
        " calls_refused=", calls_refused, " run_ms=", run_ms,
        " operations=", operations, " requests_counted=", requests_counted,
        " buffer_peak_bytes=", buffer_peak_bytes, " drain_ms=", drain_ms,
        " spans_duplicated=", spans_duplicated, " outage=", outage ? 1 : 0,
        " nothing_lost=", nothing_lost ? 1 : 0);
  }

  static std::optional<Result> Decode(std::string const& line) {
    std::map<std::string, std::string> kv;
    for (absl::string_view pair : absl::StrSplit(line, ' ')) {
      std::pair<std::string, std::string> p = absl::StrSplit(pair, '=');
      kv[p.first] = p.second;
    }
    Result r;
    if (!kv.count("scenario")) return std::nullopt;
    r.scenario = kv["scenario"];
    auto number = [&](char const* key, std::int64_t& out) {
      return absl::SimpleAtoi(kv[key], &out);
    };
    std::int64_t nothing_lost = 0;
    std::int64_t outage = 0;
    bool ok = number("spans_produced", r.spans_produced) &&
              number("spans_received", r.spans_received) &&
              number("spans_lost", r.spans_lost) &&
              number("spans_dropped", r.spans_dropped) &&
              number("span_attempts", r.span_attempts) &&
              number("points_produced", r.points_produced) &&
              number("points_received", r.points_received) &&
              number("points_lost", r.points_lost) &&
              number("metric_attempts", r.metric_attempts) &&
              number("metric_exports_failed", r.metric_exports_failed) &&
              number("peak_rss_kib", r.peak_rss_kib) &&
              number("trace_flush_ms", r.trace_flush_ms) &&
              number("trace_shutdown_ms", r.trace_shutdown_ms) &&
              number("metric_export_ms", r.metric_export_ms) &&
              number("metric_flush_ms", r.metric_flush_ms) &&
              number("metric_shutdown_ms", r.metric_shutdown_ms) &&
              number("bound_ms", r.bound_ms) &&
              number("export_bound_ms", r.export_bound_ms) &&
              number("token_fetches", r.token_fetches) &&
              number("calls_refused", r.calls_refused) &&
              number("run_ms", r.run_ms) &&
              number("operations", r.operations) &&
              number("requests_counted", r.requests_counted) &&
              number("buffer_peak_bytes", r.buffer_peak_bytes) &&
              number("drain_ms", r.drain_ms) &&
              number("spans_duplicated", r.spans_duplicated) &&
              number("outage", outage) && number("nothing_lost", nothing_lost);
    r.nothing_lost = nothing_lost != 0;
    r.outage = outage != 0;
    if (!ok) return std::nullopt;
    return r;
  }

  // What the libraries promise and this run missed; empty when nothing.
  std::vector<std::string> Violations() const {
    std::vector<std::string> v;
    if (spans_produced < 0) v.push_back("an application process failed");
    // A span received twice is still one span; a metric point replaced by a
    // newer one of its series loses nothing while the totals arrive.
    if (nothing_lost && (spans_received - spans_duplicated < spans_produced ||
                         requests_counted != operations)) {
      v.push_back("data lost");
    }
    if (trace_flush_ms > bound_ms) v.push_back("trace flush too long");
    if (trace_shutdown_ms > bound_ms) v.push_back("trace shutdown too long");
    if (metric_flush_ms > bound_ms) v.push_back("metric flush too long");
    if (metric_shutdown_ms > bound_ms) {
      v.push_back("metric shutdown too long");
    }
    if (metric_export_ms > export_bound_ms) {
      v.push_back("metric export too long");
    }
    if (calls_refused > 0) v.push_back("calls refused as UNAUTHENTICATED");
    return v;
  }
};

std::int64_t Millis(Clock::duration d) {
  return std::chrono::duration_cast<milliseconds>(d).count();
}

void KeepLongest(std::atomic<std::int64_t>& longest, std::int64_t value) {
  auto current = longest.load();
  while (value > current && !longest.compare_exchange_weak(current, value)) {
  }
}

// Prints the first log record of each kind, so that a run shows what the
// libraries said without a line per export.
class FirstMessages : public wendax::cloud::LogBackend {
 public:
  void Process(wendax::cloud::LogRecord const& record) override {
    std::ostringstream severity;
    severity << record.severity;
    Note(severity.str(), record.message);
  }

  // Prints the first message of each kind (numbers aside) on stderr.
  void Note(std::string const& source, std::string const& message) {
    auto head = message.substr(0, 100);
    for (auto& c : head) {
      if (c >= '0' && c <= '9') c = '#';
    }
    std::lock_guard<std::mutex> lk(mu_);
    if (++messages_[head] == 1) {
      std::cerr << "  " << source << ": " << message.substr(0, 200) << "\n";
    }
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::int64_t> messages_;
};

// What the monitoring exporter was given and answered.
struct MetricExports {
  std::atomic<std::int64_t> produced{0};  // points
  std::atomic<std::int64_t> failed{0};
  std::atomic<std::int64_t> longest_ms{0};

  void Observe(metrics_sdk::ResourceMetrics const& data, ExportResult result,
               Clock::duration elapsed) {
    std::int64_t points = 0;
    for (auto const& scope : data.scope_metric_data_) {
      for (auto const& metric : scope.metric_data_) {
        points += static_cast<std::int64_t>(metric.point_data_attr_.size());
      }
    }
    KeepLongest(longest_ms, Millis(elapsed));
    produced += points;
    if (result != ExportResult::kSuccess) ++failed;
  }
};

// Stops the background threads of a scenario.
class StopFlag {
 public:
  void Stop() {
    std::lock_guard<std::mutex> lk(mu_);
    stopped_ = true;
    cv_.notify_all();
  }
  // Waits for `d`; false once stopped.
  bool WaitFor(Clock::duration d) {
    std::unique_lock<std::mutex> lk(mu_);
    return !cv_.wait_for(lk, d, [this] { return stopped_; });
  }
  bool stopped() {
    std::lock_guard<std::mutex> lk(mu_);
    return stopped_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;
};

wendax::cloud::Options ServiceOptions(std::string const& endpoint,
                                      milliseconds call_timeout) {
  return wendax::cloud::Options{}
      .set<wendax::cloud::EndpointOption>(endpoint)
      .set<wendax::cloud::GrpcCredentialOption>(
          grpc::InsecureChannelCredentials())
      .set<wendax::cloud::CallTimeoutOption>(call_timeout);
}

// One application thread: a request span with a child step and an event,
// and two instruments, `rate` times a second.
// The application's instruments, made once and shared by its threads.
struct Instruments {
  std::unique_ptr<opentelemetry::metrics::Counter<std::uint64_t>> requests;
  std::unique_ptr<opentelemetry::metrics::Histogram<double>> latency;
};

void Produce(Settings const& settings, BadSpan bad, int thread,
             Instruments const& instruments,
             std::atomic<std::int64_t>& operations,
             std::atomic<std::int64_t>& spans, StopFlag& stop) {
  static std::string const kHugeStatus(kHugeStatusBytes, 'x');
  auto tracer = trace_api::Provider::GetTracerProvider()->GetTracer("soak");
  auto const period = std::chrono::microseconds(1000000 / settings.rate);
  auto next = Clock::now();
  for (std::int64_t i = 0; !stop.stopped(); ++i) {
    auto const op = operations.fetch_add(1);
    auto const kind = static_cast<int>(op % 4);
    trace_api::StartSpanOptions server;
    server.kind = trace_api::SpanKind::kServer;
    auto request = tracer->StartSpan(
        "soak.request", {{"thread", thread}, {"op", op}, {"kind", kind}},
        server);
    {
      trace_api::Scope scope(request);
      auto step = tracer->StartSpan("soak.step");
      step->AddEvent("step done", {{"i", i}});
      step->End();
    }
    // Two spans per operation: one of every `kBadSpanInterval` spans.
    if (op % (kBadSpanInterval / 2) == kBadSpanInterval / 2 - 1) {
      if (bad == BadSpan::kInvalidUtf8) {
        request->SetAttribute("soak.note", "caf\xc3\x28 \xff\xfe");
      } else if (bad == BadSpan::kHugeStatus) {
        request->SetStatus(trace_api::StatusCode::kError, kHugeStatus);
      }
    }
    request->End();
    spans += 2;
    // A hundred routes a thread: enough time series for several requests a
    // collection.
    instruments.requests->Add(1, {{"thread", thread}, {"route", op % 100}});
    instruments.latency->Record(static_cast<double>(op % 97),
                                {{"thread", thread}},
                                opentelemetry::context::Context{});
    next += period;
    std::this_thread::sleep_until(next);
  }
}

// The up-down counter in which the exporters report the bytes that their
// delivery buffer holds.
constexpr char kBufferBytesMetric[] = "wendax.exporter.buffer.bytes";
// The counter of the spans that the batch processor handed on or dropped.
constexpr char kProcessedMetric[] = "otel.sdk.processor.span.processed";

// Follows the peak of the delivery buffers' bytes in the exporters' own
// metrics, at each collection of the reader it is given to.
class BufferPeak final : public metrics_sdk::PushMetricExporter {
 public:
  BufferPeak(std::atomic<std::int64_t>& peak,
             std::atomic<std::int64_t>& queue_drops)
      : peak_(peak), queue_drops_(queue_drops) {}

  ExportResult Export(
      metrics_sdk::ResourceMetrics const& data) noexcept override {
    std::int64_t total = 0;
    std::int64_t drops = 0;
    bool seen = false;
    for (auto const& scope : data.scope_metric_data_) {
      for (auto const& metric : scope.metric_data_) {
        auto const& name = metric.instrument_descriptor.name_;
        auto const buffer = name == kBufferBytesMetric;
        if (!buffer && name != kProcessedMetric) continue;
        for (auto const& point : metric.point_data_attr_) {
          auto const* sum =
              opentelemetry::nostd::get_if<metrics_sdk::SumPointData>(
                  &point.point_data);
          auto const* v =
              sum == nullptr
                  ? nullptr
                  : opentelemetry::nostd::get_if<std::int64_t>(&sum->value_);
          if (v == nullptr) continue;
          if (buffer) {
            total += *v;
            seen = true;
            continue;
          }
          auto const e = point.attributes.find("error.type");
          auto const* type =
              e == point.attributes.end()
                  ? nullptr
                  : opentelemetry::nostd::get_if<std::string>(&e->second);
          if (type != nullptr && *type == "queue_full") drops += *v;
        }
      }
    }
    if (seen) KeepLongest(peak_, total);
    KeepLongest(queue_drops_, drops);
    return ExportResult::kSuccess;
  }
  metrics_sdk::AggregationTemporality GetAggregationTemporality(
      metrics_sdk::InstrumentType) const noexcept override {
    return metrics_sdk::AggregationTemporality::kCumulative;
  }
  bool ForceFlush(std::chrono::microseconds) noexcept override { return true; }
  bool Shutdown(std::chrono::microseconds) noexcept override { return true; }

 private:
  std::atomic<std::int64_t>& peak_;
  std::atomic<std::int64_t>& queue_drops_;
};

// A meter provider for the exporters' own metrics that samples the buffers'
// peak every 200 ms.
std::shared_ptr<metrics_sdk::MeterProvider> SampleBufferPeak(
    std::atomic<std::int64_t>& peak, std::atomic<std::int64_t>& queue_drops) {
  metrics_sdk::PeriodicExportingMetricReaderOptions options;
  options.export_interval_millis = milliseconds(200);
  options.export_timeout_millis = milliseconds(100);
  std::shared_ptr<metrics_sdk::MeterProvider> provider =
      metrics_sdk::MeterProviderFactory::Create(
          metrics_sdk::ViewRegistryFactory::Create());
  provider->AddMetricReader(
      metrics_sdk::PeriodicExportingMetricReaderFactory::Create(
          std::make_unique<BufferPeak>(peak, queue_drops), options));
  return provider;
}

// Spans that the emulator accepted, each counted once.
std::int64_t DistinctSpans(emulator::Emulator& emu) {
  std::int64_t n = 0;
  emu.recorder().Read([&n](emulator::Recording const& r) {
    n = static_cast<std::int64_t>(r.SpanCount() - r.duplicates.spans);
  });
  return n;
}

// The sum over the series of "soak.requests" of the latest total that the
// emulator received for each.
std::int64_t LatestRequestTotal(emulator::Emulator& emu) {
  std::map<std::string,
           std::pair<std::pair<std::int64_t, std::int32_t>, std::int64_t>>
      latest;
  emu.recorder().Read([&](emulator::Recording const& r) {
    for (auto const& write : r.time_series) {
      for (auto const& ts : write.request.time_series()) {
        if (!absl::EndsWith(ts.metric().type(), "/soak.requests") ||
            ts.points_size() == 0) {
          continue;
        }
        std::map<std::string, std::string> const labels(
            ts.metric().labels().begin(), ts.metric().labels().end());
        std::string key;
        for (auto const& [k, v] : labels) absl::StrAppend(&key, k, "=", v, ",");
        auto const& end = ts.points(0).interval().end_time();
        auto const t = std::make_pair(end.seconds(), end.nanos());
        auto& slot = latest[key];
        if (t >= slot.first) {
          slot = {t, ts.points(0).value().int64_value()};
        }
      }
    }
  });
  std::int64_t total = 0;
  for (auto const& [key, slot] : latest) total += slot.second;
  return total;
}

// Waits, on a thread of its own, for the end of the scenario's outage, then
// for the emulator to hold every span produced by then, and reports how long
// that took in `drain_ms`.
std::thread MeasureDrain(Clock::time_point back, emulator::Emulator& emu,
                         std::atomic<std::int64_t> const& spans,
                         std::atomic<std::int64_t>& drain_ms, StopFlag& stop) {
  return std::thread([back, &emu, &spans, &drain_ms, &stop] {
    if (!stop.WaitFor(back - Clock::now())) return;
    auto const target = spans.load();
    do {
      if (DistinctSpans(emu) >= target) {
        drain_ms = Millis(Clock::now() - back);
        return;
      }
    } while (stop.WaitFor(milliseconds(100)));
  });
}

// Starts the emulator of one scenario and points this process's application
// at it; a scenario cannot run without it.
std::unique_ptr<emulator::Emulator> StartEmulatorForThisProcess(
    emulator::EmulatorConfig const& config) {
  auto started = emulator::Emulator::Start(config);
  if (!started) {
    std::cerr << "cannot start the emulator: " << started.status() << "\n";
    std::exit(2);
  }
  auto emu = *std::move(started);
  for (auto const& [name, value] : emu->ApplicationEnvironment()) {
    SetEnv(name.c_str(), value);
  }
  return emu;
}

Result RunScenario(Scenario const& scenario, Settings const& settings) {
  Result result;
  result.scenario = scenario.name;
  result.nothing_lost = scenario.nothing_lost;
  result.outage = scenario.outage.has_value();
  result.bound_ms = Millis(settings.call_timeout + kSlack);
  result.export_bound_ms = Millis(settings.call_timeout + kSlack / 2);
  // The scenario's own length and rate win over the command line's.
  auto run = settings;
  if (scenario.seconds != 0) run.seconds = scenario.seconds;
  if (scenario.rate != 0) run.rate = scenario.rate;

  // The batch span processor of the one-call set-up reads these.
  SetEnv("OTEL_BSP_SCHEDULE_DELAY", "200");
  SetEnv("OTEL_BSP_MAX_QUEUE_SIZE", "8192");
  SetEnv("OTEL_BSP_MAX_EXPORT_BATCH_SIZE", "512");
  SetEnv("OTEL_BSP_EXPORT_TIMEOUT",
         std::to_string(settings.call_timeout.count()));

  auto notes = std::make_shared<FirstMessages>();
  wendax::cloud::LogSink::Instance().AddBackend(notes);
  // Protobuf complains once per bad message; one line of each kind is
  // enough. Set before any other thread runs, as protobuf asks.
  static FirstMessages* protobuf_notes = nullptr;
  protobuf_notes = notes.get();
  auto* const previous_handler = google::protobuf::SetLogHandler(
      [](google::protobuf::LogLevel, char const*, int,
         std::string const& message) {
        protobuf_notes->Note("protobuf", message);
      });
  // The SDK warns when a provider that was shut down is destroyed.
  opentelemetry::sdk::common::internal_log::GlobalLogHandler::SetLogLevel(
      opentelemetry::sdk::common::internal_log::LogLevel::Error);

  emulator::EmulatorConfig config;
  config.project_id = kProject;
  config.faults = scenario.faults;
  auto const tokens = scenario.token_lifetime.count() > 0;
  config.tls = tokens;
  config.require_auth = tokens;
  if (tokens) config.token_lifetime = scenario.token_lifetime;
  auto emu = StartEmulatorForThisProcess(config);
  // With tokens, the credentials are the default ones, found from the
  // environment (the metadata server and the emulator's certificate).
  if (tokens) {
    SetEnv("WENDAX_PLAINTEXT", std::nullopt);
    SetEnv("WENDAX_APPLICATION_CREDENTIALS", std::nullopt);
  }
  auto options =
      tokens ? wendax::cloud::Options{}
                   .set<wendax::cloud::EndpointOption>(emu->grpc_endpoint())
                   .set<wendax::cloud::CallTimeoutOption>(settings.call_timeout)
             : ServiceOptions(emu->grpc_endpoint(), settings.call_timeout);
  if (settings.retry_max_attempts != 0) {
    options.set<wendax::cloud::RetryMaxAttemptsOption>(
        settings.retry_max_attempts);
  }
  std::atomic<std::int64_t> buffer_peak{-1};
  std::atomic<std::int64_t> queue_drops{0};
  auto self_metrics = SampleBufferPeak(buffer_peak, queue_drops);
  options.set<wendax::cloud::otel::ExporterMeterProviderOption>(self_metrics);
  if (scenario.fail_every != 0) {
    emu->faults().Add(
        emulator::FaultRule{emulator::FaultScope::kServices,
                            wendax::cloud::StatusCode::kUnavailable,
                            milliseconds(0), -1, scenario.fail_every});
  }
  auto tracing = wendax::cloud::otel::ConfigureBasicTracing(
      wendax::cloud::Project(kProject), options);
  // No reference of our own: the provider must go when the handle does, so
  // that destroying the handle is the whole shutdown.
  auto* tracer_provider =
      dynamic_cast<opentelemetry::sdk::trace::TracerProvider*>(
          trace_api::Provider::GetTracerProvider().get());

  MetricExports metrics;
  auto counting = std::make_unique<emulator::ObservedMetricExporter>(
      tokens ? wendax::cloud::otel::MakeMonitoringExporter(
                   wendax::cloud::Project(kProject), options)
             : wendax::cloud::otel::MakeMonitoringExporter(
                   wendax::cloud::Project(kProject),
                   wendax::cloud::monitoring_v3::MakeMetricServiceConnection(
                       options)),
      [&metrics](metrics_sdk::ResourceMetrics const& data, ExportResult result,
                 Clock::duration elapsed) {
        metrics.Observe(data, result, elapsed);
      });
  metrics_sdk::PeriodicExportingMetricReaderOptions reader_options;
  // The reader wants its timeout below its interval.
  reader_options.export_interval_millis = settings.call_timeout + kSlack;
  reader_options.export_timeout_millis = settings.call_timeout;
  std::shared_ptr<metrics_sdk::MeterProvider> meter_provider =
      metrics_sdk::MeterProviderFactory::Create(
          metrics_sdk::ViewRegistryFactory::Create());
  meter_provider->AddMetricReader(
      metrics_sdk::PeriodicExportingMetricReaderFactory::Create(
          std::move(counting), reader_options));

  auto meter = meter_provider->GetMeter("soak");
  Instruments instruments{
      meter->CreateUInt64Counter("soak.requests"),
      meter->CreateDoubleHistogram("soak.latency", "", "ms")};

  StopFlag stop;
  std::atomic<std::int64_t> operations{0};
  std::atomic<std::int64_t> spans{0};
  std::atomic<std::int64_t> trace_flush_ms{0};
  std::atomic<std::int64_t> metric_flush_ms{0};
  std::atomic<std::int64_t> drain_ms{-1};
  std::vector<std::thread> threads;
  auto const production_start = Clock::now();
  if (scenario.outage) {
    emu->faults().AddOutage(*scenario.outage);
    threads.push_back(MeasureDrain(
        production_start + scenario.outage->after + scenario.outage->duration,
        *emu, spans, drain_ms, stop));
  }
  for (int t = 0; t != run.threads; ++t) {
    threads.emplace_back(Produce, std::cref(run), scenario.bad, t,
                         std::cref(instruments), std::ref(operations),
                         std::ref(spans), std::ref(stop));
  }
  // Flushes every two seconds, as an application might before a checkpoint,
  // each with the bound the libraries work to.
  auto const flush_timeout =
      std::chrono::duration_cast<std::chrono::microseconds>(
          settings.call_timeout);
  threads.emplace_back([&] {
    while (stop.WaitFor(std::chrono::seconds(2))) {
      auto start = Clock::now();
      if (tracer_provider) tracer_provider->ForceFlush(flush_timeout);
      KeepLongest(trace_flush_ms, Millis(Clock::now() - start));
      start = Clock::now();
      meter_provider->ForceFlush(flush_timeout);
      KeepLongest(metric_flush_ms, Millis(Clock::now() - start));
    }
  });
  if (scenario.bursts) {
    threads.emplace_back([&] {
      while (stop.WaitFor(std::chrono::seconds(3))) {
        emu->faults().Add(emulator::FaultRule{
            emulator::FaultScope::kServices,
            wendax::cloud::StatusCode::kUnavailable, milliseconds(0), 4});
      }
    });
  }

  auto const run_start = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(run.seconds));
  stop.Stop();
  for (auto& t : threads) t.join();

  // Shut both pipelines down as an application does on exit, after a last
  // collection of everything counted.
  meter_provider->ForceFlush(flush_timeout);
  tracer_provider = nullptr;
  auto start = Clock::now();
  tracing.reset();
  result.trace_shutdown_ms = Millis(Clock::now() - start);
  start = Clock::now();
  meter_provider->Shutdown(flush_timeout);
  result.metric_shutdown_ms = Millis(Clock::now() - start);
  result.run_ms = Millis(Clock::now() - run_start);

  auto const recording = emu->recorder().Snapshot();
  result.spans_produced = spans.load();
  result.spans_received = static_cast<std::int64_t>(recording.SpanCount());
  result.span_attempts =
      static_cast<std::int64_t>(recording.Count(emulator::Endpoint::kTrace));
  result.metric_attempts =
      static_cast<std::int64_t>(recording.Count(emulator::Endpoint::kMetrics));
  // The spans that never arrived: those the SDK's queue dropped, and those
  // that the exporter lost.
  self_metrics->ForceFlush();
  result.spans_dropped = queue_drops.load();
  result.spans_lost =
      (std::max<std::int64_t>)(0, result.spans_produced -
                                      (result.spans_received -
                                       static_cast<std::int64_t>(
                                           recording.duplicates.spans)) -
                                      result.spans_dropped);
  result.points_produced = metrics.produced.load();
  result.points_received =
      static_cast<std::int64_t>(recording.TimeSeriesCount());
  result.points_lost = result.points_produced - result.points_received;
  result.metric_exports_failed = metrics.failed.load();
  result.metric_export_ms = metrics.longest_ms.load();
  result.trace_flush_ms = trace_flush_ms.load();
  result.metric_flush_ms = metric_flush_ms.load();
  auto const counts = emu->auth().counts();
  result.token_fetches = counts.metadata_tokens + counts.assertion_tokens;
  result.calls_refused = counts.calls_refused;
  result.operations = operations.load();
  result.requests_counted = LatestRequestTotal(*emu);
  result.spans_duplicated =
      static_cast<std::int64_t>(recording.duplicates.spans);
  result.drain_ms = drain_ms.load();
  result.buffer_peak_bytes = buffer_peak.load();
  meter_provider.reset();
  emu->Shutdown();
  wendax::cloud::LogSink::Instance().ClearBackends();
  google::protobuf::SetLogHandler(previous_handler);

  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  result.peak_rss_kib = usage.ru_maxrss;
  return result;
}

// The application of `restart-in-outage`, in a process of its own: the
// one-call tracing set-up, configured from the environment (the emulator
// and WENDAX_BUFFER_DIR), produces for `settings.seconds`; with `drain` it
// then flushes until the buffer is empty (for at most a minute). Destroying
// the handle shuts it down. Prints how many spans it produced.
int RunApplication(Settings const& settings, bool drain) {
  SetEnv("OTEL_BSP_SCHEDULE_DELAY", "200");
  SetEnv("OTEL_BSP_MAX_QUEUE_SIZE", "8192");
  SetEnv("OTEL_BSP_EXPORT_TIMEOUT",
         std::to_string(settings.call_timeout.count()));
  opentelemetry::sdk::common::internal_log::GlobalLogHandler::SetLogLevel(
      opentelemetry::sdk::common::internal_log::LogLevel::Error);
  auto tracing = wendax::cloud::otel::ConfigureBasicTracing(
      wendax::cloud::Project(kProject),
      wendax::cloud::Options{}.set<wendax::cloud::CallTimeoutOption>(
          settings.call_timeout));
  if (!tracing) return 2;
  // The producers record into instruments that nothing reads.
  auto meter_provider = metrics_sdk::MeterProviderFactory::Create();
  auto meter = meter_provider->GetMeter("soak");
  Instruments instruments{
      meter->CreateUInt64Counter("soak.requests"),
      meter->CreateDoubleHistogram("soak.latency", "", "ms")};
  StopFlag stop;
  std::atomic<std::int64_t> operations{0};
  std::atomic<std::int64_t> spans{0};
  std::vector<std::thread> threads;
  for (int t = 0; t != settings.threads; ++t) {
    threads.emplace_back(Produce, std::cref(settings), BadSpan::kNone, t,
                         std::cref(instruments), std::ref(operations),
                         std::ref(spans), std::ref(stop));
  }
  std::this_thread::sleep_for(std::chrono::seconds(settings.seconds));
  stop.Stop();
  for (auto& t : threads) t.join();
  if (drain) {
    auto const give_up = Clock::now() + std::chrono::minutes(1);
    while (!tracing->ForceFlush(settings.call_timeout) &&
           Clock::now() < give_up) {
    }
  }
  tracing.reset();
  std::cout << "APP produced=" << spans.load() << std::endl;
  return 0;
}

// Runs `self` with `args` and returns its standard output, or nothing when
// it could not run or ended abnormally.
std::optional<std::string> RunChild(std::string const& self,
                                    std::vector<std::string> args) {
  int fds[2];
  if (pipe(fds) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  args.insert(args.begin(), self);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  auto const spawned =
      posix_spawn(&pid, self.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  if (spawned != 0) {
    close(fds[0]);
    return std::nullopt;
  }
  std::string output;
  char buffer[4096];
  for (ssize_t n; (n = read(fds[0], buffer, sizeof(buffer))) > 0;) {
    output.append(buffer, static_cast<std::size_t>(n));
  }
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status)) return std::nullopt;
  return output;
}

// The spans that an application process reports, or -1.
std::int64_t ProducedSpans(std::optional<std::string> const& output) {
  if (!output) return -1;
  for (absl::string_view line : absl::StrSplit(*output, '\n')) {
    std::int64_t n = 0;
    if (absl::ConsumePrefix(&line, "APP produced=") &&
        absl::SimpleAtoi(line, &n)) {
      return n;
    }
  }
  return -1;
}

// `restart-in-outage`: the emulator runs here, the application twice in
// processes of its own over one buffer directory. Process A produces into
// the outage and exits; once the services are back, process B produces a
// little and flushes until its buffer, A's spans included, is delivered.
Result RunRestart(Scenario const& scenario, Settings const& settings) {
  Result result;
  result.scenario = scenario.name;
  result.nothing_lost = scenario.nothing_lost;
  result.outage = true;
  result.bound_ms = Millis(settings.call_timeout + kSlack);
  result.export_bound_ms = Millis(settings.call_timeout + kSlack / 2);
  emulator::EmulatorConfig config;
  config.project_id = kProject;
  auto emu = StartEmulatorForThisProcess(config);
  auto const* tmp = std::getenv("TMPDIR");
  std::string dir = absl::StrCat(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp",
                                 "/wendax-soak-XXXXXX");
  if (::mkdtemp(dir.data()) == nullptr) {
    std::cerr << "cannot make a directory like " << dir << "\n";
    std::exit(2);
  }
  SetEnv("WENDAX_BUFFER_DIR", dir + "/buffer");

  auto const self = std::string("/proc/self/exe");
  auto app_args = [&](int seconds, bool drain) {
    std::vector<std::string> args = {
        "--role=app", absl::StrCat("--seconds=", seconds),
        absl::StrCat("--threads=", settings.threads),
        absl::StrCat("--rate=",
                     scenario.rate != 0 ? scenario.rate : settings.rate),
        absl::StrCat("--call-timeout-ms=", settings.call_timeout.count())};
    if (drain) args.emplace_back("--drain");
    return args;
  };
  auto const start = Clock::now();
  emu->faults().AddOutage(*scenario.outage);
  auto const a =
      ProducedSpans(RunChild(self, app_args(scenario.seconds, false)));
  // A has exited within the outage; B starts once the services are back.
  auto const back = start + scenario.outage->after + scenario.outage->duration;
  std::this_thread::sleep_until(back);
  emu->faults().Clear();
  StopFlag stop;
  std::atomic<std::int64_t> target{a};
  std::atomic<std::int64_t> drain_ms{-1};
  auto drain = MeasureDrain(Clock::now(), *emu, target, drain_ms, stop);
  auto const b = ProducedSpans(RunChild(self, app_args(2, true)));
  stop.Stop();
  drain.join();

  auto const recording = emu->recorder().Snapshot();
  result.spans_produced = a < 0 || b < 0 ? -1 : a + b;
  result.spans_received = static_cast<std::int64_t>(recording.SpanCount());
  result.spans_duplicated =
      static_cast<std::int64_t>(recording.duplicates.spans);
  result.span_attempts =
      static_cast<std::int64_t>(recording.Count(emulator::Endpoint::kTrace));
  result.drain_ms = drain_ms.load();
  result.run_ms = Millis(Clock::now() - start);
  emu->Shutdown();
  std::filesystem::remove_all(dir);
  rusage usage{};
  getrusage(RUSAGE_CHILDREN, &usage);
  result.peak_rss_kib = usage.ru_maxrss;
  return result;
}

// Runs one scenario in a process of its own and reads its result line.
std::optional<Result> RunInChild(std::string const& self,
                                 Scenario const& scenario,
                                 Settings const& settings) {
  auto const output = RunChild(
      self,
      {
          "--scenario=" + scenario.name,
          absl::StrCat("--seconds=", settings.seconds),
          absl::StrCat("--threads=", settings.threads),
          absl::StrCat("--rate=", settings.rate),
          absl::StrCat("--call-timeout-ms=", settings.call_timeout.count()),
          absl::StrCat("--retry-max-attempts=", settings.retry_max_attempts),
          "--result-line",
      });
  if (!output) {
    std::cerr << "scenario " << scenario.name << " ended abnormally\n";
    return std::nullopt;
  }
  for (absl::string_view line : absl::StrSplit(*output, '\n')) {
    if (absl::ConsumePrefix(&line, "RESULT ")) {
      return Result::Decode(std::string(line));
    }
  }
  return std::nullopt;
}

std::string Seconds(std::int64_t ms) {
  return absl::StrFormat("%.2f s", static_cast<double>(ms) / 1000.0);
}

void PrintTable(std::vector<Result> const& results, Settings const& settings) {
  std::cout << absl::StrFormat(
      "\n%d producer threads x %d operations/s (2 spans each) for %d s per "
      "scenario (the outage scenarios and flapping set their own); call "
      "timeout and batch export timeout %d ms; attempts per "
      "call: %s; bounds: flush and shutdown %d ms, one metric Export %d ms\n\n",
      settings.threads, settings.rate, settings.seconds,
      settings.call_timeout.count(),
      settings.retry_max_attempts == 0
          ? std::string("the default")
          : absl::StrCat(settings.retry_max_attempts),
      Millis(settings.call_timeout + kSlack),
      Millis(settings.call_timeout + kSlack / 2));
  auto constexpr kRow = "%-24s %-7s %9s %9s %9s %9s %9s %9s %9s %9s %9s  %s\n";
  std::cout << absl::StrFormat(
      kRow, "SCENARIO", "SIGNAL", "PRODUCED", "RECEIVED", "DROPPED", "LOST",
      "ATTEMPTS", "PEAK RSS", "FLUSH", "SHUTDOWN", "EXPORT", "VERDICT");
  for (auto const& r : results) {
    auto violations = r.Violations();
    auto verdict =
        violations.empty()
            ? std::string(r.nothing_lost ? "ok (nothing lost)" : "ok")
            : absl::StrJoin(violations, ", ");
    auto const rss = absl::StrCat(r.peak_rss_kib / 1024, " MiB");
    std::cout << absl::StrFormat(
        kRow, r.scenario, "spans", absl::StrCat(r.spans_produced),
        absl::StrCat(r.spans_received), absl::StrCat(r.spans_dropped),
        absl::StrCat(r.spans_lost), absl::StrCat(r.span_attempts), rss,
        Seconds(r.trace_flush_ms), Seconds(r.trace_shutdown_ms), "-", verdict);
    std::cout << absl::StrFormat(
        kRow, "", "points", absl::StrCat(r.points_produced),
        absl::StrCat(r.points_received), "-", absl::StrCat(r.points_lost),
        absl::StrCat(r.metric_attempts), "", Seconds(r.metric_flush_ms),
        Seconds(r.metric_shutdown_ms), Seconds(r.metric_export_ms), "");
  }
  std::cout
      << "\nPRODUCED: spans ended by the producers, points handed to "
         "the metric exporter; RECEIVED: accepted by the emulator (a span "
         "received twice counts twice); DROPPED: spans left out by the "
         "SDK's queue (from the processor's own metric); LOST: the other "
         "spans that never arrived, the points that never arrived (a point "
         "replaced by a newer one of its series while kept counts here, "
         "though its total arrives); ATTEMPTS: calls that reached the "
         "emulator, retries "
         "included; PEAK RSS: the whole process, the emulator's record of "
         "recent requests included.\n";
  for (auto const& r : results) {
    if (!r.outage && r.spans_duplicated == 0 &&
        r.requests_counted == r.operations) {
      continue;
    }
    std::cout << absl::StrFormat(
        "%s: buffer peak %s, caught up %s after the services returned, %d "
        "spans received twice, metric totals %d of %d\n",
        r.scenario,
        r.buffer_peak_bytes < 0
            ? std::string("not reported")
            : absl::StrCat(r.buffer_peak_bytes / 1024, " KiB"),
        r.drain_ms < 0 ? std::string("never") : Seconds(r.drain_ms),
        r.spans_duplicated, r.requests_counted, r.operations);
  }
  for (auto const& r : results) {
    if (r.token_fetches == 0) continue;
    std::cout << absl::StrFormat(
        "%s: %d token fetches in %s (%.1f per minute), %d calls refused\n",
        r.scenario, r.token_fetches, Seconds(r.run_ms),
        static_cast<double>(r.token_fetches) * 60000.0 /
            static_cast<double>(std::max<std::int64_t>(r.run_ms, 1)),
        r.calls_refused);
  }
}

bool ParseInt(absl::string_view arg, absl::string_view name, int& out,
              int minimum = 1) {
  if (!absl::ConsumePrefix(&arg, name)) return false;
  if (!absl::SimpleAtoi(arg, &out) || out < minimum) {
    std::cerr << "wendax-soak: bad value in " << name << arg << "\n";
    std::exit(2);
  }
  return true;
}

}  // namespace

int main(int argc, char* argv[]) {
  Settings settings;
  bool result_line = false;
  bool app = false;    // the application process of restart-in-outage
  bool drain = false;  // that process flushes until its buffer is empty
  for (int i = 1; i != argc; ++i) {
    absl::string_view arg = argv[i];
    int ms = 0;
    if (ParseInt(arg, "--seconds=", settings.seconds) ||
        ParseInt(arg, "--threads=", settings.threads) ||
        ParseInt(arg, "--rate=", settings.rate) ||
        ParseInt(arg, "--retry-max-attempts=", settings.retry_max_attempts,
                 0)) {
      continue;
    }
    if (ParseInt(arg, "--call-timeout-ms=", ms)) {
      settings.call_timeout = milliseconds(ms);
    } else if (absl::ConsumePrefix(&arg, "--scenario=")) {
      settings.scenario = std::string(arg);
    } else if (arg == "--result-line") {
      result_line = true;
    } else if (arg == "--role=app") {
      app = true;
    } else if (arg == "--drain") {
      drain = true;
    } else {
      std::cerr << "usage: wendax-soak [--seconds=N] [--threads=N] [--rate=N] "
                   "[--call-timeout-ms=N] [--retry-max-attempts=N] "
                   "[--scenario=NAME]\nscenarios:";
      for (auto const& s : Scenarios()) std::cerr << " " << s.name;
      std::cerr << "\n";
      return 2;
    }
  }

  if (app) return RunApplication(settings, drain);

  auto const scenarios = Scenarios();
  std::vector<Result> results;
  if (!settings.scenario.empty()) {
    auto it = std::find_if(
        scenarios.begin(), scenarios.end(),
        [&](auto const& s) { return s.name == settings.scenario; });
    if (it == scenarios.end()) {
      std::cerr << "wendax-soak: no scenario '" << settings.scenario << "'\n";
      return 2;
    }
    auto const result =
        it->restart ? RunRestart(*it, settings) : RunScenario(*it, settings);
    if (result_line) {
      std::cout << "RESULT " << result.Encode() << std::endl;
      return 0;
    }
    results.push_back(result);
  } else {
    for (auto const& scenario : scenarios) {
      std::cerr << "== " << scenario.name << "\n";
      auto result = RunInChild("/proc/self/exe", scenario, settings);
      if (!result) {
        std::cerr << "wendax-soak: scenario " << scenario.name << " failed\n";
        return 2;
      }
      results.push_back(*std::move(result));
    }
  }
  PrintTable(results, settings);
  for (auto const& r : results) {
    if (!r.Violations().empty()) return 1;
  }
  return 0;
}
