// The libcurl-based REST client: requests, proxies, time limits and errors as
// statuses.
#include "wendax/cloud/internal/rest_client.h"
#include <curl/curl.h>
#include <chrono>
#include <cstddef>
#include <functional>
#include <iterator>
#include <limits>
#include <memory>
#include <utility>
#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/string_view.h"
#include "wendax/cloud/internal/quoted.h"
#include "wendax/cloud/internal/rest_options.h"

namespace wendax {
namespace cloud {
WENDAX_CLOUD_INLINE_NAMESPACE_BEGIN
namespace rest_internal {
namespace {

// The error reason that marks a host name that did not resolve.
constexpr char kHostNotResolvedReason[] = "HOST_NOT_RESOLVED";
constexpr char kErrorDomain[] = "rest_internal";

// libcurl must be initialised once per process, before any other call and
// without racing another thread; a function-local static gives both. It is
// never cleaned up, as clients may be used until the process ends.
CURLcode GlobalInit() {
  static CURLcode const kResult = curl_global_init(CURL_GLOBAL_DEFAULT);
  return kResult;
}

std::string const& UserAgent() {
  static auto const* const kUserAgent = new std::string(
      absl::StrCat("wendax-cloud-cpp/", WENDAX_CLOUD_VERSION_MAJOR, ".",
                   WENDAX_CLOUD_VERSION_MINOR));
  return *kUserAgent;
}

bool IsUnreserved(unsigned char c) {
  return absl::ascii_isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

void AppendPercentEncoded(std::string& out, absl::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : s) {
    if (IsUnreserved(c)) {
      out.push_back(static_cast<char>(c));
      continue;
    }
    out.push_back('%');
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0xF]);
  }
}

// How often a cancellable transfer looks whether its caller gave up.
constexpr int kCancelPollMs = 100;

// Runs the transfer of `h` to its end, as curl_easy_perform() does, but
// wakes at least every kCancelPollMs to ask `cancelled`: a transfer waiting
// on a silent server then ends soon after its caller gives up
// (CURLE_ABORTED_BY_CALLBACK), not at its timeout.
CURLcode PerformCancellable(CURL* h, std::function<bool()> const& cancelled) {
  struct MultiDeleter {
    void operator()(CURLM* m) const { curl_multi_cleanup(m); }
  };
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!multi || curl_multi_add_handle(multi.get(), h) != CURLM_OK) {
    return CURLE_OUT_OF_MEMORY;
  }
  CURLcode result = CURLE_OK;
  for (int running = 1; running != 0;) {
    if (curl_multi_perform(multi.get(), &running) != CURLM_OK) {
      result = CURLE_FAILED_INIT;
      break;
    }
    if (running == 0) break;
    if (cancelled()) {
      result = CURLE_ABORTED_BY_CALLBACK;
      break;
    }
    if (curl_multi_poll(multi.get(), nullptr, 0, kCancelPollMs, nullptr) !=
        CURLM_OK) {
      result = CURLE_FAILED_INIT;
      break;
    }
  }
  if (result == CURLE_OK) {
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi.get(), &left)) {
      if (message->msg == CURLMSG_DONE) result = message->data.result;
    }
  }
  curl_multi_remove_handle(multi.get(), h);
  return result;
}

// The call's timeout if it sets one, else the client's, else the default.
// An absent option reads as zero, which libcurl would take as "wait forever";
// so only positive values count.
template <typename TimeoutOption>
std::chrono::milliseconds Timeout(Options const& call, Options const& client,
                                  std::chrono::milliseconds fallback) {
  auto const from_call = call.get<TimeoutOption>();
  if (from_call.count() > 0) return from_call;
  auto const from_client = client.get<TimeoutOption>();
  if (from_client.count() > 0) return from_client;
  return fallback;
}

// The call's body limit if it sets one, else the client's, else the default.
std::size_t MaxResponseBytes(Options const& call, Options const& client) {
  auto const from_call = call.get<RestMaxResponseBytesOption>();
  if (from_call > 0) return from_call;
  auto const from_client = client.get<RestMaxResponseBytesOption>();
  if (from_client > 0) return from_client;
  return kDefaultRestMaxResponseBytes;
}

