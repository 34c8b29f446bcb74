// The final status of a retry loop that gave up, telling whether it stopped
// on a permanent error or because its retry policy was exhausted.
#ifndef WENDAX_CLOUD_INTERNAL_RETRY_LOOP_HELPERS_H_
#define WENDAX_CLOUD_INTERNAL_RETRY_LOOP_HELPERS_H_

#include "wendax/cloud/status.h"
#include "wendax/cloud/version.h"

namespace wendax {
namespace cloud {
WENDAX_CLOUD_INLINE_NAMESPACE_BEGIN
namespace internal {

// Wraps the last status of a failed retry loop run in `location` (usually
// the name of the operation). The result keeps the code and error details of
// `status` and names the cause in its message: "Retry policy exhausted in
// <location>: <message>" or "Permanent error in <location>: <message>".
// When the loop never made an attempt (`status` is OK), the result is
// DEADLINE_EXCEEDED.
Status RetryLoopError(Status const& status, char const* location,
                      bool exhausted);

}  // namespace internal
WENDAX_CLOUD_INLINE_NAMESPACE_END
}  // namespace cloud
}  // namespace wendax

#endif  // WENDAX_CLOUD_INTERNAL_RETRY_LOOP_HELPERS_H_
