// Tests of the resource detector: its metadata request, each hosting product,
// the forms of project ids and the header rules.
#include "wendax/cloud/opentelemetry/internal/resource_detector_impl.h"
#include <gmock/gmock.h>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>
#include "opentelemetry/exporters/memory/in_memory_span_exporter.h"
#include "opentelemetry/sdk/resource/resource.h"
#include "opentelemetry/sdk/trace/simple_processor.h"
#include "opentelemetry/sdk/trace/tracer_provider.h"
#include "opentelemetry/trace/provider.h"
#include "wendax/cloud/common_options.h"
#include "wendax/cloud/internal/backoff_policy.h"
#include "wendax/cloud/internal/rest_client.h"
#include "wendax/cloud/internal/retry_policy_impl.h"
#include "wendax/cloud/opentelemetry/internal/metadata_server_test_util.h"
#include "wendax/cloud/opentelemetry/resource_detector.h"
#include "wendax/cloud/testing_util/recording_proxy.h"
#include "wendax/cloud/testing_util/refusing_port.h"
#include "wendax/cloud/testing_util/scoped_environment.h"
#include "wendax/cloud/testing_util/scoped_log.h"

namespace wendax {
namespace cloud {
// Runs the detector against a local metadata server over real HTTP and checks the attributes, the
// number of requests and the log. The fixture points the host variable at its server and clears
// the product variables; a test then sets a reply, makes a detector and calls Detect(). A new
// detector is made for each case in the tables, because a successful one answers from its cache,
// and overrides of the address must be in place before that, because the constructor reads it.
// Server request counts run on through a test, so table loops compare them with the count taken
// before the case.
WENDAX_CLOUD_INLINE_NAMESPACE_BEGIN
namespace otel_internal {
namespace {

using ::opentelemetry::sdk::common::AttributeMap;
using ::opentelemetry::sdk::resource::Resource;
using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::Field;
using ::testing::Ge;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Lt;
using ::testing::StartsWith;
using ::wendax::cloud::testing_util::RecordingProxy;
using ::wendax::cloud::testing_util::RefusingPort;
using ::wendax::cloud::testing_util::ScopedEnvironment;
using ::wendax::cloud::testing_util::ScopedLog;
using ::wendax::cloud::testing_util::ScopedProxyEnvironment;

using Attributes = std::map<std::string, std::string>;
using Env = std::map<std::string, std::optional<std::string>>;

// Every attribute the detector sets is a string; others (the SDK's own) are
// rendered so that a mismatch is visible.
Attributes ToStrings(AttributeMap const& attributes) {
  Attributes result;
  for (auto const& [key, value] : attributes) {
    // get_if gives null when the variant holds another type, so an unexpected type shows up as a
    // readable mismatch instead of an exception.
    auto const* text = opentelemetry::nostd::get_if<std::string>(&value);
    result[key] = text ? *text : "<not a string>";
  }
  return result;
}

// What a resource with exactly `attributes` looks like after OpenTelemetry
// added its defaults.
Attributes Expected(Attributes const& attributes) {
  AttributeMap map;
  for (auto const& [key, value] : attributes) map[key] = value;
  // Going through Resource::Create() gives the expected side the same SDK defaults as the
  // detector's result. The maps can then be compared for equality, which also catches attributes
  // that should not be there.
  return ToStrings(Resource::Create(map).GetAttributes());
}

// Detectors that give up after `failures` retried failures, waiting 1-10 ms
// between attempts.
std::unique_ptr<opentelemetry::sdk::resource::ResourceDetector> MakeDetector(
    std::unique_ptr<internal::TraitBasedRetryPolicy<StatusTraits>> retry,
    Options options = {}) {
  // The client is the real one, so headers, timeouts and body limits are exercised over a socket.
  // The server's address comes with the request, whose path the detector builds as a full URL.
  return MakeResourceDetector(
      [](Options const& o) {
        return rest_internal::MakeDefaultRestClient(std::string{}, o);
      },
      std::move(retry),
      std::make_unique<internal::ExponentialBackoffPolicy>(
          std::chrono::milliseconds(1), std::chrono::milliseconds(10), 2.0),
      std::move(options));
}

// The policy tolerates `failures` retryable failures and stops at the next one, so a server that
// keeps failing sees failures + 1 requests: 2 gives three, 3 gives four. A permanent failure ends
// the loop after one request whatever the number.
std::unique_ptr<opentelemetry::sdk::resource::ResourceDetector>
MakeCountingDetector(int failures = 3) {
  return MakeDetector(
      std::make_unique<internal::LimitedErrorCountRetryPolicy<StatusTraits>>(
          failures));
}

// Milliseconds since `start`, as a number that a failed check prints.
long MillisecondsSince(std::chrono::steady_clock::time_point start) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::steady_clock::now() - start)
          .count());
}

// Checks the one warning of a failed detection.
void ExpectOneFailureRecord(ScopedLog& log, std::string const& detail) {
  // ElementsAre with a single matcher also fails on a second record, so a warning logged per
  // attempt would be noticed. Detect() logs once, after the retry loop has ended.
  EXPECT_THAT(
      log.ExtractRecords(),
      ElementsAre(AllOf(
          Field(&LogRecord::severity, Severity::kWarning),
          Field(&LogRecord::function, "Detect"),
          Field(&LogRecord::filename,
                HasSubstr("opentelemetry/internal/resource_detector_impl")),
          Field(
              &LogRecord::message,
              AllOf(StartsWith("Could not query the metadata server. status="),
                    HasSubstr(detail))))));
}

// Each test runs against its own metadata server, with none of the
// variables that select a hosting product set.
class ResourceDetectorImplTest : public ::testing::Test {
 protected:
  // The default reply names a project and nothing else, the least from which the detector can
  // report an account. Tests that need more replace it with SetReply().
  ResourceDetectorImplTest()
      : server_(GoodMetadataReply(R"({"project": {"projectId": "p-1"}})")),
        host_("WENDAX_METADATA_HOST", server_.host()),
        scheme_("WENDAX_METADATA_SCHEME", std::nullopt) {
    // The detector looks at whether the selecting variables are present, not at their values, so
    // they must be unset rather than emptied. Without this, a test run inside a cluster would be
    // reported as cluster hosting.
    for (auto const* name : {"KUBERNETES_SERVICE_HOST", "FUNCTION_TARGET",
                             "K_CONFIGURATION", "K_SERVICE", "K_REVISION",
                             "WSH_SERVICE", "WSH_VERSION", "WSH_INSTANCE"}) {
      cleared_.push_back(
          std::make_unique<ScopedEnvironment>(name, std::nullopt));
    }
  }

