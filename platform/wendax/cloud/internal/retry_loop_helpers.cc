// The final status of a retry loop that gave up.
#include "wendax/cloud/internal/retry_loop_helpers.h"
#include "absl/strings/str_cat.h"

namespace wendax {
namespace cloud {
WENDAX_CLOUD_INLINE_NAMESPACE_BEGIN
namespace internal {

Status RetryLoopError(Status const& status, char const* location,
                      bool exhausted) {
  if (status.ok()) {
    // An OK status cannot carry an error; the loop ran out of time before
    // its first attempt.
    return Status(StatusCode::kDeadlineExceeded,
                  absl::StrCat("Retry policy exhausted before first request "
                               "attempt in ",
                               location));
  }
  auto const* prefix =
      exhausted ? "Retry policy exhausted in " : "Permanent error in ";
  return Status(status.code(),
                absl::StrCat(prefix, location, ": ", status.message()),
                status.error_info());
}

}  // namespace internal
WENDAX_CLOUD_INLINE_NAMESPACE_END
}  // namespace cloud
}  // namespace wendax
