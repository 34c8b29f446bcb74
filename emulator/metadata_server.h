// The emulated metadata server: answers the platform's metadata requests over
// HTTP with the document of a chosen hosting product, so that the resource
// detector finds something real, and serves the emulator's summary on
// request.
#ifndef WENDAX_CLOUD_EMULATOR_METADATA_SERVER_H_
#define WENDAX_CLOUD_EMULATOR_METADATA_SERVER_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>
#include "absl/strings/string_view.h"
#include "emulator/auth.h"
#include "emulator/fault_injector.h"
#include "emulator/http_daemon.h"
#include "emulator/recorder.h"
#include "wendax/cloud/status_or.h"
#include "wendax/cloud/version.h"

namespace wendax {
namespace cloud {
WENDAX_CLOUD_INLINE_NAMESPACE_BEGIN
namespace emulator {

// The hosting product whose metadata server is emulated. kNone answers every
// metadata request with 404, as a host without a metadata server would make
// the detector give up, but at once.
enum class Hosting { kVm, kCluster, kServerless, kWeb, kNone };

// "vm", "cluster", "serverless", "web" or "none".
StatusOr<Hosting> ParseHosting(absl::string_view text);
std::string ToString(Hosting hosting);

// The fixed identity of the emulated host, shared by the documents.
struct EmulatedHost {
  static constexpr char const* kNumericProjectId = "123456789012";
  static constexpr std::uint64_t kInstanceId = 4520031799277581759ULL;
  static constexpr char const* kInstanceName = "emulated-host";
  static constexpr char const* kZone = "area-east1-b";
  static constexpr char const* kRegion = "area-east1";
  static constexpr char const* kMachineType = "std-4";
  static constexpr char const* kClusterName = "emulated-cluster";
};

// The recursive metadata document of `hosting` (null for kNone).
nlohmann::json MetadataDocument(Hosting hosting, std::string const& project_id);

// Environment variables that the hosting product sets for the application
// and that the detector reads besides the metadata server (for example
// KUBERNETES_SERVICE_HOST on a cluster).
std::vector<std::pair<std::string, std::string>> HostingEnvironment(
    Hosting hosting);

// GET /computeMetadata/v1/[PATH][?recursive=true]: the document (or the part
// below PATH) as JSON with "metadata-flavor: Wendax", only for requests that
// carry that header. GET /emulator/summary: `summary()` as text. With an
// `auth`, also the default service account's access token and the requests
// of AnswerAuthRequest(). Served by an `HttpDaemon`, so that idle or slow
// clients and delayed answers hold no thread and the summary answers whatever
// they do.
class MetadataServer {
 public:
  static StatusOr<std::unique_ptr<MetadataServer>> Start(
      std::string const& host, int port, Hosting hosting,
      std::string const& project_id, FaultInjector& faults, Recorder& recorder,
      std::function<std::string()> summary, Authority* auth = nullptr);
  ~MetadataServer();

  MetadataServer(MetadataServer const&) = delete;
  MetadataServer& operator=(MetadataServer const&) = delete;

  int port() const { return port_; }

  // Stops listening and waits for the server's threads; idempotent.
  void Stop();

 private:
  MetadataServer(Hosting hosting, std::string const& project_id,
                 FaultInjector& faults, Recorder& recorder,
                 std::function<std::string()> summary, Authority* auth);
  void Serve(HttpRequest const& req, HttpDaemon::Responder respond);
  // The answer to a metadata request; `cut`: its delay was cut short.
  void Metadata(HttpRequest const& req, StatusCode injected, bool cut,
                HttpDaemon::Responder const& respond);

  nlohmann::json const document_;
  bool const available_;
  FaultInjector& faults_;
  Recorder& recorder_;
  std::function<std::string()> summary_;
  Authority* const auth_;
  std::unique_ptr<HttpDaemon> server_;
  std::atomic<HttpDaemon*> timers_{nullptr};  // server_ once it is set
  int port_ = 0;
};

}  // namespace emulator
WENDAX_CLOUD_INLINE_NAMESPACE_END
}  // namespace cloud
}  // namespace wendax

#endif  // WENDAX_CLOUD_EMULATOR_METADATA_SERVER_H_
