// Tests of the emulator's HTTP server over real sockets: answers, kept
// connections, slow or crowding clients and delayed answers.
#include "emulator/http_daemon.h"
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include "absl/strings/str_cat.h"

namespace wendax {
namespace cloud {
// Runs an HttpDaemon on a free loopback port and talks to it through raw TCP clients, so the
// expected text is what crosses the wire. Start() brings up a server with a handler, Echo unless a
// test passes its own; Client sends bytes and collects the answer until the server closes or a
// given text arrives. Reads give up by themselves, so an answer that does not come shows as
// missing text.
WENDAX_CLOUD_INLINE_NAMESPACE_BEGIN
namespace emulator {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Echoes the method, the decoded path and the parameter "b".
void Echo(HttpRequest const& req, HttpDaemon::Responder respond) {
  // An absent "b" or X-A leaves its place empty but keeps the space before it, so a bare GET of /a
  // gives "GET /a" and two spaces. The expectations below count on those spaces.
  respond(HttpResponse{200,
                       "text/plain",
                       {{"X-Seen", "yes"}},
                       absl::StrCat(req.method, " ", req.path, " ",
                                    req.Param("b"), " ", req.Header("x-a"))});
}

// Port 0 lets the system choose a free port, which clients read back through port(). A failed
// start throws, so no test goes on without a server.
std::unique_ptr<HttpDaemon> Start(HttpDaemonOptions options = {},
                                  HttpDaemon::Handler handler = Echo) {
  auto server = HttpDaemon::Start("127.0.0.1", 0, options, std::move(handler));
  if (!server) throw std::runtime_error(server.status().message());
  return *std::move(server);
}

// A client socket whose reads give up after 10 s.
class Client {
 public:
  explicit Client(int port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval tv{10, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    connected_ =
        ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  }
  ~Client() { ::close(fd_); }

  bool connected() const { return connected_; }
  // The result is ignored, since the server may refuse and close before everything is sent;
  // MSG_NOSIGNAL keeps that from ending the test with SIGPIPE.
  void Send(std::string const& data) {
    ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
  }
  // Everything until the server closes (or 10 s pass).
  std::string ReadAll() {
    std::string out;
    char buffer[4096];
    for (;;) {
      auto const n = ::recv(fd_, buffer, sizeof(buffer), 0);
      if (n <= 0) return out;
      out.append(buffer, static_cast<std::size_t>(n));
    }
  }
  // Until `text` has arrived (or 10 s pass).
  std::string ReadUntil(std::string const& text) {
    std::string out;
    char buffer[4096];
    for (;;) {
      // Looks through everything received so far, so a text split over two reads is still found;
      // bytes that came behind it are returned as well.
      if (out.find(text) != std::string::npos) return out;
      auto const n = ::recv(fd_, buffer, sizeof(buffer), 0);
      if (n <= 0) return out;
      out.append(buffer, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_;
  bool connected_ = false;
};

TEST(HttpDaemon, AnswersOrRefusesEachRequest) {
  // Some cases lie on both sides of a limit: a body of 65536 bytes is echoed while a declared
  // 65537 is refused with none of it sent, and 15000 filler bytes in the head pass where 20000 get
  // 431. In "get", %2F decodes to a slash, + in the query to a space, and X-A is found as "x-a".
  struct Case {
    char const* name;
    std::string request;
    // A prefix, so "HTTP/1.1 4" takes any 4xx and "" takes whatever comes, even nothing.
    std::string status_line;
    std::string body_end;  // "" to check the status only
  } const cases[] = {
      {"get",
       "GET /a%2Fb?b=x+y&c HTTP/1.1\r\nHost: e\r\nX-A: 1\r\nConnection: "
       "close\r\n\r\n",
       "HTTP/1.1 200 OK", "\r\n\r\nGET /a/b x y 1"},
      {"head", "HEAD /a HTTP/1.1\r\nHost: e\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 200 OK", "Content-Length: 9\r\n\r\n"},
      {"http/1.0 closes", "GET /a HTTP/1.0\r\n\r\n", "HTTP/1.", "GET /a  "},
      {"form body",
       "POST /a HTTP/1.1\r\nHost: e\r\nContent-Type: "
       "application/x-www-form-urlencoded"
       "\r\nContent-Length: 7\r\nConnection: close\r\n\r\nb=q%21r",
       "HTTP/1.1 200 OK", "POST /a q!r "},
      {"body at the limit",
       absl::StrCat("POST /a HTTP/1.1\r\nHost: e\r\nContent-Length: 65536\r\n"
                    "Connection: close\r\n\r\n",
                    std::string(65536, 'b')),
       "HTTP/1.1 200 OK", "POST /a  "},
      {"large body",
       "POST /a HTTP/1.1\r\nHost: e\r\nContent-Length: 65537\r\n\r\n",
       "HTTP/1.1 413 ", "Content Too Large\n"},
      {"chunked",
       "POST /a HTTP/1.1\r\nHost: e\r\nTransfer-Encoding: chunked\r\n\r\n",
       "HTTP/1.1 411 ", "Length Required\n"},
      // The parser closes the connection on a request line it cannot read
      // at all, without an answer.
      {"garbage", "hello\r\n\r\n", "", ""},
      {"bad header", "GET /a HTTP/1.1\r\nHost: e\r\nno colon\r\n\r\n",
       "HTTP/1.1 400 ", ""},
      {"head near the limit",
       absl::StrCat("GET /a HTTP/1.1\r\nHost: e\r\nX-Big: ",
                    std::string(15000, 'z'), "\r\n\r\n"),
       "HTTP/1.1 200 OK", "GET /a  "},
      {"huge head",
       absl::StrCat("GET /a HTTP/1.1\r\nHost: e\r\nX-Big: ",
                    std::string(20000, 'z'), "\r\n\r\n"),
       "HTTP/1.1 431 ", ""},
      // A space before the colon must not leave the body to be read as the
      // next request.
      {"space before the colon",
       "POST /a HTTP/1.1\r\nHost: e\r\nContent-Length : 36\r\n\r\n"
       "GET /smuggled HTTP/1.1\r\nHost: e\r\nX-A: 1\r\n\r\n",
       "HTTP/1.1 400 ", ""},
      {"contradictory lengths",
       "POST /a HTTP/1.1\r\nHost: e\r\nContent-Length: 3\r\nContent-Length: "
       "30\r\n\r\n"
       "abc",
       "HTTP/1.1 400 ", ""},
      {"length and chunks",
       "POST /a HTTP/1.1\r\nHost: e\r\nContent-Length: 3\r\nTransfer-Encoding: "
       "chunked"
       "\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       "HTTP/1.1 4", ""},
      {"nul in the path",
       std::string("GET /a") + '\0' + "b HTTP/1.1\r\nHost: e\r\n\r\n", "", ""},
      {"esc in the path", "GET /a\x1b[2Jb HTTP/1.1\r\nHost: e\r\n\r\n",
       "HTTP/1.1 400 ", ""},
  };
  HttpDaemonOptions options;
  // A connection that is not asked to close may be kept open, so a short limit ends its ReadAll()
  // well within the client's 10 s.
  options.io_timeout = std::chrono::seconds(1);
  auto server = Start(options);
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(server->port());
    ASSERT_TRUE(client.connected());
    client.Send(c.request);
    // The server closes after each, at once or when the second is up.
    auto const answer = client.ReadAll();
    EXPECT_THAT(answer, StartsWith(c.status_line));
    EXPECT_THAT(answer, EndsWith(c.body_end));
    // Echo repeats the path, so this word in an answer would mean that bytes behind a refused head
    // were handled as a request of their own.
    EXPECT_THAT(answer, Not(HasSubstr("smuggled")));
  }
}

TEST(HttpDaemon, KeepsTheConnectionForRequestsSentTogether) {
  auto server = Start();
  Client client(server->port());
  ASSERT_TRUE(client.connected());
  client.Send(
      "GET /1 HTTP/1.1\r\nHost: e\r\n\r\nGET /2 HTTP/1.1\r\nHost: e\r\n\r\n");
  auto const answers = client.ReadUntil("GET /2  ");
  // The first body runs straight into the second status line: the answers come in order on one
  // connection, with nothing between them.
  EXPECT_THAT(answers, HasSubstr("\r\n\r\nGET /1  HTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(answers, EndsWith("GET /2  "));
}

TEST(HttpDaemon, ClosesClientsThatTakeTooLongOrCrowdOthersOut) {
  HttpDaemonOptions options;
  options.io_timeout = std::chrono::seconds(1);
  // With room for two, first and second below fill the server and third is the one too many.
  options.max_connections = 2;
  options.workers = 1;
  auto server = Start(options);
  // Half a request: closed once its time is up, with nothing sent back.
  {
    Client slow(server->port());
    slow.Send("GET /a HTTP/1.1\r\nX-");
    EXPECT_EQ(slow.ReadAll(), "");
  }
  // Past the cap a new client waits until a connection that makes no
  // progress times out, then is answered.
  Client first(server->port());
  Client second(server->port());
  second.Send("GET /a HT");
  Client third(server->port());
  third.Send("GET /c HTTP/1.1\r\nHost: e\r\nConnection: close\r\n\r\n");
  EXPECT_THAT(third.ReadAll(), EndsWith("GET /c  "));
  EXPECT_EQ(first.ReadAll(), "");
  EXPECT_EQ(second.ReadAll(), "");
}

TEST(HttpDaemon, DelayedAnswersEndEarlyWhenCutOrStopped) {
  std::atomic<bool> cut{false};
  std::atomic<int> cuts{0};
  std::mutex mu;
  std::condition_variable cv;
  int handled = 0;
  // The handler needs the server that Start() has yet to return, so it goes through this pointer,
  // which must be set before the first client connects.
  HttpDaemon* self = nullptr;
  // Declared after all that the handler captures by reference, so it is destroyed before them.
  auto server =
      Start({}, [&](HttpRequest const& req, HttpDaemon::Responder respond) {
        {
          std::lock_guard<std::mutex> lk(mu);
          ++handled;
        }
        cv.notify_all();
        // /soon is due after 1 ms and ends with 200. Other paths wait 3600 s, far beyond the
        // client's 10 s, so a cut has to bring their answer.
        self->After(
            req.path == "/soon" ? std::chrono::milliseconds(1)
                                : std::chrono::milliseconds(3600 * 1000),
            [&] { return cut.load(); },
            [&cuts, respond = std::move(respond)](bool was_cut) {
              cuts += was_cut ? 1 : 0;
              respond(HttpResponse{was_cut ? 503 : 200, "text/plain", {}, ""});
            });
      });
  self = server.get();
  Client soon(server->port());
  soon.Send("GET /soon HTTP/1.1\r\nHost: e\r\nConnection: close\r\n\r\n");
  EXPECT_THAT(soon.ReadAll(), StartsWith("HTTP/1.1 200 "));
  Client late(server->port());
  late.Send("GET /late HTTP/1.1\r\nHost: e\r\nConnection: close\r\n\r\n");
  // Set without waiting for the handler: a flag raised before After() is called must cut the wait
  // just as one raised during it.
  cut = true;
  EXPECT_THAT(late.ReadAll(), StartsWith("HTTP/1.1 503 "));
  // Those still waiting when the server stops end as cut.
  cut = false;
  Client last(server->port());
  last.Send("GET /late HTTP/1.1\r\nHost: e\r\nConnection: close\r\n\r\n");
  {
    // Waits for the third request to reach the handler; stopping earlier could drop it unhandled
    // and leave the count of cuts at 1.
    std::unique_lock<std::mutex> lk(mu);
    cv.wait(lk, [&] { return handled == 3; });
  }
  server->Stop();
  // late and last were cut, soon was not. Reading the count right here demands that the callbacks
  // have run before Stop() returns.
  EXPECT_EQ(cuts.load(), 2);
}

TEST(HttpDaemon, AClientThatGivesUpOnADelayedAnswerFreesItsConnection) {
  HttpDaemonOptions options;
  options.max_connections = 1;
  HttpDaemon* self = nullptr;
  auto server = Start(
      options, [&](HttpRequest const& req, HttpDaemon::Responder respond) {
        if (req.path != "/late") return Echo(req, std::move(respond));
        self->After(
            std::chrono::hours(1), [] { return false; },
            [respond = std::move(respond)](bool) { respond(HttpResponse{}); });
      });
  self = server.get();
  {
    // Closed right after sending, without reading: the server has to notice that the client left
    // although its answer is an hour away.
    Client gone(server->port());
    gone.Send("GET /late HTTP/1.1\r\nHost: e\r\n\r\n");
  }
  Client next(server->port());
  next.Send("GET /next HTTP/1.1\r\nHost: e\r\nConnection: close\r\n\r\n");
  EXPECT_THAT(next.ReadAll(), EndsWith("GET /next  "));
}

}  // namespace
}  // namespace emulator
WENDAX_CLOUD_INLINE_NAMESPACE_END
}  // namespace cloud
}  // namespace wendax
