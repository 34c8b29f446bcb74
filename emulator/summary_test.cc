#include "emulator/summary.h"
#include <gmock/gmock.h>
#include "wendax/cloud/internal/time_utils.h"

namespace wendax {
namespace cloud {
WENDAX_CLOUD_INLINE_NAMESPACE_BEGIN
namespace emulator {
namespace {

namespace v2 = ::wendax::devtools::spanvault::v2;
namespace v3 = ::wendax::monitoring::v3;
using ::testing::ContainsRegex;
using ::testing::HasSubstr;

absl::Time const kT0 = absl::FromUnixSeconds(1700000000);
auto constexpr kTrace = "0af7651916cd43dd8448eb211c80319c";

void SetString(v2::Span::Attributes& attributes, std::string const& key,
               std::string const& value) {
  (*attributes.mutable_attribute_map())[key].mutable_string_value()->set_value(
      value);
}

v2::Span MakeSpan(std::string const& trace, std::string const& id,
                  std::string const& parent, std::string const& name,
                  v2::Span::SpanKind kind, absl::Duration start,
                  absl::Duration end) {
  v2::Span span;
  span.set_name("projects/p1/traces/" + trace + "/spans/" + id);
  span.set_span_id(id);
  span.set_parent_span_id(parent);
  span.mutable_display_name()->set_value(name);
  span.set_span_kind(kind);
  *span.mutable_start_time() = internal::ToProtoTimestamp(kT0 + start);
  *span.mutable_end_time() = internal::ToProtoTimestamp(kT0 + end);
  return span;
}

Recording TraceRecording() {
  auto root = MakeSpan(kTrace, "a1", "", "checkout", v2::Span::SERVER,
                       absl::ZeroDuration(), absl::Milliseconds(150));
  root.mutable_status()->set_code(0);
  auto& attributes = *root.mutable_attributes();
  SetString(attributes, "user", "alice");
  (*attributes.mutable_attribute_map())["items"].set_int_value(3);
  SetString(attributes, "wdx.example/r/wvm_instance/zone", "area-east1-b");
  SetString(attributes, "wdx.example/r/wvm_instance/instance_id", "42");
  SetString(attributes, "cloud.platform", "wdx_vm_hosting");
  SetString(attributes, "telemetry.sdk.language", "cpp");
  SetString(attributes, "otel.scope.name", "quickstart");

  auto load = MakeSpan(kTrace, "a2", "a1", "load-cart", v2::Span::INTERNAL,
                       absl::Milliseconds(10), absl::Milliseconds(30));
  (*load.mutable_attributes()->mutable_attribute_map())["cached"]
      .set_bool_value(true);

  auto charge = MakeSpan(kTrace, "a3", "a1", "charge-card", v2::Span::CLIENT,
                         absl::Milliseconds(40), absl::Milliseconds(140));
  charge.mutable_status()->set_code(2);
  charge.mutable_status()->set_message("card declined");
  auto& event = *charge.mutable_time_events()->add_time_event();
  *event.mutable_time() =
      internal::ToProtoTimestamp(kT0 + absl::Milliseconds(50));
  event.mutable_annotation()->mutable_description()->set_value("retrying");
  (*event.mutable_annotation()
        ->mutable_attributes()
        ->mutable_attribute_map())["attempt"]
      .set_int_value(2);

  auto coupon = MakeSpan(kTrace, "a4", "a3", "apply-coupon", v2::Span::INTERNAL,
                         absl::Milliseconds(45), absl::Microseconds(46500));
  auto orphan =
      MakeSpan("ffff0000ffff0000ffff0000ffff0000", "b1", "dead", "late",
               v2::Span::PRODUCER, absl::ZeroDuration(), absl::Seconds(1));

  Recording recording;
  // Children arrive before their parents, and in two batches, as they do
  // from a batch span processor.
  v2::BatchWriteSpansRequest first;
  *first.add_spans() = coupon;
  *first.add_spans() = charge;
  v2::BatchWriteSpansRequest second;
  *second.add_spans() = load;
  *second.add_spans() = root;
  *second.add_spans() = orphan;
  recording.span_batches = {first, second};
  return recording;
}

TEST(Summary, TracesAreTreesOfSpans) {
  EXPECT_EQ(RenderTraces(TraceRecording()),
            R"(  trace 0af7651916cd43dd8448eb211c80319c  project p1  4 spans
    checkout  SERVER  150ms  OK  {items=3, user=alice}
      resource wvm_instance {instance_id=42, zone=area-east1-b}
      detected {cloud.platform=wdx_vm_hosting}
      load-cart  INTERNAL  20ms  UNSET  {cached=true}
      charge-card  CLIENT  100ms  ERROR (UNKNOWN: card declined)
        event +10ms "retrying" {attempt=2}
        apply-coupon  INTERNAL  1.5ms  UNSET
  trace ffff0000ffff0000ffff0000ffff0000  project p1  1 span
    late  PRODUCER  1s  UNSET  (parent dead not received)
)");
}

v3::TimeSeries Series(std::string const& type, absl::Duration end) {
  v3::TimeSeries ts;
  ts.mutable_metric()->set_type(type);
  ts.mutable_resource()->set_type("wvm_instance");
  (*ts.mutable_resource()->mutable_labels())["zone"] = "z1";
  ts.set_metric_kind(wendax::api::MetricDescriptor::CUMULATIVE);
  auto& point = *ts.add_points();
  *point.mutable_interval()->mutable_start_time() =
      internal::ToProtoTimestamp(kT0);
  *point.mutable_interval()->mutable_end_time() =
      internal::ToProtoTimestamp(kT0 + end);
  return ts;
}

TEST(Summary, TimeSeriesShowTheirLatestValue) {
  auto counter = [](absl::Duration end, int value) {
    auto ts = Series("workload/requests", end);
    (*ts.mutable_metric()->mutable_labels())["route"] = "/cart";
    ts.set_value_type(wendax::api::MetricDescriptor::INT64);
    ts.mutable_points(0)->mutable_value()->set_int64_value(value);
    return ts;
  };
  auto histogram = Series("workload/latency", absl::Seconds(1));
  histogram.set_value_type(wendax::api::MetricDescriptor::DISTRIBUTION);
  auto& d = *histogram.mutable_points(0)
                 ->mutable_value()
                 ->mutable_distribution_value();
  d.set_count(4);
  d.set_mean(12.5);

  TimeSeriesWrite first{"CreateTimeSeries", {}};
  *first.request.add_time_series() = counter(absl::Seconds(2), 5);
  TimeSeriesWrite second{"CreateTimeSeries", {}};
  *second.request.add_time_series() = counter(absl::Seconds(1), 3);
  *second.request.add_time_series() = histogram;
  Recording recording;
  recording.time_series = {first, second};

  auto const text = RenderTimeSeries(recording);
  EXPECT_THAT(text, ContainsRegex("METRIC TYPE +LABELS +KIND +VALUE TYPE +"
                                  "LATEST +WRITES +RESOURCE"));
  // The later point wins, whatever the order of arrival.
  EXPECT_THAT(text, ContainsRegex("workload/requests +\\{route=/cart\\} +"
                                  "CUMULATIVE +INT64 +5 +2 +wvm_instance"));
  EXPECT_THAT(text, ContainsRegex("workload/latency +\\{\\} +CUMULATIVE +"
                                  "DISTRIBUTION +count=4 mean=12.5 +1 +"
                                  "wvm_instance"));
  EXPECT_THAT(text, HasSubstr("monitored resources:\n    wvm_instance "
                              "{zone=z1}\n"));
}

TEST(Summary, RequestsByMethodAndAnswer) {
  Recording recording;
  recording.requests = {
      {kT0, Endpoint::kTrace, "BatchWriteSpans", StatusCode::kOk, 1},
      {kT0, Endpoint::kTrace, "BatchWriteSpans", StatusCode::kUnavailable, 1},
      {kT0, Endpoint::kMetrics, "CreateTimeSeries",
       StatusCode::kInvalidArgument, 9},
  };
  auto const text = RenderRequests(recording);
  EXPECT_THAT(text, ContainsRegex("BatchWriteSpans +2 +OK 1, UNAVAILABLE 1"));
  EXPECT_THAT(text, ContainsRegex("CreateTimeSeries +1 +INVALID_ARGUMENT 1"));
}

TEST(Summary, EmptyRecording) {
  EXPECT_EQ(RenderSummary(Recording{}),
            "== Traces (0 traces, 0 spans)\n  (none)\n\n"
            "== Time series (0 written in 0 requests)\n  (none)\n\n"
            "== Requests\n  (none)\n");
}

TEST(Summary, HasAllSections) {
  auto const text = RenderSummary(TraceRecording());
  EXPECT_THAT(text, HasSubstr("== Traces (2 traces, 5 spans)\n"));
  EXPECT_THAT(text, HasSubstr("    checkout  SERVER"));
}

}  // namespace
}  // namespace emulator
WENDAX_CLOUD_INLINE_NAMESPACE_END
}  // namespace cloud
}  // namespace wendax
