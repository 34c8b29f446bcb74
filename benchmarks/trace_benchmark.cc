// Span export against its floor. Each case runs twice on the same workload:
// "ours" fills the exporter's recordables the way the OpenTelemetry SDK does
// and moves their messages into a request (the single-span cases) or exports
// a whole batch; "floor" builds the same span messages straight from the raw
// inputs with protobuf setters and moves them into a request. Both serialise
// the request the same way. The difference is the cost of the OpenTelemetry
// interface.
#include <benchmark/benchmark.h>
#include <google/protobuf/util/message_differencer.h>
#include <opentelemetry/common/key_value_iterable_view.h>
#include <opentelemetry/sdk/instrumentationscope/instrumentation_scope.h>
#include <opentelemetry/sdk/metrics/meter_provider.h>
#include <opentelemetry/sdk/metrics/meter_provider_factory.h>
#include <opentelemetry/sdk/metrics/metric_reader.h>
#include <opentelemetry/sdk/resource/resource.h>
#include <opentelemetry/trace/span_context.h>
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>
#include "absl/strings/str_cat.h"
#include "emulator/wire_bytes.h"
#include "loopback_sink.h"
#include "wendax/cloud/common_options.h"
#include "wendax/cloud/grpc_options.h"
#include "wendax/cloud/opentelemetry/exporter_options.h"
#include "wendax/cloud/opentelemetry/internal/delivery_store.h"
#include "wendax/cloud/opentelemetry/internal/exporter_metrics.h"
#include "wendax/cloud/opentelemetry/internal/recordable.h"
#include "wendax/cloud/opentelemetry/internal/trace_delivery.h"
#include "wendax/cloud/opentelemetry/trace_exporter.h"
#include "wendax/cloud/trace/v2/trace_connection.h"
#include "wendax/devtools/spanvault/v2/tracing.pb.h"

namespace {

namespace v2 = ::wendax::devtools::spanvault::v2;
namespace nostd = ::opentelemetry::nostd;
namespace sdktrace = ::opentelemetry::sdk::trace;
namespace trace = ::opentelemetry::trace;
using ::opentelemetry::common::AttributeValue;
using ::opentelemetry::common::SystemTimestamp;
using ::wendax::cloud::Project;
using ::wendax::cloud::Status;

constexpr int kBatchSize = 512;
constexpr char kProjectId[] = "wendax-bench-project-4711";

// Serialises every request, as a transport would, and frees the bytes.
class SerializingConnection
    : public ::wendax::cloud::trace_v2::TraceServiceConnection {
 public:
  SerializingConnection() = default;
  explicit SerializingConnection(::wendax::cloud::Options options)
      : options_(std::move(options)) {}

  ::wendax::cloud::Options options() override { return options_; }

  Status BatchWriteSpans(v2::BatchWriteSpansRequest const& request) override {
    Send(request);
    return Status();
  }

  static void Send(v2::BatchWriteSpansRequest const& request) {
    std::string bytes;
    request.SerializeToString(&bytes);
    benchmark::DoNotOptimize(bytes.data());
  }

 private:
  ::wendax::cloud::Options options_;
};

using Pairs = std::array<std::pair<nostd::string_view, AttributeValue>, 2>;
using PairsView = ::opentelemetry::common::KeyValueIterableView<Pairs>;

// The raw inputs of one span, as an instrumented application provides them.
struct Workload {
  std::uint8_t trace_id[16] = {0x4b, 0xf9, 0x2f, 0x35, 0x77, 0xb3, 0x4d, 0xa6,
                               0xa3, 0xce, 0x92, 0x9d, 0x0e, 0x0e, 0x47, 0x36};
  std::uint8_t span_id[8] = {0x00, 0xf0, 0x67, 0xaa, 0x0b, 0xa9, 0x02, 0xb7};
  std::uint8_t parent_id[8] = {0x53, 0x99, 0x5c, 0x3f, 0x42, 0xcd, 0x8a, 0xd8};
  std::string name = "GET /api/v1/items";
  std::int64_t start_ns = 1700000000123456789;
  std::int64_t duration_ns = 42125000;
  std::unique_ptr<
      opentelemetry::sdk::instrumentationscope::InstrumentationScope>
      scope = opentelemetry::sdk::instrumentationscope::InstrumentationScope::
          Create("wendax-sample", "1.0.0");
  // Three attributes of the application and the SDK's three.
  opentelemetry::sdk::resource::Resource resource =
      opentelemetry::sdk::resource::Resource::Create(
          {{"service.name", "checkout"},
           {"service.instance.id", "instance-1"},
           {"cloud.region", "region-1"}});

