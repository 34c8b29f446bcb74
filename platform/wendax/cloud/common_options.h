// Options that every client of the platform understands.
#ifndef WENDAX_CLOUD_COMMON_OPTIONS_H_
#define WENDAX_CLOUD_COMMON_OPTIONS_H_

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>
#include "wendax/cloud/version.h"

namespace wendax {
namespace cloud {
WENDAX_CLOUD_INLINE_NAMESPACE_BEGIN

// The service endpoint a client connects to ("host" or "host:port").
struct EndpointOption {
  using Type = std::string;
};

// Products prepended to the user agent of the client's requests.
struct UserAgentProductsOption {
  using Type = std::vector<std::string>;
};

// Switches on the client's own tracing (spans for its calls and back-off
// sleeps). Absent means off.
struct OpenTelemetryTracingOption {
  using Type = bool;
};

// The deadline of each call. Absent means the client's default.
struct CallTimeoutOption {
  using Type = std::chrono::milliseconds;
};

// The largest serialised size of one request a client sends. Exporters split
// their batches so that every request stays under it. Absent means the
// exporter's default, safely under gRPC's default 4 MiB message limit.
struct MaxRequestBytesOption {
  using Type = std::size_t;
};

WENDAX_CLOUD_INLINE_NAMESPACE_END
}  // namespace cloud
}  // namespace wendax

#endif  // WENDAX_CLOUD_COMMON_OPTIONS_H_
