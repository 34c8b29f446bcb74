// Tests of the span recordable: every field of a span, limits and invalid
// input.
#include "wendax/cloud/opentelemetry/internal/recordable.h"
#include <gmock/gmock.h>
#include <google/protobuf/util/message_differencer.h>
#include <opentelemetry/common/key_value_iterable_view.h>
#include <opentelemetry/sdk/instrumentationscope/instrumentation_scope.h>
#include <opentelemetry/sdk/resource/resource.h>
#include <opentelemetry/trace/span_context.h>
#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace wendax {
namespace cloud {
// Drives the recordable through the calls the SDK makes, takes the finished message out and
// compares its fields. Helpers build ids from consecutive bytes, so that the expected hexadecimal
// text can be read off, and the fixture makes root, child or identity-free recordables with a
// fixed random draw. The limit tests offer a little more than fits and check both what is kept and
// the dropped count. Resource tests compare spans built with and without the cache, and the last
// tests feed invalid UTF-8 and a generator that throws.
WENDAX_CLOUD_INLINE_NAMESPACE_BEGIN
namespace otel_internal {
namespace {

namespace v2 = ::wendax::devtools::spanvault::v2;
namespace nostd = ::opentelemetry::nostd;
namespace trace = ::opentelemetry::trace;
using ::opentelemetry::common::AttributeValue;
using ::opentelemetry::common::SystemTimestamp;
using ::opentelemetry::sdk::instrumentationscope::InstrumentationScope;
using ::opentelemetry::sdk::resource::Resource;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;
using ::testing::UnorderedElementsAre;

using Pairs = std::vector<std::pair<nostd::string_view, AttributeValue>>;
using PairsView = ::opentelemetry::common::KeyValueIterableView<Pairs>;

// Bytes count up from `first`: 0x10 gives 10, 11, up to 1f. Starting from 0x00 still gives a valid
// id, since the later bytes are not zero.
trace::TraceId MakeTraceId(std::uint8_t first) {
  std::uint8_t bytes[trace::TraceId::kSize];
  for (std::uint8_t i = 0; i != trace::TraceId::kSize; ++i)
    bytes[i] = first + i;
  return trace::TraceId(bytes);
}

// 0xa0 gives the bytes a0 to a7, written as "a0a1a2a3a4a5a6a7".
trace::SpanId MakeSpanId(std::uint8_t first) {
  std::uint8_t bytes[trace::SpanId::kSize];
  for (std::uint8_t i = 0; i != trace::SpanId::kSize; ++i) bytes[i] = first + i;
  return trace::SpanId(bytes);
}

trace::SpanContext MakeContext(std::uint8_t trace_first,
                               std::uint8_t span_first) {
  // Sampled and not remote.
  return trace::SpanContext(MakeTraceId(trace_first), MakeSpanId(span_first),
                            trace::TraceFlags(trace::TraceFlags::kIsSampled),
                            false);
}

// Anything callable as int(int), and nothing else, converts to the function.
static_assert(std::is_convertible_v<int (*)(int), RandomIndexFunction>);
// A converting constructor that accepted any type would make these traits true, since a trait
// looks at the declaration and not at the body.
static_assert(!std::is_convertible_v<int, RandomIndexFunction>);
static_assert(!std::is_convertible_v<void (*)(), RandomIndexFunction>);

// A generator that always draws `r`.
RandomIndexFunction Fixed(int r) {
  // Captures `r` by value, as the function outlives this call.
  return RandomIndexFunction([r](int) { return r; });
}

// The helpers return unique pointers because a recordable can be neither copied nor moved.
class RecordableTest : public ::testing::Test {
 protected:
  static std::unique_ptr<Recordable> Make(
      RandomIndexFunction generator = Fixed(0)) {
    // No identity is set, so the parent id is empty and the recordable counts as a root.
    return std::make_unique<Recordable>(Project("p1"), std::move(generator));
  }
  static std::unique_ptr<Recordable> MakeRoot(
      RandomIndexFunction generator = Fixed(0)) {
    auto r = Make(std::move(generator));
    // A default span id is all zeros and therefore invalid, so no parent is stored.
    r->SetIdentity(MakeContext(0x00, 0xa0), trace::SpanId());
    return r;
  }
  static std::unique_ptr<Recordable> MakeChild() {
    auto r = Make();
    r->SetIdentity(MakeContext(0x00, 0xa0), MakeSpanId(0xb0));
    return r;
  }
  static v2::Span Finish(std::unique_ptr<Recordable> r) {
    // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
    // returns a value. A test that wants an invalid recordable has to call `as_proto` itself.
    EXPECT_TRUE(r->valid());
    return std::move(*r).as_proto();
  }
};

TEST_F(RecordableTest, Identity) {
  auto root = Finish(MakeRoot());
  // Also fixes the digit order: byte 0x0a is written "0a", high nibble first.
  EXPECT_EQ(root.name(),
            "projects/p1/traces/000102030405060708090a0b0c0d0e0f/spans/"
            "a0a1a2a3a4a5a6a7");
  EXPECT_EQ(root.span_id(), "a0a1a2a3a4a5a6a7");
  // The empty parent id is what makes later steps treat the span as a root.
  EXPECT_EQ(root.parent_span_id(), "");

  auto child = Finish(MakeChild());
  EXPECT_EQ(child.span_id(), "a0a1a2a3a4a5a6a7");
  EXPECT_EQ(child.parent_span_id(), "b0b1b2b3b4b5b6b7");
}

TEST_F(RecordableTest, Name) {
  // The cut may not split a character. 127 letters and a two-byte character make 129 bytes; the
  // limit of 128 falls inside the character, so the cut moves back to 127.
  struct Case {
    std::string name;
    std::string text;
    std::string value;
    // Counted in bytes of the original text, not of the repaired one. In the case of 126 letters
    // and 0xff, the replacement would take three bytes and end at 129, so it is left out whole,
    // yet the count is 1, the single byte it stood for.
    std::int32_t truncated;
  } const cases[] = {
      {"short", "span", "span", 0},
      {"200 bytes", std::string(200, 'n'), std::string(128, 'n'), 72},
      {"two-byte character at the cut", std::string(127, 'n') + "\xc3\xa9",
       std::string(127, 'n'), 2},
      // Invalid bytes are replaced by U+FFFD before the cut, which then
      // keeps the limit and splits no character.
      {"truncated sequence at the cut", std::string(127, 'n') + "\xe2\x82",
       std::string(127, 'n'), 2},
      {"replacement that would cross the cut", std::string(126, 'n') + "\xff",
       std::string(126, 'n'), 1},
      {"replacement that ends at the cut", std::string(125, 'n') + "\xff",
       std::string(125, 'n') + "\xef\xbf\xbd", 0},
      {"repaired before the cut", "\xff" + std::string(127, 'n'),
       "\xef\xbf\xbd" + std::string(125, 'n'), 2},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    // A new recordable for each case, since `Finish` consumes it.
    auto r = Make();
    r->SetName(c.text);
    auto const span = Finish(std::move(r));
    EXPECT_EQ(span.display_name().value(), c.value);
    EXPECT_EQ(span.display_name().truncated_byte_count(), c.truncated);
  }
}

TEST_F(RecordableTest, Status) {
  auto none = Finish(Make());
  // Without a call to `SetStatus` the field is absent, the same outcome as for kUnset below.
  EXPECT_FALSE(none.has_status());

  auto unset = Make();
  unset->SetStatus(trace::StatusCode::kUnset, "ignored");
  EXPECT_FALSE(Finish(std::move(unset)).has_status());

  // Code 0 equals the default, so presence is checked separately: it is what tells an explicit OK
  // from no status.
  auto ok = Make();
  ok->SetStatus(trace::StatusCode::kOk, "ignored");
  auto const ok_span = Finish(std::move(ok));
  ASSERT_TRUE(ok_span.has_status());
  EXPECT_EQ(ok_span.status().code(), 0);
  EXPECT_EQ(ok_span.status().message(), "");

  auto error = Make();
  // Far longer than the limits for span names and event descriptions, to show that a status
  // message is kept whole.
  std::string const description(1000, 'e');
  error->SetStatus(trace::StatusCode::kError, description);
  auto const error_span = Finish(std::move(error));
  EXPECT_EQ(error_span.status().code(), 2);
  EXPECT_EQ(error_span.status().message(), description);
}

TEST_F(RecordableTest, SpanKind) {
  struct Case {
    // An int, so that the table can hold 7, which names no span kind and has to come out as
    // unspecified.
    int kind;
    v2::Span::SpanKind expected;
  } const cases[] = {
      {0, v2::Span::INTERNAL}, {1, v2::Span::SERVER},
      {2, v2::Span::CLIENT},   {3, v2::Span::PRODUCER},
      {4, v2::Span::CONSUMER}, {7, v2::Span::SPAN_KIND_UNSPECIFIED},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.kind);
    auto r = Make();
    r->SetSpanKind(static_cast<trace::SpanKind>(c.kind));
    EXPECT_EQ(Finish(std::move(r)).span_kind(), c.expected) << c.kind;
  }
}

TEST_F(RecordableTest, Times) {
  auto r = Make();
  // 10800 ms is 10 s and 800000000 ns. Adding 1500 ms carries the nanoseconds past one second: 12
  // s and 300000000 ns.
  r->SetStartTime(SystemTimestamp(std::chrono::milliseconds(10800)));
  r->SetDuration(std::chrono::milliseconds(1500));
  auto const span = Finish(std::move(r));
  EXPECT_EQ(span.start_time().seconds(), 10);
  EXPECT_EQ(span.start_time().nanos(), 800000000);
  EXPECT_EQ(span.end_time().seconds(), 12);
  EXPECT_EQ(span.end_time().nanos(), 300000000);

  // Before the epoch: whole seconds round down, nanoseconds stay positive.
  auto early = Make();
  // Truncating division alone would give 0 s and -1 ns; the borrow turns that into -1 s and
  // 999999999 ns.
  early->SetStartTime(SystemTimestamp(std::chrono::nanoseconds(-1)));
  auto const early_span = Finish(std::move(early));
  EXPECT_EQ(early_span.start_time().seconds(), -1);
  EXPECT_EQ(early_span.start_time().nanos(), 999999999);

  // Without a start time, the duration counts from the epoch.
  auto no_start = Make();
  no_start->SetDuration(std::chrono::nanoseconds(1500000000));
  auto const no_start_span = Finish(std::move(no_start));
  EXPECT_EQ(no_start_span.end_time().seconds(), 1);
  EXPECT_EQ(no_start_span.end_time().nanos(), 500000000);
}

TEST_F(RecordableTest, Attributes) {
  auto r = Make();
  // Stored as "/http/path". The next key differs in case alone and keeps its own name, so the two
  // take separate entries.
  r->SetAttribute("http.target", "/a");
  r->SetAttribute("HTTP.target", "/b");
  // Adds 31 keys, k2 to k32. With the two above that makes 33, so k32 finds the block full and is
  // dropped.
  for (int i = 2; i != 33; ++i) r->SetAttribute("k" + std::to_string(i), i);
  // The block is full, but the key has an entry already: its value is replaced and nothing more is
  // dropped, so the count stays 1.
  r->SetAttribute("http.target", "/c");
  auto const span = Finish(std::move(r));
  EXPECT_EQ(span.attributes().attribute_map_size(), 32);
  EXPECT_EQ(span.attributes().dropped_attributes_count(), 1);
  EXPECT_EQ(
      span.attributes().attribute_map().at("/http/path").string_value().value(),
      "/c");
  EXPECT_EQ(span.attributes()
                .attribute_map()
                .at("HTTP.target")
                .string_value()
                .value(),
            "/b");
  EXPECT_EQ(span.attributes().attribute_map().count("k32"), 0U);
}

// Instrumentation in transition sets both the older and the current name of
// an HTTP key; the current one wins whatever the order, in every block.
TEST_F(RecordableTest, CurrentHttpNamesWin) {
  struct Case {
    std::string name;
    Pairs pairs;
    // The value expected under "/http/method". Between two uses of the same name the later one
    // wins.
    std::string method;
  } const cases[] = {
      {"current, then older",
       {{"http.request.method", "POST"}, {"http.method", "GET"}},
       "POST"},
      {"older, then current",
       {{"http.method", "GET"}, {"http.request.method", "POST"}},
       "POST"},
      {"older twice", {{"http.method", "GET"}, {"http.method", "PUT"}}, "PUT"},
      {"current twice",
       {{"http.request.method", "POST"}, {"http.request.method", "PATCH"}},
       "PATCH"},
  };
  // Both names share one entry.
  auto method = [](v2::Span::Attributes const& attributes) {
    // A second entry would mean that one of the names had been stored under its own key.
    EXPECT_EQ(attributes.attribute_map_size(), 1);
    return attributes.attribute_map().at("/http/method").string_value().value();
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = MakeRoot();
    // The same pairs go to the span, an event and a link. Each of these blocks tracks the current
    // names separately, so each has to reach the result by itself.
    for (auto const& kv : c.pairs) r->SetAttribute(kv.first, kv.second);
    r->AddEvent("e", SystemTimestamp(), PairsView(c.pairs));
    r->AddLink(MakeContext(0x10, 0xc0), PairsView(c.pairs));
    auto const span = Finish(std::move(r));
    EXPECT_EQ(method(span.attributes()), c.method);
    // An older name that loses to the current one is not counted as dropped.
    EXPECT_EQ(span.attributes().dropped_attributes_count(), 0);
    EXPECT_EQ(
        method(span.time_events().time_event(0).annotation().attributes()),
        c.method);
    EXPECT_EQ(method(span.links().link(0).attributes()), c.method);
  }

  // A resource attribute under the current name wins over a span attribute
  // under the older one.
  auto r = MakeRoot();
  // The resource step and `SetAttribute` share the span's record of current HTTP names, which is
  // how the later "http.host" is recognised as the loser.
  r->SetResource(Resource::Create({{"server.address", "current.example"}}));
  r->SetAttribute("http.host", "older.example");
  auto const span = Finish(std::move(r));
  EXPECT_EQ(
      span.attributes().attribute_map().at("/http/host").string_value().value(),
      "current.example");
}

TEST_F(RecordableTest, EventAttributesAndDescription) {
  auto r = Make();
  // Two more than an event may hold: the first four are kept and 6 - 4 = 2 are counted as dropped.
  Pairs const six = {{"a1", 1}, {"a2", 2}, {"a3", 3},
                     {"a4", 4}, {"a5", 5}, {"a6", 6}};
  // 300 bytes against a limit of 256 leaves 44 truncated.
  std::string const long_name(300, 'd');
  r->AddEvent(long_name, SystemTimestamp(std::chrono::seconds(3)),
              PairsView(six));
  // Five nanoseconds past 4 s, so a loss of precision on the way to the message would show.
  r->AddEvent("plain", SystemTimestamp(std::chrono::nanoseconds(4000000005)),
              PairsView(Pairs{}));
  auto const span = Finish(std::move(r));
  ASSERT_EQ(span.time_events().time_event_size(), 2);
  EXPECT_EQ(span.time_events().dropped_annotations_count(), 0);

  auto const& first = span.time_events().time_event(0);
  EXPECT_EQ(first.time().seconds(), 3);
  EXPECT_EQ(first.annotation().description().value(), std::string(256, 'd'));
  EXPECT_EQ(first.annotation().description().truncated_byte_count(), 44);
  // The attribute map has no defined order, so the keys are collected and compared as a set.
  std::vector<std::string> keys;
  for (auto const& kv : first.annotation().attributes().attribute_map()) {
    keys.push_back(kv.first);
  }
  EXPECT_THAT(keys, UnorderedElementsAre("a1", "a2", "a3", "a4"));
  EXPECT_EQ(first.annotation().attributes().dropped_attributes_count(), 2);

  auto const& second = span.time_events().time_event(1);
  EXPECT_EQ(second.time().seconds(), 4);
  EXPECT_EQ(second.time().nanos(), 5);
  EXPECT_EQ(second.annotation().description().value(), "plain");
  EXPECT_EQ(second.annotation().attributes().attribute_map_size(), 0);
  EXPECT_EQ(second.annotation().attributes().dropped_attributes_count(), 0);
}

// Adds events "e0", "e1", ... and returns the descriptions kept.
std::vector<std::string> EventNames(v2::Span const& span) {
  // Names come in stored order, which after an eviction by swapping need not be the order of the
  // calls.
  std::vector<std::string> names;
  for (auto const& e : span.time_events().time_event()) {
    names.push_back(e.annotation().description().value());
  }
  return names;
}

TEST_F(RecordableTest, EventEviction) {
  struct Case {
    std::string name;
    // What the generator returns, capped at n - 1. A draw of 40 therefore becomes 32 to 39, each
    // past the last index once 1 is added.
    int draw;
    // With draw 0, e32 finds e31 last, moves it to index 1 and drops e1. Each later event does the
    // same with its predecessor, so after e39 index 1 holds e38.
    std::string second;  // the event at index 1 after 40 events
    std::string before_last;
  } const cases[] = {
      // r = 0 evicts index 1 and moves the newest event there each time.
      {"evict index 1", 0, "e38", "e30"},
      // r >= 31 evicts the newest held event.
      {"evict last", 40, "e1", "e30"},
      // A draw outside [0, n) evicts the newest held event too.
      {"negative draw", -1, "e1", "e30"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before the recordable, whose generator refers to it.
    std::vector<int> draws;
    // A lambda is accepted as the random-index function as it is.
    auto r = std::make_unique<Recordable>(Project("p1"),
                                          [&draws, draw = c.draw](int n) {
                                            // Records the range asked for, to check that it grows
                                            // with the events offered and not with the 32 held.
                                            draws.push_back(n);
                                            return std::min(draw, n - 1);
                                          });
    // The first 32 events fill the span without a draw; e32 to e39 each evict one, hence 8 dropped
    // and 8 draws.
    for (int i = 0; i != 40; ++i) {
      r->AddEvent("e" + std::to_string(i),
                  SystemTimestamp(std::chrono::seconds(i)), PairsView(Pairs{}));
    }
    auto const span = Finish(std::move(r));
    auto const names = EventNames(span);
    ASSERT_EQ(names.size(), 32U);
    EXPECT_EQ(span.time_events().dropped_annotations_count(), 8);
    // Holds in every case: no draw can reach index 0.
    EXPECT_EQ(names.front(), "e0");
    EXPECT_EQ(names.back(), "e39");
    EXPECT_EQ(names[1], c.second);
    // Index 30 is untouched by these draws, which reach index 1 and the last index, 31.
    EXPECT_EQ(names[30], c.before_last);
    EXPECT_THAT(draws, ElementsAre(33, 34, 35, 36, 37, 38, 39, 40));
  }
}

// A span with more than 2^31 events once overflowed the 32-bit count and then
// drew from an empty range. The count is 64 bits wide; the range passed to
// the random-index function stays within its int.
TEST(EvictionDrawRange, CountsPast32Bits) {
  // Cases lie on both sides of this bound. For 2^32 a plain conversion to a 32-bit int would keep
  // the low bits alone, which are all zero, and so give an empty range.
  auto const int_max = std::numeric_limits<int>::max();
  struct Case {
    std::int64_t offered;
    int range;
  } const cases[] = {
      {33, 33},
      {std::int64_t{int_max} - 1, int_max - 1},
      {int_max, int_max},
      {std::int64_t{int_max} + 1, int_max},
      {std::int64_t{1} << 32, int_max},
      {std::numeric_limits<std::int64_t>::max(), int_max},
  };
  for (auto const& c : cases) {
    EXPECT_EQ(EvictionDrawRange(c.offered), c.range) << c.offered;
  }
}

TEST_F(RecordableTest, Links) {
  auto r = Make();
  Pairs const attributes = {{"l1", "v1"}, {"l2", true}};
  r->AddLink(MakeContext(0x10, 0xc0), PairsView(attributes));
  Pairs many;
  std::vector<std::string> keys;
  // All strings are made before any view of them is taken below. Growing `keys` later could move
  // the strings and leave the views dangling.
  for (int i = 0; i != 33; ++i) keys.push_back("k" + std::to_string(i));
  for (auto const& k : keys) many.emplace_back(k, 1);
  // 33 attributes against a limit of 32, so one is dropped.
  r->AddLink(MakeContext(0x20, 0xd0), PairsView(many));
  // 127 more links after the two above make 129, one over the limit of 128. The first two are sure
  // to stay, since links are not evicted.
  for (int i = 2; i != 129; ++i) {
    r->AddLink(MakeContext(0x30, 0xe0), PairsView(Pairs{}));
  }
  auto const span = Finish(std::move(r));
  ASSERT_EQ(span.links().link_size(), 128);
  EXPECT_EQ(span.links().dropped_links_count(), 1);

  auto const& first = span.links().link(0);
  EXPECT_EQ(first.trace_id(), "101112131415161718191a1b1c1d1e1f");
  EXPECT_EQ(first.span_id(), "c0c1c2c3c4c5c6c7");
  // The recordable does not set a link type.
  EXPECT_EQ(first.type(), v2::Span::Link::TYPE_UNSPECIFIED);
  EXPECT_EQ(first.attributes().attribute_map_size(), 2);
  EXPECT_EQ(first.attributes().attribute_map().at("l1").string_value().value(),
            "v1");
  EXPECT_TRUE(first.attributes().attribute_map().at("l2").bool_value());
  EXPECT_EQ(first.attributes().dropped_attributes_count(), 0);

  auto const& second = span.links().link(1);
  EXPECT_EQ(second.attributes().attribute_map_size(), 32);
  // 33 pairs offered minus 32 stored.
  EXPECT_EQ(second.attributes().dropped_attributes_count(), 1);
}

TEST_F(RecordableTest, InstrumentationScope) {
  struct Case {
    std::string name;
    bool root;
    std::string scope_version;
    // The complete set of attribute keys expected, so an unexpected one fails the case too. An
    // empty version adds no attribute, and a child gets neither.
    std::vector<std::string> keys;
  } const cases[] = {
      {"root without version", true, "", {"otel.scope.name"}},
      {"root with version",
       true,
       "1.2",
       {"otel.scope.name", "otel.scope.version"}},
      {"child", false, "1.2", {}},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    auto const scope = InstrumentationScope::Create("lib", c.scope_version);
    auto r = c.root ? MakeRoot() : MakeChild();
    r->SetInstrumentationScope(*scope);
    // The scope becomes attributes at this point, when the message is taken out, and not in
    // `SetInstrumentationScope`.
    auto const span = Finish(std::move(r));
    std::vector<std::string> keys;
    for (auto const& kv : span.attributes().attribute_map()) {
      keys.push_back(kv.first);
    }
    EXPECT_THAT(keys, ::testing::UnorderedElementsAreArray(c.keys));
    if (c.root) {
      EXPECT_EQ(span.attributes()
                    .attribute_map()
                    .at("otel.scope.name")
                    .string_value()
                    .value(),
                "lib");
    }
  }
}

TEST_F(RecordableTest, ScopeIsDroppedFirstWhenFull) {
  auto r = MakeRoot();
  // Set first on purpose: being written last is what makes the scope lose its place.
  r->SetInstrumentationScope(*InstrumentationScope::Create("lib", "1.0"));
  // Fills all 32 places, so the scope's name and version are both dropped, which gives the count
  // of 2.
  for (int i = 0; i != 32; ++i) r->SetAttribute("k" + std::to_string(i), i);
  auto const span = Finish(std::move(r));
  EXPECT_EQ(span.attributes().attribute_map_size(), 32);
  EXPECT_EQ(span.attributes().attribute_map().count("otel.scope.name"), 0U);
  EXPECT_EQ(span.attributes().dropped_attributes_count(), 2);
}

// Attributes that are not strings come out as "", the default of the unset string field. The
// result is sorted by key, unlike the message's map.
std::map<std::string, std::string> StringAttributes(v2::Span const& span) {
  std::map<std::string, std::string> result;
  for (auto const& kv : span.attributes().attribute_map()) {
    result[kv.first] = kv.second.string_value().value();
  }
  return result;
}

TEST_F(RecordableTest, Resource) {
  auto const resource = Resource::Create(
      {{"service.name", "svc"}, {"service.instance.id", "inst-1"}});
  // Taken from the resource itself, as `Resource::Create` adds attributes of the SDK to those
  // given here.
  auto const n = resource.GetAttributes().size();

  // A child returns before the attributes are touched, so the field is absent rather than empty.
  auto child = MakeChild();
  child->SetResource(resource);
  EXPECT_FALSE(Finish(std::move(child)).has_attributes());

  auto root = MakeRoot();
  root->SetResource(resource);
  auto const span = Finish(std::move(root));
  auto const attributes = StringAttributes(span);
  // The resource's own attributes plus four labels of generic_task: location, namespace, job and
  // task_id.
  EXPECT_EQ(attributes.size(), n + 4);
  EXPECT_EQ(attributes.at("service.name"), "svc");
  EXPECT_EQ(attributes.at("service.instance.id"), "inst-1");
  EXPECT_EQ(attributes.at("wendax.cloud/r/generic_task/location"), "global");
  // A label whose value is empty is still written.
  EXPECT_EQ(attributes.at("wendax.cloud/r/generic_task/namespace"), "");
  EXPECT_EQ(attributes.at("wendax.cloud/r/generic_task/job"), "svc");
  EXPECT_EQ(attributes.at("wendax.cloud/r/generic_task/task_id"), "inst-1");
}

TEST_F(RecordableTest, KubernetesResourceLabels) {
  auto const resource =
      Resource::Create({{"cloud.platform", "wdx_cluster_hosting"},
                        {"cloud.region", "r1"},
                        {"k8s.cluster.name", "c"},
                        {"k8s.namespace.name", "ns"},
                        {"k8s.pod.name", "pod"},
                        {"k8s.container.name", "ctr"}});
  auto root = MakeRoot();
  root->SetResource(resource);
  auto const attributes = StringAttributes(Finish(std::move(root)));
  // An ordered map, so the labels can be compared in alphabetical order with ElementsAre.
  std::map<std::string, std::string> labels;
  for (auto const& kv : attributes) {
    // A search from position 0 for a match at 0 is a prefix test. It leaves out the resource's own
    // attributes, which are not under test here.
    if (kv.first.rfind("wendax.cloud/r/", 0) == 0) labels.insert(kv);
  }
  EXPECT_THAT(
      labels,
      ElementsAre(Pair("wendax.cloud/r/k8s_container/cluster_name", "c"),
                  Pair("wendax.cloud/r/k8s_container/container_name", "ctr"),
                  Pair("wendax.cloud/r/k8s_container/location", "r1"),
                  Pair("wendax.cloud/r/k8s_container/namespace_name", "ns"),
                  Pair("wendax.cloud/r/k8s_container/pod_name", "pod")));
}

// A root span filled as the SDK fills it, with `resource` set between span
// attributes.
v2::Span RootWith(Resource const& resource,
                  std::shared_ptr<ResourceAttributeCache> cache) {
  // A null `cache` selects the path that writes the resource directly, the reference for the
  // cached one.
  auto r = std::make_unique<Recordable>(std::make_shared<Project const>("p1"),
                                        Fixed(0), std::move(cache));
  // Has to come first: the resource is applied to root spans only.
  r->SetIdentity(MakeContext(0x00, 0xa0), trace::SpanId());
  // A current HTTP name before the resource, an older one after it.
  r->SetAttribute("http.request.method", "GET");
  // The key exists before the resource is applied, so the resource step has to overwrite it, not
  // add to it.
  r->SetAttribute("service.name", "overwritten by the resource");
  r->SetResource(resource);
  // Meets whatever HTTP names the resource has set, so the replayed steps must leave the same
  // record of current names as direct writing does.
  r->SetAttribute("http.url", "https://set/late");
  r->SetAttribute("late", 1);
  EXPECT_TRUE(r->valid());
  return std::move(*r).as_proto();
}

TEST_F(RecordableTest, ResourceCacheGivesTheSameSpans) {
  static std::int64_t const kNumbers[] = {1, 2};
  // 40 attributes exceed the limit of 32 by themselves, so the replay has to drop and count as the
  // direct path does.
  opentelemetry::sdk::resource::ResourceAttributes many;
  for (int i = 0; i != 40; ++i) {
    many.SetAttribute("attribute." + std::to_string(i), i);
  }
  struct Case {
    char const* name;
    opentelemetry::sdk::resource::ResourceAttributes attributes;
  } const cases[] = {
      {"empty", {}},
      {"generic task",
       {{"service.name", "svc"}, {"service.instance.id", "inst-1"}}},
      {"kubernetes",
       {{"cloud.platform", "wdx_cluster_hosting"},
        {"cloud.region", "r1"},
        {"k8s.cluster.name", "c"},
        {"k8s.pod.name", "pod"},
        {"k8s.container.name", "ctr"}}},
      // Keys that the routine renames, repairs or drops, and a value it cuts.
      {"awkward keys",
       {{"http.method", "POST"},
        {"http.request.method", "PATCH"},
        {"url.full", "https://a/b"},
        {"http.url", "https://older/name"},
        {"/http/method", "PUT"},
        {std::string(129, 'k'), "too long"},
        {"bad\xff", std::string(300, 'v')},
        {"array", nostd::span<std::int64_t const>(kNumbers)}}},
      {"over the limit", many},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    // One resource object serves both paths. Its attributes are unordered, and their iteration
    // order decides which of them fit under the limit.
    auto const resource = Resource::Create(c.attributes);
    auto const expected = RootWith(resource, nullptr);
    // A new cache for each case, so that its first span goes through the derivation.
    auto cache = std::make_shared<ResourceAttributeCache>();
    // Derived on the first span, copied on the second.
    for (int i = 0; i != 2; ++i) {
      // Compared as messages, because map entries have no fixed order in serialised bytes.
      EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(
          RootWith(resource, cache), expected));
    }
  }
}

TEST_F(RecordableTest, ResourceCacheComparesContentNotAddress) {
  auto cache = std::make_shared<ResourceAttributeCache>();
  // One storage for two resources in turn: the second has the first one's
  // address.
  std::optional<Resource> resource;
  resource.emplace(Resource::Create({{"service.name", "first"}}));
  EXPECT_EQ(StringAttributes(RootWith(*resource, cache)).at("service.name"),
            "first");
  // The cached entry outlives the resource. It can still be compared, as it holds a copy of the
  // attributes and uses the old pointer only as an address.
  resource.reset();
  // The address check now passes although the content differs, so the attribute comparison alone
  // has to reject the entry.
  resource.emplace(Resource::Create({{"service.name", "second"}}));
  auto const attributes = StringAttributes(RootWith(*resource, cache));
  EXPECT_EQ(attributes.at("service.name"), "second");
  // The labels are replaced together with the attributes: both come from the same derived steps.
  EXPECT_EQ(attributes.at("wendax.cloud/r/generic_node/namespace"), "");
}

// The service rejects a whole request when one string field of it is not
// UTF-8; parsing the serialised message runs the same check.
bool ServiceAccepts(v2::Span const& span) {
  v2::Span parsed;
  // Parsing returns false on the first string field that is not valid UTF-8, so a single call
  // covers every text in the span.
  return parsed.ParseFromString(span.SerializeAsString());
}

TEST_F(RecordableTest, EveryTextIsValidUtf8) {
  std::string const fffd = "\xef\xbf\xbd";
  struct Case {
    std::string name;
    // Some literals below are split after an escape, because \x takes every hexadecimal digit that
    // follows: "\xfe" joined to "def" would read as one long escape.
    std::string bad;
    // Each byte that cannot start or continue a character gives one U+FFFD, so the surrogate gives
    // three. A sequence that begins correctly and breaks off, as e2 82 does, gives one for the
    // whole piece.
    std::string repaired;
  } const cases[] = {
      {"0xFF 0xFE",
       "abc\xff\xfe"
       "def",
       "abc" + fffd + fffd + "def"},
      {"lone continuation byte",
       "a\x80"
       "b",
       "a" + fffd + "b"},
      {"overlong form", "\xc0\xaf", fffd + fffd},
      {"surrogate", "\xed\xa0\x80", fffd + fffd + fffd},
      {"truncated sequence", "x\xe2\x82", "x" + fffd},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    auto const& bad = c.bad;
    // A root, so that the resource labels and the scope are written too; a child would leave those
    // texts untested.
    auto r = MakeRoot();
    // The same invalid text for name and version, to reach both scope attributes.
    r->SetInstrumentationScope(*InstrumentationScope::Create(bad, bad));
    r->SetName(bad);
    // "host.id" becomes the node_id label of a generic_node resource.
    r->SetResource(Resource::Create({{"host.id", bad}, {"res." + bad, bad}}));
    r->SetAttribute(bad, bad);
    // One bad and one good element: the array is stored as a single string, in which the good
    // element has to survive unchanged.
    nostd::string_view const elements[] = {bad, "ok"};
    r->SetAttribute("array", nostd::span<nostd::string_view const>(elements));
    r->AddEvent(bad, SystemTimestamp(), PairsView(Pairs{{bad, bad}}));
    r->AddLink(MakeContext(0x10, 0xc0), PairsView(Pairs{{bad, bad}}));
    r->SetStatus(trace::StatusCode::kError, bad);
    auto const span = Finish(std::move(r));
    // Checks the message as a whole, including fields that the comparisons below do not name.
    EXPECT_TRUE(ServiceAccepts(span)) << c.name;

    auto const& want = c.repaired;
    EXPECT_EQ(span.display_name().value(), want);
    EXPECT_EQ(span.status().message(), want);
    auto const attributes = StringAttributes(span);
    // The key was invalid as well as the value; looking it up in repaired form proves both.
    EXPECT_EQ(attributes.at(want), want);
    EXPECT_EQ(attributes.at("array"), "[\"" + want + "\", \"ok\"]");
    EXPECT_EQ(attributes.at("res." + want), want);
    // Labels take their own path from the resource to the span, so their values are checked apart
    // from "res.".
    EXPECT_EQ(attributes.at("wendax.cloud/r/generic_node/node_id"), want);
    EXPECT_EQ(attributes.at("otel.scope.name"), want);
    EXPECT_EQ(attributes.at("otel.scope.version"), want);
    ASSERT_EQ(span.time_events().time_event_size(), 1);
    auto const& annotation = span.time_events().time_event(0).annotation();
    EXPECT_EQ(annotation.description().value(), want);
    EXPECT_EQ(
        annotation.attributes().attribute_map().at(want).string_value().value(),
        want);
    ASSERT_EQ(span.links().link_size(), 1);
    EXPECT_EQ(span.links()
                  .link(0)
                  .attributes()
                  .attribute_map()
                  .at(want)
                  .string_value()
                  .value(),
              want);
  }
}

TEST_F(RecordableTest, FailedStepMakesRecordableInvalid) {
  auto r = MakeRoot(RandomIndexFunction(
      [](int) -> int { throw std::runtime_error("no draw"); }));
  r->SetName("before");
  // 32 events fit without an eviction, so the throwing generator is not called yet.
  for (int i = 0; i != 32; ++i) {
    r->AddEvent("e", SystemTimestamp(std::chrono::seconds(i)),
                PairsView(Pairs{}));
  }
  EXPECT_TRUE(r->valid());
  // The 33rd event needs a draw, which throws.
  r->AddEvent("e", SystemTimestamp(std::chrono::seconds(33)),
              PairsView(Pairs{}));
  // The exception was caught inside the noexcept method; this flag is the only trace of it.
  EXPECT_FALSE(r->valid());

  // Every later step has to be skipped, or the span would mix data from before and after the
  // failure.
  r->SetName("after");
  r->SetAttribute("key", 1);
  r->SetStatus(trace::StatusCode::kError, "error");
  r->SetInstrumentationScope(*InstrumentationScope::Create("lib", "1.0"));
  EXPECT_FALSE(r->valid());
  // Called directly, since `Finish` expects a valid recordable. The message can still be taken
  // out; not exporting it is left to the caller.
  auto const span = std::move(*r).as_proto();
  EXPECT_EQ(span.display_name().value(), "before");
  // Covers the scope as well: it was not stored after the failure, and the step that would write
  // it is guarded too.
  EXPECT_FALSE(span.has_attributes());
  EXPECT_FALSE(span.has_status());
  // The failed step had already counted the eviction.
  EXPECT_EQ(span.time_events().dropped_annotations_count(), 1);
}

}  // namespace
}  // namespace otel_internal
WENDAX_CLOUD_INLINE_NAMESPACE_END
}  // namespace cloud
}  // namespace wendax
