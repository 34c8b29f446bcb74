// End-to-end: the exporters' own metrics against the emulator refusing some
// requests, read back through the real SDK; every span and point is counted
// once, as accepted or lost, and none is left in flight.
#include <gmock/gmock.h>
#include <opentelemetry/context/context.h>
#include <opentelemetry/metrics/sync_instruments.h>
#include <opentelemetry/sdk/metrics/meter_provider_factory.h>
#include <opentelemetry/sdk/trace/batch_span_processor.h>
#include <opentelemetry/sdk/trace/tracer_provider.h>
#include <opentelemetry/trace/provider.h>
#include <atomic>
#include <set>
#include <string>
#include <vector>
#include "emulator/e2e_test_util.h"
#include "emulator/observed_metric_exporter.h"
#include "wendax/cloud/common_options.h"
#include "wendax/cloud/monitoring/v3/metric_connection.h"
#include "wendax/cloud/opentelemetry/basic_tracing.h"
#include "wendax/cloud/opentelemetry/exporter_options.h"
#include "wendax/cloud/opentelemetry/internal/exporter_metrics_test_util.h"
#include "wendax/cloud/opentelemetry/monitoring_exporter.h"
#include "wendax/cloud/opentelemetry/trace_exporter.h"
#include "wendax/cloud/testing_util/scoped_log.h"

