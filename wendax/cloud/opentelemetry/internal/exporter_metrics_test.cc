// Tests of the exporters' own metrics through real SDK pipelines.
#include "wendax/cloud/opentelemetry/internal/exporter_metrics.h"
#include <gmock/gmock.h>
#include <opentelemetry/context/context.h>
#include <opentelemetry/metrics/provider.h>
#include <opentelemetry/metrics/sync_instruments.h>
#include <opentelemetry/sdk/trace/batch_span_processor.h>
#include <opentelemetry/sdk/trace/tracer_provider.h>
#include <cmath>
#include <deque>
#include <limits>
#include <mutex>
#include <numeric>
#include <string>
#include <vector>
#include "wendax/cloud/common_options.h"
#include "wendax/cloud/monitoring/v3/metric_connection.h"
#include "wendax/cloud/opentelemetry/exporter_options.h"
#include "wendax/cloud/opentelemetry/internal/exporter_metrics_test_util.h"
#include "wendax/cloud/opentelemetry/monitoring_exporter.h"
#include "wendax/cloud/opentelemetry/trace_exporter.h"
#include "wendax/cloud/trace/v2/trace_connection.h"
#include "wendax/devtools/spanvault/v2/tracing.pb.h"
#include "wendax/monitoring/v3/metric_service.pb.h"

namespace wendax {
namespace cloud {
WENDAX_CLOUD_INLINE_NAMESPACE_BEGIN
namespace otel_internal {
namespace {

namespace metrics_api = ::opentelemetry::metrics;
namespace metrics_sdk = ::opentelemetry::sdk::metrics;
namespace trace_sdk = ::opentelemetry::sdk::trace;
namespace v2 = ::wendax::devtools::spanvault::v2;
namespace v3 = ::wendax::monitoring::v3;
using ::opentelemetry::sdk::common::ExportResult;
using ::testing::ElementsAre;
using ::testing::Field;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::SizeIs;
using Attributes = SelfMetrics::Attributes;

auto constexpr kSpansExported = "otel.sdk.exporter.span.exported";
auto constexpr kSpansInflight = "otel.sdk.exporter.span.inflight";
auto constexpr kPointsExported = "otel.sdk.exporter.metric_data_point.exported";
auto constexpr kPointsInflight = "otel.sdk.exporter.metric_data_point.inflight";
auto constexpr kDuration = "otel.sdk.exporter.operation.duration";
auto constexpr kAbsent = SelfMetrics::kAbsent;

TEST(ParseServerAddress, Targets) {
  struct Case {
    std::string endpoint;
    std::string address;
    std::int64_t port;
  };
  std::vector<Case> const cases = {
      {"spanvault.wendax.cloud:443", "spanvault.wendax.cloud", 443},
      {"127.0.0.1:8080", "127.0.0.1", 8080},
      {"[::1]:50051", "::1", 50051},
      {"dns:///metricvault.wendax.cloud:443", "metricvault.wendax.cloud", 443},
      {"dns://8.8.8.8/collector:4317", "collector", 4317},
      {"ipv4:10.0.0.1:81,10.0.0.2:82", "10.0.0.1", 81},
      {"collector", "collector", -1},
      {"::1", "::1", -1},
      {"host:notaport", "host", -1},
      {"host:70000", "host", -1},
      {"unix:/tmp/socket", "unix:/tmp/socket", -1},
  };
  for (auto const& c : cases) {
    auto const parsed = ParseServerAddress(c.endpoint);
    EXPECT_EQ(parsed.address, c.address) << c.endpoint;
    EXPECT_EQ(parsed.port, c.port) << c.endpoint;
  }
}

// Answers each request with the next of `statuses`, then OK.
class FakeTraceConnection : public trace_v2::TraceServiceConnection {
 public:
  explicit FakeTraceConnection(Options options,
                               std::deque<Status> statuses = {})
      : options_(std::move(options)), statuses_(std::move(statuses)) {}

  Options options() override { return options_; }
  Status BatchWriteSpans(v2::BatchWriteSpansRequest const& request) override {
    std::lock_guard<std::mutex> lk(mu_);
    sizes_.push_back(request.spans_size());
    if (statuses_.empty()) return Status();
    auto s = statuses_.front();
    statuses_.pop_front();
    return s;
  }
  std::vector<int> sizes() {
    std::lock_guard<std::mutex> lk(mu_);
    return sizes_;
  }

