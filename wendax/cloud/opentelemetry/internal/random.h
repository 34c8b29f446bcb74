// The pseudo-random generator of the export library, seeded from operating
// system entropy, used where spans need unbiased random choices.
#ifndef WENDAX_CLOUD_OPENTELEMETRY_INTERNAL_RANDOM_H_
#define WENDAX_CLOUD_OPENTELEMETRY_INTERNAL_RANDOM_H_

#include <random>
#include "wendax/cloud/version.h"

namespace wendax {
namespace cloud {
WENDAX_CLOUD_INLINE_NAMESPACE_BEGIN
namespace internal {

// The generator type used by the export library.
using DefaultPRNG = std::mt19937_64;

// A freshly seeded generator: 64 words of operating-system entropy go through
// the standard seed sequence, which fills the whole generator state.
DefaultPRNG MakeDefaultPRNG();

}  // namespace internal
WENDAX_CLOUD_INLINE_NAMESPACE_END
}  // namespace cloud
}  // namespace wendax

#endif  // WENDAX_CLOUD_OPENTELEMETRY_INTERNAL_RANDOM_H_
