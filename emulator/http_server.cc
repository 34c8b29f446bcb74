// The emulator's HTTP server: an epoll loop over every connection, a few
// workers for the handler, and timers for answers that come later.
#include "emulator/http_server.h"
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <map>
#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "absl/strings/string_view.h"
#include "absl/strings/strip.h"

namespace wendax {
namespace cloud {
// Splits the work between a loop thread and workers. The loop accepts, reads bytes into a
// connection's buffer, cuts whole requests off its front in NextRequest() and posts the handler to
// a worker. The handler's responder puts the response into an inbox and wakes the loop, which
// finds the connection by its id and writes the answer. The inbox, the timers and the stop flag
// are shared between threads under one mutex. Stop() ends the loop first, then the timers, then
// the workers, so that work already queued still runs.
WENDAX_CLOUD_INLINE_NAMESPACE_BEGIN
namespace emulator {
namespace {

using Clock = std::chrono::steady_clock;

// How often the loop looks at deadlines and timers when nothing happens.
auto constexpr kTick = std::chrono::milliseconds(20);
// After running out of file descriptors with no connection to close, the
// loop stops accepting for this long instead of spinning.
auto constexpr kAcceptPause = std::chrono::milliseconds(100);

// Decodes in one pass, so %2541 gives %41 and not A. A % without two hex digits behind it is kept
// as it is, and + becomes a space where the caller asks for it: a+b%21 then gives "a b!".
std::string PercentDecode(absl::string_view text, bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto const c = text[i];
    int hi = 0;
    int lo = 0;
    auto hex = [](char h, int& v) {
      if (h >= '0' && h <= '9') return v = h - '0', true;
      h = absl::ascii_tolower(static_cast<unsigned char>(h));
      if (h >= 'a' && h <= 'f') return v = h - 'a' + 10, true;
      return false;
    };
    if (c == '%' && i + 2 < text.size() && hex(text[i + 1], hi) &&
        hex(text[i + 2], lo)) {
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

char const* Reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 409:
      return "Conflict";
    case 411:
      return "Length Required";
    case 413:
      return "Content Too Large";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 501:
      return "Not Implemented";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return status < 500 ? "Client Error" : "Server Error";
  }
}

// Splits before decoding, so an escaped & or = stays part of a name or value. "x=1&&c" adds x with
// 1 and c with an empty value. Repeated names are all kept, in order.
void AddParams(absl::string_view text, HttpRequest& req) {
  for (absl::string_view kv : absl::StrSplit(text, '&', absl::SkipEmpty())) {
    auto const eq = kv.find('=');
    req.params.emplace_back(PercentDecode(kv.substr(0, eq), true),
                            eq == absl::string_view::npos
                                ? std::string{}
                                : PercentDecode(kv.substr(eq + 1), true));
  }
}

// Parses "METHOD TARGET HTTP/1.x" and the header lines of `head` (without
// the blank line), and the length of the body that follows. Returns the HTTP
// status of a refusal, or 0.
int ParseHead(absl::string_view head, std::size_t max_body, HttpRequest& req,
              bool& keep_alive, std::size_t& body_length) {
  std::vector<absl::string_view> lines = absl::StrSplit(head, "\r\n");
  std::vector<absl::string_view> first =
      absl::StrSplit(lines[0], ' ', absl::SkipEmpty());
  if (first.size() != 3 || !absl::StartsWith(first[2], "HTTP/1.") ||
      first[1].empty() || first[1][0] != '/') {
    return 400;
  }
  req.method = std::string(first[0]);
  req.target = std::string(first[1]);
  for (std::size_t i = 1; i < lines.size(); ++i) {
    auto const colon = lines[i].find(':');
    if (colon == absl::string_view::npos || colon == 0) return 400;
    req.headers.emplace_back(
        std::string(lines[i].substr(0, colon)),
        std::string(absl::StripAsciiWhitespace(lines[i].substr(colon + 1))));
  }
  auto const connection = absl::AsciiStrToLower(req.Header("Connection"));
  // HTTP/1.1 keeps the connection unless told to close; other 1.x versions close it unless told to
  // keep it.
  keep_alive = first[2] == "HTTP/1.1" ? connection != "close"
                                      : connection == "keep-alive";
  // The path ends at the first ? of the raw target, before decoding: /a%3Fb has no query and its
  // path becomes /a?b. A + in the path stays a +.
  auto const question = req.target.find('?');
  req.path =
      PercentDecode(absl::string_view(req.target).substr(0, question), false);
  if (question != std::string::npos) {
    AddParams(absl::string_view(req.target).substr(question + 1), req);
  }
  // Bodies come with their length only, and small.
  if (!req.Header("Transfer-Encoding").empty()) return 411;
  std::uint64_t length = 0;
  auto const content_length = req.Header("Content-Length");
  // An absent or empty header counts as no body; text that is no number, or a number beyond 64
  // bits, is refused.
  if (!content_length.empty() && !absl::SimpleAtoi(content_length, &length)) {
    return 400;
  }
  if (length > max_body) return 413;
  body_length = static_cast<std::size_t>(length);
  return 0;
}

// The length comes from the caller and not from a body, since the answer to HEAD states the length
// of a body it leaves out.
std::string StatusHead(
    int status, std::string const& content_type,
    std::vector<std::pair<std::string, std::string>> const& headers,
    std::size_t length, bool close) {
  auto head = absl::StrCat("HTTP/1.1 ", status, " ", Reason(status),
                           "\r\nContent-Type: ", content_type,
                           "\r\nContent-Length: ", length, "\r\n");
  for (auto const& h : headers)
    absl::StrAppend(&head, h.first, ": ", h.second, "\r\n");
  absl::StrAppend(&head, "Connection: ", close ? "close" : "keep-alive",
                  "\r\n\r\n");
  return head;
}

}  // namespace

std::string HttpRequest::Header(std::string const& name) const {
  for (auto const& h : headers) {
    if (absl::EqualsIgnoreCase(h.first, name)) return h.second;
  }
  return {};
}

// Names must match exactly. Query parameters are added before those of a form body, so for a name
// in both the query's value is returned.
std::string HttpRequest::Param(std::string const& name) const {
  for (auto const& p : params) {
    if (p.first == name) return p.second;
  }
  return {};
}

// Owns the sockets; every member but the inbox and the timers belongs to the
// loop's thread.
class HttpServer::Loop {
 public:
  Loop(HttpServer& server, HttpServerOptions options, Handler handler,
       int listen_fd, int epoll_fd, int wake_fd)
      : server_(server),
        options_(options),
        handler_(std::move(handler)),
        listen_fd_(listen_fd),
        epoll_fd_(epoll_fd),
        wake_fd_(wake_fd) {}

