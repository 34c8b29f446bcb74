// Options of the trace exporter's delivery buffer: the batches that could not
// be delivered because the service was unavailable are kept, within these
// bounds, and sent again, oldest first, by later exports.
//
//   auto exporter = wendax::cloud::otel::MakeTraceExporter(
//       wendax::cloud::Project("my-project"),
//       wendax::cloud::Options{}
//           .set<wendax::cloud::otel::BufferMaxBytesOption>(16 << 20)
//           .set<wendax::cloud::otel::BufferDirectoryOption>(
//               "/var/spool/my-app/spans"));
#ifndef WENDAX_CLOUD_OPENTELEMETRY_BUFFER_OPTIONS_H_
#define WENDAX_CLOUD_OPENTELEMETRY_BUFFER_OPTIONS_H_

#include <cstddef>
#include <string>
#include "wendax/cloud/version.h"

namespace wendax {
namespace cloud {
WENDAX_CLOUD_INLINE_NAMESPACE_BEGIN
namespace otel {

// The most bytes of serialized requests that the buffer holds (default
// 64 MiB; WENDAX_BUFFER_MAX_BYTES). When a new request would not fit, the
// oldest leave first, unsent and counted.
struct BufferMaxBytesOption {
  using Type = std::size_t;
};

// A directory that holds the buffer, one file per request, so that a process
// started later with the same directory sends what an earlier one left
// (WENDAX_BUFFER_DIR). Absent or empty: the buffer is in memory. A directory
// that cannot be used gives one warning, and the memory buffer serves.
struct BufferDirectoryOption {
  using Type = std::string;
};

}  // namespace otel
WENDAX_CLOUD_INLINE_NAMESPACE_END
}  // namespace cloud
}  // namespace wendax

#endif  // WENDAX_CLOUD_OPENTELEMETRY_BUFFER_OPTIONS_H_
