// Tests of the random index: distinct generators and every index in range.
#include "wendax/cloud/opentelemetry/internal/random_index.h"
#include <gmock/gmock.h>
#include <vector>

namespace wendax {
namespace cloud {
WENDAX_CLOUD_INLINE_NAMESPACE_BEGIN
namespace otel_internal {
namespace {

using ::testing::Each;
using ::testing::Gt;

std::vector<internal::DefaultPRNG::result_type> Draw(internal::DefaultPRNG& g) {
  std::vector<internal::DefaultPRNG::result_type> v(4);
  for (auto& x : v) x = g();
  return v;
}

// Each generator is seeded afresh from the operating system.
TEST(MakeDefaultPRNG, GeneratorsDiffer) {
  auto a = internal::MakeDefaultPRNG();
  auto b = internal::MakeDefaultPRNG();
  EXPECT_NE(Draw(a), Draw(b));
}

// Every index of [0, n) comes up, and nothing outside it.
TEST(ThreadSafeGenerator, DrawsEveryIndexInRange) {
  ThreadSafeGenerator generator;
  for (int n : {1, 2, 7, 32}) {
    SCOPED_TRACE(n);
    std::vector<int> seen(n);
    for (int i = 0; i != 200 * n; ++i) {
      auto const r = generator(n);
      ASSERT_GE(r, 0);
      ASSERT_LT(r, n);
      ++seen[r];
    }
    EXPECT_THAT(seen, Each(Gt(0)));
  }
}

// Copies call the one function they were made from: the recordables of an
// exporter draw from the exporter's generator.
TEST(RandomIndexFunction, CopiesShareTheFunction) {
  int calls = 0;
  RandomIndexFunction const f([&calls](int n) { return ++calls % n; });
  auto g = f;
  auto h = g;
  f(10);
  g(10);
  EXPECT_EQ(h(10), 3);
  EXPECT_EQ(calls, 3);
}

}  // namespace
}  // namespace otel_internal
WENDAX_CLOUD_INLINE_NAMESPACE_END
}  // namespace cloud
}  // namespace wendax