  // The wake and epoll descriptors stay open until here, since workers finishing their tasks after
  // the loop has ended may still call Wake().
  ~Loop() {
    CloseAll();
    ::close(wake_fd_);
    ::close(epoll_fd_);
  }

  void Run() {
    std::vector<epoll_event> events(256);
    while (!stop_.load()) {
      // The wait is bounded by the tick because nothing wakes the loop when a timer falls due, a
      // cut condition turns true or a deadline passes. On a failed wait n is -1 and the round goes
      // on without events.
      auto const n =
          epoll_wait(epoll_fd_, events.data(), static_cast<int>(events.size()),
                     static_cast<int>(kTick.count()));
      for (int i = 0; i < n; ++i) {
        auto const id = events[i].data.u64;
        auto const what = events[i].events;
        if (id == kListenId) {
          Accept();
        } else if (id == kWakeId) {
          // Reading resets the counter; left alone, it would end each later wait at once.
          std::uint64_t count;
          (void)!::read(wake_fd_, &count, sizeof(count));
        } else {
          OnEvent(id, what);
        }
      }
      TakeDeliveries();
      RunTimers(false);
      auto const now = Clock::now();
      if (now >= next_expiry_) Expire(now);
      if (accept_paused_ && now >= accept_resume_) ResumeAccept();
    }
    CloseAll();
  }

  void Stop() {
    {
      // The flag changes under the mutex so that AddTimer() either sees it or has its timer in the
      // list before RunTimers(true) empties that.
      std::lock_guard<std::mutex> lk(mu_);
      stop_.store(true);
    }
    Wake();
  }

  // Takes an id and not a connection, which may be gone by the time the loop reads the inbox.
  void Deliver(std::uint64_t id, HttpResponse response) {
    {
      std::lock_guard<std::mutex> lk(mu_);
      inbox_.push_back(Delivery{id, std::move(response)});
    }
    Wake();
  }

