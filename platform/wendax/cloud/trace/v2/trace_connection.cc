#include "wendax/cloud/trace/v2/trace_connection.h"
#include <google/protobuf/empty.pb.h>
#include <utility>
#include "wendax/cloud/internal/grpc_call_options.h"
#include "wendax/cloud/internal/grpc_channel.h"
#include "wendax/cloud/internal/grpc_status.h"
#include "wendax/devtools/spanvault/v2/tracing.grpc.pb.h"

namespace wendax {
namespace cloud {
WENDAX_CLOUD_INLINE_NAMESPACE_BEGIN
namespace trace_v2 {
namespace {

namespace v2 = ::wendax::devtools::spanvault::v2;

class TraceServiceConnectionImpl : public TraceServiceConnection {
 public:
  TraceServiceConnectionImpl(
      std::unique_ptr<v2::TraceService::StubInterface> stub, Options options)
      : stub_(std::move(stub)), options_(std::move(options)) {}

  Options options() override { return options_; }

  Status BatchWriteSpans(v2::BatchWriteSpansRequest const& request) override {
    grpc::ClientContext context;
    internal::ConfigureGrpcContext(
        context,
        internal::MergeGrpcOptions(internal::CurrentCallOptions(), options_));
    google::protobuf::Empty response;
    return internal::MakeStatusFromRpcError(
        stub_->BatchWriteSpans(&context, request, &response));
  }

 private:
  std::unique_ptr<v2::TraceService::StubInterface> stub_;
  Options const options_;
};

}  // namespace

TraceServiceConnection::~TraceServiceConnection() = default;

Status TraceServiceConnection::BatchWriteSpans(
    v2::BatchWriteSpansRequest const&) {
  return Status(StatusCode::kUnimplemented, "BatchWriteSpans not implemented");
}

std::shared_ptr<TraceServiceConnection> MakeTraceServiceConnection(
    Options options) {
  options = internal::PopulateGrpcOptions(std::move(options),
                                          "spanvault.wendax.cloud:443");
  auto stub = v2::TraceService::NewStub(internal::MakeGrpcChannel(options));
  return std::make_shared<TraceServiceConnectionImpl>(std::move(stub),
                                                      std::move(options));
}

}  // namespace trace_v2
WENDAX_CLOUD_INLINE_NAMESPACE_END
}  // namespace cloud
}  // namespace wendax
