// An HTTP proxy stand-in on 127.0.0.1 for tests: it answers every request
// with 502 and records what it was asked, so a test can tell whether a client
// went through the proxy that the environment names. ScopedProxyEnvironment
// points the environment's proxy variables at it.
//
//   RecordingProxy proxy;
//   ScopedProxyEnvironment env(proxy.url(), {"http_proxy", "all_proxy"});
//   ... make a call ...
//   EXPECT_THAT(proxy.requests(), IsEmpty());
#ifndef WENDAX_CLOUD_TESTING_UTIL_RECORDING_PROXY_H_
#define WENDAX_CLOUD_TESTING_UTIL_RECORDING_PROXY_H_

#include <httplib.h>
#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>
#include "wendax/cloud/testing_util/scoped_environment.h"
#include "wendax/cloud/version.h"

namespace wendax {
namespace cloud {
WENDAX_CLOUD_INLINE_NAMESPACE_BEGIN
namespace testing_util {

class RecordingProxy {
 public:
  RecordingProxy() {
    // A proxied request names the whole URL ("GET http://host/path"), which
    // no route matches; the pre-routing handler sees every request.
    server_.set_pre_routing_handler(
        [this](httplib::Request const& request, httplib::Response& response) {
          {
            std::lock_guard<std::mutex> lk(mu_);
            requests_.push_back(request.method + " " + request.target);
          }
          response.status = 502;
          response.set_content("answered by the proxy", "text/plain");
          return httplib::Server::HandlerResponse::Handled;
        });
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("cannot bind the proxy");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    server_.wait_until_ready();
  }
  ~RecordingProxy() {
    server_.stop();
    thread_.join();
  }
  RecordingProxy(RecordingProxy const&) = delete;
  RecordingProxy& operator=(RecordingProxy const&) = delete;

  // The value for a proxy variable that reaches this proxy.
  std::string url() const {
    return "http://127.0.0.1:" + std::to_string(port_);
  }

  // Every request received so far, as "METHOD TARGET".
  std::vector<std::string> requests() const {
    std::lock_guard<std::mutex> lk(mu_);
    return requests_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> requests_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

// Sets each variable of `names` to `proxy_url` for the lifetime of the
// object, and unsets every other proxy variable and the exemption lists
// "no_proxy", "NO_PROXY" and "no_grpc_proxy", so that only the named
// variables take effect.
class ScopedProxyEnvironment {
 public:
  ScopedProxyEnvironment(std::string const& proxy_url,
                         std::vector<std::string> const& names) {
    // One guard per variable: two guards of one name would restore it out of
    // order.
    for (auto const* name :
         {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
          "ALL_PROXY", "no_proxy", "NO_PROXY", "no_grpc_proxy"}) {
      auto const named =
          std::find(names.begin(), names.end(), name) != names.end();
      guards_.push_back(std::make_unique<ScopedEnvironment>(
          name, named ? std::optional<std::string>(proxy_url) : std::nullopt));
    }
  }

 private:
  std::vector<std::unique_ptr<ScopedEnvironment>> guards_;
};

}  // namespace testing_util
WENDAX_CLOUD_INLINE_NAMESPACE_END
}  // namespace cloud
}  // namespace wendax

#endif  // WENDAX_CLOUD_TESTING_UTIL_RECORDING_PROXY_H_
