// The tracing service client: each call made through its connection with merged
// options.
#include "wendax/cloud/trace/v2/trace_client.h"
#include <utility>
#include "wendax/cloud/internal/grpc_call_options.h"

namespace wendax {
namespace cloud {
WENDAX_CLOUD_INLINE_NAMESPACE_BEGIN
namespace trace_v2 {

TraceServiceClient::TraceServiceClient(
    std::shared_ptr<TraceServiceConnection> connection, Options opts)
    : connection_(std::move(connection)),
      options_(internal::MergeGrpcOptions(std::move(opts),
                                          connection_->options())) {}

Status TraceServiceClient::BatchWriteSpans(
    wendax::devtools::spanvault::v2::BatchWriteSpansRequest const& request,
    Options opts) {
  internal::ScopedCallOptions scope(
      internal::MergeGrpcOptions(std::move(opts), options_));
  return connection_->BatchWriteSpans(request);
}

}  // namespace trace_v2
WENDAX_CLOUD_INLINE_NAMESPACE_END
}  // namespace cloud
}  // namespace wendax
