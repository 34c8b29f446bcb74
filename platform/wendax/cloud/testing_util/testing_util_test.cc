// Tests of the testing utilities: status matchers, scoped environment and
// scoped log.
#include <gmock/gmock.h>
#include <cstdlib>
#include "wendax/cloud/testing_util/scoped_environment.h"
#include "wendax/cloud/testing_util/scoped_log.h"
#include "wendax/cloud/testing_util/status_matchers.h"

namespace wendax {
namespace cloud {
// Checks the helpers that other tests rely on, each by its visible effect. The matchers are tried
// on values they must accept and, through Not, on values they must reject. The two scoped helpers
// are checked before, during and after their scope, because undoing their effect is part of their
// job.
WENDAX_CLOUD_INLINE_NAMESPACE_BEGIN
namespace testing_util {
namespace {

using ::testing::ElementsAre;
using ::testing::Eq;
using ::testing::HasSubstr;
using ::testing::Not;

TEST(StatusMatchers, MatchStatusAndStatusOr) {
  Status not_found(StatusCode::kNotFound, "no such thing");
  EXPECT_THAT(not_found, StatusIs(StatusCode::kNotFound));
  EXPECT_THAT(not_found, StatusIs(StatusCode::kNotFound, HasSubstr("such")));
  EXPECT_THAT(not_found, Not(StatusIs(StatusCode::kNotFound, "other")));
  EXPECT_THAT(Status(), IsOk());

  StatusOr<int> value(42);
  EXPECT_THAT(value, IsOk());
  EXPECT_THAT(value, IsOkAndHolds(Eq(42)));
  EXPECT_THAT(value, Not(IsOkAndHolds(Eq(7))));
  StatusOr<int> error(not_found);
  EXPECT_THAT(error, StatusIs(StatusCode::kNotFound));
  // An error holds no value, so the matcher has to reject it whatever the inner matcher expects.
  EXPECT_THAT(error, Not(IsOkAndHolds(Eq(42))));
}

TEST(ScopedEnvironment, SetsAndRestores) {
  ::setenv("WENDAX_TESTING_UTIL_VAR", "before", 1);
  {
    ScopedEnvironment env("WENDAX_TESTING_UTIL_VAR", "during");
    EXPECT_STREQ(std::getenv("WENDAX_TESTING_UTIL_VAR"), "during");
    {
      // std::nullopt removes the variable. Leaving this inner scope must bring back "during", the
      // value it found, and not the outermost "before".
      ScopedEnvironment unset("WENDAX_TESTING_UTIL_VAR", std::nullopt);
      EXPECT_EQ(std::getenv("WENDAX_TESTING_UTIL_VAR"), nullptr);
    }
    EXPECT_STREQ(std::getenv("WENDAX_TESTING_UTIL_VAR"), "during");
  }
  EXPECT_STREQ(std::getenv("WENDAX_TESTING_UTIL_VAR"), "before");
  ::unsetenv("WENDAX_TESTING_UTIL_VAR");
}

TEST(ScopedLog, CapturesWhileAlive) {
  EXPECT_FALSE(LogSink::Instance().is_enabled(Severity::kWarning));
  {
    ScopedLog log;
    WENDAX_LOG(kWarning) << "captured " << 1;
    EXPECT_THAT(log.ExtractLines(), ElementsAre("captured 1"));
    // The first extraction took the line out, so a second one finds nothing.
    EXPECT_THAT(log.ExtractLines(), ElementsAre());
  }
  EXPECT_FALSE(LogSink::Instance().is_enabled(Severity::kWarning));
}

}  // namespace
}  // namespace testing_util
WENDAX_CLOUD_INLINE_NAMESPACE_END
}  // namespace cloud
}  // namespace wendax
