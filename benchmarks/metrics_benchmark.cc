// Metric export against its floor. Each case runs twice on the same
// collection (one scope with a double sum, an integer gauge and a histogram of
// ten boundaries; N points each with three attributes; a resource with
// service attributes): "ours" hands it to the exporter's `Export`, whose
// connection only receives the requests, and "floor" fills the same
// `CreateTimeSeriesRequest` messages straight from the collection with
// protobuf setters, knowing the collection's shape in advance, one request at
// a time in one reused message. The "_serialized" cases also serialise every
// request, as the transport would. Besides the time, every case reports the
// peak heap of one export per point ("bytes_per_point"), and
// "metrics/export_memory" the peak heap of exporting 100,000 time series
// against the heap that one full request takes.
#include <benchmark/benchmark.h>
#include <google/protobuf/util/message_differencer.h>
#include <opentelemetry/sdk/metrics/data/metric_data.h>
#include <opentelemetry/sdk/metrics/export/metric_producer.h>
#include <opentelemetry/sdk/resource/resource.h>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>
#include "absl/strings/str_cat.h"
#include "emulator/wire_bytes.h"
#include "heap_usage.h"
#include "wendax/cloud/monitoring/v3/metric_connection.h"
#include "wendax/cloud/opentelemetry/monitoring_exporter.h"
#include "wendax/cloud/project.h"
#include "wendax/cloud/status.h"
#include "wendax/monitoring/v3/metric_service.pb.h"

namespace {

namespace metrics_sdk = ::opentelemetry::sdk::metrics;
namespace nostd = ::opentelemetry::nostd;
using ::opentelemetry::sdk::common::ExportResult;
using ::opentelemetry::sdk::common::OrderedAttributeMap;
using ::opentelemetry::sdk::resource::Resource;
using ::wendax::api::MetricDescriptor;
using ::wendax::monitoring::v3::CreateTimeSeriesRequest;
using ::wendax::monitoring::v3::TimeSeries;

// Registers the metric cases during static initialisation, and each one then runs against a
// collection that `GetWorkload` builds once per size and keeps. `Run` first checks that the side
// under test produces the floor's requests, then measures the heap of one export, and only then
// times the loop. On our side a request travels from the exporter through `BenchConnection` to
// `Send`; on the floor's side `Floor::Build` passes it to `Send` through a callback. The counters
// that a case sets are read by name in main.cc, which turns them into the summary.
constexpr char kPrefix[] = "workload.wendax.cloud/";
constexpr char kProjectId[] = "bench-project";
constexpr char kRequestName[] = "projects/bench-project";
constexpr std::int64_t kStartNs = 1700000000123456789;
constexpr std::int64_t kEndNs = 1700000060987654321;

// One collection of the SDK, as a periodic reader hands it to the exporter.
struct Workload {
  // Makes n points for each of the three metrics, 3n in all. `data` points at the `resource`
  // member of the same object, so a copied or moved Workload would still refer to the old one;
  // `GetWorkload` therefore keeps each behind a pointer.
  explicit Workload(int n) {
    data.resource_ = &resource;
    metrics_sdk::ScopeMetrics scope;
    // The order matters: the loop below fills the metrics by index, 0 for the sum, 1 for the gauge
    // and 2 for the histogram.
    scope.metric_data_.push_back(
        MakeMetric("bench.requests", "1", metrics_sdk::InstrumentType::kCounter,
                   metrics_sdk::InstrumentValueType::kDouble));
    scope.metric_data_.push_back(
        MakeMetric("bench.queue_depth", "{item}",
                   metrics_sdk::InstrumentType::kObservableGauge,
                   metrics_sdk::InstrumentValueType::kLong));
    scope.metric_data_.push_back(MakeMetric(
        "bench.latency", "ms", metrics_sdk::InstrumentType::kHistogram,
        metrics_sdk::InstrumentValueType::kDouble));
    for (int i = 0; i != n; ++i) {
      metrics_sdk::SumPointData sum;
      sum.value_ = 1.5 * i;
      scope.metric_data_[0].point_data_attr_.push_back({Attributes(i), sum});

      metrics_sdk::LastValuePointData gauge;
      // The explicit 64-bit type selects the integer alternative of the value's variant, which is
      // the one the floor reads back with `get<std::int64_t>`.
      gauge.value_ = std::int64_t{i % 97};
      gauge.is_lastvalue_valid_ = true;
      scope.metric_data_[1].point_data_attr_.push_back({Attributes(i), gauge});

      metrics_sdk::HistogramPointData histogram;
      // Ten boundaries make eleven buckets, the last one for values above 1000. The first ten
      // counts add up to 142 and the last is i, hence the total of 142 + i below. The total is
      // above zero even for i = 0, so the floor can divide by it to get the mean.
      histogram.boundaries_ = {0, 5, 10, 25, 50, 75, 100, 250, 500, 1000};
      histogram.counts_ = {
          0, 1, 2, 3, 5, 8, 13, 21, 34, 55, static_cast<std::uint64_t>(i)};
      histogram.count_ = 142 + static_cast<std::uint64_t>(i);
      histogram.sum_ = 12345.5 + i;
      scope.metric_data_[2].point_data_attr_.push_back(
          {Attributes(i), histogram});
    }
    data.scope_metric_data_.push_back(std::move(scope));
  }

