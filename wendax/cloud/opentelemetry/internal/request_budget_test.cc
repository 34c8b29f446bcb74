// Tests of the request byte budget.
#include "wendax/cloud/opentelemetry/internal/request_budget.h"
#include <gmock/gmock.h>
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>
#include "wendax/cloud/common_options.h"
#include "wendax/devtools/spanvault/v2/tracing.pb.h"

namespace wendax {
namespace cloud {
// Checks the arithmetic that keeps a span write request within a byte budget, and the trimming
// that makes a span fit. The size tests compare the computed framing with protobuf's own count and
// treat MaxSpanBytes() as the inverse of RequestFieldSize(). The main trimming test flattens one
// span with Texts() before and after TrimSpan() and compares the two lists index by index, so both
// must come out in the same order. Floor() supplies the smallest reachable size, from which the
// tightest limits are derived.
WENDAX_CLOUD_INLINE_NAMESPACE_BEGIN
namespace otel_internal {
namespace {

namespace v2 = ::wendax::devtools::spanvault::v2;

TEST(RequestBudget, OptionOrDefault) {
  EXPECT_EQ(MaxRequestBytes(Options{}), kDefaultMaxRequestBytes);
  EXPECT_LT(kDefaultMaxRequestBytes, 4U * 1024 * 1024);
  EXPECT_EQ(MaxRequestBytes(Options{}.set<MaxRequestBytesOption>(1000)), 1000U);
}

// The framing must match what protobuf writes, also where the length needs
// one more byte, or requests near the budget overshoot it.
TEST(RequestBudget, FramingMatchesProtobuf) {
  // The values sit on both sides of the varint steps: a length of 127 takes one byte and 128 two,
  // 16383 two and 16384 three, and 3 << 20 takes four.
  for (std::size_t n : {1, 127, 128, 16383, 16384, 3 << 20}) {
    v2::BatchWriteSpansRequest request;
    request.set_name(std::string(n, 'p'));
    EXPECT_EQ(RequestFieldSize(n), request.ByteSizeLong()) << "n=" << n;
  }
  // A field of 129 bytes holds a tag, one length byte and 127 bytes of span. A field of 130 still
  // holds only 127, because 128 needs a second length byte and so 131 in total.
  for (std::size_t field = 2; field != 20000; ++field) {
    auto const span = MaxSpanBytes(field);
    ASSERT_LE(RequestFieldSize(span), field) << "field=" << field;
    ASSERT_GT(RequestFieldSize(span + 1), field) << "field=" << field;
  }
}

// Every text of a span that trimming may cut, by name, with its length and
// count (-1 for the status message, which has none).
struct TextState {
  std::string where;
  std::size_t length;
  std::int32_t count;
};

std::vector<TextState> Texts(v2::Span const& span) {
  std::vector<TextState> out;
  auto add = [&](std::string where, v2::TruncatableString const& s) {
    out.push_back(
        {std::move(where), s.value().size(), s.truncated_byte_count()});
  };
  out.push_back({"status", span.status().message().size(), -1});
  add("display_name", span.display_name());
  for (auto const& kv : span.attributes().attribute_map()) {
    if (kv.second.has_string_value())
      add("attr:" + kv.first, kv.second.string_value());
  }
  for (auto const& e : span.time_events().time_event()) {
    add("event", e.annotation().description());
    for (auto const& kv : e.annotation().attributes().attribute_map()) {
      add("event:" + kv.first, kv.second.string_value());
    }
  }
  for (auto const& l : span.links().link()) {
    for (auto const& kv : l.attributes().attribute_map()) {
      add("link:" + kv.first, kv.second.string_value());
    }
  }
  // Protobuf maps iterate in no fixed order, so the list is sorted to line up entries of two
  // spans. The names must be distinct, as std::sort may swap equal ones.
  std::sort(out.begin(), out.end(),
            [](auto const& a, auto const& b) { return a.where < b.where; });
  return out;
}

// A span with a text of every kind, of distinct lengths; one attribute value
// already cut when it was recorded.
v2::Span SpanWithTexts() {
  v2::Span span;
  span.set_name(
      "projects/p/traces/0123456789abcdef0123456789abcdef/spans/"
      "0123456789abcdef");
  span.set_span_id("0123456789abcdef");
  span.mutable_status()->set_code(2);
  span.mutable_status()->set_message(std::string(1000, 's'));
  span.mutable_display_name()->set_value(std::string(100, 'n'));
  auto& attributes = *span.mutable_attributes()->mutable_attribute_map();
  auto& cut = *attributes["cut"].mutable_string_value();
  cut.set_value(std::string(256, 'c'));
  // With the 256 bytes kept, this stands for a 300-byte value. A later cut has to add to the 44,
  // not replace it.
  cut.set_truncated_byte_count(44);
  attributes["short"].mutable_string_value()->set_value("tiny");
  attributes["number"].set_int_value(7);
  auto& annotation =
      *span.mutable_time_events()->add_time_event()->mutable_annotation();
  annotation.mutable_description()->set_value(std::string(240, 'd'));
  (*annotation.mutable_attributes()->mutable_attribute_map())["e"]
      .mutable_string_value()
      ->set_value(std::string(230, 'e'));
  (*span.mutable_links()
        ->add_link()
        ->mutable_attributes()
        ->mutable_attribute_map())["l"]
      .mutable_string_value()
      ->set_value(std::string(220, 'l'));
  return span;
}

// The smallest size trimming can reach: every text empty, every cut counted.
std::size_t Floor(v2::Span span) {
  // The limit 0 cannot be met, since the name and span id remain, so the result is ignored and
  // only the size left behind counts. The span is taken by value to spare the caller's copy.
  TrimSpan(span, 0);
  return span.ByteSizeLong();
}

TEST(TrimSpan, CutsTheLongestTextsToOneLength) {
  auto const original = SpanWithTexts();
  auto const before = Texts(original);
  auto const size = original.ByteSizeLong();
  auto const floor = Floor(original);
  struct Case {
    char const* name;
    std::size_t limit;
  };
  // Taking 500 bytes off leaves the status near 500, still longer than the next text of 256.
  // Taking 1100 off cuts the five longest (1000, 256, 240, 230, 220) to just under 170, so the
  // 100-byte display name stays whole.
  Case const cases[] = {
      {"fits", size},
      {"status only", size - 500},
      {"status and the longest values", size - 1100},
      {"nearly everything", floor + 40},
      {"everything", floor},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    auto span = original;
    ASSERT_TRUE(TrimSpan(span, c.limit));
    EXPECT_LE(span.ByteSizeLong(), c.limit);
    auto const after = Texts(span);
    // Trimming may empty a text but must not drop its attribute, event or link, or the indexes
    // below would pair different texts.
    ASSERT_EQ(after.size(), before.size());
    // Cut texts end at one common length, and no text left whole was longer.
    std::size_t level = 0;
    std::size_t cut_texts = 0;
    for (std::size_t i = 0; i != after.size(); ++i) {
      if (after[i].length == before[i].length) continue;
      ++cut_texts;
      level = std::max(level, after[i].length);
    }
    for (std::size_t i = 0; i != after.size(); ++i) {
      SCOPED_TRACE(after[i].where);
      auto const cut = before[i].length - after[i].length;
      if (cut != 0) {
        EXPECT_EQ(after[i].length, level);
      } else if (cut_texts != 0) {
        EXPECT_LE(before[i].length, level);
      }
      if (before[i].count >= 0) {
        EXPECT_EQ(after[i].count,
                  before[i].count + static_cast<std::int32_t>(cut));
      }
    }
    // No more is cut than the limit asks for, give or take the counts.
    EXPECT_GE(span.ByteSizeLong() + 8 * cut_texts, c.limit);
  }
  auto span = original;
  EXPECT_FALSE(TrimSpan(span, floor - 1));
}

TEST(TrimSpan, NeverSplitsACharacter) {
  v2::Span span;
  span.set_name("n");
  // 300 two-byte characters.
  std::string text;
  for (int i = 0; i != 300; ++i) text += "\xc3\xa9";
  span.mutable_display_name()->set_value(text);
  // The odd amount makes a plain byte cut likely to land inside a character, and the new count
  // needs room too. If 496 bytes remain, the count must be 104, the bytes really removed.
  auto const limit = span.ByteSizeLong() - 101;
  ASSERT_TRUE(TrimSpan(span, limit));
  auto const& value = span.display_name().value();
  EXPECT_EQ(value.size() % 2, 0U);
  EXPECT_EQ(span.display_name().truncated_byte_count(),
            static_cast<std::int32_t>(600 - value.size()));
}

TEST(CapStatusMessage, CutsLongMessages) {
  std::string const two_bytes = "\xc3\xa9";
  struct Case {
    char const* name;
    std::string message;
    std::size_t kept;
  };
  // In the last case the message is one byte over the limit, and a cut at the limit would keep
  // half a character, so the whole character goes.
  Case const cases[] = {
      {"short", std::string(1000, 'x'), 1000},
      {"at the limit", std::string(kStatusMessageLimit, 'x'),
       kStatusMessageLimit},
      {"5 MB", std::string(5 << 20, 'x'), kStatusMessageLimit},
      {"character across the limit",
       std::string(kStatusMessageLimit - 1, 'x') + two_bytes,
       kStatusMessageLimit - 1},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    v2::Span span;
    span.mutable_status()->set_code(2);
    span.mutable_status()->set_message(c.message);
    CapStatusMessage(span);
    EXPECT_EQ(span.status().message(), c.message.substr(0, c.kept));
    EXPECT_EQ(span.status().code(), 2);
  }
  // Capping must not create an empty status on a span that had none.
  v2::Span without_status;
  CapStatusMessage(without_status);
  EXPECT_FALSE(without_status.has_status());
}

}  // namespace
}  // namespace otel_internal
WENDAX_CLOUD_INLINE_NAMESPACE_END
}  // namespace cloud
}  // namespace wendax