  // The order of these members matters: host_ is initialized from server_.host(), so server_ has
  // to be declared first. On destruction the overrides go before the server they point to.
  MetadataServer server_;
  ScopedEnvironment host_;
  ScopedEnvironment scheme_;
  std::vector<std::unique_ptr<ScopedEnvironment>> cleared_;
};

TEST_F(ResourceDetectorImplTest, SendsTheMetadataRequest) {
  auto detector = MakeCountingDetector();
  // The resource is ignored here, since only the request that reached the server is checked.
  detector->Detect();
  EXPECT_EQ(server_.requests(), 1);
  auto const request = server_.last_request();
  EXPECT_EQ(request.path, "/computeMetadata/v1/");
  EXPECT_EQ(request.flavor, "Wendax");
  EXPECT_EQ(request.recursive, "true");
}

// The metadata server is asked directly even when the environment names a
// proxy for every request: the proxy could not reach the host's own server.
TEST_F(ResourceDetectorImplTest, IgnoresTheEnvironmentsProxy) {
  RecordingProxy proxy;
  // The detector turns proxies off for each attempt. If it stopped doing so, the request would
  // show up in proxy.requests() and the server's count would stay at zero.
  ScopedProxyEnvironment env(proxy.url(),
                             {"http_proxy", "HTTP_PROXY", "all_proxy"});
  ScopedLog log;
  auto detector = MakeCountingDetector();
  EXPECT_EQ(ToStrings(detector->Detect().GetAttributes()),
            Expected({{"cloud.provider", "wdx"}, {"cloud.account.id", "p-1"}}));
  EXPECT_EQ(server_.requests(), 1);
  EXPECT_THAT(proxy.requests(), IsEmpty());
  EXPECT_THAT(log.ExtractRecords(), IsEmpty());
}

TEST_F(ResourceDetectorImplTest, GoodAnswerPerHostingProduct) {
  // The id is a JSON number and has to come out as the text "1234". Zone and machine type are
  // paths of which only the last segment is reported, so the zone is "area-east1-b", and cutting
  // that at its last hyphen gives the region "area-east1".
  auto constexpr kVm = R"({
    "project": {"projectId": "p-1"},
    "instance": {"id": 1234, "name": "vm-1",
                 "zone": "projects/7/zones/area-east1-b",
                 "machineType": "projects/7/machineTypes/std-4"}})";
  auto constexpr kCluster = R"({
    "project": {"projectId": "p-1"},
    "instance": {"id": "5678", "attributes": {
        "cluster-name": "c-1", "cluster-location": "%s"}}})";
  // Fills the location into a copy of the template. Two hyphens in its last segment make it a zone
  // and one makes it a region; with none or three, neither attribute is set.
  auto cluster = [&](std::string const& location) {
    std::string body = kCluster;
    return body.replace(body.find("%s"), 2, location);
  };
  // The zone is there to show that it is not used: the serverless cases expect neither a zone nor
  // a region.
  auto constexpr kServerless = R"({
    "project": {"projectId": "p-1"},
    "instance": {"id": "inst-9", "zone": "projects/7/zones/area-east1-b"}})";

  // The cases also fix the precedence: cluster, then handlers, then containers, then web hosting,
  // and the machine type only when no variable matches. Web hosting gets the virtual machine's
  // document and still reports no host attributes. An empty KUBERNETES_SERVICE_HOST counts as
  // present, whereas an empty K_SERVICE only leaves out faas.name.
  struct Case {
    std::string name;
    Env env;
    std::string body;
    Attributes expected;
  } const cases[] = {
      {"no product, no machine type",
       {},
       R"({"project": {"projectId": "p-1"}})",
       {{"cloud.provider", "wdx"}, {"cloud.account.id", "p-1"}}},
      {"no project id", {}, R"({"project": {}})", {{"cloud.provider", "wdx"}}},
      {"project is not an object",
       {},
       R"({"project": []})",
       {{"cloud.provider", "wdx"}}},
      {"virtual machine",
       {},
       kVm,
       {{"cloud.provider", "wdx"},
        {"cloud.account.id", "p-1"},
        {"cloud.platform", "wdx_vm_hosting"},
        {"host.type", "std-4"},
        {"host.id", "1234"},
        {"host.name", "vm-1"},
        {"cloud.availability_zone", "area-east1-b"},
        {"cloud.region", "area-east1"}}},
      {"virtual machine, zone without hyphen",
       {},
       R"({"project": {"projectId": "p-1"},
           "instance": {"machineType": "std-4", "zone": "local"}})",
       {{"cloud.provider", "wdx"},
        {"cloud.account.id", "p-1"},
        {"cloud.platform", "wdx_vm_hosting"},
        {"host.type", "std-4"},
        {"cloud.availability_zone", "local"},
        {"cloud.region", "local"}}},
      {"cluster in a zone",
       {{"KUBERNETES_SERVICE_HOST", "10.0.0.1"}},
       cluster("projects/7/locations/area-east1-b"),
       {{"cloud.provider", "wdx"},
        {"cloud.account.id", "p-1"},
        {"cloud.platform", "wdx_cluster_hosting"},
        {"k8s.cluster.name", "c-1"},
        {"host.id", "5678"},
        {"cloud.availability_zone", "area-east1-b"}}},
      {"cluster in a region, empty host variable",
       {{"KUBERNETES_SERVICE_HOST", ""}},
       cluster("area-east1"),
       {{"cloud.provider", "wdx"},
        {"cloud.account.id", "p-1"},
        {"cloud.platform", "wdx_cluster_hosting"},
        {"k8s.cluster.name", "c-1"},
        {"host.id", "5678"},
        {"cloud.region", "area-east1"}}},
      {"cluster location with three hyphens",
       {{"KUBERNETES_SERVICE_HOST", "10.0.0.1"}},
       cluster("area-east1-b-x"),
       {{"cloud.provider", "wdx"},
        {"cloud.account.id", "p-1"},
        {"cloud.platform", "wdx_cluster_hosting"},
        {"k8s.cluster.name", "c-1"},
        {"host.id", "5678"}}},
      {"cluster location without hyphen",
       {{"KUBERNETES_SERVICE_HOST", "10.0.0.1"}},
       cluster("global"),
       {{"cloud.provider", "wdx"},
        {"cloud.account.id", "p-1"},
        {"cloud.platform", "wdx_cluster_hosting"},
        {"k8s.cluster.name", "c-1"},
        {"host.id", "5678"}}},
      {"serverless handlers",
       {{"FUNCTION_TARGET", "Main"},
        {"K_SERVICE", "svc"},
        {"K_REVISION", "svc-001"}},
       kServerless,
       {{"cloud.provider", "wdx"},
        {"cloud.account.id", "p-1"},
        {"cloud.platform", "wdx_serverless_handlers"},
        {"faas.name", "svc"},
        {"faas.version", "svc-001"},
        {"faas.instance", "inst-9"}}},
      {"handlers win over containers, empty service name",
       {{"FUNCTION_TARGET", "Main"},
        {"K_CONFIGURATION", "cfg"},
        {"K_SERVICE", ""}},
       kServerless,
       {{"cloud.provider", "wdx"},
        {"cloud.account.id", "p-1"},
        {"cloud.platform", "wdx_serverless_handlers"},
        {"faas.instance", "inst-9"}}},
      {"serverless containers",
       {{"K_CONFIGURATION", "cfg"},
        {"K_SERVICE", "svc"},
        {"K_REVISION", "svc-002"},
        {"WSH_SERVICE", "ignored"}},
       kServerless,
       {{"cloud.provider", "wdx"},
        {"cloud.account.id", "p-1"},
        {"cloud.platform", "wdx_serverless_containers"},
        {"faas.name", "svc"},
        {"faas.version", "svc-002"},
        {"faas.instance", "inst-9"}}},
      {"web hosting",
       {{"WSH_SERVICE", "web"}, {"WSH_VERSION", "v7"}, {"WSH_INSTANCE", "i-3"}},
       kVm,
       {{"cloud.provider", "wdx"},
        {"cloud.account.id", "p-1"},
        {"cloud.platform", "wdx_web_hosting"},
        {"faas.name", "web"},
        {"faas.version", "v7"},
        {"faas.instance", "i-3"},
        {"cloud.availability_zone", "area-east1-b"},
        {"cloud.region", "area-east1"}}},
  };

  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    // The overrides live for one iteration, so a variable of one case cannot select the product of
    // the next.
    std::vector<std::unique_ptr<ScopedEnvironment>> env;
    for (auto const& [name, value] : c.env) {
      env.push_back(std::make_unique<ScopedEnvironment>(name, value));
    }
    server_.SetReply(GoodMetadataReply(c.body));
    // A detector kept across cases would return the first case's attributes without asking the
    // server again.
    auto detector = MakeCountingDetector();
    EXPECT_EQ(ToStrings(detector->Detect().GetAttributes()),
              Expected(c.expected));
  }
}

