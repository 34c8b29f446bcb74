// Tests of the emulated metadata server: the document of each hosting product,
// the required header, partial answers and injected faults.
#include "emulator/metadata_server.h"
#include <gmock/gmock.h>
#include <httplib.h>

namespace wendax {
namespace cloud {
// Checks the emulated metadata server end to end: each HTTP test starts a real server on the
// loopback address, queries it through an HTTP client and compares the reply with the expected
// document or error. Faults are injected, and recorded requests read back, through the same two
// objects the server refers to, so a test sees both what the client got and what was recorded.
// Every test builds its own state, so counts start at zero. Two tests need no server and call the
// document and name functions directly.
WENDAX_CLOUD_INLINE_NAMESPACE_BEGIN
namespace emulator {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

httplib::Headers const kFlavor{{"Metadata-Flavor", "Wendax"}};
auto constexpr kRecursive = "/computeMetadata/v1/?recursive=true";

// Members are destroyed in reverse order: the client goes first, then the server, and only then
// the recorder and the fault injector that the server holds by reference. Moving `server` above
// those two would leave it with dangling references during its shutdown.
struct Fixture {
  explicit Fixture(Hosting hosting) {
    // Port 0 lets the system pick a free port, so tests can run side by side; the client then asks
    // the server which one it got.
    auto started = MetadataServer::Start("127.0.0.1", 0, hosting, "p1", faults,
                                         recorder, [] { return "summary\n"; });
    if (!started) throw std::runtime_error("cannot start the metadata server");
    server = *std::move(started);
    client = std::make_unique<httplib::Client>("127.0.0.1", server->port());
  }
  FaultInjector faults;
  Recorder recorder;
  std::unique_ptr<MetadataServer> server;
  std::unique_ptr<httplib::Client> client;
};

TEST(MetadataServer, AnswersTheDocumentOfEachHostingProduct) {
  for (auto hosting :
       {Hosting::kVm, Hosting::kCluster, Hosting::kServerless, Hosting::kWeb}) {
    SCOPED_TRACE(ToString(hosting));
    Fixture f(hosting);
    auto res = f.client->Get(kRecursive, kFlavor);
    // A false result means that no HTTP response arrived at all, so it must be ruled out before
    // `res` is dereferenced.
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(res->status, 200);
    EXPECT_THAT(res->get_header_value("Content-Type"),
                StartsWith("application/json"));
    EXPECT_EQ(res->get_header_value("Metadata-Flavor"), "Wendax");
    auto const doc = nlohmann::json::parse(res->body);
    EXPECT_EQ(doc, MetadataDocument(hosting, "p1"));
    EXPECT_EQ(doc["project"]["projectId"], "p1");
    // This id is odd and above 2^53, so it would change if it passed through a double on its way
    // through the JSON.
    EXPECT_EQ(doc["instance"]["id"], EmulatedHost::kInstanceId);
    EXPECT_EQ(f.recorder.Snapshot().Count(Endpoint::kMetadata, StatusCode::kOk),
              1);
  }
}

TEST(MetadataServer, DocumentsCarryWhatTheDetectorReads) {
  auto const vm = MetadataDocument(Hosting::kVm, "p1");
  // The path is built from the numeric project id, not from the "p1" passed in.
  EXPECT_EQ(vm["instance"]["zone"], "projects/123456789012/zones/area-east1-b");
  EXPECT_EQ(vm["instance"]["machineType"],
            "projects/123456789012/machineTypes/std-4");
  EXPECT_EQ(vm["instance"]["name"], "emulated-host");
  auto const cluster = MetadataDocument(Hosting::kCluster, "p1");
  EXPECT_EQ(cluster["instance"]["attributes"]["cluster-name"],
            "emulated-cluster");
  EXPECT_EQ(cluster["instance"]["attributes"]["cluster-location"],
            "area-east1");
  EXPECT_FALSE(
      MetadataDocument(Hosting::kServerless, "p1")["instance"].contains(
          "machineType"));
  EXPECT_TRUE(MetadataDocument(Hosting::kNone, "p1").is_null());
  EXPECT_EQ(HostingEnvironment(Hosting::kCluster).at(0).first,
            "KUBERNETES_SERVICE_HOST");
  EXPECT_TRUE(HostingEnvironment(Hosting::kVm).empty());
}

TEST(MetadataServer, RequiresTheFlavorHeader) {
  Fixture f(Hosting::kVm);
  auto res = f.client->Get(kRecursive);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 403);
  EXPECT_THAT(res->get_header_value("Content-Type"), StartsWith("text/plain"));
  // The lower-case name still matches, as HTTP header names ignore case; the wrong value is what
  // gets refused.
  res = f.client->Get(kRecursive, {{"metadata-flavor", "Other"}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 403);
  EXPECT_EQ(f.recorder.Snapshot().Count(Endpoint::kMetadata,
                                        StatusCode::kPermissionDenied),
            2);
}

TEST(MetadataServer, NoneAnswersNotFound) {
  Fixture f(Hosting::kNone);
  auto res = f.client->Get(kRecursive, kFlavor);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 404);
}

TEST(MetadataServer, AnswersPartsOfTheDocument) {
  Fixture f(Hosting::kVm);
  // A single string comes back bare, without the JSON quotes; a path ending in a slash, as below,
  // lists the keys one per line.
  auto res = f.client->Get("/computeMetadata/v1/project/projectId", kFlavor);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "p1");
  res = f.client->Get("/computeMetadata/v1/instance/id", kFlavor);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, std::to_string(EmulatedHost::kInstanceId));
  res = f.client->Get("/computeMetadata/v1/project/", kFlavor);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "numericProjectId\nprojectId\n");
  res = f.client->Get("/computeMetadata/v1/instance/nothing", kFlavor);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 404);
}

