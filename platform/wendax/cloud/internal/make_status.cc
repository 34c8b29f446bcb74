// Short-hands for error statuses with a given canonical code.
#include "wendax/cloud/internal/make_status.h"

namespace wendax {
namespace cloud {
WENDAX_CLOUD_INLINE_NAMESPACE_BEGIN
namespace internal {

Status NotFoundError(std::string message, ErrorInfo info) {
  return Status(StatusCode::kNotFound, std::move(message), std::move(info));
}

Status UnavailableError(std::string message, ErrorInfo info) {
  return Status(StatusCode::kUnavailable, std::move(message), std::move(info));
}

Status InvalidArgumentError(std::string message, ErrorInfo info) {
  return Status(StatusCode::kInvalidArgument, std::move(message),
                std::move(info));
}

Status InternalError(std::string message, ErrorInfo info) {
  return Status(StatusCode::kInternal, std::move(message), std::move(info));
}

Status DeadlineExceededError(std::string message, ErrorInfo info) {
  return Status(StatusCode::kDeadlineExceeded, std::move(message),
                std::move(info));
}

Status UnknownError(std::string message, ErrorInfo info) {
  return Status(StatusCode::kUnknown, std::move(message), std::move(info));
}

}  // namespace internal
WENDAX_CLOUD_INLINE_NAMESPACE_END
}  // namespace cloud
}  // namespace wendax