  // Returns a metric without points, which the constructor adds. Every metric gets the same
  // cumulative window, from `kStartNs` to `kEndNs`, about 60.9 seconds.
  static metrics_sdk::MetricData MakeMetric(
      std::string name, std::string unit, metrics_sdk::InstrumentType type,
      metrics_sdk::InstrumentValueType value_type) {
    metrics_sdk::MetricData md;
    md.instrument_descriptor = metrics_sdk::InstrumentDescriptor{
        std::move(name), "", std::move(unit), type, value_type};
    md.aggregation_temporality =
        metrics_sdk::AggregationTemporality::kCumulative;
    md.start_ts = opentelemetry::common::SystemTimestamp(
        std::chrono::nanoseconds(kStartNs));
    md.end_ts = opentelemetry::common::SystemTimestamp(
        std::chrono::nanoseconds(kEndNs));
    return md;
  }

  // The shard is i itself, so no two points of a metric share an attribute set and each becomes a
  // time series of its own. For i = 101 the result is POST, /api/v1/items/1 and shard 101.
  static OrderedAttributeMap Attributes(int i) {
    OrderedAttributeMap attributes;
    attributes.SetAttribute("http.method", i % 2 == 0 ? "GET" : "POST");
    attributes.SetAttribute("http.route",
                            absl::StrCat("/api/v1/items/", i % 100));
    attributes.SetAttribute("shard", std::int64_t{i});
    return attributes;
  }

  // Counts points over all three metrics, not per metric: n = 1000 gives 3000.
  int points() const { return static_cast<int>(CountPoints()); }
  std::size_t CountPoints() const {
    std::size_t count = 0;
    for (auto const& md : data.scope_metric_data_[0].metric_data_) {
      count += md.point_data_attr_.size();
    }
    return count;
  }

