// Options of the clients that reach the platform's services over gRPC.
#ifndef WENDAX_CLOUD_GRPC_OPTIONS_H_
#define WENDAX_CLOUD_GRPC_OPTIONS_H_

#include <grpcpp/security/credentials.h>
#include <memory>
#include "wendax/cloud/version.h"

namespace wendax {
namespace cloud {
WENDAX_CLOUD_INLINE_NAMESPACE_BEGIN

// The credentials of the channel. When absent the channel uses TLS with the
// system's root certificates; a plaintext channel (a local emulator) needs
// `grpc::InsecureChannelCredentials()` here, explicitly.
struct GrpcCredentialOption {
  using Type = std::shared_ptr<grpc::ChannelCredentials>;
};

// The compression of the requests a channel sends. gzip trades some CPU for
// fewer bytes on the wire; the service answers uncompressed either way.
enum class Compression { kNone, kGzip };

// Absent means `Compression::kNone`.
struct CompressionOption {
  using Type = Compression;
};

WENDAX_CLOUD_INLINE_NAMESPACE_END
}  // namespace cloud
}  // namespace wendax

#endif  // WENDAX_CLOUD_GRPC_OPTIONS_H_
