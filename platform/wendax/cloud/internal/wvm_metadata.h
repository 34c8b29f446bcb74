// Where the platform's metadata server is reached. Both parts can be
// overridden from the environment, so that tests and tools can point
// clients at a server on loopback.
#ifndef WENDAX_CLOUD_INTERNAL_WVM_METADATA_H_
#define WENDAX_CLOUD_INTERNAL_WVM_METADATA_H_

#include <string>
#include "wendax/cloud/version.h"

namespace wendax {
namespace cloud {
WENDAX_CLOUD_INLINE_NAMESPACE_BEGIN
namespace internal {

// The URL scheme, without "://": the value of WENDAX_METADATA_SCHEME when it
// is set and not empty, else "http".
std::string WvmMetadataScheme();

// The host, possibly with ":port": the value of WENDAX_METADATA_HOST when
// it is set and not empty, else "metadata.wendax.internal".
std::string WvmMetadataHostname();

}  // namespace internal
WENDAX_CLOUD_INLINE_NAMESPACE_END
}  // namespace cloud
}  // namespace wendax

#endif  // WENDAX_CLOUD_INTERNAL_WVM_METADATA_H_
