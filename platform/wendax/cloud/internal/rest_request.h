// A reusable description of one REST call: the path (appended to the
// client's endpoint), the request headers and the query parameters.
#ifndef WENDAX_CLOUD_INTERNAL_REST_REQUEST_H_
#define WENDAX_CLOUD_INTERNAL_REST_REQUEST_H_

#include <string>
#include <utility>
#include <vector>
#include "wendax/cloud/version.h"

namespace wendax {
namespace cloud {
WENDAX_CLOUD_INLINE_NAMESPACE_BEGIN
namespace rest_internal {

// Headers and query parameters keep the order in which they were added, and
// a name may appear more than once.
using RestHeaders = std::vector<std::pair<std::string, std::string>>;
using RestParameters = std::vector<std::pair<std::string, std::string>>;

class RestRequest {
 public:
  RestRequest() = default;
  explicit RestRequest(std::string path) : path_(std::move(path)) {}

  RestRequest& SetPath(std::string path) & {
    path_ = std::move(path);
    return *this;
  }
  RestRequest&& SetPath(std::string path) && {
    return std::move(SetPath(std::move(path)));
  }

  // Names and values are sent as given; the transport refuses values that
  // contain line breaks.
  RestRequest& AddHeader(std::string name, std::string value) & {
    headers_.emplace_back(std::move(name), std::move(value));
    return *this;
  }
  RestRequest&& AddHeader(std::string name, std::string value) && {
    return std::move(AddHeader(std::move(name), std::move(value)));
  }

  // Names and values are given unencoded; the transport percent-encodes
  // them when it builds the URL.
  RestRequest& AddQueryParameter(std::string name, std::string value) & {
    parameters_.emplace_back(std::move(name), std::move(value));
    return *this;
  }
  RestRequest&& AddQueryParameter(std::string name, std::string value) && {
    return std::move(AddQueryParameter(std::move(name), std::move(value)));
  }

  std::string const& path() const { return path_; }
  RestHeaders const& headers() const { return headers_; }
  RestParameters const& parameters() const { return parameters_; }

 private:
  std::string path_;
  RestHeaders headers_;
  RestParameters parameters_;
};

}  // namespace rest_internal
WENDAX_CLOUD_INLINE_NAMESPACE_END
}  // namespace cloud
}  // namespace wendax

#endif  // WENDAX_CLOUD_INTERNAL_REST_REQUEST_H_
