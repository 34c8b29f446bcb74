// A small HTTP/1.1 server for the emulator's metadata server and summary,
// built to stay responsive whatever its clients do: one thread waits on every
// connection at once and reads each request whole before a worker sees it,
// so that idle, half-sent or slow clients hold no thread, only a bounded
// number of connections and a deadline each; answers may come later from any
// thread (a delayed answer holds no thread either).
//
//   auto server = HttpServer::Start("127.0.0.1", 0, {},
//       [](HttpRequest const& req, HttpServer::Responder respond) {
//         respond(HttpResponse{200, "text/plain", {}, "hello\n"});
//       });
#ifndef WENDAX_CLOUD_EMULATOR_HTTP_SERVER_H_
#define WENDAX_CLOUD_EMULATOR_HTTP_SERVER_H_

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>
#include "wendax/cloud/status_or.h"
#include "wendax/cloud/version.h"

namespace wendax {
namespace cloud {
WENDAX_CLOUD_INLINE_NAMESPACE_BEGIN
namespace emulator {

struct HttpRequest {
  std::string method;  // "GET"
  std::string target;  // as sent: "/a/b?x=y"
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

struct HttpServerOptions {
  // Connections open at once; a new one closes the oldest that is not being
  // answered, so a crowd of idle clients cannot lock others out.
  std::size_t max_connections = 8192;
  // How long a client may take to send a request (or stay idle between
  // requests) and to read an answer.
  std::chrono::milliseconds io_timeout{10000};
  // The request line and headers together, and a body (sent with its
  // length; chunked bodies are refused).
  std::size_t max_head_bytes = 16384;
  std::size_t max_body_bytes = 65536;
  // Threads that run the handler.
  int workers = 4;
};

class HttpServer {
 public:
  // Answers one request; callable once, from any thread, at any time.
  using Responder = std::function<void(HttpResponse)>;
  using Handler = std::function<void(HttpRequest const&, Responder)>;

  // Listens on `host`:`port` (0: any free port) and serves until stopped.
  static StatusOr<std::unique_ptr<HttpServer>> Start(std::string const& host,
                                                     int port,
                                                     HttpServerOptions options,
                                                     Handler handler);
  ~HttpServer();

  HttpServer(HttpServer const&) = delete;
  HttpServer& operator=(HttpServer const&) = delete;

  int port() const { return port_; }

  // Runs `fn(false)` on a worker once `delay` has passed, or `fn(true)` as
  // soon as `cut()` (checked every few milliseconds) holds or the server
  // stops; a delayed answer waits this way without a thread.
  void After(std::chrono::milliseconds delay, std::function<bool()> cut,
             std::function<void(bool cut)> fn);

  // Closes every connection and waits for the threads; idempotent.
  void Stop();

 private:
  class Loop;
  HttpServer() = default;

  void Post(std::function<void()> task);
  void Work();

  std::unique_ptr<Loop> loop_;
  std::thread loop_thread_;
  std::mutex mu_;
  std::condition_variable work_;
  std::deque<std::function<void()>> tasks_;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
  int port_ = 0;
};

}  // namespace emulator
WENDAX_CLOUD_INLINE_NAMESPACE_END
}  // namespace cloud
}  // namespace wendax

#endif  // WENDAX_CLOUD_EMULATOR_HTTP_SERVER_H_
