// Shared pieces of the end-to-end tests: the emulator started in this
// process, an application's environment on the emulated host, exporters and
// a metric reader that keep their export results, the application that the
// tests run, other programs run against the emulator, and readers of what the
// emulator recorded.
#ifndef WENDAX_CLOUD_EMULATOR_E2E_TEST_UTIL_H_
#define WENDAX_CLOUD_EMULATOR_E2E_TEST_UTIL_H_

#include <opentelemetry/sdk/metrics/meter_provider.h>
#include <opentelemetry/sdk/metrics/metric_reader.h>
#include <opentelemetry/sdk/metrics/push_metric_exporter.h>
#include <opentelemetry/sdk/resource/resource.h>
#include <opentelemetry/sdk/trace/exporter.h>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>
#include "emulator/emulator.h"
#include "wendax/cloud/options.h"
#include "wendax/cloud/testing_util/scoped_environment.h"
#include "wendax/cloud/version.h"
#include "wendax/devtools/spanvault/v2/trace.pb.h"
#include "wendax/monitoring/v3/metric.pb.h"

namespace wendax {
namespace cloud {
WENDAX_CLOUD_INLINE_NAMESPACE_BEGIN
namespace emulator {
namespace e2e {

namespace v2 = ::wendax::devtools::spanvault::v2;
namespace v3 = ::wendax::monitoring::v3;
namespace metrics_sdk = ::opentelemetry::sdk::metrics;
namespace trace_sdk = ::opentelemetry::sdk::trace;
using ::opentelemetry::sdk::common::ExportResult;
using std::chrono::milliseconds;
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
      guards_.push_back(std::make_unique<testing_util::ScopedEnvironment>(
          kv.first, kv.second));
    }
  }

 private:
  std::vector<std::unique_ptr<testing_util::ScopedEnvironment>> guards_;
};

std::unique_ptr<Emulator> StartEmulator(Hosting hosting = Hosting::kVm);

Options ServiceOptions(std::string const& endpoint, milliseconds timeout);

milliseconds Since(std::chrono::steady_clock::time_point start);

// Wall times go to the test log, where the measurements come from.
void Report(std::string const& what, milliseconds elapsed);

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

ManualMetrics MakeManualMetrics(Options const& options);

// The lines of `lines` that start with `prefix`.
std::vector<std::string> Warnings(std::vector<std::string> const& lines,
                                  std::string const& prefix);

// The span count that a "Spanvault Export of N span(s) failed" warning
// names, or -1 when the line has none.
int FailedSpanCount(std::string const& warning);

// The spans that the failure warnings name, together.
int FailedSpanTotal(std::vector<std::string> const& warnings);

// The text of a span attribute; "<absent>" when the span has none.
std::string AttributeText(v2::Span const& span, std::string const& key);

// The monitored resource that the span carries, as "/r/<type>/<label>"
// attributes (only root spans carry one).
std::map<std::string, Labels> SpanResources(v2::Span const& span);

std::vector<v2::Span> AllSpans(Recording const& r);

std::vector<std::string> SpanNames(Recording const& r);

// The latest point of every time series, by metric type and labels.
std::map<std::pair<std::string, Labels>, v3::TimeSeries> LatestSeries(
    Recording const& r);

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
                       milliseconds call_timeout);

// What a program run by `RunProgram` did.
struct ProgramRun {
  // Its exit status; -1 when it did not end by itself (it could not be
  // started, ended on a signal, or was killed after kPatience).
  int exit_code = -1;
  std::string output;  // stdout and stderr together
  milliseconds elapsed{0};
};

// Runs `program` as its own process with this process's environment plus
// `env`, less the variables that would steer the resource detector, add to
// the resource or print the library's log lines; waits for it to end and
// returns its output.
ProgramRun RunProgram(
    std::string const& program,
    std::vector<std::pair<std::string, std::string>> const& env);

}  // namespace e2e
}  // namespace emulator
WENDAX_CLOUD_INLINE_NAMESPACE_END
}  // namespace cloud
}  // namespace wendax

#endif  // WENDAX_CLOUD_EMULATOR_E2E_TEST_UTIL_H_