// Numbers are rendered exactly: unsigned values above the largest signed
// 64-bit value keep their digits, and floating-point values are truncated
// toward zero even when they are far outside the 64-bit range.
TEST_F(ResourceDetectorImplTest, ProjectIdForms) {
  struct Case {
    // Inserted into the document as raw JSON, so a string case carries its own quotes.
    std::string json;
    // Without a value, cloud.account.id must be missing altogether rather than set to an empty
    // text. That covers the empty string and the types that have no text form: booleans, null,
    // arrays and objects.
    std::optional<std::string> expected;
  } const cases[] = {
      {R"("p-1")", "p-1"},
      {"42", "42"},
      {"-7", "-7"},
      {"18446744073709551615", "18446744073709551615"},
      {"42.9", "42"},
      {"-42.9", "-42"},
      {"-0.5", "0"},
      {"1e20", "100000000000000000000"},
      {"-1.5e19", "-15000000000000000000"},
      {"1e300",
       "1000000000000000052504760255204420248704468581108159154915854115511802"
       "4579889081957863713750804478640437044438328838781769425232353604305756"
       "4479218478670698284838720092657580373783023379478809005936895323497079"
       "9945081119038967640880074652742780142494579258788820056842838115669472"
       "196386865459400540160"},
      {R"("")", std::nullopt},
      {"true", std::nullopt},
      {"null", std::nullopt},
      {"[1]", std::nullopt},
      {R"({"a": 1})", std::nullopt},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.json);
    server_.SetReply(
        GoodMetadataReply(R"({"project": {"projectId": )" + c.json + "}}"));
    Attributes expected{{"cloud.provider", "wdx"}};
    if (c.expected) expected["cloud.account.id"] = *c.expected;
    auto detector = MakeCountingDetector();
    EXPECT_EQ(ToStrings(detector->Detect().GetAttributes()),
              Expected(expected));
  }
}