namespace wendax {
namespace cloud {
WENDAX_CLOUD_INLINE_NAMESPACE_BEGIN
namespace emulator {
namespace e2e {
namespace {

using ::testing::Contains;
using ::wendax::cloud::otel_internal::SelfMetrics;
using ::wendax::cloud::testing_util::ScopedLog;

auto constexpr kAbsent = SelfMetrics::kAbsent;

std::string Port(std::string const& endpoint) {
  return endpoint.substr(endpoint.rfind(':') + 1);
}

TEST(EndToEnd, SelfMetricsCountEverySpanOnce) {
  auto e = StartEmulator();
  // Refusals that a retry may cure, and some that none does.
  e->faults().Add(*ParseFailRule("trace:UNAVAILABLE:2"));
  e->faults().Add(*ParseFailRule("trace:INVALID_ARGUMENT:2"));
  ScopedLog log;
  SelfMetrics m;
  auto options = ServiceOptions(e->grpc_endpoint(), milliseconds(5000));
  // However the processor batches them, the spans need more than four
  // requests of at most 10 kB.
  options.set<otel::ExporterMeterProviderOption>(m.provider())
      .set<MaxRequestBytesOption>(10000);
  trace_sdk::BatchSpanProcessorOptions batching;
  batching.max_export_batch_size = 50;
  batching.max_queue_size = 2048;  // room for all of them
  {
    trace_sdk::TracerProvider provider(
        std::make_unique<trace_sdk::BatchSpanProcessor>(
            otel::MakeTraceExporter(Project(kProject), options), batching));
    auto tracer = provider.GetTracer("e2e");
    for (int i = 0; i != 1000; ++i) {
      tracer->StartSpan("span-" + std::to_string(i))->End();
    }
    provider.ForceFlush();
  }
  m.Collect();

  auto const accepted =
      static_cast<std::int64_t>(e->recorder().Snapshot().SpanCount());
  auto const exported = "otel.sdk.exporter.span.exported";
  EXPECT_EQ(m.Sum(exported), 1000);
  EXPECT_EQ(m.Sum(exported, {{"error.type", kAbsent}}), accepted);
  auto const refused = m.Sum(exported, {{"error.type", "UNAVAILABLE"}}) +
                       m.Sum(exported, {{"error.type", "INVALID_ARGUMENT"}});
  EXPECT_EQ(refused, 1000 - accepted);
  EXPECT_GT(m.Sum(exported, {{"error.type", "INVALID_ARGUMENT"}}), 0);
  EXPECT_EQ(m.Sum("otel.sdk.exporter.span.inflight"), 0);
  // An export that failed carries the first failure's code.
  auto const duration = "otel.sdk.exporter.operation.duration";
  auto const failed_exports =
      m.Count(duration, {{"error.type", "UNAVAILABLE"}}) +
      m.Count(duration, {{"error.type", "INVALID_ARGUMENT"}});
  EXPECT_GE(failed_exports, 1);
  EXPECT_EQ(m.Count(duration, {{"error.type", kAbsent}}) + failed_exports,
            m.Count(duration));
  for (auto const& a : m.AttributeSets(exported)) {
    EXPECT_EQ(a.at("server.address"), "127.0.0.1");
    EXPECT_EQ(a.at("server.port"), Port(e->grpc_endpoint()));
  }
}

// The one-call set-up reports its exporter and its batch processor.
TEST(EndToEnd, SelfMetricsOfBasicTracing) {
  auto e = StartEmulator();
  SelfMetrics m;
  auto options = ServiceOptions(e->grpc_endpoint(), milliseconds(5000));
  options.set<otel::ExporterMeterProviderOption>(m.provider())
      .set<otel::BasicTracingResourceOption>(
          opentelemetry::sdk::resource::Resource::Create({}));
  auto tracing = otel::ConfigureBasicTracing(Project(kProject), options);
  ASSERT_NE(tracing, nullptr);
  auto tracer =
      opentelemetry::trace::Provider::GetTracerProvider()->GetTracer("e2e");
  for (int i = 0; i != 10; ++i) tracer->StartSpan("basic")->End();
  EXPECT_TRUE(tracing->ForceFlush(std::chrono::seconds(30)));
  tracing.reset();
  m.Collect();

  EXPECT_EQ(m.Sum("otel.sdk.processor.span.processed",
                  {{"error.type", kAbsent},
                   {"otel.component.type", "batching_span_processor"}}),
            10);
  EXPECT_EQ(m.Sum("otel.sdk.exporter.span.exported", {{"error.type", kAbsent}}),
            10);
  EXPECT_EQ(e->recorder().Snapshot().SpanCount(), 10);
}

// The application's own meter provider exports through our monitoring
// exporter and receives its metrics: the counters travel to the emulator
// next to the application's, and they add up to every point exported.
TEST(EndToEnd, SelfMetricsCountEveryPointOnce) {
  auto e = StartEmulator();
  e->faults().Add(*ParseFailRule("metrics:UNAVAILABLE:1"));
  e->faults().Add(*ParseFailRule("metrics:INVALID_ARGUMENT:1"));
  ScopedLog log;
  std::shared_ptr<metrics_sdk::MeterProvider> provider =
      metrics_sdk::MeterProviderFactory::Create();
  std::atomic<std::int64_t> points{0};
  auto reader =
      std::make_shared<ManualReader>(std::make_unique<ObservedMetricExporter>(
          otel::MakeMonitoringExporter(
              Project(kProject),
              monitoring_v3::MakeMetricServiceConnection(
                  ServiceOptions(e->grpc_endpoint(), milliseconds(5000))),
              Options{}.set<otel::ExporterMeterProviderOption>(provider)),
          [&points](metrics_sdk::ResourceMetrics const& data, ExportResult,
                    std::chrono::steady_clock::duration) {
            for (auto const& scope : data.scope_metric_data_) {
              for (auto const& metric : scope.metric_data_) {
                points +=
                    static_cast<std::int64_t>(metric.point_data_attr_.size());
              }
            }
          }));
  provider->AddMetricReader(reader);
  SelfMetrics m(provider);

  auto counter = provider->GetMeter("e2e")->CreateUInt64Counter("shards");
  std::vector<ExportResult> results;
  for (int round = 0; round != 4; ++round) {
    // 300 series: two requests of each collection, 200 and 100.
    for (int i = 0; i != 300; ++i) {
      counter->Add(1, {{"shard", i}}, opentelemetry::context::Context{});
    }
    results.push_back(reader->CollectAndExport());
  }
  m.Collect();

  auto const r = e->recorder().Snapshot();
  auto const accepted = static_cast<std::int64_t>(r.TimeSeriesCount());
  auto const exported = "otel.sdk.exporter.metric_data_point.exported";
  EXPECT_THAT(results, Contains(ExportResult::kSuccess));
  EXPECT_GT(points, 4 * 300);  // our own points join from the second round
  EXPECT_EQ(m.Sum(exported), points.load());
  EXPECT_EQ(m.Sum(exported, {{"error.type", kAbsent}}), accepted);
  // The 200 points of the request refused with UNAVAILABLE were kept, then
  // replaced by the next collection's: no count was lost.
  EXPECT_EQ(m.Sum(exported, {{"error.type", "INVALID_ARGUMENT"}}) +
                m.Sum(exported, {{"error.type", "superseded"}}),
            points - accepted);
  EXPECT_EQ(m.Sum(exported, {{"error.type", "superseded"}}), 200);
  EXPECT_GT(m.Sum(exported, {{"error.type", "INVALID_ARGUMENT"}}), 0);
  EXPECT_EQ(m.Sum("otel.sdk.exporter.metric_data_point.inflight"), 0);
  EXPECT_EQ(m.Count("otel.sdk.exporter.operation.duration"), 4);

  // What the monitoring service received of them.
  auto const latest = LatestSeries(r);
  std::set<std::string> types;
  for (auto const& kv : latest) types.insert(kv.first.first);
  EXPECT_THAT(types, Contains("workload.wendax.cloud/"
                              "otel.sdk.exporter.metric_data_point.exported"));
  EXPECT_THAT(types, Contains("workload.wendax.cloud/"
                              "otel.sdk.exporter.operation.duration"));
}

}  // namespace
}  // namespace e2e
}  // namespace emulator
WENDAX_CLOUD_INLINE_NAMESPACE_END
}  // namespace cloud
}  // namespace wendax
