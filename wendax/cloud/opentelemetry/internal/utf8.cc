// Repair of invalid UTF-8 and cutting of texts at character boundaries.
#include "wendax/cloud/opentelemetry/internal/utf8.h"
#include <algorithm>
#include <cstdint>
#include <cstring>

namespace wendax {
namespace cloud {
WENDAX_CLOUD_INLINE_NAMESPACE_BEGIN
namespace otel_internal {
namespace {

// The length of the valid multi-byte character at `p` (of `avail` bytes), or
// 0 when none starts there; then `subpart` is the length of the maximal
// invalid subsequence, which one U+FFFD replaces.
std::size_t DecodeLength(unsigned char const* p, std::size_t avail,
                         std::size_t& subpart) {
  auto const lead = p[0];
  std::size_t need;  // continuation bytes
  // The range of the first continuation byte excludes overlong forms,
  // surrogates and code points above U+10FFFF.
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
  } else if (lead == 0xE0) {
    need = 2;
    lo = 0xA0;
  } else if (lead == 0xED) {
    need = 2;
    hi = 0x9F;
  } else if (lead >= 0xE1 && lead <= 0xEF) {
    need = 2;
  } else if (lead == 0xF0) {
    need = 3;
    lo = 0x90;
  } else if (lead >= 0xF1 && lead <= 0xF3) {
    need = 3;
  } else if (lead == 0xF4) {
    need = 3;
    hi = 0x8F;
  } else {
    subpart = 1;
    return 0;
  }
  std::size_t k = 1;
  if (k < avail && p[k] >= lo && p[k] <= hi) {
    ++k;
    while (k <= need && k < avail && (p[k] & 0xC0) == 0x80) ++k;
  }
  if (k == need + 1) return k;
  subpart = k;
  return 0;
}

bool HasNonAscii(unsigned char const* p) {
  std::uint64_t word;
  std::memcpy(&word, p, sizeof(word));
  return (word & 0x8080808080808080ULL) != 0;
}

// Appends the repair of `text` from byte `i` on to `out` while `out` stays
// within `limit`; returns the index of the first byte not represented.
std::size_t AppendRepaired(std::string& out, std::string_view text,
                           std::size_t i, std::size_t limit) {
  auto const* p = reinterpret_cast<unsigned char const*>(text.data());
  auto const n = text.size();
  while (i < n) {
    std::size_t subpart = 0;
    auto const len = p[i] < 0x80 ? 1 : DecodeLength(p + i, n - i, subpart);
    auto const piece = len != 0 ? text.substr(i, len) : kUtf8Replacement;
    if (piece.size() > limit - out.size()) break;
    out.append(piece.data(), piece.size());
    i += len != 0 ? len : subpart;
  }
  return i;
}

}  // namespace

std::size_t ValidUtf8Prefix(std::string_view text) {
  auto const* p = reinterpret_cast<unsigned char const*>(text.data());
  auto const n = text.size();
  if (IsAscii(text)) return n;
  std::size_t i = 0;
  while (i < n) {
    while (n - i >= 8 && !HasNonAscii(p + i)) i += 8;
    if (i == n) break;
    if (p[i] < 0x80) {
      ++i;
      continue;
    }
    std::size_t subpart;
    auto const len = DecodeLength(p + i, n - i, subpart);
    if (len == 0) return i;
    i += len;
  }
  return i;
}

std::size_t AssignValidUtf8Slow(std::string& out, std::string_view text,
                                std::size_t limit) {
  // Only what fits under the limit needs checking: a character that crosses
  // the limit is cut off whole, and looks cut short to the check.
  auto const head = text.substr(0, (std::min)(text.size(), limit));
  auto const valid = ValidUtf8Prefix(head);
  if (valid == head.size()) {
    out.assign(head.data(), head.size());
    return head.size();
  }
  out.assign(text.data(), valid);
  return AppendRepaired(out, text, valid, limit);
}

std::size_t MakeValidUtf8(std::string& text, std::size_t limit) {
  auto const head = (std::min)(text.size(), limit);
  auto const valid = ValidUtf8Prefix(std::string_view(text).substr(0, head));
  if (valid == head) {
    text.resize(head);
    return head;
  }
  std::string out;
  out.reserve(head);
  out.assign(text.data(), valid);
  auto const kept = AppendRepaired(out, text, valid, limit);
  text.swap(out);
  return kept;
}

std::string ToValidUtf8(std::string_view text) {
  std::string out;
  AssignValidUtf8(out, text);
  return out;
}

}  // namespace otel_internal
WENDAX_CLOUD_INLINE_NAMESPACE_END
}  // namespace cloud
}  // namespace wendax