TEST_F(ResourceDetectorImplTest, HeaderRules) {
  using Headers = std::vector<std::pair<std::string, std::string>>;
  // The two headers are compared differently. The content type must start with "application/json"
  // in exactly that case, which lets parameters follow. The flavor is lower-cased first but must
  // then match as a whole, so "WENDAX" passes and "Wendax2" does not.
  struct Case {
    std::string name;
    Headers headers;
    bool accepted;
  } const cases[] = {
      {"exact",
       {{"Content-Type", "application/json"}, {"Metadata-Flavor", "Wendax"}},
       true},
      {"upper-case flavor",
       {{"Content-Type", "application/json"}, {"Metadata-Flavor", "WENDAX"}},
       true},
      {"content type with parameters",
       {{"Content-Type", "application/json; charset=utf-8"},
        {"Metadata-Flavor", "Wendax"}},
       true},
      {"no flavor", {{"Content-Type", "application/json"}}, false},
      {"other flavor",
       {{"Content-Type", "application/json"}, {"Metadata-Flavor", "Other"}},
       false},
      {"flavor with suffix",
       {{"Content-Type", "application/json"}, {"Metadata-Flavor", "Wendax2"}},
       false},
      {"no content type", {{"Metadata-Flavor", "Wendax"}}, false},
      {"html content type",
       {{"Content-Type", "text/html"}, {"Metadata-Flavor", "Wendax"}},
       false},
      {"content type in other case",
       {{"Content-Type", "Application/JSON"}, {"Metadata-Flavor", "Wendax"}},
       false},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = GoodMetadataReply(R"({"project": {"projectId": "p-1"}})");
    reply.headers = c.headers;
    server_.SetReply(reply);
    // The server is shared by the whole table, so each case counts from here.
    auto const before = server_.requests();
    ScopedLog log;
    auto detector = MakeCountingDetector();
    // The attributes are copied, because the resource returned by Detect() is a temporary that is
    // gone after this statement.
    auto const attributes = detector->Detect().GetAttributes();
    // A header mismatch is permanent: exactly one request either way.
    EXPECT_EQ(server_.requests() - before, 1);
    if (c.accepted) {
      EXPECT_EQ(ToStrings(attributes), Expected({{"cloud.provider", "wdx"},
                                                 {"cloud.account.id", "p-1"}}));
      EXPECT_THAT(log.ExtractRecords(), IsEmpty());
    } else {
      // A failed detection returns the empty resource, which lacks even the SDK's defaults.
      // Comparing with Expected({}) would therefore be wrong here.
      EXPECT_THAT(attributes, IsEmpty());
      ExpectOneFailureRecord(log, "response headers do not match expectation.");
    }
  }
}