  void AddTimer(Clock::time_point due, std::function<bool()> cut,
                std::function<void(bool)> fn) {
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (!stop_.load()) {
        timers_.push_back(Timer{due, std::move(cut), std::move(fn)});
        // Emptied by hand, because a moved-from std::function need not be empty and the test below
        // decides by it. That call is made outside the lock, since fn may lead to Deliver(), which
        // takes the same mutex.
        fn = nullptr;
      }
    }
    // Once stopping, a timer ends at once; those added before are ended by
    // the server's Stop().
    if (fn) return fn(true);
    Wake();
  }

  // Hands every timer to the workers, as cut unless due.
  void RunTimers(bool all) {
    std::vector<Timer> ready;
    {
      std::lock_guard<std::mutex> lk(mu_);
      auto const now = Clock::now();
      // Waiting timers go to the front and finished ones to the back. A condition is asked while
      // its timer is not yet due, and under the mutex, so it must be quick and must not deliver a
      // response or add a timer.
      auto it = std::partition(timers_.begin(), timers_.end(), [&](Timer& t) {
        return !all && t.due > now && !(t.cut && t.cut());
      });
      std::move(it, timers_.end(), std::back_inserter(ready));
      timers_.erase(it, timers_.end());
    }
    auto const now = Clock::now();
    for (auto& t : ready) {
      // A timer picked for being due has its time at or before this later reading, so it gets
      // false; one an hour ahead, picked by its condition or by Stop(), gets true.
      auto const cut = t.due > now;
      server_.Post([fn = std::move(t.fn), cut] { fn(cut); });
    }
  }

 private:
  // Start() registers the two descriptors under plain 0 and 1, and connections count from 2; all
  // three places must agree.
  static constexpr std::uint64_t kListenId = 0;
  static constexpr std::uint64_t kWakeId = 1;

  // A connection goes from reading to busy when a request is whole, to writing when its response
  // arrives, and back to reading if it is kept. A refusal skips busy. One request per connection
  // is in work at a time, so answers keep the order of the requests.
  enum class State { kReading, kBusy, kWriting };
  struct Conn {
    int fd;
    State state = State::kReading;
    std::string in;
    std::string out_head;
    std::string out_body;
    std::size_t written = 0;
    bool close_after = false;
    bool head_only = false;
    bool continued = false;  // "100 Continue" sent for the current request
    // Set on accepting, on starting an answer and on finishing one. Arriving bytes do not move it,
    // so a request has to be whole in time however steadily it trickles in. It is ignored while
    // busy.
    Clock::time_point deadline;
  };
  struct Delivery {
    std::uint64_t id;
    HttpResponse response;
  };
  struct Timer {
    Clock::time_point due;
    std::function<bool()> cut;
    std::function<void(bool)> fn;
  };

  // Runs at the end of Run() and again on destruction; the emptied map and the -1 make the second
  // call do nothing.
  void CloseAll() {
    for (auto& kv : conns_) ::close(kv.second.fd);
    conns_.clear();
    if (listen_fd_ >= 0) ::close(listen_fd_);
    listen_fd_ = -1;
  }

  void Wake() {
    std::uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof(one));
  }

  // The epoll set is level-triggered, so EPOLLIN left on while busy would wake the loop again and
  // again for input it does not read yet. The state must be set before this call.
  void Watch(std::uint64_t id, Conn const& c) {
    epoll_event ev{};
    ev.data.u64 = id;
    // While its answer is prepared, a connection is only watched for the
    // client going away.
    ev.events = EPOLLRDHUP;
    if (c.state == State::kReading) ev.events = EPOLLIN;
    if (c.state == State::kWriting) ev.events = EPOLLOUT;
    epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, c.fd, &ev);
  }

  void Close(std::map<std::uint64_t, Conn>::iterator it) {
    ::close(it->second.fd);  // also leaves the epoll set
    conns_.erase(it);
  }

  // Closes the oldest connection that is not being answered.
  bool CloseOldestWaiting() {
    // Ids grow with each accept, so the first match in the map is the oldest. Idle kept
    // connections and half-read requests both count as waiting.
    for (auto it = conns_.begin(); it != conns_.end(); ++it) {
      if (it->second.state == State::kReading) {
        Close(it);
        return true;
      }
    }
    return false;
  }