// Whether to bypass proxies: the call's setting if it has one, else the
// client's.
bool NoProxy(Options const& call, Options const& client) {
  if (call.has<RestNoProxyOption>()) return call.get<RestNoProxyOption>();
  return client.get<RestNoProxyOption>();
}

Status BodyTooLarge(char const* method, std::string const& url,
                    std::size_t limit) {
  return Status(StatusCode::kResourceExhausted,
                absl::StrCat(method, " ", internal::RedactedUrl(url),
                             " failed: the response body is larger than the "
                             "limit of ",
                             limit, " bytes"));
}

Status TransportError(char const* method, CURLcode code,
                      char const* error_buffer, std::string const& url) {
  auto const detail =
      error_buffer[0] != '\0' ? error_buffer : curl_easy_strerror(code);
  auto message =
      absl::StrCat(method, " ", internal::RedactedUrl(url), " failed: ", detail,
                   " [curl error ", static_cast<int>(code), "]");
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
      return Status(StatusCode::kUnavailable, std::move(message),
                    ErrorInfo(kHostNotResolvedReason, kErrorDomain, {}));
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return Status(StatusCode::kUnavailable, std::move(message));
    case CURLE_OPERATION_TIMEDOUT:
      return Status(StatusCode::kDeadlineExceeded, std::move(message));
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return Status(StatusCode::kInvalidArgument, std::move(message));
    case CURLE_OUT_OF_MEMORY:
      return Status(StatusCode::kResourceExhausted, std::move(message));
    default:
      return Status(StatusCode::kUnknown, std::move(message));
  }
}

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;
using HeaderList = std::unique_ptr<curl_slist, SlistDeleter>;

// What the libcurl callbacks collect. They must not throw into C code, so a
// failure (out of memory) is recorded here and the transfer aborted; so is a
// body that would grow past `max_body`.
struct Collector {
  explicit Collector(std::size_t max) : max_body(max) {}

  std::size_t max_body;
  RestResponseHeaders headers;
  std::string last_header_name;
  std::string body;
  bool failed = false;
  bool too_large = false;
};

absl::string_view TrimLine(absl::string_view s) {
  return absl::StripAsciiWhitespace(s);
}

void HandleHeaderLine(Collector& c, absl::string_view line) {
  // A new status line starts a new response (after "100 Continue" or an
  // intermediate proxy answer); only the last one's headers count.
  if (absl::StartsWith(line, "HTTP/")) {
    c.headers.clear();
    c.last_header_name.clear();
    return;
  }
  // Obsolete line folding continues the previous header's value.
  if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
    auto const more = TrimLine(line);
    if (c.last_header_name.empty() || more.empty()) return;
    auto it = c.headers.equal_range(c.last_header_name).second;
    auto& value = std::prev(it)->second;
    absl::StrAppend(&value, value.empty() ? "" : " ", more);
    return;
  }
  auto const colon = line.find(':');
  if (colon == absl::string_view::npos) return;  // blank line or garbage
  auto name = absl::AsciiStrToLower(TrimLine(line.substr(0, colon)));
  if (name.empty()) return;
  c.headers.emplace(name, std::string(TrimLine(line.substr(colon + 1))));
  c.last_header_name = std::move(name);
}

std::size_t OnHeader(char* data, std::size_t size, std::size_t count,
                     void* user) {
  auto& c = *static_cast<Collector*>(user);
  try {
    HandleHeaderLine(c, absl::string_view(data, size * count));
  } catch (...) {
    c.failed = true;
    return 0;
  }
  return size * count;
}

std::size_t OnBody(char* data, std::size_t size, std::size_t count,
                   void* user) {
  auto& c = *static_cast<Collector*>(user);
  auto const n = size * count;
  if (n > c.max_body - c.body.size()) {
    c.too_large = true;
    return 0;
  }
  try {
    c.body.append(data, n);
  } catch (...) {
    c.failed = true;
    return 0;
  }
  return n;
}