TEST_F(ResourceDetectorImplTest,
       HttpErrorsArePermanentUnlessInternalOrUnavailable) {
  // The detector retries only INTERNAL and UNAVAILABLE, so the number of requests shows how each
  // HTTP status was mapped. 429 falls on the permanent side and is asked once.
  struct Case {
    int status;
    int requests;
  } const cases[] = {
      {404, 1},
      {403, 1},
      {400, 1},
      {429, 1},
      // Two retried failures are allowed, the third one ends the loop.
      {500, 3},
      {502, 3},
      {503, 3},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE("HTTP " + std::to_string(c.status));
    // The body is a good one, so only the status can make the detection fail.
    auto reply = GoodMetadataReply(R"({"project": {"projectId": "p-1"}})");
    reply.status = c.status;
    server_.SetReply(reply);
    auto const before = server_.requests();
    ScopedLog log;
    auto detector = MakeCountingDetector(2);
    EXPECT_THAT(detector->Detect().GetAttributes(), IsEmpty());
    EXPECT_EQ(server_.requests() - before, c.requests);
    ExpectOneFailureRecord(log, "");
  }
}

// Documents the detector cannot use are retried until the window closes.
// An unusable answer may come from a server still starting, so it is retried
// like any other failure, until the retry policy gives up. A policy that
// counts failures makes the number of requests exact; a time window would
// make it depend on how fast a loaded machine answers.
TEST_F(ResourceDetectorImplTest, UnusableBodiesAreRetried) {
  // The first two parse but are not objects. "not json" yields a discarded value, as parsing runs
  // without exceptions. The next two are objects without a "project" key, and the last fails
  // because comments are not accepted.
  std::string const bodies[] = {
      "[]",
      R"("a string")",
      "not json",
      "{}",
      R"({"projectId": "p-1"})",
      R"(/* note */ {"project": {"projectId": "p-1"}})",
  };
  for (auto const& body : bodies) {
    SCOPED_TRACE(body);
    server_.SetReply(GoodMetadataReply(body));
    auto const before = server_.requests();
    ScopedLog log;
    auto detector = MakeCountingDetector(3);
    EXPECT_THAT(detector->Detect().GetAttributes(), IsEmpty());
    // The unusable document is reported as UNAVAILABLE, which is retryable: three tolerated
    // failures and the one that ends the loop.
    EXPECT_EQ(server_.requests() - before, 4);
    ExpectOneFailureRecord(log, "returned payload does not match expectation.");
  }
}

