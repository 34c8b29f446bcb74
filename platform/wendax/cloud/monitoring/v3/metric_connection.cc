#include "wendax/cloud/monitoring/v3/metric_connection.h"
#include <google/protobuf/empty.pb.h>
#include <utility>
#include "wendax/cloud/internal/grpc_call_options.h"
#include "wendax/cloud/internal/grpc_channel.h"
#include "wendax/cloud/internal/grpc_status.h"
#include "wendax/monitoring/v3/metric_service.grpc.pb.h"

namespace wendax {
namespace cloud {
WENDAX_CLOUD_INLINE_NAMESPACE_BEGIN
namespace monitoring_v3 {
namespace {

namespace v3 = ::wendax::monitoring::v3;

class MetricServiceConnectionImpl : public MetricServiceConnection {
 public:
  MetricServiceConnectionImpl(
      std::unique_ptr<v3::MetricService::StubInterface> stub, Options options)
      : stub_(std::move(stub)), options_(std::move(options)) {}

  Options options() override { return options_; }

  Status CreateTimeSeries(v3::CreateTimeSeriesRequest const& request) override {
    grpc::ClientContext context;
    Configure(context);
    google::protobuf::Empty response;
    return internal::MakeStatusFromRpcError(
        stub_->CreateTimeSeries(&context, request, &response));
  }

  Status CreateServiceTimeSeries(
      v3::CreateTimeSeriesRequest const& request) override {
    grpc::ClientContext context;
    Configure(context);
    google::protobuf::Empty response;
    return internal::MakeStatusFromRpcError(
        stub_->CreateServiceTimeSeries(&context, request, &response));
  }

 private:
  void Configure(grpc::ClientContext& context) const {
    internal::ConfigureGrpcContext(
        context,
        internal::MergeGrpcOptions(internal::CurrentCallOptions(), options_));
  }

  std::unique_ptr<v3::MetricService::StubInterface> stub_;
  Options const options_;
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
  options = internal::PopulateGrpcOptions(std::move(options),
                                          "metricvault.wendax.cloud:443");
  auto stub = v3::MetricService::NewStub(internal::MakeGrpcChannel(options));
  return std::make_shared<MetricServiceConnectionImpl>(std::move(stub),
                                                       std::move(options));
}

}  // namespace monitoring_v3
WENDAX_CLOUD_INLINE_NAMESPACE_END
}  // namespace cloud
}  // namespace wendax