  Resource resource = Resource::Create({{"service.name", "checkout"},
                                        {"service.namespace", "shop"},
                                        {"service.instance.id", "instance-1"}});
  metrics_sdk::ResourceMetrics data;
};

// Builds the collection on the first request for a size and returns the same one afterwards, so
// both sides export identical data. The map is never freed, which keeps the references valid until
// the process ends. Callers fetch the workload before they start a `HeapUsage`, so its own memory
// is not counted.
Workload const& GetWorkload(int n) {
  static auto* const workloads = new std::map<int, std::unique_ptr<Workload>>;
  auto& w = (*workloads)[n];
  if (!w) w = std::make_unique<Workload>(n);
  return *w;
}

// --- Ours ----------------------------------------------------------------

// What both sides do with a finished request: serialise it, as a transport
// would, or (to time the conversion alone) only keep it alive.
void Send(CreateTimeSeriesRequest const& request, bool serialize) {
  if (!serialize) {
    benchmark::DoNotOptimize(&request);
    return;
  }
  // A new string for every request, so the encoded bytes count towards the peak heap together with
  // the message they come from.
  std::string bytes;
  request.SerializeToString(&bytes);
  benchmark::DoNotOptimize(bytes.data());
}

// Receives the exporter's requests: serialises each one, as a transport
// would, or keeps copies for the comparison with the floor.
class BenchConnection
    : public ::wendax::cloud::monitoring_v3::MetricServiceConnection {
 public:
  explicit BenchConnection(bool serialize) : serialize_(serialize) {}

  ::wendax::cloud::Status CreateTimeSeries(
      CreateTimeSeriesRequest const& request) override {
    // Copies only while `Keep` runs; in the timed and heap-measured exports the flag is false and
    // no request is retained.
    if (keep_) kept_.push_back(request);
    Send(request, serialize_);
    return {};
  }

  // Runs one export with copying switched on and hands the copies to the caller. Clearing first
  // drops whatever the previous move left in `kept_`, so the result holds the requests of this
  // export alone.
  std::vector<CreateTimeSeriesRequest> Keep(
      opentelemetry::sdk::metrics::PushMetricExporter& exporter,
      Workload const& w) {
    keep_ = true;
    kept_.clear();
    exporter.Export(w.data);
    keep_ = false;
    return std::move(kept_);
  }

 private:
  bool serialize_;
  bool keep_ = false;
  std::vector<CreateTimeSeriesRequest> kept_;
};

// Our side of each case: an exporter and the connection it writes to. The connection is shared
// because `Requests` has to reach it again after the exporter has taken it, and it is declared
// first because the exporter's initialiser uses it.
class Ours {
 public:
  explicit Ours(bool serialize)
      : connection_(std::make_shared<BenchConnection>(serialize)),
        exporter_(wendax::cloud::otel::MakeMonitoringExporter(
            wendax::cloud::Project(kProjectId), connection_)) {}

  void operator()(Workload const& w) {
    // A failed export would do less work and look fast, so it ends the process instead of giving a
    // time.
    if (exporter_->Export(w.data) != ExportResult::kSuccess) std::abort();
  }

  std::vector<CreateTimeSeriesRequest> Requests(Workload const& w) {
    return connection_->Keep(*exporter_, w);
  }

 private:
  std::shared_ptr<BenchConnection> connection_;
  std::unique_ptr<opentelemetry::sdk::metrics::PushMetricExporter> exporter_;
};

// --- Floor ---------------------------------------------------------------

void SetTime(google::protobuf::Timestamp& ts, std::int64_t ns) {
  // Splits nanoseconds since the epoch: `kStartNs` becomes 1700000000 seconds and 123456789 nanos.
  // The input must not be negative, since the remainder would then be negative too, which a
  // Timestamp does not allow.
  ts.set_seconds(ns / 1000000000);
  ts.set_nanos(static_cast<std::int32_t>(ns % 1000000000));
}

// The floor knows the collection's shape: which attributes there are, their
// sanitised keys and their value types, and the monitored resource type. It
// fills one request message, hands it to `send` when it holds 200 time series
// and reuses it for the next.
class Floor {
 public:
  explicit Floor(bool serialize) : serialize_(serialize) {}

  void operator()(Workload const& w) {
    Build(w, [this](CreateTimeSeriesRequest const& request) {
      Send(request, serialize_);
    });
  }

  std::vector<CreateTimeSeriesRequest> Requests(Workload const& w) {
    std::vector<CreateTimeSeriesRequest> requests;
    // The copy is needed because `Build` clears and refills the same message after the callback
    // returns.
    Build(w, [&](CreateTimeSeriesRequest const& r) { requests.push_back(r); });
    return requests;
  }

