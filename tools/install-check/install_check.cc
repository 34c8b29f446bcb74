// A program of another project, built against an installed package: it sends
// one span and one time series through the real OpenTelemetry SDK types to
// the tracing and monitoring services at ENDPOINT (the installed emulator),
// and round-trips one access-policy message. A missing header, library or
// run-time path of the package shows up as a build, link or run failure.
//
//   install_check HOST:PORT
#include <grpcpp/security/credentials.h>
#include <opentelemetry/sdk/metrics/data/metric_data.h>
#include <opentelemetry/sdk/metrics/export/metric_producer.h>
#include <opentelemetry/sdk/resource/resource.h>
#include <opentelemetry/sdk/trace/recordable.h>
#include <opentelemetry/trace/span_id.h>
#include <opentelemetry/trace/trace_id.h>
#include <chrono>
#include <cstdint>
#include <iostream>
#include <memory>
#include <string>
#include <vector>
#include "wendax/cloud/common_options.h"
#include "wendax/cloud/grpc_options.h"
#include "wendax/cloud/monitoring/v3/metric_connection.h"
#include "wendax/cloud/opentelemetry/monitoring_exporter.h"
#include "wendax/cloud/opentelemetry/monitoring_exporter_options.h"
#include "wendax/cloud/opentelemetry/trace_exporter.h"
#include "wendax/cloud/opentelemetry/version.h"
#include "wendax/iam/v3/policy_bindings_service.grpc.pb.h"
#include "wendax/rpc/code.pb.h"

