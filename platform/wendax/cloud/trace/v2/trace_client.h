// The client of the platform's tracing service: writes batches of spans.
#ifndef WENDAX_CLOUD_TRACE_V2_TRACE_CLIENT_H_
#define WENDAX_CLOUD_TRACE_V2_TRACE_CLIENT_H_

#include <memory>
#include "wendax/cloud/options.h"
#include "wendax/cloud/status.h"
#include "wendax/cloud/trace/v2/trace_connection.h"
#include "wendax/cloud/version.h"
#include "wendax/devtools/spanvault/v2/tracing.pb.h"

namespace wendax {
namespace cloud {
WENDAX_CLOUD_INLINE_NAMESPACE_BEGIN
namespace trace_v2 {

// Calls the tracing service through a (shared) connection. The options of a
// call are its own `opts`, then the client's, then the connection's: a
// per-call `CallTimeoutOption` wins. Copies share the connection; a client is
// as thread-safe as its connection.
class TraceServiceClient {
 public:
  explicit TraceServiceClient(
      std::shared_ptr<TraceServiceConnection> connection, Options opts = {});

  // Writes the spans of `request`; OK or the service's (or transport's) error.
  Status BatchWriteSpans(
      wendax::devtools::spanvault::v2::BatchWriteSpansRequest const& request,
      Options opts = {});

 private:
  std::shared_ptr<TraceServiceConnection> connection_;
  Options options_;
};

}  // namespace trace_v2
WENDAX_CLOUD_INLINE_NAMESPACE_END
}  // namespace cloud
}  // namespace wendax

#endif  // WENDAX_CLOUD_TRACE_V2_TRACE_CLIENT_H_
