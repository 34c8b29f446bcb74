// Tests of the monitoring exporter through OpenTelemetry's metric reader and a
// real in-process monitoring service.
#include "wendax/cloud/opentelemetry/monitoring_exporter.h"
#include <gmock/gmock.h>
#include <google/protobuf/util/message_differencer.h>
#include <grpcpp/grpcpp.h>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <vector>
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "opentelemetry/context/context.h"
#include "opentelemetry/metrics/async_instruments.h"
#include "opentelemetry/metrics/observer_result.h"
#include "opentelemetry/metrics/sync_instruments.h"
#include "opentelemetry/sdk/metrics/aggregation/aggregation_config.h"
#include "opentelemetry/sdk/metrics/export/periodic_exporting_metric_reader.h"
#include "opentelemetry/sdk/metrics/meter_provider.h"
#include "opentelemetry/sdk/metrics/view/instrument_selector_factory.h"
#include "opentelemetry/sdk/metrics/view/meter_selector_factory.h"
#include "opentelemetry/sdk/metrics/view/view_factory.h"
#include "opentelemetry/sdk/metrics/view/view_registry.h"
#include "opentelemetry/sdk/resource/resource.h"
#include "wendax/cloud/common_options.h"
#include "wendax/cloud/grpc_options.h"
#include "wendax/cloud/internal/time_utils.h"
#include "wendax/cloud/monitoring/v3/metric_connection.h"
#include "wendax/cloud/monitoring/v3/mocks/mock_metric_connection.h"
#include "wendax/cloud/opentelemetry/internal/monitoring_exporter.h"
#include "wendax/cloud/testing_util/scoped_environment.h"
#include "wendax/monitoring/v3/metric_service.grpc.pb.h"

namespace wendax {
namespace cloud {
// Drives the exporter made by the public factories in two ways. The SDK tests record with real
// instruments into a meter provider, whose periodic reader exports over gRPC to a server in this
// process, and then compare what that server recorded. The factory tests pass a collection of one
// point straight to `Export`, over a mock connection or over one the factory makes from options
// and environment variables. The server stores requests under a lock, and the tests read copies of
// them after a flush or an export has returned.
WENDAX_CLOUD_INLINE_NAMESPACE_BEGIN
namespace otel {
namespace {

namespace metrics_api = ::opentelemetry::metrics;
namespace metrics_sdk = ::opentelemetry::sdk::metrics;
using ::opentelemetry::sdk::common::AttributeMap;
using ::opentelemetry::sdk::common::ExportResult;
using ::opentelemetry::sdk::resource::Resource;
using ::testing::ElementsAre;
using ::testing::Pair;
using ::testing::Return;
using ::testing::StrictMock;
using ::testing::UnorderedElementsAre;
using ::wendax::api::MetricDescriptor;
using ::wendax::cloud::monitoring_v3_mocks::MockMetricServiceConnection;
using ::wendax::monitoring::v3::CreateTimeSeriesRequest;
using ::wendax::monitoring::v3::TimeSeries;

// An in-process monitoring service that records every request it receives.
class RecordingMetricService final
    : public wendax::monitoring::v3::MetricService::Service {
 public:
  // Both methods take the same request message, so the method name is stored to tell which one was
  // called.
  struct Received {
    std::string method;
    CreateTimeSeriesRequest request;
  };

  grpc::Status CreateTimeSeries(grpc::ServerContext*,
                                CreateTimeSeriesRequest const* request,
                                google::protobuf::Empty*) override {
    Record("CreateTimeSeries", *request);
    return grpc::Status::OK;
  }
  grpc::Status CreateServiceTimeSeries(grpc::ServerContext*,
                                       CreateTimeSeriesRequest const* request,
                                       google::protobuf::Empty*) override {
    Record("CreateServiceTimeSeries", *request);
    return grpc::Status::OK;
  }

  // Every request received so far, oldest first.
  std::vector<Received> Requests() {
    // The copy is made under the lock, so the caller can inspect it while further requests arrive.
    std::lock_guard<std::mutex> lk(mu_);
    return received_;
  }

 private:
  // Runs on gRPC's server threads, possibly at the same time as `Requests` on the test's thread.
  // The request is copied because the message does not outlive the call.
  void Record(std::string method, CreateTimeSeriesRequest const& request) {
    std::lock_guard<std::mutex> lk(mu_);
    received_.push_back({std::move(method), request});
  }

  // Guards `received_`.
  std::mutex mu_;
  std::vector<Received> received_;
};

// Runs the recording service on a local port for as long as the object lives.
class MetricServiceServer {
 public:
  MetricServiceServer() {
    grpc::ServerBuilder builder;
    // Port 0 lets the system choose a free port, so tests running side by side do not collide. The
    // chosen number is written to `port_` when the server starts, so `endpoint` and `Connect` work
    // only after the constructor.
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(),
                             &port_);
    builder.RegisterService(&service_);
    server_ = builder.BuildAndStart();
  }
  // Stops serving before any member is destroyed.
  ~MetricServiceServer() { server_->Shutdown(); }

