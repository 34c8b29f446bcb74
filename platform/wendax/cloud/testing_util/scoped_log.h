// Captures the log records of the client libraries while it lives, so tests
// can check what was logged.
#ifndef WENDAX_CLOUD_TESTING_UTIL_SCOPED_LOG_H_
#define WENDAX_CLOUD_TESTING_UTIL_SCOPED_LOG_H_

#include <memory>
#include <mutex>
#include <string>
#include <vector>
#include "wendax/cloud/log.h"
#include "wendax/cloud/version.h"

namespace wendax {
namespace cloud {
WENDAX_CLOUD_INLINE_NAMESPACE_BEGIN
namespace testing_util {

class ScopedLog {
 public:
  ScopedLog();
  ~ScopedLog();
  ScopedLog(ScopedLog const&) = delete;
  ScopedLog& operator=(ScopedLog const&) = delete;

  // The records logged so far, which are then forgotten.
  std::vector<LogRecord> ExtractRecords();
  // The messages of the records logged so far, which are then forgotten.
  std::vector<std::string> ExtractLines();

 private:
  class Backend : public LogBackend {
   public:
    void Process(LogRecord const& record) override;
    std::vector<LogRecord> Extract();

   private:
    std::mutex mu_;
    std::vector<LogRecord> records_;
  };

  std::shared_ptr<Backend> backend_;
  LogSink::BackendId id_;
};

}  // namespace testing_util
WENDAX_CLOUD_INLINE_NAMESPACE_END
}  // namespace cloud
}  // namespace wendax

#endif  // WENDAX_CLOUD_TESTING_UTIL_SCOPED_LOG_H_