  void PauseAccept() {
    // Clients still queued keep the socket readable, so it has to leave the epoll set or the wait
    // would return at once.
    epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, listen_fd_, nullptr);
    accept_paused_ = true;
    accept_resume_ = Clock::now() + kAcceptPause;
  }

  void ResumeAccept() {
    epoll_event ev{};
    ev.data.u64 = kListenId;
    ev.events = EPOLLIN;
    epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, listen_fd_, &ev);
    accept_paused_ = false;
  }

  void Accept() {
    for (;;) {
      auto const fd =
          accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS ||
            errno == ENOMEM) {
          if (CloseOldestWaiting()) continue;
          return PauseAccept();
        }
        return;  // EAGAIN: all taken
      }
      // Past the bound the oldest waiting client makes room; when every
      // connection is being answered, the new one is refused.
      if (conns_.size() >= options_.max_connections && !CloseOldestWaiting()) {
        ::close(fd);
        continue;
      }
      int one = 1;
      // Head and body go out in separate sends; without this the body could wait until the client
      // has acknowledged the head.
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
      auto const id = next_id_++;
      epoll_event ev{};
      ev.data.u64 = id;
      ev.events = EPOLLIN;
      if (epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev) != 0) {
        ::close(fd);
        continue;
      }
      Conn c;
      c.fd = fd;
      c.deadline = Clock::now() + options_.io_timeout;
      conns_.emplace(id, std::move(c));
    }
  }

  void OnEvent(std::uint64_t id, std::uint32_t what) {
    auto it = conns_.find(id);
    // It may have been closed earlier in the same round, by Accept() making room for instance. Ids
    // are not reused, so a leftover event cannot hit a newer connection that got the same
    // descriptor.
    if (it == conns_.end()) return;
    auto& c = it->second;
    // A client that went away frees its connection at once, whatever its
    // answer is doing (a delayed one among them).
    if (what & (EPOLLHUP | EPOLLERR)) return Close(it);
    if (c.state == State::kBusy && (what & EPOLLRDHUP)) return Close(it);
    if (c.state == State::kReading && (what & EPOLLIN)) {
      char buffer[4096];
      for (;;) {
        auto const n = ::recv(c.fd, buffer, sizeof(buffer), 0);
        if (n > 0) {
          c.in.append(buffer, static_cast<std::size_t>(n));
          // The largest request allowed fits in this many bytes, so with more in hand
          // NextRequest() can either start it or refuse it. The rest stays in the socket, and
          // epoll reports it once the connection is reading again.
          if (c.in.size() >
              options_.max_head_bytes + 4 + options_.max_body_bytes) {
            break;
          }
          continue;
        }
        if (n == 0) return Close(it);
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        return Close(it);
      }
      return NextRequest(it);
    }
    if (c.state == State::kWriting && (what & EPOLLOUT)) return Write(it);
  }

  // Starts on the request at the front of the input, if it is whole.
  void NextRequest(std::map<std::uint64_t, Conn>::iterator it) {
    auto& c = it->second;
    auto const end = c.in.find("\r\n\r\n");
    if (end == std::string::npos) {
      if (c.in.size() > options_.max_head_bytes) {
        return Refuse(it, 431);
      }
      return;
    }
    if (end > options_.max_head_bytes) return Refuse(it, 431);
    // Shared because the posted std::function must be copyable. It lives as long as the task, so a
    // handler that answers later has to copy what it needs.
    auto req = std::make_shared<HttpRequest>();
    bool keep_alive = false;
    std::size_t body_length = 0;
    auto const refusal =
        ParseHead(absl::string_view(c.in).substr(0, end),
                  options_.max_body_bytes, *req, keep_alive, body_length);
    if (refusal != 0) return Refuse(it, refusal);
    if (c.in.size() < end + 4 + body_length) {
      // More to come; a client that asks waits for leave to send it.
      if (!c.continued &&
          absl::EqualsIgnoreCase(req->Header("Expect"), "100-continue")) {
        c.continued = true;
        static constexpr char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
        (void)!::send(c.fd, kContinue, sizeof(kContinue) - 1, MSG_NOSIGNAL);
      }
      return;
    }
    c.continued = false;
    req->body = c.in.substr(end + 4, body_length);
    // Takes one request off the front and leaves what follows it. A head of 44 bytes with a
    // Content-Length of 3 has its body at 48, and 51 bytes go.
    c.in.erase(0, end + 4 + body_length);
    if (absl::StartsWithIgnoreCase(req->Header("Content-Type"),
                                   "application/x-www-form-urlencoded")) {
      AddParams(req->body, *req);
    }
    c.close_after = !keep_alive;
    c.head_only = req->method == "HEAD";
    c.state = State::kBusy;
    Watch(it->first, c);
    auto* loop = this;
    // The id names the connection and not the request, so a responder is to be called once.
    // Without a call the connection stays busy, with no deadline, until the client leaves or the
    // server stops.
    auto const id = it->first;
    server_.Post([loop, id, req, handler = &handler_] {
      (*handler)(*req, [loop, id](HttpResponse response) {
        loop->Deliver(id, std::move(response));
      });
    });
  }

  void Refuse(std::map<std::uint64_t, Conn>::iterator it, int status) {
    auto& c = it->second;
    // After a refusal the end of the request may be unknown, so what follows cannot be read as
    // another one.
    c.close_after = true;
    c.head_only = false;
    c.in.clear();
    Respond(it,
            HttpResponse{
                status, "text/plain", {}, absl::StrCat(Reason(status), "\n")});
  }

  void Respond(std::map<std::uint64_t, Conn>::iterator it, HttpResponse r) {
    auto& c = it->second;
    c.out_head = StatusHead(r.status, r.content_type, r.headers, r.body.size(),
                            c.close_after);
    c.out_body = c.head_only ? std::string{} : std::move(r.body);
    c.written = 0;
    c.state = State::kWriting;
    c.deadline = Clock::now() + options_.io_timeout;
    Watch(it->first, c);
    Write(it);
  }

  void Write(std::map<std::uint64_t, Conn>::iterator it) {
    auto& c = it->second;
    auto const total = c.out_head.size() + c.out_body.size();
    while (c.written < total) {
      // Head and body are sent as one run of bytes: with a head of 100, a body of 50 and 120
      // written, the next send starts at 20 in the body with 30 left. On a full socket written
      // keeps the place until EPOLLOUT.
      auto const in_head = c.written < c.out_head.size();
      auto const* data =
          in_head ? c.out_head.data() + c.written
                  : c.out_body.data() + (c.written - c.out_head.size());
      auto const size =
          in_head ? c.out_head.size() - c.written : total - c.written;
      auto const n = ::send(c.fd, data, size, MSG_NOSIGNAL);
      if (n > 0) {
        c.written += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      return Close(it);
    }
    if (c.close_after) return Close(it);
    c.out_head.clear();
    c.out_body = std::string{};
    c.state = State::kReading;
    c.deadline = Clock::now() + options_.io_timeout;
    Watch(it->first, c);
    // Input already in the buffer raises no event of its own, so it has to be looked at here.
    NextRequest(it);  // a request sent behind the last one
  }

  void TakeDeliveries() {
    std::vector<Delivery> inbox;
    {
      std::lock_guard<std::mutex> lk(mu_);
      inbox.swap(inbox_);
    }
    for (auto& d : inbox) {
      auto it = conns_.find(d.id);
      // The client may have gone meanwhile.
      if (it == conns_.end() || it->second.state != State::kBusy) continue;
      Respond(it, std::move(d.response));
    }
  }

  void Expire(Clock::time_point now) {
    // Sweeps are at least 100 ms apart (5 times 20), so a connection can outlive its deadline by
    // about that much.
    next_expiry_ = now + 5 * kTick;
    for (auto it = conns_.begin(); it != conns_.end();) {
      auto next = std::next(it);
      if (it->second.state != State::kBusy && it->second.deadline <= now) {
        Close(it);
      }
      it = next;
    }
  }

  HttpServer& server_;
  HttpServerOptions const options_;
  // With more than one worker it can run on several threads at once, so it has to be thread-safe.
  Handler const handler_;
  int listen_fd_;
  int const epoll_fd_;
  int const wake_fd_;
  std::atomic<bool> stop_{false};
  std::map<std::uint64_t, Conn> conns_;  // by age: ids only grow
  std::uint64_t next_id_ = 2;
  bool accept_paused_ = false;
  Clock::time_point accept_resume_;
  Clock::time_point next_expiry_;

  std::mutex mu_;
  std::vector<Delivery> inbox_;
  std::vector<Timer> timers_;
};

