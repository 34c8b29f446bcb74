// Tests of the noexcept barrier around actions.
#include "wendax/cloud/internal/noexcept_action.h"
#include <gmock/gmock.h>
#include <memory>
#include <stdexcept>
#include <string>

namespace wendax {
namespace cloud {
WENDAX_CLOUD_INLINE_NAMESPACE_BEGIN
namespace internal {
namespace {

TEST(NoExceptActionTest, ActionThatReturns) {
  int calls = 0;
  EXPECT_TRUE(NoExceptAction([&calls] { ++calls; }));
  EXPECT_EQ(calls, 1);
  // A returned value is discarded.
  EXPECT_TRUE(NoExceptAction([] { return std::string("ignored"); }));
}

TEST(NoExceptActionTest, ExceptionsStopHere) {
  struct Case {
    char const* name;
    void (*thrower)();
  } const cases[] = {
      {"std::exception", [] { throw std::runtime_error("boom"); }},
      {"int", [] { throw 42; }},
      {"std::bad_alloc", [] { throw std::bad_alloc(); }},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    int before = 0;
    int after = 0;
    EXPECT_FALSE(NoExceptAction([&] {
      ++before;
      c.thrower();
      ++after;
    }));
    EXPECT_EQ(before, 1);
    EXPECT_EQ(after, 0);
  }
}

TEST(NoExceptActionTest, IsNoexceptAndTakesMoveOnlyCallables) {
  auto throwing = []() -> void { throw std::runtime_error("x"); };
  static_assert(noexcept(NoExceptAction(throwing)));
  auto p = std::make_unique<int>(5);
  int seen = 0;
  EXPECT_TRUE(NoExceptAction([p = std::move(p), &seen]() mutable {
    seen = *p;
    p.reset();
  }));
  EXPECT_EQ(seen, 5);
}

}  // namespace
}  // namespace internal
WENDAX_CLOUD_INLINE_NAMESPACE_END
}  // namespace cloud
}  // namespace wendax
