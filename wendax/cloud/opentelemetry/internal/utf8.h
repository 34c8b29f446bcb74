// Valid UTF-8 for every text the exporters put into a message. The services
// reject a whole request when one string field of it is not UTF-8, so a
// single bad byte in one attribute would cost every span or time series of the
// request. These functions replace each invalid sequence by U+FFFD and, where
// a text has a length limit, cut it only after the repair, at a character
// boundary. Valid text is kept byte for byte; checking it is cheap (ASCII is
// tested eight bytes at a time).
//
//   std::string value;
//   auto const kept = AssignValidUtf8(value, "abc\xff", 256);
//   // value == "abc\xef\xbf\xbd", kept == 4: nothing was cut off.
#ifndef WENDAX_CLOUD_OPENTELEMETRY_INTERNAL_UTF8_H_
#define WENDAX_CLOUD_OPENTELEMETRY_INTERNAL_UTF8_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include "wendax/cloud/version.h"

namespace wendax {
namespace cloud {
WENDAX_CLOUD_INLINE_NAMESPACE_BEGIN
namespace otel_internal {

// U+FFFD REPLACEMENT CHARACTER, encoded.
inline constexpr std::string_view kUtf8Replacement = "\xef\xbf\xbd";

// No limit on the length of the result.
inline constexpr std::size_t kNoUtf8Limit =
    (std::numeric_limits<std::size_t>::max)();

// Whether every byte of `text` is ASCII. Inline, with whole-word loads: most
// texts are short ASCII names and values, settled in a few instructions.
inline bool IsAscii(std::string_view text) {
  auto const* p = text.data();
  auto const n = text.size();
  auto const high = [](std::uint64_t word) {
    return (word & 0x8080808080808080ULL) != 0;
  };
  if (n >= 8) {
    std::uint64_t word;
    for (std::size_t i = 0; i + 8 <= n; i += 8) {
      std::memcpy(&word, p + i, sizeof(word));
      if (high(word)) return false;
    }
    // The last word overlaps the loop's; rechecking bytes is cheaper than a
    // byte loop for the tail.
    std::memcpy(&word, p + n - 8, sizeof(word));
    return !high(word);
  }
  if (n >= 4) {
    std::uint32_t head;
    std::uint32_t tail;
    std::memcpy(&head, p, sizeof(head));
    std::memcpy(&tail, p + n - 4, sizeof(tail));
    return ((head | tail) & 0x80808080U) == 0;
  }
  unsigned char bits = 0;
  for (std::size_t i = 0; i != n; ++i) bits |= static_cast<unsigned char>(p[i]);
  return bits < 0x80;
}

// The length of the longest prefix of `text` that is valid UTF-8: no
// overlong forms, no surrogates, nothing above U+10FFFF, no sequence cut off
// at the end.
std::size_t ValidUtf8Prefix(std::string_view text);

inline bool IsValidUtf8(std::string_view text) {
  return IsAscii(text) || ValidUtf8Prefix(text) == text.size();
}

// `AssignValidUtf8` for text that is not all ASCII within the limit.
std::size_t AssignValidUtf8Slow(std::string& out, std::string_view text,
                                std::size_t limit);

// Sets `out` to `text` with every maximal invalid subsequence (as Unicode
// recommends for conversion) replaced by one U+FFFD, keeping whole characters
// only while `out` holds at most `limit` bytes. Returns the number of bytes of
// `text` that `out` stands for; the rest were cut off. `text` must not refer
// into `out`.
inline std::size_t AssignValidUtf8(std::string& out, std::string_view text,
                                   std::size_t limit = kNoUtf8Limit) {
  // After an ASCII byte, any cut is between characters.
  auto const head = (std::min)(text.size(), limit);
  if (IsAscii(std::string_view(text.data(), head))) {
    out.assign(text.data(), head);
    return head;
  }
  return AssignValidUtf8Slow(out, text, limit);
}

// As `AssignValidUtf8`, with `text` as its own source: repairs `text` and cuts
// it to at most `limit` bytes. Returns the number of bytes of the original
// text that the result stands for.
std::size_t MakeValidUtf8(std::string& text, std::size_t limit = kNoUtf8Limit);

// `text` as valid UTF-8, whole.
std::string ToValidUtf8(std::string_view text);

}  // namespace otel_internal
WENDAX_CLOUD_INLINE_NAMESPACE_END
}  // namespace cloud
}  // namespace wendax

#endif  // WENDAX_CLOUD_OPENTELEMETRY_INTERNAL_UTF8_H_
