// Tests of the known WENDAX_ variables: the suggestion for a misspelt name,
// the warnings, and the once-per-process warning of a real environment.
#include "wendax/cloud/internal/known_variables.h"
#include <gmock/gmock.h>
#include <set>
#include <string>
#include "wendax/cloud/testing_util/scoped_environment.h"
#include "wendax/cloud/testing_util/scoped_log.h"

namespace wendax {
namespace cloud {
WENDAX_CLOUD_INLINE_NAMESPACE_BEGIN
namespace internal {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;

TEST(KnownVariablesTest, ClosestKnownName) {
  struct Case {
    std::string name;
    std::string closest;
  } const cases[] = {
      {"WENDAX_TRACE_ENDPIONT", "WENDAX_TRACE_ENDPOINT"},  // a swap
      {"WENDAX_TRACE_ENDPOINTS", "WENDAX_TRACE_ENDPOINT"},
      {"WENDAX_TRACE_ENDPONT", "WENDAX_TRACE_ENDPOINT"},
      {"WENDAX_trace_endpoint", "WENDAX_TRACE_ENDPOINT"},  // case only
      {"WENDAX_MONITOR_ENDPOINT", "WENDAX_MONITORING_ENDPOINT"},
      {"WENDAX_CA_CERTS_FILE", "WENDAX_CA_CERT_FILE"},
      {"WENDAX_PLAINTXT", "WENDAX_PLAINTEXT"},
      {"WENDAX_APPLICATION_CREDENTIAL", "WENDAX_APPLICATION_CREDENTIALS"},
      {"WENDAX_CALL_TIMEOUT", "WENDAX_CALL_TIMEOUT_MS"},
      {"WENDAX_PROJECT_ID", "WENDAX_PROJECT"},
      // Too far from any known name to be a misspelling of one.
      {"WENDAX_X", ""},
      {"WENDAX_TRACE_URL", ""},
      {"WENDAX_SOMETHING_ELSE_ENTIRELY", ""},
      {std::string(10000, 'W'), ""},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE("case: " + c.name.substr(0, 40));
    EXPECT_EQ(ClosestKnownVariable(c.name), c.closest);
  }
}

TEST(KnownVariablesTest, EveryKnownNameIsItsOwnClosest) {
  std::set<std::string> seen;
  for (auto const* name : KnownVariables()) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(seen.insert(name).second) << "listed twice";
    EXPECT_EQ(ClosestKnownVariable(name), name);
  }
}

TEST(KnownVariablesTest, WarnsOnlyAboutUnknownNames) {
  auto const warnings = UnknownVariableWarnings(
      {"WENDAX_TRACE_ENDPOINT", "WENDAX_TRACE_ENDPIONT", "WENDAX_DEV_PRESET",
       "WENDAX_DEV_NEW_SWITCH", "WENDAX_BUFFER_DIR", "WENDAX_PROJECT",
       "OTEL_BSP_SCHEDULE_DELAY", "WENDAX_ODD\n[Error] forged"});
  EXPECT_THAT(
      warnings,
      ElementsAre(
          "The environment variable \"WENDAX_ODD\\n[Error] forged\" is set, "
          "but the libraries do not read it; it has no effect",
          "The environment variable \"WENDAX_TRACE_ENDPIONT\" is set, but the "
          "libraries do not read it; it has no effect: did you mean "
          "WENDAX_TRACE_ENDPOINT?"));
}

TEST(KnownVariablesTest, ManyUnknownNamesAreBounded) {
  std::vector<std::string> names;
  for (int i = 0; i != 100; ++i) {
    names.push_back("WENDAX_UNKNOWN_" + std::to_string(i));
  }
  auto const warnings = UnknownVariableWarnings(names);
  ASSERT_THAT(warnings, SizeIs(kMaxUnknownVariableWarnings));
  EXPECT_EQ(warnings.back(),
            "93 more WENDAX_ variables are set that the libraries do not "
            "read; they have no effect");
}

// The process environment is checked once: a second call says nothing, even
// about a variable set in between.
TEST(KnownVariablesTest, WarnsOncePerProcess) {
  testing_util::ScopedEnvironment typo("WENDAX_TRACE_ENDPIONT", "localhost:1");
  testing_util::ScopedLog log;
  WarnAboutUnknownVariablesOnce();
  EXPECT_THAT(log.ExtractLines(),
              Contains(HasSubstr(
                  "\"WENDAX_TRACE_ENDPIONT\" is set, but the libraries do not "
                  "read it; it has no effect: did you mean "
                  "WENDAX_TRACE_ENDPOINT?")));
  testing_util::ScopedEnvironment other("WENDAX_MONITOR_ENDPOINT", "x");
  WarnAboutUnknownVariablesOnce();
  EXPECT_THAT(log.ExtractLines(), IsEmpty());
}

}  // namespace
}  // namespace internal
WENDAX_CLOUD_INLINE_NAMESPACE_END
}  // namespace cloud
}  // namespace wendax
