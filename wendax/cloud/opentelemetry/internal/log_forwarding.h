// Makes the library's warnings visible by default: records of warning
// severity and above go to OpenTelemetry's internal log handler, which prints
// them on stderr unless the application has silenced or redirected it.
#ifndef WENDAX_CLOUD_OPENTELEMETRY_INTERNAL_LOG_FORWARDING_H_
#define WENDAX_CLOUD_OPENTELEMETRY_INTERNAL_LOG_FORWARDING_H_

#include <string>
#include "wendax/cloud/log.h"
#include "wendax/cloud/version.h"

namespace wendax {
namespace cloud {
WENDAX_CLOUD_INLINE_NAMESPACE_BEGIN
namespace otel_internal {

// Passes each record of warning severity and above to
// `opentelemetry::sdk::common::internal_log::GlobalLogHandler`, at its level
// and under its log level, with a prefix naming the component. Records that
// the std::clog backend prints already are not passed on.
class OpenTelemetryLogBackend : public LogBackend {
 public:
  void Process(LogRecord const& record) override;
};

// The prefix of a forwarded message: "[wendax NAME] ", with NAME the file
// name of the record's source path without its extension.
std::string ForwardedPrefix(std::string const& source_path);

// Adds one `OpenTelemetryLogBackend` to the process-wide sink; later calls do
// nothing. Every public factory of the library calls it.
void ForwardLogsToOpenTelemetry();

}  // namespace otel_internal
WENDAX_CLOUD_INLINE_NAMESPACE_END
}  // namespace cloud
}  // namespace wendax

#endif  // WENDAX_CLOUD_OPENTELEMETRY_INTERNAL_LOG_FORWARDING_H_
