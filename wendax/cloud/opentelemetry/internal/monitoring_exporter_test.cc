// Tests of the monitoring exporter's internals over mock connections.
#include "wendax/cloud/opentelemetry/internal/monitoring_exporter.h"
#include <gmock/gmock.h>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>
#include "wendax/cloud/common_options.h"
#include "wendax/cloud/internal/grpc_call_options.h"
#include "wendax/cloud/internal/grpc_test_server.h"
#include "wendax/cloud/log.h"
#include "wendax/cloud/monitoring/v3/mocks/mock_metric_connection.h"
#include "wendax/cloud/opentelemetry/exporter_options.h"
#include "wendax/cloud/opentelemetry/internal/exporter_metrics_test_util.h"
#include "wendax/cloud/opentelemetry/internal/monitored_resource.h"
#include "wendax/cloud/opentelemetry/monitoring_exporter.h"
#include "wendax/cloud/retry_options.h"
#include "wendax/cloud/testing_util/scoped_log.h"
#include "wendax/monitoring/v3/metric_service.grpc.pb.h"

namespace wendax {
namespace cloud {
// Feeds hand-built metric collections to a `MonitoringExporter` and checks what comes out: the
// requests that reach the connection, the export result, the log records and the exporter's own
// metrics. Helpers near the top build collections whose points differ in the attribute "i", which
// makes every point a series of its own and lets a later collection address the same series again.
// Most tests use a strict mock connection, so a request that no expectation covers fails the test;
// one test runs against a gRPC server that does not answer, to measure real time. The order of
// calls on an exporter matters, because points kept by one export, and the record that a point was
// lost, carry over to the next export or flush. The last tests cover the option defaults and the
// factories that build the filter, the resource function and the exporter.
WENDAX_CLOUD_INLINE_NAMESPACE_BEGIN
namespace otel_internal {
namespace {

namespace metrics_sdk = ::opentelemetry::sdk::metrics;
using ::opentelemetry::sdk::common::AttributeMap;
using ::opentelemetry::sdk::common::ExportResult;
using ::opentelemetry::sdk::common::OrderedAttributeMap;
using ::opentelemetry::sdk::resource::Resource;
using ::testing::_;
using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::Field;
using ::testing::Ge;
using ::testing::HasSubstr;
using ::testing::InSequence;
using ::testing::IsEmpty;
using ::testing::Le;
using ::testing::Lt;
using ::testing::Not;
using ::testing::Property;
using ::testing::Return;
using ::testing::StrictMock;
using ::testing::UnorderedElementsAre;
using ::wendax::cloud::monitoring_v3_mocks::MockMetricServiceConnection;
using ::wendax::monitoring::v3::CreateTimeSeriesRequest;
using ::wendax::monitoring::v3::TimeSeries;

// Resources made by the SDK's factory carry attributes of their own; these
// hold exactly the given ones.
class TestResource : public Resource {
 public:
  // The SDK's constructor that takes bare attributes is protected, so a derived class is needed to
  // reach it.
  explicit TestResource(AttributeMap const& attributes)
      : Resource(attributes) {}
};

// Sets a formatter with a prefix of its own, so "metric" is expected as "test/metric". That
// differs from the prefix `DefaultOptions` fills in, which lets a test tell a given formatter from
// the default one.
Options TestOptions() {
  return Options{}.set<otel::MetricNameFormatterOption>(
      [](std::string name) { return "test/" + name; });
}

// A collection with `n` sum points of one metric; point i has the attribute
// "i" and, when `projects` is not empty, the attribute "project" taken from
// it in turn.
metrics_sdk::ResourceMetrics MakeCollection(
    int n, Resource const* resource = nullptr,
    std::vector<std::string> const& projects = {}) {
  // The metric is added even for `n` = 0, so `MakeCollection(0)` has one scope with one metric
  // that holds no points. Helpers that index `[0]` into the scopes and metrics rely on this.
  metrics_sdk::MetricData md;
  md.instrument_descriptor = metrics_sdk::InstrumentDescriptor{
      "metric", "", "1", metrics_sdk::InstrumentType::kCounter,
      metrics_sdk::InstrumentValueType::kLong};
  md.start_ts = opentelemetry::common::SystemTimestamp(std::chrono::seconds(1));
  md.end_ts = opentelemetry::common::SystemTimestamp(std::chrono::seconds(2));
  for (int i = 0; i != n; ++i) {
    OrderedAttributeMap attributes{{"i", std::int64_t{i}}};
    // The guard also keeps the modulo below from dividing by zero. With projects {"a", "b"}, even
    // points go to "a" and odd points to "b".
    if (!projects.empty()) {
      attributes.SetAttribute("project", projects[i % projects.size()]);
    }
    metrics_sdk::SumPointData point;
    point.value_ = std::int64_t{i};
    md.point_data_attr_.push_back({std::move(attributes), point});
  }
  metrics_sdk::ResourceMetrics data;
  // Stored as a bare pointer, so the caller's resource must outlive the collection; null means a
  // collection without a resource.
  data.resource_ = resource;
  data.scope_metric_data_.push_back(metrics_sdk::ScopeMetrics{
      nullptr, std::vector<metrics_sdk::MetricData>{std::move(md)}});
  return data;
}

// Builds a collection that does hold a point, but one of a kind that has no value to convert. It
// therefore differs from `MakeCollection(0)`, which holds no points at all and takes the "No data"
// path.
metrics_sdk::ResourceMetrics MakeDropOnlyCollection() {
  auto data = MakeCollection(0);
  data.scope_metric_data_[0].metric_data_[0].point_data_attr_.push_back(
      {OrderedAttributeMap{}, metrics_sdk::DropPointData{}});
  return data;
}

// Stands for a transient failure: the exporter keeps the points of a request that gets this
// answer. `InvalidArgument` below stands for a refusal, after which the points are lost, and it
// has an export result of its own.
Status Unavailable() { return Status(StatusCode::kUnavailable, "try again"); }
Status InvalidArgument() {
  return Status(StatusCode::kInvalidArgument, "bad series");
}

// Returns the bare project ID and a resource named after it; the exporter adds "projects/" for the
// request name. `at` throws when a point has no "project" attribute, so use this only with
// collections made with a non-empty `projects` list.
DynamicResourceFn ByProjectAttribute() {
  return [](metrics_sdk::PointDataAttributes const& point) {
    auto project = AsString(point.attributes.at("project"));
    wendax::api::MonitoredResource resource;
    resource.set_type("resource-of-" + project);
    return std::make_pair(project, resource);
  };
}

// No expectation is set on the strict mock, so the test also proves that no request is sent. An
// empty collection counts as a success and leaves one informational record.
TEST(MonitoringExporter, EmptyCollectionIsSkipped) {
  auto mock = std::make_shared<StrictMock<MockMetricServiceConnection>>();
  MonitoringExporter exporter(Project("p"), mock, TestOptions());
  // Two kinds of empty: the first has no scopes, the second has a metric without points. Both must
  // end in the same log record.
  std::vector<metrics_sdk::ResourceMetrics> const collections = {
      metrics_sdk::ResourceMetrics{}, MakeCollection(0)};
  for (auto const& data : collections) {
    testing_util::ScopedLog log;
    EXPECT_EQ(exporter.Export(data), ExportResult::kSuccess);
    EXPECT_THAT(
        log.ExtractRecords(),
        ElementsAre(AllOf(
            Field(&LogRecord::severity, Severity::kInfo),
            Field(&LogRecord::function, "ExportImpl"),
            Field(&LogRecord::filename,
                  HasSubstr("opentelemetry/internal/monitoring_exporter")),
            Field(&LogRecord::message,
                  "Metricvault Export skipped. No data."))));
  }
}

// Unlike an empty collection, this one holds a point, so the "No data" record must not appear
// either: success, no request and a silent log.
TEST(MonitoringExporter, CollectionWithoutConvertiblePointsSendsNothing) {
  auto mock = std::make_shared<StrictMock<MockMetricServiceConnection>>();
  auto const data = MakeDropOnlyCollection();
  for (auto const dynamic : {false, true}) {
    SCOPED_TRACE(dynamic ? "dynamic resources" : "fixed project");
    auto options = TestOptions();
    // An empty set is enough, since the presence of the option selects the dynamic-resources mode
    // and not its contents.
    if (dynamic) options.set<ResourceFilterDataFnOption>({});
    MonitoringExporter exporter(Project("p"), mock, options);
    testing_util::ScopedLog log;
    EXPECT_EQ(exporter.Export(data), ExportResult::kSuccess);
    EXPECT_THAT(log.ExtractLines(), IsEmpty());
  }
}

// 450 points make requests of 200, 200 and 50. The second fails, yet the third must still be sent,
// while the result of the whole export is a failure.
TEST(MonitoringExporter, FixedProjectBatchesAndGoesOnAfterAFailure) {
  auto mock = std::make_shared<StrictMock<MockMetricServiceConnection>>();
  std::vector<int> sizes;
  {
    // gMock tries the newest matching expectation first. The sequence makes the three answers
    // apply in the order written, so the failure hits the second request and not another one.
    InSequence sequence;
    auto record = [&sizes](Status status) {
      // `status` is copied because the returned function runs after `record` has returned; `sizes`
      // lives in the test body and may be held by reference.
      return [&sizes, status](CreateTimeSeriesRequest const& request) {
        EXPECT_EQ(request.name(), "projects/my-project");
        sizes.push_back(request.time_series_size());
        return status;
      };
    };
    EXPECT_CALL(*mock, CreateTimeSeries).WillOnce(record(Status{}));
    EXPECT_CALL(*mock, CreateTimeSeries).WillOnce(record(Unavailable()));
    EXPECT_CALL(*mock, CreateTimeSeries).WillOnce(record(Status{}));
  }
  MonitoringExporter exporter(Project("my-project"), mock, TestOptions());
  testing_util::ScopedLog log;
  EXPECT_EQ(exporter.Export(MakeCollection(450)), ExportResult::kFailure);
  EXPECT_THAT(sizes, ElementsAre(200, 200, 50));

  // The expected text is made with the same stream operator as a logged status, so the check does
  // not depend on how a status is printed.
  std::ostringstream printed;
  printed << Unavailable();
  // `ElementsAre` with one matcher means exactly one record: the two successful requests log
  // nothing. The 200 in the message are the series of the failed request, not of the whole export.
  EXPECT_THAT(
      log.ExtractRecords(),
      ElementsAre(AllOf(
          Field(&LogRecord::severity, Severity::kWarning),
          Field(&LogRecord::function, "SendRequests"),
          Field(&LogRecord::filename,
                HasSubstr("opentelemetry/internal/monitoring_exporter")),
          Field(&LogRecord::message,
                "Metricvault Export failed with status=" + printed.str() +
                    "; the latest point of each of its 200 time series is "
                    "kept for the next export (200 kept)"))));
}

// Pins the rule for combining answers. An export succeeds when every request does, reports an
// invalid argument when that is the sole kind of failure, and reports a plain failure as soon as
// one request failed for another reason, whichever came first.
TEST(MonitoringExporter, ResultCombinesRequestStatuses) {
  struct Case {
    std::string name;
    std::vector<Status> statuses;
    ExportResult expected;
  };
  auto const denied = Status(StatusCode::kPermissionDenied, "no");
  std::vector<Case> const cases = {
      {"one success", {Status{}}, ExportResult::kSuccess},
      {"all succeed", {Status{}, Status{}, Status{}}, ExportResult::kSuccess},
      {"invalid argument",
       {InvalidArgument()},
       ExportResult::kFailureInvalidArgument},
      {"success then invalid argument",
       {Status{}, InvalidArgument()},
       ExportResult::kFailureInvalidArgument},
      {"two invalid arguments",
       {InvalidArgument(), InvalidArgument()},
       ExportResult::kFailureInvalidArgument},
      {"invalid argument then unavailable",
       {InvalidArgument(), Unavailable()},
       ExportResult::kFailure},
      {"unavailable then invalid argument",
       {Unavailable(), InvalidArgument()},
       ExportResult::kFailure},
      {"other failure", {denied}, ExportResult::kFailure},
      {"failure in the middle",
       {Status{}, denied, Status{}},
       ExportResult::kFailure},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE("case: " + c.name);
    auto mock = std::make_shared<StrictMock<MockMetricServiceConnection>>();
    {
      InSequence sequence;
      for (auto const& s : c.statuses) {
        EXPECT_CALL(*mock, CreateTimeSeries).WillOnce(Return(s));
      }
    }
    MonitoringExporter exporter(Project("p"), mock, TestOptions());
    testing_util::ScopedLog log;
    // The smallest number of points that needs one request per status: three statuses give 200 * 2
    // + 1 = 401 points, sent as 200, 200 and 1. The strict mock then fails on a missing or an
    // extra request, including a second try of a failed one within the same export.
    auto const n = static_cast<int>(200 * (c.statuses.size() - 1) + 1);
    EXPECT_EQ(exporter.Export(MakeCollection(n)), c.expected);
    // Each failed request writes one line, whether its points are kept or refused, and a
    // successful one writes none.
    std::size_t failures = 0;
    for (auto const& s : c.statuses) failures += s.ok() ? 0 : 1;
    EXPECT_EQ(log.ExtractLines().size(), failures);
  }
}

// The expectation is set for one of the two methods, so the strict mock fails the test if the
// exporter calls the other one.
TEST(MonitoringExporter, ServiceApiSwitch) {
  for (auto const use_service_api : {false, true}) {
    SCOPED_TRACE(use_service_api ? "service api" : "default api");
    auto mock = std::make_shared<StrictMock<MockMetricServiceConnection>>();
    if (use_service_api) {
      EXPECT_CALL(*mock, CreateServiceTimeSeries).WillOnce(Return(Status{}));
    } else {
      EXPECT_CALL(*mock, CreateTimeSeries).WillOnce(Return(Status{}));
    }
    MonitoringExporter exporter(
        Project("p"), mock,
        TestOptions().set<otel::ServiceTimeSeriesOption>(use_service_api));
    EXPECT_EQ(exporter.Export(MakeCollection(3)), ExportResult::kSuccess);
  }
}

// Checks where the monitored resource of a series comes from: the collection's resource by
// default, or the option, which replaces that mapping as a whole. In both cases "service.name"
// also becomes the metric label "service_name", since the label does not depend on which resource
// is used.
TEST(MonitoringExporter, FixedProjectResource) {
  TestResource const resource(
      AttributeMap{{"service.name", "svc"}, {"service.instance.id", "i-1"}});
  wendax::api::MonitoredResource given;
  given.set_type("given");
  (*given.mutable_labels())["k"] = "v";
  struct Case {
    std::string name;
    Options options;
    std::string expected_type;
    std::size_t expected_labels;
  };
  std::vector<Case> const cases = {
      {"mapped from the collection", TestOptions(), "generic_task", 4},
      {"given by the option",
       TestOptions().set<otel::MonitoredResourceOption>(given), "given", 1},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE("case: " + c.name);
    auto mock = std::make_shared<StrictMock<MockMetricServiceConnection>>();
    EXPECT_CALL(*mock, CreateTimeSeries)
        .WillOnce([&](CreateTimeSeriesRequest const& request) {
          EXPECT_EQ(request.time_series_size(), 2);
          for (auto const& ts : request.time_series()) {
            EXPECT_EQ(ts.resource().type(), c.expected_type);
            // The label count tells the two sources apart: 4 for the mapped resource, and just the
            // one label "k" for the given resource, so nothing is merged into it.
            EXPECT_EQ(ts.resource().labels().size(), c.expected_labels);
            EXPECT_EQ(ts.metric().type(), "test/metric");
            EXPECT_EQ(ts.metric().labels().at("service_name"), "svc");
          }
          return Status{};
        });
    MonitoringExporter exporter(Project("p"), mock, c.options);
    EXPECT_EQ(exporter.Export(MakeCollection(2, &resource)),
              ExportResult::kSuccess);
  }
}

// Each project fills requests of its own, although the points of both arrive mixed. The first and
// last values checked below show that the order of a project's points survives the split into
// requests.
TEST(MonitoringExporter, DynamicResourcesSendOneGroupPerProject) {
  auto mock = std::make_shared<StrictMock<MockMetricServiceConnection>>();
  std::map<std::string, std::vector<std::string>> received;
  EXPECT_CALL(*mock, CreateTimeSeries)
      .Times(3)
      .WillRepeatedly([&](CreateTimeSeriesRequest const& request) {
        for (auto const& ts : request.time_series()) {
          // The filter is empty, so "project" stays a metric label and can be compared with the
          // resource. This proves that the resource is set per series and not taken over from a
          // neighbouring point of the other project.
          EXPECT_EQ(ts.resource().type(),
                    "resource-of-" + ts.metric().labels().at("project"));
          received[request.name()].push_back(ts.metric().labels().at("i"));
        }
        return Status{};
      });
  MonitoringExporter exporter(mock, ByProjectAttribute(), ResourceFilterFn{},
                              TestOptions());
  // The points alternate between the projects: 201 for "a" (two requests)
  // and 200 for "b" (one request).
  EXPECT_EQ(exporter.Export(MakeCollection(401, nullptr, {"a", "b"})),
            ExportResult::kSuccess);
  // The number of names is checked before `operator[]` is used below, because that operator adds
  // an entry for a missing name and would hide it.
  ASSERT_EQ(received.size(), 2);
  EXPECT_EQ(received["projects/a"].size(), 201);
  EXPECT_EQ(received["projects/b"].size(), 200);
  EXPECT_EQ(received["projects/a"].front(), "0");
  EXPECT_EQ(received["projects/a"].back(), "400");
  EXPECT_EQ(received["projects/b"].front(), "1");
  EXPECT_EQ(received["projects/b"].back(), "399");
}

// The same combining rule as for the requests of one project, applied across projects. A failure
// in one project must not stop the other one, which is why every case expects two calls.
TEST(MonitoringExporter, DynamicResourcesCombineGroupResults) {
  struct Case {
    std::string name;
    Status a;
    Status b;
    ExportResult expected;
  };
  std::vector<Case> const cases = {
      {"both succeed", Status{}, Status{}, ExportResult::kSuccess},
      {"first project fails", Unavailable(), Status{}, ExportResult::kFailure},
      {"second project fails", Status{}, Unavailable(), ExportResult::kFailure},
      {"invalid argument in one", InvalidArgument(), Status{},
       ExportResult::kFailureInvalidArgument},
      {"invalid argument and failure", InvalidArgument(), Unavailable(),
       ExportResult::kFailure},
      {"failure and invalid argument", Unavailable(), InvalidArgument(),
       ExportResult::kFailure},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE("case: " + c.name);
    auto mock = std::make_shared<StrictMock<MockMetricServiceConnection>>();
    EXPECT_CALL(*mock, CreateTimeSeries)
        .Times(2)
        .WillRepeatedly([&](CreateTimeSeriesRequest const& request) {
          // The answer depends on the request's name and not on a call count, so the test holds
          // for either order of the two projects.
          return request.name() == "projects/a" ? c.a : c.b;
        });
    MonitoringExporter exporter(mock, ByProjectAttribute(), ResourceFilterFn{},
                                TestOptions());
    EXPECT_EQ(exporter.Export(MakeCollection(4, nullptr, {"a", "b"})),
              c.expected);
  }
}

// The filter takes "project" out of the metric labels, yet the request still goes to "projects/a".
// The resource function must therefore see the attributes before the filter is applied.
TEST(MonitoringExporter, DynamicResourcesApplyTheFilter) {
  auto mock = std::make_shared<StrictMock<MockMetricServiceConnection>>();
  EXPECT_CALL(*mock, CreateTimeSeries)
      .WillOnce([](CreateTimeSeriesRequest const& request) {
        EXPECT_EQ(request.name(), "projects/a");
        for (auto const& ts : request.time_series()) {
          EXPECT_EQ(ts.metric().labels().count("project"), 0);
          EXPECT_EQ(ts.metric().labels().count("i"), 1);
        }
        return Status{};
      });
  MonitoringExporter exporter(
      mock, ByProjectAttribute(),
      [](std::string const& key, OrderedAttributeMap const&) {
        // True means that the key is left out, so "i" stays and keeps the two points apart as
        // separate series.
        return key == "project";
      },
      TestOptions());
  EXPECT_EQ(exporter.Export(MakeCollection(2, nullptr, {"a"})),
            ExportResult::kSuccess);
}

// Cumulative temporality is what makes it enough to keep the latest point of a series: its value
// includes the totals of the points it replaces. With delta points, each replacement would lose
// data.
TEST(MonitoringExporter, TemporalityFlushAndShutdown) {
  auto mock = std::make_shared<StrictMock<MockMetricServiceConnection>>();
  MonitoringExporter exporter(Project("p"), mock, TestOptions());
  using IT = metrics_sdk::InstrumentType;
  for (auto type : {IT::kCounter, IT::kHistogram, IT::kUpDownCounter,
                    IT::kObservableCounter, IT::kObservableGauge,
                    IT::kObservableUpDownCounter, IT::kGauge}) {
    SCOPED_TRACE("instrument type " + std::to_string(static_cast<int>(type)));
    EXPECT_EQ(exporter.GetAggregationTemporality(type),
              metrics_sdk::AggregationTemporality::kCumulative);
  }
  // With nothing kept and nothing lost, flush and shutdown succeed even with no time at all. The
  // expectation is set further down, so a request sent by any of these three calls would fail the
  // test.
  EXPECT_TRUE(exporter.ForceFlush(std::chrono::microseconds(0)));
  EXPECT_TRUE(exporter.ForceFlush());
  EXPECT_TRUE(exporter.Shutdown(std::chrono::microseconds(0)));

  // Set after the shutdown on purpose: an export must still reach the service then.
  EXPECT_CALL(*mock, CreateTimeSeries).WillOnce(Return(Status{}));
  EXPECT_EQ(exporter.Export(MakeCollection(1)), ExportResult::kSuccess);
  EXPECT_TRUE(exporter.ForceFlush());
}

// A flush tells whether every point handed over since the previous flush
// arrived: a refused point is lost, a kept one must be delivered by the
// flush itself.
TEST(MonitoringExporter, FlushReportsLostDataOnce) {
  auto mock = std::make_shared<StrictMock<MockMetricServiceConnection>>();
  MonitoringExporter exporter(Project("p"), mock, TestOptions());
  testing_util::ScopedLog log;
  EXPECT_CALL(*mock, CreateTimeSeries)
      .WillOnce(Return(Status(StatusCode::kPermissionDenied, "no")))
      .WillOnce(Return(Status{}));
  EXPECT_EQ(exporter.Export(MakeCollection(1)), ExportResult::kFailure);
  EXPECT_EQ(exporter.Export(MakeCollection(1)), ExportResult::kSuccess);
  // False although the latest export succeeded: the point refused before it is lost for good. This
  // flush also clears that record, so the next one, with no new loss, returns true.
  EXPECT_FALSE(exporter.ForceFlush());
  EXPECT_TRUE(exporter.ForceFlush());
}

// --- Points kept after a transient failure -----------------------------------

// The values of a request's time series, in order.
std::vector<std::int64_t> Values(CreateTimeSeriesRequest const& request) {
  std::vector<std::int64_t> values;
  for (auto const& ts : request.time_series()) {
    // Reads the first point of each series, which must hold one; the exporter writes one point per
    // series.
    values.push_back(ts.points(0).value().int64_value());
  }
  return values;
}

// A collection whose point i holds `values[i]`, written at `end_seconds`.
metrics_sdk::ResourceMetrics MakeValues(std::vector<std::int64_t> const& values,
                                        int end_seconds = 2) {
  // The size of `values` sets the number of points, so the index `i` below stays in range. Point i
  // keeps the attribute "i" from there, so two calls of this helper describe the same series: `{1,
  // 2, 3}` and then `{11, 12}` give series 0 and 1 newer values and leave series 2 alone.
  auto data = MakeCollection(static_cast<int>(values.size()));
  auto& md = data.scope_metric_data_[0].metric_data_[0];
  // A later end time makes the points newer than those of an earlier collection; the start time
  // stays at one second, as it does for a running cumulative total.
  md.end_ts =
      opentelemetry::common::SystemTimestamp(std::chrono::seconds(end_seconds));
  for (std::size_t i = 0; i != values.size(); ++i) {
    metrics_sdk::SumPointData point;
    point.value_ = values[i];
    md.point_data_attr_[i].point_data = point;
  }
  return data;
}

// Sorts status codes by what happens to the points: four transient ones keep them, the others lose
// them at once. Each case starts with a new exporter, since kept points and the record of a loss
// would leak into the next case.
TEST(MonitoringExporter, KeepsTheLatestPointsOnlyAfterTransientFailures) {
  struct Case {
    StatusCode code;
    bool kept;
  };
  for (auto const& c : std::vector<Case>{
           {StatusCode::kUnavailable, true},
           {StatusCode::kDeadlineExceeded, true},
           {StatusCode::kResourceExhausted, true},
           {StatusCode::kAborted, true},
           {StatusCode::kInvalidArgument, false},
           {StatusCode::kPermissionDenied, false},
           {StatusCode::kUnauthenticated, false},
           {StatusCode::kInternal, false},
       }) {
    SCOPED_TRACE(StatusCodeToString(c.code));
    auto mock = std::make_shared<StrictMock<MockMetricServiceConnection>>();
    std::vector<CreateTimeSeriesRequest> requests;
    std::vector<RetryMaxAttemptsOption::Type> attempts;
    auto record = [&](Status status) {
      return [&, status](CreateTimeSeriesRequest const& request) {
        requests.push_back(request);
        // The call options are read inside the mock because they are installed for the duration of
        // a call. One attempt per call keeps a retry's back-off from sleeping on the reader's
        // thread.
        attempts.push_back(
            internal::CurrentCallOptions().get<RetryMaxAttemptsOption>());
        return status;
      };
    };
    EXPECT_CALL(*mock, CreateTimeSeries)
        .WillOnce(record(Status(c.code, "failed")))
        .WillRepeatedly(record(Status{}));
    MonitoringExporter exporter(Project("p"), mock, TestOptions());
    testing_util::ScopedLog log;
    EXPECT_NE(exporter.Export(MakeValues({10, 20, 30})),
              ExportResult::kSuccess);
    EXPECT_EQ(exporter.kept_points(), c.kept ? 3U : 0U);
    // The next export sends what was kept, though it has nothing new.
    EXPECT_EQ(exporter.Export(MakeCollection(0)), ExportResult::kSuccess);
    EXPECT_EQ(exporter.kept_points(), 0U);
    EXPECT_EQ(requests.size(), c.kept ? 2U : 1U);
    if (c.kept) {
      // The resent request must match the first byte for byte, so the kept points go out
      // unchanged, with their own timestamps and in their first order.
      EXPECT_EQ(requests[1].SerializeAsString(),
                requests[0].SerializeAsString());
    }
    // Every call makes one attempt.
    EXPECT_THAT(attempts, Contains(1).Times(requests.size()));
    // For a kept point the delivery by the second export settles the matter, so the flush returns
    // true. A refused point was lost in the first export, and the successful second export does
    // not hide that.
    EXPECT_EQ(exporter.ForceFlush(), c.kept);
  }
}

// The first three points are kept. The next export brings newer points for two of these series,
// which must remove their kept points instead of sending both.
TEST(MonitoringExporter, ANewerPointReplacesTheKeptOneOfItsSeries) {
  auto mock = std::make_shared<StrictMock<MockMetricServiceConnection>>();
  std::vector<CreateTimeSeriesRequest> requests;
  EXPECT_CALL(*mock, CreateTimeSeries)
      .WillOnce([&](CreateTimeSeriesRequest const& r) {
        requests.push_back(r);
        return Unavailable();
      })
      .WillRepeatedly([&](CreateTimeSeriesRequest const& r) {
        requests.push_back(r);
        return Status{};
      });
  MonitoringExporter exporter(Project("p"), mock, TestOptions());
  testing_util::ScopedLog log;
  EXPECT_EQ(exporter.Export(MakeValues({1, 2, 3})), ExportResult::kFailure);
  // Series 0 and 1 have newer totals; series 2 only its kept point.
  EXPECT_EQ(exporter.Export(MakeValues({11, 12}, 3)), ExportResult::kSuccess);
  // Three calls: the failed one, then the new points 11 and 12, then the kept point 3 in a request
  // of its own. The kept values 1 and 2 are not sent at all.
  ASSERT_EQ(requests.size(), 3U);
  EXPECT_THAT(Values(requests[1]), ElementsAre(11, 12));
  EXPECT_THAT(Values(requests[2]), ElementsAre(3));
  EXPECT_EQ(exporter.kept_points(), 0U);
  // Points 1 and 2 never arrived, but 11 and 12 carry their totals, so being replaced does not
  // count as a loss.
  EXPECT_TRUE(exporter.ForceFlush());
}

// A resend whose earlier attempt was written before its answer was lost is
// refused as out of order: that is a delivery, not a loss. A first write that
// is refused still is one.
TEST(MonitoringExporter, RefusedRepeatedWriteCountsAsDelivered) {
  auto mock = std::make_shared<StrictMock<MockMetricServiceConnection>>();
  // One answer for each export below: the first leaves the outcome of the write open, the second
  // refuses the resend, and the third refuses a write that had no earlier attempt.
  EXPECT_CALL(*mock, CreateTimeSeries)
      .WillOnce(Return(Status(StatusCode::kDeadlineExceeded, "late")))
      .WillOnce(Return(InvalidArgument()))
      .WillOnce(Return(InvalidArgument()));
  SelfMetrics self;
  MonitoringExporter exporter(
      Project("p"), mock,
      TestOptions().set<otel::ExporterMeterProviderOption>(self.provider()));
  testing_util::ScopedLog log;
  EXPECT_EQ(exporter.Export(MakeValues({1, 2})), ExportResult::kFailure);
  // Takes out the warning of the first export, so that the check after the next one sees just what
  // the resend logs.
  log.ExtractLines();
  EXPECT_EQ(exporter.Export(MakeCollection(0)), ExportResult::kSuccess);
  EXPECT_THAT(log.ExtractLines(), IsEmpty());
  EXPECT_TRUE(exporter.ForceFlush());

  EXPECT_EQ(exporter.Export(MakeValues({3})),
            ExportResult::kFailureInvalidArgument);
  EXPECT_THAT(log.ExtractLines(),
              ElementsAre(HasSubstr("status=INVALID_ARGUMENT")));
  EXPECT_FALSE(exporter.ForceFlush());

  // Each point is counted once, when its fate is known.
  self.Collect();
  auto const exported = "otel.sdk.exporter.metric_data_point.exported";
  // Points 1 and 2 count as exported without an error, once the resend has settled them; the
  // deadline failure before it adds nothing of its own. Point 3 is the single one with an error,
  // which gives 2 + 1 = 3.
  EXPECT_EQ(self.Sum(exported, {{"error.type", SelfMetrics::kAbsent}}), 2);
  EXPECT_EQ(self.Sum(exported, {{"error.type", "INVALID_ARGUMENT"}}), 1);
  EXPECT_EQ(self.Sum(exported), 3);
  EXPECT_EQ(self.Sum("otel.sdk.exporter.metric_data_point.inflight"), 0);
}

TEST(MonitoringExporter, ByteBoundDropsTheOldestKeptPointsOncePerOutage) {
  auto mock = std::make_shared<StrictMock<MockMetricServiceConnection>>();
  std::vector<CreateTimeSeriesRequest> requests;
  EXPECT_CALL(*mock, CreateTimeSeries)
      .WillRepeatedly([&](CreateTimeSeriesRequest const& r) {
        requests.push_back(r);
        return Unavailable();
      });
  SelfMetrics self;
  // Room for about two of the three kept points.
  MonitoringExporter probe(Project("p"), mock, TestOptions());
  testing_util::ScopedLog log;
  probe.Export(MakeValues({1}));
  auto const one = probe.kept_bytes();
  ASSERT_GT(one, 0U);
  MonitoringExporter exporter(
      Project("p"), mock,
      TestOptions()
          .set<KeptPointsMaxBytesOption>(2 * one + one / 2)
          .set<otel::ExporterMeterProviderOption>(self.provider()));
  // The probe shares the mock and the log with the exporter under test, so its line and its
  // request are removed first.
  log.ExtractLines();
  requests.clear();

  // Series 0, 1 and 2 each keep one point; the oldest leaves. The points of
  // one request are kept in order, so series 0 is the oldest.
  EXPECT_EQ(exporter.Export(MakeValues({1, 2, 3})), ExportResult::kFailure);
  EXPECT_EQ(exporter.kept_points(), 2U);
  EXPECT_LE(exporter.kept_bytes(), 2 * one + one / 2);
  auto lines = log.ExtractLines();
  EXPECT_THAT(lines,
              Contains(HasSubstr("dropped 1 kept point(s), the oldest")));
  // The same outage drops again without a warning.
  EXPECT_EQ(exporter.Export(MakeValues({4, 5, 6, 7}, 3)),
            ExportResult::kFailure);
  EXPECT_THAT(log.ExtractLines(), Not(Contains(HasSubstr("dropped"))));
  // No request follows the one with the new points, even though two points were kept before: their
  // series 1 and 2 have newer values in that same request.
  ASSERT_FALSE(requests.empty());
  EXPECT_THAT(Values(requests.back()), ElementsAre(4, 5, 6, 7));
  // The service still fails, so the two points stay kept and the metrics below can see them. The
  // points dropped earlier would make this flush false in any case.
  EXPECT_FALSE(exporter.ForceFlush(std::chrono::milliseconds(100)));

  self.Collect();
  auto const exported = "otel.sdk.exporter.metric_data_point.exported";
  // 1 dropped, 2 replaced by newer points, then 2 more dropped of the 4
  // kept.
  EXPECT_EQ(self.Sum(exported, {{"error.type", kErrorBufferFull}}), 3);
  EXPECT_EQ(self.Sum(exported, {{"error.type", kErrorSuperseded}}), 2);
  // The kept points show as the exporter's buffer.
  EXPECT_EQ(self.Sum("wendax.exporter.buffer.items"), 2);
  EXPECT_GT(self.Sum("wendax.exporter.buffer.bytes"), 0);
  // A kept point counts as buffered and not as in flight, so this is zero while the buffer holds
  // two.
  EXPECT_EQ(self.Sum("otel.sdk.exporter.metric_data_point.inflight"), 0);
}

TEST(MonitoringExporter, FlushAndShutdownSendTheKeptPoints) {
  auto mock = std::make_shared<StrictMock<MockMetricServiceConnection>>();
  std::atomic<bool> up{false};
  EXPECT_CALL(*mock, CreateTimeSeries)
      .WillRepeatedly([&](CreateTimeSeriesRequest const&) {
        return up ? Status{} : Unavailable();
      });
  testing_util::ScopedLog log;
  {
    MonitoringExporter exporter(Project("p"), mock, TestOptions());
    exporter.Export(MakeValues({1, 2}));
    // A flush that cannot deliver returns false but keeps the points and does not mark them as
    // lost. Otherwise the second flush could not return true after the service is up again.
    EXPECT_FALSE(exporter.ForceFlush(std::chrono::seconds(1)));
    EXPECT_EQ(exporter.kept_points(), 2U);
    up = true;
    EXPECT_TRUE(exporter.ForceFlush(std::chrono::seconds(1)));
    EXPECT_EQ(exporter.kept_points(), 0U);
  }
  up = false;
  {
    MonitoringExporter exporter(Project("p"), mock, TestOptions());
    exporter.Export(MakeValues({1, 2}));
    log.ExtractLines();
    // Shutdown makes one last attempt and then gives the points up, unlike a flush. Hence two
    // lines, one for the failed request and one that sums up the loss, and no kept points
    // afterwards.
    EXPECT_FALSE(exporter.Shutdown(std::chrono::seconds(1)));
    EXPECT_THAT(log.ExtractLines(),
                ElementsAre(HasSubstr("Export failed"),
                            HasSubstr("shut down with 2 kept point(s) "
                                      "undelivered (the service answered "
                                      "UNAVAILABLE); they are lost")));
    EXPECT_EQ(exporter.kept_points(), 0U);
  }
}

// `Export` is `noexcept`, so an exception that left it would end the process. Here the user's
// formatter throws while a point is converted; the export must turn that into a failure, and no
// request may be sent.
TEST(MonitoringExporter, ExceptionsDoNotEscapeExport) {
  auto mock = std::make_shared<StrictMock<MockMetricServiceConnection>>();
  MonitoringExporter exporter(Project("p"), mock,
                              Options{}.set<otel::MetricNameFormatterOption>(
                                  [](std::string) -> std::string {
                                    throw std::runtime_error("boom");
                                  }));
  EXPECT_EQ(exporter.Export(MakeCollection(1)), ExportResult::kFailure);
}

// Breaks the constructor's precondition that the function must not be empty. The exporter then has
// no destination for its points: it must fail with a warning and send nothing.
TEST(MonitoringExporter, NeitherProjectNorDynamicResourceFunction) {
  auto mock = std::make_shared<StrictMock<MockMetricServiceConnection>>();
  MonitoringExporter exporter(mock, DynamicResourceFn{}, ResourceFilterFn{},
                              TestOptions());
  testing_util::ScopedLog log;
  EXPECT_EQ(exporter.Export(MakeCollection(1)), ExportResult::kFailure);
  EXPECT_THAT(log.ExtractRecords(),
              ElementsAre(AllOf(
                  Field(&LogRecord::severity, Severity::kWarning),
                  Field(&LogRecord::message,
                        HasSubstr("Metricvault Export failed with status=")))));
}

// --- Streaming, bad points, request budget and deadline ----------------------

TEST(MonitoringExporter, SendsEachRequestAsSoonAsItIsFull) {
  // The dynamic-resource function runs once per point as the collection is
  // converted, so it tells how far the conversion had got at every send.
  int converted = 0;
  std::vector<int> converted_at_send;
  auto mock = std::make_shared<StrictMock<MockMetricServiceConnection>>();
  EXPECT_CALL(*mock, CreateTimeSeries)
      .Times(3)
      .WillRepeatedly([&](CreateTimeSeriesRequest const&) {
        converted_at_send.push_back(converted);
        return Status{};
      });
  MonitoringExporter exporter(
      mock,
      [&](metrics_sdk::PointDataAttributes const&) {
        ++converted;
        return std::make_pair(std::string("p"),
                              wendax::api::MonitoredResource{});
      },
      ResourceFilterFn{}, TestOptions());
  EXPECT_EQ(exporter.Export(MakeCollection(450)), ExportResult::kSuccess);
  // A request is full at 200 series, which shows when the next point finds no room. So the first
  // send happens with 201 points converted, the second with 401, and the last after all 450. An
  // exporter that converted everything first would show 450 three times.
  EXPECT_THAT(converted_at_send, ElementsAre(201, 401, 450));
}

// A consistent histogram: two bounds make three buckets, and their counts 1 + 2 + 3 add up to the
// count of 6. The test cases start from this and change one property, so a point that is dropped
// is dropped for that property.
metrics_sdk::HistogramPointData GoodHistogram() {
  metrics_sdk::HistogramPointData h;
  h.boundaries_ = {1.0, 10.0};
  h.counts_ = {1, 2, 3};
  h.count_ = 6;
  h.sum_ = 30.0;
  return h;
}

// A collection of one histogram metric: 199 good points with the attribute
// "i", and `bad` after the first of them.
metrics_sdk::ResourceMetrics MakeHistograms(
    std::vector<metrics_sdk::HistogramPointData> const& bad) {
  metrics_sdk::MetricData md;
  md.instrument_descriptor = metrics_sdk::InstrumentDescriptor{
      "latency", "", "ms", metrics_sdk::InstrumentType::kHistogram,
      metrics_sdk::InstrumentValueType::kDouble};
  md.start_ts = opentelemetry::common::SystemTimestamp(std::chrono::seconds(1));
  md.end_ts = opentelemetry::common::SystemTimestamp(std::chrono::seconds(2));
  // 199 good points leave room for exactly one more in a request of 200, so a single extra point
  // must not cause a second request.
  for (int i = 0; i != 199; ++i) {
    md.point_data_attr_.push_back(
        {OrderedAttributeMap{{"i", std::int64_t{i}}}, GoodHistogram()});
    // The bad points go between good point 0 and good point 1, so the test fails if a bad point
    // ends the conversion of those after it.
    if (i != 0) continue;
    for (auto const& h : bad) {
      md.point_data_attr_.push_back(
          {OrderedAttributeMap{{"i", std::string("bad")}}, h});
    }
  }
  metrics_sdk::ResourceMetrics data;
  data.scope_metric_data_.push_back(metrics_sdk::ScopeMetrics{
      nullptr, std::vector<metrics_sdk::MetricData>{std::move(md)}});
  return data;
}

TEST(MonitoringExporter, PointsTheServiceWouldRejectAreDroppedOneByOne) {
  auto const inf = std::numeric_limits<double>::infinity();
  auto const nan = std::numeric_limits<double>::quiet_NaN();
  // The addition is done on the unsigned type, where the largest signed value plus one is
  // representable; in the signed type it would overflow.
  auto const beyond_int64 =
      static_cast<std::uint64_t>((std::numeric_limits<std::int64_t>::max)()) +
      1;
  auto with = [](auto change) {
    auto h = GoodHistogram();
    change(h);
    return h;
  };
  using H = metrics_sdk::HistogramPointData;
  struct Case {
    std::string name;
    H histogram;
    std::string reason;
  };
  // Each case breaks one rule. The two cases with a wrong number of buckets, {1, 5} and {1, 2, 3,
  // 0}, still add up to 6, so it is the number of counts that fails: two bounds need three. The
  // repeated bound shows that bounds must strictly increase, not merely stay in order.
  std::vector<Case> const cases = {
      {"NaN sum", with([&](H& h) { h.sum_ = nan; }), "NaN or infinite sum"},
      {"infinite sum", with([&](H& h) { h.sum_ = -inf; }),
       "NaN or infinite sum"},
      {"NaN bound", with([&](H& h) { h.boundaries_ = {1.0, nan}; }),
       "NaN or infinite bucket bound"},
      {"infinite bound", with([&](H& h) { h.boundaries_ = {1.0, inf}; }),
       "NaN or infinite bucket bound"},
      {"bounds out of order", with([](H& h) { h.boundaries_ = {10.0, 1.0}; }),
       "bucket bounds that do not increase"},
      {"repeated bound", with([](H& h) { h.boundaries_ = {1.0, 1.0}; }),
       "bucket bounds that do not increase"},
      {"too few bucket counts", with([](H& h) { h.counts_ = {1, 5}; }),
       "bucket counts that do not match the bounds"},
      {"too many bucket counts", with([](H& h) { h.counts_ = {1, 2, 3, 0}; }),
       "bucket counts that do not match the bounds"},
      {"count beyond int64", with([&](H& h) { h.count_ = beyond_int64; }),
       "count beyond the signed 64-bit range"},
      {"bucket count beyond int64",
       with([&](H& h) { h.counts_ = {1, beyond_int64, 3}; }),
       "bucket count beyond the signed 64-bit range"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE("case: " + c.name);
    auto mock = std::make_shared<StrictMock<MockMetricServiceConnection>>();
    EXPECT_CALL(*mock, CreateTimeSeries)
        .WillOnce([](CreateTimeSeriesRequest const& request) {
          EXPECT_EQ(request.time_series_size(), 199);
          for (auto const& ts : request.time_series()) {
            EXPECT_NE(ts.metric().labels().at("i"), "bad");
          }
          return Status{};
        });
    MonitoringExporter exporter(Project("p"), mock, TestOptions());
    testing_util::ScopedLog log;
    // The request itself succeeds, but a dropped point still makes the export fail as an invalid
    // argument, the result for data that another attempt would not help.
    EXPECT_EQ(exporter.Export(MakeHistograms({c.histogram})),
              ExportResult::kFailureInvalidArgument);
    EXPECT_THAT(
        log.ExtractRecords(),
        ElementsAre(AllOf(
            Field(&LogRecord::severity, Severity::kWarning),
            Field(&LogRecord::message,
                  AllOf(HasSubstr("dropped 1 time series"),
                        HasSubstr("test/latency"), HasSubstr(c.reason))))));
  }

  // Several bad points of one collection: one warning that counts them all.
  std::vector<H> all;
  // Together 199 good and 10 bad points, more than 200 in total. One request is still expected,
  // because a dropped point takes no place in it.
  for (auto const& c : cases) all.push_back(c.histogram);
  auto mock = std::make_shared<StrictMock<MockMetricServiceConnection>>();
  EXPECT_CALL(*mock, CreateTimeSeries)
      .WillOnce([](CreateTimeSeriesRequest const& request) {
        EXPECT_EQ(request.time_series_size(), 199);
        return Status{};
      });
  MonitoringExporter exporter(Project("p"), mock, TestOptions());
  testing_util::ScopedLog log;
  EXPECT_EQ(exporter.Export(MakeHistograms(all)),
            ExportResult::kFailureInvalidArgument);
  EXPECT_THAT(
      log.ExtractRecords(),
      ElementsAre(Field(&LogRecord::message,
                        HasSubstr("dropped " + std::to_string(cases.size()) +
                                  " time series"))));
}

// The counterpart of the test above: values at the edge of each rule that must pass without a
// warning. All 200 points fit in one request.
TEST(MonitoringExporter, HistogramsTheServiceAcceptsAreSent) {
  using H = metrics_sdk::HistogramPointData;
  auto with = [](auto change) {
    auto h = GoodHistogram();
    change(h);
    return h;
  };
  // Without bounds there is one bucket, so one count is right. The largest count is one below the
  // value that the previous test expects to be dropped; it does not match the sum of the buckets,
  // which is not a reason to drop the point.
  std::vector<std::pair<std::string, H>> const cases = {
      // Without points the mean is never computed, so the sum is not sent.
      {"empty with NaN sum", with([](H& h) {
         h.count_ = 0;
         h.counts_ = {0, 0, 0};
         h.sum_ = std::numeric_limits<double>::quiet_NaN();
       })},
      {"no boundaries", with([](H& h) {
         h.boundaries_.clear();
         h.counts_ = {6};
       })},
      {"largest count", with([](H& h) {
         h.count_ = static_cast<std::uint64_t>(
             (std::numeric_limits<std::int64_t>::max)());
       })},
  };
  for (auto const& [name, histogram] : cases) {
    SCOPED_TRACE("case: " + name);
    auto mock = std::make_shared<StrictMock<MockMetricServiceConnection>>();
    EXPECT_CALL(*mock, CreateTimeSeries)
        .WillOnce([](CreateTimeSeriesRequest const& request) {
          EXPECT_EQ(request.time_series_size(), 200);
          return Status{};
        });
    MonitoringExporter exporter(Project("p"), mock, TestOptions());
    testing_util::ScopedLog log;
    EXPECT_EQ(exporter.Export(MakeHistograms({histogram})),
              ExportResult::kSuccess);
    EXPECT_THAT(log.ExtractLines(), IsEmpty());
  }
}

TEST(MonitoringExporter, RequestsStayWithinTheByteBudget) {
  // Point i of the collection carries a label of i % 7 * 100 bytes, and one
  // point a label that alone exceeds the budget.
  constexpr std::size_t kBudget = 4000;
  auto data = MakeCollection(450);
  auto& points = data.scope_metric_data_[0].metric_data_[0].point_data_attr_;
  // The label lengths run from 0 to 600 bytes and repeat every seven points. They average about
  // 300 bytes, so a request reaches 4000 bytes long before it has 200 series, and requests end
  // after varying numbers of points.
  for (std::size_t i = 0; i != points.size(); ++i) {
    points[i].attributes.SetAttribute("pad", std::string(i % 7 * 100, 'x'));
  }
  // The label alone is as large as the budget, so this series cannot fit even in a request of its
  // own and has to be dropped.
  points[300].attributes.SetAttribute("pad", std::string(kBudget, 'x'));

  auto mock = std::make_shared<StrictMock<MockMetricServiceConnection>>();
  std::vector<std::string> received;
  EXPECT_CALL(*mock, CreateTimeSeries)
      .WillRepeatedly([&](CreateTimeSeriesRequest const& request) {
        // Measures the whole request, so the project name and the framing of the series count
        // against the budget too, not just the series themselves.
        EXPECT_LE(request.ByteSizeLong(), kBudget);
        EXPECT_LE(request.time_series_size(), 200);
        for (auto const& ts : request.time_series()) {
          received.push_back(ts.metric().labels().at("i"));
        }
        return Status{};
      });
  MonitoringExporter exporter(
      Project("p"), mock, TestOptions().set<MaxRequestBytesOption>(kBudget));
  testing_util::ScopedLog log;
  EXPECT_EQ(exporter.Export(data), ExportResult::kFailureInvalidArgument);

  // Comparing the full ordered list shows that no point but 300 is missing, that none is sent
  // twice where one request ends and the next begins, and that the order is kept.
  std::vector<std::string> expected;
  for (int i = 0; i != 450; ++i) {
    if (i != 300) expected.push_back(std::to_string(i));
  }
  EXPECT_EQ(received, expected);
  EXPECT_THAT(log.ExtractRecords(),
              ElementsAre(Field(
                  &LogRecord::message,
                  AllOf(HasSubstr("dropped 1 time series"),
                        HasSubstr("larger than the request byte budget")))));
}

// When every point is dropped, no request is sent; the export fails as the
// trace exporter's does when it drops every span.
TEST(MonitoringExporter, CollectionWithEveryPointDroppedSendsNothing) {
  auto data = MakeCollection(3);
  auto mock = std::make_shared<StrictMock<MockMetricServiceConnection>>();
  EXPECT_CALL(*mock, CreateTimeSeries).Times(0);
  // Ten bytes cannot hold any of the series: the name "projects/p" alone has ten characters. The
  // three drops share one warning.
  MonitoringExporter exporter(Project("p"), mock,
                              TestOptions().set<MaxRequestBytesOption>(10));
  testing_util::ScopedLog log;
  EXPECT_EQ(exporter.Export(data), ExportResult::kFailureInvalidArgument);
  EXPECT_THAT(log.ExtractLines(),
              ElementsAre(HasSubstr("dropped 3 time series")));
}

// A monitoring service that answers nothing until the test releases it.
class SilentMetricService final
    : public wendax::monitoring::v3::MetricService::Service {
 public:
  grpc::Status CreateTimeSeries(grpc::ServerContext*,
                                CreateTimeSeriesRequest const*,
                                google::protobuf::Empty*) override {
    // Counted before the wait, so `calls` includes a call that is still blocked.
    ++calls_;
    gate_.Wait();
    return grpc::Status::OK;
  }

  int calls() const { return calls_.load(); }
  void Release() { gate_.Open(); }

 private:
  // Atomic because the server's threads add to it while the test's thread reads it.
  std::atomic<int> calls_{0};
  internal::TestGate gate_;
};

TEST(MonitoringExporter, SilentServiceCostsOneCallTimeoutPerExport) {
  using std::chrono::milliseconds;
  auto const timeout = milliseconds(1000);
  // Declared before the server, so it is destroyed after it: the server calls into this object.
  SilentMetricService service;
  internal::TestGrpcServer server(&service);
  // The timeout is set on the connection and not in the exporter's options, so this also covers
  // the fallback to the connection's value.
  auto connection = monitoring_v3::MakeMetricServiceConnection(
      server.ClientOptions().set<CallTimeoutOption>(timeout));
  MonitoringExporter exporter(Project("p"), connection, TestOptions());

  testing_util::ScopedLog log;
  auto const start = std::chrono::steady_clock::now();
  // Three requests' worth: before, each waited for a timeout of its own.
  EXPECT_EQ(exporter.Export(MakeCollection(450)), ExportResult::kFailure);
  auto const elapsed = std::chrono::steady_clock::now() - start;
  // Opens the gate once the time is taken; the handler would otherwise still be waiting in it when
  // the server is torn down.
  service.Release();

  // The export should take about 1000 ms. The limits of 500 and 2000 ms leave room for a slow
  // machine, yet a timeout per request would take about 3000 ms and fail.
  EXPECT_THAT(elapsed, Ge(timeout / 2));
  EXPECT_THAT(elapsed, Lt(2 * timeout));
  // The first request uses up the shared deadline, so the second and third are not even started.
  EXPECT_EQ(service.calls(), 1);
  EXPECT_THAT(
      log.ExtractLines(),
      ElementsAre(HasSubstr("DEADLINE_EXCEEDED"),
                  AllOf(HasSubstr("Metricvault Export failed with status="),
                        HasSubstr("250 of 450 time series were not sent"))));
  // Both groups are kept: the 200 series of the request that timed out and the 250 that were not
  // sent.
  EXPECT_EQ(exporter.kept_points(), 450U);
}

TEST(MonitoringExporter, RequestsShareTheExportersCallTimeout) {
  using std::chrono::milliseconds;
  // The connection sees each call's timeout as the client installs it; the
  // service takes `latency` to answer.
  auto const latency = milliseconds(100);
  std::vector<milliseconds> timeouts;
  auto mock = std::make_shared<StrictMock<MockMetricServiceConnection>>();
  EXPECT_CALL(*mock, CreateTimeSeries)
      .Times(3)
      .WillRepeatedly([&](CreateTimeSeriesRequest const&) {
        timeouts.push_back(
            internal::CurrentCallOptions().get<CallTimeoutOption>());
        std::this_thread::sleep_for(latency);
        return Status{};
      });
  // The exporter's own call timeout wins over the connection's (30 s).
  auto const timeout = milliseconds(20000);
  MonitoringExporter exporter(Project("p"), mock,
                              TestOptions().set<CallTimeoutOption>(timeout));
  EXPECT_EQ(exporter.Export(MakeCollection(450)), ExportResult::kSuccess);

  // Later requests get what is left of the same deadline, not a fresh one.
  ASSERT_EQ(timeouts.size(), 3);
  // The lower limit of half the timeout allows for time spent on conversion before the first call.
  // Each call then sleeps for at least 100 ms, so if the first gets 20000 ms, the second gets at
  // most 19900 and the third at most 19800.
  EXPECT_THAT(timeouts[0], AllOf(Le(timeout), Ge(timeout / 2)));
  EXPECT_THAT(timeouts[1], Le(timeouts[0] - latency));
  EXPECT_THAT(timeouts[2], Le(timeouts[1] - latency));
}

// --- Options and factories ---------------------------------------------------

TEST(DefaultOptions, Formatter) {
  auto const defaulted = DefaultOptions(Options{});
  ASSERT_TRUE(defaulted.has<otel::MetricNameFormatterOption>());
  auto const& formatter = defaulted.get<otel::MetricNameFormatterOption>();
  EXPECT_EQ(formatter("my.metric/Name-1"),
            "workload.wendax.cloud/my.metric/Name-1");
  EXPECT_EQ(formatter(""), "workload.wendax.cloud/");

  auto const kept = DefaultOptions(TestOptions());
  EXPECT_EQ(kept.get<otel::MetricNameFormatterOption>()("x"), "test/x");

  // Only an absent formatter is filled in; other options are left alone.
  auto const others =
      DefaultOptions(Options{}.set<otel::ServiceTimeSeriesOption>(true));
  EXPECT_TRUE(others.get<otel::ServiceTimeSeriesOption>());
  EXPECT_FALSE(others.has<otel::MonitoredResourceOption>());
  EXPECT_FALSE(others.has<ResourceFilterDataFnOption>());
}

TEST(MakeResourceFilterFn, Cases) {
  OrderedAttributeMap const attributes{{"a", "x"}};
  // No option and an empty set both give an empty function, so a caller can test the function
  // itself to see whether there is anything to filter.
  EXPECT_FALSE(MakeResourceFilterFn(Options{}));
  EXPECT_FALSE(
      MakeResourceFilterFn(Options{}.set<ResourceFilterDataFnOption>({})));
  auto filter = MakeResourceFilterFn(
      Options{}.set<ResourceFilterDataFnOption>({"a", "service_name"}));
  ASSERT_TRUE(filter);
  // The key alone decides: "a" is rejected even though the attributes passed with it are empty.
  EXPECT_TRUE(filter("a", OrderedAttributeMap{}));
  EXPECT_TRUE(filter("service_name", attributes));
  EXPECT_FALSE(filter("b", attributes));
  // Keys are compared in their sanitised form, so the set's "service_name" does not match the
  // attribute name with a dot.
  EXPECT_FALSE(filter("service.name", attributes));
}

TEST(MakeDynamicResourceFn, Cases) {
  wendax::api::MonitoredResource given;
  given.set_type("given");
  // The point names another project on purpose; the function made below must ignore that and
  // return the fixed one.
  metrics_sdk::PointDataAttributes const point{
      OrderedAttributeMap{{"project", "elsewhere"}},
      metrics_sdk::SumPointData{}};

  // Without the option the result is empty even though a project and a resource are given, which
  // leaves the exporter in its fixed-project mode.
  EXPECT_FALSE(MakeDynamicResourceFn(Options{}, Project("p"), given));

  auto const with_option = Options{}.set<ResourceFilterDataFnOption>({});
  auto fn = MakeDynamicResourceFn(with_option, Project("p"), std::nullopt);
  ASSERT_TRUE(fn);
  auto result = fn(point);
  EXPECT_EQ(result.first, "p");
  // With no monitored resource the function returns an empty one; nothing is derived from the
  // point.
  EXPECT_EQ(result.second.type(), "");
  EXPECT_TRUE(result.second.labels().empty());

  fn = MakeDynamicResourceFn(with_option, Project("p"), given);
  ASSERT_TRUE(fn);
  result = fn(point);
  EXPECT_EQ(result.first, "p");
  EXPECT_EQ(result.second.type(), "given");
}

// Shows that the factory hands on all its arguments: the resource function sets the project and
// resource, the filter removes "i", and the option selects the service method. The options hold no
// formatter, so the metric type also proves that the default one was filled in.
TEST(MakeMonitoringExporter, InternalFactoryWithConnection) {
  auto mock = std::make_shared<StrictMock<MockMetricServiceConnection>>();
  EXPECT_CALL(*mock, CreateServiceTimeSeries)
      .WillOnce([](CreateTimeSeriesRequest const& request) {
        EXPECT_EQ(request.name(), "projects/a");
        EXPECT_EQ(request.time_series(0).metric().type(),
                  "workload.wendax.cloud/metric");
        EXPECT_EQ(request.time_series(0).metric().labels().count("i"), 0);
        EXPECT_EQ(request.time_series(0).resource().type(), "resource-of-a");
        return Status{};
      });
  auto exporter = MakeMonitoringExporter(
      ByProjectAttribute(),
      [](std::string const& key, OrderedAttributeMap const&) {
        return key == "i";
      },
      mock, Options{}.set<otel::ServiceTimeSeriesOption>(true));
  ASSERT_NE(exporter, nullptr);
  EXPECT_EQ(exporter->Export(MakeCollection(1, nullptr, {"a"})),
            ExportResult::kSuccess);
}

TEST(MakeMonitoringExporter, InternalFactoryWithoutConnection) {
  // The connection is made but never used: an empty collection sends nothing.
  auto exporter = MakeMonitoringExporter(ByProjectAttribute(),
                                         ResourceFilterFn{}, Options{});
  ASSERT_NE(exporter, nullptr);
  // `MakeCollection(0)` holds a metric without points, which takes the path that skips the export
  // and counts as a success.
  EXPECT_EQ(exporter->Export(MakeCollection(0)), ExportResult::kSuccess);
}

}  // namespace
}  // namespace otel_internal
WENDAX_CLOUD_INLINE_NAMESPACE_END
}  // namespace cloud
}  // namespace wendax