  // Each call makes a new connection. Its insecure credentials must match those of the listening
  // port.
  std::shared_ptr<monitoring_v3::MetricServiceConnection> Connect() const {
    return monitoring_v3::MakeMetricServiceConnection(
        Options{}
            .set<EndpointOption>("127.0.0.1:" + std::to_string(port_))
            .set<GrpcCredentialOption>(grpc::InsecureChannelCredentials()));
  }
  std::string endpoint() const { return "127.0.0.1:" + std::to_string(port_); }
  RecordingMetricService& service() { return service_; }

 private:
  // Declared before `server_` and so destroyed after it: the gRPC server keeps only a pointer to
  // the registered service.
  RecordingMetricService service_;
  int port_ = 0;
  std::unique_ptr<grpc::Server> server_;
};

// The SDK calls this at each collection. The result is a variant of observers by value type; `get`
// for the double one fits only a gauge created as a double gauge.
void ObserveTemperature(metrics_api::ObserverResult result, void*) {
  using DoubleObserver =
      opentelemetry::nostd::shared_ptr<metrics_api::ObserverResultT<double>>;
  opentelemetry::nostd::get<DoubleObserver>(result)->Observe(
      21.5, {{"room", "kitchen"}});
}

// Copies the unordered protobuf map into an ordered one, which can be compared as a whole and
// prints in a stable order.
std::map<std::string, std::string> Labels(
    google::protobuf::Map<std::string, std::string> const& labels) {
  return {labels.begin(), labels.end()};
}

// Runs a real SDK pipeline (meter provider, periodic reader) into an exporter
// made by `MakeMonitoringExporter`, records with four instruments, flushes
// once and returns what the service received.
class SdkPipeline {
 public:
  SdkPipeline(MetricServiceServer& server, Options options)
      : service_(server.service()) {
    // These three attributes appear twice in the expected series: in the labels of the monitored
    // resource and as `service_*` metric labels.
    auto resource =
        Resource::Create(AttributeMap{{"service.name", "svc"},
                                      {"service.namespace", "ns"},
                                      {"service.instance.id", "inst"}});
    provider_ = std::make_shared<metrics_sdk::MeterProvider>(
        std::make_unique<metrics_sdk::ViewRegistry>(), resource);
    auto histogram_config =
        std::make_shared<metrics_sdk::HistogramAggregationConfig>();
    // Three bounds make four buckets, the last one for values above 10.
    histogram_config->boundaries_ = {1.0, 5.0, 10.0};
    // The selectors match instrument type, name and unit, and the meter's name and version. They
    // must equal what `RecordAndFlush` uses; otherwise the view does not apply and the histogram
    // has the SDK's default bounds.
    provider_->AddView(
        metrics_sdk::InstrumentSelectorFactory::Create(
            metrics_sdk::InstrumentType::kHistogram, "latency", "ms"),
        metrics_sdk::MeterSelectorFactory::Create("test-scope", "1.0", ""),
        metrics_sdk::ViewFactory::Create(
            "latency", "", "ms", metrics_sdk::AggregationType::kHistogram,
            histogram_config));

    // A long interval, so that no timed collection runs. The reader's thread
    // still collects once as it starts, which may fall in the middle of the
    // recording below and send part of the values in a request of its own.
    metrics_sdk::PeriodicExportingMetricReaderOptions reader_options;
    reader_options.export_interval_millis = std::chrono::hours(1);
    reader_options.export_timeout_millis = std::chrono::seconds(30);
    // The provider shares the reader and the reader owns the exporter, so the whole chain lives as
    // long as `provider_`.
    provider_->AddMetricReader(
        std::make_shared<metrics_sdk::PeriodicExportingMetricReader>(
            MakeMonitoringExporter(Project("test-project"), server.Connect(),
                                   std::move(options)),
            reader_options));
  }

