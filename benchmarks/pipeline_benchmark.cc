// The trace pipeline under sustained load, and the emulator's recording.
//
// "trace/pipeline": four producer threads end spans as fast as they can into
// OpenTelemetry's batch span processor (its default queue of 2,048 and batches
// of 512), whose worker exports them with our exporter over gRPC to an
// in-process sink that only counts. Reported: delivered and dropped spans per
// second of wall time, and the wall time per delivered span. The floor is the
// same processor and the same recordables, exported to nowhere: what the SDK
// and the span building cost without the request, the transport and the sink.
//
// "emulator/*": the emulator's recorder taking accepted requests, and its
// summary of a full window, against the least such work can cost (a copy of
// the request; one line per span).
#include <benchmark/benchmark.h>
#include <google/protobuf/empty.pb.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/server_context.h>
#include <opentelemetry/sdk/common/global_log_handler.h>
#include <opentelemetry/sdk/resource/resource.h>
#include <opentelemetry/sdk/trace/batch_span_processor.h>
#include <opentelemetry/sdk/trace/batch_span_processor_options.h>
#include <opentelemetry/sdk/trace/exporter.h>
#include <opentelemetry/sdk/trace/tracer_provider.h>
#include <opentelemetry/trace/provider.h>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>
#include "absl/strings/str_cat.h"
#include "emulator/recorder.h"
#include "emulator/summary.h"
#include "wendax/cloud/common_options.h"
#include "wendax/cloud/grpc_options.h"
#include "wendax/cloud/opentelemetry/trace_exporter.h"
#include "wendax/cloud/options.h"
#include "wendax/cloud/project.h"
#include "wendax/devtools/spanvault/v2/tracing.grpc.pb.h"
#include "wendax/monitoring/v3/metric_service.pb.h"

namespace {

namespace v2 = ::wendax::devtools::spanvault::v2;
namespace v3 = ::wendax::monitoring::v3;
namespace sdktrace = ::opentelemetry::sdk::trace;
namespace nostd = ::opentelemetry::nostd;
namespace em = ::wendax::cloud::emulator;

constexpr int kProducers = 4;
constexpr int kSpansPerProducer = 20000;

// A tracing service that only counts what it receives.
class CountingSink final : public v2::TraceService::Service {
 public:
  CountingSink() {
    grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(),
                             &port_);
    builder.RegisterService(this);
    server_ = builder.BuildAndStart();
  }
  ~CountingSink() override { server_->Shutdown(); }

  grpc::Status BatchWriteSpans(grpc::ServerContext*,
                               v2::BatchWriteSpansRequest const* request,
                               google::protobuf::Empty*) override {
    spans_ += request->spans_size();
    return grpc::Status::OK;
  }

  std::string endpoint() const { return absl::StrCat("127.0.0.1:", port_); }
  std::int64_t spans() const { return spans_.load(); }

 private:
  int port_ = 0;
  std::unique_ptr<grpc::Server> server_;
  std::atomic<std::int64_t> spans_{0};
};

// The floor's exporter: our recordables, counted and freed.
class DiscardingExporter final : public sdktrace::SpanExporter {
 public:
  explicit DiscardingExporter(std::unique_ptr<sdktrace::SpanExporter> maker)
      : maker_(std::move(maker)) {}

  std::unique_ptr<sdktrace::Recordable> MakeRecordable() noexcept override {
    return maker_->MakeRecordable();
  }
  opentelemetry::sdk::common::ExportResult Export(
      nostd::span<std::unique_ptr<sdktrace::Recordable>> const& spans) noexcept
      override {
    spans_ += static_cast<std::int64_t>(spans.size());
    for (auto& s : spans) s.reset();
    return opentelemetry::sdk::common::ExportResult::kSuccess;
  }
  bool ForceFlush(std::chrono::microseconds) noexcept override { return true; }
  bool Shutdown(std::chrono::microseconds) noexcept override { return true; }

