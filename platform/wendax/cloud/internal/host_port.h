// Checks of "host[:port]" values that name a server, as the environment and
// options give them, before anything is sent there.
//
//   if (!internal::IsHostAndPort(value)) return InvalidArgumentError(...);
#ifndef WENDAX_CLOUD_INTERNAL_HOST_PORT_H_
#define WENDAX_CLOUD_INTERNAL_HOST_PORT_H_

#include <cstddef>
#include <string_view>
#include "wendax/cloud/version.h"

namespace wendax {
namespace cloud {
WENDAX_CLOUD_INLINE_NAMESPACE_BEGIN
namespace internal {

// The longest host name DNS allows.
inline constexpr std::size_t kMaxHostNameLength = 253;

// True for a host name (letters, digits, '-' and '_' in dot-separated labels
// of 1 to 63 bytes that neither start nor end with '-'), an IPv4 address or
// an IPv6 address in brackets, of at most kMaxHostNameLength bytes,
// optionally followed by ":port" with a decimal port from 1 to 65535.
bool IsHostAndPort(std::string_view value);

}  // namespace internal
WENDAX_CLOUD_INLINE_NAMESPACE_END
}  // namespace cloud
}  // namespace wendax

#endif  // WENDAX_CLOUD_INTERNAL_HOST_PORT_H_