  // Eight span attributes of mixed types.
  nostd::string_view method = "GET";
  nostd::string_view target = "/api/v1/items?page=2";
  std::int64_t status_code = 200;
  nostd::string_view peer = "backend.internal";
  std::int32_t port = 8443;
  bool retry = false;
  double ratio = 0.25;
  std::uint64_t payload = 12345;

  // Two events with two attributes each.
  Pairs cache_miss = {
      {{"key", nostd::string_view("item-42")}, {"attempt", std::int32_t{1}}}};
  Pairs query = {{{"rows", std::int64_t{17}}, {"cached", true}}};
};

trace::SpanContext Context(Workload const& w) {
  return trace::SpanContext(
      trace::TraceId(w.trace_id), trace::SpanId(w.span_id),
      trace::TraceFlags(trace::TraceFlags::kIsSampled), false);
}

// Our side: the recordable filled in the order of the SDK (1.19) when a span
// starts, is used and ends.
void FillOurs(sdktrace::Recordable& r, Workload const& w, bool root) {
  r.SetName(w.name);
  r.SetInstrumentationScope(*w.scope);
  r.SetIdentity(Context(w),
                root ? trace::SpanId() : trace::SpanId(w.parent_id));
  r.SetTraceFlags(trace::TraceFlags(trace::TraceFlags::kIsSampled));
  r.SetSpanKind(trace::SpanKind::kServer);
  r.SetStartTime(SystemTimestamp(std::chrono::nanoseconds(w.start_ns)));
  r.SetResource(w.resource);
  r.SetAttribute("http.method", w.method);
  r.SetAttribute("http.target", w.target);
  r.SetAttribute("http.status_code", w.status_code);
  r.SetAttribute("net.peer.name", w.peer);
  r.SetAttribute("net.peer.port", w.port);
  r.SetAttribute("retry", w.retry);
  r.SetAttribute("ratio", w.ratio);
  r.SetAttribute("payload.size", w.payload);
  r.AddEvent("cache.miss",
             SystemTimestamp(std::chrono::nanoseconds(w.start_ns + 1000000)),
             PairsView(w.cache_miss));
  r.AddEvent("db.query",
             SystemTimestamp(std::chrono::nanoseconds(w.start_ns + 30000000)),
             PairsView(w.query));
  r.SetStatus(trace::StatusCode::kOk, "");
  r.SetDuration(std::chrono::nanoseconds(w.duration_ns));
}

// The floor: the same message, written directly.
void AppendHex(std::string& out, std::uint8_t const* bytes, std::size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  for (std::size_t i = 0; i != n; ++i) {
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 0x0F]);
  }
}

void SetTime(google::protobuf::Timestamp& t, std::int64_t ns) {
  auto seconds = ns / 1000000000;
  auto nanos = ns % 1000000000;
  if (nanos < 0) {
    nanos += 1000000000;
    --seconds;
  }
  t.set_seconds(seconds);
  t.set_nanos(static_cast<std::int32_t>(nanos));
}

void SetString(v2::AttributeValue& v, std::string_view text) {
  v.mutable_string_value()->set_value(text.data(), text.size());
}

