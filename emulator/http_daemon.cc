// The emulator's HTTP server on libmicrohttpd: requests gathered whole,
// handed to the handler, and answered at once or after a suspension; one
// thread for the timers of delayed answers.
#include "emulator/http_daemon.h"
#include <malloc.h>
#include <microhttpd.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <algorithm>
#include <cstdint>
#include <optional>
#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "absl/strings/string_view.h"

namespace wendax {
namespace cloud {
WENDAX_CLOUD_INLINE_NAMESPACE_BEGIN
namespace emulator {
namespace {

using Clock = std::chrono::steady_clock;

// How often the timers and the clients of delayed answers are looked at.
auto constexpr kTick = std::chrono::milliseconds(20);

// Freed connection memory is handed back to the system once the open
// connections fall to half of a peak at least this high; the allocator would
// otherwise keep the memory of a crowd of abandoned connections for good.
std::size_t constexpr kTrimPeak = 64;

std::string PercentDecode(absl::string_view text, bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  auto hex = [](char h, int& v) {
    if (h >= '0' && h <= '9') return v = h - '0', true;
    h = absl::ascii_tolower(static_cast<unsigned char>(h));
    if (h >= 'a' && h <= 'f') return v = h - 'a' + 10, true;
    return false;
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto const c = text[i];
    int hi = 0;
    int lo = 0;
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
    case 411:
      return "Length Required";
    case 413:
      return "Content Too Large";
    default:
      return "Bad Request";
  }
}

void AddParams(absl::string_view text, HttpRequest& req) {
  for (absl::string_view kv : absl::StrSplit(text, '&', absl::SkipEmpty())) {
    auto const eq = kv.find('=');
    req.params.emplace_back(PercentDecode(kv.substr(0, eq), true),
                            eq == absl::string_view::npos
                                ? std::string{}
                                : PercentDecode(kv.substr(eq + 1), true));
  }
}

// Leaves the path and the query as sent: they are decoded here, once, and
// the target is kept for the request table.
std::size_t KeepEscapes(void*, MHD_Connection*, char* s) {
  return std::char_traits<char>::length(s);
}

}  // namespace

std::string HttpRequest::Header(std::string const& name) const {
  for (auto const& h : headers) {
    if (absl::EqualsIgnoreCase(h.first, name)) return h.second;
  }
  return {};
}

std::string HttpRequest::Param(std::string const& name) const {
  for (auto const& p : params) {
    if (p.first == name) return p.second;
  }
  return {};
}

// One request and its answer, shared by the connection and the responder:
// the answer may come from any thread, before or after the connection is
// suspended, or after the client has gone.
struct HttpDaemon::Exchange {
  std::mutex mu;
  MHD_Connection* connection = nullptr;
  int fd = -1;
  HttpRequest request;
  int refusal = 0;          // an HTTP status decided before the body
  bool dispatched = false;  // the handler has the request
  bool answered = false;    // the responder has been called
  bool suspended = false;
  bool gone = false;  // the client left while the answer was delayed
  bool done = false;  // the connection is finished with this request
  std::optional<HttpResponse> response;
};

struct HttpDaemon::Timer {
  Clock::time_point due;
  std::function<bool()> cut;
  std::function<void(bool)> fn;
};

struct HttpDaemon::Callbacks {
  static MHD_Result OnRequest(void* cls, MHD_Connection* connection,
                              char const* url, char const* method,
                              char const* version, char const* upload_data,
                              std::size_t* upload_data_size, void** state) {
    (void)version;
    auto& self = *static_cast<HttpDaemon*>(cls);
    auto* holder = static_cast<std::shared_ptr<Exchange>*>(*state);
    if (holder == nullptr) {
      // The head has arrived: take it, and refuse what cannot be served
      // before any body is read.
      auto exchange = std::make_shared<Exchange>();
      exchange->connection = connection;
      auto const* info = MHD_get_connection_info(
          connection, MHD_CONNECTION_INFO_CONNECTION_FD);
      if (info != nullptr) exchange->fd = info->connect_fd;
      Start(*exchange, connection, url, method, self.options_);
      *state = new std::shared_ptr<Exchange>(std::move(exchange));
      auto const& ex = **static_cast<std::shared_ptr<Exchange>*>(*state);
      if (ex.refusal == 0) return MHD_YES;
      return Queue(connection,
                   HttpResponse{ex.refusal,
                                "text/plain",
                                {},
                                absl::StrCat(Reason(ex.refusal), "\n")});
    }
    auto const& exchange = *holder;
    if (*upload_data_size != 0) {
      auto& body = exchange->request.body;
      if (body.size() + *upload_data_size > self.options_.max_body_bytes) {
        return MHD_NO;  // more than its length said; cannot happen
      }
      body.append(upload_data, *upload_data_size);
      *upload_data_size = 0;
      return MHD_YES;
    }
    if (!exchange->dispatched) {
      exchange->dispatched = true;
      auto& req = exchange->request;
      if (absl::StartsWithIgnoreCase(req.Header("Content-Type"),
                                     "application/x-www-form-urlencoded")) {
        AddParams(req.body, req);
      }
      self.handler_(req, [exchange](HttpResponse response) {
        std::lock_guard<std::mutex> lk(exchange->mu);
        if (exchange->answered || exchange->done) return;
        exchange->answered = true;
        exchange->response = std::move(response);
        if (exchange->suspended) {
          exchange->suspended = false;
          MHD_resume_connection(exchange->connection);
        }
      });
    }
    return static_cast<MHD_Result>(self.Answer(connection, exchange));
  }

