// The result of an operation: a canonical status code (numbered as the
// platform's `wendax.rpc.Code`), a message and structured error details.
#ifndef WENDAX_CLOUD_STATUS_H_
#define WENDAX_CLOUD_STATUS_H_

#include <iosfwd>
#include <string>
#include <unordered_map>
#include <utility>
#include "wendax/cloud/version.h"

namespace wendax {
namespace cloud {
WENDAX_CLOUD_INLINE_NAMESPACE_BEGIN

enum class StatusCode {
  kOk = 0,
  kCancelled = 1,
  kUnknown = 2,
  kInvalidArgument = 3,
  kDeadlineExceeded = 4,
  kNotFound = 5,
  kAlreadyExists = 6,
  kPermissionDenied = 7,
  kResourceExhausted = 8,
  kFailedPrecondition = 9,
  kAborted = 10,
  kOutOfRange = 11,
  kUnimplemented = 12,
  kInternal = 13,
  kUnavailable = 14,
  kDataLoss = 15,
  kUnauthenticated = 16,
};

// The canonical name of a code, such as "INVALID_ARGUMENT".
std::string StatusCodeToString(StatusCode code);
std::ostream& operator<<(std::ostream& os, StatusCode code);

// Structured details of an error: why it happened, in which domain, and
// further key/value data.
class ErrorInfo {
 public:
  ErrorInfo() = default;
  ErrorInfo(std::string reason, std::string domain,
            std::unordered_map<std::string, std::string> metadata)
      : reason_(std::move(reason)),
        domain_(std::move(domain)),
        metadata_(std::move(metadata)) {}

  std::string const& reason() const { return reason_; }
  std::string const& domain() const { return domain_; }
  std::unordered_map<std::string, std::string> const& metadata() const {
    return metadata_;
  }

  friend bool operator==(ErrorInfo const& a, ErrorInfo const& b) {
    return a.reason_ == b.reason_ && a.domain_ == b.domain_ &&
           a.metadata_ == b.metadata_;
  }
  friend bool operator!=(ErrorInfo const& a, ErrorInfo const& b) {
    return !(a == b);
  }

 private:
  std::string reason_;
  std::string domain_;
  std::unordered_map<std::string, std::string> metadata_;
};

class Status {
 public:
  Status() = default;
  explicit Status(StatusCode code, std::string message = {},
                  ErrorInfo info = {});

  bool ok() const { return code_ == StatusCode::kOk; }
  StatusCode code() const { return code_; }
  std::string const& message() const { return message_; }
  ErrorInfo const& error_info() const { return error_info_; }

  friend bool operator==(Status const& a, Status const& b) {
    return a.code_ == b.code_ && a.message_ == b.message_ &&
           a.error_info_ == b.error_info_;
  }
  friend bool operator!=(Status const& a, Status const& b) { return !(a == b); }

 private:
  StatusCode code_ = StatusCode::kOk;
  std::string message_;
  ErrorInfo error_info_;
};

// Prints "CODE: message" and, when present, the error details.
std::ostream& operator<<(std::ostream& os, Status const& s);

WENDAX_CLOUD_INLINE_NAMESPACE_END
}  // namespace cloud
}  // namespace wendax

#endif  // WENDAX_CLOUD_STATUS_H_
