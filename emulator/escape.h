// Client-chosen text (request paths, header values, names, messages) as the
// summary and the JSON Lines file show it: valid UTF-8 kept, control
// characters, backslashes and invalid bytes shown as escapes, and cut to a
// length, so that no client can rewrite the reader's terminal or flood a
// line.
//
//   Escaped("GET /a\x1b[2J\xff", 48);  // "GET /a\x1b[2J\xff" with escapes
//   Escaped(std::string(100, 'x'), 10);  // "xxxxxxx..."
#ifndef WENDAX_CLOUD_EMULATOR_ESCAPE_H_
#define WENDAX_CLOUD_EMULATOR_ESCAPE_H_

#include <cstddef>
#include <limits>
#include <string>
#include <string_view>
#include "wendax/cloud/version.h"

namespace wendax {
namespace cloud {
WENDAX_CLOUD_INLINE_NAMESPACE_BEGIN
namespace emulator {

inline constexpr std::size_t kNoEscapeLimit =
    (std::numeric_limits<std::size_t>::max)();

// Appends `text` escaped: "\\" for a backslash; "\n", "\r", "\t"; "\xHH" for
// any other byte below 0x20, for 0x7f and for each byte that is not part of
// valid UTF-8; "\u0080" to "\u009f" for the C1 controls. When the result
// would be longer than `max_bytes` (at least 4), it stops at a whole
// character or escape, at most `max_bytes` - 3 bytes in, and ends with "...".
void AppendEscaped(std::string& out, std::string_view text,
                   std::size_t max_bytes = kNoEscapeLimit);

inline std::string Escaped(std::string_view text,
                           std::size_t max_bytes = kNoEscapeLimit) {
  std::string out;
  AppendEscaped(out, text, max_bytes);
  return out;
}

}  // namespace emulator
WENDAX_CLOUD_INLINE_NAMESPACE_END
}  // namespace cloud
}  // namespace wendax

#endif  // WENDAX_CLOUD_EMULATOR_ESCAPE_H_