  static void Start(Exchange& ex, MHD_Connection* connection, char const* url,
                    char const* method, HttpDaemonOptions const& options) {
    auto& req = ex.request;
    req.method = method;
    req.target = url;
    req.path = PercentDecode(url, false);
    std::string query;
    MHD_get_connection_values_n(
        connection, MHD_GET_ARGUMENT_KIND,
        [](void* cls, MHD_ValueKind, char const* key, std::size_t key_size,
           char const* value, std::size_t value_size) {
          auto& q = *static_cast<std::string*>(cls);
          if (!q.empty()) q.push_back('&');
          q.append(key, key_size);
          if (value != nullptr) q.append("=").append(value, value_size);
          return MHD_YES;
        },
        &query);
    if (!query.empty()) {
      absl::StrAppend(&req.target, "?", query);
      AddParams(query, req);
    }
    MHD_get_connection_values_n(
        connection, MHD_HEADER_KIND,
        [](void* cls, MHD_ValueKind, char const* key, std::size_t key_size,
           char const* value, std::size_t value_size) {
          static_cast<HttpRequest*>(cls)->headers.emplace_back(
              std::string(key, key_size), value == nullptr
                                              ? std::string{}
                                              : std::string(value, value_size));
          return MHD_YES;
        },
        &req);
    // Control characters have no place in a target; refused here rather
    // than shown to whoever reads the request table.
    if (std::any_of(req.target.begin(), req.target.end(), [](char c) {
          return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
        })) {
      ex.refusal = 400;
      return;
    }
    // Bodies come with their length only, and small. Two lengths that
    // differ leave the end of the body in doubt: refused, and the
    // connection closes with the refusal.
    if (!req.Header("Transfer-Encoding").empty()) {
      ex.refusal = 411;
      return;
    }
    std::string length_text;
    for (auto const& h : req.headers) {
      if (!absl::EqualsIgnoreCase(h.first, "Content-Length")) continue;
      if (!length_text.empty() && length_text != h.second) {
        ex.refusal = 400;
        return;
      }
      length_text = h.second;
    }
    std::uint64_t length = 0;
    if (absl::SimpleAtoi(length_text, &length) &&
        length > options.max_body_bytes) {
      ex.refusal = 413;
    }
  }

  static MHD_Result Queue(MHD_Connection* connection, HttpResponse const& r) {
    auto* response =
        MHD_create_response_from_buffer_copy(r.body.size(), r.body.data());
    if (response == nullptr) return MHD_NO;
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE,
                            r.content_type.c_str());
    for (auto const& h : r.headers) {
      MHD_add_response_header(response, h.first.c_str(), h.second.c_str());
    }
    auto const result = MHD_queue_response(
        connection, static_cast<unsigned int>(r.status), response);
    MHD_destroy_response(response);
    return result;
  }