  std::atomic<std::int64_t>& spans() { return spans_; }

 private:
  std::unique_ptr<sdktrace::SpanExporter> maker_;
  std::atomic<std::int64_t> spans_{0};
};

std::unique_ptr<sdktrace::SpanExporter> Exporter(std::string const& endpoint) {
  using ::wendax::cloud::EndpointOption;
  using ::wendax::cloud::GrpcCredentialOption;
  return ::wendax::cloud::otel::MakeTraceExporter(
      ::wendax::cloud::Project("wendax-bench-project-4711"),
      ::wendax::cloud::Options{}
          .set<EndpointOption>(endpoint)
          .set<GrpcCredentialOption>(grpc::InsecureChannelCredentials()));
}

// One request of a checkout service: a root span and three children, with
// attributes of the kind HTTP instrumentation sets.
void Produce(opentelemetry::trace::Tracer& tracer, int spans) {
  for (int i = 0; i < spans; i += 4) {
    auto root = tracer.StartSpan("checkout", {{"http.method", "POST"},
                                              {"http.route", "/checkout"},
                                              {"order.id", i}});
    opentelemetry::trace::StartSpanOptions options;
    options.parent = root->GetContext();
    for (char const* name : {"load-cart", "charge-card", "apply-coupon"}) {
      auto child = tracer.StartSpan(name, {{"cart.items", 3}}, options);
      child->End();
    }
    root->End();
  }
}

// Runs the producers against `exporter` and reports what arrived through
// `delivered`, which counts the spans the exporter accepted.
template <typename Delivered>
void Pipeline(benchmark::State& state,
              std::unique_ptr<sdktrace::SpanExporter> exporter,
              Delivered delivered) {
  // A full queue logs a warning per dropped span; the counters tell it here.
  opentelemetry::sdk::common::internal_log::GlobalLogHandler::SetLogLevel(
      opentelemetry::sdk::common::internal_log::LogLevel::Error);
  sdktrace::BatchSpanProcessorOptions const defaults;
  auto processor = std::make_unique<sdktrace::BatchSpanProcessor>(
      std::move(exporter), defaults);
  auto* raw = processor.get();
  auto provider = std::make_shared<sdktrace::TracerProvider>(
      std::move(processor), opentelemetry::sdk::resource::Resource::Create(
                                {{"service.name", "checkout"},
                                 {"service.instance.id", "instance-1"},
                                 {"cloud.region", "region-1"}}));
  auto tracer = provider->GetTracer("wendax-bench", "1.0.0");

  std::int64_t produced = 0;
  std::int64_t arrived = 0;
  for (auto _ : state) {
    auto const before = delivered();
    std::vector<std::thread> producers;
    for (int p = 0; p != kProducers; ++p) {
      producers.emplace_back([&] { Produce(*tracer, kSpansPerProducer); });
    }
    for (auto& t : producers) t.join();
    raw->ForceFlush();
    produced += kProducers * kSpansPerProducer;
    arrived += delivered() - before;
  }
  auto const iterations = static_cast<double>(state.iterations());
  state.counters["delivered_spans/s"] = benchmark::Counter(
      static_cast<double>(arrived), benchmark::Counter::kIsRate);
  state.counters["dropped_spans/s"] = benchmark::Counter(
      static_cast<double>(produced - arrived), benchmark::Counter::kIsRate);
  // Time per delivered span, and wall time rather than this thread's.
  state.counters["spans"] = static_cast<double>(arrived) / iterations;
  state.counters["per_span"] =
      benchmark::Counter(static_cast<double>(arrived) / iterations,
                         benchmark::Counter::kIsIterationInvariantRate |
                             benchmark::Counter::kInvert);
  state.counters["wall_clock"] = 1;
  provider->Shutdown();
}

