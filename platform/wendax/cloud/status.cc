// Status codes' names and the printing of statuses.
#include "wendax/cloud/status.h"
#include <map>
#include <ostream>

namespace wendax {
namespace cloud {
// Turns status codes and statuses into text, and builds statuses so that OK has a single form.
// Printing a status prints its code, which in turn takes its name from the switch in
// StatusCodeToString, so a name changed there changes the printed form of both. Structured details
// follow the message only when there are some.
WENDAX_CLOUD_INLINE_NAMESPACE_BEGIN

std::string StatusCodeToString(StatusCode code) {
  // Without a default label, compilers that warn about unhandled enumerators can point out a code
  // added to the enum but not here.
  switch (code) {
    case StatusCode::kOk:
      return "OK";
    case StatusCode::kCancelled:
      return "CANCELLED";
    case StatusCode::kUnknown:
      return "UNKNOWN";
    case StatusCode::kInvalidArgument:
      return "INVALID_ARGUMENT";
    case StatusCode::kDeadlineExceeded:
      return "DEADLINE_EXCEEDED";
    case StatusCode::kNotFound:
      return "NOT_FOUND";
    case StatusCode::kAlreadyExists:
      return "ALREADY_EXISTS";
    case StatusCode::kPermissionDenied:
      return "PERMISSION_DENIED";
    case StatusCode::kResourceExhausted:
      return "RESOURCE_EXHAUSTED";
    case StatusCode::kFailedPrecondition:
      return "FAILED_PRECONDITION";
    case StatusCode::kAborted:
      return "ABORTED";
    case StatusCode::kOutOfRange:
      return "OUT_OF_RANGE";
    case StatusCode::kUnimplemented:
      return "UNIMPLEMENTED";
    case StatusCode::kInternal:
      return "INTERNAL";
    case StatusCode::kUnavailable:
      return "UNAVAILABLE";
    case StatusCode::kDataLoss:
      return "DATA_LOSS";
    case StatusCode::kUnauthenticated:
      return "UNAUTHENTICATED";
  }
  // Reached only by a value that is no enumerator, such as a cast integer: 42 gives
  // "UNEXPECTED_STATUS_CODE=42".
  return "UNEXPECTED_STATUS_CODE=" + std::to_string(static_cast<int>(code));
}

std::ostream& operator<<(std::ostream& os, StatusCode code) {
  return os << StatusCodeToString(code);
}

Status::Status(StatusCode code, std::string message, ErrorInfo info)
    : code_(code), message_(std::move(message)), error_info_(std::move(info)) {
  // An OK status carries nothing else, so that all OK statuses compare equal.
  if (code_ == StatusCode::kOk) {
    message_.clear();
    error_info_ = ErrorInfo{};
  }
}

std::ostream& operator<<(std::ostream& os, Status const& s) {
  if (s.ok()) return os << StatusCode::kOk;
  // The separator is written even for an empty message, so a bare kInternal prints as "INTERNAL:
  // ".
  os << s.code() << ": " << s.message();
  auto const& e = s.error_info();
  // One non-empty field is enough to print all three, the empty ones as "domain=" or
  // "metadata={}".
  if (e.reason().empty() && e.domain().empty() && e.metadata().empty()) {
    return os;
  }
  os << " error_info={reason=" << e.reason() << ", domain=" << e.domain()
     << ", metadata={";
  // Sorted, so that the printed form does not depend on hashing.
  std::map<std::string, std::string> sorted(e.metadata().begin(),
                                            e.metadata().end());
  // Empty before the first pair and ", " from then on, so no separator leads or trails.
  char const* sep = "";
  for (auto const& [k, v] : sorted) {
    os << sep << k << "=" << v;
    sep = ", ";
  }
  return os << "}}";
}

WENDAX_CLOUD_INLINE_NAMESPACE_END
}  // namespace cloud
}  // namespace wendax