  static void OnCompleted(void*, MHD_Connection*, void** state,
                          MHD_RequestTerminationCode) {
    auto* holder = static_cast<std::shared_ptr<Exchange>*>(*state);
    if (holder == nullptr) return;
    {
      std::lock_guard<std::mutex> lk((*holder)->mu);
      (*holder)->done = true;
    }
    delete holder;
    *state = nullptr;
  }

  static void OnConnection(void* cls, MHD_Connection*, void**,
                           MHD_ConnectionNotificationCode what) {
    auto& self = *static_cast<HttpDaemon*>(cls);
    if (what == MHD_CONNECTION_NOTIFY_STARTED) {
      auto const open = self.open_.fetch_add(1) + 1;
      auto peak = self.peak_.load();
      while (open > peak && !self.peak_.compare_exchange_weak(peak, open)) {
      }
      return;
    }
    auto const open = self.open_.fetch_sub(1) - 1;
    auto peak = self.peak_.load();
    if (peak >= kTrimPeak && open <= peak / 2 &&
        self.peak_.compare_exchange_strong(peak, open)) {
      malloc_trim(0);
    }
  }
};

HttpDaemon::HttpDaemon(HttpDaemonOptions options, Handler handler)
    : options_(options), handler_(std::move(handler)) {}

StatusOr<std::unique_ptr<HttpDaemon>> HttpDaemon::Start(
    std::string const& host, int port, HttpDaemonOptions options,
    Handler handler) {
  auto fail = [&](char const* what) {
    return Status(
        StatusCode::kUnavailable,
        absl::StrCat("cannot listen on ", host, ":", port, " (", what, ")"));
  };
  std::string name = host;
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
  getsockname(listen_fd, reinterpret_cast<sockaddr*>(&bound), &length);

  std::unique_ptr<HttpDaemon> self(new HttpDaemon(options, std::move(handler)));
  self->port_ = bound.ss_family == AF_INET6
                    ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                    : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  auto const workers = static_cast<unsigned int>(std::clamp<std::size_t>(
      static_cast<std::size_t>(std::max(1, options.workers)), 1,
      std::max<std::size_t>(1, options.max_connections)));
  auto const timeout_s = static_cast<unsigned int>(
      std::max<std::int64_t>(1, (options.io_timeout.count() + 999) / 1000));
  // The head is read into the connection's memory: a head that does not
  // fit is refused with 431.
  auto const memory = options.max_head_bytes;
  unsigned int flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL |
                       MHD_ALLOW_SUSPEND_RESUME;
  self->daemon_ = MHD_start_daemon(
      flags, 0, nullptr, nullptr, &Callbacks::OnRequest, self.get(),
      MHD_OPTION_LISTEN_SOCKET, static_cast<MHD_socket>(listen_fd),
      MHD_OPTION_THREAD_POOL_SIZE, workers, MHD_OPTION_CONNECTION_LIMIT,
      static_cast<unsigned int>(options.max_connections),
      MHD_OPTION_CONNECTION_TIMEOUT, timeout_s,
      MHD_OPTION_CONNECTION_MEMORY_LIMIT, static_cast<std::size_t>(memory),
      MHD_OPTION_CLIENT_DISCIPLINE_LVL, 2, MHD_OPTION_UNESCAPE_CALLBACK,
      &KeepEscapes, nullptr, MHD_OPTION_NOTIFY_COMPLETED,
      &Callbacks::OnCompleted, self.get(), MHD_OPTION_NOTIFY_CONNECTION,
      &Callbacks::OnConnection, self.get(), MHD_OPTION_END);
  if (self->daemon_ == nullptr) {
    ::close(listen_fd);
    return fail("cannot start the HTTP server");
  }
  self->ticker_ = std::thread([s = self.get()] { s->Tick(); });
  return self;
}

HttpDaemon::~HttpDaemon() { Stop(); }

int HttpDaemon::Answer(MHD_Connection* connection,
                       std::shared_ptr<Exchange> const& exchange) {
  std::lock_guard<std::mutex> lk(mu_);
  std::lock_guard<std::mutex> lk_exchange(exchange->mu);
  if (exchange->gone) return MHD_NO;
  if (!exchange->response && stopping_) {
    exchange->answered = true;
    exchange->response = HttpResponse{503, "text/plain", {}, "shutting down\n"};
  }
  if (exchange->response) {
    return Callbacks::Queue(connection, *exchange->response);
  }
  // Not ready: the connection leaves the polling until the responder (or a
  // client that leaves) resumes it.
  exchange->suspended = true;
  MHD_suspend_connection(connection);
  suspended_.push_back(exchange);
  wake_.notify_all();
  return MHD_YES;
}

void HttpDaemon::After(std::chrono::milliseconds delay,
                       std::function<bool()> cut,
                       std::function<void(bool)> fn) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (!stopping_) {
      timers_.push_back(
          Timer{Clock::now() + delay, std::move(cut), std::move(fn)});
      wake_.notify_all();
      return;
    }
  }
  fn(true);
}