void BM_PipelineOurs(benchmark::State& state) {
  CountingSink sink;
  Pipeline(state, Exporter(sink.endpoint()), [&] { return sink.spans(); });
}

void BM_PipelineFloor(benchmark::State& state) {
  CountingSink unused;
  auto exporter =
      std::make_unique<DiscardingExporter>(Exporter(unused.endpoint()));
  auto& spans = exporter->spans();
  Pipeline(state, std::move(exporter), [&] { return spans.load(); });
}

BENCHMARK(BM_PipelineOurs)
    ->Name("trace/pipeline/ours")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PipelineFloor)
    ->Name("trace/pipeline/floor")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// A batch as the exporter sends it: 512 spans of one shape, every fourth a
// root with its resource.
v2::BatchWriteSpansRequest SpanBatch(int batch) {
  v2::BatchWriteSpansRequest request;
  request.set_name("projects/wendax-bench-project-4711");
  for (int i = 0; i != 512; ++i) {
    auto& span = *request.add_spans();
    auto const trace =
        absl::StrCat(absl::Hex(batch, absl::kZeroPad16),
                     absl::Hex(batch * 1000 + i / 4, absl::kZeroPad16));
    auto const id = absl::StrCat(absl::Hex(batch * 1000 + i, absl::kZeroPad16));
    span.set_name(absl::StrCat("projects/wendax-bench-project-4711/traces/",
                               trace, "/spans/", id));
    span.set_span_id(id);
    if (i % 4 != 0) {
      span.set_parent_span_id(
          absl::StrCat(absl::Hex(batch * 1000 + i - i % 4, absl::kZeroPad16)));
    }
    span.mutable_display_name()->set_value(i % 4 == 0 ? "checkout"
                                                      : "charge-card");
    span.set_span_kind(i % 4 == 0 ? v2::Span::SERVER : v2::Span::INTERNAL);
    span.mutable_start_time()->set_seconds(1700000000 + i);
    span.mutable_end_time()->set_seconds(1700000000 + i);
    span.mutable_end_time()->set_nanos(42000000);
    auto& map = *span.mutable_attributes()->mutable_attribute_map();
    map["/http/method"].mutable_string_value()->set_value("POST");
    map["/http/route"].mutable_string_value()->set_value("/checkout");
    map["order.id"].set_int_value(i);
    if (i % 4 == 0) {
      map["service.name"].mutable_string_value()->set_value("checkout");
      map["cloud.region"].mutable_string_value()->set_value("region-1");
      map["wendax.cloud/r/generic_task/location"]
          .mutable_string_value()
          ->set_value("region-1");
      map["wendax.cloud/r/generic_task/job"].mutable_string_value()->set_value(
          "checkout");
    }
  }
  return request;
}

v3::CreateTimeSeriesRequest SeriesRequest() {
  v3::CreateTimeSeriesRequest request;
  request.set_name("projects/wendax-bench-project-4711");
  for (int i = 0; i != 200; ++i) {
    auto& ts = *request.add_time_series();
    ts.mutable_metric()->set_type("workload.wendax.cloud/checkouts");
    (*ts.mutable_metric()->mutable_labels())["outcome"] = absl::StrCat(i);
    ts.mutable_resource()->set_type("generic_task");
    (*ts.mutable_resource()->mutable_labels())["job"] = "checkout";
    ts.set_metric_kind(wendax::api::MetricDescriptor::CUMULATIVE);
    ts.set_value_type(wendax::api::MetricDescriptor::INT64);
    auto& point = *ts.add_points();
    point.mutable_interval()->mutable_end_time()->set_seconds(1700000000);
    point.mutable_value()->set_int64_value(i);
  }
  return request;
}

void SetItems(benchmark::State& state, char const* unit, double per_iteration) {
  state.counters[absl::StrCat(unit, "s")] = per_iteration;
  state.counters[absl::StrCat("per_", unit)] = benchmark::Counter(
      per_iteration, benchmark::Counter::kIsIterationInvariantRate |
                         benchmark::Counter::kInvert);
}

