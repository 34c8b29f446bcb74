// End-to-end: the quickstart program, run as its own process, against the
// emulator in this process.
#include <gmock/gmock.h>
#include <set>
#include "emulator/e2e_test_util.h"
#include "wendax/cloud/testing_util/recording_proxy.h"

namespace wendax {
namespace cloud {
WENDAX_CLOUD_INLINE_NAMESPACE_BEGIN
namespace emulator {
namespace e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::UnorderedElementsAre;

// Run as on a developer's machine whose environment names a proxy: the
// emulator's environment keeps the program's calls on loopback.
TEST(EndToEnd, QuickstartProgramAgainstTheEmulator) {
  testing_util::RecordingProxy proxy;
  testing_util::ScopedProxyEnvironment proxied(
      proxy.url(), {"http_proxy", "https_proxy", "all_proxy"});
  auto e = StartEmulator(Hosting::kVm);
  auto env = e->ApplicationEnvironment();
  env.emplace_back("WENDAX_PROJECT", kProject);
  auto const run = RunProgram(WENDAX_QUICKSTART_PATH, env);
  ASSERT_EQ(run.exit_code, 0) << run.output;
  EXPECT_THAT(proxy.requests(), IsEmpty());
  Report("quickstart program", run.elapsed);
  EXPECT_THAT(run.output, HasSubstr("hosting product wdx_vm_hosting"));
  EXPECT_THAT(run.output, Not(HasSubstr("failed")));

  auto const r = e->recorder().Snapshot();
  EXPECT_EQ(r.SpanCount(), 12);
  std::set<std::string> metric_types;
  for (auto const& kv : LatestSeries(r)) {
    metric_types.insert(kv.first.first);
    EXPECT_EQ(kv.second.resource().type(), "wvm_instance");
  }
  EXPECT_THAT(metric_types,
              UnorderedElementsAre(
                  "workload.wendax.cloud/quickstart.checkouts",
                  "workload.wendax.cloud/quickstart.checkout_latency"));
  for (auto const& s : AllSpans(r)) {
    if (!s.parent_span_id().empty()) continue;
    EXPECT_EQ(AttributeText(s, "cloud.platform"), "wdx_vm_hosting");
    EXPECT_EQ(AttributeText(s, "cloud.account.id"), kProject);
  }
}

}  // namespace
}  // namespace e2e
}  // namespace emulator
WENDAX_CLOUD_INLINE_NAMESPACE_END
}  // namespace cloud
}  // namespace wendax
