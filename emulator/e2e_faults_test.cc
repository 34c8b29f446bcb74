// End-to-end: the exporters and the detector against the emulator's faults
// (services UNAVAILABLE for a while, INVALID_ARGUMENT on one request, answers
// later than the call deadline) and against no emulator at all.
#include <gmock/gmock.h>
#include <opentelemetry/context/context.h>
#include <opentelemetry/metrics/sync_instruments.h>
#include <opentelemetry/sdk/metrics/export/periodic_exporting_metric_reader_factory.h>
#include <opentelemetry/sdk/metrics/meter_provider_factory.h>
#include <opentelemetry/sdk/trace/batch_span_processor.h>
#include <opentelemetry/sdk/trace/tracer_provider.h>
#include <opentelemetry/trace/provider.h>
#include "emulator/e2e_test_util.h"
#include "wendax/cloud/monitoring/v3/metric_connection.h"
#include "wendax/cloud/opentelemetry/basic_tracing.h"
#include "wendax/cloud/opentelemetry/monitoring_exporter.h"
#include "wendax/cloud/opentelemetry/resource_detector.h"
#include "wendax/cloud/opentelemetry/trace_exporter.h"
#include "wendax/cloud/retry_options.h"
#include "wendax/cloud/testing_util/refusing_port.h"
#include "wendax/cloud/testing_util/scoped_log.h"

