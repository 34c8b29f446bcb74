// What authentication costs an export call, and how long the first call with
// each source of credentials takes.
//
// "auth/export_call": one BatchWriteSpans call over TLS on loopback to an
// in-process sink. Ours carries a cached access token (the credentials'
// token cache, looked up on every call, and the bearer header); the floor is
// the same TLS channel with no credentials, so the ratio is the extra cost
// of attaching the token.
//
// "auth/first_call": new credentials and a new connection, then their first
// call, which fetches the token: from a service-account key file (an RS256
// assertion exchanged at a loopback token_uri), or from a loopback metadata
// server. The floor is a fixed token, fetched from nowhere.
#include <benchmark/benchmark.h>
#include <google/protobuf/empty.pb.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <memory>
#include <string>
#include "wendax/cloud/common_options.h"
#include "wendax/cloud/credentials.h"
#include "wendax/cloud/credentials_options.h"
#include "wendax/cloud/grpc_options.h"
#include "wendax/cloud/internal/credentials_impl.h"
#include "wendax/cloud/testing_util/scoped_environment.h"
#include "wendax/cloud/testing_util/test_keys.h"
#include "wendax/cloud/testing_util/token_server.h"
#include "wendax/cloud/trace/v2/trace_connection.h"
#include "wendax/devtools/spanvault/v2/tracing.grpc.pb.h"

namespace {

namespace v2 = ::wendax::devtools::spanvault::v2;
namespace cloud = ::wendax::cloud;
namespace testing_util = ::wendax::cloud::testing_util;

class AcceptingSink final : public v2::TraceService::Service {
 public:
  grpc::Status BatchWriteSpans(grpc::ServerContext*,
                               v2::BatchWriteSpansRequest const*,
                               google::protobuf::Empty*) override {
    return grpc::Status::OK;
  }
};

// A TLS sink on loopback with a certificate made at start-up, and a token
// endpoint for both sources.
class Fixture {
 public:
  Fixture() : certificate_(testing_util::MakeLoopbackCertificate()) {
    grpc::SslServerCredentialsOptions ssl;
    ssl.pem_key_cert_pairs.push_back(
        {certificate_.key_pem, certificate_.certificate_pem});
    grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:0", grpc::SslServerCredentials(ssl),
                             &port_);
    builder.RegisterService(&sink_);
    server_ = builder.BuildAndStart();
    ca_file_ =
        testing_util::WriteTempFile("ca.pem", certificate_.certificate_pem);
    key_file_ = testing_util::WriteTempFile(
        "key.json", testing_util::MakeServiceAccountJson(
                        testing_util::MakeRsaKeyPem(), tokens_.token_uri()));
  }
  ~Fixture() { server_->Shutdown(); }

  cloud::Options Connection() const {
    return cloud::Options{}
        .set<cloud::EndpointOption>("127.0.0.1:" + std::to_string(port_))
        .set<cloud::CaCertFileOption>(ca_file_);
  }
  // The floor's channel: the same TLS roots, given as channel credentials,
  // which carry no token.
  cloud::Options ConnectionWithoutToken() const {
    grpc::SslCredentialsOptions ssl;
    ssl.pem_root_certs = certificate_.certificate_pem;
    return Connection().set<cloud::GrpcCredentialOption>(
        grpc::SslCredentials(ssl));
  }
  std::string const& key_file() const { return key_file_; }
  std::string metadata_host() const { return tokens_.host(); }

 private:
  testing_util::TestCertificate certificate_;
  AcceptingSink sink_;
  testing_util::TokenServer tokens_;
  int port_ = 0;
  std::unique_ptr<grpc::Server> server_;
  std::string ca_file_;
  std::string key_file_;
};

Fixture& Shared() {
  static auto* const kFixture = new Fixture();
  return *kFixture;
}

void RunCalls(benchmark::State& state, cloud::Options options) {
  auto connection = cloud::trace_v2::MakeTraceServiceConnection(options);
  v2::BatchWriteSpansRequest const request;
  // The channel's handshake and the token's fetch are not part of a call.
  if (!connection->BatchWriteSpans(request).ok()) {
    state.SkipWithError("the first call failed");
    return;
  }
  for (auto _ : state) {
    auto status = connection->BatchWriteSpans(request);
    if (!status.ok()) state.SkipWithError("a call failed");
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_ExportCallOurs(benchmark::State& state) {
  RunCalls(
      state,
      Shared().Connection().set<cloud::CredentialsOption>(
          cloud::internal::MakeDefaultCredentials(Shared().metadata_host())));
}

void BM_ExportCallFloor(benchmark::State& state) {
  RunCalls(state, Shared().ConnectionWithoutToken());
}

// One first call per iteration, with credentials made by `make`.
template <typename Make>
void RunFirstCalls(benchmark::State& state, Make make) {
  v2::BatchWriteSpansRequest const request;
  for (auto _ : state) {
    auto connection = cloud::trace_v2::MakeTraceServiceConnection(
        Shared().Connection().set<cloud::CredentialsOption>(make()));
    if (!connection->BatchWriteSpans(request).ok()) {
      state.SkipWithError("a first call failed");
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_FirstCallKeyFile(benchmark::State& state) {
  testing_util::ScopedEnvironment key("WENDAX_APPLICATION_CREDENTIALS",
                                      Shared().key_file());
  RunFirstCalls(state, [] { return cloud::MakeDefaultCredentials(); });
}

void BM_FirstCallMetadataServer(benchmark::State& state) {
  testing_util::ScopedEnvironment key("WENDAX_APPLICATION_CREDENTIALS",
                                      std::nullopt);
  RunFirstCalls(state, [] {
    return cloud::internal::MakeDefaultCredentials(Shared().metadata_host());
  });
}

void BM_FirstCallFixedToken(benchmark::State& state) {
  RunFirstCalls(state,
                [] { return cloud::MakeAccessTokenCredentials("fixed"); });
}

}  // namespace

BENCHMARK(BM_ExportCallOurs)->Name("auth/export_call/ours");
BENCHMARK(BM_ExportCallFloor)->Name("auth/export_call/floor");
BENCHMARK(BM_FirstCallKeyFile)->Name("auth/first_call_key_file/ours");
BENCHMARK(BM_FirstCallFixedToken)->Name("auth/first_call_key_file/floor");
BENCHMARK(BM_FirstCallMetadataServer)->Name("auth/first_call_metadata/ours");
BENCHMARK(BM_FirstCallFixedToken)->Name("auth/first_call_metadata/floor");
