// The log backend that hands the libraries' warnings to OpenTelemetry's
// internal log handler.
#include "wendax/cloud/opentelemetry/internal/log_forwarding.h"
#include <memory>
#include "opentelemetry/sdk/common/attribute_utils.h"
#include "opentelemetry/sdk/common/global_log_handler.h"

namespace wendax {
namespace cloud {
WENDAX_CLOUD_INLINE_NAMESPACE_BEGIN
namespace otel_internal {

using ::opentelemetry::sdk::common::internal_log::GlobalLogHandler;
using ::opentelemetry::sdk::common::internal_log::LogLevel;

std::string ForwardedPrefix(std::string const& source_path) {
  auto const slash = source_path.find_last_of("/\\");
  auto name =
      slash == std::string::npos ? source_path : source_path.substr(slash + 1);
  auto const dot = name.find('.');
  if (dot != std::string::npos) name.resize(dot);
  return "[wendax " + name + "] ";
}

void OpenTelemetryLogBackend::Process(LogRecord const& record) {
  if (record.severity < Severity::kWarning) return;
  if (LogSink::StdClogPrints(record.severity)) return;
  auto const level = record.severity == Severity::kWarning ? LogLevel::Warning
                                                           : LogLevel::Error;
  // The same test as OpenTelemetry's own log statements, so that its level
  // silences ours too.
  if (level > GlobalLogHandler::GetLogLevel()) return;
  auto handler = GlobalLogHandler::GetLogHandler();
  // An application may have set no handler at all.
  if (!handler) return;
  auto const message = ForwardedPrefix(record.filename) + record.message;
  handler->Handle(level, record.filename.c_str(), record.lineno,
                  message.c_str(), opentelemetry::sdk::common::AttributeMap{});
}

void ForwardLogsToOpenTelemetry() {
  static bool const kInstalled = [] {
    LogSink::Instance().AddBackend(std::make_shared<OpenTelemetryLogBackend>());
    return true;
  }();
  static_cast<void>(kInstalled);
}

}  // namespace otel_internal
WENDAX_CLOUD_INLINE_NAMESPACE_END
}  // namespace cloud
}  // namespace wendax
