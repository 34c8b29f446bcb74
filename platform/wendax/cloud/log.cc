// The process-wide log sink, its std::clog backend and the log statement.
#include "wendax/cloud/log.h"
#include <cstdlib>
#include <ctime>
#include <iomanip>
#include <iostream>
#include <vector>
#include "absl/strings/escaping.h"
#include "wendax/cloud/internal/getenv.h"

namespace wendax {
namespace cloud {
// Keeps the backends that receive log records, prints records as text and ends the process after a
// fatal one. A log statement makes a Logger, whose destructor hands the finished record to
// LogSink::Log; that copies the backend list under mu_ and calls the backends after releasing it.
// The atomic empty_ repeats whether backends_ is empty, so that is_enabled needs no lock, and code
// that changes backends_ must update it while holding mu_.
WENDAX_CLOUD_INLINE_NAMESPACE_BEGIN
namespace {

// The mutex keeps the lines of different threads apart, since printing one record takes many
// separate writes to the stream. The backend has its own minimum, applied on top of the sink's.
class StdClogBackend : public LogBackend {
 public:
  explicit StdClogBackend(Severity min) : min_(min) {}
  void Process(LogRecord const& record) override {
    if (record.severity < min_) return;
    std::lock_guard<std::mutex> lk(mu_);
    std::clog << record << "\n";
  }
  void Flush() override {
    std::lock_guard<std::mutex> lk(mu_);
    std::clog.flush();
  }