void HttpDaemon::Tick() {
  std::unique_lock<std::mutex> lk(mu_);
  for (;;) {
    if (timers_.empty() && suspended_.empty()) {
      wake_.wait(lk, [&] {
        return stopping_ || !timers_.empty() || !suspended_.empty();
      });
    } else {
      wake_.wait_for(lk, kTick, [&] { return stopping_; });
    }
    if (stopping_) return;
    auto const now = Clock::now();
    auto it = std::partition(timers_.begin(), timers_.end(), [&](Timer& t) {
      return t.due > now && !(t.cut && t.cut());
    });
    std::vector<Timer> ready(std::make_move_iterator(it),
                             std::make_move_iterator(timers_.end()));
    timers_.erase(it, timers_.end());
    // Answers already given have resumed their connections.
    suspended_.erase(
        std::remove_if(suspended_.begin(), suspended_.end(),
                       [](std::shared_ptr<Exchange> const& ex) {
                         std::lock_guard<std::mutex> lk_exchange(ex->mu);
                         return !ex->suspended;
                       }),
        suspended_.end());
    std::vector<pollfd> fds;
    for (auto const& ex : suspended_) {
      fds.push_back(pollfd{ex->fd, POLLRDHUP, 0});
    }
    // A suspended connection cannot close while it is in the list, so its
    // descriptor is its own.
    if (!fds.empty() && ::poll(fds.data(), fds.size(), 0) > 0) {
      for (std::size_t i = 0; i != fds.size(); ++i) {
        if ((fds[i].revents & (POLLRDHUP | POLLHUP | POLLERR)) == 0) continue;
        auto& ex = *suspended_[i];
        std::lock_guard<std::mutex> lk_exchange(ex.mu);
        if (!ex.suspended) continue;
        // A client that left frees its connection at once, whatever its
        // answer is doing.
        ex.gone = true;
        ex.suspended = false;
        MHD_resume_connection(ex.connection);
      }
    }
    lk.unlock();
    auto const after = Clock::now();
    for (auto& t : ready) t.fn(t.due > after);
    lk.lock();
  }
}

void HttpDaemon::Stop() {
  std::vector<Timer> timers;
  std::vector<std::shared_ptr<Exchange>> suspended;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (daemon_ == nullptr || stopping_) return;
    stopping_ = true;
    timers.swap(timers_);
  }
  wake_.notify_all();
  ticker_.join();
  // Delayed answers end now, as cut; their connections resume with them.
  for (auto& t : timers) t.fn(true);
  {
    std::lock_guard<std::mutex> lk(mu_);
    suspended.swap(suspended_);
  }
  // Every connection must be resumed before the server stops; those whose
  // handler still holds the responder get a refusal.
  for (auto const& ex : suspended) {
    std::lock_guard<std::mutex> lk(ex->mu);
    if (!ex->suspended) continue;
    ex->answered = true;
    ex->response = HttpResponse{503, "text/plain", {}, "shutting down\n"};
    ex->suspended = false;
    MHD_resume_connection(ex->connection);
  }
  MHD_stop_daemon(daemon_);
  daemon_ = nullptr;
}

}  // namespace emulator
WENDAX_CLOUD_INLINE_NAMESPACE_END
}  // namespace cloud
}  // namespace wendax
