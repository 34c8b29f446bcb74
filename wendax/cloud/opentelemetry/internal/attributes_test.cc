// Tests of span attributes: the service's keys, value rendering, UTF-8 repair
// and limits.
#include "wendax/cloud/opentelemetry/internal/attributes.h"
#include <gmock/gmock.h>
#include <google/protobuf/util/message_differencer.h>
#include <cstdint>
#include <limits>
#include <string>
#include <type_traits>
#include <vector>
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"

namespace wendax {
namespace cloud {
// The tests call the attribute functions on protobuf messages and compare what those messages hold
// afterwards. Value tests go through Stored(), which adds one attribute to empty attributes and
// returns the result, to be checked against a message built by IntValue(), BoolValue() or
// StringValue(). Array tests render the whole array with RenderWhole(), cut it with
// SetTruncatableString() and expect AddAttributeImpl() to store the same. They therefore rest on
// the SetTruncatableString tests, whose expected bytes and counts are written out by hand. Tests
// of keys and entry limits keep one attribute block over several calls, so the order of calls
// matters there.
WENDAX_CLOUD_INLINE_NAMESPACE_BEGIN
namespace otel_internal {
namespace {

namespace v2 = ::wendax::devtools::spanvault::v2;
namespace nostd = ::opentelemetry::nostd;
using ::google::protobuf::util::MessageDifferencer;
using ::opentelemetry::common::AttributeValue;
using ::opentelemetry::sdk::common::OwnedAttributeValue;

v2::AttributeValue IntValue(std::int64_t v) {
  v2::AttributeValue value;
  value.set_int_value(v);
  return value;
}

v2::AttributeValue BoolValue(bool v) {
  v2::AttributeValue value;
  value.set_bool_value(v);
  return value;
}

// `truncated` is the count of cut bytes. It takes part in the comparison, so an expected value
// built with the default of 0 also asserts that nothing was cut.
v2::AttributeValue StringValue(std::string v, std::int32_t truncated = 0) {
  v2::AttributeValue value;
  value.mutable_string_value()->set_value(std::move(v));
  value.mutable_string_value()->set_truncated_byte_count(truncated);
  return value;
}

// The value stored for "key" after adding it to empty attributes.
template <typename V>
v2::AttributeValue Stored(V const& value) {
  // The attributes are new for each call, so neither the limit of 32 nor an earlier entry can
  // affect the result. "key" is not an HTTP key and is stored under its own name.
  v2::Span::Attributes attributes;
  AddAttributeImpl(attributes, "key", value, 32);
  EXPECT_EQ(attributes.attribute_map_size(), 1);
  EXPECT_EQ(attributes.dropped_attributes_count(), 0);
  // Returns a copy, because `attributes` ends with this function.
  return attributes.attribute_map().at("key");
}

// Covers the API's value kinds. Integers stay integers, while doubles and arrays become text.
// Unsigned 64-bit values keep their bits and are read as signed: 2^64 - 1 is stored as -1 and 2^63
// as the smallest int64. Doubles have six significant digits, so 1234567.0 gives "1.23457e+06". A
// C string must come out as text, although a pointer also converts to bool.
TEST(AddAttribute, ApiValueAlternatives) {
  // The spans in the cases below only point at their elements, so the arrays must outlive the
  // table.
  static bool const kBools[] = {true, false};
  static std::int32_t const kInt32[] = {-1, 2};
  static std::int64_t const kInt64[] = {-9000000000, 7};
  static std::uint32_t const kUint32[] = {4294967295U};
  static double const kDoubles[] = {0.5, 1e6, -2.25};
  static nostd::string_view const kStrings[] = {"a", "b"};
  // One empty string must render as [""], which differs from the [] of an array without elements.
  static nostd::string_view const kEmptyString[] = {""};
  static std::uint64_t const kUint64[] = {18446744073709551615ULL, 0};
  // Bytes are rendered as numbers: 0 and 255 give "[0, 255]", not two characters.
  static std::uint8_t const kBytes[] = {0, 255};

  struct Case {
    std::string name;
    AttributeValue value;
    v2::AttributeValue expected;
  } const cases[] = {
      {"bool", true, BoolValue(true)},
      {"int32", std::int32_t{-5}, IntValue(-5)},
      {"int64", std::int64_t{-9000000000}, IntValue(-9000000000)},
      {"uint32 max", std::uint32_t{4294967295U}, IntValue(4294967295)},
      {"uint64 max", std::numeric_limits<std::uint64_t>::max(), IntValue(-1)},
      {"uint64 2^63", std::uint64_t{1} << 63,
       IntValue(std::numeric_limits<std::int64_t>::min())},
      {"double 3", 3.0, StringValue("3")},
      {"double 1.5", 1.5, StringValue("1.5")},
      {"double 1e10", 1e10, StringValue("1e+10")},
      {"double 1234567", 1234567.0, StringValue("1.23457e+06")},
      {"double 0.0001", 0.0001, StringValue("0.0001")},
      {"double 0.00001", 0.00001, StringValue("1e-05")},
      {"C string", "abc", StringValue("abc")},
      {"string view", nostd::string_view("xyz"), StringValue("xyz")},
      {"bool array", nostd::span<bool const>(kBools),
       StringValue("[true, false]")},
      {"empty bool array", nostd::span<bool const>(), StringValue("[]")},
      {"int32 array", nostd::span<std::int32_t const>(kInt32),
       StringValue("[-1, 2]")},
      {"int64 array", nostd::span<std::int64_t const>(kInt64),
       StringValue("[-9000000000, 7]")},
      {"empty int64 array", nostd::span<std::int64_t const>(),
       StringValue("[]")},
      {"uint32 array", nostd::span<std::uint32_t const>(kUint32),
       StringValue("[4294967295]")},
      {"double array", nostd::span<double const>(kDoubles),
       StringValue("[0.5, 1e+06, -2.25]")},
      {"string array", nostd::span<nostd::string_view const>(kStrings),
       StringValue(R"(["a", "b"])")},
      {"empty string array", nostd::span<nostd::string_view const>(),
       StringValue("[]")},
      {"array of one empty string",
       nostd::span<nostd::string_view const>(kEmptyString),
       StringValue(R"([""])")},
      {"uint64 array", nostd::span<std::uint64_t const>(kUint64),
       StringValue("[18446744073709551615, 0]")},
      {"byte array", nostd::span<std::uint8_t const>(kBytes),
       StringValue("[0, 255]")},
  };
  for (auto const& c : cases) {
    // Names the case for the expectations inside Stored(), which do not know which case they run
    // for.
    SCOPED_TRACE(c.name);
    auto const actual = Stored(c.value);
    // Compares the whole message, so a right value stored as the wrong kind fails too, such as the
    // text "true" in place of a bool.
    EXPECT_TRUE(MessageDifferencer::Equals(actual, c.expected))
        << c.name << ": " << actual.DebugString();
  }
}

// The SDK's owned values must render exactly like the API's. They hold their own strings and
// vectors, so the table can be filled from temporaries. std::vector<bool> is worth its own case
// because its elements are proxies, not real bools.
TEST(AddAttribute, OwnedValueAlternatives) {
  struct Case {
    std::string name;
    OwnedAttributeValue value;
    v2::AttributeValue expected;
  } const cases[] = {
      {"bool", false, BoolValue(false)},
      {"int32", std::int32_t{-7}, IntValue(-7)},
      {"uint32", std::uint32_t{4294967295U}, IntValue(4294967295)},
      {"int64", std::int64_t{42}, IntValue(42)},
      {"double", 0.1, StringValue("0.1")},
      {"string", std::string("text"), StringValue("text")},
      {"bool array", std::vector<bool>{false, true},
       StringValue("[false, true]")},
      {"int32 array", std::vector<std::int32_t>{1, 2, 3},
       StringValue("[1, 2, 3]")},
      {"uint32 array", std::vector<std::uint32_t>{}, StringValue("[]")},
      {"int64 array", std::vector<std::int64_t>{-1}, StringValue("[-1]")},
      {"double array", std::vector<double>{1234567.0},
       StringValue("[1.23457e+06]")},
      {"string array", std::vector<std::string>{"a", "b"},
       StringValue(R"(["a", "b"])")},
      {"empty string array", std::vector<std::string>{}, StringValue("[]")},
      {"uint64", std::numeric_limits<std::uint64_t>::max(), IntValue(-1)},
      {"uint64 array", std::vector<std::uint64_t>{5}, StringValue("[5]")},
      {"byte array", std::vector<std::uint8_t>{0, 255},
       StringValue("[0, 255]")},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    auto const actual = Stored(c.value);
    EXPECT_TRUE(MessageDifferencer::Equals(actual, c.expected))
        << c.name << ": " << actual.DebugString();
  }
}

// With valid text the cut falls between characters. For 127 'a' and a two-byte character under a
// limit of 128, the character would end at byte 129, so 127 bytes are kept and both of its bytes
// count as cut. With 126 'a' it ends exactly at 128 and stays.
TEST(SetTruncatableString, Boundaries) {
  std::string const two_byte = "\xc3\xa9";           // U+00E9
  std::string const three_byte = "\xe2\x82\xac";     // U+20AC
  std::string const four_byte = "\xf0\x9f\x98\x80";  // U+1F600
  struct Case {
    std::string name;
    std::string text;
    std::size_t limit;
    // Bytes of `text` expected to remain. As these inputs need no repair, the expected value is
    // simply a prefix of the input.
    std::size_t kept;
    std::int32_t truncated;
  } const cases[] = {
      {"empty", "", 128, 0, 0},
      {"128 of 128", std::string(128, 'a'), 128, 128, 0},
      {"129 of 128", std::string(129, 'a'), 128, 128, 1},
      {"200 of 128", std::string(200, 'a'), 128, 128, 72},
      {"two-byte character at the cut", std::string(127, 'a') + two_byte, 128,
       127, 2},
      {"two-byte character before the cut", std::string(126, 'a') + two_byte,
       128, 128, 0},
      {"three-byte character at the cut", std::string(126, 'a') + three_byte,
       128, 126, 3},
      {"256 of 256", std::string(256, 'b'), 256, 256, 0},
      {"300 of 256", std::string(300, 'b'), 256, 256, 44},
      {"four-byte character at the cut", std::string(254, 'b') + four_byte, 256,
       254, 4},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    v2::TruncatableString target;
    SetTruncatableString(target, c.text, c.limit);
    EXPECT_EQ(target.value(), c.text.substr(0, c.kept)) << c.name;
    EXPECT_EQ(target.truncated_byte_count(), c.truncated) << c.name;
  }
}

// Invalid UTF-8 becomes U+FFFD first; the cut then keeps the limit, splits no
// character and loses no valid character before it. The count is of input
// bytes not represented.
TEST(SetTruncatableString, RepairsBeforeCutting) {
  // U+FFFD takes three bytes of output even when it replaces one byte of input, so the length of
  // the value and the count of cut bytes follow different sums. In the first case the limit of 5
  // holds "a" and one U+FFFD, 4 bytes; a second would make 7. They stand for 2 of the 11 input
  // bytes, which leaves 9 cut. In the overlong case two bad bytes become 6, leaving room for 250
  // 'b', and 302 - 252 gives 50.
  std::string const fffd = "\xef\xbf\xbd";
  struct Case {
    std::string name;
    std::string text;
    std::size_t limit;
    std::string value;
    std::int32_t truncated;
  } const cases[] = {
      {"only continuation bytes", "a" + std::string(10, '\x80'), 5, "a" + fffd,
       9},
      {"0xFF at the limit edge", std::string(255, 'b') + "\xff", 256,
       std::string(255, 'b'), 1},
      {"0xFF that just fits", std::string(253, 'b') + "\xff", 256,
       std::string(253, 'b') + fffd, 0},
      {"truncated four-byte sequence at the limit edge",
       std::string(254, 'b') + "\xf0\x9f\x98", 256, std::string(254, 'b'), 3},
      {"overlong form before the cut", "\xc0\xaf" + std::string(300, 'b'), 256,
       fffd + fffd + std::string(250, 'b'), 50},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    v2::TruncatableString target;
    SetTruncatableString(target, c.text, c.limit);
    EXPECT_EQ(target.value(), c.value) << c.name;
    EXPECT_EQ(target.truncated_byte_count(), c.truncated) << c.name;
  }
}

TEST(AddAttribute, RenderedArraysAreRepairedThenCut) {
  std::string const fffd = "\xef\xbf\xbd";
  std::string const long_element(300, 's');
  // The views do not own their text, so `long_element` is a named string that lives as long as
  // they do.
  nostd::string_view const elements[] = {"\xff", long_element};
  auto const stored =
      Stored(AttributeValue(nostd::span<nostd::string_view const>(elements)));
  // ["<U+FFFD>", " is 9 bytes; 247 more fill the limit.
  EXPECT_EQ(stored.string_value().value(),
            "[\"" + fffd + "\", \"" + std::string(247, 's'));
  // Rendered were 2 + 1 + 4 + 300 + 2 bytes, of which 2 + 1 + 4 + 247 kept.
  EXPECT_EQ(stored.string_value().truncated_byte_count(), 55);
}

// The whole rendering of an array, as the tracing service's rules define it.
std::string RenderWhole(std::vector<std::string> const& v) {
  // Without this, the join of no elements would give [""], the rendering of one empty string.
  if (v.empty()) return "[]";
  return "[\"" + absl::StrJoin(v, "\", \"") + "\"]";
}
// For elements other than strings, which go to the overload above and get quotes.
template <typename T>
std::string RenderWhole(std::vector<T> const& v) {
  std::vector<std::string> elements;
  // Copies each element as a T, which turns the proxies of std::vector<bool> into plain bools.
  for (T e : v) {
    if constexpr (std::is_same_v<T, bool>) {
      elements.push_back(e ? "true" : "false");
    } else if constexpr (std::is_same_v<T, std::uint8_t>) {
      // Widened to write the byte as a number.
      elements.push_back(absl::StrCat(static_cast<unsigned>(e)));
    } else {
      // StrCat writes doubles with six significant digits, the form that the tables above expect.
      elements.push_back(absl::StrCat(e));
    }
  }
  return "[" + absl::StrJoin(elements, ", ") + "]";
}

// Only the part of an array that the limit keeps is rendered; the stored
// value and the count of cut bytes are those of cutting the whole rendering,
// for every length around the limit.
template <typename T>
void ExpectCutLikeTheWholeRendering(std::vector<T> const& all) {
  // Tries each prefix of `all`, from the empty array to the whole, so the end of the array passes
  // over the limit in steps of one element when `all` is long enough.
  for (std::size_t n = 0; n <= all.size(); ++n) {
    std::vector<T> const v(all.begin(), all.begin() + n);
    auto const whole = RenderWhole(v);
    v2::AttributeValue expected;
    // The reference is cut from the complete text, so it does not depend on how AddAttributeImpl()
    // decides where to stop rendering.
    SetTruncatableString(*expected.mutable_string_value(), whole,
                         kAttributeValueLimit);
    auto const stored = Stored(OwnedAttributeValue(v));
    // ASSERT leaves only this helper: the first wrong length ends the loop, and the calling test
    // goes on with its next array.
    ASSERT_TRUE(MessageDifferencer::Equals(stored, expected))
        << n << " elements: " << stored.DebugString() << " expected "
        << expected.DebugString();
  }
}

TEST(AddAttribute, ArraysAreRenderedOnlyAsFarAsTheLimit) {
  std::vector<std::int64_t> int64s = {
      0, -1, (std::numeric_limits<std::int64_t>::min)(),
      (std::numeric_limits<std::int64_t>::max)()};
  std::vector<std::uint64_t> uint64s = {
      0, (std::numeric_limits<std::uint64_t>::max)()};
  // Every number of digits, on both sides of each power of ten.
  for (std::uint64_t p = 1; p <= 1000000000000000000U; p *= 10) {
    // For p = 100 this adds 100 and -99 to the signed values, then 99 and 100 to the unsigned
    // ones, so a digit count that is off by one at a power of ten shows up in the count of cut
    // bytes.
    int64s.push_back(static_cast<std::int64_t>(p));
    int64s.push_back(-static_cast<std::int64_t>(p) + 1);
    uint64s.push_back(p - 1);
    uint64s.push_back(p);
  }
  // 10^19 fits in uint64 but not in int64, so it is added outside the loop that serves both.
  uint64s.push_back(10000000000000000000U);
  ExpectCutLikeTheWholeRendering(int64s);
  ExpectCutLikeTheWholeRendering(uint64s);
  // Each element has 11 characters, and n of them render as 13 * n bytes with separators and
  // brackets: 19 give 247 and fit, 20 give 260 and are cut.
  ExpectCutLikeTheWholeRendering(std::vector<std::int32_t>(
      60, (std::numeric_limits<std::int32_t>::min)()));
  // Here n elements take 5 * n bytes: 51 give 255 and fit, 52 give 260 and are cut.
  ExpectCutLikeTheWholeRendering(std::vector<std::uint8_t>(90, 255));
  // Written lengths vary with the value here, from "3" to "1.23457e+08". Infinity and NaN can be
  // among them because the stored texts are compared, not the numbers; a NaN would not equal
  // itself.
  ExpectCutLikeTheWholeRendering(
      std::vector<double>({0.1,
                           1e6,
                           -1.5e-300,
                           3.0,
                           std::numeric_limits<double>::infinity(),
                           -std::numeric_limits<double>::quiet_NaN(),
                           123456789.0,
                           -0.0,
                           2.5e+307,
                           1.0 / 3,
                           7,
                           8,
                           9,
                           10,
                           11,
                           12,
                           13,
                           14,
                           15,
                           16,
                           17,
                           18,
                           19,
                           20,
                           21,
                           22,
                           23,
                           24,
                           25,
                           26,
                           27,
                           28,
                           29,
                           30,
                           31,
                           32,
                           33,
                           34,
                           35,
                           36,
                           37,
                           38,
                           39,
                           40,
                           41,
                           42,
                           43,
                           44,
                           45,
                           46,
                           47,
                           48,
                           49,
                           50,
                           51}));
  std::vector<bool> bools;
  // Mixes elements of four and five characters, so the position of an element cannot be found by
  // multiplying its index.
  for (int i = 0; i != 60; ++i) bools.push_back(i % 3 == 0);
  ExpectCutLikeTheWholeRendering(bools);
}

TEST(AddAttribute, TextArraysAreRenderedOnlyAsFarAsTheLimit) {
  // Characters of two, three and four bytes in a row.
  std::string const multibyte = "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80";
  // One byte that is never valid, then a three-byte and a four-byte character that break off
  // early.
  std::string const invalid = "\xff\xe2\x82\xf0\x9f";
  // Characters, and bytes to repair, at each offset around the limit.
  for (std::size_t pad = 240; pad != 262; ++pad) {
    SCOPED_TRACE(pad);
    // The opening bracket and quote take 2 bytes, so a pad of 254 fills the limit exactly. Smaller
    // pads move the closing quote, the separator and the following elements across it.
    ExpectCutLikeTheWholeRendering(std::vector<std::string>(
        {std::string(pad, 'a'), multibyte, invalid, multibyte}));
    // Here the bad bytes follow the padding within the same element, without a separator between
    // them.
    ExpectCutLikeTheWholeRendering(std::vector<std::string>(
        {std::string(pad, 'a') + invalid + multibyte, "b"}));
  }
  // The brackets, quotes and separators before the long element take 10 bytes, so 246 'x' are
  // kept. The rest, including the bad byte far behind the limit, must still be counted by its
  // input length: 1048594 - 256 gives 1048338.
  ExpectCutLikeTheWholeRendering(std::vector<std::string>(
      {"", "", std::string(1 << 20, 'x') + "\xff", "y"}));
  // Both bytes of an element are repaired separately, so it grows from 2 to 6 bytes and n elements
  // take 10 * n. The limit is passed at 26 elements, where the unrepaired text would have only 156
  // bytes. Stopping by the unrepaired length would render too much, and counting by the repaired
  // one would report too many cut bytes.
  ExpectCutLikeTheWholeRendering(std::vector<std::string>(80, "\xff\xfe"));
}

TEST(AddAttribute, KeysAreRepaired) {
  std::string const fffd = "\xef\xbf\xbd";
  v2::Span::Attributes attributes;
  // The key is stored in its repaired form, so a lookup must use "k" and U+FFFD, not the bytes
  // passed in.
  AddAttribute(attributes, "k\xff", 1, 32);
  EXPECT_EQ(attributes.attribute_map().count("k" + fffd), 1U);
  // The length limit holds for the repaired key: 126 + 3 bytes is too long.
  AddAttribute(attributes, std::string(126, 'k') + "\xff", 1, 32);
  EXPECT_EQ(attributes.attribute_map_size(), 1);
  EXPECT_EQ(attributes.dropped_attributes_count(), 1);
}

TEST(AddAttribute, LongValuesAreCut) {
  // The 300-byte string is a temporary that lives until the end of this statement. That is long
  // enough, as Stored() returns a message with its own copy of the text.
  auto const text =
      Stored(AttributeValue(nostd::string_view(std::string(300, 'x'))));
  EXPECT_EQ(text.string_value().value(), std::string(256, 'x'));
  EXPECT_EQ(text.string_value().truncated_byte_count(), 44);

  // 100 elements "99" render as 100 * 2 digits, 99 separators and brackets.
  std::vector<std::int64_t> numbers(100, 99);
  auto const array = Stored(OwnedAttributeValue(numbers));
  EXPECT_EQ(array.string_value().value().size(), 256U);
  // 200 digits, 198 bytes of separators and 2 brackets make 400, of which 144 are cut.
  EXPECT_EQ(array.string_value().truncated_byte_count(),
            100 * 2 + 99 * 2 + 2 - 256);
  EXPECT_EQ(array.string_value().value().substr(0, 9), "[99, 99, ");
}

TEST(AddAttribute, KeyLength) {
  v2::Span::Attributes attributes;
  // 128 bytes is the longest key that is still accepted.
  AddAttribute(attributes, std::string(128, 'k'), 1, 32);
  EXPECT_EQ(attributes.attribute_map_size(), 1);
  EXPECT_EQ(attributes.dropped_attributes_count(), 0);
  // A key that is too long is dropped, not cut as a value is. The size alone would not show this:
  // cut to 128 bytes, the key would equal the one already stored and overwrite it, leaving one
  // entry as well. The dropped count tells the two apart.
  AddAttribute(attributes, std::string(129, 'k'), 1, 32);
  EXPECT_EQ(attributes.attribute_map_size(), 1);
  EXPECT_EQ(attributes.dropped_attributes_count(), 1);
}

// The table lists the older names, then the current ones, then keys that only resemble them. The
// last group must stay as it is: the match is of the whole key and its case, so "HTTP.target",
// "url.full." and "url.ful" are not renamed.
TEST(AddAttribute, HttpKeys) {
  struct Case {
    std::string key;
    std::string stored;
  } const cases[] = {
      {"http.host", "/http/host"},
      {"http.method", "/http/method"},
      {"http.target", "/http/path"},
      {"http.status_code", "/http/status_code"},
      {"http.url", "/http/url"},
      {"http.user_agent", "/http/user_agent"},
      {"http.request_content_length", "/http/request/size"},
      {"http.response_content_length", "/http/response/size"},
      {"http.scheme", "/http/client_protocol"},
      {"http.route", "/http/route"},
      {"server.address", "/http/host"},
      {"http.request.method", "/http/method"},
      {"url.path", "/http/path"},
      {"http.response.status_code", "/http/status_code"},
      {"url.full", "/http/url"},
      {"user_agent.original", "/http/user_agent"},
      {"http.request.body.size", "/http/request/size"},
      {"http.response.body.size", "/http/response/size"},
      {"url.scheme", "/http/client_protocol"},
      {"HTTP.target", "HTTP.target"},
      {"url.full.", "url.full."},
      {"url.ful", "url.ful"},
      {"server.port", "server.port"},
      {"user_agent", "user_agent"},
      {"http.targets", "http.targets"},
      {"http.", "http."},
      {"http", "http"},
      {"net.peer.name", "net.peer.name"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.key);
    // New for each case, since an older and a current name share one stored key, as "http.host"
    // and "server.address" do.
    v2::Span::Attributes attributes;
    AddAttribute(attributes, c.key, "/a", 32);
    ASSERT_EQ(attributes.attribute_map_size(), 1) << c.key;
    auto const it = attributes.attribute_map().find(c.stored);
    // Ends the test before the iterator is dereferenced below when the key is missing.
    ASSERT_NE(it, attributes.attribute_map().end()) << c.key;
    EXPECT_EQ(it->second.string_value().value(), "/a") << c.key;
  }
}

// Three states of one block, in order: filled to the limit, refusing a new key, and replacing
// values of a key it has.
TEST(AddAttribute, Limit) {
  v2::Span::Attributes attributes;
  for (int i = 0; i != 32; ++i) {
    AddAttribute(attributes, "key" + std::to_string(i), i, 32);
  }
  EXPECT_EQ(attributes.attribute_map_size(), 32);
  EXPECT_EQ(attributes.dropped_attributes_count(), 0);

  // The first 32 is the value, the second the limit.
  AddAttribute(attributes, "key32", 32, 32);
  EXPECT_EQ(attributes.attribute_map_size(), 32);
  EXPECT_EQ(attributes.dropped_attributes_count(), 1);
  EXPECT_EQ(attributes.attribute_map().count("key32"), 0U);

  // A full map still takes new values for its keys, of any kind.
  AddAttribute(attributes, "key0", "replaced", 32);
  EXPECT_EQ(attributes.attribute_map_size(), 32);
  // Still 1 from "key32": replacing a value is not a drop.
  EXPECT_EQ(attributes.dropped_attributes_count(), 1);
  EXPECT_TRUE(MessageDifferencer::Equals(attributes.attribute_map().at("key0"),
                                         StringValue("replaced")));
  // The integer became text above and now becomes a bool. Comparing the whole message shows that
  // nothing of the earlier kind remains.
  AddAttribute(attributes, "key0", true, 32);
  EXPECT_TRUE(MessageDifferencer::Equals(attributes.attribute_map().at("key0"),
                                         BoolValue(true)));
}

// Drop counts of long-lived spans stop at the largest value instead of
// wrapping to negative.
TEST(CountOneMore, SaturatesAtTheLargestValue) {
  // Signed overflow is undefined in C++, so the test for the largest value must come before the
  // addition: 2147483646 still becomes 2147483647, which then stays.
  auto const max = std::numeric_limits<std::int32_t>::max();
  EXPECT_EQ(CountOneMore(0), 1);
  EXPECT_EQ(CountOneMore(max - 1), max);
  EXPECT_EQ(CountOneMore(max), max);
}

// The limit is the caller's argument, not a fixed 32: of six keys under a limit of 4, "key4" and
// "key5" are dropped and counted one by one.
TEST(AddAttribute, SmallLimit) {
  v2::Span::Attributes attributes;
  for (int i = 0; i != 6; ++i) {
    AddAttribute(attributes, "key" + std::to_string(i), i, 4);
  }
  EXPECT_EQ(attributes.attribute_map_size(), 4);
  EXPECT_EQ(attributes.dropped_attributes_count(), 2);
}

}  // namespace
}  // namespace otel_internal
WENDAX_CLOUD_INLINE_NAMESPACE_END
}  // namespace cloud
}  // namespace wendax
