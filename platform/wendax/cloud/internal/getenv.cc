// Reading and changing the process environment.
#include "wendax/cloud/internal/getenv.h"
#include <unistd.h>
#include <cstdlib>

namespace wendax {
namespace cloud {
// Wraps the C library's environment calls and the process-wide environ array, handing results back
// as owned strings or an empty optional instead of raw pointers.
WENDAX_CLOUD_INLINE_NAMESPACE_BEGIN
namespace internal {

std::optional<std::string> GetEnv(char const* name) {
  auto const* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  // Copied at once, because a later setenv or unsetenv of the same name may invalidate the
  // pointer.
  return std::string(value);
}

std::optional<std::string> GetNonEmptyEnv(char const* name) {
  auto value = GetEnv(name);
  if (!value || value->empty()) return std::nullopt;
  return value;
}

void SetEnv(char const* name, std::optional<std::string> const& value) {
  if (!value.has_value()) {
    ::unsetenv(name);
    return;
  }
  ::setenv(name, value->c_str(), 1);
}

std::vector<std::string> EnvNamesWithPrefix(std::string_view prefix) {
  std::vector<std::string> names;
  for (char** p = environ; p != nullptr && *p != nullptr; ++p) {
    std::string_view entry(*p);
    auto const eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    auto const name = entry.substr(0, eq);
    // substr clamps to the name's length, so a name shorter than the prefix compares unequal, and
    // an empty prefix matches every name.
    if (name.substr(0, prefix.size()) == prefix) names.emplace_back(name);
  }
  return names;
}

}  // namespace internal
WENDAX_CLOUD_INLINE_NAMESPACE_END
}  // namespace cloud
}  // namespace wendax