 private:
  Severity min_;
  std::mutex mu_;
};

}  // namespace

std::ostream& operator<<(std::ostream& os, Severity severity) {
  static char const* const kNames[] = {"TRACE",    "DEBUG",   "INFO",
                                       "NOTICE",   "WARNING", "ERROR",
                                       "CRITICAL", "ALERT",   "FATAL"};
  auto i = static_cast<int>(severity);
  // The names are indexed by the enum's value, so their order must follow it. A number outside the
  // table is printed as such, 9 as SEVERITY=9.
  if (i < 0 || i > 8) return os << "SEVERITY=" << i;
  return os << kNames[i];
}

std::ostream& operator<<(std::ostream& os, LogRecord const& rhs) {
  auto const t = std::chrono::system_clock::to_time_t(rhs.timestamp);
  // Only the part below one second is kept: 86400001234 microseconds leave 1234, printed with
  // leading zeros as 001234.
  auto const us = std::chrono::duration_cast<std::chrono::microseconds>(
                      rhs.timestamp.time_since_epoch())
                      .count() %
                  1000000;
  std::tm tm{};
  // UTC, to match the Z that is printed, and written to a local buffer so that threads do not
  // share one.
  gmtime_r(&t, &tm);
  return os << std::put_time(&tm, "%Y-%m-%dT%H:%M:%S") << '.'
            << std::setfill('0') << std::setw(6) << us << "Z [" << rhs.severity
            << "] <" << rhs.thread_id << "> " << rhs.message << " ("
            << rhs.filename << ':' << rhs.lineno << ')';
}

LogSink::LogSink() = default;

LogSink::LogSink(std::optional<std::string> const& enable_clog) {
  if (!enable_clog || enable_clog->empty() || *enable_clog == "0") return;
  if (*enable_clog == "1") {
    // clog_minimum_ keeps its initial kDebug, the same minimum as is given here.
    clog_id_ = AddBackend(std::make_shared<StdClogBackend>(Severity::kDebug));
    return;
  }
  pending_warning_ = "WENDAX_CLOUD_ENABLE_CLOG=\"" +
                     absl::CHexEscape(*enable_clog) +
                     "\" is ignored: only 1 prints the records on std::clog "
                     "(0 or empty: not printed)";
}

LogSink& LogSink::Instance() {
  // Made once, even with concurrent first calls, and never deleted, so that statements run during
  // static destruction still have a sink.
  static auto* const kInstance =
      new LogSink(internal::GetEnv("WENDAX_CLOUD_ENABLE_CLOG"));
  return *kInstance;
}

LogSink::BackendId LogSink::AddBackend(std::shared_ptr<LogBackend> backend) {
  BackendId id;
  std::string pending;
  {
    std::lock_guard<std::mutex> lk(mu_);
    // Ids start at 1, which lets 0 in clog_id_ mean that there is no std::clog backend.
    id = ++next_id_;
    backends_.emplace(id, std::move(backend));
    empty_.store(false, std::memory_order_release);
    // The swap leaves the member empty, so a later backend does not get the warning again.
    pending.swap(pending_warning_);
  }
  // Log locks mu_ itself, so calling it inside the block above would deadlock.
  if (!pending.empty()) {
    Log(LogRecord{Severity::kWarning, __func__, __FILE__, __LINE__,
                  std::this_thread::get_id(), std::chrono::system_clock::now(),
                  std::move(pending)});
  }
  return id;
}

void LogSink::RemoveBackend(BackendId id) {
  std::lock_guard<std::mutex> lk(mu_);
  backends_.erase(id);
  // Without this, EnableStdClog would take the removed backend for a live one and add none.
  if (id == clog_id_) clog_id_ = 0;
  empty_.store(backends_.empty(), std::memory_order_release);
}

void LogSink::ClearBackends() {
  std::lock_guard<std::mutex> lk(mu_);
  backends_.clear();
  clog_id_ = 0;
  empty_.store(true, std::memory_order_release);
}

std::size_t LogSink::BackendCount() const {
  std::lock_guard<std::mutex> lk(mu_);
  return backends_.size();
}

void LogSink::Log(LogRecord record) {
  // Backends run outside the lock, so that one may log or remove itself.
  std::vector<std::shared_ptr<LogBackend>> backends;
  {
    std::lock_guard<std::mutex> lk(mu_);
    backends.reserve(backends_.size());
    // The copied pointers keep a backend alive if it is removed meanwhile; it may still receive
    // this record after its removal.
    for (auto const& [id, b] : backends_) backends.push_back(b);
  }
  for (auto const& b : backends) b->Process(record);
  if (record.severity > Severity::kAlert) {
    // Flushed first because abort runs no destructors and need not write out buffered streams.
    for (auto const& b : backends) b->Flush();
    std::abort();
  }
}

void LogSink::Flush() {
  std::vector<std::shared_ptr<LogBackend>> backends;
  {
    std::lock_guard<std::mutex> lk(mu_);
    for (auto const& [id, b] : backends_) backends.push_back(b);
  }
  for (auto const& b : backends) b->Flush();
}

void LogSink::EnableStdClog(Severity min) {
  auto& sink = Instance();
  // Checked and added under one lock, so that concurrent calls add one
  // backend only.
  std::lock_guard<std::mutex> lk(sink.mu_);
  // A backend that is already on keeps its first minimum; the new `min` is ignored.
  if (sink.clog_id_ != 0) return;
  auto const id = ++sink.next_id_;
  // Added by hand, as AddBackend would lock mu_ a second time.
  sink.backends_.emplace(id, std::make_shared<StdClogBackend>(min));
  sink.clog_id_ = id;
  sink.clog_minimum_ = min;
  sink.empty_.store(false, std::memory_order_release);
}

void LogSink::DisableStdClog() {
  auto& sink = Instance();
  BackendId id;
  {
    std::lock_guard<std::mutex> lk(sink.mu_);
    id = sink.clog_id_;
  }
  // Called after the lock is released, since RemoveBackend takes it. If another thread removed the
  // backend in between, erasing the unknown id does nothing.
  if (id != 0) sink.RemoveBackend(id);
}

bool LogSink::StdClogPrints(Severity severity) {
  auto& sink = Instance();
  std::lock_guard<std::mutex> lk(sink.mu_);
  return sink.clog_id_ != 0 && severity >= sink.clog_minimum_;
}

namespace internal {

// Runs at the end of the full log statement, when all its << operands have been written. The
// severity was checked by WENDAX_LOG before; Log does not check it.
Logger::~Logger() {
  LogSink::Instance().Log(LogRecord{
      severity_, function_, filename_, lineno_, std::this_thread::get_id(),
      std::chrono::system_clock::now(), stream_.str()});
}

}  // namespace internal

WENDAX_CLOUD_INLINE_NAMESPACE_END
}  // namespace cloud
}  // namespace wendax
