// Reading and changing the process environment, portably and in one place,
// so that callers never handle raw `char*` results of the C library.
#ifndef WENDAX_CLOUD_INTERNAL_GETENV_H_
#define WENDAX_CLOUD_INTERNAL_GETENV_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include "wendax/cloud/version.h"

namespace wendax {
namespace cloud {
WENDAX_CLOUD_INLINE_NAMESPACE_BEGIN
namespace internal {

// The value of the environment variable `name`; empty when it is unset. A
// variable set to the empty string yields an (engaged) empty string.
std::optional<std::string> GetEnv(char const* name);

// The value of `name` when it is set and not empty; empty otherwise.
std::optional<std::string> GetNonEmptyEnv(char const* name);

// Sets the environment variable `name` to `value`, or unsets it when `value`
// is empty (std::nullopt).
void SetEnv(char const* name, std::optional<std::string> const& value);

// The names of the set environment variables that begin with `prefix`.
std::vector<std::string> EnvNamesWithPrefix(std::string_view prefix);

}  // namespace internal
WENDAX_CLOUD_INLINE_NAMESPACE_END
}  // namespace cloud
}  // namespace wendax

#endif  // WENDAX_CLOUD_INTERNAL_GETENV_H_
