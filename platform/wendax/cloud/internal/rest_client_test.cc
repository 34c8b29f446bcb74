// Tests of the REST client against an HTTP server on loopback: requests,
// headers, proxies and failures.
#include "wendax/cloud/internal/rest_client.h"
#include <gmock/gmock.h>
#include <httplib.h>
#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>
#include "absl/strings/ascii.h"
#include "wendax/cloud/internal/rest_options.h"
#include "wendax/cloud/testing_util/recording_proxy.h"
#include "wendax/cloud/testing_util/refusing_port.h"
#include "wendax/cloud/testing_util/scoped_environment.h"
#include "wendax/cloud/testing_util/status_matchers.h"

namespace wendax {
namespace cloud {
// Drives the REST client through real HTTP exchanges on loopback and checks both ends: what the
// caller gets back, and what the server or a recording proxy saw. The fixture starts a fresh
// server for each test; its handlers run on the server's threads and leave their observations in
// members guarded by a mutex or held in an atomic, which the test thread reads after the call. A
// reply with an error code still counts as a completed call, and AsStatus() turns it into a
// Status, while a transport failure is the StatusOr's own error. Tests without the fixture cover
// failures before a reply and the building of URLs.
WENDAX_CLOUD_INLINE_NAMESPACE_BEGIN
namespace rest_internal {
namespace {

using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::Pair;
using ::testing::UnorderedElementsAre;
using ::wendax::cloud::testing_util::IsOkAndHolds;
using ::wendax::cloud::testing_util::RecordingProxy;
using ::wendax::cloud::testing_util::RefusingPort;
using ::wendax::cloud::testing_util::ScopedEnvironment;
using ::wendax::cloud::testing_util::ScopedProxyEnvironment;
using ::wendax::cloud::testing_util::StatusIs;

// What the server saw of the last request to /echo.
struct SeenRequest {
  // The path and query as they arrived, still percent-encoded, so that a test can check the
  // encoding itself and the order of parameters.
  std::string target;
  // Decoded, and sorted by name because it is a multimap; the order of sending shows only in
  // target.
  std::multimap<std::string, std::string> params;
  // Lookups in this type ignore the case of header names.
  httplib::Headers headers;
};

// An HTTP server on a free loopback port, serving on its own thread.
class TestServer {
 public:
  // The shared future is taken from slow_gate_, so slow_gate_ must stay declared before
  // release_slow_: members are initialized in the order of their declaration.
  TestServer() : release_slow_(slow_gate_.get_future().share()) {
    server_.Get("/echo", [this](httplib::Request const& req,
                                httplib::Response& res) {
      {
        // Handlers run on the server's own threads. The entry is stored before the reply goes out,
        // so once Get() has returned a reply, seen() already includes its request.
        std::lock_guard<std::mutex> lk(mu_);
        seen_.push_back(
            {req.target, {req.params.begin(), req.params.end()}, req.headers});
      }
      res.set_header("X-Custom-Header", "Custom Value");
      // In httplib set_header() adds an entry and does not replace an earlier one, so both values
      // are sent.
      res.set_header("X-Repeated", "a");
      res.set_header("X-Repeated", "b");
      res.set_content("hello world", "text/plain");
    });
    server_.Get("/missing",
                [](httplib::Request const&, httplib::Response& res) {
                  res.status = 404;
                  res.set_content("no such thing", "text/plain");
                });
    server_.Get(R"(/status/(\d+))", [](httplib::Request const& req,
                                       httplib::Response& res) {
      // The route matches digits alone, so stoi() always has a number to parse. The same number
      // goes into the body, which lets a test tell one reply from another.
      res.status = std::stoi(req.matches[1]);
      res.set_content("status " + std::string(req.matches[1]), "text/plain");
    });
    server_.Get("/redirect",
                [](httplib::Request const&, httplib::Response& res) {
                  // The target is /echo because that handler records its requests: a client that
                  // followed the redirect would leave a trace in seen().
                  res.set_redirect("/echo", 302);
                });
    server_.Get(R"(/big/(\d+))",
                [](httplib::Request const& req, httplib::Response& res) {
                  res.set_content(std::string(std::stoul(req.matches[1]), 'b'),
                                  "application/octet-stream");
                });
    // A body without a length that goes on until the client hangs up (or,
    // should the client never stop reading, until kEndlessCap bytes).
    server_.Get("/endless",
                [this](httplib::Request const&, httplib::Response& res) {
                  res.set_chunked_content_provider(
                      "application/octet-stream",
                      [this](std::size_t, httplib::DataSink& sink) {
                        std::string const chunk(64 * 1024, 'e');
                        // The write fails once the client has closed the connection. Checking the
                        // cap first bounds the total over all requests to this server, not the
                        // size of one reply.
                        if (endless_sent_ >= kEndlessCap ||
                            !sink.write(chunk.data(), chunk.size())) {
                          sink.done();
                          return false;
                        }
                        // Counted after a successful write, so a chunk that the client's hang-up
                        // refused is left out.
                        endless_sent_ += chunk.size();
                        return true;
                      });
                });
    // Answers only once the test lets it, so a client timeout is certain.
    server_.Get("/slow",
                [this](httplib::Request const&, httplib::Response& res) {
                  // Blocks this server thread until the destructor opens the gate. A shared future
                  // lets several such requests wait at once.
                  release_slow_.wait();
                  res.set_content("late", "text/plain");
                });
    // Binding here, before the thread starts, makes the port known to endpoint() as soon as the
    // constructor returns.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // Without this wait a short test could reach stop() before the thread has begun to listen.
    server_.wait_until_ready();
  }

