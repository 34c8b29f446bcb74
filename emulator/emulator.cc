#include "emulator/emulator.h"
#include <google/protobuf/empty.pb.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/server_context.h>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include "absl/strings/str_cat.h"
#include "emulator/summary.h"
#include "wendax/devtools/spanvault/v2/tracing.grpc.pb.h"
#include "wendax/monitoring/v3/metric_service.grpc.pb.h"

namespace wendax {
namespace cloud {
WENDAX_CLOUD_INLINE_NAMESPACE_BEGIN
namespace emulator {
namespace {

namespace v2 = ::wendax::devtools::spanvault::v2;
namespace v3 = ::wendax::monitoring::v3;

// Applies the fault rules to one call: waits out a delay and chooses the
// answer. A caller that gave up during the delay (its deadline passed) gets
// DEADLINE_EXCEEDED, which it no longer sees; the request is not accepted.
StatusCode Answer(FaultInjector& faults, grpc::ServerContext& context,
                  Endpoint endpoint) {
  auto const decision = faults.Next(endpoint);
  if (decision.delay.count() == 0) return decision.code;
  auto const slept =
      faults.Sleep(decision.delay, [&] { return context.IsCancelled(); });
  // A deadline that ran out just as the delay ended has ended the call too:
  // the caller counts the request as failed, so it must not be accepted.
  if (context.IsCancelled()) return StatusCode::kDeadlineExceeded;
  return slept ? decision.code : StatusCode::kUnavailable;
}

// "host:port", with an IPv6 address in brackets.
std::string HostPort(std::string const& host, int port) {
  auto const bracket = host.find(':') != std::string::npos && host[0] != '[';
  return bracket ? absl::StrCat("[", host, "]:", port)
                 : absl::StrCat(host, ":", port);
}

// The emulator listens on `host`, which a proxy named by the environment
// ("http_proxy" and the like) could not reach. gRPC takes its exemptions from
// "no_grpc_proxy", else from "no_proxy"; the host joins whichever list the
// user has.
std::string GrpcProxyExemptions(std::string const& host) {
  for (auto const* name : {"no_grpc_proxy", "no_proxy"}) {
    auto const* list = std::getenv(name);
    if (list != nullptr && *list != '\0') return absl::StrCat(list, ",", host);
  }
  return host;
}

grpc::Status ToGrpc(StatusCode code) {
  if (code == StatusCode::kOk) return grpc::Status::OK;
  return grpc::Status(
      static_cast<grpc::StatusCode>(code),
      absl::StrCat("emulator: injected ", StatusCodeToString(code)));
}

}  // namespace

class Emulator::Services {
 public:
  Services(FaultInjector& faults, Recorder& recorder)
      : trace_(faults, recorder), metrics_(faults, recorder) {}

  void Register(grpc::ServerBuilder& builder) {
    builder.RegisterService(&trace_);
    builder.RegisterService(&metrics_);
  }

 private:
  class Trace final : public v2::TraceService::Service {
   public:
    Trace(FaultInjector& faults, Recorder& recorder)
        : faults_(faults), recorder_(recorder) {}

    grpc::Status BatchWriteSpans(grpc::ServerContext* context,
                                 v2::BatchWriteSpansRequest const* request,
                                 google::protobuf::Empty*) override {
      auto const code = Answer(faults_, *context, Endpoint::kTrace);
      recorder_.RecordSpans(*request, code);
      return ToGrpc(code);
    }

   private:
    FaultInjector& faults_;
    Recorder& recorder_;
  };

  class Metrics final : public v3::MetricService::Service {
   public:
    Metrics(FaultInjector& faults, Recorder& recorder)
        : faults_(faults), recorder_(recorder) {}

    grpc::Status CreateTimeSeries(grpc::ServerContext* context,
                                  v3::CreateTimeSeriesRequest const* request,
                                  google::protobuf::Empty*) override {
      return Write("CreateTimeSeries", *context, *request);
    }

    grpc::Status CreateServiceTimeSeries(
        grpc::ServerContext* context,
        v3::CreateTimeSeriesRequest const* request,
        google::protobuf::Empty*) override {
      return Write("CreateServiceTimeSeries", *context, *request);
    }

