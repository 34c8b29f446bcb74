// The emulator: its gRPC tracing and monitoring services, its metadata server,
// TLS set-up and fault injection, wired together.
#include "emulator/emulator.h"
#include <google/protobuf/empty.pb.h>
#include <grpcpp/generic/async_generic_service.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <grpcpp/resource_quota.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/server_context.h>
#include <sys/stat.h>
#include <unistd.h>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <unordered_map>
#include "absl/strings/str_cat.h"
#include "emulator/summary.h"
#include "emulator/tls.h"
#include "emulator/wire_bytes.h"
#include "wendax/cloud/internal/quoted.h"
#include "wendax/devtools/spanvault/v2/tracing.grpc.pb.h"
#include "wendax/monitoring/v3/metric_service.grpc.pb.h"

namespace wendax {
namespace cloud {
WENDAX_CLOUD_INLINE_NAMESPACE_BEGIN
namespace emulator {
namespace {

namespace v2 = ::wendax::devtools::spanvault::v2;
namespace v3 = ::wendax::monitoring::v3;

// The answer to one call, with the message of a failure.
struct Outcome {
  StatusCode code;
  std::string message;
};

Outcome Injected(StatusCode code) {
  if (code == StatusCode::kOk) return {code, {}};
  return {code, absl::StrCat("emulator: injected ", StatusCodeToString(code))};
}

// Applies the fault rules to one call: waits out a delay and chooses the
// answer. A caller that gave up during the delay (its deadline passed) gets
// DEADLINE_EXCEEDED, which it no longer sees; the request is not accepted.
// Each delay holds a thread of the server, so only so many calls wait at
// once; the others are refused at once, which a load test sees as
// RESOURCE_EXHAUSTED instead of a server that runs out of threads.
Outcome Answer(FaultInjector& faults, grpc::ServerContext& context,
               Endpoint endpoint) {
  auto const decision = faults.Next(endpoint);
  if (decision.delay.count() == 0) return Injected(decision.code);
  if (!faults.BeginDelay(Emulator::kMaxDelayedCalls)) {
    return {StatusCode::kResourceExhausted,
            absl::StrCat("emulator: more than ", Emulator::kMaxDelayedCalls,
                         " delayed calls at once")};
  }
  auto const slept =
      faults.Sleep(decision.delay, [&] { return context.IsCancelled(); });
  faults.EndDelay();
  // A deadline that ran out just as the delay ended has ended the call too:
  // the caller counts the request as failed, so it must not be accepted.
  if (context.IsCancelled()) return Injected(StatusCode::kDeadlineExceeded);
  return Injected(slept ? decision.code : StatusCode::kUnavailable);
}

// The answer of a service in an outage, or nothing when none applies. A
// silent outage holds the call until its caller gives up (DEADLINE_EXCEEDED,
// which the caller no longer sees) or the outage ends, when the call goes on
// as usual.
std::optional<Outcome> OutageAnswer(FaultInjector& faults,
                                    grpc::ServerContext& context,
                                    Endpoint endpoint) {
  auto const outage = faults.CurrentOutage(endpoint);
  if (!outage) return std::nullopt;
  if (outage->mode == OutageMode::kRefuse) {
    return Outcome{StatusCode::kUnavailable,
                   "emulator: outage: the service refuses every call"};
  }
  if (!faults.BeginDelay(Emulator::kMaxDelayedCalls)) {
    return Outcome{
        StatusCode::kResourceExhausted,
        absl::StrCat("emulator: more than ", Emulator::kMaxDelayedCalls,
                     " delayed calls at once")};
  }
  auto const left = std::chrono::ceil<std::chrono::milliseconds>(
      outage->end - std::chrono::steady_clock::now());
  auto const slept =
      faults.Sleep((std::max)(left, std::chrono::milliseconds(0)),
                   [&] { return context.IsCancelled(); });
  faults.EndDelay();
  if (context.IsCancelled()) return Injected(StatusCode::kDeadlineExceeded);
  if (!slept) return Injected(StatusCode::kUnavailable);
  return std::nullopt;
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

// Counts the bytes of one request, before any fault applies: a refused
// request crossed the wire all the same.
void RecordWire(Recorder& recorder, google::protobuf::Message const& request) {
  auto const bytes = MeasureWireBytes(request);
  recorder.RecordWireBytes(bytes.plain, bytes.gzip);
}

// The end time of the latest point written to each time series, so that a
// point that does not end after it is refused, as the service refuses points
// out of order. A cumulative point whose start time moved (its process
// restarted) must still end after the latest. Points without an end time
// are not checked. The oldest series are forgotten beyond a bound.
class SeriesClock {
 public:
  static constexpr std::size_t kMaxSeries = 200000;

  // The time series of `request` (by index) whose point does not end after
  // the latest of its series; the others become the latest of theirs.
  std::vector<int> Admit(v3::CreateTimeSeriesRequest const& request) {
    std::vector<int> refused;
    std::lock_guard<std::mutex> lk(mu_);
    for (int i = 0; i != request.time_series_size(); ++i) {
      auto const& ts = request.time_series(i);
      if (ts.points_size() == 0 || !ts.points(0).interval().has_end_time()) {
        continue;
      }
      auto const& end = ts.points(0).interval().end_time();
      auto const t = std::make_pair(end.seconds(), end.nanos());
      auto key = Key(request.name(), ts);
      auto it = latest_.find(key);
      if (it != latest_.end()) {
        if (!(it->second < t)) {
          refused.push_back(i);
        } else {
          it->second = t;
        }
        continue;
      }
      if (order_.size() == kMaxSeries) {
        latest_.erase(order_.front());
        order_.pop_front();
      }
      order_.push_back(key);
      latest_.emplace(std::move(key), t);
    }
    return refused;
  }

 private:
  static void Append(google::protobuf::MessageLite const& m, std::string& out) {
    m.ByteSizeLong();
    google::protobuf::io::StringOutputStream stream(&out);
    google::protobuf::io::CodedOutputStream coded(&stream);
    coded.SetSerializationDeterministic(true);
    m.SerializeWithCachedSizes(&coded);
  }
  // The project, the metric (type and labels) and the monitored resource.
  static std::string Key(std::string const& name, v3::TimeSeries const& ts) {
    std::string key = name;
    key.push_back('\0');
    Append(ts.metric(), key);
    key.push_back('\0');
    Append(ts.resource(), key);
    return key;
  }

  std::mutex mu_;
  std::unordered_map<std::string, std::pair<std::int64_t, std::int32_t>>
      latest_;
  std::deque<std::string> order_;
};

grpc::Status ToGrpc(Outcome const& outcome) {
  if (outcome.code == StatusCode::kOk) return grpc::Status::OK;
  return grpc::Status(static_cast<grpc::StatusCode>(outcome.code),
                      outcome.message);
}

}  // namespace

class Emulator::Services {
 public:
  Services(FaultInjector& faults, Recorder& recorder, Authority& auth)
      : trace_(faults, recorder, auth),
        metrics_(faults, recorder, auth),
        unserved_(recorder, auth) {}