void FillFloor(v2::Span& span, Workload const& w, bool root) {
  auto& name = *span.mutable_name();
  name.reserve(9 + sizeof(kProjectId) - 1 + 8 + 32 + 7 + 16);
  name.append("projects/").append(kProjectId).append("/traces/");
  AppendHex(name, w.trace_id, 16);
  name.append("/spans/");
  AppendHex(name, w.span_id, 8);
  AppendHex(*span.mutable_span_id(), w.span_id, 8);
  if (!root) AppendHex(*span.mutable_parent_span_id(), w.parent_id, 8);
  span.mutable_display_name()->set_value(w.name);
  span.set_span_kind(v2::Span::SERVER);
  SetTime(*span.mutable_start_time(), w.start_ns);

  auto& map = *span.mutable_attributes()->mutable_attribute_map();
  if (root) {
    for (auto const& kv : w.resource.GetAttributes()) {
      SetString(map[kv.first], nostd::get<std::string>(kv.second));
    }
    SetString(map["wendax.cloud/r/generic_task/location"], "region-1");
    SetString(map["wendax.cloud/r/generic_task/namespace"], "");
    SetString(map["wendax.cloud/r/generic_task/job"], "checkout");
    SetString(map["wendax.cloud/r/generic_task/task_id"], "instance-1");
  }
  SetString(map["/http/method"],
            std::string_view(w.method.data(), w.method.size()));
  SetString(map["/http/path"],
            std::string_view(w.target.data(), w.target.size()));
  map["/http/status_code"].set_int_value(w.status_code);
  SetString(map["net.peer.name"],
            std::string_view(w.peer.data(), w.peer.size()));
  map["net.peer.port"].set_int_value(w.port);
  map["retry"].set_bool_value(w.retry);
  absl::AlphaNum const ratio(w.ratio);
  SetString(map["ratio"], std::string_view(ratio.data(), ratio.size()));
  map["payload.size"].set_int_value(static_cast<std::int64_t>(w.payload));

  auto& events = *span.mutable_time_events()->mutable_time_event();
  auto& miss = *events.Add();
  SetTime(*miss.mutable_time(), w.start_ns + 1000000);
  miss.mutable_annotation()->mutable_description()->set_value("cache.miss");
  auto& miss_attributes = *miss.mutable_annotation()->mutable_attributes();
  SetString((*miss_attributes.mutable_attribute_map())["key"], "item-42");
  (*miss_attributes.mutable_attribute_map())["attempt"].set_int_value(1);
  auto& query = *events.Add();
  SetTime(*query.mutable_time(), w.start_ns + 30000000);
  query.mutable_annotation()->mutable_description()->set_value("db.query");
  auto& query_attributes = *query.mutable_annotation()->mutable_attributes();
  (*query_attributes.mutable_attribute_map())["rows"].set_int_value(17);
  (*query_attributes.mutable_attribute_map())["cached"].set_bool_value(true);

  span.mutable_status()->set_code(0);
  SetTime(*span.mutable_end_time(), w.start_ns + w.duration_ns);
  if (root) {
    SetString(map["otel.scope.name"], "wendax-sample");
    SetString(map["otel.scope.version"], "1.0.0");
  }
}

v2::BatchWriteSpansRequest FloorRequest() {
  v2::BatchWriteSpansRequest request;
  request.set_name(std::string("projects/") + kProjectId);
  return request;
}

// Recordables whose export the connection captures, for the check below.
class CapturingConnection
    : public ::wendax::cloud::trace_v2::TraceServiceConnection {
 public:
  Status BatchWriteSpans(v2::BatchWriteSpansRequest const& request) override {
    last = request;
    return Status();
  }
  v2::BatchWriteSpansRequest last;
};

// Both sides must build the same message, or the comparison means nothing.
bool SameMessages(Workload const& w, bool root) {
  auto connection = std::make_shared<CapturingConnection>();
  auto exporter = ::wendax::cloud::otel_internal::MakeTraceExporter(
      Project(kProjectId), connection);
  std::unique_ptr<sdktrace::Recordable> batch[1] = {exporter->MakeRecordable()};
  FillOurs(*batch[0], w, root);
  exporter->Export(nostd::span<std::unique_ptr<sdktrace::Recordable>>(batch));
  auto floor = FloorRequest();
  FillFloor(*floor.add_spans(), w, root);
  return google::protobuf::util::MessageDifferencer::Equals(connection->last,
                                                            floor);
}

void SetSpans(benchmark::State& state, int spans_per_iteration) {
  state.counters["spans"] = spans_per_iteration;
  state.counters["per_span"] = benchmark::Counter(
      spans_per_iteration, benchmark::Counter::kIsIterationInvariantRate |
                               benchmark::Counter::kInvert);
}

