// End-to-end: the quickstart program, run as its own process, against the
// emulator in this process.
#include <gmock/gmock.h>
#include <set>
#include "emulator/e2e_test_util.h"

namespace wendax {
namespace cloud {
WENDAX_CLOUD_INLINE_NAMESPACE_BEGIN
namespace emulator {
namespace e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::UnorderedElementsAre;

TEST(EndToEnd, QuickstartProgramAgainstTheEmulator) {
  auto e = StartEmulator(Hosting::kVm);
  auto env = e->ApplicationEnvironment();
  env.emplace_back("WENDAX_PROJECT", kProject);
  auto const run = RunProgram(WENDAX_QUICKSTART_PATH, env);
  ASSERT_EQ(run.exit_code, 0) << run.output;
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