Status ValidateHeader(std::string const& name, std::string const& value) {
  auto bad = [](std::string const& s) {
    return s.find_first_of("\r\n") != std::string::npos ||
           s.find('\0') != std::string::npos;
  };
  if (name.empty() || name.find_first_of(": \t") != std::string::npos ||
      bad(name) || bad(value)) {
    // Neither the name nor the value goes into the message: the value may be
    // a credential.
    return Status(StatusCode::kInvalidArgument,
                  "request header names must be non-empty tokens and header "
                  "values must not contain line breaks");
  }
  return Status{};
}

class CurlRestClient : public RestClient {
 public:
  CurlRestClient(std::string endpoint, Options options)
      : endpoint_(std::move(endpoint)), options_(std::move(options)) {}

  StatusOr<std::unique_ptr<RestResponse>> Get(
      RestContext& context, RestRequest const& request) override {
    return Perform(context, request, nullptr);
  }

  StatusOr<std::unique_ptr<RestResponse>> Post(
      RestContext& context, RestRequest const& request,
      std::string const& body) override {
    return Perform(context, request, &body);
  }

 private:
  // A GET when `body` is null, else a POST of it.
  StatusOr<std::unique_ptr<RestResponse>> Perform(RestContext& context,
                                                  RestRequest const& request,
                                                  std::string const* body);

  std::string endpoint_;
  Options options_;
};

StatusOr<std::unique_ptr<RestResponse>> CurlRestClient::Perform(
    RestContext& context, RestRequest const& request, std::string const* body) {
  char const* method = body == nullptr ? "GET" : "POST";
  if (GlobalInit() != CURLE_OK) {
    return Status(StatusCode::kInternal, "cannot initialise libcurl");
  }
  HeaderList header_list;
  for (auto const& [name, value] : request.headers()) {
    auto status = ValidateHeader(name, value);
    if (!status.ok()) return status;
    // "Name;" is libcurl's way to send a header with an empty value.
    auto line = value.empty() ? absl::StrCat(name, ";")
                              : absl::StrCat(name, ": ", value);
    // On success the result is the list's head, which only changes when the
    // list was empty; on failure the old list is left intact.
    auto* head = curl_slist_append(header_list.get(), line.c_str());
    if (head == nullptr) {
      return Status(StatusCode::kResourceExhausted,
                    "cannot build the request headers");
    }
    if (head != header_list.get()) header_list.reset(head);
  }

  EasyHandle handle(curl_easy_init());
  if (!handle) {
    return Status(StatusCode::kInternal, "cannot create a libcurl handle");
  }
  auto const url = BuildUrl(endpoint_, request);
  auto const connect_timeout = Timeout<RestConnectTimeoutOption>(
      context.options(), options_, kDefaultRestConnectTimeout);
  auto const total_timeout = Timeout<RestTimeoutOption>(
      context.options(), options_, kDefaultRestTimeout);

  auto const max_body = MaxResponseBytes(context.options(), options_);
  Collector collector(max_body);
  char error_buffer[CURL_ERROR_SIZE] = {0};
  CURL* h = handle.get();
  CURLcode rc = CURLE_OK;
  auto set = [&rc](CURLcode r) {
    if (rc == CURLE_OK) rc = r;
  };
  set(curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer));
  set(curl_easy_setopt(h, CURLOPT_URL, url.c_str()));
  set(curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https"));
  set(curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L));
  if (body == nullptr) {
    set(curl_easy_setopt(h, CURLOPT_HTTPGET, 1L));
  } else {
    // libcurl reads the body in place; it outlives the transfer.
    set(curl_easy_setopt(h, CURLOPT_POST, 1L));
    set(curl_easy_setopt(h, CURLOPT_POSTFIELDS, body->data()));
    set(curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(body->size())));
  }
  // Signals cannot be used for timeouts in a multi-threaded program.
  set(curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L));
  set(curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                       static_cast<long>(connect_timeout.count())));
  set(curl_easy_setopt(h, CURLOPT_TIMEOUT_MS,
                       static_cast<long>(total_timeout.count())));
  set(curl_easy_setopt(h, CURLOPT_USERAGENT, UserAgent().c_str()));
  set(curl_easy_setopt(h, CURLOPT_HTTPHEADER, header_list.get()));
  set(curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &OnHeader));
  set(curl_easy_setopt(h, CURLOPT_HEADERDATA, &collector));
  set(curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &OnBody));
  set(curl_easy_setopt(h, CURLOPT_WRITEDATA, &collector));
  // Refuses a body whose announced length is already too large before any of
  // it is read; the write callback stops bodies of unknown length.
  if (max_body <=
      static_cast<std::size_t>(std::numeric_limits<curl_off_t>::max())) {
    set(curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE,
                         static_cast<curl_off_t>(max_body)));
  }
  // "*" exempts every host from the proxy settings, including those that
  // libcurl reads from the environment.
  if (NoProxy(context.options(), options_)) {
    set(curl_easy_setopt(h, CURLOPT_NOPROXY, "*"));
  }
  if (rc != CURLE_OK) {
    return Status(StatusCode::kInternal,
                  absl::StrCat("cannot configure the libcurl handle: ",
                               curl_easy_strerror(rc)));
  }

  auto const& cancelled = context.options().get<RestCancelledOption>();
  rc = cancelled ? PerformCancellable(h, cancelled) : curl_easy_perform(h);
  if (rc == CURLE_ABORTED_BY_CALLBACK) {
    return Status(StatusCode::kCancelled,
                  absl::StrCat(method, " ", internal::RedactedUrl(url),
                               " was cancelled"));
  }
  if (collector.too_large || rc == CURLE_FILESIZE_EXCEEDED) {
    return BodyTooLarge(method, url, max_body);
  }
  if (collector.failed) {
    return Status(
        StatusCode::kResourceExhausted,
        absl::StrCat(method, " ", internal::RedactedUrl(url),
                     " failed: out of memory buffering the response"));
  }
  if (rc != CURLE_OK) return TransportError(method, rc, error_buffer, url);

  long http_code = 0;
  rc = curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &http_code);
  if (rc != CURLE_OK) return TransportError(method, rc, error_buffer, url);
  return MakeBufferedRestResponse(static_cast<int>(http_code),
                                  collector.headers, std::move(collector.body));
}

}  // namespace