TEST(MetadataServer, InjectedFaultsComeFirst) {
  Fixture f(Hosting::kVm);
  f.faults.Add({FaultScope::kMetadata, StatusCode::kUnavailable,
                std::chrono::milliseconds(0), 1});
  // This fault must leave metadata requests alone: the first request uses up the fault above, so
  // the second would fail if the scope were ignored.
  f.faults.Add({FaultScope::kServices, StatusCode::kInternal,
                std::chrono::milliseconds(0), 1});
  auto res = f.client->Get(kRecursive, kFlavor);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 503);
  res = f.client->Get(kRecursive, kFlavor);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  auto const r = f.recorder.Snapshot();
  EXPECT_EQ(r.Count(Endpoint::kMetadata, StatusCode::kUnavailable), 1);
  EXPECT_EQ(r.Count(Endpoint::kMetadata, StatusCode::kOk), 1);
}

TEST(MetadataServer, StopEndsADelayedAnswer) {
  Fixture f(Hosting::kVm);
  f.faults.Add(
      {FaultScope::kMetadata, StatusCode::kOk, std::chrono::hours(1), 1});
  std::thread caller([&] { f.client->Get(kRecursive, kFlavor); });
  // Whether the handler already sleeps or not, the shutdown ends its delay.
  f.faults.Shutdown();
  // The join returns only once the hour-long delay is cut short. The injected code is kOk, yet a
  // cut answer is recorded as kUnavailable.
  caller.join();
  f.server->Stop();
  EXPECT_EQ(f.recorder.Snapshot().Count(Endpoint::kMetadata,
                                        StatusCode::kUnavailable),
            1);
}

TEST(MetadataServer, ServesTheSummary) {
  Fixture f(Hosting::kVm);
  // Sent without the flavor header, which the summary does not require; the request also stays out
  // of the recording.
  auto res = f.client->Get("/emulator/summary");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "summary\n");
  EXPECT_TRUE(f.recorder.Snapshot().requests.empty());
}

TEST(MetadataServer, ParsesHostingNames) {
  for (auto h : {Hosting::kVm, Hosting::kCluster, Hosting::kServerless,
                 Hosting::kWeb, Hosting::kNone}) {
    EXPECT_EQ(*ParseHosting(ToString(h)), h);
  }
  // Names are case-sensitive.
  EXPECT_FALSE(ParseHosting("VM").ok());
}

}  // namespace
}  // namespace emulator
WENDAX_CLOUD_INLINE_NAMESPACE_END
}  // namespace cloud
}  // namespace wendax
