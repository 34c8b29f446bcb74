// Conversion of gRPC call results into the client runtime's `Status`, so that
// callers of the service clients never see gRPC types.
#ifndef WENDAX_CLOUD_INTERNAL_GRPC_STATUS_H_
#define WENDAX_CLOUD_INTERNAL_GRPC_STATUS_H_

#include <grpcpp/support/status.h>
#include <string>
#include "wendax/cloud/status.h"
#include "wendax/cloud/version.h"

namespace wendax {
namespace cloud {
WENDAX_CLOUD_INLINE_NAMESPACE_BEGIN
namespace internal {

// The same canonical code (gRPC numbers its codes as the platform does) and
// message. A code outside the canonical range becomes UNKNOWN. A failed TLS
// handshake gets the hint of `TlsHandshakeHint` after its message.
Status MakeStatusFromRpcError(grpc::Status const& status);

// What a user can do about the TLS handshake failure that `status` shows:
// set WENDAX_CA_CERT_FILE for a certificate that is not trusted, or
// WENDAX_PLAINTEXT=1 for a peer that does not speak TLS. Empty for any other
// status, a handshake failure of another kind included.
std::string TlsHandshakeHint(Status const& status);

// Whether `status` shows a failed TLS handshake, which trying again cannot
// mend: the peer and the trusted roots stay what they are.
bool IsTlsHandshakeFailure(Status const& status);

}  // namespace internal
WENDAX_CLOUD_INLINE_NAMESPACE_END
}  // namespace cloud
}  // namespace wendax

#endif  // WENDAX_CLOUD_INTERNAL_GRPC_STATUS_H_
