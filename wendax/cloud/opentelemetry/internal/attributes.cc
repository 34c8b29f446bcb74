// Span attributes: the tracing service's keys, value rendering and limits.
#include "wendax/cloud/opentelemetry/internal/attributes.h"
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <limits>
#include <string_view>
#include <type_traits>
#include <vector>
#include "absl/numeric/bits.h"
#include "absl/strings/str_cat.h"
#include "wendax/cloud/opentelemetry/internal/utf8.h"

namespace wendax {
namespace cloud {
WENDAX_CLOUD_INLINE_NAMESPACE_BEGIN
namespace otel_internal {
namespace {

namespace v2 = ::wendax::devtools::spanvault::v2;
namespace nostd = ::opentelemetry::nostd;

// The HTTP keys and their stored names, under the older OpenTelemetry names
// and the current ones. Looked up by size first (see below), which settles
// most keys without comparing a byte.
struct HttpKey {
  std::string_view key;
  std::string_view stored;
  // The same for both names of one stored key.
  std::size_t index;
  bool current;
};
constexpr HttpKey kHttpKeys[] = {
    {"http.host", "/http/host", 0, false},
    {"http.method", "/http/method", 1, false},
    {"http.target", "/http/path", 2, false},
    {"http.status_code", "/http/status_code", 3, false},
    {"http.url", "/http/url", 4, false},
    {"http.user_agent", "/http/user_agent", 5, false},
    {"http.request_content_length", "/http/request/size", 6, false},
    {"http.response_content_length", "/http/response/size", 7, false},
    {"http.scheme", "/http/client_protocol", 8, false},
    // The one name that did not change.
    {"http.route", "/http/route", 9, true},
    {"server.address", "/http/host", 0, true},
    {"http.request.method", "/http/method", 1, true},
    {"url.path", "/http/path", 2, true},
    {"http.response.status_code", "/http/status_code", 3, true},
    {"url.full", "/http/url", 4, true},
    {"user_agent.original", "/http/user_agent", 5, true},
    {"http.request.body.size", "/http/request/size", 6, true},
    {"http.response.body.size", "/http/response/size", 7, true},
    {"url.scheme", "/http/client_protocol", 8, true},
};

// For each key size, the table entries of that size, one bit each.
constexpr std::size_t kLongestHttpKey = 28;
constexpr auto kHttpKeysBySize = [] {
  std::array<std::uint32_t, kLongestHttpKey + 1> by_size{};
  for (std::size_t i = 0; i != std::size(kHttpKeys); ++i) {
    by_size[kHttpKeys[i].key.size()] |= std::uint32_t{1} << i;
  }
  return by_size;
}();
static_assert(std::size(kHttpKeys) <= 32, "one bit per entry");

HttpKey const* FindHttpKey(std::string_view key) {
  if (key.size() > kLongestHttpKey) return nullptr;
  for (auto bits = kHttpKeysBySize[key.size()]; bits != 0; bits &= bits - 1) {
    auto const& entry = kHttpKeys[absl::countr_zero(bits)];
    if (entry.key.front() == key.front() &&
        std::memcmp(entry.key.data(), key.data(), key.size()) == 0) {
      return &entry;
    }
  }
  return nullptr;
}

// Array elements, appended to the rendered text of an array.
void AppendElement(std::string& out, bool v) {
  out.append(v ? "true" : "false");
}
void AppendElement(std::string& out, double v) {
  absl::AlphaNum const text(v);
  out.append(text.data(), text.size());
}
void AppendElement(std::string& out, std::int64_t v) {
  absl::StrAppend(&out, v);
}
void AppendElement(std::string& out, std::uint64_t v) {
  absl::StrAppend(&out, v);
}

template <typename T, typename std::enable_if<std::is_integral<T>::value &&
                                                  !std::is_same<T, bool>::value,
                                              int>::type = 0>
void AppendElement(std::string& out, T v) {
  using Wide = typename std::conditional<std::is_signed<T>::value, std::int64_t,
                                         std::uint64_t>::type;
  AppendElement(out, static_cast<Wide>(v));
}

// The length of what AppendElement() would append, without rendering it
// (but doubles, whose text only formatting tells).
constexpr std::uint64_t kPowersOfTen[] = {1U,
                                          10U,
                                          100U,
                                          1000U,
                                          10000U,
                                          100000U,
                                          1000000U,
                                          10000000U,
                                          100000000U,
                                          1000000000U,
                                          10000000000U,
                                          100000000000U,
                                          1000000000000U,
                                          10000000000000U,
                                          100000000000000U,
                                          1000000000000000U,
                                          10000000000000000U,
                                          100000000000000000U,
                                          1000000000000000000U,
                                          10000000000000000000U};
std::size_t ElementLength(std::uint64_t v) {
  if (v == 0) return 1;
  // floor(log10(2^bits)), then one more digit when v reaches the next power.
  auto const bits = 64 - absl::countl_zero(v);
  std::size_t const digits = (static_cast<std::size_t>(bits) * 1233) >> 12;
  return digits + (v >= kPowersOfTen[digits] ? 1 : 0);
}
std::size_t ElementLength(std::int64_t v) {
  if (v >= 0) return ElementLength(static_cast<std::uint64_t>(v));
  return 1 + ElementLength(std::uint64_t{0} - static_cast<std::uint64_t>(v));
}
std::size_t ElementLength(bool v) { return v ? 4 : 5; }
std::size_t ElementLength(double v) { return absl::AlphaNum(v).size(); }

template <typename T, typename std::enable_if<std::is_integral<T>::value &&
                                                  !std::is_same<T, bool>::value,
                                              int>::type = 0>
std::size_t ElementLength(T v) {
  using Wide = typename std::conditional<std::is_signed<T>::value, std::int64_t,
                                         std::uint64_t>::type;
  return ElementLength(static_cast<Wide>(v));
}

// Rendered bytes beyond the limit that the UTF-8 repair and the cut may look
// at: the longest sequence that can start within the limit ends before
// limit + 4, and the repair of what lies within the limit depends on nothing
// further (a repaired text is never shorter than its source).
constexpr std::size_t kRenderedBeyondLimit = 4;

template <typename T>
struct IsText : std::false_type {};
template <>
struct IsText<nostd::string_view> : std::true_type {};
template <>
struct IsText<std::string> : std::true_type {};

// Writes one value into an attribute entry; the visitor of both variants.
class ValueWriter {
 public:
  explicit ValueWriter(v2::AttributeValue& entry) : entry_(entry) {}