TEST_F(ResourceDetectorImplTest, BodyLimit) {
  // Builds a valid document of exactly `size` bytes; the 2 stands for the closing quote and brace.
  // `size` must be at least the length of the opening part plus 2, or the unsigned subtraction
  // wraps around.
  auto padded = [](std::size_t size) {
    std::string body = R"({"project": {"projectId": "p-1"}, "pad": ")";
    body += std::string(size - body.size() - 2, 'x');
    return body + "\"}";
  };

  // The limit is inclusive: a body of 1048576 bytes is still read and parsed, while one byte more
  // is refused below.
  server_.SetReply(GoodMetadataReply(padded(1024 * 1024)));
  auto detector = MakeCountingDetector();
  EXPECT_EQ(ToStrings(detector->Detect().GetAttributes()),
            Expected({{"cloud.provider", "wdx"}, {"cloud.account.id", "p-1"}}));

  // Too large a body is not retried, whether its length is announced or it
  // never ends; the endless one is cut off at the limit.
  auto endless =
      GoodMetadataReply(R"({"project": {"projectId": "p-1"}, "a": ")");
  endless.endless = true;
  MetadataReply const too_large[] = {GoodMetadataReply(padded(1024 * 1024 + 1)),
                                     endless};
  for (auto const& reply : too_large) {
    SCOPED_TRACE(reply.endless ? "endless" : "announced length");
    server_.SetReply(reply);
    auto const before = server_.requests();
    ScopedLog log;
    // The detector above has already succeeded and would answer from its cache, so no request
    // would be sent and the check for a failure would not hold.
    detector = MakeCountingDetector();
    EXPECT_THAT(detector->Detect().GetAttributes(), IsEmpty());
    EXPECT_EQ(server_.requests() - before, 1);
    ExpectOneFailureRecord(log, "larger than the limit of 1048576 bytes");
  }
  // Shows that the client stopped reading near the limit. Had it waited for the server to give up,
  // the count would have come close to the cap.
  EXPECT_THAT(server_.endless_sent(), Lt(MetadataServer::kEndlessCap / 2));
}