void SpanOurs(benchmark::State& state, bool root) {
  Workload const w;
  if (!SameMessages(w, root)) {
    state.SkipWithError("our message differs from the floor's");
    return;
  }
  auto exporter = ::wendax::cloud::otel_internal::MakeTraceExporter(
      Project(kProjectId), std::make_shared<SerializingConnection>());
  for (auto _ : state) {
    auto r = exporter->MakeRecordable();
    FillOurs(*r, w, root);
    // What the exporter does with each span of a batch.
    auto request = FloorRequest();
    request.mutable_spans()->AddAllocated(
        std::move(static_cast<::wendax::cloud::otel_internal::Recordable&>(*r))
            .release_proto()
            .release());
    r.reset();
    SerializingConnection::Send(request);
  }
  SetSpans(state, 1);
}

void SpanFloor(benchmark::State& state, bool root) {
  Workload const w;
  for (auto _ : state) {
    v2::Span span;
    FillFloor(span, w, root);
    auto request = FloorRequest();
    *request.add_spans() = std::move(span);
    SerializingConnection::Send(request);
  }
  SetSpans(state, 1);
}

void BM_ChildSpanOurs(benchmark::State& state) { SpanOurs(state, false); }
void BM_ChildSpanFloor(benchmark::State& state) { SpanFloor(state, false); }
void BM_RootSpanOurs(benchmark::State& state) { SpanOurs(state, true); }
void BM_RootSpanFloor(benchmark::State& state) { SpanFloor(state, true); }

// A full batch: the spans are filled untimed, the export is timed.
void ExportBatch(benchmark::State& state,
                 std::shared_ptr<SerializingConnection> connection,
                 std::unique_ptr<::wendax::cloud::otel_internal::DeliveryStore>
                     store = nullptr) {
  Workload const w;
  auto exporter = store ? ::wendax::cloud::otel_internal::MakeTraceExporter(
                              Project(kProjectId), std::move(connection),
                              nullptr, std::move(store), false,
                              ::wendax::cloud::otel_internal::DeliveryTimings{})
                        : ::wendax::cloud::otel_internal::MakeTraceExporter(
                              Project(kProjectId), std::move(connection));
  std::vector<std::unique_ptr<sdktrace::Recordable>> batch(kBatchSize);
  for (auto _ : state) {
    state.PauseTiming();
    for (auto& r : batch) {
      r = exporter->MakeRecordable();
      FillOurs(*r, w, false);
    }
    state.ResumeTiming();
    exporter->Export(nostd::span<std::unique_ptr<sdktrace::Recordable>>(
        batch.data(), batch.size()));
  }
  SetSpans(state, kBatchSize);
}

void BM_ExportBatchOurs(benchmark::State& state) {
  ExportBatch(state, std::make_shared<SerializingConnection>());
}

// A store that holds nothing and costs nothing: the export without a
// delivery buffer.
class NoStore : public ::wendax::cloud::otel_internal::DeliveryStore {
 public:
  void Push(::wendax::cloud::otel_internal::StoredRequest) override {}
  std::optional<::wendax::cloud::otel_internal::StoredRequest> Claim()
      override {
    return std::nullopt;
  }
  void Remove(::wendax::cloud::otel_internal::StoredRequest const&) override {}
  void Requeue(::wendax::cloud::otel_internal::StoredRequest) override {}
  std::uint64_t requests() const override { return 0; }
  std::uint64_t items() const override { return 0; }
  std::uint64_t bytes() const override { return 0; }
  std::vector<::wendax::cloud::otel_internal::StoreDrops> TakeDrops() override {
    return {};
  }
};

// An export of 512 spans that the service accepts, with the memory delivery
// buffer ("ours") and with a store that is never there ("floor"): what the
// buffer costs an export when nothing fails.
void BM_ExportBatchBufferOurs(benchmark::State& state) {
  ExportBatch(state, std::make_shared<SerializingConnection>(),
              ::wendax::cloud::otel_internal::MakeMemoryDeliveryStore({}));
}

void BM_ExportBatchBufferFloor(benchmark::State& state) {
  ExportBatch(state, std::make_shared<SerializingConnection>(),
              std::make_unique<NoStore>());
}

