// A local stand-in for the platform's tracing and monitoring services and its
// metadata server, for trying the libraries out and for end-to-end tests:
// gRPC (plaintext, or TLS with a certificate of its own) and HTTP on
// loopback, every request recorded, faults on demand, and access tokens that
// it issues and, on demand, requires.
#ifndef WENDAX_CLOUD_EMULATOR_EMULATOR_H_
#define WENDAX_CLOUD_EMULATOR_EMULATOR_H_

#include <grpcpp/server.h>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>
#include "emulator/auth.h"
#include "emulator/fault_injector.h"
#include "emulator/metadata_server.h"
#include "emulator/recorder.h"
#include "wendax/cloud/status_or.h"
#include "wendax/cloud/version.h"

namespace wendax {
namespace cloud {
WENDAX_CLOUD_INLINE_NAMESPACE_BEGIN
namespace emulator {

struct EmulatorConfig {
  std::string host = "127.0.0.1";
  int grpc_port = 0;  // 0: chosen by the system
  int http_port = 0;  // 0: chosen by the system
  Hosting hosting = Hosting::kVm;
  std::string project_id = "emulated-project";
  std::vector<FaultRule> faults;
  // Outages of the gRPC services, timed from the start.
  std::vector<Outage> outages;
  std::string json_lines_path;  // empty: no JSON Lines output
  // Serve the gRPC services over TLS with a self-signed certificate made at
  // start-up, written to `certificate_path` with its key beside it (empty: a
  // temporary file that is removed with the emulator). A certificate and key
  // found there are used again while they are valid for the host, so that
  // clients of an earlier start keep trusting the emulator.
  bool tls = false;
  std::string certificate_path;
  // Refuse gRPC calls without an access token that the emulator issued.
  bool require_auth = false;
  std::chrono::seconds token_lifetime{3600};
  std::string key_file_path;  // empty: no service-account key file written
  // Called with every token issued and assertion received (for tests).
  std::function<void(std::string const&)> on_secret;
  // The bound of the recording's accepted requests (the memory they occupy).
  std::size_t max_recorded_bytes = RecorderLimits{}.bytes;
};

// Serves BatchWriteSpans, CreateTimeSeries and CreateServiceTimeSeries on one
// gRPC port and the metadata server on one HTTP port until shut down. The
// methods of other services are answered UNIMPLEMENTED, or UNAUTHENTICATED
// first when `require_auth` finds no valid token.
class Emulator {
 public:
  // Calls that wait out a --delay at once; more are refused at once with
  // RESOURCE_EXHAUSTED, so that delays hold a bounded number of threads.
  static constexpr std::size_t kMaxDelayedCalls = 32;
  // Threads of the gRPC server, delayed calls and the others together.
  static constexpr int kMaxGrpcThreads = 48;

  static StatusOr<std::unique_ptr<Emulator>> Start(EmulatorConfig config);
  ~Emulator();

  Emulator(Emulator const&) = delete;
  Emulator& operator=(Emulator const&) = delete;

  // "host:port" of the gRPC services.
  std::string grpc_endpoint() const;
  // "host:port" of the metadata server (the value of WENDAX_METADATA_HOST).
  std::string metadata_host() const;
  Hosting hosting() const { return config_.hosting; }

  // Faults may be added while the emulator runs.
  FaultInjector& faults() { return faults_; }
  Recorder& recorder() { return *recorder_; }
  // The access tokens: their counts, the key file, revocation.
  Authority& auth() { return *auth_; }
  std::string Summary() const;

  // The certificate that the gRPC services present, and the file that holds
  // it; both empty without TLS.
  std::string const& certificate_pem() const { return certificate_pem_; }
  std::string const& certificate_file() const { return certificate_file_; }
  // Whether the certificate was kept from an earlier start or made, and why.
  std::string const& certificate_origin() const { return certificate_origin_; }

  // The environment under which an application (such as the quickstart)
  // talks to this emulator: endpoints, plaintext or the TLS root, the
  // metadata server, and the variables of the emulated hosting product.
  std::vector<std::pair<std::string, std::string>> ApplicationEnvironment()
      const;

  // Ends delayed answers, stops both servers; idempotent.
  void Shutdown();

 private:
  class Services;
  Emulator(EmulatorConfig config, std::unique_ptr<Recorder> recorder);
  // Makes the certificate and writes it out; the credentials that present it.
  StatusOr<std::shared_ptr<grpc::ServerCredentials>> SetUpTls();

  EmulatorConfig const config_;
  FaultInjector faults_;
  std::unique_ptr<Recorder> recorder_;
  std::unique_ptr<Authority> auth_;
  std::unique_ptr<Services> services_;
  std::unique_ptr<grpc::Server> grpc_server_;
  std::unique_ptr<MetadataServer> metadata_server_;
  int grpc_port_ = 0;
  std::string certificate_pem_;
  std::string certificate_file_;
  std::string certificate_origin_;
  std::string temporary_dir_;  // made for the certificate; removed at the end
};

}  // namespace emulator
WENDAX_CLOUD_INLINE_NAMESPACE_END
}  // namespace cloud
}  // namespace wendax

#endif  // WENDAX_CLOUD_EMULATOR_EMULATOR_H_
