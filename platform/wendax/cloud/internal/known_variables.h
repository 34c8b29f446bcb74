// The one list of the WENDAX_ environment variables that the libraries and
// the project's own tools read, and the warning for a set variable that is
// in none of them: a misspelt name must not silently leave a program on its
// defaults (and send test data to the production endpoint).
#ifndef WENDAX_CLOUD_INTERNAL_KNOWN_VARIABLES_H_
#define WENDAX_CLOUD_INTERNAL_KNOWN_VARIABLES_H_

#include <string>
#include <string_view>
#include <vector>
#include "absl/types/span.h"
#include "wendax/cloud/version.h"

namespace wendax {
namespace cloud {
WENDAX_CLOUD_INLINE_NAMESPACE_BEGIN
namespace internal {

// Every WENDAX_ variable that some part of the libraries reads, and those of
// the project's tools that users set in the same shell.
absl::Span<char const* const> KnownVariables();

// The known variable closest to `name` (ignoring case, counting a swap of
// two neighbouring characters as one edit), or empty when none is close
// enough to be a likely misspelling.
std::string ClosestKnownVariable(std::string_view name);

// One warning for each of `names` that begins with WENDAX_ and is not known,
// naming it and, when there is one, the closest known name. At most
// `kMaxUnknownVariableWarnings` of them, the last one saying how many more.
inline constexpr std::size_t kMaxUnknownVariableWarnings = 8;
std::vector<std::string> UnknownVariableWarnings(
    std::vector<std::string> const& names);

// Logs the warnings above for the process environment the first time it is
// called in the process, and does nothing afterwards.
void WarnAboutUnknownVariablesOnce();

}  // namespace internal
WENDAX_CLOUD_INLINE_NAMESPACE_END
}  // namespace cloud
}  // namespace wendax

#endif  // WENDAX_CLOUD_INTERNAL_KNOWN_VARIABLES_H_
