// Tests of the entropy source.
#include "wendax/cloud/internal/random.h"
#include <gmock/gmock.h>
#include <algorithm>
#include <set>

namespace wendax {
namespace cloud {
WENDAX_CLOUD_INLINE_NAMESPACE_BEGIN
namespace internal {
namespace {

TEST(FetchEntropyTest, Count) {
  // 64 words fill one request to the operating system; the others need
  // partial or several requests.
  for (std::size_t n : {0, 1, 2, 63, 64, 65, 128, 1000}) {
    SCOPED_TRACE(n);
    EXPECT_EQ(FetchEntropy(n).size(), n);
  }
}

TEST(FetchEntropyTest, WordsLookRandom) {
  // 1000 words of entropy are, with overwhelming probability, mostly
  // distinct, and the last chunk is filled as well as the first.
  auto const words = FetchEntropy(1000);
  std::set<std::uint32_t> const distinct(words.begin(), words.end());
  EXPECT_GT(distinct.size(), 990U);
  EXPECT_TRUE(std::any_of(words.end() - 8, words.end(),
                          [](std::uint32_t w) { return w != 0; }));
  EXPECT_NE(FetchEntropy(4), FetchEntropy(4));
}

}  // namespace
}  // namespace internal
WENDAX_CLOUD_INLINE_NAMESPACE_END
}  // namespace cloud
}  // namespace wendax