  void Register(grpc::ServerBuilder& builder) {
    builder.RegisterService(&trace_);
    builder.RegisterService(&metrics_);
    builder.RegisterCallbackGenericService(&unserved_);
  }

 private:
  // Every method of the other services (the access-policy API, say): the
  // platform checks the token before it looks for the method, so a call
  // without a valid token is UNAUTHENTICATED under --require-auth, and
  // UNIMPLEMENTED otherwise. The request is never read.
  class Unserved final : public grpc::CallbackGenericService {
   public:
    Unserved(Recorder& recorder, Authority& auth)
        : recorder_(recorder), auth_(auth) {}

    grpc::ServerGenericBidiReactor* CreateReactor(
        grpc::GenericCallbackServerContext* context) override {
      auto method = context->method();
      if (!method.empty() && method.front() == '/') method.erase(0, 1);
      auto const admission = auth_.Admit(*context);
      auto status = admission.refusal.value_or(
          grpc::Status(grpc::StatusCode::UNIMPLEMENTED,
                       absl::StrCat("emulator: the emulator does not serve ",
                                    internal::Quoted(method, 128))));
      recorder_.RecordUnserved(std::move(method),
                               static_cast<StatusCode>(status.error_code()),
                               admission.token);
      return new Answered(std::move(status));
    }

   private:
    class Answered final : public grpc::ServerGenericBidiReactor {
     public:
      explicit Answered(grpc::Status status) { Finish(std::move(status)); }
      void OnDone() override { delete this; }
    };

    Recorder& recorder_;
    Authority& auth_;
  };

  class Trace final : public v2::TraceService::Service {
   public:
    Trace(FaultInjector& faults, Recorder& recorder, Authority& auth)
        : faults_(faults), recorder_(recorder), auth_(auth) {}

