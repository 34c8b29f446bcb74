// A small HTTP/1.1 server for the emulator's metadata server and summary, on
// libmicrohttpd: one polling thread per worker (a few of them), strict
// request parsing, bounded connections, heads and bodies, and answers that
// may come later from any thread. A request whose answer is not ready is
// suspended, so that a delayed answer holds no thread.
//
//   auto server = HttpDaemon::Start("127.0.0.1", 0, {},
//       [](HttpRequest const& req, HttpDaemon::Responder respond) {
//         respond(HttpResponse{200, "text/plain", {}, "hello\n"});
//       });
#ifndef WENDAX_CLOUD_EMULATOR_HTTP_DAEMON_H_
#define WENDAX_CLOUD_EMULATOR_HTTP_DAEMON_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>
#include "wendax/cloud/status_or.h"
#include "wendax/cloud/version.h"

struct MHD_Connection;
struct MHD_Daemon;

namespace wendax {
namespace cloud {
WENDAX_CLOUD_INLINE_NAMESPACE_BEGIN
namespace emulator {

struct HttpRequest {
  std::string method;  // "GET"
  std::string target;  // as sent, without percent-decoding: "/a/b?x=y"
  std::string path;    // percent-decoded, without the query
  // Of the query, then of a form body; decoded.
  std::vector<std::pair<std::string, std::string>> params;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first header or parameter of that name ("" if none); header names
  // match in any case.
  std::string Header(std::string const& name) const;
  std::string Param(std::string const& name) const;
};

struct HttpResponse {
  int status = 200;
  std::string content_type = "text/plain";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

struct HttpDaemonOptions {
  // Connections open at once. Past it, new clients wait in the listen queue
  // until a connection closes (an idle one does once `io_timeout` passes).
  std::size_t max_connections = 8192;
  // How long a connection may stay without progress: sending a request,
  // idle between requests, or reading an answer. Rounded up to seconds.
  std::chrono::milliseconds io_timeout{10000};
  // The request line and headers together (a request whose head does not
  // fit gets 431), and a body (sent with its length; chunked bodies are
  // refused with 411, longer ones with 413).
  std::size_t max_head_bytes = 16384;
  std::size_t max_body_bytes = 65536;
  // Threads that poll the connections and run the handler; at most
  // `max_connections`.
  int workers = 4;
};

class HttpDaemon {
 public:
  // Answers one request; callable once, from any thread, at any time. An
  // answer for a client that has gone is dropped.
  using Responder = std::function<void(HttpResponse)>;
  using Handler = std::function<void(HttpRequest const&, Responder)>;

  // Listens on `host`:`port` (0: any free port) and serves until stopped.
  static StatusOr<std::unique_ptr<HttpDaemon>> Start(std::string const& host,
                                                     int port,
                                                     HttpDaemonOptions options,
                                                     Handler handler);
  ~HttpDaemon();

  HttpDaemon(HttpDaemon const&) = delete;
  HttpDaemon& operator=(HttpDaemon const&) = delete;

  int port() const { return port_; }

  // Connections open now.
  std::size_t connections() const { return open_.load(); }

  // Runs `fn(false)` once `delay` has passed, or `fn(true)` as soon as
  // `cut()` (checked every few milliseconds) holds or the server stops; one
  // thread runs every timer, so `fn` must be quick.
  void After(std::chrono::milliseconds delay, std::function<bool()> cut,
             std::function<void(bool cut)> fn);

  // Ends the delayed answers (as cut), closes every connection and waits
  // for the threads; idempotent.
  void Stop();

 private:
  struct Exchange;
  struct Timer;
  struct Callbacks;
  friend struct Callbacks;
  HttpDaemon(HttpDaemonOptions options, Handler handler);

  // Queues the answer of a request whose handler has responded, or suspends
  // the connection until it does; the libmicrohttpd result.
  int Answer(::MHD_Connection* connection,
             std::shared_ptr<Exchange> const& exchange);
  // Runs the timers and notices clients that leave while their answer is
  // delayed (a suspended connection is not polled).
  void Tick();

  HttpDaemonOptions const options_;
  Handler const handler_;
  ::MHD_Daemon* daemon_ = nullptr;
  int port_ = 0;
  std::atomic<std::size_t> open_{0};
  std::atomic<std::size_t> peak_{0};  // of `open_` since memory was returned

  std::mutex mu_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::vector<Timer> timers_;
  std::vector<std::shared_ptr<Exchange>> suspended_;
  std::thread ticker_;
};

}  // namespace emulator
WENDAX_CLOUD_INLINE_NAMESPACE_END
}  // namespace cloud
}  // namespace wendax

#endif  // WENDAX_CLOUD_EMULATOR_HTTP_DAEMON_H_
