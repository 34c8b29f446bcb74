// Conversion of gRPC call results into the client runtime's `Status`, so that
// callers of the service clients never see gRPC types.
#ifndef WENDAX_CLOUD_INTERNAL_GRPC_STATUS_H_
#define WENDAX_CLOUD_INTERNAL_GRPC_STATUS_H_

#include <grpcpp/support/status.h>
#include "wendax/cloud/status.h"
#include "wendax/cloud/version.h"

namespace wendax {
namespace cloud {
WENDAX_CLOUD_INLINE_NAMESPACE_BEGIN
namespace internal {

// The same canonical code (gRPC numbers its codes as the platform does) and
// message. A code outside the canonical range becomes UNKNOWN.
Status MakeStatusFromRpcError(grpc::Status const& status);

}  // namespace internal
WENDAX_CLOUD_INLINE_NAMESPACE_END
}  // namespace cloud
}  // namespace wendax

#endif  // WENDAX_CLOUD_INTERNAL_GRPC_STATUS_H_
