// A tracing and monitoring service on loopback that accepts every request
// and keeps nothing, for benchmarks that export over real gRPC channels.
#ifndef WENDAX_BENCHMARKS_LOOPBACK_SINK_H_
#define WENDAX_BENCHMARKS_LOOPBACK_SINK_H_

#include <google/protobuf/empty.pb.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <memory>
#include <string>
#include "wendax/cloud/common_options.h"
#include "wendax/cloud/grpc_options.h"
#include "wendax/cloud/options.h"
#include "wendax/devtools/spanvault/v2/tracing.grpc.pb.h"
#include "wendax/monitoring/v3/metric_service.grpc.pb.h"

namespace wendax_bench {

// Starts a gRPC server with a trace and a metric service when constructed, and stops it when
// destroyed. The constructor binds port 0, so the system picks a free port and gRPC writes it to
// `port_` while the server starts; `ClientOptions` then builds the endpoint from that number. Both
// handlers return OK without reading the request, so the sink adds little work of its own to a
// measured export.
class LoopbackSink {
 public:
  LoopbackSink() {
    grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(),
                             &port_);
    builder.RegisterService(&trace_);
    builder.RegisterService(&metrics_);
    server_ = builder.BuildAndStart();
  }
  // Blocks until the calls in progress have finished, so no handler is still running when the
  // services are destroyed.
  ~LoopbackSink() { server_->Shutdown(); }

  // Options of a plaintext connection to the sink with `compression`.
  wendax::cloud::Options ClientOptions(
      wendax::cloud::Compression compression) const {
    return wendax::cloud::Options{}
        .set<wendax::cloud::EndpointOption>("127.0.0.1:" +
                                            std::to_string(port_))
        .set<wendax::cloud::GrpcCredentialOption>(
            grpc::InsecureChannelCredentials())
        .set<wendax::cloud::CompressionOption>(compression);
  }

 private:
  class Trace final
      : public wendax::devtools::spanvault::v2::TraceService::Service {
    grpc::Status BatchWriteSpans(
        grpc::ServerContext*,
        wendax::devtools::spanvault::v2::BatchWriteSpansRequest const*,
        google::protobuf::Empty*) override {
      return grpc::Status::OK;
    }
  };
  class Metrics final : public wendax::monitoring::v3::MetricService::Service {
    grpc::Status CreateTimeSeries(
        grpc::ServerContext*,
        wendax::monitoring::v3::CreateTimeSeriesRequest const*,
        google::protobuf::Empty*) override {
      return grpc::Status::OK;
    }
  };

  int port_ = 0;
  Trace trace_;
  Metrics metrics_;
  // The server holds plain pointers to `trace_` and `metrics_`. Members are destroyed in reverse
  // order, so it has to stay declared after both to go first.
  std::unique_ptr<grpc::Server> server_;
};

}  // namespace wendax_bench

#endif  // WENDAX_BENCHMARKS_LOOPBACK_SINK_H_
