// The trace exporter's random choice of an index.
#include "wendax/cloud/opentelemetry/internal/random_index.h"
#include <cstdint>
#include <vector>
#include "wendax/cloud/internal/random.h"

namespace wendax {
namespace cloud {
WENDAX_CLOUD_INLINE_NAMESPACE_BEGIN
namespace internal {

DefaultPRNG MakeDefaultPRNG() {
  std::vector<std::uint32_t> const entropy = FetchEntropy(64);
  std::seed_seq seq(entropy.begin(), entropy.end());
  return DefaultPRNG(seq);
}

}  // namespace internal
WENDAX_CLOUD_INLINE_NAMESPACE_END
}  // namespace cloud
}  // namespace wendax
