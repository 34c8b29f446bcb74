// Tests of StatusOr.
#include "wendax/cloud/status_or.h"
#include <gmock/gmock.h>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include "wendax/cloud/testing_util/status_matchers.h"

namespace wendax {
namespace cloud {
// Exercises StatusOr with a value, with an error and in the two cases that it turns into errors
// itself. Parse supplies the first two through the implicit conversions, and the later tests cover
// move-only types and the overloads chosen for an expiring object.
WENDAX_CLOUD_INLINE_NAMESPACE_BEGIN
namespace {

using ::testing::Eq;
using ::testing::HasSubstr;
using ::testing::Pointee;
using ::wendax::cloud::testing_util::IsOkAndHolds;
using ::wendax::cloud::testing_util::StatusIs;

// Gives the length of a non-empty string, so "abc" yields 3, and INVALID_ARGUMENT for an empty
// one.
StatusOr<int> Parse(std::string const& s) {
  if (s.empty()) return Status(StatusCode::kInvalidArgument, "empty");
  return static_cast<int>(s.size());
}

TEST(StatusOrTest, HoldsValue) {
  auto v = Parse("abc");
  ASSERT_TRUE(v.ok());
  EXPECT_TRUE(static_cast<bool>(v));
  EXPECT_EQ(*v, 3);
  EXPECT_EQ(v.value(), 3);
  EXPECT_TRUE(v.status().ok());
  EXPECT_THAT(v, IsOkAndHolds(Eq(3)));
  *v = 4;
  EXPECT_EQ(v.value(), 4);
}

TEST(StatusOrTest, HoldsError) {
  auto v = Parse("");
  EXPECT_FALSE(v.ok());
  EXPECT_FALSE(static_cast<bool>(v));
  EXPECT_THAT(v, StatusIs(StatusCode::kInvalidArgument, "empty"));
  EXPECT_THROW(v.value(), std::runtime_error);
  // The rvalue overload of value() makes its own check, so it needs its own expectation; it throws
  // before anything is moved.
  EXPECT_THROW(std::move(v).value(), std::runtime_error);
}

TEST(StatusOrTest, DefaultAndOkStatusAreErrors) {
  StatusOr<int> const d;
  EXPECT_THAT(d, StatusIs(StatusCode::kUnknown));
  StatusOr<int> const from_ok = Status();
  EXPECT_THAT(from_ok, StatusIs(StatusCode::kInternal, HasSubstr("OK")));
}

TEST(StatusOrTest, MoveOnlyValues) {
  // A unique_ptr cannot be copied, so this compiles only while the converting constructor forwards
  // its argument and the rvalue value() hands out the content by move.
  StatusOr<std::unique_ptr<int>> v = std::make_unique<int>(7);
  ASSERT_TRUE(v.ok());
  EXPECT_THAT(*v, Pointee(7));
  auto p = std::move(v).value();
  EXPECT_THAT(p, Pointee(7));
}

TEST(StatusOrTest, ArrowAndStatusMove) {
  StatusOr<std::string> v = std::string("hello");
  EXPECT_EQ(v->size(), 5U);
  StatusOr<std::string> e = Status(StatusCode::kNotFound, "gone");
  // Picks the rvalue status(), which returns a reference into e; `auto` makes s a separate object
  // by moving from it.
  auto s = std::move(e).status();
  EXPECT_EQ(s, Status(StatusCode::kNotFound, "gone"));
}

}  // namespace
WENDAX_CLOUD_INLINE_NAMESPACE_END
}  // namespace cloud
}  // namespace wendax