RestClient::~RestClient() = default;

StatusOr<std::unique_ptr<RestResponse>> RestClient::Post(RestContext&,
                                                         RestRequest const&,
                                                         std::string const&) {
  return Status(StatusCode::kUnimplemented, "this client cannot POST");
}

bool IsHostNotResolved(Status const& status) {
  return status.code() == StatusCode::kUnavailable &&
         status.error_info().reason() == kHostNotResolvedReason &&
         status.error_info().domain() == kErrorDomain;
}

std::string BuildUrl(std::string const& endpoint, RestRequest const& request) {
  auto const& path = request.path();
  std::string url = endpoint;
  if (!url.empty() && !path.empty()) {
    auto const slash_at_end = url.back() == '/';
    auto const slash_at_start = path.front() == '/';
    if (slash_at_end && slash_at_start) {
      url.pop_back();
    } else if (!slash_at_end && !slash_at_start && path.front() != '?') {
      url.push_back('/');
    }
  }
  url += path;
  char separator = url.find('?') == std::string::npos ? '?' : '&';
  for (auto const& [name, value] : request.parameters()) {
    url.push_back(separator);
    separator = '&';
    AppendPercentEncoded(url, name);
    url.push_back('=');
    AppendPercentEncoded(url, value);
  }
  return url;
}

std::unique_ptr<RestClient> MakeDefaultRestClient(std::string endpoint,
                                                  Options options) {
  // Initialise libcurl now, while the caller is likely single-threaded; Get
  // reports a failure.
  (void)GlobalInit();
  return std::make_unique<CurlRestClient>(std::move(endpoint),
                                          std::move(options));
}

}  // namespace rest_internal
WENDAX_CLOUD_INLINE_NAMESPACE_END
}  // namespace cloud
}  // namespace wendax
