// Quoting of outside values for messages and log lines.
#include "wendax/cloud/internal/quoted.h"
#include "absl/strings/escaping.h"
#include "absl/strings/str_cat.h"

namespace wendax {
namespace cloud {
WENDAX_CLOUD_INLINE_NAMESPACE_BEGIN
namespace internal {

std::string Quoted(std::string_view value, std::size_t max_bytes) {
  auto const shown = value.substr(0, max_bytes);
  auto quoted = absl::StrCat(
      "\"", absl::CHexEscape(absl::string_view(shown.data(), shown.size())),
      "\"");
  if (value.size() > max_bytes) {
    absl::StrAppend(&quoted, "... (", value.size(), " bytes)");
  }
  return quoted;
}

}  // namespace internal
WENDAX_CLOUD_INLINE_NAMESPACE_END
}  // namespace cloud
}  // namespace wendax
