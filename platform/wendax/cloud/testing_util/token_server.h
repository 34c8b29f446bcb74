// A token endpoint on loopback for the tests of the credentials: a
// service-account token_uri (POST /token) and the metadata server's token
// (GET of its path with the metadata header), each answering with numbered
// tokens unless a test sets another answer.
#ifndef WENDAX_CLOUD_TESTING_UTIL_TOKEN_SERVER_H_
#define WENDAX_CLOUD_TESTING_UTIL_TOKEN_SERVER_H_

#include <httplib.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>
#include "wendax/cloud/version.h"

namespace wendax {
namespace cloud {
WENDAX_CLOUD_INLINE_NAMESPACE_BEGIN
namespace testing_util {

class TokenServer {
 public:
  struct Answer {
    int status;
    std::string body;
  };
  struct Seen {
    std::string path;
    std::string body;
    httplib::Headers headers;
  };

  TokenServer() {
    server_.Post("/token",
                 [this](httplib::Request const& req, httplib::Response& res) {
                   Record(req);
                   Respond(res, "sa-token-");
                 });
    server_.Get("/computeMetadata/v1/instance/service-accounts/default/token",
                [this](httplib::Request const& req, httplib::Response& res) {
                  Record(req);
                  if (req.get_header_value("metadata-flavor") != "Wendax") {
                    res.status = 403;
                    return;
                  }
                  Respond(res, "md-token-");
                });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    server_.wait_until_ready();
  }
  ~TokenServer() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    server_.stop();
    thread_.join();
  }

  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string token_uri() const { return "http://" + host() + "/token"; }

  // Every later request gets this answer.
  void SetAnswer(int status, std::string body) {
    std::lock_guard<std::mutex> lock(mu_);
    answer_ = Answer{status, std::move(body)};
  }

  // Every later error answer quotes the end of the request's body (the
  // assertion's signature) in its "error", as a careless endpoint might.
  void SetEcho() {
    std::lock_guard<std::mutex> lock(mu_);
    echo_ = true;
  }

  // Every later request is held without an answer until the server stops.
  void SetSilent() {
    std::lock_guard<std::mutex> lock(mu_);
    silent_ = true;
  }

  int requests() const { return requests_.load(); }

  // Waits (up to a generous limit, so that a broken test fails instead of
  // hanging) until `n` requests arrived; whether they did.
  bool WaitForRequests(std::size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(30),
                        [&] { return seen_.size() >= n; });
  }
  std::vector<Seen> seen() {
    std::lock_guard<std::mutex> lock(mu_);
    return seen_;
  }

 private:
  void Record(httplib::Request const& req) {
    ++requests_;
    {
      std::lock_guard<std::mutex> lock(mu_);
      seen_.push_back(Seen{req.path, req.body, req.headers});
    }
    cv_.notify_all();
  }
  void Respond(httplib::Response& res, std::string const& prefix) {
    std::unique_lock<std::mutex> lock(mu_);
    if (silent_) {
      cv_.wait(lock, [this] { return stopping_; });
      return;
    }
    if (echo_) {
      auto const& body = seen_.back().body;
      res.status = 400;
      res.set_content(R"({"error":")" +
                          body.substr(body.size() -
                                      std::min<std::size_t>(body.size(), 40)) +
                          R"("})",
                      "application/json");
      return;
    }
    if (answer_) {
      res.status = answer_->status;
      res.set_content(answer_->body, "application/json");
      return;
    }
    res.set_content(R"({"access_token":")" + prefix +
                        std::to_string(seen_.size()) +
                        R"(","expires_in":3600,"token_type":"Bearer"})",
                    "application/json");
  }

  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::atomic<int> requests_{0};
  std::mutex mu_;
  std::vector<Seen> seen_;
  std::optional<Answer> answer_;
  bool echo_ = false;
  bool silent_ = false;
  bool stopping_ = false;
  std::condition_variable cv_;
};

}  // namespace testing_util
WENDAX_CLOUD_INLINE_NAMESPACE_END
}  // namespace cloud
}  // namespace wendax

#endif  // WENDAX_CLOUD_TESTING_UTIL_TOKEN_SERVER_H_
