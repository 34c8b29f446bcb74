// The response of a REST call: the HTTP status code, the headers (names in
// lower case) and the body, which is handed out as a payload to read from.
// Also the functions that read a whole body and turn HTTP errors into statuses.
#ifndef WENDAX_CLOUD_INTERNAL_REST_RESPONSE_H_
#define WENDAX_CLOUD_INTERNAL_REST_RESPONSE_H_

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include "absl/types/span.h"
#include "wendax/cloud/status.h"
#include "wendax/cloud/status_or.h"
#include "wendax/cloud/version.h"

namespace wendax {
namespace cloud {
WENDAX_CLOUD_INLINE_NAMESPACE_BEGIN
namespace rest_internal {

// Response headers keyed by lower-case name; a repeated header keeps every
// value in the order received.
using RestResponseHeaders = std::multimap<std::string, std::string>;

// The body of a response.
class HttpPayload {
 public:
  virtual ~HttpPayload();

  // Copies the next bytes of the body into `buffer` and returns how many were
  // copied; 0 (with a non-empty buffer) means the body has been read.
  virtual StatusOr<std::size_t> Read(absl::Span<char> buffer) = 0;
};

class RestResponse {
 public:
  virtual ~RestResponse();

  virtual int StatusCode() const = 0;
  virtual RestResponseHeaders Headers() const = 0;
  // Hands out the body; a second call yields an empty payload.
  virtual std::unique_ptr<HttpPayload> ExtractPayload() && = 0;
};

// A payload over a body held in memory.
std::unique_ptr<HttpPayload> MakeBufferedPayload(std::string body);

// A response held in memory. Header names are lower-cased here, so callers
// (and test fakes) may pass them in any case.
std::unique_ptr<RestResponse> MakeBufferedRestResponse(
    int status_code, RestResponseHeaders const& headers, std::string body);

// Reads the whole body. A body longer than `max_size` bytes is refused with
// RESOURCE_EXHAUSTED (the limit guards the caller's memory, it is not a
// property of the data); a body of exactly `max_size` bytes is accepted.
// A null payload reads as an empty body. Errors of `Read` are passed on.
StatusOr<std::string> ReadAll(std::unique_ptr<HttpPayload> payload,
                              std::size_t max_size);

// Whether the response's status code is an error: anything but a 2xx. The
// client does not follow redirects, so a 3xx is not the resource, and an
// informational 1xx is never a final answer.
bool IsHttpError(RestResponse const& response);

// The canonical code of an HTTP status code (OK for 2xx).
StatusCode MapHttpCodeToStatusCode(int http_status_code);

// The response as a status: the mapped code, the body as the message (cut
// after 64 KiB) and the HTTP status code in the error details under the key
// "http_status_code". A 2xx response yields OK.
Status AsStatus(RestResponse&& response);

}  // namespace rest_internal
WENDAX_CLOUD_INLINE_NAMESPACE_END
}  // namespace cloud
}  // namespace wendax

#endif  // WENDAX_CLOUD_INTERNAL_REST_RESPONSE_H_