// The delivery buffer's own work in an export that nothing fails, alone:
// what the exporter asks the memory store ("ours") and the store that is
// never there ("floor"). The export pair above cannot resolve it on a
// loaded machine; this one shows its size against an export.
void BufferPerExport(benchmark::State& state,
                     ::wendax::cloud::otel_internal::DeliveryStore& store) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(store.requests());
    benchmark::DoNotOptimize(store.TakeDrops());
    benchmark::DoNotOptimize(store.items());
    benchmark::DoNotOptimize(store.bytes());
  }
}

void BM_BufferPerExportOurs(benchmark::State& state) {
  auto store = ::wendax::cloud::otel_internal::MakeMemoryDeliveryStore({});
  BufferPerExport(state, *store);
}

void BM_BufferPerExportFloor(benchmark::State& state) {
  NoStore store;
  BufferPerExport(state, store);
}

// A meter provider of the SDK with a reader (that never collects), so that
// the exporter's own metrics are recorded as in an application.
class IdleReader : public opentelemetry::sdk::metrics::MetricReader {
 public:
  opentelemetry::sdk::metrics::AggregationTemporality GetAggregationTemporality(
      opentelemetry::sdk::metrics::InstrumentType) const noexcept override {
    return opentelemetry::sdk::metrics::AggregationTemporality::kCumulative;
  }

 private:
  bool OnForceFlush(std::chrono::microseconds) noexcept override {
    return true;
  }
  bool OnShutDown(std::chrono::microseconds) noexcept override { return true; }
};

// The same export with the exporter's own metrics recorded into an SDK meter
// provider; its floor is the export without one (the case above).
void BM_ExportBatchMeteredOurs(benchmark::State& state) {
  std::shared_ptr<opentelemetry::sdk::metrics::MeterProvider> provider =
      opentelemetry::sdk::metrics::MeterProviderFactory::Create();
  provider->AddMetricReader(std::make_shared<IdleReader>());
  ExportBatch(state,
              std::make_shared<SerializingConnection>(
                  ::wendax::cloud::Options{}
                      .set<::wendax::cloud::EndpointOption>(
                          "spanvault.wendax.cloud:443")
                      .set<::wendax::cloud::otel::ExporterMeterProviderOption>(
                          provider)));
}

void BM_ExportBatchMeteredFloor(benchmark::State& state) {
  ExportBatch(state, std::make_shared<SerializingConnection>());
}

// The exporter's own metrics alone, as one export of 512 spans in three
// requests records them: with an SDK meter provider ("ours") and with none
// installed ("floor"), for comparison with the cost of the export itself.
void SelfMetricsOfOneExport(benchmark::State& state,
                            ::wendax::cloud::Options const& options) {
  ::wendax::cloud::otel_internal::ExporterMetrics metrics(
      ::wendax::cloud::otel_internal::ExportedItem::kSpan, "bench_exporter",
      options.has<::wendax::cloud::EndpointOption>()
          ? options
          : ::wendax::cloud::Options(options)
                .set<::wendax::cloud::EndpointOption>(
                    "spanvault.wendax.cloud:443"));
  for (auto _ : state) {
    auto operation = metrics.Start(kBatchSize);
    operation.Finished(200, Status());
    operation.Finished(200, Status());
    operation.Finished(112, Status());
  }
  state.counters["spans"] = kBatchSize;
}

void BM_SelfMetricsOurs(benchmark::State& state) {
  std::shared_ptr<opentelemetry::sdk::metrics::MeterProvider> provider =
      opentelemetry::sdk::metrics::MeterProviderFactory::Create();
  provider->AddMetricReader(std::make_shared<IdleReader>());
  SelfMetricsOfOneExport(
      state,
      ::wendax::cloud::Options{}
          .set<::wendax::cloud::otel::ExporterMeterProviderOption>(provider));
}

void BM_SelfMetricsFloor(benchmark::State& state) {
  SelfMetricsOfOneExport(state, ::wendax::cloud::Options{});
}

