#include "wendax/cloud/internal/getenv.h"
#include <cstdlib>

namespace wendax {
namespace cloud {
WENDAX_CLOUD_INLINE_NAMESPACE_BEGIN
namespace internal {

std::optional<std::string> GetEnv(char const* name) {
  auto const* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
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

}  // namespace internal
WENDAX_CLOUD_INLINE_NAMESPACE_END
}  // namespace cloud
}  // namespace wendax
