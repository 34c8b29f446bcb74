// Tests of UTF-8 repair and cutting.
#include "wendax/cloud/opentelemetry/internal/utf8.h"
#include <gmock/gmock.h>
#include <cstdint>
#include <string>
#include <vector>

namespace wendax {
namespace cloud {
// Checks UTF-8 repair and cutting from two sides. A slow validator with its own decoding logic
// judges a large generated set of texts, and each repaired text must pass that validator again.
// Tables of worked cases then pin the exact bytes and the returned counts. The table cases go
// through both the copying and the in-place function, which must give the same result.
WENDAX_CLOUD_INLINE_NAMESPACE_BEGIN
namespace otel_internal {
namespace {

// A std::string rather than a view, because the expected values below are joined with `+`.
std::string const kFffd(kUtf8Replacement);

// A reference check written from the definition, independent of the
// implementation's byte ranges: decode each sequence by its bit pattern, then
// reject overlong forms, surrogates and code points above U+10FFFF.
bool StrictlyValid(std::string const& text) {
  std::size_t i = 0;
  while (i < text.size()) {
    auto const b = static_cast<unsigned char>(text[i]);
    std::size_t len;
    std::uint32_t cp;
    if (b < 0x80) {
      len = 1;
      cp = b;
    } else if ((b & 0xE0) == 0xC0) {
      len = 2;
      cp = b & 0x1F;
    } else if ((b & 0xF0) == 0xE0) {
      len = 3;
      cp = b & 0x0F;
    } else if ((b & 0xF8) == 0xF0) {
      len = 4;
      cp = b & 0x07;
    } else {
      return false;
    }
    // A sequence cut off by the end of the text is invalid. This must come before the loop below,
    // which reads up to `text[i + len - 1]`.
    if (text.size() - i < len) return false;
    for (std::size_t k = 1; k != len; ++k) {
      auto const c = static_cast<unsigned char>(text[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (c & 0x3F);
    }
    // Indexed by sequence length: the smallest code point that needs that many bytes. C0 AF
    // decodes to 0x2F, which is below 0x80 and so overlong.
    static std::uint32_t const kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len]) return false;
    // ED A0 80, for example, decodes to 0xD800, the first surrogate.
    if (cp >= 0xD800 && cp <= 0xDFFF) return false;
    // F4 90 80 80 decodes to 0x110000, one past the last code point.
    if (cp > 0x10FFFF) return false;
    i += len;
  }
  return true;
}

// Every text of up to two bytes and a spread of three- and four-byte texts
// around the edges of the continuation ranges.
std::vector<std::string> Samples() {
  std::vector<std::string> out;
  // The counter is an int, since an unsigned char would wrap to 0 before it reached 256.
  for (int a = 0; a != 256; ++a) {
    out.push_back(std::string(1, static_cast<char>(a)));
    for (int b = 0; b != 256; ++b) {
      out.push_back({static_cast<char>(a), static_cast<char>(b)});
    }
  }
  // The neighbours 8F/90 are the limits after F4 and F0, 9F/A0 those after ED and E0, and 7F/80
  // and BF/C0 the ends of the plain continuation range.
  unsigned char const edges[] = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90,
                                 0x9F, 0xA0, 0xBF, 0xC0, 0xC2, 0xFF};
  // Characters of three and four bytes have lead bytes from E0 on. The loop runs to FF, so leads
  // that are never valid are tried too.
  for (int a = 0xE0; a != 0x100; ++a) {
    for (auto b : edges) {
      for (auto c : edges) {
        out.push_back(
            {static_cast<char>(a), static_cast<char>(b), static_cast<char>(c)});
        for (auto d : edges) {
          out.push_back({static_cast<char>(a), static_cast<char>(b),
                         static_cast<char>(c), static_cast<char>(d)});
        }
      }
    }
  }
  return out;
}

TEST(Utf8, AgreesWithStrictCheck) {
  for (auto const& s : Samples()) {
    bool const valid = StrictlyValid(s);
    // ASSERT stops at the first disagreement; the set holds over 125,000 texts, and one wrong
    // range could fail thousands of them.
    ASSERT_EQ(IsValidUtf8(s), valid) << testing::PrintToString(s);
    auto const repaired = ToValidUtf8(s);
    ASSERT_TRUE(StrictlyValid(repaired)) << testing::PrintToString(s);
    if (valid) {
      ASSERT_EQ(repaired, s);
    }
  }
}

// The number of replacements depends on how far a sequence was still a correct start. E2 82 begins
// a valid three-byte character, so both bytes share one U+FFFD. After E0 the next byte must be at
// least A0, so in E0 80 AF each of the three bytes gets its own.
TEST(Utf8, Repair) {
  struct Case {
    std::string name;
    std::string text;
    std::string repaired;
  } const cases[] = {
      {"empty", "", ""},
      {"ascii", "plain text, 0-9", "plain text, 0-9"},
      {"valid multi-byte", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80",
       "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},
      {"0xFF 0xFE between text",
       "abc\xff\xfe"
       "def",
       "abc" + kFffd + kFffd + "def"},
      {"lone continuation byte", "a\x80z", "a" + kFffd + "z"},
      {"continuation bytes", "\x80\xbf", kFffd + kFffd},
      {"overlong slash", "\xc0\xaf", kFffd + kFffd},
      {"overlong three-byte", "\xe0\x80\xaf", kFffd + kFffd + kFffd},
      {"overlong four-byte", "\xf0\x80\x80\xaf", kFffd + kFffd + kFffd + kFffd},
      {"surrogate", "\xed\xa0\x80", kFffd + kFffd + kFffd},
      {"above U+10FFFF", "\xf4\x90\x80\x80", kFffd + kFffd + kFffd + kFffd},
      {"lead byte 0xF5", "\xf5\x80", kFffd + kFffd},
      {"truncated two-byte at the end", "ab\xc3", "ab" + kFffd},
      {"truncated three-byte at the end", "ab\xe2\x82", "ab" + kFffd},
      {"truncated four-byte inside",
       "\xf0\x9f\x98"
       "x",
       kFffd + "x"},
      {"truncated then valid", "\xe2\x82\xc3\xa9", kFffd + "\xc3\xa9"},
      {"bad byte after a long ASCII run", std::string(20, 'a') + "\xff",
       std::string(20, 'a') + kFffd},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ToValidUtf8(c.text), c.repaired) << c.name;
    // A text is valid exactly when its repair changes nothing, so the table needs no separate
    // flag.
    EXPECT_EQ(IsValidUtf8(c.text), c.text == c.repaired) << c.name;
    std::string in_place = c.text;
    // Without a limit nothing is cut, so the count is the input's size even when the result is
    // longer: "ab\xc3" gives 3 for a result of 5 bytes.
    EXPECT_EQ(MakeValidUtf8(in_place), c.text.size()) << c.name;
    EXPECT_EQ(in_place, c.repaired) << c.name;
  }
}

// In the third text, ten letters, a two-byte character and "xyz" make 15 bytes before the bad one.
// The last text is only the start of a character, so none of it counts.
TEST(Utf8, ValidPrefix) {
  EXPECT_EQ(ValidUtf8Prefix(""), 0U);
  EXPECT_EQ(ValidUtf8Prefix("abcdefghijk"), 11U);
  EXPECT_EQ(ValidUtf8Prefix("abcdefghij\xc3\xa9xyz\xff"), 15U);
  EXPECT_EQ(ValidUtf8Prefix("\xe2\x82"), 0U);
}

// Repair comes first, then the cut: the limit holds for the repaired text, no
// character is split and no valid character before the cut is lost. The
// result accounts for the input bytes it stands for.
TEST(Utf8, RepairThenCut) {
  std::string const euro = "\xe2\x82\xac";
  struct Case {
    std::string name;
    std::string text;
    std::size_t limit;
    std::string value;
    // Counts input bytes, not the size of `value`. With limit 6, "a\xe2\x82bcdef" becomes "a", a
    // three-byte U+FFFD, "b" and "c": six bytes that stand for 1 + 2 + 1 + 1 = 5 of the input.
    std::size_t kept;
  } const cases[] = {
      {"valid, under the limit", "abc", 5, "abc", 3},
      {"valid, cut", "abcdef", 4, "abcd", 4},
      {"valid, character at the cut", "abc" + euro, 5, "abc", 3},
      {"repair fits", "ab\xff", 5, "ab" + kFffd, 3},
      {"repair would cross the limit", "abc\xff", 5, "abc", 3},
      {"repair exactly at the limit",
       "ab\xff"
       "c",
       5, "ab" + kFffd, 3},
      {"truncated sequence at the limit edge", "abcd\xe2\x82", 5, "abcd", 4},
      {"truncated sequence inside the limit",
       "a\xe2\x82"
       "bcdef",
       6, "a" + kFffd + "bc", 5},
      {"valid character after a repair", "\xff" + euro + "z", 6, kFffd + euro,
       4},
      {"only continuation bytes", "a" + std::string(10, '\x80'), 5, "a" + kFffd,
       2},
      {"no room at all", "\xff", 2, "", 0},
      {"no limit", "x\xff", kNoUtf8Limit, "x" + kFffd, 2},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts non-empty to show that old contents are replaced, not appended to.
    std::string out = "previous";
    EXPECT_EQ(AssignValidUtf8(out, c.text, c.limit), c.kept) << c.name;
    EXPECT_EQ(out, c.value) << c.name;
    EXPECT_LE(out.size(), c.limit) << c.name;
    EXPECT_TRUE(StrictlyValid(out)) << c.name;

    std::string in_place = c.text;
    EXPECT_EQ(MakeValidUtf8(in_place, c.limit), c.kept) << c.name;
    EXPECT_EQ(in_place, c.value) << c.name;
  }
}

}  // namespace
}  // namespace otel_internal
WENDAX_CLOUD_INLINE_NAMESPACE_END
}  // namespace cloud
}  // namespace wendax
