// The log backend that tests use to capture records.
#include "wendax/cloud/testing_util/scoped_log.h"

namespace wendax {
namespace cloud {
// Collects log records in a backend that is registered with the process's LogSink from
// construction to destruction of a ScopedLog. Extraction empties the backend, so each record is
// returned once, by whichever extracting method runs first.
WENDAX_CLOUD_INLINE_NAMESPACE_BEGIN
namespace testing_util {

void ScopedLog::Backend::Process(LogRecord const& record) {
  std::lock_guard<std::mutex> lk(mu_);
  records_.push_back(record);
}

std::vector<LogRecord> ScopedLog::Backend::Extract() {
  std::lock_guard<std::mutex> lk(mu_);
  std::vector<LogRecord> result;
  // Swapping under the lock takes the records and empties the list in one step, so none is lost
  // between the two.
  result.swap(records_);
  return result;
}

// backend_ is declared before id_, so it already exists when it is registered.
ScopedLog::ScopedLog()
    : backend_(std::make_shared<Backend>()),
      id_(LogSink::Instance().AddBackend(backend_)) {}

ScopedLog::~ScopedLog() { LogSink::Instance().RemoveBackend(id_); }

std::vector<LogRecord> ScopedLog::ExtractRecords() {
  return backend_->Extract();
}

std::vector<std::string> ScopedLog::ExtractLines() {
  std::vector<std::string> lines;
  for (auto& r : backend_->Extract()) lines.push_back(std::move(r.message));
  return lines;
}

}  // namespace testing_util
WENDAX_CLOUD_INLINE_NAMESPACE_END
}  // namespace cloud
}  // namespace wendax
