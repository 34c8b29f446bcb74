// Runs an action behind a `noexcept` barrier, so that code called from
// interfaces that must not throw (such as OpenTelemetry's) can still use
// functions that might.
#ifndef WENDAX_CLOUD_INTERNAL_NOEXCEPT_ACTION_H_
#define WENDAX_CLOUD_INTERNAL_NOEXCEPT_ACTION_H_

#include <utility>
#include "wendax/cloud/version.h"

namespace wendax {
namespace cloud {
WENDAX_CLOUD_INLINE_NAMESPACE_BEGIN
namespace internal {

// Calls `f()`. Returns true when it returned normally and false when an
// exception escaped it; the exception is caught here and goes no further.
// Any value that `f()` returns is discarded.
template <typename F>
bool NoExceptAction(F&& f) noexcept {
  try {
    static_cast<void>(std::forward<F>(f)());
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace internal
WENDAX_CLOUD_INLINE_NAMESPACE_END
}  // namespace cloud
}  // namespace wendax

#endif  // WENDAX_CLOUD_INTERNAL_NOEXCEPT_ACTION_H_
