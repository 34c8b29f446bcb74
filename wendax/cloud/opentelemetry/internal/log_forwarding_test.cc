// Tests of the forwarding of the libraries' records to OpenTelemetry's log
// handler.
#include "wendax/cloud/opentelemetry/internal/log_forwarding.h"
#include <gmock/gmock.h>
#include <memory>
#include <string>
#include <vector>
#include "opentelemetry/sdk/metrics/data/metric_data.h"
#include "opentelemetry/sdk/metrics/export/metric_producer.h"
#include "opentelemetry/sdk/resource/resource.h"
#include "wendax/cloud/internal/make_status.h"
#include "wendax/cloud/log.h"
#include "wendax/cloud/monitoring/v3/mocks/mock_metric_connection.h"
#include "wendax/cloud/opentelemetry/internal/metadata_server_test_util.h"
#include "wendax/cloud/opentelemetry/internal/otel_log_test_util.h"
#include "wendax/cloud/opentelemetry/monitoring_exporter.h"
#include "wendax/cloud/opentelemetry/resource_detector.h"
#include "wendax/cloud/opentelemetry/trace_exporter.h"
#include "wendax/cloud/trace/v2/trace_connection.h"
#include "wendax/devtools/spanvault/v2/tracing.pb.h"

namespace wendax {
namespace cloud {
// Sends log records through the process-wide `LogSink` and checks which lines come out at
// OpenTelemetry's internal log handler. Records are built by hand, logged with `WENDAX_LOG`, or
// caused by real exporters and a detector whose backends fail.
// `OpenTelemetryLogBackend::Process()` filters and prefixes them, and a `ScopedOtelLog`, which has
// to exist before the logging starts, holds the resulting lines until `ExtractLines()`. The sink,
// its std::clog setting and the handler are shared by the whole process, so the fixture sets the
// starting state before each of its tests.
WENDAX_CLOUD_INLINE_NAMESPACE_BEGIN
namespace otel_internal {
namespace {

namespace metrics_sdk = ::opentelemetry::sdk::metrics;
using ::opentelemetry::sdk::common::ExportResult;
using ::opentelemetry::sdk::common::internal_log::LogLevel;
using ::opentelemetry::sdk::resource::Resource;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Return;
using ::testing::StartsWith;

class LogForwardingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The environment may have switched on the std::clog backend, which
    // prints the records itself.
    LogSink::DisableStdClog();
    // Only the first call in the process adds the backend, which then stays in the sink for the
    // tests that follow.
    ForwardLogsToOpenTelemetry();
  }
};

TEST_F(LogForwardingTest, WarningsAndAboveReachOpenTelemetry) {
  struct Case {
    Severity severity;
    LogLevel otel_level;
    std::vector<std::string> expected;
  };
  std::string const prefix = "[wendax log_forwarding_test] ";
  // The first two cases set OpenTelemetry's most verbose level, so only the severity check in
  // `Process()` can drop them. `kCritical` has no level of its own there and comes out as "Error".
  // In the sixth case the record maps to `LogLevel::Warning`, which ranks above the configured
  // `LogLevel::Error`, so it is dropped.
  std::vector<Case> const cases = {
      {Severity::kInfo, LogLevel::Debug, {}},
      {Severity::kNotice, LogLevel::Debug, {}},
      {Severity::kWarning, LogLevel::Warning, {"Warning: " + prefix + "m"}},
      {Severity::kError, LogLevel::Warning, {"Error: " + prefix + "m"}},
      {Severity::kCritical, LogLevel::Warning, {"Error: " + prefix + "m"}},
      // OpenTelemetry's own level silences the library's lines too.
      {Severity::kWarning, LogLevel::Error, {}},
      {Severity::kError, LogLevel::None, {}},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(
        "severity " + std::to_string(static_cast<int>(c.severity)) +
        ", OpenTelemetry level " +
        opentelemetry::sdk::common::internal_log::LevelToString(c.otel_level));
    ScopedOtelLog log(c.otel_level);
    // The record is built by hand to fix its source path: "/src/log_forwarding_test.cc" loses its
    // directory and extension and gives the "log_forwarding_test" in `prefix`.
    LogSink::Instance().Log(LogRecord{
        c.severity, "f", "/src/log_forwarding_test.cc", 1, {}, {}, "m"});
    EXPECT_EQ(log.ExtractLines(), c.expected);
  }
}

TEST_F(LogForwardingTest, InstalledOnce) {
  // `SetUp()` has installed the backend already, so the count is compared with itself rather than
  // with a fixed number. The single line expected below checks the same from the outside: a second
  // backend would print "once" twice.
  auto const count = LogSink::Instance().BackendCount();
  ForwardLogsToOpenTelemetry();
  EXPECT_EQ(LogSink::Instance().BackendCount(), count);
  ScopedOtelLog log;
  WENDAX_LOG(kWarning) << "once";
  EXPECT_THAT(log.ExtractLines(), ElementsAre(HasSubstr("once")));
}

TEST_F(LogForwardingTest, StdClogPrintsInstead) {
  ScopedOtelLog log;
  // From here `StdClogPrints(kWarning)` holds, so `Process()` returns before it reaches the
  // handler and the warning is not shown twice.
  LogSink::EnableStdClog(Severity::kWarning);
  WENDAX_LOG(kWarning) << "printed by the clog backend";
  LogSink::DisableStdClog();
  EXPECT_THAT(log.ExtractLines(), IsEmpty());

  // A clog backend that prints only fatal records leaves warnings to us.
  LogSink::EnableStdClog(Severity::kFatal);
  WENDAX_LOG(kWarning) << "not printed by the clog backend";
  LogSink::DisableStdClog();
  EXPECT_THAT(log.ExtractLines(),
              ElementsAre(HasSubstr("not printed by the clog backend")));
}

TEST(ForwardedPrefix, NamesTheComponent) {
  EXPECT_EQ(ForwardedPrefix("/w/wendax/cloud/opentelemetry/trace_exporter.cc"),
            "[wendax trace_exporter] ");
  // Backslashes separate directories too, whatever platform the test runs on.
  EXPECT_EQ(ForwardedPrefix("internal\\time_series.cc"),
            "[wendax time_series] ");
  // With neither a separator nor a dot, the whole path is the name.
  EXPECT_EQ(ForwardedPrefix("noext"), "[wendax noext] ");
}

// Fails each write at once with a fixed status, so the exporter's failure path runs without a
// network.
class FailingTraceConnection : public trace_v2::TraceServiceConnection {
 public:
  Status BatchWriteSpans(
      wendax::devtools::spanvault::v2::BatchWriteSpansRequest const&) override {
    return internal::UnavailableError("try later");
  }
};

// What a user sees without any logging set-up: one line per failure.
TEST_F(LogForwardingTest, EachFailureIsOneVisibleLine) {
  // Each `ExtractLines()` below is expected to return only what was logged since the one before,
  // so one capture serves all three failures.
  ScopedOtelLog log;

  auto traces = MakeTraceExporter(Project("p"),
                                  std::make_shared<FailingTraceConnection>());
  std::unique_ptr<opentelemetry::sdk::trace::Recordable> spans[] = {
      traces->MakeRecordable()};
  EXPECT_EQ(traces->Export(spans), ExportResult::kFailure);
  EXPECT_THAT(log.ExtractLines(),
              ElementsAre(AllOf(StartsWith("Warning: [wendax trace_exporter] "),
                                HasSubstr("Spanvault Export of 1 span(s) "
                                          "failed with status="),
                                HasSubstr("try later"))));

  auto mock =
      std::make_shared<monitoring_v3_mocks::MockMetricServiceConnection>();
  // `WillOnce` also limits the calls: a second `CreateTimeSeries`, such as a retry, would fail the
  // test.
  EXPECT_CALL(*mock, CreateTimeSeries)
      .WillOnce(Return(internal::UnavailableError("try later")));
  auto metrics = otel::MakeMonitoringExporter(Project("p"), mock);
  // `data` keeps only a pointer to this resource, so it must outlive the `Export()` call.
  auto const resource = Resource::Create({});
  metrics_sdk::MetricData md;
  md.instrument_descriptor = metrics_sdk::InstrumentDescriptor{
      "m", "", "1", metrics_sdk::InstrumentType::kCounter,
      metrics_sdk::InstrumentValueType::kDouble};
  metrics_sdk::SumPointData point;
  point.value_ = 1.0;
  md.point_data_attr_.push_back({{}, point});
  metrics_sdk::ResourceMetrics data;
  data.resource_ = &resource;
  data.scope_metric_data_.push_back(metrics_sdk::ScopeMetrics{
      nullptr, std::vector<metrics_sdk::MetricData>{std::move(md)}});
  EXPECT_EQ(metrics->Export(data), ExportResult::kFailure);
  EXPECT_THAT(log.ExtractLines(),
              ElementsAre(AllOf(StartsWith("Warning: [wendax "),
                                HasSubstr("Metricvault Export failed"),
                                HasSubstr("try later"))));

  // A metadata server that refuses at once (a permanent failure).
  auto reply = GoodMetadataReply("");
  // The headers remain those of a good reply, so the status alone makes the query fail.
  reply.status = 404;
  MetadataServer metadata(reply);
  auto detector = otel::MakeResourceDetector(
      Options{}.set<otel::MetadataHostOption>(metadata.host()));
  // `Detect()` reports no error to its caller: a failed query shows only as a resource without
  // attributes, which leaves the log line to explain why.
  EXPECT_TRUE(detector->Detect().GetAttributes().empty());
  EXPECT_THAT(
      log.ExtractLines(),
      ElementsAre(AllOf(StartsWith("Warning: [wendax resource_detector_impl] "),
                        HasSubstr("Could not query the metadata server"))));
}

}  // namespace
}  // namespace otel_internal
WENDAX_CLOUD_INLINE_NAMESPACE_END
}  // namespace cloud
}  // namespace wendax