// Recording beyond its window: every batch also evicts one.
void BM_RecordSpansOurs(benchmark::State& state) {
  std::vector<v2::BatchWriteSpansRequest> batches;
  for (int b = 0; b != 8; ++b) batches.push_back(SpanBatch(b));
  em::Recorder recorder;
  std::size_t i = 0;
  for (auto _ : state) {
    recorder.RecordSpans(batches[i++ % batches.size()],
                         wendax::cloud::StatusCode::kOk);
  }
  SetItems(state, "span", 512);
}

void BM_RecordSpansFloor(benchmark::State& state) {
  auto const batch = SpanBatch(0);
  for (auto _ : state) {
    v2::BatchWriteSpansRequest copy = batch;
    benchmark::DoNotOptimize(copy);
  }
  SetItems(state, "span", 512);
}

void BM_RecordPointsOurs(benchmark::State& state) {
  auto const request = SeriesRequest();
  em::Recorder recorder;
  for (auto _ : state) {
    recorder.RecordTimeSeries("CreateTimeSeries", request,
                              wendax::cloud::StatusCode::kOk);
  }
  SetItems(state, "point", 200);
}

void BM_RecordPointsFloor(benchmark::State& state) {
  auto const request = SeriesRequest();
  for (auto _ : state) {
    v3::CreateTimeSeriesRequest copy = request;
    benchmark::DoNotOptimize(copy);
  }
  SetItems(state, "point", 200);
}

// The summary of a full window of spans.
em::Recording FullRecording() {
  em::Recorder recorder;
  for (int b = 0; b != 100; ++b) {
    recorder.RecordSpans(SpanBatch(b), wendax::cloud::StatusCode::kOk);
  }
  return recorder.Snapshot();
}

void BM_SummaryOurs(benchmark::State& state) {
  auto const recording = FullRecording();
  for (auto _ : state) {
    benchmark::DoNotOptimize(em::RenderSummary(recording));
  }
  SetItems(
      state, "span",
      static_cast<double>(recording.SpanCount() - recording.earlier.spans));
}

void BM_SummaryFloor(benchmark::State& state) {
  auto const recording = FullRecording();
  for (auto _ : state) {
    std::string out;
    for (auto const& batch : recording.span_batches) {
      for (auto const& span : batch.spans()) {
        absl::StrAppend(&out, "    ", span.display_name().value(), "\n");
      }
    }
    benchmark::DoNotOptimize(out);
  }
  SetItems(
      state, "span",
      static_cast<double>(recording.SpanCount() - recording.earlier.spans));
}

// What a load test asks of the emulator for each window of spans: the
// accepted batches recorded as the gRPC handler gives them (512 spans each),
// each evicting one once the window is full, then the summary as the
// emulator renders it, from the recording under the recorder's lock. The
// floor copies the requests and prints one line per span.
constexpr int kWindowBatches = 50000 / 512;

