// Entropy from the operating system, to seed the pseudo-random generators
// of the client libraries.
#ifndef WENDAX_CLOUD_INTERNAL_RANDOM_H_
#define WENDAX_CLOUD_INTERNAL_RANDOM_H_

#include <cstddef>
#include <cstdint>
#include <vector>
#include "wendax/cloud/version.h"

namespace wendax {
namespace cloud {
WENDAX_CLOUD_INLINE_NAMESPACE_BEGIN
namespace internal {

// Returns `n` 32-bit words of operating-system entropy.
std::vector<std::uint32_t> FetchEntropy(std::size_t n);

}  // namespace internal
WENDAX_CLOUD_INLINE_NAMESPACE_END
}  // namespace cloud
}  // namespace wendax

#endif  // WENDAX_CLOUD_INTERNAL_RANDOM_H_