   private:
    grpc::Status Write(char const* method, grpc::ServerContext& context,
                       v3::CreateTimeSeriesRequest const& request) {
      auto const code = Answer(faults_, context, Endpoint::kMetrics);
      recorder_.RecordTimeSeries(method, request, code);
      return ToGrpc(code);
    }

    FaultInjector& faults_;
    Recorder& recorder_;
  };

  Trace trace_;
  Metrics metrics_;
};

Emulator::Emulator(EmulatorConfig config, std::unique_ptr<Recorder> recorder)
    : config_(std::move(config)),
      recorder_(std::move(recorder)),
      services_(std::make_unique<Services>(faults_, *recorder_)) {
  for (auto const& rule : config_.faults) faults_.Add(rule);
}

StatusOr<std::unique_ptr<Emulator>> Emulator::Start(EmulatorConfig config) {
  std::unique_ptr<std::ostream> json_lines;
  if (!config.json_lines_path.empty()) {
    auto file = std::make_unique<std::ofstream>(config.json_lines_path,
                                                std::ios::trunc);
    if (!*file) {
      return Status(StatusCode::kInvalidArgument,
                    absl::StrCat("cannot write ", config.json_lines_path));
    }
    json_lines = std::move(file);
  }
  std::unique_ptr<Emulator> self(new Emulator(
      std::move(config), std::make_unique<Recorder>(std::move(json_lines))));
  auto const& cfg = self->config_;

  grpc::ServerBuilder builder;
  builder.AddListeningPort(HostPort(cfg.host, cfg.grpc_port),
                           grpc::InsecureServerCredentials(),
                           &self->grpc_port_);
  self->services_->Register(builder);
  self->grpc_server_ = builder.BuildAndStart();
  if (!self->grpc_server_ || self->grpc_port_ == 0) {
    return Status(StatusCode::kUnavailable,
                  absl::StrCat("cannot listen on ", cfg.host, ":",
                               cfg.grpc_port, " for gRPC"));
  }

  auto* raw = self.get();
  auto metadata = MetadataServer::Start(
      cfg.host, cfg.http_port, cfg.hosting, cfg.project_id, self->faults_,
      *self->recorder_, [raw] { return raw->Summary(); });
  if (!metadata) return metadata.status();
  self->metadata_server_ = *std::move(metadata);
  return self;
}

Emulator::~Emulator() { Shutdown(); }

std::string Emulator::grpc_endpoint() const {
  return HostPort(config_.host, grpc_port_);
}

std::string Emulator::metadata_host() const {
  return HostPort(config_.host,
                  metadata_server_ ? metadata_server_->port() : 0);
}

std::string Emulator::Summary() const {
  return RenderSummary(recorder_->Snapshot());
}

std::vector<std::pair<std::string, std::string>>
Emulator::ApplicationEnvironment() const {
  std::vector<std::pair<std::string, std::string>> env{
      {"WENDAX_TRACE_ENDPOINT", grpc_endpoint()},
      {"WENDAX_MONITORING_ENDPOINT", grpc_endpoint()},
      {"WENDAX_PLAINTEXT", "1"},
      {"WENDAX_METADATA_HOST", metadata_host()},
      {"WENDAX_METADATA_SCHEME", "http"},
      {"no_grpc_proxy", GrpcProxyExemptions(config_.host)},
  };
  for (auto& kv : HostingEnvironment(config_.hosting)) {
    env.push_back(std::move(kv));
  }
  return env;
}

void Emulator::Shutdown() {
  faults_.Shutdown();
  if (grpc_server_) {
    // Handlers only wait in fault delays, which Shutdown() above has ended,
    // so the grace period is a bound that is never reached in practice.
    grpc_server_->Shutdown(std::chrono::system_clock::now() +
                           std::chrono::seconds(2));
    grpc_server_->Wait();
    grpc_server_.reset();
  }
  if (metadata_server_) metadata_server_->Stop();
  // Everything that arrived is in the JSON Lines file once this returns.
  recorder_->Flush();
}

}  // namespace emulator
WENDAX_CLOUD_INLINE_NAMESPACE_END
}  // namespace cloud
}  // namespace wendax
