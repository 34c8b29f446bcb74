// The emulated metadata server's documents for each hosting product and its
// answers to metadata requests.
#include "emulator/metadata_server.h"
#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/strings/str_split.h"

namespace wendax {
namespace cloud {
// Imitates a metadata server by building one JSON tree for the chosen hosting product and
// answering requests by walking it. Serve() sorts requests: authorization, the summary and foreign
// paths are answered at once, while metadata paths first take a decision from the fault injector.
// Metadata() then gives the answer, either directly or from a timer after the injected delay, and
// records it. Start() ties the object to its HTTP server and publishes the timer last, so Serve()
// must cope with requests that come before it.
WENDAX_CLOUD_INLINE_NAMESPACE_BEGIN
namespace emulator {
namespace {

auto constexpr kMetadataPrefix = "/computeMetadata/v1/";

// The text of a leaf, as the metadata server answers a non-recursive request.
std::string LeafText(nlohmann::json const& value) {
  // A string goes out bare, because dump() would put it in JSON quotes; a number such as
  // numericProjectId is dumped as its digits.
  if (value.is_string()) return value.get<std::string>();
  return value.dump();
}

}  // namespace

// Compares with ToString(), so each spelling is defined in one place. The match is exact: "vm" is
// accepted, "VM" is an error. A new product must be added to this list as well as to the switches
// below.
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
  // The null document is not walked: Metadata() answers 404 for this hosting before it looks at
  // the tree.
  if (hosting == Hosting::kNone) return nullptr;
  auto const project_path =
      absl::StrCat("projects/", EmulatedHost::kNumericProjectId);
  nlohmann::json doc;
  // The numeric id is stored as a JSON number here but used as text in the resource paths above,
  // so the constant must consist of digits that fit a long long; std::stoll throws otherwise.
  doc["project"] = {
      {"projectId", project_id},
      {"numericProjectId", std::stoll(EmulatedHost::kNumericProjectId)}};
  auto& instance = doc["instance"];
  instance["id"] = EmulatedHost::kInstanceId;
  // Set even where it stays empty, so that instance/attributes/ is answered with an empty listing
  // instead of a 404.
  instance["attributes"] = nlohmann::json::object();
  switch (hosting) {
    case Hosting::kVm:
    case Hosting::kCluster:
      instance["name"] = EmulatedHost::kInstanceName;
      instance["zone"] =
          absl::StrCat(project_path, "/zones/", EmulatedHost::kZone);
      instance["machineType"] = absl::StrCat(project_path, "/machineTypes/",
                                             EmulatedHost::kMachineType);
      // A cluster node has all the fields of a VM and two attributes more; its location is the
      // region, while the zone stays in instance/zone.
      if (hosting == Hosting::kCluster) {
        instance["attributes"]["cluster-name"] = EmulatedHost::kClusterName;
        instance["attributes"]["cluster-location"] = EmulatedHost::kRegion;
      }
      break;
    case Hosting::kServerless:
      // Only a region is given here, so a request for instance/zone gets a 404 on this product.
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

// The document is built once, here, and requests only read it. A null `auth` turns off both the
// authorization answers and the token path; otherwise the pointer is kept and must stay valid
// while requests are served.
MetadataServer::MetadataServer(Hosting hosting, std::string const& project_id,
                               FaultInjector& faults, Recorder& recorder,
                               std::function<std::string()> summary,
                               Authority* auth)
    : document_(MetadataDocument(hosting, project_id)),
      available_(hosting != Hosting::kNone),
      faults_(faults),
      recorder_(recorder),
      summary_(std::move(summary)),
      auth_(auth) {}

StatusOr<std::unique_ptr<MetadataServer>> MetadataServer::Start(
    std::string const& host, int port, Hosting hosting,
    std::string const& project_id, FaultInjector& faults, Recorder& recorder,
    std::function<std::string()> summary, Authority* auth) {
  // The object exists before its HTTP server because the handler needs its address. Returning the
  // unique_ptr moves only the pointer, so `raw` stays valid.
  std::unique_ptr<MetadataServer> self(new MetadataServer(
      hosting, project_id, faults, recorder, std::move(summary), auth));
  auto* raw = self.get();
  auto server = HttpDaemon::Start(
      host, port, HttpDaemonOptions{},
      [raw](HttpRequest const& req, HttpDaemon::Responder respond) {
        raw->Serve(req, std::move(respond));
      });
  if (!server) return server.status();
  self->server_ = *std::move(server);
  self->port_ = self->server_->port();
  // Requests may already be running on the server's threads at this point; until this store they
  // find a null timer and Serve() sleeps instead.
  self->timers_.store(self->server_.get());
  return self;
}

MetadataServer::~MetadataServer() { Stop(); }

void MetadataServer::Stop() {
  // There is no server when Start() failed to listen and the half-built object is being destroyed.
  if (server_) server_->Stop();
}

void MetadataServer::Serve(HttpRequest const& req,
                           HttpDaemon::Responder respond) {
  // Asked before the method check, so that authorization requests may use methods other than GET
  // and HEAD. An empty answer means the request goes on to the checks below.
  if (auth_ != nullptr) {
    auto answer = AnswerAuthRequest(req, *auth_, recorder_);
    if (answer) return respond(*std::move(answer));
  }
  if (req.method != "GET" && req.method != "HEAD") {
    return respond(HttpResponse{405, "text/plain", {}, "Method Not Allowed\n"});
  }
  // Answered before the fault injector is consulted, so the summary stays available while metadata
  // requests are made to fail or wait.
  if (req.path == "/emulator/summary") {
    return respond(HttpResponse{200,
                                "text/plain; charset=utf-8",
                                {},
                                summary_ ? summary_() : std::string{}});
  }
  if (!absl::StartsWith(req.path, kMetadataPrefix)) {
    return respond(HttpResponse{404, "text/plain", {}, "Not Found\n"});
  }
  // One decision per metadata request carries both the delay and the status code; a delay with kOk
  // ends in the normal answer, only later.
  auto const decision = faults_.Next(Endpoint::kMetadata);
  if (decision.delay.count() == 0) {
    return Metadata(req, decision.code, false, respond);
  }
  // The answer waits on the server's timer, not on a thread, so that held
  // requests do not keep others (the summary among them) waiting. A request
  // that reaches a fixed port before Start() returned waits without a timer.
  auto* timers = timers_.load();
  if (timers == nullptr) {
    auto const slept = faults_.Sleep(decision.delay);
    return Metadata(req, decision.code, !slept, respond);
  }
  // The callback runs after this call has returned, so it holds its own copy of the request and
  // owns the responder.
  timers->After(
      decision.delay, [this] { return faults_.IsShutDown(); },
      [this, req, code = decision.code, respond = std::move(respond)](
          bool cut) { Metadata(req, code, cut, respond); });
}

// The order of the checks decides which error wins: a cut delay, then an injected fault, then a
// host without metadata, then the missing header. Every path calls `answer` exactly once, which
// keeps one record and one response per request.
void MetadataServer::Metadata(HttpRequest const& req, StatusCode injected,
                              bool cut, HttpDaemon::Responder const& respond) {
  auto answer = [&](StatusCode code, int http_status, std::string body,
                    char const* content_type) {
    // Recorded first: a client that has its answer finds it recorded.
    recorder_.RecordMetadata(req.target, http_status, code);
    respond(HttpResponse{http_status,
                         content_type,
                         {{"Metadata-Flavor", "Wendax"}},
                         std::move(body)});
  };
  if (cut) {
    return answer(StatusCode::kUnavailable, 503, "shutting down\n",
                  "text/plain");
  }
  if (injected != StatusCode::kOk) {
    return answer(
        injected, HttpStatusFor(injected),
        absl::StrCat("injected fault: ", StatusCodeToString(injected), "\n"),
        "text/plain");
  }
  if (!available_) {
    return answer(StatusCode::kNotFound, 404,
                  "no metadata server on this host (--hosting=none)\n",
                  "text/plain");
  }
  auto const flavor = req.Header("Metadata-Flavor");
  // The value matches in any case; an absent header reads as "" and is refused too.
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
  // Descends one key per path segment without copying the tree:
  // /computeMetadata/v1/instance/attributes/ gives "instance", then "attributes". SkipEmpty drops
  // trailing and doubled slashes, and the bare prefix leaves the whole document. A segment below a
  // leaf, as in project/projectId/x, is a 404, because the leaf is not an object.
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
  // Tested before the leaf case, so a string asked for with recursive=true comes back as JSON, in
  // quotes.
  if (req.Param("recursive") == "true") {
    return answer(StatusCode::kOk, 200, value->dump(), "application/json");
  }
  if (!value->is_object()) {
    return answer(StatusCode::kOk, 200, LeafText(*value), "application/text");
  }
  // A directory is listed one key per line, with a slash after those that can be descended into:
  // the root gives "instance/" and "project/".
  std::vector<std::string> keys;
  for (auto const& item : value->items()) {
    keys.push_back(item.key() + (item.value().is_object() ? "/" : ""));
  }
  return answer(StatusCode::kOk, 200, absl::StrJoin(keys, "\n") + "\n",
                "application/text");
}

}  // namespace emulator
WENDAX_CLOUD_INLINE_NAMESPACE_END
}  // namespace cloud
}  // namespace wendax