StatusOr<std::unique_ptr<HttpServer>> HttpServer::Start(
    std::string const& host, int port, HttpServerOptions options,
    Handler handler) {
  auto fail = [&](char const* what) {
    return Status(
        StatusCode::kUnavailable,
        absl::StrCat("cannot listen on ", host, ":", port, " (", what, ")"));
  };
  std::string name = host;
  // Takes the brackets off an IPv6 address such as [::1], which getaddrinfo expects without them.
  if (name.size() > 2 && name.front() == '[' && name.back() == ']') {
    name = name.substr(1, name.size() - 2);
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (getaddrinfo(name.c_str(), std::to_string(port).c_str(), &hints, &found) !=
          0 ||
      found == nullptr) {
    return fail("unknown address");
  }
  int listen_fd = -1;
  for (auto* ai = found; ai != nullptr && listen_fd < 0; ai = ai->ai_next) {
    listen_fd =
        ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                 ai->ai_protocol);
    if (listen_fd < 0) continue;
    int one = 1;
    setsockopt(listen_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    if (::bind(listen_fd, ai->ai_addr, ai->ai_addrlen) != 0 ||
        ::listen(listen_fd, 4096) != 0) {
      ::close(listen_fd);
      listen_fd = -1;
    }
  }
  freeaddrinfo(found);
  if (listen_fd < 0) return fail("bind");
  sockaddr_storage bound{};
  socklen_t length = sizeof(bound);
  // With port 0 the kernel has chosen one, so the real number is read back.
  getsockname(listen_fd, reinterpret_cast<sockaddr*>(&bound), &length);
  auto const bound_port =
      bound.ss_family == AF_INET6
          ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
          : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);

  auto const epoll_fd = epoll_create1(EPOLL_CLOEXEC);
  auto const wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (epoll_fd < 0 || wake_fd < 0) {
    ::close(listen_fd);
    if (epoll_fd >= 0) ::close(epoll_fd);
    if (wake_fd >= 0) ::close(wake_fd);
    return fail("epoll");
  }
  std::unique_ptr<HttpServer> self(new HttpServer);
  self->port_ = bound_port;
  self->loop_ = std::make_unique<Loop>(*self, options, std::move(handler),
                                       listen_fd, epoll_fd, wake_fd);
  for (auto const& [fd, id] : {std::make_pair(listen_fd, std::uint64_t{0}),
                               std::make_pair(wake_fd, std::uint64_t{1})}) {
    epoll_event ev{};
    ev.data.u64 = id;
    ev.events = EPOLLIN;
    epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &ev);
  }
  // Zero or a negative number still gives one worker. Threads start last, since they use what is
  // set up above, and hold a raw pointer that stays valid when the unique_ptr moves.
  for (int i = 0; i < std::max(1, options.workers); ++i) {
    self->workers_.emplace_back([s = self.get()] { s->Work(); });
  }
  self->loop_thread_ = std::thread([s = self.get()] { s->loop_->Run(); });
  return self;
}

