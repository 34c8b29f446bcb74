// Tests of the project type.
#include "wendax/cloud/project.h"
#include <gmock/gmock.h>
#include <sstream>

namespace wendax {
namespace cloud {
// Checks that a project's id, full name, comparison and printed form agree.
WENDAX_CLOUD_INLINE_NAMESPACE_BEGIN
namespace {

TEST(ProjectTest, NamesAndComparison) {
  Project const p("my-project");
  EXPECT_EQ(p.project_id(), "my-project");
  EXPECT_EQ(p.FullName(), "projects/my-project");
  EXPECT_EQ(p, Project("my-project"));
  EXPECT_NE(p, Project("other"));
  std::ostringstream os;
  os << p;
  EXPECT_EQ(os.str(), "projects/my-project");
}

// The constructor accepts an empty id, so the full name is then the bare prefix, with nothing
// after the slash.
TEST(ProjectTest, EmptyId) {
  Project const p("");
  EXPECT_TRUE(p.project_id().empty());
  EXPECT_EQ(p.FullName(), "projects/");
}

}  // namespace
WENDAX_CLOUD_INLINE_NAMESPACE_END
}  // namespace cloud
}  // namespace wendax
