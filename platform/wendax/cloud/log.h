// Process-wide logging of the client libraries.
//
// Log statements go to a `LogSink`, which forwards each `LogRecord` to its
// pluggable backends. A statement whose severity is below the sink's minimum,
// or made while the sink has no backend, builds nothing:
//
//   WENDAX_LOG(kWarning) << "Export failed with status=" << status;
#ifndef WENDAX_CLOUD_LOG_H_
#define WENDAX_CLOUD_LOG_H_

#include <atomic>
#include <chrono>
#include <iosfwd>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include "wendax/cloud/version.h"

namespace wendax {
namespace cloud {
WENDAX_CLOUD_INLINE_NAMESPACE_BEGIN

// Severities, numbered from 0. A record above kAlert (7) ends the process
// after it has been logged.
enum class Severity : int {
  kTrace = 0,
  kDebug = 1,
  kInfo = 2,
  kNotice = 3,
  kWarning = 4,
  kError = 5,
  kCritical = 6,
  kAlert = 7,
  kFatal = 8,
};

std::ostream& operator<<(std::ostream& os, Severity severity);

struct LogRecord {
  Severity severity;
  std::string function;
  std::string filename;
  int lineno;
  std::thread::id thread_id;
  std::chrono::system_clock::time_point timestamp;
  std::string message;
};

std::ostream& operator<<(std::ostream& os, LogRecord const& rhs);

class LogBackend {
 public:
  virtual ~LogBackend() = default;
  virtual void Process(LogRecord const& record) = 0;
  virtual void Flush() {}
};

class LogSink {
 public:
  using BackendId = long;

  // The process-wide sink, made at first use with the value of the
  // environment variable WENDAX_CLOUD_ENABLE_CLOG.
  static LogSink& Instance();

  LogSink();
  // A sink whose std::clog printer is switched by `enable_clog`, the value of
  // WENDAX_CLOUD_ENABLE_CLOG: "1" switches it on; unset, empty and "0" leave
  // it off. Any other value leaves it off and is refused with one warning
  // (the value escaped), logged when the first backend is added: until then
  // it would reach no one.
  explicit LogSink(std::optional<std::string> const& enable_clog);

  bool empty() const { return empty_.load(std::memory_order_acquire); }
  bool is_enabled(Severity severity) const {
    return !empty() && static_cast<int>(severity) >=
                           minimum_severity_.load(std::memory_order_relaxed);
  }
  Severity minimum_severity() const {
    return static_cast<Severity>(minimum_severity_.load());
  }
  void set_minimum_severity(Severity s) {
    minimum_severity_.store(static_cast<int>(s));
  }

  BackendId AddBackend(std::shared_ptr<LogBackend> backend);
  void RemoveBackend(BackendId id);
  void ClearBackends();
  std::size_t BackendCount() const;

  // Sends the record to every backend; a record above kAlert then aborts.
  void Log(LogRecord record);
  void Flush();

  // Adds (once) a backend that prints records at or above `min` to std::clog.
  static void EnableStdClog(Severity min = Severity::kDebug);
  static void DisableStdClog();
  // Whether the std::clog backend prints records of `severity`, so that
  // other printers of the same records can stand aside instead of printing
  // them twice.
  static bool StdClogPrints(Severity severity);

 private:
  std::atomic<bool> empty_{true};
  std::atomic<int> minimum_severity_{static_cast<int>(Severity::kDebug)};
  mutable std::mutex mu_;
  BackendId next_id_ = 0;
  BackendId clog_id_ = 0;
  Severity clog_minimum_ = Severity::kDebug;
  // The warning about a refused WENDAX_CLOUD_ENABLE_CLOG, until logged.
  std::string pending_warning_;
  std::map<BackendId, std::shared_ptr<LogBackend>> backends_;
};

namespace internal {

// Collects one statement's message and hands the record to the sink when
// the statement ends.
class Logger {
 public:
  Logger(Severity severity, char const* function, char const* filename,
         int lineno)
      : severity_(severity),
        function_(function),
        filename_(filename),
        lineno_(lineno) {}
  ~Logger();
  Logger(Logger const&) = delete;
  Logger& operator=(Logger const&) = delete;

  std::ostream& Stream() { return stream_; }

 private:
  Severity severity_;
  char const* function_;
  char const* filename_;
  int lineno_;
  std::ostringstream stream_;
};

}  // namespace internal

WENDAX_CLOUD_INLINE_NAMESPACE_END
}  // namespace cloud
}  // namespace wendax

#define WENDAX_LOG(level)                                               \
  if (!::wendax::cloud::LogSink::Instance().is_enabled(                 \
          ::wendax::cloud::Severity::level)) {                          \
  } else                                                                \
    ::wendax::cloud::internal::Logger(::wendax::cloud::Severity::level, \
                                      __func__, __FILE__, __LINE__)     \
        .Stream()

#endif  // WENDAX_CLOUD_LOG_H_