void SetSpanRate(benchmark::State& state, double spans) {
  SetItems(state, "span", spans);
  state.counters["spans/s"] =
      benchmark::Counter(spans, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_RecordAndSummaryOurs(benchmark::State& state) {
  std::vector<v2::BatchWriteSpansRequest> batches;
  for (int b = 0; b != kWindowBatches; ++b) batches.push_back(SpanBatch(b));
  em::Recorder recorder;
  for (auto const& batch : batches) {
    recorder.RecordSpans(batch, wendax::cloud::StatusCode::kOk);
  }
  for (auto _ : state) {
    for (auto const& batch : batches) {
      recorder.RecordSpans(batch, wendax::cloud::StatusCode::kOk);
    }
    recorder.Read([](em::Recording const& r) {
      benchmark::DoNotOptimize(em::RenderSummary(r));
    });
  }
  SetSpanRate(state, kWindowBatches * 512.0);
}

void BM_RecordAndSummaryFloor(benchmark::State& state) {
  std::vector<v2::BatchWriteSpansRequest> batches;
  for (int b = 0; b != kWindowBatches; ++b) batches.push_back(SpanBatch(b));
  for (auto _ : state) {
    std::vector<v2::BatchWriteSpansRequest> copies(batches.begin(),
                                                   batches.end());
    std::string out;
    for (auto const& batch : copies) {
      for (auto const& span : batch.spans()) {
        absl::StrAppend(&out, "    ", span.display_name().value(), "\n");
      }
    }
    benchmark::DoNotOptimize(out);
  }
  SetSpanRate(state, kWindowBatches * 512.0);
}

// The same for time series: a full window of requests of 200 series, each
// series with a monitored resource of its own task, as a fleet of processes
// writes them; one point per series.
constexpr int kWindowSeriesRequests = 50000 / 200;

std::vector<v3::CreateTimeSeriesRequest> SeriesWindow() {
  std::vector<v3::CreateTimeSeriesRequest> requests;
  for (int r = 0; r != kWindowSeriesRequests; ++r) {
    auto request = SeriesRequest();
    for (auto& ts : *request.mutable_time_series()) {
      (*ts.mutable_resource()->mutable_labels())["task_id"] =
          absl::StrCat("task-", r % 50);
    }
    requests.push_back(std::move(request));
  }
  return requests;
}

void SetPointRate(benchmark::State& state, double points) {
  SetItems(state, "point", points);
  state.counters["points/s"] =
      benchmark::Counter(points, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_RecordAndSummaryPointsOurs(benchmark::State& state) {
  auto const requests = SeriesWindow();
  em::Recorder recorder;
  for (auto const& request : requests) {
    recorder.RecordTimeSeries("CreateTimeSeries", request,
                              wendax::cloud::StatusCode::kOk);
  }
  for (auto _ : state) {
    for (auto const& request : requests) {
      recorder.RecordTimeSeries("CreateTimeSeries", request,
                                wendax::cloud::StatusCode::kOk);
    }
    recorder.Read([](em::Recording const& r) {
      benchmark::DoNotOptimize(em::RenderSummary(r));
    });
  }
  SetPointRate(state, kWindowSeriesRequests * 200.0);
}

void BM_RecordAndSummaryPointsFloor(benchmark::State& state) {
  auto const requests = SeriesWindow();
  for (auto _ : state) {
    std::vector<v3::CreateTimeSeriesRequest> copies(requests.begin(),
                                                    requests.end());
    std::string out;
    for (auto const& request : copies) {
      for (auto const& ts : request.time_series()) {
        absl::StrAppend(&out, "  ", ts.metric().type(), "\n");
      }
    }
    benchmark::DoNotOptimize(out);
  }
  SetPointRate(state, kWindowSeriesRequests * 200.0);
}

BENCHMARK(BM_RecordSpansOurs)->Name("emulator/record_spans/ours");
BENCHMARK(BM_RecordSpansFloor)->Name("emulator/record_spans/floor");
BENCHMARK(BM_RecordPointsOurs)->Name("emulator/record_points/ours");
BENCHMARK(BM_RecordPointsFloor)->Name("emulator/record_points/floor");
BENCHMARK(BM_SummaryOurs)->Name("emulator/summary/ours");
BENCHMARK(BM_SummaryFloor)->Name("emulator/summary/floor");
BENCHMARK(BM_RecordAndSummaryOurs)->Name("emulator/record_and_summary/ours");
BENCHMARK(BM_RecordAndSummaryFloor)->Name("emulator/record_and_summary/floor");
BENCHMARK(BM_RecordAndSummaryPointsOurs)
    ->Name("emulator/record_and_summary_points/ours");
BENCHMARK(BM_RecordAndSummaryPointsFloor)
    ->Name("emulator/record_and_summary_points/floor");

}  // namespace