  // Builds the requests of the first `limit` time series (all by default).
  template <typename Send>
  static void Build(Workload const& w, Send send,
                    std::size_t limit = static_cast<std::size_t>(-1)) {
    auto const& resource_attributes = w.resource.GetAttributes();
    // Returns a reference into the resource's own attributes, so nothing is copied. A missing key
    // or a value that is not a string throws.
    auto resource_value = [&](char const* key) -> std::string const& {
      return nostd::get<std::string>(resource_attributes.at(key));
    };
    std::string const& service_name = resource_value("service.name");
    std::string const& service_namespace = resource_value("service.namespace");
    std::string const& service_instance = resource_value("service.instance.id");

    // Filled once and then copied into every time series, as its labels are the same for the whole
    // collection.
    wendax::api::MonitoredResource resource;
    resource.set_type("generic_task");
    auto& resource_labels = *resource.mutable_labels();
    resource_labels["location"] = "global";
    resource_labels["namespace"] = service_namespace;
    resource_labels["job"] = service_name;
    resource_labels["task_id"] = service_instance;

    CreateTimeSeriesRequest request;
    request.set_name(kRequestName);
    request.mutable_time_series()->Reserve(200);
    std::size_t index = 0;
    for (auto const& md : w.data.scope_metric_data_[0].metric_data_) {
      auto const type = absl::StrCat(kPrefix, md.instrument_descriptor.name_);
      auto const start_ns = md.start_ts.time_since_epoch().count();
      auto const end_ns = md.end_ts.time_since_epoch().count();
      for (auto const& p : md.point_data_attr_) {
        // Leaves only the inner loop. `index` stays at the limit, so each later metric stops at
        // its first point as well.
        if (index == limit) break;
        ++index;
        auto& ts = *request.add_time_series();
        auto& metric = *ts.mutable_metric();
        metric.set_type(type);
        auto& labels = *metric.mutable_labels();
        labels["service_name"] = service_name;
        labels["service_namespace"] = service_namespace;
        labels["service_instance_id"] = service_instance;
        labels["http_method"] =
            nostd::get<std::string>(p.attributes.at("http.method"));
        labels["http_route"] =
            nostd::get<std::string>(p.attributes.at("http.route"));
        // Label values are strings, so the integer shard is formatted: 101 becomes "101".
        labels["shard"] =
            absl::StrCat(nostd::get<std::int64_t>(p.attributes.at("shard")));
        *ts.mutable_resource() = resource;
        ts.set_unit(md.instrument_descriptor.unit_);

        auto& point = *ts.add_points();
        auto& interval = *point.mutable_interval();
        auto& value = *point.mutable_value();
        // The kind of point decides the metric kind, the value type and the interval. The last
        // branch takes any other kind for a histogram, and `get` throws if it is not one.
        if (auto const* sum =
                nostd::get_if<metrics_sdk::SumPointData>(&p.point_data)) {
          ts.set_metric_kind(MetricDescriptor::CUMULATIVE);
          ts.set_value_type(MetricDescriptor::DOUBLE);
          SetTime(*interval.mutable_start_time(), start_ns);
          SetTime(*interval.mutable_end_time(), end_ns);
          value.set_double_value(nostd::get<double>(sum->value_));
        } else if (auto const* gauge =
                       nostd::get_if<metrics_sdk::LastValuePointData>(
                           &p.point_data)) {
          // A gauge is a value at one moment, so its interval has an end time and no start time.
          ts.set_metric_kind(MetricDescriptor::GAUGE);
          ts.set_value_type(MetricDescriptor::INT64);
          SetTime(*interval.mutable_end_time(), end_ns);
          value.set_int64_value(nostd::get<std::int64_t>(gauge->value_));
        } else {
          auto const& h =
              nostd::get<metrics_sdk::HistogramPointData>(p.point_data);
          ts.set_metric_kind(MetricDescriptor::CUMULATIVE);
          ts.set_value_type(MetricDescriptor::DISTRIBUTION);
          SetTime(*interval.mutable_start_time(), start_ns);
          SetTime(*interval.mutable_end_time(), end_ns);
          auto& d = *value.mutable_distribution_value();
          d.set_count(static_cast<std::int64_t>(h.count_));
          // The service's distribution takes a mean where the SDK keeps a sum. For i = 0 this is
          // 12345.5 / 142, about 86.9.
          d.set_mean(nostd::get<double>(h.sum_) /
                     static_cast<double>(h.count_));
          auto& bounds = *d.mutable_bucket_options()
                              ->mutable_explicit_buckets()
                              ->mutable_bounds();
          // `AddAlreadyReserved` does not grow the array, so the reservation has to cover every
          // element added; the same holds for the counts below.
          bounds.Reserve(static_cast<int>(h.boundaries_.size()));
          for (auto b : h.boundaries_) bounds.AddAlreadyReserved(b);
          auto& counts = *d.mutable_bucket_counts();
          counts.Reserve(static_cast<int>(h.counts_.size()));
          for (auto c : h.counts_) {
            counts.AddAlreadyReserved(static_cast<std::int64_t>(c));
          }
        }
        if (request.time_series_size() == 200) {
          send(request);
          // Clearing keeps the allocated time series for reuse, so later requests allocate far
          // less than the first one.
          request.mutable_time_series()->Clear();
        }
      }
    }
    // Sends what is left: 300 points go out as 200 and 100, while 3000 fill fifteen requests
    // exactly and leave nothing to send here.
    if (request.time_series_size() != 0) send(request);
  }

