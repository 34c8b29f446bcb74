// REST responses: bounded reading of bodies and HTTP errors as statuses.
#include "wendax/cloud/internal/rest_response.h"
#include <algorithm>
#include <cstring>
#include <utility>
#include "absl/strings/ascii.h"

namespace wendax {
namespace cloud {
WENDAX_CLOUD_INLINE_NAMESPACE_BEGIN
namespace rest_internal {
namespace {

// Error bodies become status messages, which end up in logs; a server must
// not be able to make those arbitrarily large.
constexpr std::size_t kMaxErrorMessageSize = 64 * 1024;

class BufferedPayload : public HttpPayload {
 public:
  explicit BufferedPayload(std::string body) : body_(std::move(body)) {}

  StatusOr<std::size_t> Read(absl::Span<char> buffer) override {
    auto const n = std::min(buffer.size(), body_.size() - offset_);
    if (n != 0) std::memcpy(buffer.data(), body_.data() + offset_, n);
    offset_ += n;
    return n;
  }

 private:
  std::string body_;
  std::size_t offset_ = 0;
};

class BufferedRestResponse : public RestResponse {
 public:
  BufferedRestResponse(int status_code, RestResponseHeaders headers,
                       std::string body)
      : status_code_(status_code),
        headers_(std::move(headers)),
        body_(std::move(body)) {}

  int StatusCode() const override { return status_code_; }
  RestResponseHeaders Headers() const override { return headers_; }
  std::unique_ptr<HttpPayload> ExtractPayload() && override {
    return MakeBufferedPayload(std::exchange(body_, std::string{}));
  }

 private:
  int status_code_;
  RestResponseHeaders headers_;
  std::string body_;
};

// Reads at most `limit` bytes, plus one more to learn whether the body is
// longer. Returns the bytes read (up to limit + 1).
StatusOr<std::string> ReadUpTo(HttpPayload& payload, std::size_t limit) {
  std::string result;
  char buffer[16 * 1024];
  while (result.size() <= limit) {
    auto const room = std::min(sizeof(buffer), limit + 1 - result.size());
    auto n = payload.Read(absl::Span<char>(buffer, room));
    if (!n.ok()) return std::move(n).status();
    if (*n == 0) break;
    result.append(buffer, *n);
  }
  return result;
}

}  // namespace

HttpPayload::~HttpPayload() = default;
RestResponse::~RestResponse() = default;

std::unique_ptr<HttpPayload> MakeBufferedPayload(std::string body) {
  return std::make_unique<BufferedPayload>(std::move(body));
}

std::unique_ptr<RestResponse> MakeBufferedRestResponse(
    int status_code, RestResponseHeaders const& headers, std::string body) {
  RestResponseHeaders lower;
  for (auto const& [name, value] : headers) {
    lower.emplace(absl::AsciiStrToLower(name), value);
  }
  return std::make_unique<BufferedRestResponse>(status_code, std::move(lower),
                                                std::move(body));
}

StatusOr<std::string> ReadAll(std::unique_ptr<HttpPayload> payload,
                              std::size_t max_size) {
  if (!payload) return std::string{};
  // `max_size + 1` must not wrap around; such a limit means "no limit".
  auto const limit = std::min(max_size, std::string().max_size() - 1);
  auto body = ReadUpTo(*payload, limit);
  if (!body.ok()) return body;
  if (body->size() > max_size) {
    return Status(StatusCode::kResourceExhausted,
                  "response body is larger than the limit of " +
                      std::to_string(max_size) + " bytes");
  }
  return body;
}

bool IsHttpError(RestResponse const& response) {
  // Only a 2xx is the resource: an informational code as the final answer is
  // none, and AsStatus() turns it into an error like any other.
  auto const code = response.StatusCode();
  return code < 200 || code >= 300;
}

StatusCode MapHttpCodeToStatusCode(int http_status_code) {
  switch (http_status_code) {
    case 304:  // Not Modified: a conditional request's condition failed.
      return StatusCode::kFailedPrecondition;
    case 400:
      return StatusCode::kInvalidArgument;
    case 401:
      return StatusCode::kUnauthenticated;
    case 403:
      return StatusCode::kPermissionDenied;
    case 404:
      return StatusCode::kNotFound;
    case 409:
      return StatusCode::kAborted;
    case 412:
      return StatusCode::kFailedPrecondition;
    case 416:
      return StatusCode::kOutOfRange;
    case 429:
      return StatusCode::kResourceExhausted;
    case 499:
      return StatusCode::kCancelled;
    case 500:
      return StatusCode::kInternal;
    case 501:
      return StatusCode::kUnimplemented;
    case 502:
    case 503:
      return StatusCode::kUnavailable;
    case 504:
      return StatusCode::kDeadlineExceeded;
    default:
      break;
  }
  if (http_status_code >= 200 && http_status_code < 300) return StatusCode::kOk;
  // The request was understood but cannot succeed as sent in the current
  // state of the resource.
  if (http_status_code >= 400 && http_status_code < 500) {
    return StatusCode::kFailedPrecondition;
  }
  if (http_status_code >= 500 && http_status_code < 600) {
    return StatusCode::kInternal;
  }
  // Informational codes, redirects (which are not followed) and codes
  // outside the HTTP range say nothing about the outcome.
  return StatusCode::kUnknown;
}

Status AsStatus(RestResponse&& response) {
  auto const http_code = response.StatusCode();
  auto const code = MapHttpCodeToStatusCode(http_code);
  if (code == StatusCode::kOk) return Status{};

  std::string message;
  auto payload = std::move(response).ExtractPayload();
  if (payload) {
    auto body = ReadUpTo(*payload, kMaxErrorMessageSize);
    if (body.ok()) {
      message = *std::move(body);
      if (message.size() > kMaxErrorMessageSize) {
        message.resize(kMaxErrorMessageSize);
        message += "...[truncated]";
      }
    }
  }
  if (message.empty()) {
    message = "HTTP status code " + std::to_string(http_code);
  }
  return Status(
      code, std::move(message),
      ErrorInfo({}, {}, {{"http_status_code", std::to_string(http_code)}}));
}

}  // namespace rest_internal
WENDAX_CLOUD_INLINE_NAMESPACE_END
}  // namespace cloud
}  // namespace wendax
