// The monitoring service's gRPC connection: channel, retry policy and the
// calls.
#include "wendax/cloud/monitoring/v3/metric_connection.h"
#include <google/protobuf/empty.pb.h>
#include <utility>
#include "wendax/cloud/internal/credentials_impl.h"
#include "wendax/cloud/internal/grpc_call_options.h"
#include "wendax/cloud/internal/grpc_channel.h"
#include "wendax/cloud/internal/grpc_retry_loop.h"
#include "wendax/cloud/internal/grpc_status.h"
#include "wendax/cloud/internal/retry_policy_impl.h"
#include "wendax/monitoring/v3/metric_service.grpc.pb.h"

namespace wendax {
namespace cloud {
WENDAX_CLOUD_INLINE_NAMESPACE_BEGIN
namespace monitoring_v3 {
namespace {

namespace v3 = ::wendax::monitoring::v3;

// A point written twice would be refused, so only UNAVAILABLE, which the
// service answers before it writes anything, is retried.
struct CreateTimeSeriesRetryTraits {
  static bool IsPermanentFailure(Status const& status) {
    return status.code() != StatusCode::kUnavailable;
  }
};

class MetricServiceConnectionImpl : public MetricServiceConnection {
 public:
  // A null `stub` fails every call with `error`: the channel could not be
  // made as the options asked.
  MetricServiceConnectionImpl(
      std::unique_ptr<v3::MetricService::StubInterface> stub, Options options,
      Status error = {})
      : stub_(std::move(stub)),
        options_(std::move(options)),
        error_(std::move(error)) {}

  Options options() override { return options_; }

  Status CreateTimeSeries(v3::CreateTimeSeriesRequest const& request) override {
    return Call("CreateTimeSeries", [&](grpc::ClientContext* context,
                                        google::protobuf::Empty* response) {
      return stub_->CreateTimeSeries(context, request, response);
    });
  }

  Status CreateServiceTimeSeries(
      v3::CreateTimeSeriesRequest const& request) override {
    return Call(
        "CreateServiceTimeSeries",
        [&](grpc::ClientContext* context, google::protobuf::Empty* response) {
          return stub_->CreateServiceTimeSeries(context, request, response);
        });
  }

 private:
  // One call in as many attempts as the retry options allow, each with the
  // call's deadline and an access token fetched afresh (made once more with
  // a new one when the service refuses its token).
  template <typename Rpc>
  Status Call(char const* location, Rpc rpc) const {
    if (!stub_) return error_;
    auto const options =
        internal::MergeGrpcOptions(internal::CurrentCallOptions(), options_);
    internal::LimitedErrorCountRetryPolicy<CreateTimeSeriesRetryTraits>
        retry_policy(internal::RetryMaxAttempts(options) - 1);
    auto backoff_policy = internal::MakeRetryBackoffPolicy(options);
    return internal::GrpcRetryLoop(
        options, retry_policy, *backoff_policy, location,
        [&](grpc::ClientContext& context) -> Status {
          return internal::AuthorizedCall(
              context, options_, options, [&](grpc::ClientContext& c) {
                google::protobuf::Empty response;
                return internal::MakeStatusFromRpcError(rpc(&c, &response));
              });
        });
  }

  std::unique_ptr<v3::MetricService::StubInterface> stub_;
  Options const options_;
  Status const error_;
};

}  // namespace

MetricServiceConnection::~MetricServiceConnection() = default;

Status MetricServiceConnection::CreateTimeSeries(
    v3::CreateTimeSeriesRequest const&) {
  return Status(StatusCode::kUnimplemented, "CreateTimeSeries not implemented");
}

Status MetricServiceConnection::CreateServiceTimeSeries(
    v3::CreateTimeSeriesRequest const&) {
  return Status(StatusCode::kUnimplemented,
                "CreateServiceTimeSeries not implemented");
}

std::shared_ptr<MetricServiceConnection> MakeMetricServiceConnection(
    Options options) {
  options = internal::PopulateCredentials(internal::PopulateGrpcOptions(
      std::move(options), "metricvault.wendax.cloud:443"));
  auto channel = internal::MakeAuthorizedChannel(options);
  if (!channel) {
    return std::make_shared<MetricServiceConnectionImpl>(
        nullptr, std::move(options), std::move(channel).status());
  }
  auto stub = v3::MetricService::NewStub(*std::move(channel));
  return std::make_shared<MetricServiceConnectionImpl>(std::move(stub),
                                                       std::move(options));
}

}  // namespace monitoring_v3
WENDAX_CLOUD_INLINE_NAMESPACE_END
}  // namespace cloud
}  // namespace wendax
