// Tests of the conversion of metric data into time series.
#include "wendax/cloud/opentelemetry/internal/time_series.h"
#include <gmock/gmock.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/util/message_differencer.h>
#include <chrono>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>
#include "wendax/cloud/log.h"
#include "wendax/cloud/opentelemetry/internal/monitored_resource.h"
#include "wendax/cloud/testing_util/scoped_log.h"

namespace wendax {
namespace cloud {
// Checks how collected metric points turn into labelled, batched time series. Small builders make
// the input: a point factory yields a value, `AddPoint` appends it to a `MetricData`, and
// `MakeResourceMetrics` wraps the metrics into scopes with a resource. The tests then go from the
// inside out, from the labels and intervals of one point, through whole collections and grouping
// by project, to the cutting into requests. Expected protos are written as text and compared by
// `EqualsProto`. Collections hold only a raw pointer to their resource, so a test must declare the
// resource before the collection and keep it alive.
WENDAX_CLOUD_INLINE_NAMESPACE_BEGIN
namespace otel_internal {
namespace {

namespace metrics_sdk = ::opentelemetry::sdk::metrics;
using ::opentelemetry::sdk::common::AttributeMap;
using ::opentelemetry::sdk::common::OrderedAttributeMap;
using ::opentelemetry::sdk::resource::Resource;
using ::std::chrono::milliseconds;
using ::std::chrono::nanoseconds;
using ::std::chrono::seconds;
using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::Field;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Pair;
using ::testing::UnorderedElementsAre;
using ::wendax::api::MetricDescriptor;
using ::wendax::monitoring::v3::TimeSeries;
using ::wendax::monitoring::v3::TypedValue;

// Resources are made by the SDK's factory, which adds attributes of its own;
// the tests need resources that hold exactly the given attributes.
class TestResource : public Resource {
 public:
  // A derived class can reach the SDK's protected `Resource` constructor, so the map is stored
  // without the factory's merging in of default attributes.
  explicit TestResource(AttributeMap const& attributes)
      : Resource(attributes) {}
};

// Parses `expected_text` into the same message type as the argument, so one matcher serves
// intervals, metrics, distributions and whole time series. The comparison tells an unset
// submessage from a set one and takes map entries such as labels in any order, while ordinary
// repeated fields such as `bucket_counts` must match in order.
MATCHER_P(EqualsProto, expected_text, "") {
  std::remove_cv_t<std::remove_reference_t<decltype(arg)>> expected;
  // A typo in the expected text must fail the match with its own message; otherwise a partly
  // filled `expected` would be compared and the reported differences would mislead.
  if (!google::protobuf::TextFormat::ParseFromString(expected_text,
                                                     &expected)) {
    *result_listener << "the expected text does not parse";
    return false;
  }
  std::string differences;
  google::protobuf::util::MessageDifferencer differencer;
  // The reporter has to be attached before `Compare` runs, because the differences are written
  // during the comparison.
  differencer.ReportDifferencesToString(&differences);
  // `expected` goes first, so the report reads as the changes from the expected message to the
  // actual one: a field listed as added is one that the conversion produced unasked.
  if (differencer.Compare(expected, arg)) return true;
  *result_listener << "differences:\n" << differences;
  return false;
}

// Serves as the `MetricNameFormatter` in most tests; "my.metric" becomes "test.wendax/my.metric",
// which shows that the formatter's result, and not the bare name, ends up as the metric type.
std::string Prefixed(std::string name) { return "test.wendax/" + name; }

// Builds a metric without points, by default covering 10 s to 12 s. The instrument type is fixed
// at `kCounter` even where gauge or histogram points are added later, so the metric kinds that the
// tests expect can come only from the type of the point. `value_type` matters for sums and gauges,
// and not for histograms, which are expected as DISTRIBUTION.
metrics_sdk::MetricData MakeMetricData(
    std::string name,
    metrics_sdk::InstrumentValueType value_type =
        metrics_sdk::InstrumentValueType::kDouble,
    nanoseconds start = seconds(10), nanoseconds end = seconds(12)) {
  metrics_sdk::MetricData md;
  // The unit is derived from the name so that a test can tell which metric a time series came
  // from. It must be built before the next statement, which moves `name` away.
  auto unit = "unit-of-" + name;
  md.instrument_descriptor = metrics_sdk::InstrumentDescriptor{
      std::move(name), "a description", std::move(unit),
      metrics_sdk::InstrumentType::kCounter, value_type};
  md.aggregation_temporality = metrics_sdk::AggregationTemporality::kCumulative;
  md.start_ts = opentelemetry::common::SystemTimestamp(start);
  md.end_ts = opentelemetry::common::SystemTimestamp(end);
  return md;
}

// The alternative held by `value` matters: `Sum(1.0)` holds a double and `Sum(std::int64_t{3})` an
// integer, and the conversion is expected to send the value in that same form.
metrics_sdk::SumPointData Sum(metrics_sdk::ValueType value) {
  metrics_sdk::SumPointData point;
  point.value_ = value;
  return point;
}

metrics_sdk::LastValuePointData Gauge(metrics_sdk::ValueType value) {
  metrics_sdk::LastValuePointData point;
  point.value_ = value;
  point.is_lastvalue_valid_ = true;
  // The sample time must not be used; the collection's end time is.
  point.sample_ts_ = opentelemetry::common::SystemTimestamp(seconds(99));
  return point;
}

// Both arguments are taken by value and moved in, so tests can pass braced attribute lists and any
// of the point kinds directly. Points keep the order of the calls, on which the traversal tests
// rely.
void AddPoint(metrics_sdk::MetricData& md, OrderedAttributeMap attributes,
              metrics_sdk::PointType point) {
  md.point_data_attr_.push_back(metrics_sdk::PointDataAttributes{
      std::move(attributes), std::move(point)});
}

// Each inner vector becomes one scope, so `{{a, b}, {}, {c}}` gives three scopes, the middle one
// without metrics. `resource` may be null and is stored as a bare pointer, so it must outlive the
// returned collection.
metrics_sdk::ResourceMetrics MakeResourceMetrics(
    Resource const* resource,
    std::vector<std::vector<metrics_sdk::MetricData>> scopes) {
  // `scopes` is this function's own copy, which is why the loop may move the metrics out of it.
  metrics_sdk::ResourceMetrics rm;
  rm.resource_ = resource;
  for (auto& metrics : scopes) {
    metrics_sdk::ScopeMetrics scope;
    scope.metric_data_ = std::move(metrics);
    rm.scope_metric_data_.push_back(std::move(scope));
  }
  return rm;
}

// --- ToMetric and the label rule -------------------------------------------

struct LabelCase {
  std::string name;
  // `std::nullopt` makes the test pass a null resource, which is different from a resource without
  // attributes.
  std::optional<AttributeMap> resource;
  OrderedAttributeMap attributes;
  // Sanitised label keys that the filter rejects. An empty set makes the test pass an empty
  // `std::function` rather than a filter that accepts all keys.
  std::set<std::string> filtered;
  std::map<std::string, std::string> expected_labels;
  // The exact log lines in order; an empty list demands that nothing was logged.
  std::vector<std::string> expected_log;
};

// The label rule: a byte of the key other than an ASCII letter, digit or underscore becomes one
// underscore, and a key whose first byte is not a letter or underscore is dropped with a log
// record. An empty key is dropped silently. The first byte is judged before replacement, so ".x"
// is dropped and does not become "_x".
TEST(ToMetric, Labels) {
  auto const kDropped = std::string(
      "Dropping metric label which does not start with [A-Za-z_]: ");
  // Replacement works on bytes, not characters: the two bytes of "é" turn "café" into "caf__". In
  // the collision case "host.name" sorts before "host_name", since '.' is 0x2E and '_' is 0x5F, so
  // the second is written last and wins. Point attributes override resource labels in the same
  // way, as they are applied after them, even if the two keys become equal only through
  // sanitising.
  std::vector<LabelCase> const cases = {
      {"empty key", std::nullopt, {{"", "v"}}, {}, {}, {}},
      {"leading digit",
       std::nullopt,
       {{"1st", "v"}, {"ok", "w"}},
       {},
       {{"ok", "w"}},
       {kDropped + "1st"}},
      {"leading full stop",
       std::nullopt,
       {{".x", "v"}},
       {},
       {},
       {kDropped + ".x"}},
      {"underscore, full stop and hyphen",
       std::nullopt,
       {{"_x.y-z", "v"}},
       {},
       {{"_x_y_z", "v"}},
       {}},
      {"full stop",
       std::nullopt,
       {{"host.name", "h"}},
       {},
       {{"host_name", "h"}},
       {}},
      {"digits kept after the first byte",
       std::nullopt,
       {{"a1.b2", "v"}},
       {},
       {{"a1_b2", "v"}},
       {}},
      {"punctuation",
       std::nullopt,
       {{"a:b/c d", "v"}},
       {},
       {{"a_b_c_d", "v"}},
       {}},
      {"multi-byte inside",
       std::nullopt,
       {{"caf\xc3\xa9", "v"}},
       {},
       {{"caf__", "v"}},
       {}},
      {"multi-byte first",
       std::nullopt,
       {{"\xc3\xa9t\xc3\xa9", "v"}},
       {},
       {},
       {kDropped + "\xc3\xa9t\xc3\xa9"}},
      {"collision decided by key order",
       std::nullopt,
       {{"host.name", "from-dot"}, {"host_name", "from-underscore"}},
       {},
       {{"host_name", "from-underscore"}},
       {}},
      {"values rendered as text",
       std::nullopt,
       {{"flag", true}, {"count", std::int64_t{-42}}, {"ratio", 0.5}},
       {},
       {{"flag", "true"}, {"count", "-42"}, {"ratio", "0.5"}},
       {}},
      {"resource labels",
       AttributeMap{{"service.name", "svc"},
                    {"service.namespace", "ns"},
                    {"service.instance.id", "i-1"},
                    {"host.id", "not-a-label"}},
       {},
       {},
       {{"service_name", "svc"},
        {"service_namespace", "ns"},
        {"service_instance_id", "i-1"}},
       {}},
      {"point attribute overrides resource label",
       AttributeMap{{"service.name", "svc"}},
       {{"service.name", "override"}},
       {},
       {{"service_name", "override"}},
       {}},
      {"point attribute overrides resource label after sanitising",
       AttributeMap{{"service.name", "svc"}},
       {{"service_name", "override"}},
       {},
       {{"service_name", "override"}},
       {}},
      {"null resource", std::nullopt, {{"a", "1"}}, {}, {{"a", "1"}}, {}},
      {"filter on a resource label",
       AttributeMap{{"service.name", "svc"}, {"service.namespace", "ns"}},
       {},
       {"service_name"},
       {{"service_namespace", "ns"}},
       {}},
      {"filter on a point label",
       std::nullopt,
       {{"key", "v"}, {"other", "w"}},
       {"key"},
       {{"other", "w"}},
       {}},
      {"filter sees the sanitised key",
       std::nullopt,
       {{"host.name", "h"}},
       {"host_name"},
       {},
       {}},
      {"filter does not see unsanitised keys",
       std::nullopt,
       {{"host.name", "h"}},
       {"host.name"},
       {{"host_name", "h"}},
       {}},
  };

  for (auto const& c : cases) {
    SCOPED_TRACE("case: " + c.name);
    // Lives for the whole iteration because `ToMetric` gets a pointer into it; it is built in
    // place only for cases that name a resource.
    std::optional<TestResource> resource;
    if (c.resource) resource.emplace(*c.resource);
    auto const md = MakeMetricData("my.metric");
    // Stays empty unless the case filters something. Calling an empty `std::function` throws
    // `std::bad_function_call`, so these cases also prove that the filter is tested before it is
    // used.
    ResourceFilterFn filter;
    if (!c.filtered.empty()) {
      filter = [&c](std::string const& key, OrderedAttributeMap const&) {
        return c.filtered.count(key) != 0;
      };
    }
    // Must exist before `ToMetric` runs to capture its records, and is made anew for each case so
    // that the lines of one case do not show up in the next.
    testing_util::ScopedLog log;
    auto const metric = ToMetric(
        md, c.attributes, resource ? &*resource : nullptr, Prefixed, filter);
    EXPECT_EQ(metric.type(), "test.wendax/my.metric");
    // A protobuf map has no fixed iteration order; the copy into `std::map` allows a plain
    // comparison and gives a stable printout on failure.
    std::map<std::string, std::string> labels(metric.labels().begin(),
                                              metric.labels().end());
    EXPECT_EQ(labels, c.expected_labels);
    EXPECT_EQ(log.ExtractLines(), c.expected_log);
  }
}

// Pins the whole log record, not just its text. Exactly one record is expected, at informational
// severity.
TEST(ToMetric, DroppedLabelRecord) {
  testing_util::ScopedLog log;
  auto const md = MakeMetricData("m");
  ToMetric(md, OrderedAttributeMap{{"9lives", "v"}}, nullptr, Prefixed);
  // The function name is "operator()" because the record is written inside a lambda. Moving that
  // log statement into a named function changes the field and fails this test. The file name is
  // matched without its extension.
  EXPECT_THAT(
      log.ExtractRecords(),
      ElementsAre(AllOf(Field(&LogRecord::severity, Severity::kInfo),
                        Field(&LogRecord::function, "operator()"),
                        Field(&LogRecord::filename,
                              HasSubstr("opentelemetry/internal/time_series")),
                        Field(&LogRecord::message,
                              "Dropping metric label which does not start with "
                              "[A-Za-z_]: 9lives"))));
}

// The formatter must see the instrument name with its capitals, hyphen and slash intact, since the
// label sanitising does not apply to metric names. It must run once, and its result is used as the
// type as it stands.
TEST(ToMetric, FormatterGetsTheNameUnchanged) {
  auto const md = MakeMetricData("Odd.Name-1/x");
  std::vector<std::string> seen;
  auto const metric = ToMetric(md, {}, nullptr, [&seen](std::string name) {
    seen.push_back(name);
    return std::string("formatted");
  });
  EXPECT_EQ(metric.type(), "formatted");
  EXPECT_THAT(seen, ElementsAre("Odd.Name-1/x"));
}

// The filter runs for resource labels as well as point labels, and in both cases its second
// argument is the point's attributes.
TEST(ToMetric, FilterSeesResourceLabelsWithThePointAttributes) {
  TestResource const resource(AttributeMap{{"service.name", "svc"}});
  OrderedAttributeMap const attributes{{"a", "1"}};
  auto const md = MakeMetricData("m");
  std::vector<std::string> keys;
  ToMetric(md, attributes, &resource, Prefixed,
           [&](std::string const& key, OrderedAttributeMap const& seen) {
             // Comparing addresses proves that the caller's own map is passed, not a copy or a map
             // extended with the resource labels.
             EXPECT_EQ(&seen, &attributes) << "for key " << key;
             keys.push_back(key);
             return false;
           });
  // The order is part of the check: resource labels come first, which is what lets point
  // attributes overwrite them.
  EXPECT_THAT(keys, ElementsAre("service_name", "a"));
}

TEST(ToMetric, WithoutFilterMatchesEmptyFilter) {
  TestResource const resource(AttributeMap{{"service.name", "svc"}});
  OrderedAttributeMap const attributes{{"a.b", "1"}};
  auto const md = MakeMetricData("m");
  auto const without = ToMetric(md, attributes, &resource, Prefixed);
  auto const with_empty =
      ToMetric(md, attributes, &resource, Prefixed, ResourceFilterFn{});
  EXPECT_TRUE(
      google::protobuf::util::MessageDifferencer::Equals(without, with_empty));
  // Guards against two equal but empty results; the labels are "service_name" and "a_b".
  EXPECT_EQ(without.labels().size(), 2);
}

// --- Intervals -----------------------------------------------------------

TEST(ToNonGaugeTimeInterval, EndIsAtLeastOneMillisecondAfterStart) {
  struct Case {
    std::string name;
    // The start is fixed at 10 s, so only the end varies between cases.
    nanoseconds end;
    std::string expected;
  };
  // The expected end is the later of the given end and start plus 1 ms. An end of 10 s + 999999 ns
  // is one nanosecond short of 10.001 s and is moved up to it; an end of exactly 10.001 s stays.
  // An end before the start is treated the same way, so the interval is never reversed.
  std::vector<Case> const cases = {
      {"equal end", seconds(10),
       R"pb(start_time { seconds: 10 }
            end_time { seconds: 10 nanos: 1000000 })pb"},
      {"earlier end", seconds(9),
       R"pb(start_time { seconds: 10 }
            end_time { seconds: 10 nanos: 1000000 })pb"},
      {"end less than 1 ms later", seconds(10) + nanoseconds(999999),
       R"pb(start_time { seconds: 10 }
            end_time { seconds: 10 nanos: 1000000 })pb"},
      {"end exactly 1 ms later", seconds(10) + milliseconds(1),
       R"pb(start_time { seconds: 10 }
            end_time { seconds: 10 nanos: 1000000 })pb"},
      {"later end", seconds(12), R"pb(start_time { seconds: 10 }
                                      end_time { seconds: 12 })pb"},
      {"later end with nanoseconds", seconds(12) + nanoseconds(7),
       R"pb(start_time { seconds: 10 }
            end_time { seconds: 12 nanos: 7 })pb"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE("case: " + c.name);
    auto const md = MakeMetricData(
        "m", metrics_sdk::InstrumentValueType::kDouble, seconds(10), c.end);
    EXPECT_THAT(ToNonGaugeTimeInterval(md), EqualsProto(c.expected));
  }
}

// Adding the minimum millisecond to a start this late would overflow the signed 64-bit nanosecond
// count, which is undefined behaviour, so the end must stop at the largest timestamp instead.
TEST(ToNonGaugeTimeInterval, StartNearTheLargestTimestampSaturates) {
  // The parentheses around `nanoseconds::max` keep a function-like `max` macro, as some platform
  // headers define, from expanding here.
  auto const max = (nanoseconds::max)();
  // 9223372036.854775807 s is the largest timestamp.
  for (auto start : {max - milliseconds(1) + nanoseconds(1), max}) {
    SCOPED_TRACE("start " + std::to_string(start.count()));
    // The end equals the start, which forces the 1 ms minimum to be applied. The first start is
    // the smallest one that overflows: it lands one nanosecond past the maximum. The second is the
    // maximum itself, so there the resulting end is equal to the start.
    auto const md = MakeMetricData(
        "m", metrics_sdk::InstrumentValueType::kDouble, start, start);
    auto const interval = ToNonGaugeTimeInterval(md);
    EXPECT_THAT(interval.end_time(), EqualsProto(R"pb(seconds: 9223372036
                                                      nanos: 854775807)pb"));
  }
}

// --- Per-point conversions ------------------------------------------------

TEST(ToTimeSeries, ValueTypeFollowsInstrumentAndValueFollowsPoint) {
  using VT = metrics_sdk::InstrumentValueType;
  // The declared type and the value are separate columns because they come from different sources:
  // the instrument's value type gives `expected_type`, the alternative held by the point gives
  // `expected_case`.
  struct Case {
    std::string name;
    VT instrument;
    metrics_sdk::ValueType value;
    MetricDescriptor::ValueType expected_type;
    TypedValue::ValueCase expected_case;
  };
  // The last two cases mix the sources. A float instrument with an integer point is declared
  // DOUBLE but carries `int64_value`, so the conversion must not cast the value to fit the
  // declared type.
  std::vector<Case> const cases = {
      {"int with int", VT::kInt, std::int64_t{3}, MetricDescriptor::INT64,
       TypedValue::kInt64Value},
      {"long with int", VT::kLong, std::int64_t{3}, MetricDescriptor::INT64,
       TypedValue::kInt64Value},
      {"float with double", VT::kFloat, 2.5, MetricDescriptor::DOUBLE,
       TypedValue::kDoubleValue},
      {"double with double", VT::kDouble, 2.5, MetricDescriptor::DOUBLE,
       TypedValue::kDoubleValue},
      {"float with int", VT::kFloat, std::int64_t{3}, MetricDescriptor::DOUBLE,
       TypedValue::kInt64Value},
      {"long with double", VT::kLong, 2.5, MetricDescriptor::INT64,
       TypedValue::kDoubleValue},
  };
  for (auto const& c : cases) {
    auto const md = MakeMetricData("m", c.instrument);
    // Runs each case through both the sum and the gauge overload, which must agree on these two
    // fields. The kind in the trace tells which of them failed.
    for (auto const& ts :
         {ToTimeSeries(md, Sum(c.value)), ToTimeSeries(md, Gauge(c.value))}) {
      SCOPED_TRACE("case: " + c.name + ", kind " +
                   MetricDescriptor::MetricKind_Name(ts.metric_kind()));
      EXPECT_EQ(ts.value_type(), c.expected_type);
      // An assertion and not an expectation, because `points(0)` below is invalid when there is no
      // point.
      ASSERT_EQ(ts.points_size(), 1);
      auto const& value = ts.points(0).value();
      // The case has to be checked as well as the number: reading a oneof member that is not set
      // returns its default without any error.
      EXPECT_EQ(value.value_case(), c.expected_case);
      if (c.expected_case == TypedValue::kInt64Value) {
        EXPECT_EQ(value.int64_value(), 3);
      } else {
        EXPECT_EQ(value.double_value(), 2.5);
      }
    }
  }
}

TEST(ToTimeSeries, SumPoint) {
  auto const md = MakeMetricData("m", metrics_sdk::InstrumentValueType::kLong,
                                 seconds(10), seconds(12));
  auto point = Sum(std::int64_t{42});
  // A sum that may go down is still expected to be sent as CUMULATIVE, so the flag must not
  // influence the metric kind.
  point.is_monotonic_ = false;
  EXPECT_THAT(ToTimeSeries(md, point), EqualsProto(R"pb(
                metric_kind: CUMULATIVE
                value_type: INT64
                points {
                  interval {
                    start_time { seconds: 10 }
                    end_time { seconds: 12 }
                  }
                  value { int64_value: 42 }
                })pb"));
}

// A gauge interval has an end only. It is the collection's end, 12 s and 5 ns, and not the 99 s
// sample time that `Gauge` puts into the point.
TEST(ToTimeSeries, LastValuePoint) {
  auto const md = MakeMetricData("m", metrics_sdk::InstrumentValueType::kDouble,
                                 seconds(10), seconds(12) + nanoseconds(5));
  auto const ts = ToTimeSeries(md, Gauge(1.5));
  EXPECT_THAT(ts, EqualsProto(R"pb(
                metric_kind: GAUGE
                value_type: DOUBLE
                points {
                  interval { end_time { seconds: 12 nanos: 5 } }
                  value { double_value: 1.5 }
                })pb"));
  EXPECT_FALSE(ts.points(0).interval().has_start_time());
}

TEST(ToTimeSeries, HistogramPoint) {
  struct Case {
    std::string name;
    // May hold an integer or a double; the mean has to be computed in floating point either way.
    metrics_sdk::ValueType sum;
    std::uint64_t count;
    std::vector<double> boundaries;
    // One more entry than `boundaries`, since the last bucket holds what lies above the highest
    // bound.
    std::vector<std::uint64_t> counts;
    std::string expected_distribution;
  };
  // The mean is the sum divided by the count: the integer sum 7 over 2 gives 3.5, where integer
  // division would give 3. With a count of zero the mean must be 0, as 0.0 / 0 would give NaN.
  // Without boundaries the explicit bucket options must still be present, though empty, next to
  // the single count.
  std::vector<Case> const cases = {
      {"integer sum",
       std::int64_t{7},
       2,
       {1.0, 5.0},
       {0, 2, 0},
       R"pb(count: 2
            mean: 3.5
            bucket_options { explicit_buckets { bounds: 1 bounds: 5 } }
            bucket_counts: 0
            bucket_counts: 2
            bucket_counts: 0)pb"},
      {"double sum",
       10.0,
       4,
       {2.5},
       {1, 3},
       R"pb(count: 4
            mean: 2.5
            bucket_options { explicit_buckets { bounds: 2.5 } }
            bucket_counts: 1
            bucket_counts: 3)pb"},
      {"count zero",
       0.0,
       0,
       {0.0, 10.0, 100.0},
       {0, 0, 0, 0},
       R"pb(count: 0
            mean: 0
            bucket_options {
              explicit_buckets { bounds: 0 bounds: 10 bounds: 100 }
            }
            bucket_counts: 0
            bucket_counts: 0
            bucket_counts: 0
            bucket_counts: 0)pb"},
      {"no boundaries",
       std::int64_t{5},
       1,
       {},
       {1},
       R"pb(count: 1
            mean: 5
            bucket_options { explicit_buckets {} }
            bucket_counts: 1)pb"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE("case: " + c.name);
    metrics_sdk::HistogramPointData point;
    point.boundaries_ = c.boundaries;
    point.sum_ = c.sum;
    point.count_ = c.count;
    point.counts_ = c.counts;
    point.min_ = std::int64_t{-100};  // min and max are not sent
    point.max_ = std::int64_t{100};
    // Start and end are equal so that the histogram overload is also seen to apply the 1 ms
    // minimum. The instrument is declared as double, yet the series must be declared as
    // DISTRIBUTION.
    auto const md =
        MakeMetricData("m", metrics_sdk::InstrumentValueType::kDouble,
                       seconds(10), seconds(10));
    auto const ts = ToTimeSeries(md, point);
    EXPECT_EQ(ts.metric_kind(), MetricDescriptor::CUMULATIVE);
    EXPECT_EQ(ts.value_type(), MetricDescriptor::DISTRIBUTION);
    ASSERT_EQ(ts.points_size(), 1);
    EXPECT_THAT(ts.points(0).interval(),
                EqualsProto(R"pb(start_time { seconds: 10 }
                                 end_time { seconds: 10 nanos: 1000000 })pb"));
    EXPECT_THAT(ts.points(0).value().distribution_value(),
                EqualsProto(c.expected_distribution));
  }
}

// --- Whole collections ----------------------------------------------------

TEST(ToTimeSeries, CollectionInTraversalOrder) {
  // Its label must appear on the series of all three metrics, as it is rendered for the collection
  // and then shared between them.
  TestResource const resource(AttributeMap{{"service.name", "svc"}});
  auto a = MakeMetricData("a");
  AddPoint(a, {{"k", "1"}}, Sum(1.0));
  // Placed between two sums to show that a skipped point neither leaves a gap in the output nor
  // ends the traversal.
  AddPoint(a, {}, metrics_sdk::DropPointData{});
  AddPoint(a, {{"k", "2"}}, Sum(2.0));
  auto b = MakeMetricData("b", metrics_sdk::InstrumentValueType::kLong);
  AddPoint(b, {}, Gauge(std::int64_t{3}));
  auto c = MakeMetricData("c");
  metrics_sdk::HistogramPointData h;
  h.count_ = 1;
  h.sum_ = 4.0;
  h.counts_ = {1};
  AddPoint(c, {}, h);
  // The empty middle scope must be passed over, with metric "c" still reached after it. Five
  // points go in and four series come out.
  auto const data = MakeResourceMetrics(&resource, {{a, b}, {}, {c}});

  auto const series = ToTimeSeries(data, Prefixed);
  ASSERT_EQ(series.size(), 4);
  EXPECT_THAT(series[0].metric(), EqualsProto(R"pb(
                type: "test.wendax/a"
                labels { key: "service_name" value: "svc" }
                labels { key: "k" value: "1" })pb"));
  EXPECT_THAT(series[1].metric(), EqualsProto(R"pb(
                type: "test.wendax/a"
                labels { key: "service_name" value: "svc" }
                labels { key: "k" value: "2" })pb"));
  EXPECT_THAT(series[2].metric(), EqualsProto(R"pb(
                type: "test.wendax/b"
                labels { key: "service_name" value: "svc" })pb"));
  EXPECT_EQ(series[3].metric().type(), "test.wendax/c");
  std::vector<std::string> units;
  for (auto const& ts : series) {
    units.push_back(ts.unit());
    // The resource is left for a later step, such as the `ToRequests` overload that sets one
    // resource on all series.
    EXPECT_FALSE(ts.has_resource());
  }
  EXPECT_THAT(units,
              ElementsAre("unit-of-a", "unit-of-a", "unit-of-b", "unit-of-c"));
  EXPECT_EQ(series[1].points(0).value().double_value(), 2.0);
  EXPECT_EQ(series[2].metric_kind(), MetricDescriptor::GAUGE);
  EXPECT_EQ(series[3].value_type(), MetricDescriptor::DISTRIBUTION);
}

// A null resource must not be dereferenced; the series then carries just the labels of its point.
TEST(ToTimeSeries, NullResourceGivesPointLabelsOnly) {
  auto a = MakeMetricData("a");
  AddPoint(a, {{"k", "1"}}, Sum(1.0));
  auto const series =
      ToTimeSeries(MakeResourceMetrics(nullptr, {{a}}), Prefixed);
  ASSERT_EQ(series.size(), 1);
  EXPECT_THAT(series[0].metric(), EqualsProto(R"pb(
                type: "test.wendax/a"
                labels { key: "k" value: "1" })pb"));
}

// Emptiness is about points, not about results: a collection of drop points counts as non-empty
// although it yields no series. A caller that has checked `IsEmptyTimeSeries` must still cope with
// an empty vector.
TEST(ForEachTimeSeries, SkipsDropPoints) {
  auto a = MakeMetricData("a");
  AddPoint(a, {}, metrics_sdk::DropPointData{});
  AddPoint(a, {}, metrics_sdk::DropPointData{});
  auto const data = MakeResourceMetrics(nullptr, {{a}});
  int calls = 0;
  ForEachTimeSeries(data, [&](metrics_sdk::MetricData const&,
                              metrics_sdk::PointDataAttributes const&,
                              TimeSeries) { ++calls; });
  EXPECT_EQ(calls, 0);
  EXPECT_FALSE(IsEmptyTimeSeries(data));
  EXPECT_THAT(ToTimeSeries(data, Prefixed), IsEmpty());
}

TEST(ForEachTimeSeries, PassesMetricAndPointAlong) {
  auto a = MakeMetricData("a");
  AddPoint(a, {{"k", "1"}}, Sum(1.0));
  AddPoint(a, {{"k", "2"}}, Gauge(2.0));
  auto const data = MakeResourceMetrics(nullptr, {{a}});
  // Addresses are collected to show that the callback gets references into `data` itself. They
  // stay valid because `data` outlives the traversal.
  std::vector<metrics_sdk::PointDataAttributes const*> points;
  ForEachTimeSeries(
      data, [&](metrics_sdk::MetricData const& md,
                metrics_sdk::PointDataAttributes const& point, TimeSeries ts) {
        EXPECT_EQ(&md, &data.scope_metric_data_[0].metric_data_[0]);
        EXPECT_EQ(ts.unit(), "unit-of-a");
        // At this level only the unit has been filled in; building the metric is left to the
        // callback.
        EXPECT_FALSE(ts.has_metric());
        points.push_back(&point);
      });
  EXPECT_THAT(
      points,
      ElementsAre(
          &data.scope_metric_data_[0].metric_data_[0].point_data_attr_[0],
          &data.scope_metric_data_[0].metric_data_[0].point_data_attr_[1]));
}

TEST(IsEmptyTimeSeries, Emptiness) {
  auto no_points = MakeMetricData("a");
  auto with_point = MakeMetricData("b");
  AddPoint(with_point, {}, Sum(1.0));
  auto with_drop = MakeMetricData("c");
  AddPoint(with_drop, {}, metrics_sdk::DropPointData{});
  struct Case {
    std::string name;
    metrics_sdk::ResourceMetrics data;
    bool expected;
  };
  // The fourth case puts its only point in the last metric of the last scope, so a check that
  // stops at the first scope or first metric would fail. The last case shows that a drop point
  // counts.
  std::vector<Case> const cases = {
      {"no scopes", MakeResourceMetrics(nullptr, {}), true},
      {"empty scopes", MakeResourceMetrics(nullptr, {{}, {}}), true},
      {"metrics without points",
       MakeResourceMetrics(nullptr, {{no_points}, {no_points}}), true},
      {"one point in the last scope",
       MakeResourceMetrics(nullptr, {{no_points}, {no_points, with_point}}),
       false},
      {"a point that yields no time series",
       MakeResourceMetrics(nullptr, {{with_drop}}), false},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE("case: " + c.name);
    EXPECT_EQ(IsEmptyTimeSeries(c.data), c.expected);
  }
}

// Three convertible points are split by their "project" attribute: n=1 and n=3 go to "p1", n=2
// goes to "p2". Group "p1" thus collects series from two scopes and must keep the traversal order.
TEST(ToTimeSeriesWithResources, GroupsByProject) {
  TestResource const resource(AttributeMap{{"service.name", "svc"}});
  auto a = MakeMetricData("a");
  AddPoint(a, {{"project", "p1"}, {"n", "1"}}, Sum(1.0));
  AddPoint(a, {{"project", "p2"}, {"n", "2"}}, Sum(2.0));
  // This point has no attributes, so `dynamic` would throw `std::out_of_range` from
  // `at("project")` if it were called. The test therefore also requires that the function is not
  // run for skipped points.
  AddPoint(a, {}, metrics_sdk::DropPointData{});
  auto b = MakeMetricData("b");
  AddPoint(b, {{"project", "p1"}, {"n", "3"}}, Gauge(3.0));
  auto const data = MakeResourceMetrics(&resource, {{a}, {b}});

  auto dynamic = [](metrics_sdk::PointDataAttributes const& point) {
    auto project = AsString(point.attributes.at("project"));
    wendax::api::MonitoredResource mr;
    mr.set_type("type-" + project);
    (*mr.mutable_labels())["n"] = AsString(point.attributes.at("n"));
    return std::make_pair(project, mr);
  };
  // Keeps the routing attribute out of the metric labels. The filter does not touch the attributes
  // themselves, so `dynamic` can still read "project" from the point.
  auto filter = [](std::string const& key, OrderedAttributeMap const&) {
    return key == "project";
  };
  auto groups = ToTimeSeriesWithResources(data, Prefixed, filter, dynamic);
  // The group sizes must be asserted before `groups[...]` is used, as that operator would silently
  // insert an empty group for a missing project and the indexing below would run past its end.
  ASSERT_THAT(groups, UnorderedElementsAre(Pair("p1", ::testing::SizeIs(2)),
                                           Pair("p2", ::testing::SizeIs(1))));
  auto const& p1 = groups["p1"];
  EXPECT_THAT(p1[0].metric(), EqualsProto(R"pb(
                type: "test.wendax/a"
                labels { key: "service_name" value: "svc" }
                labels { key: "n" value: "1" })pb"));
  EXPECT_THAT(p1[0].resource(), EqualsProto(R"pb(
                type: "type-p1"
                labels { key: "n" value: "1" })pb"));
  EXPECT_EQ(p1[0].unit(), "unit-of-a");
  EXPECT_THAT(p1[1].metric(), EqualsProto(R"pb(
                type: "test.wendax/b"
                labels { key: "service_name" value: "svc" }
                labels { key: "n" value: "3" })pb"));
  EXPECT_EQ(p1[1].metric_kind(), MetricDescriptor::GAUGE);
  auto const& p2 = groups["p2"];
  EXPECT_THAT(p2[0].resource(), EqualsProto(R"pb(
                type: "type-p2"
                labels { key: "n" value: "2" })pb"));
  EXPECT_EQ(p2[0].points(0).value().double_value(), 2.0);
}

// --- Monitored resource of a collection ------------------------------------

TEST(ToMonitoredResource, OptionWins) {
  TestResource const resource(
      AttributeMap{{"service.name", "svc"}, {"service.instance.id", "i"}});
  wendax::api::MonitoredResource given;
  given.set_type("custom");
  (*given.mutable_labels())["a"] = "b";
  auto const data = MakeResourceMetrics(&resource, {});
  EXPECT_THAT(ToMonitoredResource(data, given),
              EqualsProto(R"pb(type: "custom"
                               labels { key: "a" value: "b" })pb"));
}

TEST(ToMonitoredResource, NullResourceIsEmpty) {
  auto const data = MakeResourceMetrics(nullptr, {});
  EXPECT_THAT(ToMonitoredResource(data, std::nullopt), EqualsProto(""));
}

// With a service name and an instance id the result is a "generic_task" whose labels are renamed:
// the region becomes "location", the service name "job" and the instance id "task_id". The host id
// is left out here, whereas `EveryTextIsValidUtf8`, which sets no instance id, expects it back as
// "node_id".
TEST(ToMonitoredResource, MappedFromTheResource) {
  TestResource const resource(AttributeMap{{"service.name", "svc"},
                                           {"service.namespace", "ns"},
                                           {"service.instance.id", "i-1"},
                                           {"cloud.region", "r1"},
                                           {"host.id", "h"}});
  auto const data = MakeResourceMetrics(&resource, {});
  EXPECT_THAT(ToMonitoredResource(data, std::nullopt), EqualsProto(R"pb(
                type: "generic_task"
                labels { key: "location" value: "r1" }
                labels { key: "namespace" value: "ns" }
                labels { key: "job" value: "svc" }
                labels { key: "task_id" value: "i-1" })pb"));
}

// --- Valid UTF-8
// ---------------------------------------------------------------

// The service rejects a whole request when one string field of it is not
// UTF-8; parsing the serialised message runs the same check.
template <typename Message>
bool ServiceAccepts(Message const& message) {
  // The round trip is needed because C++ serialisation of a proto3 message does not fail on a
  // malformed string field; parsing does, and returns false.
  Message parsed;
  return parsed.ParseFromString(message.SerializeAsString());
}

// A bad label value would fail its request at every collection, since
// cumulative metrics keep their attributes.
TEST(ToTimeSeries, EveryTextIsValidUtf8) {
  // The UTF-8 encoding of U+FFFD, the replacement character.
  std::string const fffd = "\xef\xbf\xbd";
  struct Case {
    std::string name;
    std::string bad;
    // The number of replacement characters is part of the contract. In "\xed\xa0\x80" the second
    // byte cannot follow 0xED, so all three bytes are replaced one by one. The cut-off "\xe2\x82"
    // is a valid beginning of a sequence and gets a single replacement for both bytes.
    std::string repaired;
  } const cases[] = {
      {"0xFF 0xFE", "bad\xff\xfe", "bad" + fffd + fffd},
      {"lone continuation byte",
       "a\x80"
       "b",
       "a" + fffd + "b"},
      {"overlong form", "\xc0\xaf", fffd + fffd},
      {"surrogate", "\xed\xa0\x80", fffd + fffd + fffd},
      {"truncated sequence", "x\xe2\x82", "x" + fffd},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    auto const& bad = c.bad;
    auto const& want = c.repaired;
    // The two attributes take different routes: the service name becomes a metric label, while the
    // host id shows up only in the monitored resource checked at the end.
    TestResource const resource(
        AttributeMap{{"service.name", bad}, {"host.id", bad}});
    auto md = MakeMetricData("requests");
    md.instrument_descriptor.unit_ = bad;
    OrderedAttributeMap attributes;
    attributes.SetAttribute("label", opentelemetry::nostd::string_view(bad));
    // A list attribute is rendered into one label value, "[..., ok]", so malformed text inside an
    // element has to be repaired as well.
    opentelemetry::nostd::string_view const list[] = {bad, "ok"};
    attributes.SetAttribute(
        "list",
        opentelemetry::nostd::span<opentelemetry::nostd::string_view const>(
            list));
    AddPoint(md, attributes, Sum(1.0));
    auto const data = MakeResourceMetrics(&resource, {{md}});
    // The formatter itself returns malformed text, so the metric type must be repaired after the
    // formatter has run; repairing only the instrument name would not be enough.
    auto const formatter = [&](std::string name) { return name + "/" + bad; };

    auto const all = ToTimeSeries(data, formatter);
    // The bad text must be repaired on this path, on that of `ToTimeSeries` and in a direct call
    // to `ToMetric`, so all three are checked. The empty filter keeps all labels.
    auto const by_project = ToTimeSeriesWithResources(
        data, formatter, {}, [](metrics_sdk::PointDataAttributes const&) {
          return std::make_pair(std::string("p"),
                                wendax::api::MonitoredResource{});
        });
    ASSERT_EQ(all.size(), 1U);
    ASSERT_EQ(by_project.at("p").size(), 1U);
    for (auto const& ts : {all[0], by_project.at("p")[0]}) {
      EXPECT_TRUE(ServiceAccepts(ts)) << c.name;
      EXPECT_EQ(ts.metric().type(), "requests/" + want);
      EXPECT_THAT(
          ts.metric().labels(),
          UnorderedElementsAre(Pair("service_name", want), Pair("label", want),
                               Pair("list", "[" + want + ", ok]")));
      EXPECT_EQ(ts.unit(), want);
    }
    auto const metric = ToMetric(md, attributes, &resource, formatter);
    EXPECT_TRUE(ServiceAccepts(metric)) << c.name;
    EXPECT_EQ(metric.type(), "requests/" + want);

    auto const monitored = ToMonitoredResource(data, std::nullopt);
    EXPECT_TRUE(ServiceAccepts(monitored)) << c.name;
    // Checks the repaired text as well as its validity, since simply dropping the label would also
    // pass `ServiceAccepts`.
    EXPECT_EQ(monitored.labels().at("node_id"), want);
  }
}

// --- Batching ----------------------------------------------------------------

std::vector<TimeSeries> NumberedSeries(int n) {
  std::vector<TimeSeries> series(n);
  for (int i = 0; i != n; ++i) {
    series[i].set_unit(std::to_string(i));
    series[i].mutable_resource()->set_type("own-" + std::to_string(i));
  }
  return series;
}

TEST(ToRequests, Batching) {
  struct Case {
    int n;
    std::vector<int> sizes;
  };
  // The sizes sit around `kMaxTimeSeriesPerRequest`, which is 200: 200 series still fit into one
  // request, 201 need a second one holding a single series, and 450 give 200, 200 and 50. No
  // series means no request at all, not one empty request.
  std::vector<Case> const cases = {
      {0, {}},      {1, {1}},        {199, {199}},
      {200, {200}}, {201, {200, 1}}, {450, {200, 200, 50}},
  };
  wendax::api::MonitoredResource given;
  given.set_type("given");
  (*given.mutable_labels())["l"] = "v";

  for (auto const& c : cases) {
    for (bool with_resource : {true, false}) {
      SCOPED_TRACE("n=" + std::to_string(c.n) +
                   (with_resource ? " with resource" : " without resource"));
      // `ToRequests` takes the series by value, so each call gets a freshly made vector.
      auto requests = with_resource
                          ? ToRequests("projects/p", given, NumberedSeries(c.n))
                          : ToRequests("projects/p", NumberedSeries(c.n));
      std::vector<int> sizes;
      // Runs on across the requests and is not reset for each, so series 200 must be the first one
      // of the second request.
      int position = 0;
      for (auto const& request : requests) {
        sizes.push_back(request.time_series_size());
        EXPECT_EQ(request.name(), "projects/p");
        for (auto const& ts : request.time_series()) {
          EXPECT_EQ(ts.unit(), std::to_string(position));
          if (with_resource) {
            // The whole resource is compared, so a leftover "own-" type or a missing label would
            // be noticed.
            EXPECT_THAT(ts.resource(), EqualsProto(R"pb(
                          type: "given"
                          labels { key: "l" value: "v" })pb"));
          } else {
            EXPECT_EQ(ts.resource().type(), "own-" + std::to_string(position));
          }
          ++position;
        }
      }
      EXPECT_EQ(sizes, c.sizes);
      // Catches lost or repeated series at the end, which the check of the units alone would not
      // show.
      EXPECT_EQ(position, c.n);
    }
  }
}

}  // namespace
}  // namespace otel_internal
WENDAX_CLOUD_INLINE_NAMESPACE_END
}  // namespace cloud
}  // namespace wendax