void BM_ExportBatchFloor(benchmark::State& state) {
  Workload const w;
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<v2::Span> spans(kBatchSize);
    for (auto& span : spans) FillFloor(span, w, false);
    state.ResumeTiming();
    auto request = FloorRequest();
    request.mutable_spans()->Reserve(kBatchSize);
    for (auto& span : spans) *request.add_spans() = std::move(span);
    SerializingConnection::Send(request);
  }
  SetSpans(state, kBatchSize);
}

// An int64 array attribute of ten million elements, far beyond the 256-byte
// value limit: "ours" sets it on a recordable, "floor" stores the value
// that results (prepared once). The cost must follow the limit, not the
// array: the application's thread pays it.
constexpr std::size_t kHugeArraySize = 10000000;

std::vector<std::int64_t> const& HugeArray() {
  static auto const* const kValues = [] {
    auto* v = new std::vector<std::int64_t>(kHugeArraySize);
    for (std::size_t i = 0; i != v->size(); ++i) {
      (*v)[i] = static_cast<std::int64_t>(i * 2654435761U) - 1000000000;
    }
    return v;
  }();
  return *kValues;
}

// The stored value of the huge array, from its whole rendering.
v2::AttributeValue HugeArrayValue() {
  std::string whole = "[";
  for (auto v : HugeArray()) absl::StrAppend(&whole, v, ", ");
  whole.resize(whole.size() - 2);
  whole.push_back(']');
  v2::AttributeValue value;
  SetString(value, std::string_view(whole).substr(0, 256));
  value.mutable_string_value()->set_truncated_byte_count(
      static_cast<std::int32_t>(whole.size() - 256));
  return value;
}

void BM_HugeArrayAttributeOurs(benchmark::State& state) {
  auto const& values = HugeArray();
  nostd::span<std::int64_t const> const array(values.data(), values.size());
  auto exporter = ::wendax::cloud::otel_internal::MakeTraceExporter(
      Project(kProjectId), std::make_shared<SerializingConnection>());
  {
    auto r = exporter->MakeRecordable();
    r->SetAttribute("huge", array);
    auto span =
        std::move(static_cast<::wendax::cloud::otel_internal::Recordable&>(*r))
            .release_proto();
    if (!google::protobuf::util::MessageDifferencer::Equals(
            span->attributes().attribute_map().at("huge"), HugeArrayValue())) {
      state.SkipWithError("our value differs from the floor's");
      return;
    }
  }
  for (auto _ : state) {
    auto r = exporter->MakeRecordable();
    r->SetAttribute("huge", array);
    benchmark::DoNotOptimize(r.get());
  }
  SetSpans(state, 1);
}

void BM_HugeArrayAttributeFloor(benchmark::State& state) {
  auto const value = HugeArrayValue();
  for (auto _ : state) {
    v2::Span span;
    (*span.mutable_attributes()->mutable_attribute_map())["huge"] = value;
    benchmark::DoNotOptimize(span);
  }
  SetSpans(state, 1);
}