 private:
  Options options_;
  std::mutex mu_;
  std::deque<Status> statuses_;
  std::vector<int> sizes_;
};

// A tracing pipeline of the SDK around the exporter under test, whose spans
// leave only when flushed.
class SpanPipeline {
 public:
  explicit SpanPipeline(std::unique_ptr<trace_sdk::SpanExporter> exporter)
      : provider_(std::make_unique<trace_sdk::BatchSpanProcessor>(
            std::move(exporter), Options())) {}

  // Ends `count` spans, plus one that no request of 2000 bytes can hold
  // when `oversized`, and flushes them out.
  void Export(int count, bool oversized = false) {
    auto tracer = provider_.GetTracer("test");
    for (int i = 0; i != count; ++i) {
      tracer->StartSpan("span-" + std::to_string(i))->End();
    }
    if (oversized) {
      // Attribute keys are never cut, so no trimming makes this span fit.
      auto span = tracer->StartSpan("oversized");
      for (int i = 0; i != 30; ++i) {
        span->SetAttribute(std::string(100, 'a' + i % 26) + std::to_string(i),
                           i);
      }
      span->End();
    }
    provider_.ForceFlush();
  }

 private:
  static trace_sdk::BatchSpanProcessorOptions Options() {
    trace_sdk::BatchSpanProcessorOptions options;
    options.schedule_delay_millis = std::chrono::hours(1);
    return options;
  }

  trace_sdk::TracerProvider provider_;
};

// Every span counted once: by what the service answered for its request, or
// as too large; a request kept after a transient failure only once it is
// delivered, by the flush; nothing left in flight or in the buffer; one
// duration per export, marked with the first failure.
TEST(ExporterMetrics, TraceExporterCountsEverySpanOnce) {
  SelfMetrics m;
  auto connection = std::make_shared<FakeTraceConnection>(
      Options{}
          .set<EndpointOption>("spanvault.test:443")
          .set<MaxRequestBytesOption>(2000)
          .set<otel::ExporterMeterProviderOption>(m.provider()),
      std::deque<Status>{Status(StatusCode::kUnavailable, "try again")});
  SpanPipeline(MakeTraceExporter(Project("p"), connection)).Export(40, true);
  m.Collect();

  auto const sizes = connection->sizes();
  ASSERT_THAT(sizes, SizeIs(::testing::Gt(2)));
  // The refused request goes again first.
  EXPECT_EQ(sizes[1], sizes[0]);
  EXPECT_EQ(m.Sum(kSpansExported), 41);
  EXPECT_EQ(m.Sum(kSpansExported, {{"error.type", "too_large"}}), 1);
  EXPECT_EQ(m.Sum(kSpansExported, {{"error.type", "UNAVAILABLE"}}), 0);
  EXPECT_EQ(m.Sum(kSpansExported, {{"error.type", kAbsent}}), 40);
  EXPECT_EQ(m.Sum(kSpansInflight), 0);
  EXPECT_EQ(m.Sum("wendax.exporter.buffer.items"), 0);
  EXPECT_EQ(m.Sum("wendax.exporter.buffer.bytes"), 0);
  EXPECT_GE(m.Count(kDuration), 1);
  EXPECT_EQ(m.Count(kDuration, {{"error.type", kAbsent}}) +
                m.Count(kDuration, {{"error.type", "too_large"}}) +
                m.Count(kDuration, {{"error.type", "UNAVAILABLE"}}),
            m.Count(kDuration));

  auto const sets = m.AttributeSets(kSpansExported);
  ASSERT_THAT(sets, Not(IsEmpty()));
  for (auto const& a : sets) {
    EXPECT_EQ(a.at("otel.component.type"), "spanvault_span_exporter");
    EXPECT_THAT(a.at("otel.component.name"),
                ::testing::StartsWith("spanvault_span_exporter/"));
    EXPECT_EQ(a.at("server.address"), "spanvault.test");
    EXPECT_EQ(a.at("server.port"), "443");
  }
}

// Answers each request with the next of `statuses`, then OK, and counts the
// time series it was sent.
class FakeMetricConnection : public monitoring_v3::MetricServiceConnection {
 public:
  explicit FakeMetricConnection(std::deque<Status> statuses)
      : statuses_(std::move(statuses)) {}

  Options options() override {
    return Options{}.set<EndpointOption>("[::1]:9090");
  }
  Status CreateTimeSeries(v3::CreateTimeSeriesRequest const& r) override {
    return Answer(r);
  }
  Status CreateServiceTimeSeries(
      v3::CreateTimeSeriesRequest const& r) override {
    return Answer(r);
  }
  std::vector<int> sizes() {
    std::lock_guard<std::mutex> lk(mu_);
    return sizes_;
  }