    grpc::Status BatchWriteSpans(grpc::ServerContext* context,
                                 v2::BatchWriteSpansRequest const* request,
                                 google::protobuf::Empty*) override {
      RecordWire(recorder_, *request);
      if (auto down = OutageAnswer(faults_, *context, Endpoint::kTrace)) {
        recorder_.RecordSpans(*request, down->code);
        return ToGrpc(*down);
      }
      auto const admission = auth_.Admit(*context);
      if (admission.refusal) {
        recorder_.RecordSpans(*request, StatusCode::kUnauthenticated,
                              admission.token);
        return *admission.refusal;
      }
      auto const outcome = Answer(faults_, *context, Endpoint::kTrace);
      recorder_.RecordSpans(*request, outcome.code, admission.token);
      return ToGrpc(outcome);
    }

   private:
    FaultInjector& faults_;
    Recorder& recorder_;
    Authority& auth_;
  };

  class Metrics final : public v3::MetricService::Service {
   public:
    Metrics(FaultInjector& faults, Recorder& recorder, Authority& auth)
        : faults_(faults), recorder_(recorder), auth_(auth) {}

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
      RecordWire(recorder_, request);
      if (auto down = OutageAnswer(faults_, context, Endpoint::kMetrics)) {
        recorder_.RecordTimeSeries(method, request, down->code);
        return ToGrpc(*down);
      }
      auto const admission = auth_.Admit(context);
      if (admission.refusal) {
        recorder_.RecordTimeSeries(
            method, request, StatusCode::kUnauthenticated, admission.token);
        return *admission.refusal;
      }
      auto const outcome = Answer(faults_, context, Endpoint::kMetrics);
      if (outcome.code != StatusCode::kOk) {
        recorder_.RecordTimeSeries(method, request, outcome.code,
                                   admission.token);
        return ToGrpc(outcome);
      }
      auto const refused = clock_.Admit(request);
      if (refused.empty()) {
        recorder_.RecordTimeSeries(method, request, StatusCode::kOk,
                                   admission.token);
        return grpc::Status::OK;
      }
      // The service writes the other points of the request and names the
      // refused ones in its error.
      v3::CreateTimeSeriesRequest written;
      written.set_name(request.name());
      for (int i = 0, r = 0; i != request.time_series_size(); ++i) {
        if (r < static_cast<int>(refused.size()) && refused[r] == i) {
          ++r;
          continue;
        }
        *written.add_time_series() = request.time_series(i);
      }
      recorder_.RecordTimeSeries(method, request, StatusCode::kInvalidArgument,
                                 admission.token, &written);
      auto const& first = request.time_series(refused.front());
      return grpc::Status(
          grpc::StatusCode::INVALID_ARGUMENT,
          absl::StrCat(refused.size(), " of ", request.time_series_size(),
                       " time series were refused: a point must end after "
                       "the latest point written to its series (the first "
                       "refused is of ",
                       internal::Quoted(first.metric().type(), 256), ")"));
    }

    FaultInjector& faults_;
    Recorder& recorder_;
    Authority& auth_;
    SeriesClock clock_;
  };