  void operator()(bool v) const { entry_.set_bool_value(v); }
  void operator()(std::int32_t v) const { entry_.set_int_value(v); }
  void operator()(std::uint32_t v) const { entry_.set_int_value(v); }
  void operator()(std::int64_t v) const { entry_.set_int_value(v); }
  // The service has no unsigned type: the same 64 bits, read as signed.
  void operator()(std::uint64_t v) const {
    entry_.set_int_value(static_cast<std::int64_t>(v));
  }
  void operator()(double v) const {
    absl::AlphaNum const text(v);
    Text(std::string_view(text.data(), text.size()));
  }
  void operator()(char const* v) const {
    Text(v == nullptr ? std::string_view() : std::string_view(v));
  }
  void operator()(nostd::string_view v) const { Text(AsStringView(v)); }
  void operator()(std::string const& v) const { Text(v); }

  template <typename T, std::size_t N>
  void operator()(nostd::span<T, N> const& v) const {
    Array(v);
  }
  template <typename T>
  void operator()(std::vector<T> const& v) const {
    Array(v);
  }

 private:
  void Text(std::string_view text) const {
    SetTruncatableString(*entry_.mutable_string_value(), text,
                         kAttributeValueLimit);
  }

  // Renders into the entry's string only what the limit can keep, and
  // counts the length of the whole rendering, so that the work done on the
  // caller's thread is bounded by the limit rather than by the array: the
  // rest of the elements are measured, not rendered. The result is the same
  // as cutting the whole rendering.
  template <typename Container>
  void Array(Container const& v) const {
    auto& target = *entry_.mutable_string_value();
    auto& out = *target.mutable_value();
    out.clear();
    auto const keep = kAttributeValueLimit + kRenderedBeyondLimit;
    std::size_t total = 0;
    // Appends `text` (all of it while there is room, else only what fits).
    auto const append = [&](std::string_view text) {
      total += text.size();
      if (out.size() >= keep) return;
      out.append(text.data(), (std::min)(text.size(), keep - out.size()));
    };
    using Element = std::decay_t<decltype(*std::begin(v))>;
    if constexpr (IsText<Element>::value) {
      if (std::begin(v) == std::end(v)) {
        append("[]");
      } else {
        append("[\"");
        std::string_view sep;
        for (auto const& e : v) {
          append(sep);
          append(std::string_view(e.data(), e.size()));
          sep = "\", \"";
        }
        append("\"]");
      }
    } else {
      append("[");
      std::string_view sep;
      for (auto const& e : v) {
        if (out.size() < keep) {
          auto const before = out.size();
          out.append(sep.data(), sep.size());
          AppendElement(out, static_cast<Element>(e));
          total += out.size() - before;
        } else {
          total += sep.size() + ElementLength(static_cast<Element>(e));
        }
        sep = ", ";
      }
      append("]");
    }
    auto const kept = MakeValidUtf8(out, kAttributeValueLimit);
    // More than 2^31 - 1 bytes cut off are counted as that many.
    target.set_truncated_byte_count(static_cast<std::int32_t>((std::min)(
        total - kept,
        static_cast<std::size_t>((std::numeric_limits<std::int32_t>::max)()))));
  }