// Compression: a batch of 512 typical child spans of different traces exported
// by the trace exporter over a real gRPC channel to a loopback sink, with gzip
// ("ours") and without ("floor"). The time is the CPU of the whole process per
// span: the export, gRPC's threads and the sink, which decompresses and parses.
// "bytes_per_span" is the batch's request on the wire as the emulator derives
// it (gRPC's message prefix; HTTP/2 framing not counted).
void ExportOverGrpc(benchmark::State& state,
                    ::wendax::cloud::Compression compression) {
  // Spans of many traces, as a busy service ends them: their ids, times and
  // numbers differ, which is what gzip cannot squeeze.
  std::vector<Workload> spans(kBatchSize);
  std::mt19937_64 random(42);
  for (std::size_t i = 0; i != spans.size(); ++i) {
    auto& s = spans[i];
    for (auto& b : s.trace_id) b = static_cast<std::uint8_t>(random());
    for (auto& b : s.span_id) b = static_cast<std::uint8_t>(random());
    for (auto& b : s.parent_id) b = static_cast<std::uint8_t>(random());
    s.start_ns += static_cast<std::int64_t>(random() % 5000000000);
    s.duration_ns = static_cast<std::int64_t>(random() % 100000000);
    s.payload = random() % 100000;
  }
  auto fill = [&](std::vector<std::unique_ptr<sdktrace::Recordable>>& batch,
                  sdktrace::SpanExporter& exporter) {
    for (std::size_t i = 0; i != batch.size(); ++i) {
      batch[i] = exporter.MakeRecordable();
      FillOurs(*batch[i], spans[i], false);
    }
  };
  {
    auto connection = std::make_shared<CapturingConnection>();
    auto exporter = ::wendax::cloud::otel_internal::MakeTraceExporter(
        Project(kProjectId), connection);
    std::vector<std::unique_ptr<sdktrace::Recordable>> batch(kBatchSize);
    fill(batch, *exporter);
    exporter->Export(nostd::span<std::unique_ptr<sdktrace::Recordable>>(
        batch.data(), batch.size()));
    auto const bytes =
        ::wendax::cloud::emulator::MeasureWireBytes(connection->last);
    state.counters["bytes_per_span"] =
        static_cast<double>(compression == ::wendax::cloud::Compression::kGzip
                                ? bytes.gzip
                                : bytes.plain) /
        kBatchSize;
  }
  wendax_bench::LoopbackSink sink;
  auto exporter = ::wendax::cloud::otel_internal::MakeTraceExporter(
      Project(kProjectId),
      ::wendax::cloud::trace_v2::MakeTraceServiceConnection(
          sink.ClientOptions(compression)));
  std::vector<std::unique_ptr<sdktrace::Recordable>> batch(kBatchSize);
  for (auto _ : state) {
    state.PauseTiming();
    fill(batch, *exporter);
    state.ResumeTiming();
    if (exporter->Export(nostd::span<std::unique_ptr<sdktrace::Recordable>>(
            batch.data(), batch.size())) !=
        opentelemetry::sdk::common::ExportResult::kSuccess) {
      state.SkipWithError("the export failed");
      return;
    }
  }
  SetSpans(state, kBatchSize);
}

void BM_ExportGzipOurs(benchmark::State& state) {
  ExportOverGrpc(state, ::wendax::cloud::Compression::kGzip);
}
void BM_ExportGzipFloor(benchmark::State& state) {
  ExportOverGrpc(state, ::wendax::cloud::Compression::kNone);
}

BENCHMARK(BM_ChildSpanOurs)->Name("trace/child_span/ours");
BENCHMARK(BM_ChildSpanFloor)->Name("trace/child_span/floor");
BENCHMARK(BM_RootSpanOurs)->Name("trace/root_span/ours");
BENCHMARK(BM_RootSpanFloor)->Name("trace/root_span/floor");
BENCHMARK(BM_ExportBatchOurs)->Name("trace/export_512/ours");
BENCHMARK(BM_ExportBatchFloor)->Name("trace/export_512/floor");
BENCHMARK(BM_ExportBatchBufferOurs)->Name("trace/export_512_buffer/ours");
BENCHMARK(BM_ExportBatchBufferFloor)->Name("trace/export_512_buffer/floor");
BENCHMARK(BM_BufferPerExportOurs)->Name("trace/buffer_per_export/ours");
BENCHMARK(BM_BufferPerExportFloor)->Name("trace/buffer_per_export/floor");
BENCHMARK(BM_ExportBatchMeteredOurs)->Name("trace/export_512_metered/ours");
BENCHMARK(BM_ExportBatchMeteredFloor)->Name("trace/export_512_metered/floor");
BENCHMARK(BM_SelfMetricsOurs)->Name("trace/self_metrics_per_export/ours");
BENCHMARK(BM_SelfMetricsFloor)->Name("trace/self_metrics_per_export/floor");
BENCHMARK(BM_HugeArrayAttributeOurs)->Name("trace/huge_array_attribute/ours");
BENCHMARK(BM_HugeArrayAttributeFloor)->Name("trace/huge_array_attribute/floor");
BENCHMARK(BM_ExportGzipOurs)
    ->Name("trace/export_512_grpc_gzip/ours")
    ->MeasureProcessCPUTime();
BENCHMARK(BM_ExportGzipFloor)
    ->Name("trace/export_512_grpc_gzip/floor")
    ->MeasureProcessCPUTime();

}  // namespace
