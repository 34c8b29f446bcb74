// Key-value data of exported spans: turns OpenTelemetry attributes into the
// attribute blocks of the tracing service's span message, renaming the HTTP
// keys, rendering every value type and enforcing the service's limits.
#ifndef WENDAX_CLOUD_OPENTELEMETRY_INTERNAL_ATTRIBUTES_H_
#define WENDAX_CLOUD_OPENTELEMETRY_INTERNAL_ATTRIBUTES_H_

#include <opentelemetry/common/attribute_value.h>
#include <opentelemetry/nostd/string_view.h>
#include <opentelemetry/sdk/common/attribute_utils.h>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include "wendax/cloud/version.h"
#include "wendax/devtools/spanvault/v2/trace.pb.h"

namespace wendax {
namespace cloud {
WENDAX_CLOUD_INLINE_NAMESPACE_BEGIN
namespace otel_internal {

// Longest attribute key (in bytes) that the tracing service accepts.
inline constexpr std::size_t kAttributeKeyLimit = 128;
// Longest string attribute value, or rendered value, in bytes.
inline constexpr std::size_t kAttributeValueLimit = 256;

// The OpenTelemetry string type as a standard one, without copying.
inline std::string_view AsStringView(opentelemetry::nostd::string_view s) {
  return std::string_view(s.data(), s.size());
}

// Sets `target` to at most `limit` bytes of `text` made valid UTF-8 (see
// utf8.h: repaired first, then cut between characters), and counts the bytes
// of `text` cut off.
void SetTruncatableString(
    wendax::devtools::spanvault::v2::TruncatableString& target,
    std::string_view text, std::size_t limit);

// Repairs and cuts the value already held by `target` as
// `SetTruncatableString` would, so that rendered values need no temporary
// string.
void TruncateInPlace(wendax::devtools::spanvault::v2::TruncatableString& target,
                     std::size_t limit);

// `count` + 1, or `count` once it is the largest value: a span that lives long
// enough may drop more than 2^31 - 1 entries, and its counts must not wrap.
inline std::int32_t CountOneMore(std::int32_t count) {
  return count == (std::numeric_limits<std::int32_t>::max)() ? count
                                                             : count + 1;
}

// The key under which the tracing service stores the OpenTelemetry attribute
// `key`: the HTTP keys, under their older and their current OpenTelemetry
// names ("http.method" and "http.request.method", "http.url" and "url.full",
// ...), have names of their own; every other key is kept.
std::string_view StoredAttributeKey(std::string_view key);

// The HTTP keys of one attribute block whose value came from a current
// OpenTelemetry name. Instrumentation in transition sets both names of a key;
// the current one wins whatever the order.
class CurrentHttpKeys {
 public:
  // `index` identifies a stored HTTP key; `AddAttributeImpl` chooses it.
  bool holds(std::size_t index) const { return (bits_ >> index) & 1U; }
  void add(std::size_t index) { bits_ |= std::uint32_t{1} << index; }

 private:
  std::uint32_t bits_ = 0;
};

// Adds (or overwrites) the attribute `key` in `attributes`, holding at most
// `limit` entries; what cannot be stored is counted as dropped. Keys and text
// are made valid UTF-8; a key too long once repaired is dropped. `V` is either
// the API's attribute value or the SDK's owned attribute value. With
// `current_http_keys` (kept per attribute block), an older HTTP name does not
// replace a value set under the current name; without it the last call wins.
template <typename V>
void AddAttributeImpl(
    wendax::devtools::spanvault::v2::Span::Attributes& attributes,
    opentelemetry::nostd::string_view key, V const& value, std::size_t limit,
    CurrentHttpKeys* current_http_keys = nullptr);

extern template void AddAttributeImpl<opentelemetry::common::AttributeValue>(
    wendax::devtools::spanvault::v2::Span::Attributes& attributes,
    opentelemetry::nostd::string_view key,
    opentelemetry::common::AttributeValue const& value, std::size_t limit,
    CurrentHttpKeys* current_http_keys);
extern template void
AddAttributeImpl<opentelemetry::sdk::common::OwnedAttributeValue>(
    wendax::devtools::spanvault::v2::Span::Attributes& attributes,
    opentelemetry::nostd::string_view key,
    opentelemetry::sdk::common::OwnedAttributeValue const& value,
    std::size_t limit, CurrentHttpKeys* current_http_keys);

// `AddAttributeImpl` for the API's attribute values.
void AddAttribute(wendax::devtools::spanvault::v2::Span::Attributes& attributes,
                  opentelemetry::nostd::string_view key,
                  opentelemetry::common::AttributeValue const& value,
                  std::size_t limit);

}  // namespace otel_internal
WENDAX_CLOUD_INLINE_NAMESPACE_END
}  // namespace cloud
}  // namespace wendax

#endif  // WENDAX_CLOUD_OPENTELEMETRY_INTERNAL_ATTRIBUTES_H_
