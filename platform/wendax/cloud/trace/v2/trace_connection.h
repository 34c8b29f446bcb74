// The connection of the tracing service client: one virtual operation per
// RPC, so that tests can stand in for the service, and the factory of the
// real gRPC connection.
#ifndef WENDAX_CLOUD_TRACE_V2_TRACE_CONNECTION_H_
#define WENDAX_CLOUD_TRACE_V2_TRACE_CONNECTION_H_

#include <memory>
#include "wendax/cloud/options.h"
#include "wendax/cloud/status.h"
#include "wendax/cloud/version.h"
#include "wendax/devtools/spanvault/v2/tracing.pb.h"

namespace wendax {
namespace cloud {
WENDAX_CLOUD_INLINE_NAMESPACE_BEGIN
namespace trace_v2 {

// Sends the tracing service's requests. The options of a call made through a
// `TraceServiceClient` are in effect while the operation runs. Operations that
// a subclass does not override fail with UNIMPLEMENTED. Implementations are
// safe to call from several threads at once.
class TraceServiceConnection {
 public:
  virtual ~TraceServiceConnection();

  // The options the connection was made with, completed by its defaults.
  virtual Options options() { return Options{}; }

  virtual Status BatchWriteSpans(
      wendax::devtools::spanvault::v2::BatchWriteSpansRequest const& request);
};

// A connection to the tracing service over gRPC. Understands
// `EndpointOption` (default "spanvault.wendax.cloud:443"),
// `CredentialsOption` (default: `MakeDefaultCredentials()`, one per
// connection), `GrpcCredentialOption` (wins when set; no token is added),
// `CaCertFileOption`, `CallTimeoutOption` (default 30 s),
// `UserAgentProductsOption`, `CompressionOption` (default none) and the retry
// options of `wendax/cloud/retry_options.h` (default 5 attempts); it reads no
// environment variable. A call that fails with UNAVAILABLE, ABORTED or a
// DEADLINE_EXCEEDED answered by the service is retried within its deadline;
// the status of a failed call names the attempts it made. Does not block:
// the channel connects on the first call, and each attempt fetches its access
// token within the call's deadline.
std::shared_ptr<TraceServiceConnection> MakeTraceServiceConnection(
    Options options = {});

}  // namespace trace_v2
WENDAX_CLOUD_INLINE_NAMESPACE_END
}  // namespace cloud
}  // namespace wendax

#endif  // WENDAX_CLOUD_TRACE_V2_TRACE_CONNECTION_H_
