// Tests of the escaping of client-chosen text for the summary and the JSON
// Lines file: kept, escaped and cut cases.
#include "emulator/escape.h"
#include <gmock/gmock.h>
#include <string>

namespace wendax {
namespace cloud {
WENDAX_CLOUD_INLINE_NAMESPACE_BEGIN
namespace emulator {
namespace {

TEST(Escaped, ShowsWhatCouldHarmAReaderAsEscapes) {
  struct Case {
    char const* name;
    std::string text;
    std::size_t max;
    std::string want;
  } const cases[] = {
      {"plain", "GET /a?b=c", 48, "GET /a?b=c"},
      {"empty", "", 48, ""},
      {"terminal control", "/a\x1b[2J\x07", 48, "/a\\x1b[2J\\x07"},
      {"line breaks", "a\r\nb\tc", 48, "a\\r\\nb\\tc"},
      {"nul and delete", std::string("a\0b\x7f", 4), 48, "a\\x00b\\x7f"},
      {"backslash", "a\\x1b", 48, "a\\\\x1b"},
      {"valid utf-8 kept", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", 48,
       "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
      {"c1 control",
       "a\xc2\x9b"
       "31m",
       48, "a\\u009b31m"},
      {"invalid bytes", "a\xff\xc3(\xed\xa0\x80", 48,
       "a\\xff\\xc3(\\xed\\xa0\\x80"},
      {"sequence cut off at the end", "ab\xe2\x82", 48, "ab\\xe2\\x82"},
      {"overlong", "\xc0\xaf", 48, "\\xc0\\xaf"},
      {"at the limit", std::string(10, 'x'), 10, std::string(10, 'x')},
      {"over the limit", std::string(11, 'x'), 10, "xxxxxxx..."},
      // Cut at a whole escape or character, never inside one.
      {"cut before an escape", "abcdef\x1b", 8, "abcde..."},
      {"cut before a character", "abcd\xe2\x82\xac\xe2\x82\xac", 9, "abcd..."},
      {"escapes count toward the limit", std::string(20, '\x01'), 16,
       "\\x01\\x01\\x01..."},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Escaped(c.text, c.max), c.want);
    EXPECT_LE(Escaped(c.text, c.max).size(), c.max);
  }
}

TEST(Escaped, AppendsToWhatIsThere) {
  std::string out = "path ";
  AppendEscaped(out, "/\x1b", 48);
  EXPECT_EQ(out, "path /\\x1b");
}

}  // namespace
}  // namespace emulator
WENDAX_CLOUD_INLINE_NAMESPACE_END
}  // namespace cloud
}  // namespace wendax
