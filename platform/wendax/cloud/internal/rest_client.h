// A client for REST calls over HTTP(S). The default client is built on
// libcurl: it buffers each response body in memory up to the size limit of
// rest_options.h, never follows redirects, honours the connect and total
// timeouts of rest_options.h and reports transport failures as statuses. It
// uses the proxy that the environment names unless RestNoProxyOption is set.
#ifndef WENDAX_CLOUD_INTERNAL_REST_CLIENT_H_
#define WENDAX_CLOUD_INTERNAL_REST_CLIENT_H_

#include <memory>
#include <string>
#include "wendax/cloud/internal/rest_context.h"
#include "wendax/cloud/internal/rest_request.h"
#include "wendax/cloud/internal/rest_response.h"
#include "wendax/cloud/options.h"
#include "wendax/cloud/status.h"
#include "wendax/cloud/status_or.h"
#include "wendax/cloud/version.h"

namespace wendax {
namespace cloud {
WENDAX_CLOUD_INLINE_NAMESPACE_BEGIN
namespace rest_internal {

class RestClient {
 public:
  virtual ~RestClient();

  // Sends a GET request. Any HTTP status (including errors) is a response;
  // a non-OK status means no response arrived:
  //   UNAVAILABLE        the host could not be resolved or reached, or the
  //                      connection broke; an unresolvable host is told
  //                      apart by IsHostNotResolved()
  //   DEADLINE_EXCEEDED  the connect or total timeout expired
  //   RESOURCE_EXHAUSTED the body is larger than RestMaxResponseBytesOption
  //                      (reported as soon as the limit is passed)
  //   INVALID_ARGUMENT   malformed URL, unsupported scheme, or a header
  //                      containing a line break
  //   UNKNOWN            any other transport failure (with libcurl's message)
  virtual StatusOr<std::unique_ptr<RestResponse>> Get(
      RestContext& context, RestRequest const& request) = 0;

  // Sends a POST request with `body` (its content type is the caller's
  // header). The results are those of Get; the body never appears in an
  // error. A client that cannot POST answers UNIMPLEMENTED.
  virtual StatusOr<std::unique_ptr<RestResponse>> Post(
      RestContext& context, RestRequest const& request,
      std::string const& body);
};

// A client whose URLs are `endpoint` followed by the request's path (one "/"
// is inserted or dropped between them as needed) and its query string. With
// an empty endpoint the path must be a full URL ("http://host:port/path").
// Only the http and https schemes are allowed. Safe to use from several
// threads at once.
std::unique_ptr<RestClient> MakeDefaultRestClient(std::string endpoint,
                                                  Options options);

// Whether `status` says that the host name of the URL did not resolve. Unlike
// a refused or broken connection, that answer does not change within seconds,
// so callers probing for an optional local service may take it as final.
bool IsHostNotResolved(Status const& status);

// The URL for `request` sent through a client for `endpoint`, with the query
// parameters percent-encoded (every byte except A-Z a-z 0-9 - . _ ~).
std::string BuildUrl(std::string const& endpoint, RestRequest const& request);

}  // namespace rest_internal
WENDAX_CLOUD_INLINE_NAMESPACE_END
}  // namespace cloud
}  // namespace wendax

#endif  // WENDAX_CLOUD_INTERNAL_REST_CLIENT_H_