  struct Flushed {
    bool ok;  // the SDK reports the flush as successful
    // What the service held when ForceFlush returned: the flush exports
    // synchronously, so the last of these carries every recorded value.
    std::vector<RecordingMetricService::Received> received;
  };

  // Records with every instrument, then flushes.
  Flushed RecordAndFlush() {
    auto meter = provider_->GetMeter("test-scope", "1.0");
    auto counter = meter->CreateUInt64Counter("requests", "", "1");
    auto up_down = meter->CreateInt64UpDownCounter("queue.depth", "", "{item}");
    auto histogram = meter->CreateDoubleHistogram("latency", "", "ms");
    auto gauge = meter->CreateDoubleObservableGauge("temperature", "", "Cel");
    // The gauge has no recording call of its own: its value is read through this callback while a
    // collection runs.
    gauge->AddCallback(ObserveTemperature, nullptr);

    opentelemetry::context::Context context;
    // Equal attributes add up in one point: 5 + 2 = 7.
    counter->Add(5, {{"http.method", "GET"}}, context);
    counter->Add(2, {{"http.method", "GET"}}, context);
    // An up-down counter may fall below zero: 3 - 5 = -2.
    up_down->Add(3, {{"queue", "q1"}}, context);
    up_down->Add(-5, {{"queue", "q1"}}, context);
    // Three values with the sum 30, one for each bucket but the lowest.
    histogram->Record(3.0, {{"route", "/a"}}, context);
    histogram->Record(7.0, {{"route", "/a"}}, context);
    histogram->Record(20.0, {{"route", "/a"}}, context);
    Flushed flushed;
    flushed.ok = provider_->ForceFlush();
    flushed.received = service_.Requests();
    // Removed only after the flush, whose collection needs the callback to obtain the temperature.
    gauge->RemoveCallback(ObserveTemperature, nullptr);
    return flushed;
  }