// Whatever the server does, a detection ends when its retry window closes,
// give or take one short attempt: each attempt's transport timeouts (down to
// one second) and each back-off sleep are cut to the time left in the window.
TEST_F(ResourceDetectorImplTest, NoWaitOutlastsTheRetryWindow) {
  using std::chrono::milliseconds;
  // Equal to the detector's shortest attempt of one second. An attempt that starts late in the
  // window may thus end up to about a second after it, which the check on the elapsed time allows
  // for.
  auto const window = milliseconds(1000);
  struct Case {
    std::string name;
    int status;
    int answered;  // requests answered before the server falls silent
    milliseconds backoff;
    // A lower bound only, as the exact number depends on how quickly the machine gets through the
    // attempts before the window closes.
    int min_requests;
  } const cases[] = {
      {"silent from the start", 200, 0, milliseconds(1), 1},
      {"three 503 answers, then silence", 503, 3, milliseconds(1), 4},
      {"a back-off longer than the window", 503, 1000, milliseconds(60000), 1},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = GoodMetadataReply(R"({"project": {"projectId": "p-1"}})");
    reply.status = c.status;
    // Each case has its own server, since the point at which it falls silent belongs to the case.
    // The host variable is overridden after the fixture's and before the detector is made.
    MetadataServer server(reply);
    server.SilentAfter(c.answered);
    ScopedEnvironment host("WENDAX_METADATA_HOST", server.host());
    ScopedLog log;
    // MakeDetector() is not used because its back-off is fixed at 1 to 10 ms, and the last case
    // needs 60 seconds.
    auto detector = MakeResourceDetector(
        [](Options const& o) {
          return rest_internal::MakeDefaultRestClient(std::string{}, o);
        },
        std::make_unique<internal::LimitedTimeRetryPolicy<StatusTraits>>(
            window),
        std::make_unique<internal::ExponentialBackoffPolicy>(c.backoff,
                                                             c.backoff, 2.0),
        Options{});
    auto const start = std::chrono::steady_clock::now();
    EXPECT_THAT(detector->Detect().GetAttributes(), IsEmpty());
    // Without the cuts the transport's 30 s timeout or the 60 s back-off
    // would decide; the slack only absorbs a loaded machine.
    EXPECT_LT(MillisecondsSince(start), window.count() + 2000);
    EXPECT_THAT(server.requests(), Ge(c.min_requests));
    ExpectOneFailureRecord(log, "");
  }
}

