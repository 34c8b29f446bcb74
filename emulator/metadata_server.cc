#include "emulator/metadata_server.h"
#include <httplib.h>
#include "absl/strings/ascii.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/strings/str_split.h"

namespace wendax {
namespace cloud {
WENDAX_CLOUD_INLINE_NAMESPACE_BEGIN
namespace emulator {
namespace {

auto constexpr kMetadataPrefix = "/computeMetadata/v1/";

// The text of a leaf, as the metadata server answers a non-recursive request.
std::string LeafText(nlohmann::json const& value) {
  if (value.is_string()) return value.get<std::string>();
  return value.dump();
}

}  // namespace

StatusOr<Hosting> ParseHosting(absl::string_view text) {
  for (auto h : {Hosting::kVm, Hosting::kCluster, Hosting::kServerless,
                 Hosting::kWeb, Hosting::kNone}) {
    if (text == ToString(h)) return h;
  }
  return Status(StatusCode::kInvalidArgument,
                absl::StrCat("unknown hosting product '", text,
                             "' (vm, cluster, serverless, web or none)"));
}

std::string ToString(Hosting hosting) {
  switch (hosting) {
    case Hosting::kVm:
      return "vm";
    case Hosting::kCluster:
      return "cluster";
    case Hosting::kServerless:
      return "serverless";
    case Hosting::kWeb:
      return "web";
    case Hosting::kNone:
      return "none";
  }
  return "unknown";
}

nlohmann::json MetadataDocument(Hosting hosting,
                                std::string const& project_id) {
  if (hosting == Hosting::kNone) return nullptr;
  auto const project_path =
      absl::StrCat("projects/", EmulatedHost::kNumericProjectId);
  nlohmann::json doc;
  doc["project"] = {
      {"projectId", project_id},
      {"numericProjectId", std::stoll(EmulatedHost::kNumericProjectId)}};
  auto& instance = doc["instance"];
  instance["id"] = EmulatedHost::kInstanceId;
  instance["attributes"] = nlohmann::json::object();
  switch (hosting) {
    case Hosting::kVm:
    case Hosting::kCluster:
      instance["name"] = EmulatedHost::kInstanceName;
      instance["zone"] =
          absl::StrCat(project_path, "/zones/", EmulatedHost::kZone);
      instance["machineType"] = absl::StrCat(project_path, "/machineTypes/",
                                             EmulatedHost::kMachineType);
      if (hosting == Hosting::kCluster) {
        instance["attributes"]["cluster-name"] = EmulatedHost::kClusterName;
        instance["attributes"]["cluster-location"] = EmulatedHost::kRegion;
      }
      break;
    case Hosting::kServerless:
      instance["region"] =
          absl::StrCat(project_path, "/regions/", EmulatedHost::kRegion);
      break;
    case Hosting::kWeb:
      instance["zone"] =
          absl::StrCat(project_path, "/zones/", EmulatedHost::kZone);
      break;
    case Hosting::kNone:
      break;
  }
  return doc;
}

std::vector<std::pair<std::string, std::string>> HostingEnvironment(
    Hosting hosting) {
  switch (hosting) {
    case Hosting::kCluster:
      return {{"KUBERNETES_SERVICE_HOST", "10.0.0.1"}};
    case Hosting::kServerless:
      return {{"K_CONFIGURATION", "emulated-service"},
              {"K_SERVICE", "emulated-service"},
              {"K_REVISION", "emulated-service-00001"}};
    case Hosting::kWeb:
      return {{"WSH_SERVICE", "default"},
              {"WSH_VERSION", "v1"},
              {"WSH_INSTANCE", "emulated-instance-1"}};
    case Hosting::kVm:
    case Hosting::kNone:
      break;
  }
  return {};
}

MetadataServer::MetadataServer(Hosting hosting, std::string const& project_id,
                               FaultInjector& faults, Recorder& recorder,
                               std::function<std::string()> summary,
                               Authority* auth)
    : document_(MetadataDocument(hosting, project_id)),
      available_(hosting != Hosting::kNone),
      faults_(faults),
      recorder_(recorder),
      summary_(std::move(summary)),
      auth_(auth),
      server_(std::make_unique<httplib::Server>()) {}

StatusOr<std::unique_ptr<MetadataServer>> MetadataServer::Start(
    std::string const& host, int port, Hosting hosting,
    std::string const& project_id, FaultInjector& faults, Recorder& recorder,
    std::function<std::string()> summary, Authority* auth) {
  std::unique_ptr<MetadataServer> self(new MetadataServer(
      hosting, project_id, faults, recorder, std::move(summary), auth));
  self->AddRoutes();
  auto& server = *self->server_;
  // A short keep-alive lets Stop() return promptly while clients still hold
  // connections.
  server.set_keep_alive_timeout(1);
  if (port == 0) {
    self->port_ = server.bind_to_any_port(host);
  } else if (server.bind_to_port(host, port)) {
    self->port_ = port;
  }
  if (self->port_ <= 0) {
    return Status(StatusCode::kUnavailable,
                  absl::StrCat("cannot listen on ", host, ":", port));
  }
  self->thread_ = std::thread([&server] { server.listen_after_bind(); });
  server.wait_until_ready();
  return self;
}

MetadataServer::~MetadataServer() { Stop(); }

void MetadataServer::Stop() {
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

void MetadataServer::AddRoutes() {
  server_->Get("/emulator/summary",
               [this](httplib::Request const&, httplib::Response& res) {
                 res.set_content(summary_ ? summary_() : std::string{},
                                 "text/plain; charset=utf-8");
               });
  if (auth_ != nullptr) AddAuthRoutes(*server_, *auth_, recorder_);
  server_->Get(R"(/computeMetadata/v1/.*)", [this](httplib::Request const& req,
                                                   httplib::Response& res) {
    auto answer = [&](StatusCode code, int http_status, std::string body,
                      char const* content_type) {
      res.status = http_status;
      res.set_header("Metadata-Flavor", "Wendax");
      res.set_content(std::move(body), content_type);
      recorder_.RecordMetadata(req.target, http_status, code);
    };
    auto const decision = faults_.Next(Endpoint::kMetadata);
    if (decision.delay.count() > 0 && !faults_.Sleep(decision.delay)) {
      return answer(StatusCode::kUnavailable, 503, "shutting down\n",
                    "text/plain");
    }
    if (decision.code != StatusCode::kOk) {
      return answer(decision.code, HttpStatusFor(decision.code),
                    absl::StrCat("injected fault: ",
                                 StatusCodeToString(decision.code), "\n"),
                    "text/plain");
    }
    if (!available_) {
      return answer(StatusCode::kNotFound, 404,
                    "no metadata server on this host (--hosting=none)\n",
                    "text/plain");
    }
    auto const flavor = req.get_header_value("Metadata-Flavor");
    if (absl::AsciiStrToLower(flavor) != "wendax") {
      return answer(StatusCode::kPermissionDenied, 403,
                    "Missing required header: Metadata-Flavor: Wendax\n",
                    "text/plain");
    }
    if (auth_ != nullptr && req.path == kMetadataTokenPath) {
      return answer(StatusCode::kOk, 200,
                    TokenAnswer(auth_->IssueToken(TokenSource::kMetadata)),
                    "application/json");
    }
    auto const* value = &document_;
    for (auto const& key :
         absl::StrSplit(absl::string_view(req.path).substr(
                            std::string(kMetadataPrefix).size()),
                        '/', absl::SkipEmpty())) {
      auto const k = std::string(key);
      if (!value->is_object() || !value->contains(k)) {
        return answer(StatusCode::kNotFound, 404, "Not Found\n", "text/plain");
      }
      value = &value->at(k);
    }
    if (req.get_param_value("recursive") == "true") {
      return answer(StatusCode::kOk, 200, value->dump(), "application/json");
    }
    if (!value->is_object()) {
      return answer(StatusCode::kOk, 200, LeafText(*value), "application/text");
    }
    std::vector<std::string> keys;
    for (auto const& item : value->items()) {
      keys.push_back(item.key() + (item.value().is_object() ? "/" : ""));
    }
    return answer(StatusCode::kOk, 200, absl::StrJoin(keys, "\n") + "\n",
                  "application/text");
  });
}

}  // namespace emulator
WENDAX_CLOUD_INLINE_NAMESPACE_END
}  // namespace cloud
}  // namespace wendax