  v2::AttributeValue& entry_;
};

}  // namespace

void SetTruncatableString(v2::TruncatableString& target, std::string_view text,
                          std::size_t limit) {
  auto const kept = AssignValidUtf8(*target.mutable_value(), text, limit);
  target.set_truncated_byte_count(
      static_cast<std::int32_t>(text.size() - kept));
}

void TruncateInPlace(v2::TruncatableString& target, std::size_t limit) {
  auto& value = *target.mutable_value();
  auto const size = value.size();
  auto const kept = MakeValidUtf8(value, limit);
  target.set_truncated_byte_count(static_cast<std::int32_t>(size - kept));
}

std::string_view StoredAttributeKey(std::string_view key) {
  auto const* http = FindHttpKey(key);
  return http == nullptr ? key : http->stored;
}

template <typename V>
void AddAttributeImpl(v2::Span::Attributes& attributes, nostd::string_view key,
                      V const& value, std::size_t limit,
                      CurrentHttpKeys* current_http_keys) {
  // A map key is a string field too: repaired before the length check, so
  // that a stored key is within the limit.
  auto text = AsStringView(key);
  std::string repaired;
  if (!IsValidUtf8(text)) {
    repaired = ToValidUtf8(text);
    text = repaired;
  }
  if (text.size() > kAttributeKeyLimit) {
    attributes.set_dropped_attributes_count(
        CountOneMore(attributes.dropped_attributes_count()));
    return;
  }
  auto const* http = FindHttpKey(text);
  auto const stored = http == nullptr ? text : http->stored;
  bool const track = http != nullptr && current_http_keys != nullptr;
  // An older name does not replace the value of a current one.
  if (track && !http->current && current_http_keys->holds(http->index)) {
    return;
  }
  auto& map = *attributes.mutable_attribute_map();
  v2::AttributeValue* entry;
  if (map.size() < limit) {
    entry = &map[stored];
  } else {
    auto const it = map.find(stored);
    if (it == map.end()) {
      attributes.set_dropped_attributes_count(
          CountOneMore(attributes.dropped_attributes_count()));
      return;
    }
    entry = &it->second;
  }
  nostd::visit(ValueWriter(*entry), value);
  if (track && http->current) current_http_keys->add(http->index);
}

template void AddAttributeImpl<opentelemetry::common::AttributeValue>(
    v2::Span::Attributes& attributes, nostd::string_view key,
    opentelemetry::common::AttributeValue const& value, std::size_t limit,
    CurrentHttpKeys* current_http_keys);
template void AddAttributeImpl<opentelemetry::sdk::common::OwnedAttributeValue>(
    v2::Span::Attributes& attributes, nostd::string_view key,
    opentelemetry::sdk::common::OwnedAttributeValue const& value,
    std::size_t limit, CurrentHttpKeys* current_http_keys);

void AddAttribute(v2::Span::Attributes& attributes, nostd::string_view key,
                  opentelemetry::common::AttributeValue const& value,
                  std::size_t limit) {
  AddAttributeImpl(attributes, key, value, limit);
}

}  // namespace otel_internal
WENDAX_CLOUD_INLINE_NAMESPACE_END
}  // namespace cloud
}  // namespace wendax