  Trace trace_;
  Metrics metrics_;
  Unserved unserved_;
};

Emulator::Emulator(EmulatorConfig config, std::unique_ptr<Recorder> recorder)
    : config_(std::move(config)),
      recorder_(std::move(recorder)),
      auth_(std::make_unique<Authority>(AuthConfig{
          config_.require_auth, absl::FromChrono(config_.token_lifetime),
          config_.project_id, config_.on_secret})),
      services_(std::make_unique<Services>(faults_, *recorder_, *auth_)) {
  for (auto const& rule : config_.faults) faults_.Add(rule);
  for (auto const& outage : config_.outages) faults_.AddOutage(outage);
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
  RecorderLimits limits;
  limits.bytes = config.max_recorded_bytes;
  std::unique_ptr<Emulator> self(
      new Emulator(std::move(config),
                   std::make_unique<Recorder>(std::move(json_lines), limits)));
  auto const& cfg = self->config_;

  auto credentials = grpc::InsecureServerCredentials();
  if (cfg.tls) {
    auto tls = self->SetUpTls();
    if (!tls) return tls.status();
    credentials = *std::move(tls);
  }
  grpc::ServerBuilder builder;
  // Calls beyond the threads are refused with RESOURCE_EXHAUSTED by gRPC.
  grpc::ResourceQuota quota("wendax-emulator");
  quota.SetMaxThreads(kMaxGrpcThreads);
  builder.SetResourceQuota(quota);
  builder.AddListeningPort(HostPort(cfg.host, cfg.grpc_port), credentials,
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
      *self->recorder_, [raw] { return raw->Summary(); }, self->auth_.get());
  if (!metadata) return metadata.status();
  self->metadata_server_ = *std::move(metadata);
  self->auth_->set_token_uri(
      absl::StrCat("http://", self->metadata_host(), kTokenPath));
  if (!cfg.key_file_path.empty()) {
    auto key_file = self->auth_->KeyFile();
    if (!key_file) return key_file.status();
    // The file holds a private key: readable by its owner only.
    auto written = WriteFileWithMode(cfg.key_file_path, *key_file, 0600);
    if (!written.ok()) return written;
  }
  return self;
}

StatusOr<std::shared_ptr<grpc::ServerCredentials>> Emulator::SetUpTls() {
  certificate_file_ = config_.certificate_path;
  if (!certificate_file_.empty()) {
    // The printed environment names the file for programs that may run
    // elsewhere than the emulator's working directory.
    std::error_code ec;
    auto absolute = std::filesystem::absolute(certificate_file_, ec);
    if (!ec) certificate_file_ = absolute.string();
    auto kept = LoadTlsIdentity(certificate_file_, config_.host, absl::Now());
    if (kept) {
      // The key stays private however it was left.
      auto const key_path = KeyPathFor(certificate_file_);
      if (::chmod(key_path.c_str(), 0600) != 0) {
        return Status(StatusCode::kInvalidArgument,
                      absl::StrCat("cannot make ", key_path,
                                   " readable by its owner only"));
      }
      certificate_origin_ = "kept from an earlier start";
      certificate_pem_ = kept->certificate_pem;
      return ServerCredentials(*kept);
    }
    certificate_origin_ =
        kept.status().code() == StatusCode::kNotFound
            ? "made now"
            : absl::StrCat("made now: ", kept.status().message());
  } else {
    auto const* tmp = std::getenv("TMPDIR");
    std::string dir =
        absl::StrCat(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp",
                     "/wendax-emulator-XXXXXX");
    if (::mkdtemp(dir.data()) == nullptr) {
      return Status(StatusCode::kUnavailable,
                    absl::StrCat("cannot make a directory like ", dir,
                                 " for the TLS certificate"));
    }
    temporary_dir_ = dir;
    certificate_file_ = absl::StrCat(dir, "/ca.pem");
    certificate_origin_ = "made now, removed when the emulator stops";
  }
  auto identity = MakeTlsIdentity(config_.host);
  if (!identity) return identity.status();
  // The key is kept beside a certificate that outlives the emulator, for the
  // next start; it is written first, so that a certificate on disk always
  // has its key.
  if (temporary_dir_.empty()) {
    auto written = WriteFileWithMode(KeyPathFor(certificate_file_),
                                     identity->private_key_pem, 0600);
    if (!written.ok()) return written;
  }
  auto written =
      WriteFileWithMode(certificate_file_, identity->certificate_pem, 0644);
  if (!written.ok()) return written;
  certificate_pem_ = identity->certificate_pem;
  return ServerCredentials(*identity);
}

Emulator::~Emulator() {
  Shutdown();
  if (!temporary_dir_.empty()) {
    ::unlink(certificate_file_.c_str());
    ::rmdir(temporary_dir_.c_str());
  }
}

std::string Emulator::grpc_endpoint() const {
  return HostPort(config_.host, grpc_port_);
}

std::string Emulator::metadata_host() const {
  return HostPort(config_.host,
                  metadata_server_ ? metadata_server_->port() : 0);
}

std::string Emulator::Summary() const {
  // Rendered from the recording itself rather than a copy, so that the
  // summary needs little more than its text; requests wait meanwhile.
  std::string summary;
  recorder_->Read(
      [&summary](Recording const& r) { summary = RenderSummary(r); });
  return summary;
}

std::vector<std::pair<std::string, std::string>>
Emulator::ApplicationEnvironment() const {
  std::vector<std::pair<std::string, std::string>> env{
      {"WENDAX_TRACE_ENDPOINT", grpc_endpoint()},
      {"WENDAX_MONITORING_ENDPOINT", grpc_endpoint()},
      {"WENDAX_METADATA_HOST", metadata_host()},
      {"WENDAX_METADATA_SCHEME", "http"},
      {"no_grpc_proxy", GrpcProxyExemptions(config_.host)},
  };
  // With TLS the application checks the emulator's certificate and sends
  // tokens; WENDAX_PLAINTEXT would turn both off.
  if (config_.tls) {
    env.emplace_back("WENDAX_CA_CERT_FILE", certificate_file_);
  } else {
    env.emplace_back("WENDAX_PLAINTEXT", "1");
  }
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