 private:
  Status Answer(v3::CreateTimeSeriesRequest const& r) {
    std::lock_guard<std::mutex> lk(mu_);
    sizes_.push_back(r.time_series_size());
    if (statuses_.empty()) return Status();
    auto s = statuses_.front();
    statuses_.pop_front();
    return s;
  }

  std::mutex mu_;
  std::deque<Status> statuses_;
  std::vector<int> sizes_;
};

// Points lost to the request budget and to values the service would refuse
// are counted with their own error types, next to those the service
// answered for.
TEST(ExporterMetrics, MonitoringExporterCountsEveryPointOnce) {
  SelfMetrics m;
  auto connection = std::make_shared<FakeMetricConnection>(
      std::deque<Status>{Status(StatusCode::kUnavailable, "try again")});
  // The application's own pipeline, exporting through the exporter under
  // test; its metrics are collected once.
  auto exporter = otel::MakeMonitoringExporter(
      Project("p"), connection,
      Options{}
          .set<MaxRequestBytesOption>(1000)
          .set<otel::ExporterMeterProviderOption>(m.provider()));
  SelfMetrics app;
  auto meter = app.provider()->GetMeter("app");
  auto counter = meter->CreateUInt64Counter("requests");
  for (int i = 0; i != 60; ++i) {
    counter->Add(1, {{"shard", i}}, opentelemetry::context::Context{});
  }
  counter->Add(1, {{"shard", std::string(3000, 'x')}},
               opentelemetry::context::Context{});
  meter->CreateDoubleHistogram("latency")->Record(
      std::numeric_limits<double>::quiet_NaN(),
      opentelemetry::context::Context{});
  std::size_t points = 0;
  // Collected from the application's provider, exported by ours.
  struct Reader : public metrics_sdk::MetricReader {
    metrics_sdk::AggregationTemporality GetAggregationTemporality(
        metrics_sdk::InstrumentType) const noexcept override {
      return metrics_sdk::AggregationTemporality::kCumulative;
    }
    bool OnForceFlush(std::chrono::microseconds) noexcept override {
      return true;
    }
    bool OnShutDown(std::chrono::microseconds) noexcept override {
      return true;
    }
  };
  auto reader = std::make_shared<Reader>();
  app.provider()->AddMetricReader(reader);
  auto result = ExportResult::kSuccess;
  reader->Collect([&](metrics_sdk::ResourceMetrics& data) {
    for (auto const& s : data.scope_metric_data_) {
      for (auto const& md : s.metric_data_)
        points += md.point_data_attr_.size();
    }
    result = exporter->Export(data);
    return true;
  });
  EXPECT_EQ(result, ExportResult::kFailure);
  ASSERT_EQ(points, 62);
  m.Collect();

  auto const sizes = connection->sizes();
  ASSERT_THAT(sizes, SizeIs(::testing::Gt(1)));
  // The points of the refused request are kept for the next export, which
  // counts them when they leave.
  EXPECT_EQ(m.Sum(kPointsExported), 62 - sizes[0]);
  EXPECT_EQ(m.Sum(kPointsExported, {{"error.type", "too_large"}}), 1);
  EXPECT_EQ(m.Sum(kPointsExported, {{"error.type", "invalid_value"}}), 1);
  EXPECT_EQ(m.Sum(kPointsExported, {{"error.type", "UNAVAILABLE"}}), 0);
  EXPECT_EQ(m.Sum(kPointsExported, {{"error.type", kAbsent}}), 60 - sizes[0]);
  EXPECT_EQ(m.Sum("wendax.exporter.buffer.items"), sizes[0]);
  EXPECT_EQ(m.Sum(kPointsInflight), 0);
  EXPECT_EQ(m.Count(kDuration), 1);
  EXPECT_EQ(m.Count(kDuration, {{"error.type", kAbsent}}), 0);
  for (auto const& a : m.AttributeSets(kPointsExported)) {
    EXPECT_EQ(a.at("otel.component.type"), "metricvault_metric_exporter");
    EXPECT_EQ(a.at("server.address"), "::1");
    EXPECT_EQ(a.at("server.port"), "9090");
  }
}

// Installs `provider` as OpenTelemetry's global meter provider for as long
// as this lives.
class ScopedGlobalMeterProvider {
 public:
  explicit ScopedGlobalMeterProvider(
      std::shared_ptr<metrics_api::MeterProvider> provider)
      : previous_(metrics_api::Provider::GetMeterProvider()) {
    metrics_api::Provider::SetMeterProvider(
        opentelemetry::nostd::shared_ptr<metrics_api::MeterProvider>(
            std::move(provider)));
  }
  ~ScopedGlobalMeterProvider() {
    metrics_api::Provider::SetMeterProvider(previous_);
  }

