// Short-hands for building error statuses with a given canonical code.
#ifndef WENDAX_CLOUD_INTERNAL_MAKE_STATUS_H_
#define WENDAX_CLOUD_INTERNAL_MAKE_STATUS_H_

#include <string>
#include "wendax/cloud/status.h"
#include "wendax/cloud/version.h"

namespace wendax {
namespace cloud {
WENDAX_CLOUD_INLINE_NAMESPACE_BEGIN
namespace internal {

Status NotFoundError(std::string message, ErrorInfo info = {});
Status UnavailableError(std::string message, ErrorInfo info = {});
Status InvalidArgumentError(std::string message, ErrorInfo info = {});
Status InternalError(std::string message, ErrorInfo info = {});
Status DeadlineExceededError(std::string message, ErrorInfo info = {});
Status UnknownError(std::string message, ErrorInfo info = {});

}  // namespace internal
WENDAX_CLOUD_INLINE_NAMESPACE_END
}  // namespace cloud
}  // namespace wendax

#endif  // WENDAX_CLOUD_INTERNAL_MAKE_STATUS_H_
