// A real HTTP server on 127.0.0.1 that plays the platform's metadata server
// in tests: it answers every metadata request with a configurable reply and
// counts the requests it received. It can also fall silent (accept requests
// and never answer) or send a body that never ends.
#ifndef WENDAX_CLOUD_OPENTELEMETRY_INTERNAL_METADATA_SERVER_TEST_UTIL_H_
#define WENDAX_CLOUD_OPENTELEMETRY_INTERNAL_METADATA_SERVER_TEST_UTIL_H_

#include <httplib.h>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>
#include "absl/strings/match.h"
#include "wendax/cloud/version.h"

namespace wendax {
namespace cloud {
WENDAX_CLOUD_INLINE_NAMESPACE_BEGIN
namespace otel_internal {

struct MetadataReply {
  int status = 200;
  // Sent exactly as given (name case included); nothing else is added.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Sends `body`, then filler without end (until the client hangs up, or
  // MetadataServer::kEndlessCap bytes) in a body of unknown length.
  bool endless = false;
};

// A reply that passes the detector's checks, with `body` as the document.
inline MetadataReply GoodMetadataReply(std::string body) {
  return MetadataReply{
      200,
      {{"Content-Type", "application/json"}, {"Metadata-Flavor", "Wendax"}},
      std::move(body)};
}

// What the server saw of the last request.
struct MetadataRequest {
  std::string path;
  std::string flavor;     // the "Metadata-Flavor" header
  std::string recursive;  // the "recursive" query parameter
};

class MetadataServer {
 public:
  explicit MetadataServer(MetadataReply reply) : reply_(std::move(reply)) {
    server_.Get("/.*", [this](httplib::Request const& request,
                              httplib::Response& response) {
      std::unique_lock<std::mutex> lk(mu_);
      ++requests_;
      last_request_ = MetadataRequest{
          request.path, request.get_header_value("Metadata-Flavor"),
          request.get_param_value("recursive")};
      if (requests_ > answered_) {
        // Silent: hold the request until the server goes away.
        cv_.wait(lk, [this] { return stopping_; });
        return;
      }
      response.status = reply_.status;
      // A streamed body takes its content type as an argument.
      std::string content_type;
      for (auto const& [name, value] : reply_.headers) {
        if (reply_.endless && absl::EqualsIgnoreCase(name, "Content-Type")) {
          content_type = value;
          continue;
        }
        response.set_header(name, value);
      }
      if (!reply_.endless) {
        response.body = reply_.body;
        return;
      }
      response.set_chunked_content_provider(
          content_type, [this, head = reply_.body](std::size_t offset,
                                                   httplib::DataSink& sink) {
            std::string const chunk =
                offset == 0 ? head : std::string(64 * 1024, ' ');
            if (endless_sent_ >= kEndlessCap ||
                !sink.write(chunk.data(), chunk.size())) {
              sink.done();
              return false;
            }
            endless_sent_ += chunk.size();
            return true;
          });
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("cannot bind the metadata server");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    server_.wait_until_ready();
  }
  ~MetadataServer() {
    {
      std::lock_guard<std::mutex> lk(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    server_.stop();
    thread_.join();
  }
  MetadataServer(MetadataServer const&) = delete;
  MetadataServer& operator=(MetadataServer const&) = delete;

  // The value for WENDAX_METADATA_HOST that reaches this server.
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }

  void SetReply(MetadataReply reply) {
    std::lock_guard<std::mutex> lk(mu_);
    reply_ = std::move(reply);
  }
  // Answers the first `answered` requests (counted from the server's start)
  // and holds every later one without an answer.
  void SilentAfter(int answered) {
    std::lock_guard<std::mutex> lk(mu_);
    answered_ = answered;
  }
  // Bytes of endless bodies sent so far.
  std::size_t endless_sent() const { return endless_sent_; }
  static constexpr std::size_t kEndlessCap = 256 * 1024 * 1024;

  int requests() const {
    std::lock_guard<std::mutex> lk(mu_);
    return requests_;
  }
  MetadataRequest last_request() const {
    std::lock_guard<std::mutex> lk(mu_);
    return last_request_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  MetadataReply reply_;
  int requests_ = 0;
  int answered_ = std::numeric_limits<int>::max();
  std::atomic<std::size_t> endless_sent_{0};
  MetadataRequest last_request_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace otel_internal
WENDAX_CLOUD_INLINE_NAMESPACE_END
}  // namespace cloud
}  // namespace wendax

#endif  // WENDAX_CLOUD_OPENTELEMETRY_INTERNAL_METADATA_SERVER_TEST_UTIL_H_