HttpServer::~HttpServer() { Stop(); }

// fn runs on a worker, with true if cut, or on the caller's own thread when the server is already
// stopping.
void HttpServer::After(std::chrono::milliseconds delay,
                       std::function<bool()> cut,
                       std::function<void(bool)> fn) {
  loop_->AddTimer(Clock::now() + delay, std::move(cut), std::move(fn));
}

void HttpServer::Stop() {
  // A second call does nothing, so the destructor may follow an explicit Stop(). Calling it from a
  // handler would make a worker join itself.
  if (!loop_thread_.joinable()) return;
  loop_->Stop();
  loop_thread_.join();
  // Delayed answers end now; their clients are gone with the connections.
  loop_->RunTimers(true);
  {
    // Set after the last timers are posted, and under the mutex so that a worker between its check
    // and its wait cannot miss the notice.
    std::lock_guard<std::mutex> lk(mu_);
    stopping_ = true;
  }
  work_.notify_all();
  for (auto& w : workers_) w.join();
  workers_.clear();
}

void HttpServer::Post(std::function<void()> task) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    tasks_.push_back(std::move(task));
  }
  work_.notify_one();
}

void HttpServer::Work() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock<std::mutex> lk(mu_);
      work_.wait(lk, [&] { return stopping_ || !tasks_.empty(); });
      // Leaves when the queue is empty and not as soon as stopping is set, so the delayed answers
      // posted by Stop() still run.
      if (tasks_.empty()) return;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    task();
  }
}

}  // namespace emulator
WENDAX_CLOUD_INLINE_NAMESPACE_END
}  // namespace cloud
}  // namespace wendax
