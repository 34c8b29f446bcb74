// Test support for the gRPC service clients: a real gRPC server on loopback
// that runs the given services in this process, and a gate that holds server
// handlers until a test opens it.
#ifndef WENDAX_CLOUD_INTERNAL_GRPC_TEST_SERVER_H_
#define WENDAX_CLOUD_INTERNAL_GRPC_TEST_SERVER_H_

#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/server_context.h>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include "wendax/cloud/common_options.h"
#include "wendax/cloud/grpc_options.h"
#include "wendax/cloud/options.h"
#include "wendax/cloud/version.h"

namespace wendax {
namespace cloud {
WENDAX_CLOUD_INLINE_NAMESPACE_BEGIN
namespace internal {

// Blocks callers of `Wait()` until `Open()` is called (once or more).
class TestGate {
 public:
  void Wait() const { opened_.wait(); }
  void Open() {
    std::call_once(once_, [this] { promise_.set_value(); });
  }

 private:
  std::once_flag once_;
  std::promise<void> promise_;
  std::shared_future<void> opened_ = promise_.get_future().share();
};

// A plaintext gRPC server on 127.0.0.1 and a port chosen by the system.
class TestGrpcServer {
 public:
  explicit TestGrpcServer(grpc::Service* service) {
    grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(),
                             &port_);
    builder.RegisterService(service);
    server_ = builder.BuildAndStart();
    if (!server_ || port_ == 0) {
      throw std::runtime_error("cannot start the test gRPC server");
    }
  }
  ~TestGrpcServer() { Shutdown(); }

  TestGrpcServer(TestGrpcServer const&) = delete;
  TestGrpcServer& operator=(TestGrpcServer const&) = delete;

  // Waits for the running handlers, then stops listening.
  void Shutdown() {
    if (server_) server_->Shutdown();
  }

  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

  // Options that reach this server over a plaintext channel.
  Options ClientOptions() const {
    return Options{}.set<EndpointOption>(address()).set<GrpcCredentialOption>(
        grpc::InsecureChannelCredentials());
  }

 private:
  int port_ = 0;
  std::unique_ptr<grpc::Server> server_;
};

// The value of the client metadata entry `key` (the first one), or "".
inline std::string ClientMetadata(grpc::ServerContext const& context,
                                  std::string const& key) {
  auto const& metadata = context.client_metadata();
  auto it = metadata.find(key);
  if (it == metadata.end()) return {};
  return std::string(it->second.data(), it->second.size());
}

// The time from now to the deadline that the client set for the call.
inline std::chrono::milliseconds TimeLeft(grpc::ServerContext const& context) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
      context.deadline() - std::chrono::system_clock::now());
}

}  // namespace internal
WENDAX_CLOUD_INLINE_NAMESPACE_END
}  // namespace cloud
}  // namespace wendax

#endif  // WENDAX_CLOUD_INTERNAL_GRPC_TEST_SERVER_H_
