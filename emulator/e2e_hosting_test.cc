// End-to-end: an application on each of the emulated hosting products, run
// against the emulator in this process, delivers every span and time series
// with the resource that it detected.
#include <gmock/gmock.h>
#include <map>
#include <string>
#include <vector>
#include "emulator/e2e_test_util.h"
#include "wendax/cloud/testing_util/scoped_log.h"

namespace wendax {
namespace cloud {
// Runs one traced and measured application per hosting case and compares what the emulator
// recorded with that case's row of expectations. The test loops over the table, and each pass
// starts an emulator, applies its environment variables, runs the application and reads a
// snapshot. The variables must be in place before the run, because detection reads them. Spans are
// checked first, then the time series, then the request counts.
WENDAX_CLOUD_INLINE_NAMESPACE_BEGIN
namespace emulator {
namespace e2e {
namespace {

using ::testing::Contains;
using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::Pair;
using ::testing::UnorderedElementsAre;
using ::testing::UnorderedElementsAreArray;
using ::wendax::cloud::testing_util::ScopedLog;

// The labels are compared as a whole map, so an extra label fails, and a label expected to be
// empty must still be listed with "".
struct HostingCase {
  Hosting hosting;
  std::string platform;  // "cloud.platform" on root spans; empty: none
  std::string resource_type;
  Labels resource_labels;
};

std::vector<HostingCase> HostingCases() {
  auto const id = std::to_string(EmulatedHost::kInstanceId);
  return {
      {Hosting::kVm,
       "wdx_vm_hosting",
       "wvm_instance",
       {{"zone", "area-east1-b"}, {"instance_id", id}}},
      {Hosting::kCluster,
       "wdx_cluster_hosting",
       "k8s_cluster",
       {{"location", "area-east1"}, {"cluster_name", "emulated-cluster"}}},
      // The SDK's default "service.name" comes before "faas.name" as job.
      {Hosting::kServerless,
       "wdx_serverless_containers",
       "generic_task",
       {{"location", "global"},
        {"namespace", ""},
        {"job", "unknown_service"},
        {"task_id", id}}},
      {Hosting::kWeb,
       "wdx_web_hosting",
       "wsh_instance",
       {{"location", "area-east1-b"},
        {"module_id", "default"},
        {"version_id", "v1"},
        {"instance_id", "emulated-instance-1"}}},
      // Detection fails at once on a 404 and leaves an empty resource.
      {Hosting::kNone,
       "",
       "generic_node",
       {{"location", "global"}, {"namespace", ""}, {"node_id", ""}}},
  };
}

TEST(EndToEnd, EverySpanAndTimeSeriesArrivesWithTheDetectedResource) {
  for (auto const& c : HostingCases()) {
    SCOPED_TRACE("hosting " + ToString(c.hosting));
    // A new emulator for each case starts the recorded counts from zero, which the exact totals
    // below rely on.
    auto e = StartEmulator(c.hosting);
    // Also unsets the detector's other variables, so that a K_SERVICE set in the calling shell
    // cannot change the detected platform.
    HostEnvironment env(e->ApplicationEnvironment());
    ScopedLog log;
    auto const outcome = RunApplication(e->grpc_endpoint(), e->grpc_endpoint(),
                                        std::chrono::seconds(30));
    Report("application on hosting " + ToString(c.hosting), outcome.elapsed);

    // A failed ASSERT leaves the whole test, so the remaining hosting cases do not run.
    ASSERT_TRUE(e->recorder().WaitFor(
        [](Recording const& r) { return r.SpanCount() == 4 * kCheckouts; },
        kPatience));
    auto const r = e->recorder().Snapshot();
    EXPECT_THAT(log.ExtractLines(), Not(Contains(HasSubstr("failed"))));

    // Every span, each child under a parent of the same trace.
    std::vector<std::string> expected_names;
    for (auto const* n :
         {"checkout", "charge-card", "lookup", "apply-coupon"}) {
      // With 3 checkouts this makes 12 names, three of each, so a lost or duplicated span breaks
      // the match.
      expected_names.insert(expected_names.end(), kCheckouts, n);
    }
    EXPECT_THAT(SpanNames(r), UnorderedElementsAreArray(expected_names));
    auto const spans = AllSpans(r);
    std::map<std::string, v2::Span> by_id;
    // The index is filled before any check because a child ends before its parent here and can be
    // recorded first.
    for (auto const& s : spans) by_id[s.span_id()] = s;
    int errors = 0;
    for (auto const& s : spans) {
      SCOPED_TRACE(s.display_name().value());
      auto const resources = SpanResources(s);
      if (s.parent_span_id().empty()) {
        EXPECT_EQ(s.display_name().value(), "checkout");
        EXPECT_EQ(s.span_kind(), v2::Span::SERVER);
        // AttributeText gives "<absent>" for a missing key, so an empty platform in the row
        // demands that the attribute is not there at all.
        EXPECT_EQ(AttributeText(s, "cloud.platform"),
                  c.platform.empty() ? "<absent>" : c.platform);
        EXPECT_THAT(resources,
                    ElementsAre(Pair(c.resource_type, c.resource_labels)));
      } else {
        // Must come before the lookup with [], which would insert a blank span for an unknown
        // parent.
        ASSERT_EQ(by_id.count(s.parent_span_id()), 1);
        auto const& parent = by_id[s.parent_span_id()];
        auto trace = [](v2::Span const& x) {
          return x.name().substr(0, x.name().find("/spans/"));
        };
        EXPECT_EQ(trace(s), trace(parent));
        EXPECT_THAT(resources, IsEmpty());
      }
      if (s.has_status() && s.status().code() != 0) {
        ++errors;
        EXPECT_EQ(s.display_name().value(), "apply-coupon");
        EXPECT_EQ(s.status().message(), "coupon expired");
      }
    }
    // Checkouts 0 and 2 of the three have expired coupons.
    EXPECT_EQ(errors, 2);

    // Every time series, its latest cumulative value, the same resource.
    EXPECT_THAT(outcome.metric_results, Not(IsEmpty()));
    // Each() accepts an empty list, hence the check before it.
    EXPECT_THAT(outcome.metric_results, Each(ExportResult::kSuccess));
    auto const latest = LatestSeries(r);
    std::map<std::pair<std::string, std::string>, std::string> values;
    for (auto const& kv : latest) {
      auto const& ts = kv.second;
      EXPECT_EQ(ts.resource().type(), c.resource_type);
      EXPECT_EQ(
          Labels(ts.resource().labels().begin(), ts.resource().labels().end()),
          c.resource_labels);
      EXPECT_EQ(ts.metric_kind(), wendax::api::MetricDescriptor::CUMULATIVE);
      auto const& v = ts.points(0).value();
      // at() throws for a series without an "outcome" label. The cast drops the mean's fraction,
      // so 20.0 becomes "20".
      values[{ts.metric().type(), kv.first.second.at("outcome")}] =
          v.has_distribution_value()
              ? "count=" + std::to_string(v.distribution_value().count()) +
                    " mean=" +
                    std::to_string(int(v.distribution_value().mean()))
              : std::to_string(v.int64_value());
    }
    auto const prefix = std::string("workload.wendax.cloud/");
    // Latencies are 10, 20 and 30 ms: the expired ones average (10 + 30) / 2 = 20 and the ok one
    // is 20, so only the counts tell the two apart.
    EXPECT_THAT(
        values,
        UnorderedElementsAre(
            Pair(Pair(prefix + "e2e.checkouts", "expired"), "2"),
            Pair(Pair(prefix + "e2e.checkouts", "ok"), "1"),
            Pair(Pair(prefix + "e2e.latency", "expired"), "count=2 mean=20"),
            Pair(Pair(prefix + "e2e.latency", "ok"), "count=1 mean=20")));
    EXPECT_EQ(r.Count(Endpoint::kMetrics),
              r.Count(Endpoint::kMetrics, StatusCode::kOk));
    // One comes from the application's own detector, the other from the one-call tracing set-up; a
    // retry would raise the count.
    EXPECT_EQ(r.Count(Endpoint::kMetadata), 2);  // two detections
  }
}

}  // namespace
}  // namespace e2e
}  // namespace emulator
WENDAX_CLOUD_INLINE_NAMESPACE_END
}  // namespace cloud
}  // namespace wendax
