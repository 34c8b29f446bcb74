// Escaping of client-chosen text for the summary and the JSON Lines file.
#include "emulator/escape.h"
#include <algorithm>
#include "wendax/cloud/opentelemetry/internal/utf8.h"

namespace wendax {
namespace cloud {
WENDAX_CLOUD_INLINE_NAMESPACE_BEGIN
namespace emulator {
namespace {

bool Plain(unsigned char c) { return c >= 0x20 && c < 0x7f && c != '\\'; }

// The length of the UTF-8 sequence that `lead` starts, or 0 for a byte that
// cannot start one.
std::size_t SequenceLength(unsigned char lead) {
  if (lead >= 0xc2 && lead <= 0xdf) return 2;
  if (lead >= 0xe0 && lead <= 0xef) return 3;
  if (lead >= 0xf0 && lead <= 0xf4) return 4;
  return 0;
}

// Appends the escape of one byte: "\n", "\xHH", ...
void AppendByteEscape(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789abcdef";
  switch (c) {
    case '\\':
      out.append("\\\\");
      return;
    case '\n':
      out.append("\\n");
      return;
    case '\r':
      out.append("\\r");
      return;
    case '\t':
      out.append("\\t");
      return;
    default:
      out.append("\\x");
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xf]);
  }
}

}  // namespace

void AppendEscaped(std::string& out, std::string_view text,
                   std::size_t max_bytes) {
  max_bytes = std::max<std::size_t>(max_bytes, 4);
  // Most texts are short printable ASCII: copied as they are.
  if (text.size() <= max_bytes &&
      std::all_of(text.begin(), text.end(), [](char c) {
        return Plain(static_cast<unsigned char>(c));
      })) {
    out.append(text.data(), text.size());
    return;
  }
  auto const start = out.size();
  auto fits = start;  // where the text may be cut, leaving room for "..."
  for (std::size_t i = 0; i < text.size();) {
    auto const c = static_cast<unsigned char>(text[i]);
    std::size_t used = 1;
    if (Plain(c)) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x80) {
      AppendByteEscape(out, c);
    } else {
      auto const length = SequenceLength(c);
      if (length != 0 &&
          otel_internal::ValidUtf8Prefix(text.substr(i, length)) == length) {
        used = length;
        auto const second = static_cast<unsigned char>(text[i + 1]);
        if (c == 0xc2 && second < 0xa0) {
          // U+0080 to U+009F: C1 controls, which terminals obey.
          out.append("\\u00");
          out.push_back("89"[(second >> 4) & 1]);
          out.push_back("0123456789abcdef"[second & 0xf]);
        } else {
          out.append(text.data() + i, length);
        }
      } else {
        AppendByteEscape(out, c);
      }
    }
    i += used;
    if (out.size() - start > max_bytes) {
      out.resize(fits);
      out.append("...");
      return;
    }
    if (out.size() - start <= max_bytes - 3) fits = out.size();
  }
}

}  // namespace emulator
WENDAX_CLOUD_INLINE_NAMESPACE_END
}  // namespace cloud
}  // namespace wendax