 private:
  // Refers into the server given to the constructor, which must outlive the pipeline. The tests
  // therefore declare the server first.
  RecordingMetricService& service_;
  std::shared_ptr<metrics_sdk::MeterProvider> provider_;
};

// Keeps the first series of each type, as `emplace` ignores a key that is already there. This
// loses nothing here, because each instrument records with a single attribute set.
std::map<std::string, TimeSeries> ByMetricType(
    CreateTimeSeriesRequest const& request) {
  std::map<std::string, TimeSeries> result;
  for (auto const& ts : request.time_series()) {
    result.emplace(ts.metric().type(), ts);
  }
  return result;
}

// Follows one point of each instrument kind from recording to the service. Only the last request
// is compared, since a collection at start-up may have sent an earlier one with part of the
// values.
TEST(MonitoringExporterSdk, CollectionReachesTheService) {
  MetricServiceServer server;
  // Taken before the pipeline exists and again after the flush, so the end time of each point must
  // lie between the two.
  auto const before = absl::Now();
  SdkPipeline pipeline(server, Options{});
  auto const flushed = pipeline.RecordAndFlush();
  auto const after = absl::Now();
  EXPECT_TRUE(flushed.ok);
  // ASSERT, because `back()` on an empty vector is undefined.
  ASSERT_FALSE(flushed.received.empty());
  EXPECT_EQ(flushed.received.back().method, "CreateTimeSeries");
  auto const& request = flushed.received.back().request;
  EXPECT_EQ(request.name(), "projects/test-project");

  auto series = ByMetricType(request);
  ASSERT_THAT(series,
              UnorderedElementsAre(
                  Pair("workload.wendax.cloud/requests", ::testing::_),
                  Pair("workload.wendax.cloud/queue.depth", ::testing::_),
                  Pair("workload.wendax.cloud/latency", ::testing::_),
                  Pair("workload.wendax.cloud/temperature", ::testing::_)));
  std::map<std::string, std::string> const service_labels = {
      {"service_name", "svc"},
      {"service_namespace", "ns"},
      {"service_instance_id", "inst"}};
  // Each series carries the three service labels plus the one attribute it was recorded with. Dots
  // in attribute keys become underscores, as in `http.method` and `http_method`.
  auto with_service_labels = [&](std::string key, std::string value) {
    auto labels = service_labels;
    labels.emplace(std::move(key), std::move(value));
    return labels;
  };

  for (auto const& [type, ts] : series) {
    SCOPED_TRACE("metric type " + type);
    // The collection's resource maps to a generic task.
    EXPECT_EQ(ts.resource().type(), "generic_task");
    EXPECT_THAT(Labels(ts.resource().labels()),
                UnorderedElementsAre(
                    Pair("location", "global"), Pair("namespace", "ns"),
                    Pair("job", "svc"), Pair("task_id", "inst")));
    // The checks below and after the loop read `points(0)`, which needs a point to be there.
    ASSERT_EQ(ts.points_size(), 1);
    auto const& interval = ts.points(0).interval();
    auto const end = internal::ToAbslTime(interval.end_time());
    EXPECT_LE(before, end);
    EXPECT_LE(end, after);
    // Cumulative points cover an interval and need a start; a gauge point is a single moment and
    // must have none.
    if (ts.metric_kind() == MetricDescriptor::CUMULATIVE) {
      ASSERT_TRUE(interval.has_start_time());
      auto const start = internal::ToAbslTime(interval.start_time());
      // The interval must not be empty: the start lies at least one millisecond before the end.
      EXPECT_LE(start + absl::Milliseconds(1), end);
      // The lower bound, with five seconds of slack, catches a start that was never filled in,
      // such as 1970.
      EXPECT_LE(before - absl::Seconds(5), start);
    } else {
      EXPECT_FALSE(interval.has_start_time());
    }
  }

  // The type is known to be present from the assertion above, so `[]` finds it and does not insert
  // an empty series.
  auto const& requests = series["workload.wendax.cloud/requests"];
  EXPECT_EQ(Labels(requests.metric().labels()),
            with_service_labels("http_method", "GET"));
  EXPECT_EQ(requests.metric_kind(), MetricDescriptor::CUMULATIVE);
  // The counter was created as unsigned, yet its value is sent as a signed INT64.
  EXPECT_EQ(requests.value_type(), MetricDescriptor::INT64);
  EXPECT_EQ(requests.unit(), "1");
  EXPECT_EQ(requests.points(0).value().int64_value(), 7);

  auto const& depth = series["workload.wendax.cloud/queue.depth"];
  EXPECT_EQ(Labels(depth.metric().labels()),
            with_service_labels("queue", "q1"));
  // Sent as cumulative like the counter, although its total can fall.
  EXPECT_EQ(depth.metric_kind(), MetricDescriptor::CUMULATIVE);
  EXPECT_EQ(depth.value_type(), MetricDescriptor::INT64);
  EXPECT_EQ(depth.unit(), "{item}");
  EXPECT_EQ(depth.points(0).value().int64_value(), -2);

  auto const& latency = series["workload.wendax.cloud/latency"];
  EXPECT_EQ(Labels(latency.metric().labels()),
            with_service_labels("route", "/a"));
  EXPECT_EQ(latency.metric_kind(), MetricDescriptor::CUMULATIVE);
  EXPECT_EQ(latency.value_type(), MetricDescriptor::DISTRIBUTION);
  EXPECT_EQ(latency.unit(), "ms");
  // The mean is derived from sum and count: (3 + 7 + 20) / 3 = 10.
  auto const& distribution = latency.points(0).value().distribution_value();
  EXPECT_EQ(distribution.count(), 3);
  EXPECT_DOUBLE_EQ(distribution.mean(), 10.0);
  EXPECT_THAT(distribution.bucket_options().explicit_buckets().bounds(),
              ElementsAre(1.0, 5.0, 10.0));
  // Nothing is at or below 1; 3 lies between 1 and 5, 7 between 5 and 10, and 20 above 10.
  EXPECT_THAT(distribution.bucket_counts(), ElementsAre(0, 1, 1, 1));
  EXPECT_FALSE(distribution.has_range());
  // The squared deviations of 3, 7 and 20 from 10 add up to 49 + 9 + 100 = 158, but a histogram
  // point holds no single values to compute this from, so the field stays 0.
  EXPECT_EQ(distribution.sum_of_squared_deviation(), 0.0);

  auto const& temperature = series["workload.wendax.cloud/temperature"];
  EXPECT_EQ(Labels(temperature.metric().labels()),
            with_service_labels("room", "kitchen"));
  EXPECT_EQ(temperature.metric_kind(), MetricDescriptor::GAUGE);
  EXPECT_EQ(temperature.value_type(), MetricDescriptor::DOUBLE);
  EXPECT_EQ(temperature.unit(), "Cel");
  EXPECT_EQ(temperature.points(0).value().double_value(), 21.5);
}

// Sets the three public options together and checks that they hold for every series of the last
// request: the write method, the resource and the metric type.
TEST(MonitoringExporterSdk, ServiceApiAndGivenResource) {
  MetricServiceServer server;
  wendax::api::MonitoredResource given;
  given.set_type("k8s_cluster");
  (*given.mutable_labels())["cluster_name"] = "c1";
  // The formatter makes the whole type, so the default prefix is gone: "requests" becomes
  // "x/requests".
  SdkPipeline pipeline(server,
                       Options{}
                           .set<ServiceTimeSeriesOption>(true)
                           .set<MonitoredResourceOption>(given)
                           .set<MetricNameFormatterOption>(
                               [](std::string name) { return "x/" + name; }));
  auto const flushed = pipeline.RecordAndFlush();
  EXPECT_TRUE(flushed.ok);
  ASSERT_FALSE(flushed.received.empty());
  auto const& last = flushed.received.back();
  EXPECT_EQ(last.method, "CreateServiceTimeSeries");
  // One series for each of the four instruments.
  EXPECT_EQ(last.request.time_series_size(), 4);
  for (auto const& ts : last.request.time_series()) {
    EXPECT_THAT(ts.metric().type(), ::testing::StartsWith("x/"));
    // Compares the whole message, so a resource with the right type but missing labels would fail.
    EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(
        ts.resource(), given));
  }
}

// --- The public factory with a fake connection -------------------------------

class TestResource : public Resource {
 public:
  // Uses the given attributes alone. `Resource::Create` would merge in the SDK's defaults, and the
  // exact label sets expected below would no longer match.
  explicit TestResource(AttributeMap const& attributes)
      : Resource(attributes) {}
};

// Makes the smallest useful collection: one counter "m" with one point of value 1 and the
// attribute k=v. The collection only points at `resource`, which must outlive it and may be null.
metrics_sdk::ResourceMetrics OnePointCollection(Resource const* resource) {
  metrics_sdk::MetricData md;
  md.instrument_descriptor = metrics_sdk::InstrumentDescriptor{
      "m", "", "1", metrics_sdk::InstrumentType::kCounter,
      metrics_sdk::InstrumentValueType::kDouble};
  metrics_sdk::SumPointData point;
  point.value_ = 1.0;
  md.point_data_attr_.push_back(
      {opentelemetry::sdk::common::OrderedAttributeMap{{"k", "v"}}, point});
  metrics_sdk::ResourceMetrics data;
  data.resource_ = resource;
  data.scope_metric_data_.push_back(metrics_sdk::ScopeMetrics{
      nullptr, std::vector<metrics_sdk::MetricData>{std::move(md)}});
  return data;
}

// Shows how the options combine. Setting the filter option, even to an empty set, turns off the
// mapping of the resource, so its type is empty unless a resource is given. Each key in the set is
// dropped from the labels, whether it comes from the resource ("service_name") or from the point
// ("k"). A given resource replaces only the monitored resource; the service label stays.
TEST(MakeMonitoringExporter, OptionsSelectModeLabelsAndResource) {
  TestResource const resource(AttributeMap{{"service.name", "svc"}});
  wendax::api::MonitoredResource given;
  given.set_type("given");
  struct Case {
    std::string name;
    Options options;
    std::map<std::string, std::string> expected_labels;
    std::string expected_resource_type;
  };
  using otel_internal::ResourceFilterDataFnOption;
  std::vector<Case> const cases = {
      {"no options",
       Options{},
       {{"service_name", "svc"}, {"k", "v"}},
       "generic_node"},
      {"given resource",
       Options{}.set<MonitoredResourceOption>(given),
       {{"service_name", "svc"}, {"k", "v"}},
       "given"},
      {"filter option, empty set",
       Options{}.set<ResourceFilterDataFnOption>({}),
       {{"service_name", "svc"}, {"k", "v"}},
       ""},
      {"filter option with a key",
       Options{}.set<ResourceFilterDataFnOption>({"service_name"}),
       {{"k", "v"}},
       ""},
      {"filter option and given resource",
       Options{}
           .set<ResourceFilterDataFnOption>({"k"})
           .set<MonitoredResourceOption>(given),
       {{"service_name", "svc"}},
       "given"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE("case: " + c.name);
    // A new strict mock for each case: a call to another method, such as
    // `CreateServiceTimeSeries`, fails the test, and the expectation is checked when the mock is
    // destroyed at the end of the iteration.
    auto mock = std::make_shared<StrictMock<MockMetricServiceConnection>>();
    EXPECT_CALL(*mock, CreateTimeSeries)
        .WillOnce([&](CreateTimeSeriesRequest const& request) {
          EXPECT_EQ(request.name(), "projects/p");
          // The one point must arrive as one series in a single request, as `WillOnce` allows no
          // second call.
          EXPECT_EQ(request.time_series_size(), 1);
          auto const& ts = request.time_series(0);
          EXPECT_EQ(ts.metric().type(), "workload.wendax.cloud/m");
          EXPECT_EQ(Labels(ts.metric().labels()), c.expected_labels);
          EXPECT_EQ(ts.resource().type(), c.expected_resource_type);
          return Status{};
        });
    auto exporter = MakeMonitoringExporter(Project("p"), mock, c.options);
    EXPECT_EQ(exporter->Export(OnePointCollection(&resource)),
              ExportResult::kSuccess);
  }
}

TEST(MakeMonitoringExporter, ServiceTimeSeriesOption) {
  auto mock = std::make_shared<StrictMock<MockMetricServiceConnection>>();
  // Only the service method is expected, so the strict mock would report a call to
  // `CreateTimeSeries`.
  EXPECT_CALL(*mock, CreateServiceTimeSeries).WillOnce(Return(Status{}));
  auto exporter = MakeMonitoringExporter(
      Project("p"), mock, Options{}.set<ServiceTimeSeriesOption>(true));
  // A collection without a resource must be exported too.
  EXPECT_EQ(exporter->Export(OnePointCollection(nullptr)),
            ExportResult::kSuccess);
}

// The factory that makes its own connection, configured as the emulator's
// export lines configure it, and with an endpoint given explicitly, which
// wins over the variable.
TEST(MakeMonitoringExporter, ConnectionFromOptionsAndEnvironment) {
  MetricServiceServer server;
  struct Case {
    std::string name;
    std::string endpoint_variable;
    Options options;
  };
  // In the second case the variable names port 1 instead of the server's port, so the export
  // arrives only if the explicit option is used.
  std::vector<Case> const cases = {
      {"environment only", server.endpoint(), Options{}},
      {"explicit endpoint wins", "127.0.0.1:1",
       Options{}.set<EndpointOption>(server.endpoint())},
  };
  // Lives outside the loop, since each collection keeps a pointer to it.
  auto const resource = Resource::Create({});
  // The cases share one server, whose list of requests keeps growing, so the expected size goes up
  // by one with each case.
  std::size_t expected = 0;
  for (auto const& c : cases) {
    SCOPED_TRACE("case: " + c.name);
    // The variables must be set before the factory below runs, because it reads them while it
    // makes the connection.
    testing_util::ScopedEnvironment endpoint("WENDAX_MONITORING_ENDPOINT",
                                             c.endpoint_variable);
    // The server listens without TLS, and neither case sets credentials in its options, so
    // plaintext has to come from the environment.
    testing_util::ScopedEnvironment plaintext("WENDAX_PLAINTEXT", "1");
    testing_util::ScopedEnvironment timeout("WENDAX_CALL_TIMEOUT_MS", "10000");
    auto exporter = MakeMonitoringExporter(Project("env-project"), c.options);
    EXPECT_EQ(exporter->Export(OnePointCollection(&resource)),
              ExportResult::kSuccess);
    // Export returns once the service has answered.
    auto const received = server.service().Requests();
    ASSERT_EQ(received.size(), ++expected);
    EXPECT_EQ(received.back().request.name(), "projects/env-project");
  }
}

}  // namespace
}  // namespace otel
WENDAX_CLOUD_INLINE_NAMESPACE_END
}  // namespace cloud
}  // namespace wendax
