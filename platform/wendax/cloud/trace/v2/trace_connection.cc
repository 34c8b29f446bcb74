// The tracing service's gRPC connection: channel, retry policy and the call.
#include "wendax/cloud/trace/v2/trace_connection.h"
#include <google/protobuf/empty.pb.h>
#include <utility>
#include "wendax/cloud/internal/credentials_impl.h"
#include "wendax/cloud/internal/grpc_call_options.h"
#include "wendax/cloud/internal/grpc_channel.h"
#include "wendax/cloud/internal/grpc_retry_loop.h"
#include "wendax/cloud/internal/grpc_status.h"
#include "wendax/cloud/internal/retry_policy_impl.h"
#include "wendax/devtools/spanvault/v2/tracing.grpc.pb.h"

namespace wendax {
namespace cloud {
WENDAX_CLOUD_INLINE_NAMESPACE_BEGIN
namespace trace_v2 {
namespace {

namespace v2 = ::wendax::devtools::spanvault::v2;

// A span written twice is the same span, so every error that may pass is
// retried: also ABORTED, and DEADLINE_EXCEEDED when the service answers it
// (the loop never retries past the call's own deadline).
struct BatchWriteSpansRetryTraits {
  static bool IsPermanentFailure(Status const& status) {
    return status.code() != StatusCode::kUnavailable &&
           status.code() != StatusCode::kAborted &&
           status.code() != StatusCode::kDeadlineExceeded;
  }
};

class TraceServiceConnectionImpl : public TraceServiceConnection {
 public:
  // A null `stub` fails every call with `error`: the channel could not be
  // made as the options asked.
  TraceServiceConnectionImpl(
      std::unique_ptr<v2::TraceService::StubInterface> stub, Options options,
      Status error = {})
      : stub_(std::move(stub)),
        options_(std::move(options)),
        error_(std::move(error)) {}

  Options options() override { return options_; }

  Status BatchWriteSpans(v2::BatchWriteSpansRequest const& request) override {
    if (!stub_) return error_;
    auto const options =
        internal::MergeGrpcOptions(internal::CurrentCallOptions(), options_);
    internal::LimitedErrorCountRetryPolicy<BatchWriteSpansRetryTraits>
        retry_policy(internal::RetryMaxAttempts(options) - 1);
    auto backoff_policy = internal::MakeRetryBackoffPolicy(options);
    // Each attempt fetches its token afresh, within the call's deadline, and
    // is made once more with a new one when the service refuses its token.
    return internal::GrpcRetryLoop(
        options, retry_policy, *backoff_policy, "BatchWriteSpans",
        [&](grpc::ClientContext& context) -> Status {
          return internal::AuthorizedCall(
              context, options_, options, [&](grpc::ClientContext& c) {
                google::protobuf::Empty response;
                return internal::MakeStatusFromRpcError(
                    stub_->BatchWriteSpans(&c, request, &response));
              });
        });
  }

 private:
  std::unique_ptr<v2::TraceService::StubInterface> stub_;
  Options const options_;
  Status const error_;
};

}  // namespace

TraceServiceConnection::~TraceServiceConnection() = default;

Status TraceServiceConnection::BatchWriteSpans(
    v2::BatchWriteSpansRequest const&) {
  return Status(StatusCode::kUnimplemented, "BatchWriteSpans not implemented");
}

std::shared_ptr<TraceServiceConnection> MakeTraceServiceConnection(
    Options options) {
  options = internal::PopulateCredentials(internal::PopulateGrpcOptions(
      std::move(options), "spanvault.wendax.cloud:443"));
  auto channel = internal::MakeAuthorizedChannel(options);
  if (!channel) {
    return std::make_shared<TraceServiceConnectionImpl>(
        nullptr, std::move(options), std::move(channel).status());
  }
  auto stub = v2::TraceService::NewStub(*std::move(channel));
  return std::make_shared<TraceServiceConnectionImpl>(std::move(stub),
                                                      std::move(options));
}

}  // namespace trace_v2
WENDAX_CLOUD_INLINE_NAMESPACE_END
}  // namespace cloud
}  // namespace wendax
