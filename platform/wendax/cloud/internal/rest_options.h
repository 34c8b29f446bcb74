// Options of the REST transport: how long a request may take to connect and
// to complete, and how large a response body may grow, so that no call can
// block its caller indefinitely or exhaust its memory; and whether it may go
// through a proxy.
#ifndef WENDAX_CLOUD_INTERNAL_REST_OPTIONS_H_
#define WENDAX_CLOUD_INTERNAL_REST_OPTIONS_H_

#include <chrono>
#include <cstddef>
#include <functional>
#include "wendax/cloud/options.h"
#include "wendax/cloud/version.h"

namespace wendax {
namespace cloud {
WENDAX_CLOUD_INLINE_NAMESPACE_BEGIN
namespace rest_internal {

// The longest time to resolve the host and establish the connection
// (including the TLS handshake). Absent or not positive: 5 seconds.
struct RestConnectTimeoutOption {
  using Type = std::chrono::milliseconds;
};

// The longest time for the whole request, from the start of the connection
// to the last byte of the response. Absent or not positive: 30 seconds.
struct RestTimeoutOption {
  using Type = std::chrono::milliseconds;
};

// The largest response body, in bytes, that a call accepts. The transport
// stops reading once a body passes it and fails the call with
// RESOURCE_EXHAUSTED, so an oversized or endless answer costs no more memory
// than the limit. Absent or zero: 64 MiB.
struct RestMaxResponseBytesOption {
  using Type = std::size_t;
};

// Connect directly, ignoring the proxy settings of the environment
// ("http_proxy", "all_proxy" and the like), for services that only the local
// host can reach. Absent: the environment's proxy settings apply.
struct RestNoProxyOption {
  using Type = bool;
};

// Polled while a request waits (every 100 ms): once it answers true the
// request is abandoned with CANCELLED, for a caller that must end
// sooner than its timeouts (a pipeline that shuts down). Absent: never.
struct RestCancelledOption {
  using Type = std::function<bool()>;
};

inline constexpr std::chrono::milliseconds kDefaultRestConnectTimeout =
    std::chrono::seconds(5);
inline constexpr std::chrono::milliseconds kDefaultRestTimeout =
    std::chrono::seconds(30);
inline constexpr std::size_t kDefaultRestMaxResponseBytes = 64 * 1024 * 1024;

}  // namespace rest_internal
WENDAX_CLOUD_INLINE_NAMESPACE_END
}  // namespace cloud
}  // namespace wendax

#endif  // WENDAX_CLOUD_INTERNAL_REST_OPTIONS_H_