// Off the platform the metadata host name does not resolve, and it will not
// within the window: that ends the detection at once. A refused connection
// may be a server that is still starting, so it is retried.
TEST_F(ResourceDetectorImplTest, UnresolvableHostIsFinalRefusedIsRetried) {
  // Lives outside the loop so that its endpoint stays valid while the second case connects to it.
  RefusingPort refusing;
  struct Case {
    std::string name;
    std::string host;
    // No server counts requests here and both cases return an empty resource, so the wording of
    // the logged status is what tells them apart. "Permanent error" means the loop broke off
    // early, "Retry policy exhausted" that the retries were used up.
    std::string detail;
  } const cases[] = {
      // The .invalid domain never resolves.
      {"unresolvable host", "metadata.invalid", "Permanent error"},
      {"refused connection", refusing.endpoint(), "Retry policy exhausted"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnvironment host("WENDAX_METADATA_HOST", c.host);
    ScopedLog log;
    auto detector = MakeCountingDetector(2);
    EXPECT_THAT(detector->Detect().GetAttributes(), IsEmpty());
    ExpectOneFailureRecord(log, c.detail);
  }
}

// A refused address fails the detection with its reason, shown escaped, and
// sends nothing: neither to the server it was meant for nor to the default.
TEST_F(ResourceDetectorImplTest, RefusedAddressFailsWithoutARequest) {
  // The expected details hold the escapes as visible characters, a backslash followed by r, n or
  // x1b, so a value with line breaks cannot forge extra log lines. Port 65536 is one past the
  // largest TCP port. In the scheme and option cases the host variable still names the running
  // server, so a count of zero there shows that nothing was sent.
  struct Case {
    std::string name;
    Env env;
    std::string option;
    std::string detail;
  } const cases[] = {
      {"control characters in the host",
       {{"WENDAX_METADATA_HOST", "h\r\n[Warning] x\x1b[31m"}},
       "",
       R"(WENDAX_METADATA_HOST="h\r\n[Warning] x\x1b[31m" is refused)"},
      {"port out of range",
       {{"WENDAX_METADATA_HOST", "127.0.0.1:65536"}},
       "",
       "WENDAX_METADATA_HOST=\"127.0.0.1:65536\" is refused"},
      {"scheme other than http",
       {{"WENDAX_METADATA_SCHEME", "ftp"}},
       "",
       "WENDAX_METADATA_SCHEME=\"ftp\" is refused"},
      {"option", {}, "-1", "MetadataHostOption=\"-1\" is refused"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::unique_ptr<ScopedEnvironment>> env;
    for (auto const& [name, value] : c.env) {
      env.push_back(std::make_unique<ScopedEnvironment>(name, value));
    }
    ScopedLog log;
    // The address is checked in the constructor, but a refusal surfaces only in Detect(), which
    // returns the stored status before it makes a client. The retry policy therefore plays no
    // part.
    auto detector = MakeDetector(
        std::make_unique<internal::LimitedErrorCountRetryPolicy<StatusTraits>>(
            3),
        Options{}.set<otel::MetadataHostOption>(c.option));
    EXPECT_THAT(detector->Detect().GetAttributes(), IsEmpty());
    ExpectOneFailureRecord(log, c.detail);
    EXPECT_EQ(server_.requests(), 0);
  }
}

TEST_F(ResourceDetectorImplTest, CachesAfterSuccess) {
  auto detector = MakeCountingDetector();
  auto const first = ToStrings(detector->Detect().GetAttributes());
  EXPECT_EQ(first,
            Expected({{"cloud.provider", "wdx"}, {"cloud.account.id", "p-1"}}));
  EXPECT_EQ(server_.requests(), 1);

  // Both inputs change, the environment and the server's answer. A second query would report web
  // hosting and "p-2", so equality with the first result proves that the cache was used.
  ScopedEnvironment web("WSH_SERVICE", "web");
  server_.SetReply(GoodMetadataReply(R"({"project": {"projectId": "p-2"}})"));
  EXPECT_EQ(ToStrings(detector->Detect().GetAttributes()), first);
  EXPECT_EQ(server_.requests(), 1);
}

TEST_F(ResourceDetectorImplTest, RetriesAfterFailure) {
  auto reply = GoodMetadataReply("");
  // A permanent failure, so the first detection costs exactly one request even though the policy
  // would allow more.
  reply.status = 404;
  server_.SetReply(reply);
  auto detector = MakeCountingDetector();
  EXPECT_THAT(detector->Detect().GetAttributes(), IsEmpty());
  EXPECT_EQ(server_.requests(), 1);

  server_.SetReply(GoodMetadataReply(R"({"project": {"projectId": "p-1"}})"));
  // The same detector is asked again. A failure leaves its cached attributes empty, so a process
  // that started before the server was ready can still get its resource later.
  EXPECT_EQ(ToStrings(detector->Detect().GetAttributes()),
            Expected({{"cloud.provider", "wdx"}, {"cloud.account.id", "p-1"}}));
  EXPECT_EQ(server_.requests(), 2);
}

// With the client's own tracing switched on, each back-off sleep is a span.
TEST_F(ResourceDetectorImplTest, TracedBackoff) {
  auto exporter =
      std::make_unique<opentelemetry::exporter::memory::InMemorySpanExporter>();
  // The span data has to be fetched now, because the exporter is moved into the processor below
  // and this handle is the way to reach the spans afterwards.
  auto spans = exporter->GetData();
  auto provider = std::make_shared<opentelemetry::sdk::trace::TracerProvider>(
      std::make_unique<opentelemetry::sdk::trace::SimpleSpanProcessor>(
          std::move(exporter)));
  // The tracer provider is global to the process. It is saved here and put back right after the
  // detection, so that later tests do not record into this exporter.
  auto const previous = opentelemetry::trace::Provider::GetTracerProvider();
  opentelemetry::trace::Provider::SetTracerProvider(
      opentelemetry::nostd::shared_ptr<opentelemetry::trace::TracerProvider>(
          provider));

  auto reply = GoodMetadataReply("");
  reply.status = 503;
  server_.SetReply(reply);
  // Tracing is switched on through the options, which the detector hands to its sleeper. The
  // simple processor exports a span as soon as it ends, so no flush is needed before reading them.
  auto detector = MakeDetector(
      std::make_unique<internal::LimitedErrorCountRetryPolicy<StatusTraits>>(2),
      Options{}.set<OpenTelemetryTracingOption>(true));
  detector->Detect();
  opentelemetry::trace::Provider::SetTracerProvider(previous);

  // Three failures, with a sleep after each of the two that may be retried.
  EXPECT_EQ(server_.requests(), 3);
  std::vector<std::string> names;
  for (auto const& span : spans->GetSpans()) {
    names.emplace_back(span->GetName());
  }
  // Exactly two spans are expected: the third failure ends the loop before another sleep, and the
  // requests themselves add none.
  EXPECT_THAT(names, ElementsAre("Backoff", "Backoff"));
}

}  // namespace
}  // namespace otel_internal
WENDAX_CLOUD_INLINE_NAMESPACE_END
}  // namespace cloud
}  // namespace wendax