namespace wendax {
namespace cloud {
WENDAX_CLOUD_INLINE_NAMESPACE_BEGIN
namespace emulator {
namespace e2e {
namespace {

namespace trace_api = ::opentelemetry::trace;
using ::testing::AllOf;
using ::testing::AnyOf;
using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAreArray;
using ::wendax::cloud::testing_util::ScopedLog;

TEST(EndToEnd, ServicesUnavailableForAWhile) {
  auto const start = std::chrono::steady_clock::now();
  auto e = StartEmulator();
  HostEnvironment env(e->ApplicationEnvironment());
  e->faults().Add(*ParseFailRule("trace:UNAVAILABLE:2"));
  e->faults().Add(*ParseFailRule("metrics:UNAVAILABLE:2"));
  // Without retries, so that each refused request fails its export.
  auto const options = ServiceOptions(e->grpc_endpoint(), milliseconds(5000))
                           .set<RetryMaxAttemptsOption>(1);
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
  // The first export failed and kept its spans; a later export or flush
  // sent them again once the service answered.
  auto const exports = span_exports->Get();
  ASSERT_GE(exports.size(), 4);
  EXPECT_EQ(exports.front().result, ExportResult::kFailure);
  EXPECT_EQ(exports.back().result, ExportResult::kSuccess);
  std::size_t exported = 0;
  for (auto const& x : exports) exported += x.spans;
  EXPECT_EQ(exported, ended.size());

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

  // One warning, of the export whose call failed; the exports and flushes
  // that only kept their spans, or probed in vain, add none.
  auto const lines = log.ExtractLines();
  EXPECT_THAT(
      Warnings(lines, "Spanvault Export of "),
      ElementsAre(AllOf(
          StartsWith("Spanvault Export of " + std::to_string(exports[0].spans) +
                     " span(s) failed with status="),
          HasSubstr("UNAVAILABLE"), HasSubstr("span(s) kept to send again"))));
  auto const metric_warnings =
      Warnings(lines, "Metricvault Export failed with status=");
  ASSERT_EQ(metric_warnings.size(), 2);
  EXPECT_THAT(metric_warnings, Each(HasSubstr("UNAVAILABLE")));

  // Every span arrived, the refused ones too.
  auto const r = e->recorder().Snapshot();
  EXPECT_EQ(r.Count(Endpoint::kTrace, StatusCode::kUnavailable), 2);
  EXPECT_THAT(SpanNames(r), UnorderedElementsAreArray(ended));
  EXPECT_EQ(r.Count(Endpoint::kMetrics, StatusCode::kUnavailable), 2);
  ASSERT_EQ(r.TimeSeriesCount(), 1);
  EXPECT_EQ(
      r.time_series[0].request.time_series(0).points(0).value().int64_value(),
      3);
  provider.reset();
  Report("fault: services UNAVAILABLE for a while", Since(start));
}

// Through an outage, refused or silent, the exporter keeps the latest point
// of the series: the flushes during it are false, the first after it is
// true, and the service receives the whole count, written once.
TEST(EndToEnd, MetricOutageLosesNoCount) {
  for (auto const mode : {OutageMode::kRefuse, OutageMode::kSilent}) {
    SCOPED_TRACE(mode == OutageMode::kRefuse ? "refuse" : "silent");
    auto e = StartEmulator();
    e->faults().AddOutage(
        {FaultScope::kMetrics, std::chrono::hours(1), mode, {}});
    // A silent service costs each call its timeout.
    auto const options = ServiceOptions(e->grpc_endpoint(), milliseconds(300));
    ScopedLog log;
    metrics_sdk::PeriodicExportingMetricReaderOptions reader_options;
    reader_options.export_interval_millis = std::chrono::hours(1);
    reader_options.export_timeout_millis = std::chrono::seconds(30);
    std::shared_ptr<metrics_sdk::MeterProvider> provider =
        metrics_sdk::MeterProviderFactory::Create();
    provider->AddMetricReader(
        metrics_sdk::PeriodicExportingMetricReaderFactory::Create(
            otel::MakeMonitoringExporter(
                Project(kProject),
                monitoring_v3::MakeMetricServiceConnection(options), {}),
            reader_options));
    auto counter = provider->GetMeter("e2e")->CreateUInt64Counter("n");
    for (int i = 0; i != 3; ++i) {
      counter->Add(1, {{"k", "v"}}, opentelemetry::context::Context{});
      EXPECT_FALSE(provider->ForceFlush());
    }
    e->faults().Clear();
    counter->Add(1, {{"k", "v"}}, opentelemetry::context::Context{});
    EXPECT_TRUE(provider->ForceFlush());

    auto const r = e->recorder().Snapshot();
    ASSERT_EQ(r.TimeSeriesCount(), 1);
    EXPECT_EQ(
        r.time_series[0].request.time_series(0).points(0).value().int64_value(),
        4);
    EXPECT_EQ(r.Count(Endpoint::kMetrics, StatusCode::kInvalidArgument), 0);
    // Each failed export kept its point; none was dropped.
    auto const lines = log.ExtractLines();
    EXPECT_THAT(Warnings(lines, "Metricvault Export failed"),
                Each(HasSubstr("is kept for the next export")));
    EXPECT_THAT(lines, Each(Not(HasSubstr("dropped"))));
  }
}

TEST(EndToEnd, RetriesRideOutTransientFailures) {
  auto const start = std::chrono::steady_clock::now();
  auto e = StartEmulator();
  HostEnvironment env(e->ApplicationEnvironment());
  // Seven refusals of span requests, and one of the metric export: the
  // metric exporter makes one attempt and keeps the point for the next.
  e->faults().Add(*ParseFailRule("trace:UNAVAILABLE:7"));
  e->faults().Add(*ParseFailRule("metrics:UNAVAILABLE:1"));
  auto const options = ServiceOptions(e->grpc_endpoint(), milliseconds(5000))
                           .set<RetryInitialBackoffOption>(milliseconds(10))
                           .set<RetryMaxBackoffOption>(milliseconds(50));
  ScopedLog log;

  auto span_exports = std::make_shared<SpanExports>();
  auto provider = std::make_shared<trace_sdk::TracerProvider>(
      std::make_unique<trace_sdk::BatchSpanProcessor>(
          std::make_unique<ResultRecordingSpanExporter>(
              otel::MakeTraceExporter(Project(kProject), options),
              span_exports),
          trace_sdk::BatchSpanProcessorOptions{}),
      otel::MakeResourceDetector()->Detect());
  auto tracer = provider->GetTracer("e2e");
  tracer->StartSpan("early")->End();
  provider->ForceFlush();
  tracer->StartSpan("late")->End();
  provider->ForceFlush();
  // Each flush probes the service once more; the eighth call succeeds.
  for (int i = 0; i != 8 && e->recorder().Snapshot().SpanCount() < 2; ++i) {
    provider->ForceFlush();
  }
  auto const exports = span_exports->Get();
  ASSERT_EQ(exports.size(), 2);
  EXPECT_EQ(exports[0].result, ExportResult::kFailure);

  auto metrics = MakeManualMetrics(options);
  auto counter = metrics.provider->GetMeter("e2e")->CreateUInt64Counter("n");
  counter->Add(1, {{"k", "v"}}, opentelemetry::context::Context{});
  EXPECT_EQ(metrics.reader->CollectAndExport(), ExportResult::kFailure);
  EXPECT_EQ(metrics.reader->CollectAndExport(), ExportResult::kSuccess);

  // The span exporter makes one attempt per call (a back-off would sleep on
  // the export thread), and its buffer rides out the refusals: one warning
  // for the failed export, none for the probes.
  auto const lines = log.ExtractLines();
  EXPECT_THAT(Warnings(lines, "Spanvault Export of "),
              ElementsAre(AllOf(HasSubstr("UNAVAILABLE"),
                                HasSubstr("(after 1 attempt)"),
                                HasSubstr("1 span(s) kept"))));
  EXPECT_THAT(Warnings(lines, "Metricvault Export"),
              ElementsAre(AllOf(HasSubstr("UNAVAILABLE"),
                                HasSubstr("(after 1 attempt)"),
                                HasSubstr("is kept for the next export"))));

  auto const r = e->recorder().Snapshot();
  EXPECT_EQ(r.Count(Endpoint::kTrace, StatusCode::kUnavailable), 7);
  // Oldest first.
  EXPECT_THAT(SpanNames(r), ElementsAre("early", "late"));
  EXPECT_EQ(r.Count(Endpoint::kMetrics, StatusCode::kUnavailable), 1);
  EXPECT_EQ(r.TimeSeriesCount(), 1);
  provider.reset();
  Report("fault: retries ride out transient failures", Since(start));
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

  // The exports keep the spans; the shutdown says in one line that all four
  // are lost.
  auto const lines = log.ExtractLines();
  auto const span_warnings = Warnings(lines, "Spanvault Export of ");
  ASSERT_THAT(span_warnings, Not(IsEmpty()));
  EXPECT_THAT(span_warnings, Each(HasSubstr("DEADLINE_EXCEEDED")));
  EXPECT_THAT(Warnings(lines, "Spanvault exporter shut down with "),
              ElementsAre(HasSubstr("with 4 span(s) in ")));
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
  // Each failed export warned; the shutdown made one more attempt.
  EXPECT_LE(r.Count(Endpoint::kTrace), span_warnings.size() + 1);
  EXPECT_LE(r.Count(Endpoint::kMetrics), 1);
  EXPECT_EQ(r.SpanCount(), 0);
  EXPECT_EQ(r.TimeSeriesCount(), 0);
  Report("fault: answers slower than the call deadline", Since(start));
}

TEST(EndToEnd, NoEmulatorAtAll) {
  testing_util::RefusingPort const port;
  auto const closed = port.endpoint();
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
  // A refused port fails a call at once, but a call that finds the channel
  // between two connection attempts waits for the next one, which a loaded
  // machine can push past the deadline; either way the failure is visible.
  EXPECT_THAT(span_warnings, Each(AnyOf(HasSubstr("UNAVAILABLE"),
                                        HasSubstr("DEADLINE_EXCEEDED"))));
  // The exports kept the spans; the shutdown says in one line that they are
  // all lost.
  EXPECT_THAT(Warnings(lines, "Spanvault exporter shut down with "),
              ElementsAre(HasSubstr("with " + std::to_string(4 * kCheckouts) +
                                    " span(s) in ")));
  EXPECT_THAT(Warnings(lines, "Metricvault Export failed with status="),
              Not(IsEmpty()));
}

}  // namespace
}  // namespace e2e
}  // namespace emulator
WENDAX_CLOUD_INLINE_NAMESPACE_END
}  // namespace cloud
}  // namespace wendax
