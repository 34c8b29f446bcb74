#include "wendax/cloud/opentelemetry/internal/random.h"
#include <gmock/gmock.h>
#include <vector>

namespace wendax {
namespace cloud {
WENDAX_CLOUD_INLINE_NAMESPACE_BEGIN
namespace internal {
namespace {

std::vector<DefaultPRNG::result_type> Draw(DefaultPRNG& g) {
  std::vector<DefaultPRNG::result_type> v(4);
  for (auto& x : v) x = g();
  return v;
}

// Each generator is seeded afresh from the operating system.
TEST(MakeDefaultPRNG, GeneratorsDiffer) {
  auto a = MakeDefaultPRNG();
  auto b = MakeDefaultPRNG();
  EXPECT_NE(Draw(a), Draw(b));
}

}  // namespace
}  // namespace internal
WENDAX_CLOUD_INLINE_NAMESPACE_END
}  // namespace cloud
}  // namespace wendax