  ~TestServer() {
    // The gate must open before the server stops: a /slow handler still waiting would keep the
    // server's threads from finishing, and join() would then hang.
    slow_gate_.set_value();
    server_.stop();
    thread_.join();
  }

  int port() const { return port_; }
  std::string endpoint() const {
    return "http://127.0.0.1:" + std::to_string(port_);
  }
  // Returns a copy made under the lock, so callers can inspect it while handlers go on recording.
  std::vector<SeenRequest> seen() {
    std::lock_guard<std::mutex> lk(mu_);
    return seen_;
  }
  std::size_t endless_sent() const { return endless_sent_; }

  // Tests compare endless_sent() with half of this, 128 MiB. That leaves room above the client's
  // default limit of 64 MiB for data already in socket buffers, yet is far below what a client
  // that never stopped would take.
  static constexpr std::size_t kEndlessCap = 256 * 1024 * 1024;

 private:
  httplib::Server server_;
  std::promise<void> slow_gate_;
  std::shared_future<void> release_slow_;
  std::mutex mu_;
  std::vector<SeenRequest> seen_;
  // Atomic because a handler may still be writing while the test thread reads the count.
  std::atomic<std::size_t> endless_sent_{0};
  int port_ = 0;
  std::thread thread_;
};

// GoogleTest builds a new fixture for each test, so seen() starts empty and endless_sent() at
// zero. Cases looped over inside one test share a server, and its records add up.
class RestClientTest : public ::testing::Test {
 protected:
  // A proxy configured on the machine must not intercept loopback calls.
  ScopedEnvironment no_proxy_{"no_proxy", "*"};
  // libcurl looks up this variable in both spellings, so both are set.
  ScopedEnvironment no_proxy_upper_{"NO_PROXY", "*"};
  TestServer server_;
};

// Takes the payload out of the response, so it yields the body once; the status code and headers
// stay readable. A read error, or a body above 1 MiB, is recorded as a test failure and gives an
// empty string, so the test goes on.
std::string Body(RestResponse& response) {
  auto body = ReadAll(std::move(response).ExtractPayload(), 1 << 20);
  EXPECT_TRUE(body.ok()) << body.status();
  return body.ok() ? *body : std::string();
}

TEST_F(RestClientTest, ReturnsStatusLowerCaseHeadersAndBody) {
  auto client = MakeDefaultRestClient(server_.endpoint(), {});
  RestContext context;
  auto response = client->Get(context, RestRequest("/echo"));
  ASSERT_TRUE(response.ok()) << response.status();
  auto& r = **response;
  EXPECT_EQ(r.StatusCode(), 200);
  EXPECT_FALSE(IsHttpError(r));
  auto const headers = r.Headers();
  EXPECT_THAT(headers, Contains(Pair("x-custom-header", "Custom Value")));
  EXPECT_THAT(headers, Contains(Pair("content-type", "text/plain")));
  EXPECT_THAT(headers, Contains(Pair("content-length", "11")));
  auto repeated = headers.equal_range("x-repeated");
  // Copies the two entries into a container of their own, so that the matcher can demand exactly
  // these values and no third one.
  RestResponseHeaders const repeated_only(repeated.first, repeated.second);
  // The test server keeps no order among repeated headers.
  EXPECT_THAT(repeated_only, UnorderedElementsAre(Pair("x-repeated", "a"),
                                                  Pair("x-repeated", "b")));
  // Contains() checks just the named headers; this loop also covers those that httplib adds by
  // itself.
  for (auto const& h : headers) {
    EXPECT_EQ(h.first, absl::AsciiStrToLower(h.first));
  }
  EXPECT_EQ(Body(r), "hello world");
  // Works although Body() has already taken the payload: AsStatus() returns OK for a 2xx code
  // before it looks at the body.
  EXPECT_THAT(AsStatus(std::move(r)), StatusIs(StatusCode::kOk));
}

TEST_F(RestClientTest, SendsEncodedQueryParametersAndHeaders) {
  auto client = MakeDefaultRestClient(server_.endpoint(), {});
  RestContext context;
  // The chained calls return an rvalue reference to the temporary. Plain auto moves it into a new
  // object; auto&& would be left dangling.
  auto request = RestRequest("/echo")
                     .AddQueryParameter("recursive", "true")
                     .AddQueryParameter("q", "a b&c=d/\xC3\xA9?#%+")
                     .AddQueryParameter("empty", "")
                     .AddQueryParameter("r", "1")
                     .AddQueryParameter("r", "2")
                     .AddHeader("metadata-flavor", "Wendax")
                     .AddHeader("X-Mixed-Case", "Value With Spaces")
                     .AddHeader("x-empty", "");
  auto response = client->Get(context, request);
  ASSERT_TRUE(response.ok()) << response.status();
  EXPECT_EQ((*response)->StatusCode(), 200);

  auto seen = server_.seen();
  ASSERT_EQ(seen.size(), 1U);
  // A space becomes %20 and a plus sign %2B, so neither can be mistaken for the other when the
  // server decodes. The accented letter is two UTF-8 bytes, each encoded separately. Parameters
  // keep the order in which they were added, the repeated "r" included.
  EXPECT_EQ(seen[0].target,
            "/echo?recursive=true&q=a%20b%26c%3Dd%2F%C3%A9%3F%23%25%2B"
            "&empty=&r=1&r=2");
  // The order differs from the target because the multimap sorts by name; equal names keep their
  // order of arrival.
  EXPECT_THAT(
      seen[0].params,
      ElementsAre(Pair("empty", ""), Pair("q", "a b&c=d/\xC3\xA9?#%+"),
                  Pair("r", "1"), Pair("r", "2"), Pair("recursive", "true")));
  auto const& h = seen[0].headers;
  EXPECT_EQ(h.count("metadata-flavor"), 1U);
  EXPECT_EQ(h.find("metadata-flavor")->second, "Wendax");
  EXPECT_EQ(h.count("x-mixed-case"), 1U);
  EXPECT_EQ(h.find("x-mixed-case")->second, "Value With Spaces");
  // libcurl drops a header given as a name and colon with nothing after it unless it is written in
  // a special form, so the count matters here as much as the empty value.
  EXPECT_EQ(h.count("x-empty"), 1U);
  EXPECT_EQ(h.find("x-empty")->second, "");
  EXPECT_THAT(h.find("user-agent")->second, HasSubstr("wendax-cloud-cpp/"));
}

TEST_F(RestClientTest, NotFoundIsAnHttpErrorResponse) {
  auto client = MakeDefaultRestClient(server_.endpoint(), {});
  RestContext context;
  auto response = client->Get(context, RestRequest("/missing"));
  ASSERT_TRUE(response.ok()) << response.status();
  EXPECT_EQ((*response)->StatusCode(), 404);
  EXPECT_TRUE(IsHttpError(**response));
  // The non-empty body becomes the message; the text "HTTP status code 404" would appear only if
  // the body were empty.
  EXPECT_THAT(AsStatus(std::move(**response)),
              StatusIs(StatusCode::kNotFound, "no such thing"));
}

TEST_F(RestClientTest, ErrorStatusesFromTheServerMapToCanonicalCodes) {
  struct Case {
    int http;
    StatusCode expected;
  } const cases[] = {
      {400, StatusCode::kInvalidArgument},
      {401, StatusCode::kUnauthenticated},
      {403, StatusCode::kPermissionDenied},
      {429, StatusCode::kResourceExhausted},
      {500, StatusCode::kInternal},
      {503, StatusCode::kUnavailable},
      {504, StatusCode::kDeadlineExceeded},
  };
  auto client = MakeDefaultRestClient(server_.endpoint(), {});
  for (auto const& c : cases) {
    SCOPED_TRACE("HTTP " + std::to_string(c.http));
    RestContext context;
    auto response =
        client->Get(context, RestRequest("/status/" + std::to_string(c.http)));
    ASSERT_TRUE(response.ok()) << response.status();
    EXPECT_EQ((*response)->StatusCode(), c.http);
    // The message repeats the requested code, which shows that it came from this case's own reply.
    EXPECT_THAT(AsStatus(std::move(**response)),
                StatusIs(c.expected, "status " + std::to_string(c.http)));
  }
}

TEST_F(RestClientTest, DoesNotFollowRedirects) {
  auto client = MakeDefaultRestClient(server_.endpoint(), {});
  RestContext context;
  auto response = client->Get(context, RestRequest("/redirect"));
  ASSERT_TRUE(response.ok()) << response.status();
  EXPECT_EQ((*response)->StatusCode(), 302);
  // IsHttpError() accepts 2xx codes alone, so an unfollowed redirect counts as an error too.
  EXPECT_TRUE(IsHttpError(**response));
  EXPECT_THAT((*response)->Headers(), Contains(Pair("location", "/echo")));
  EXPECT_TRUE(server_.seen().empty());
}

TEST_F(RestClientTest, SlowServerIsDeadlineExceeded) {
  struct Case {
    std::string name;
    Options client_options;
    Options context_options;
  };
  auto const short_timeout = std::chrono::milliseconds(200);
  std::vector<Case> cases;
  cases.push_back({"client option",
                   Options{}.set<RestTimeoutOption>(short_timeout), Options{}});
  cases.push_back({"context option overrides the client's",
                   Options{}.set<RestTimeoutOption>(std::chrono::minutes(5)),
                   Options{}.set<RestTimeoutOption>(short_timeout)});
  // A cancellable call keeps its timeouts.
  cases.push_back({"cancellable call",
                   Options{}.set<RestTimeoutOption>(short_timeout),
                   Options{}.set<RestCancelledOption>([] { return false; })});
  // Each case leaves its /slow handler blocked until the fixture is destroyed, and so ties up one
  // server thread; keep the number of cases small.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = MakeDefaultRestClient(server_.endpoint(), c.client_options);
    RestContext context(c.context_options);
    auto const start = std::chrono::steady_clock::now();
    auto response = client->Get(context, RestRequest("/slow"));
    auto const elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_THAT(response,
                StatusIs(StatusCode::kDeadlineExceeded, HasSubstr("/slow")));
    // The server never answers in time: only the configured timeout can have
    // ended the call, well before the 30 s default.
    EXPECT_LT(elapsed, std::chrono::seconds(10));
  }
}

// A caller that gives up ends its call waiting on a silent server soon
// after, long before the call's timeout.
TEST_F(RestClientTest, CancelledCallEndsSoonAfterItsCallerGivesUp) {
  auto client = MakeDefaultRestClient(
      server_.endpoint(),
      Options{}.set<RestTimeoutOption>(std::chrono::minutes(5)));
  // Declared before the context, whose callback holds a reference to it.
  std::atomic<int> polls{0};
  // Gives up on its third look, once the request waits on the server.
  RestContext context(
      Options{}.set<RestCancelledOption>([&polls] { return ++polls >= 3; }));
  auto const start = std::chrono::steady_clock::now();
  auto response = client->Get(context, RestRequest("/slow"));
  EXPECT_THAT(response,
              StatusIs(StatusCode::kCancelled, HasSubstr("was cancelled")));
  // With a poll every 100 ms the third look comes after a few tenths of a second. The bound is
  // generous for slow machines but far below the five-minute timeout, so a call ended by that
  // timeout would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  // Exactly three: the callback must not be asked again after it has answered true.
  EXPECT_EQ(polls.load(), 3);
}

// RestNoProxyOption sends a call straight to the server whatever proxy the
// environment names. Without it the same environment routes the call through
// the proxy, which shows that the environment does take effect here.
// libcurl reads only the lower-case "http_proxy" for http URLs, so
// "HTTP_PROXY" is no case here.
TEST_F(RestClientTest, NoProxyOptionBypassesTheEnvironmentsProxy) {
  auto const no_proxy = Options{}.set<RestNoProxyOption>(true);
  struct Case {
    std::string name;
    std::string variable;
    Options client_options;
    Options context_options;
    // True if the request should reach the server itself, false if it should end at the proxy.
    bool direct;
  } const cases[] = {
      {"http_proxy", "http_proxy", {}, {}, false},
      {"http_proxy, client option", "http_proxy", no_proxy, {}, true},
      {"http_proxy, context option", "http_proxy", {}, no_proxy, true},
      {"http_proxy, context overrides the client's option", "http_proxy",
       no_proxy, Options{}.set<RestNoProxyOption>(false), false},
      {"all_proxy", "all_proxy", {}, {}, false},
      {"all_proxy, client option", "all_proxy", no_proxy, {}, true},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingProxy proxy;
    // Set before the client is created, so the result does not depend on whether the environment
    // is read at creation or at the call.
    ScopedProxyEnvironment env(proxy.url(), {c.variable});
    // The server outlives the cases, so its count is compared with the value before the call. The
    // first case leaves it at 0, the next two raise it to 1 and 2, and the fourth, proxied again,
    // must leave it at 2.
    auto const seen_before = server_.seen().size();
    auto client = MakeDefaultRestClient(server_.endpoint(), c.client_options);
    RestContext context(c.context_options);
    auto response = client->Get(context, RestRequest("/echo"));
    ASSERT_TRUE(response.ok()) << response.status();
    if (c.direct) {
      EXPECT_EQ((*response)->StatusCode(), 200);
      EXPECT_EQ(Body(**response), "hello world");
      EXPECT_EQ(server_.seen().size(), seen_before + 1);
      EXPECT_THAT(proxy.requests(), IsEmpty());
    } else {
      // This code comes from the proxy, which does not pass the request on; the server's own /echo
      // answers 200.
      EXPECT_EQ((*response)->StatusCode(), 502);
      EXPECT_EQ(server_.seen().size(), seen_before);
      // A plain http request to a proxy names the full URL in its request line, not just the path.
      EXPECT_THAT(proxy.requests(),
                  ElementsAre("GET " + server_.endpoint() + "/echo"));
    }
  }
}

TEST(RestClient, ConnectionRefusedIsUnavailable) {
  // These tests do not use the fixture, so they must set this themselves; a proxy would answer in
  // place of the refused connection.
  ScopedEnvironment no_proxy("no_proxy", "*");
  RefusingPort port;
  auto client = MakeDefaultRestClient("http://" + port.endpoint(), {});
  RestContext context;
  auto response = client->Get(
      context, RestRequest("/path").AddQueryParameter("token", "secret-value"));
  // The error names the path to help find the call, but must leave out the query, since parameters
  // can carry credentials and messages end up in logs.
  EXPECT_THAT(response,
              StatusIs(StatusCode::kUnavailable,
                       AllOf(HasSubstr("/path"), Not(HasSubstr("secret")))));
}

TEST(RestClient, UnresolvableHostIsUnavailableAndToldApart) {
  ScopedEnvironment no_proxy("no_proxy", "*");
  // The .invalid domain never resolves.
  auto client = MakeDefaultRestClient(
      "http://no-such-host.invalid",
      Options{}.set<RestConnectTimeoutOption>(std::chrono::seconds(10)));
  RestContext context;
  auto response = client->Get(context, RestRequest("/"));
  EXPECT_THAT(response, StatusIs(StatusCode::kUnavailable));
  // Both failures in this test have the code kUnavailable, so this predicate is what tells them
  // apart.
  EXPECT_TRUE(IsHostNotResolved(response.status()));

  // A refused connection is a different matter: the host exists.
  RefusingPort port;
  client = MakeDefaultRestClient("http://" + port.endpoint(), {});
  response = client->Get(context, RestRequest("/"));
  EXPECT_THAT(response, StatusIs(StatusCode::kUnavailable));
  EXPECT_FALSE(IsHostNotResolved(response.status()));
  // The code alone must not be enough: a status without further detail is not taken for a failed
  // name lookup.
  EXPECT_FALSE(IsHostNotResolved(Status(StatusCode::kUnavailable, "x")));
}

TEST(RestClient, RefusesUnsupportedSchemesAndMalformedHeaders) {
  // The values of the header cases contain "secret", so that the check below can prove that an
  // error message does not quote them. A line break would otherwise end the header early and let
  // the rest of the value pass as a header of its own.
  struct Case {
    std::string name;
    std::string endpoint;
    RestRequest request;
  } const cases[] = {
      {"file scheme", "", RestRequest("file:///etc/hostname")},
      {"line break in value", "http://127.0.0.1:1",
       RestRequest("/").AddHeader("authorization", "secret\r\nX-Evil: 1")},
      {"line break in name", "http://127.0.0.1:1",
       RestRequest("/").AddHeader("x-a\nx-b", "secret")},
      {"space in name", "http://127.0.0.1:1",
       RestRequest("/").AddHeader("x a", "secret")},
      {"colon in name", "http://127.0.0.1:1",
       RestRequest("/").AddHeader("x-a: b", "secret")},
      {"empty name", "http://127.0.0.1:1",
       RestRequest("/").AddHeader("", "secret")},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = MakeDefaultRestClient(c.endpoint, {});
    RestContext context;
    // kInvalidArgument shows that the request was refused for its form; a failed connection
    // attempt would give kUnavailable.
    EXPECT_THAT(
        client->Get(context, c.request),
        StatusIs(StatusCode::kInvalidArgument, Not(HasSubstr("secret"))));
  }
}

TEST_F(RestClientTest, ReadAllRefusesBodiesAboveTheLimit) {
  auto client = MakeDefaultRestClient(server_.endpoint(), {});
  // Fetches the body anew each time because ReadAll() consumes its payload. The payload is
  // returned on its own and must stay readable after the response and context are gone.
  auto get_big = [&] {
    RestContext context;
    auto response = client->Get(context, RestRequest("/big/100000"));
    EXPECT_TRUE(response.ok()) << response.status();
    return std::move(**response).ExtractPayload();
  };
  // The limit is inclusive. ReadAll() asks for up to one byte more than the limit: here 100001, of
  // which 100000 arrive, so the body passes. With 99999 it can read 100000 bytes, which is over
  // the limit, and fails.
  EXPECT_THAT(ReadAll(get_big(), 100000),
              IsOkAndHolds(std::string(100000, 'b')));
  EXPECT_THAT(ReadAll(get_big(), 99999),
              StatusIs(StatusCode::kResourceExhausted));
}

// The body limit is enforced while reading: an announced length above it
// fails before the body is read, and a body of unknown length fails as soon
// as it passes the limit, however long the server would go on.
TEST_F(RestClientTest, StopsReadingAtTheBodyLimit) {
  auto const limit = Options{}.set<RestMaxResponseBytesOption>(100000);
  struct Case {
    std::string name;
    std::string path;
    Options client_options;
    Options context_options;
    std::size_t expected_limit;  // 0: the body is accepted
  } const cases[] = {
      {"length at the limit", "/big/100000", {}, limit, 0},
      {"length above the limit", "/big/100001", {}, limit, 100000},
      {"client option", "/big/100001", limit, {}, 100000},
      {"context option overrides the client's", "/big/100001",
       Options{}.set<RestMaxResponseBytesOption>(1 << 20), limit, 100000},
      {"endless body", "/endless", {}, limit, 100000},
      {"endless body, default limit",
       "/endless",
       {},
       {},
       kDefaultRestMaxResponseBytes},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    // In the case with both options the client's 1048576 bytes would admit the body of 100001, so
    // a failure proves that the context's limit was the one applied.
    auto client = MakeDefaultRestClient(server_.endpoint(), c.client_options);
    RestContext context(c.context_options);
    auto response = client->Get(context, RestRequest(c.path));
    if (c.expected_limit == 0) {
      ASSERT_TRUE(response.ok()) << response.status();
      EXPECT_EQ(Body(**response).size(), 100000);
      continue;
    }
    // Get() itself fails, so the caller never receives a partial body. The number in the message
    // shows which limit was in force, 67108864 in the default case.
    EXPECT_THAT(response,
                StatusIs(StatusCode::kResourceExhausted,
                         AllOf(HasSubstr(c.path),
                               HasSubstr("larger than the limit of " +
                                         std::to_string(c.expected_limit) +
                                         " bytes"))));
  }
  // The server saw the client hang up long before its own cap.
  EXPECT_LT(server_.endless_sent(), TestServer::kEndlessCap / 2);
}

TEST_F(RestClientTest, EmptyEndpointWithFullUrlPath) {
  // With an empty endpoint the request's path has to be the complete URL, and query parameters are
  // still appended to it.
  auto client = MakeDefaultRestClient("", {});
  RestContext context;
  auto response =
      client->Get(context, RestRequest(server_.endpoint() + "/echo")
                               .AddQueryParameter("recursive", "true"));
  ASSERT_TRUE(response.ok()) << response.status();
  EXPECT_EQ((*response)->StatusCode(), 200);
  auto seen = server_.seen();
  ASSERT_EQ(seen.size(), 1U);
  EXPECT_EQ(seen[0].target, "/echo?recursive=true");
}

TEST_F(RestClientTest, UsableFromSeveralThreads) {
  auto shared = MakeDefaultRestClient(server_.endpoint(), {});
  std::vector<std::future<int>> results;
  for (int i = 0; i != 4; ++i) {
    // Each task creates a client, but the even ones call through it and the odd ones through the
    // shared client, so both ways run at once. Capturing locals by reference relies on the futures
    // being waited for before this scope ends.
    results.push_back(std::async(std::launch::async, [&, i] {
      // Half the threads make their own client, to race the library set-up.
      auto own = MakeDefaultRestClient(server_.endpoint(), {});
      auto& client = i % 2 == 0 ? *own : *shared;
      RestContext context;
      auto response = client.Get(context, RestRequest("/echo"));
      // A failed call becomes -1, so it shows up as a mismatch on the test thread.
      return response.ok() ? (*response)->StatusCode() : -1;
    }));
  }
  // get() waits for each task, so the count below is read after the four requests have been
  // recorded.
  for (auto& r : results) EXPECT_EQ(r.get(), 200);
  EXPECT_EQ(server_.seen().size(), 4U);
}

TEST(BuildUrl, JoinsEndpointPathAndQuery) {
  // The cases fix the joining rules: one slash between endpoint and path, whichever side supplies
  // it; no slash added for an empty path; and "&" in place of "?" when the path already has a
  // query. Letters, digits and "-._~" stay as they are, while other bytes, even those that are not
  // valid UTF-8, become a percent sign and two upper-case hex digits, as \xFF becomes %FF.
  struct Case {
    std::string endpoint;
    RestRequest request;
    std::string expected;
  } const cases[] = {
      {"http://h:1", RestRequest("/p"), "http://h:1/p"},
      {"http://h:1/", RestRequest("/p"), "http://h:1/p"},
      {"http://h:1", RestRequest("p"), "http://h:1/p"},
      {"http://h:1/v1/", RestRequest("p/q"), "http://h:1/v1/p/q"},
      {"http://h:1", RestRequest(), "http://h:1"},
      {"", RestRequest("http://h:1/p"), "http://h:1/p"},
      {"", RestRequest("http://h/p").AddQueryParameter("a", "1"),
       "http://h/p?a=1"},
      {"http://h", RestRequest("/p?x=1").AddQueryParameter("y", "2"),
       "http://h/p?x=1&y=2"},
      {"http://h", RestRequest("/p").AddQueryParameter("k y", "v/w"),
       "http://h/p?k%20y=v%2Fw"},
      {"http://h",
       RestRequest("/p").AddQueryParameter("u", "AZaz09-._~\x01\xFF"),
       "http://h/p?u=AZaz09-._~%01%FF"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.endpoint + " + " + c.request.path());
    EXPECT_EQ(BuildUrl(c.endpoint, c.request), c.expected);
  }
}

}  // namespace
}  // namespace rest_internal
WENDAX_CLOUD_INLINE_NAMESPACE_END
}  // namespace cloud
}  // namespace wendax