namespace {

namespace gc = ::wendax::cloud;
namespace metrics_sdk = ::opentelemetry::sdk::metrics;
using ::opentelemetry::sdk::common::ExportResult;

// Both exporters get their connection settings from here. Insecure channel credentials mean
// plaintext without TLS, so the endpoint has to be a server that accepts that.
gc::Options EmulatorOptions(std::string const& endpoint) {
  return gc::Options{}
      .set<gc::EndpointOption>(endpoint)
      .set<gc::GrpcCredentialOption>(grpc::InsecureChannelCredentials())
      .set<gc::CallTimeoutOption>(std::chrono::seconds(10));
}

// Does by hand what the SDK's tracer and span processor normally do: obtain a recordable, fill it
// in, and pass it to the exporter. The result of that one export call is the verdict.
bool ExportOneSpan(gc::Project const& project, std::string const& endpoint) {
  auto exporter =
      gc::otel::MakeTraceExporter(project, EmulatorOptions(endpoint));
  // The recordable has to come from the exporter that will export it, since each exporter works
  // with its own recordable type.
  auto recordable = exporter->MakeRecordable();
  // OpenTelemetry treats an all-zero trace or span id as invalid, so both ids get nonzero bytes.
  // Their lengths, 16 and 8, are fixed by the id types.
  std::uint8_t const trace[16] = {1, 2,  3,  4,  5,  6,  7,  8,
                                  9, 10, 11, 12, 13, 14, 15, 16};
  std::uint8_t const span[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  // The `false` marks the context as not remote, and the default-constructed, all-zero parent id
  // makes this a root span.
  recordable->SetIdentity(opentelemetry::trace::SpanContext(
                              opentelemetry::trace::TraceId(trace),
                              opentelemetry::trace::SpanId(span),
                              opentelemetry::trace::TraceFlags(
                                  opentelemetry::trace::TraceFlags::kIsSampled),
                              false),
                          opentelemetry::trace::SpanId());
  recordable->SetName("install-check");
  recordable->SetStartTime(std::chrono::system_clock::now());
  recordable->SetDuration(std::chrono::milliseconds(1));
  // Export takes a span of owning pointers, so a one-element array serves as the batch;
  // `recordable` is null after the move.
  std::unique_ptr<opentelemetry::sdk::trace::Recordable> batch[] = {
      std::move(recordable)};
  return exporter->Export(batch) == ExportResult::kSuccess;
}

// Builds by hand the data that a metric reader would collect, then exports it directly, so no
// meter provider or background thread is involved.
bool ExportOneTimeSeries(gc::Project const& project,
                         std::string const& endpoint) {
  // The option from its own installed header.
  auto exporter = gc::otel::MakeMonitoringExporter(
      project,
      gc::monitoring_v3::MakeMetricServiceConnection(EmulatorOptions(endpoint)),
      gc::Options{}.set<gc::otel::ServiceTimeSeriesOption>(false));
  // Must outlive the export, because `data` below keeps only a pointer to it.
  auto const resource = opentelemetry::sdk::resource::Resource::Create(
      {{"service.name", "install-check"}});
  metrics_sdk::MetricData md;
  // The value type has to agree with the point: kLong goes with the int64 stored below.
  md.instrument_descriptor = metrics_sdk::InstrumentDescriptor{
      "install_check.runs", "", "1", metrics_sdk::InstrumentType::kCounter,
      metrics_sdk::InstrumentValueType::kLong};
  md.aggregation_temporality = metrics_sdk::AggregationTemporality::kCumulative;
  // A cumulative point covers the time from start to end, so the start is set one second back to
  // keep the interval from being empty.
  md.start_ts = opentelemetry::common::SystemTimestamp(
      std::chrono::system_clock::now() - std::chrono::seconds(1));
  md.end_ts =
      opentelemetry::common::SystemTimestamp(std::chrono::system_clock::now());
  metrics_sdk::SumPointData point;
  // The value is a variant of int64 and double; the explicit type selects the integer alternative.
  point.value_ = std::int64_t{1};
  point.is_monotonic_ = true;
  // The empty attribute set and single point yield one time series.
  md.point_data_attr_.push_back({{}, point});
  metrics_sdk::ResourceMetrics data;
  data.resource_ = &resource;
  // The null pointer stands in the place of the instrumentation scope, which this data does not
  // have.
  data.scope_metric_data_.push_back(metrics_sdk::ScopeMetrics{
      nullptr, std::vector<metrics_sdk::MetricData>{std::move(md)}});
  return exporter->Export(data) == ExportResult::kSuccess;
}

// Needs no server: it serializes and parses in memory, which exercises the generated message code.
// The enumeration name lookup brings in a second generated library.
bool RoundTripPolicyBinding() {
  wendax::iam::v3::PolicyBinding binding;
  binding.set_name("projects/p/locations/global/policyBindings/b");
  wendax::iam::v3::PolicyBinding parsed;
  return parsed.ParseFromString(binding.SerializeAsString()) &&
         parsed.name() == binding.name() &&
         wendax::rpc::Code_Name(wendax::rpc::UNAUTHENTICATED) ==
             "UNAUTHENTICATED";
}

}  // namespace

int main(int argc, char* argv[]) {
  // Exit status 2 means wrong usage, which keeps it apart from 1, a failed check.
  if (argc != 2) {
    std::cerr << "usage: install_check HOST:PORT\n";
    return 2;
  }
  std::string const endpoint = argv[1];
  gc::Project const project("install-check");
  // The checks run while this array is initialized, in the order listed and before any result is
  // printed. A check that returns false does not stop the later ones, so one run reports all
  // three.
  struct Check {
    char const* name;
    bool ok;
  } const checks[] = {
      {"span export", ExportOneSpan(project, endpoint)},
      {"time series export", ExportOneTimeSeries(project, endpoint)},
      {"access-policy message", RoundTripPolicyBinding()},
  };
  int failures = 0;
  for (auto const& c : checks) {
    std::cout << "install_check: " << c.name << (c.ok ? " ok" : " FAILED")
              << "\n";
    if (!c.ok) ++failures;
  }
  std::cout << "install_check: wendax_otel_export " << gc::otel::VersionString()
            << "\n";
  return failures == 0 ? 0 : 1;
}
