// Captures what reaches OpenTelemetry's internal log handler in tests, where
// an application would see it on stderr.
#ifndef WENDAX_CLOUD_OPENTELEMETRY_INTERNAL_OTEL_LOG_TEST_UTIL_H_
#define WENDAX_CLOUD_OPENTELEMETRY_INTERNAL_OTEL_LOG_TEST_UTIL_H_

#include <mutex>
#include <string>
#include <utility>
#include <vector>
#include "opentelemetry/nostd/shared_ptr.h"
#include "opentelemetry/sdk/common/global_log_handler.h"
#include "wendax/cloud/version.h"

namespace wendax {
namespace cloud {
WENDAX_CLOUD_INLINE_NAMESPACE_BEGIN
namespace otel_internal {

// Installs a recording handler at `level` while it lives, then puts the
// previous handler and level back.
class ScopedOtelLog {
 public:
  using LogLevel = opentelemetry::sdk::common::internal_log::LogLevel;
  using GlobalLogHandler =
      opentelemetry::sdk::common::internal_log::GlobalLogHandler;

  explicit ScopedOtelLog(LogLevel level = LogLevel::Warning)
      : handler_(new Handler),
        previous_handler_(GlobalLogHandler::GetLogHandler()),
        previous_level_(GlobalLogHandler::GetLogLevel()) {
    GlobalLogHandler::SetLogHandler(handler_);
    GlobalLogHandler::SetLogLevel(level);
  }
  ~ScopedOtelLog() {
    GlobalLogHandler::SetLogHandler(previous_handler_);
    GlobalLogHandler::SetLogLevel(previous_level_);
  }
  ScopedOtelLog(ScopedOtelLog const&) = delete;
  ScopedOtelLog& operator=(ScopedOtelLog const&) = delete;

  // "Level: message" of every line handled so far, which are then forgotten.
  std::vector<std::string> ExtractLines() {
    auto& h = static_cast<Handler&>(*handler_);
    std::lock_guard<std::mutex> lk(h.mu);
    return std::exchange(h.lines, {});
  }

 private:
  struct Handler : opentelemetry::sdk::common::internal_log::LogHandler {
    void Handle(
        LogLevel level, char const*, int, char const* msg,
        opentelemetry::sdk::common::AttributeMap const&) noexcept override {
      std::lock_guard<std::mutex> lk(mu);
      lines.push_back(
          opentelemetry::sdk::common::internal_log::LevelToString(level) +
          ": " + msg);
    }
    std::mutex mu;
    std::vector<std::string> lines;
  };

  opentelemetry::nostd::shared_ptr<
      opentelemetry::sdk::common::internal_log::LogHandler>
      handler_;
  opentelemetry::nostd::shared_ptr<
      opentelemetry::sdk::common::internal_log::LogHandler>
      previous_handler_;
  LogLevel previous_level_;
};

}  // namespace otel_internal
WENDAX_CLOUD_INLINE_NAMESPACE_END
}  // namespace cloud
}  // namespace wendax

#endif  // WENDAX_CLOUD_OPENTELEMETRY_INTERNAL_OTEL_LOG_TEST_UTIL_H_
