// The size of a gRPC request on the wire, derived from its message. gRPC's
// server hands the handler the message already decompressed and tells it
// neither the framed size nor whether the client compressed it (the
// request's "grpc-encoding" header is not passed on), so both possible sizes
// are derived: the message re-serialised with gRPC's 5-byte prefix, and the
// same compressed with gzip at zlib's default settings, as gRPC compresses
// it. HTTP/2 frames and headers are not counted.
#ifndef WENDAX_CLOUD_EMULATOR_WIRE_BYTES_H_
#define WENDAX_CLOUD_EMULATOR_WIRE_BYTES_H_

#include <google/protobuf/message.h>
#include <cstddef>
#include "wendax/cloud/version.h"

namespace wendax {
namespace cloud {
WENDAX_CLOUD_INLINE_NAMESPACE_BEGIN
namespace emulator {

struct WireBytes {
  std::size_t plain = 0;  // the prefix and the serialised message
  std::size_t gzip = 0;   // the prefix and the message as gRPC's gzip sends it
};

// Like gRPC, a message that gzip would not make smaller counts as sent
// uncompressed in `gzip` too.
WireBytes MeasureWireBytes(google::protobuf::Message const& message);

}  // namespace emulator
WENDAX_CLOUD_INLINE_NAMESPACE_END
}  // namespace cloud
}  // namespace wendax

#endif  // WENDAX_CLOUD_EMULATOR_WIRE_BYTES_H_