 private:
  bool serialize_;
};

// --- Cases ---------------------------------------------------------------

template <typename Export>
bool SameRequests(Export& ours_or_floor, Workload const& w) {
  // Compares the number of requests, their order and their content exactly, so splitting the
  // points differently also counts as a difference. For `Floor` itself this compares two builds of
  // the same data.
  auto const got = ours_or_floor.Requests(w);
  auto const floor = Floor(false).Requests(w);
  if (got.size() != floor.size()) return false;
  for (std::size_t i = 0; i != got.size(); ++i) {
    if (!google::protobuf::util::MessageDifferencer::Equals(got[i], floor[i])) {
      return false;
    }
  }
  return true;
}

// Runs one case for either side; `Export` is `Ours` or `Floor`, which offer the same constructor,
// call operator and `Requests`. A side whose requests differ is skipped, so a ratio always
// compares equal output.
template <typename Export>
void Run(benchmark::State& state, int n, bool serialize) {
  auto const& w = GetWorkload(n);
  Export run(serialize);
  if (!SameRequests(run, w)) {
    state.SkipWithError("the requests differ from the floor's");
    return;
  }
  std::size_t peak = 0;
  {
    // The inner scope ends the measurement before the timed loop, where allocations should pay
    // only for the flag check. Only allocations made on this thread are counted.
    wendax_bench::HeapUsage heap;
    run(w);
    peak = heap.Peak();
  }
  for (auto _ : state) {
    run(w);
    benchmark::ClobberMemory();
  }
  // main.cc strips "per_" from "per_point", finds the item count under "points" and divides the
  // iteration's time by it. It looks up "bytes_per_point" through the same unit, so the three
  // names have to change together.
  state.counters["points"] = w.points();
  state.counters["per_point"] = benchmark::Counter(
      w.points(), benchmark::Counter::kIsIterationInvariantRate |
                      benchmark::Counter::kInvert);
  state.counters["bytes_per_point"] =
      static_cast<double>(peak) / static_cast<double>(w.points());
}

// The peak heap of one export of about 100,000 time series, against the heap
// that building and serialising one full request of the same collection
// takes.
void ExportMemory(benchmark::State& state) {
  // Three metrics of 33334 points make 100002 time series, which the floor would split into 500
  // full requests and one of 2.
  auto const& w = GetWorkload(33334);
  std::size_t one_request = 0;
  {
    wendax_bench::HeapUsage heap;
    // The limit of 200 fills exactly one request, so the callback runs once. All its series come
    // from the first metric, the double sum.
    Floor::Build(
        w, [](CreateTimeSeriesRequest const& request) { Send(request, true); },
        200);
    one_request = heap.Peak();
  }
  Ours ours(true);
  std::size_t peak = 0;
  for (auto _ : state) {
    // Counting is on inside the timed loop here, so the reported time includes its cost. The case
    // is registered with a single iteration, and `peak` belongs to that one export.
    wendax_bench::HeapUsage heap;
    ours(w);
    peak = heap.Peak();
  }
  state.counters["series"] = w.points();
  state.counters["peak_bytes"] = static_cast<double>(peak);
  state.counters["one_request_bytes"] = static_cast<double>(one_request);
  // A value near 1 means that the export never held much more than one full request; building all
  // of them before sending would push it into the hundreds.
  state.counters["peak_in_requests"] =
      static_cast<double>(peak) / static_cast<double>(one_request);
}

// Compression: the bytes on the wire per point of a collection's requests,
// as the emulator derives them, with gzip ("ours") and without ("floor");
// the time is that of building, serialising and (for gzip) compressing them.
void PointBytes(benchmark::State& state, bool gzip) {
  auto const& w = GetWorkload(1000);
  auto const requests = Ours(false).Requests(w);
  // The sizes are added up before the loop because they are the same for every iteration; the loop
  // serves only the time.
  std::size_t bytes = 0;
  for (auto const& r : requests) {
    auto const b = ::wendax::cloud::emulator::MeasureWireBytes(r);
    bytes += gzip ? b.gzip : b.plain;
  }
  for (auto _ : state) {
    // Each pass makes a new exporter and copies its requests, on both sides alike. The temporary
    // `Ours` is gone before the loop body runs, but the returned vector owns its messages.
    for (auto const& r : Ours(false).Requests(w)) {
      // Without gzip only the encoded length is computed; no bytes are written.
      benchmark::DoNotOptimize(
          gzip ? ::wendax::cloud::emulator::MeasureWireBytes(r).gzip
               : r.ByteSizeLong());
    }
  }
  state.counters["points"] = w.points();
  state.counters["per_point"] = benchmark::Counter(
      w.points(), benchmark::Counter::kIsIterationInvariantRate |
                      benchmark::Counter::kInvert);
  state.counters["bytes_per_point"] =
      static_cast<double>(bytes) / static_cast<double>(w.points());
}

// Registers two modes with three sizes for both sides, then the two compression cases and the
// memory case. main.cc splits a name at its last slash, so "metrics/to_requests/n=100/ours" and
// its "/floor" twin must agree up to there to be paired.
int RegisterAll() {
  for (bool serialize : {false, true}) {
    for (int n : {100, 1000, 10000}) {
      auto const base = absl::StrCat(
          "metrics/", serialize ? "to_requests_serialized" : "to_requests",
          "/n=", n);
      benchmark::RegisterBenchmark((base + "/ours").c_str(),
                                   [n, serialize](benchmark::State& state) {
                                     // The lambdas capture by value, since they run long after
                                     // these loops have ended.
                                     Run<Ours>(state, n, serialize);
                                   })
          ->Unit(benchmark::kMicrosecond);
      benchmark::RegisterBenchmark((base + "/floor").c_str(),
                                   [n, serialize](benchmark::State& state) {
                                     Run<Floor>(state, n, serialize);
                                   })
          ->Unit(benchmark::kMicrosecond);
    }
  }
  benchmark::RegisterBenchmark(
      "metrics/wire_gzip/n=1000/ours",
      [](benchmark::State& state) { PointBytes(state, true); })
      ->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark(
      "metrics/wire_gzip/n=1000/floor",
      [](benchmark::State& state) { PointBytes(state, false); })
      ->Unit(benchmark::kMicrosecond);
  // The name ends in neither "ours" nor "floor", so this case gets no row in the summary, and its
  // counters appear only in the console output.
  benchmark::RegisterBenchmark("metrics/export_memory/series=100002",
                               ExportMemory)
      ->Iterations(1)
      ->Unit(benchmark::kMillisecond);
  return 0;
}

// The value is not used; initialising it is what registers the cases before `main` runs them.
int const kRegistered = RegisterAll();

}  // namespace