 private:
  opentelemetry::nostd::shared_ptr<metrics_api::MeterProvider> previous_;
};

// Without the option each export takes the global provider as it is then.
TEST(ExporterMetrics, GlobalProviderAtTheTimeOfTheExport) {
  auto connection = std::make_shared<FakeTraceConnection>(
      Options{}.set<EndpointOption>("spanvault.test:443"));
  SpanPipeline spans(MakeTraceExporter(Project("p"), connection));
  // Before the application installs a provider nothing is recorded.
  spans.Export(3);
  SelfMetrics first;
  SelfMetrics second;
  {
    ScopedGlobalMeterProvider global(first.provider());
    spans.Export(5);
  }
  {
    ScopedGlobalMeterProvider global(second.provider());
    spans.Export(2);
  }
  first.Collect();
  second.Collect();
  EXPECT_EQ(first.Sum(kSpansExported), 5);
  EXPECT_EQ(first.Sum(kSpansInflight), 0);
  EXPECT_EQ(second.Sum(kSpansExported), 2);
  EXPECT_EQ(second.Sum(kSpansInflight), 0);
}

TEST(ExporterMetrics, ComponentNamesAreUniquePerInstance) {
  ExporterMetrics a(ExportedItem::kSpan, "unique_test_exporter", Options{});
  ExporterMetrics b(ExportedItem::kSpan, "unique_test_exporter", Options{});
  ExporterMetrics c(ExportedItem::kMetricDataPoint, "other_test_exporter",
                    Options{});
  EXPECT_EQ(a.component_name(), "unique_test_exporter/0");
  EXPECT_EQ(b.component_name(), "unique_test_exporter/1");
  EXPECT_EQ(c.component_name(), "other_test_exporter/0");
}

// The option's provider is held weakly: once it is gone, exports go on and
// record nothing.
TEST(ExporterMetrics, GivenProviderThatIsGone) {
  auto m = std::make_unique<SelfMetrics>();
  auto connection = std::make_shared<FakeTraceConnection>(
      Options{}.set<otel::ExporterMeterProviderOption>(m->provider()));
  auto exporter = MakeTraceExporter(Project("p"), connection);
  m.reset();
  SpanPipeline(std::move(exporter)).Export(3);
  // The batch processor may hand the spans over in more than one export.
  auto const sizes = connection->sizes();
  EXPECT_EQ(std::accumulate(sizes.begin(), sizes.end(), 0), 3);
}

// An operation counts each item once, whatever the exporter reports, and
// whatever it leaves unreported counts as failed.
TEST(ExporterMetrics, OperationNeverCountsMoreOrLessThanItsItems) {
  SelfMetrics m;
  ExporterMetrics metrics(
      ExportedItem::kSpan, "test_exporter",
      Options{}.set<otel::ExporterMeterProviderOption>(m.provider()));
  {
    auto op = metrics.Start(10);
    op.Succeeded(4);
    op.Finished(3, Status(StatusCode::kAborted, "conflict"));
    op.Failed(100, kErrorTooLarge);  // only 3 left
    op.Succeeded(1);                 // nothing left
  }
  {
    auto op = metrics.Start(5);
    op.Succeeded(2);
  }
  m.Collect();
  EXPECT_EQ(m.Sum(kSpansExported), 15);
  EXPECT_EQ(m.Sum(kSpansExported, {{"error.type", kAbsent}}), 6);
  EXPECT_EQ(m.Sum(kSpansExported, {{"error.type", "ABORTED"}}), 3);
  EXPECT_EQ(m.Sum(kSpansExported, {{"error.type", "too_large"}}), 3);
  EXPECT_EQ(m.Sum(kSpansExported, {{"error.type", "_OTHER"}}), 3);
  EXPECT_EQ(m.Sum(kSpansInflight), 0);
  EXPECT_EQ(m.Count(kDuration, {{"error.type", "ABORTED"}}), 1);
  EXPECT_EQ(m.Count(kDuration, {{"error.type", "_OTHER"}}), 1);
}

}  // namespace
}  // namespace otel_internal
WENDAX_CLOUD_INLINE_NAMESPACE_END
}  // namespace cloud
}  // namespace wendax
