// The byte budget of the trace exporter's requests.
#include "wendax/cloud/opentelemetry/internal/request_budget.h"
#include <google/protobuf/io/coded_stream.h>
#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>
#include "wendax/cloud/common_options.h"

namespace wendax {
namespace cloud {
WENDAX_CLOUD_INLINE_NAMESPACE_BEGIN
namespace otel_internal {
namespace {

namespace v2 = ::wendax::devtools::spanvault::v2;

std::size_t VarintSize(std::size_t n) {
  return google::protobuf::io::CodedOutputStream::VarintSize64(
      static_cast<std::uint64_t>(n));
}

// Cuts `text` to at most `limit` bytes, backing off so that the first byte
// cut off does not continue a multi-byte UTF-8 character. Returns the number
// of bytes cut.
std::size_t CutText(std::string& text, std::size_t limit) {
  if (text.size() <= limit) return 0;
  auto n = limit;
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  auto const cut = text.size() - n;
  text.resize(n);
  return cut;
}

// A text of the span that may be cut, and where its cut is counted (null for
// the status message, which has no count).
struct Text {
  std::string* value;
  v2::TruncatableString* owner;
};

void AddText(std::vector<Text>& texts, v2::TruncatableString& s) {
  if (!s.value().empty()) texts.push_back({s.mutable_value(), &s});
}

void AddTexts(std::vector<Text>& texts, v2::Span::Attributes& attributes) {
  for (auto& kv : *attributes.mutable_attribute_map()) {
    if (kv.second.has_string_value()) {
      AddText(texts, *kv.second.mutable_string_value());
    }
  }
}

// Every non-empty text of `span` that may be cut. Only present parts are
// visited, so that collecting adds nothing to the span.
std::vector<Text> CollectTexts(v2::Span& span) {
  std::vector<Text> texts;
  if (span.has_status() && !span.status().message().empty()) {
    texts.push_back({span.mutable_status()->mutable_message(), nullptr});
  }
  if (span.has_display_name()) AddText(texts, *span.mutable_display_name());
  if (span.has_attributes()) AddTexts(texts, *span.mutable_attributes());
  if (span.has_time_events()) {
    for (auto& event : *span.mutable_time_events()->mutable_time_event()) {
      if (!event.has_annotation()) continue;
      auto& annotation = *event.mutable_annotation();
      if (annotation.has_description()) {
        AddText(texts, *annotation.mutable_description());
      }
      if (annotation.has_attributes()) {
        AddTexts(texts, *annotation.mutable_attributes());
      }
    }
  }
  if (span.has_links()) {
    for (auto& link : *span.mutable_links()->mutable_link()) {
      if (link.has_attributes()) AddTexts(texts, *link.mutable_attributes());
    }
  }
  return texts;
}

// A cut adds `truncated_byte_count` to a text that had none: a tag and up to
// five bytes of varint, which the cut must pay for as well.
constexpr std::size_t kCountBytes = 6;

struct Level {
  std::size_t length;  // texts longer than this are cut to it
  std::size_t cut;     // how many texts that cuts
};

// The longest length to which the longest texts must be cut so that at least
// `need` bytes go. `lengths` is sorted, longest first.
Level WaterLevel(std::vector<std::size_t> const& lengths, std::size_t need) {
  std::size_t sum = 0;
  for (std::size_t k = 0; k != lengths.size(); ++k) {
    sum += lengths[k];
    auto const next = k + 1 == lengths.size() ? 0 : lengths[k + 1];
    // Cutting the first k + 1 texts to `next` frees this much.
    if (sum - (k + 1) * next >= need) return {(sum - need) / (k + 1), k + 1};
  }
  return {0, lengths.size()};
}

void AddCount(v2::TruncatableString& s, std::size_t cut) {
  auto const total = static_cast<std::int64_t>(s.truncated_byte_count()) +
                     static_cast<std::int64_t>(cut);
  s.set_truncated_byte_count(static_cast<std::int32_t>(
      std::min<std::int64_t>(total, std::numeric_limits<std::int32_t>::max())));
}

}  // namespace

std::size_t MaxRequestBytes(Options const& options) {
  auto const bytes = options.get<MaxRequestBytesOption>();
  return bytes == 0 ? kDefaultMaxRequestBytes : bytes;
}

std::size_t RequestFieldSize(std::size_t payload_bytes) {
  // Every field of the request has a number below 16: a one-byte tag.
  return 1 + VarintSize(payload_bytes) + payload_bytes;
}

std::size_t MaxSpanBytes(std::size_t field_bytes) {
  // The fewest length bytes that leave room for their own length win.
  for (std::size_t k = 1; k < 11 && k < field_bytes; ++k) {
    auto const payload = field_bytes - 1 - k;
    if (VarintSize(payload) <= k) return payload;
  }
  return 0;
}

void CapStatusMessage(v2::Span& span) {
  if (!span.has_status() ||
      span.status().message().size() <= kStatusMessageLimit) {
    return;
  }
  CutText(*span.mutable_status()->mutable_message(), kStatusMessageLimit);
}

bool TrimSpan(v2::Span& span, std::size_t limit) {
  auto size = span.ByteSizeLong();
  if (size <= limit) return true;
  auto texts = CollectTexts(span);
  std::vector<std::size_t> lengths;
  // Each round cuts at least what the last size check asked for, so one round
  // is the rule; more only absorb the framing of the new counts.
  for (int round = 0; round != 4 && !texts.empty(); ++round) {
    std::sort(texts.begin(), texts.end(), [](Text const& a, Text const& b) {
      return a.value->size() > b.value->size();
    });
    lengths.clear();
    for (auto const& t : texts) lengths.push_back(t.value->size());
    // Every text cut may gain a count field; repeat until the number of cut
    // texts (which only grows with `need`) settles.
    auto const excess = size - limit;
    auto level = WaterLevel(lengths, excess);
    for (std::size_t cut = 0; level.cut > cut;) {
      cut = level.cut;
      level = WaterLevel(lengths, excess + cut * kCountBytes);
    }
    for (auto& t : texts) {
      auto const cut = CutText(*t.value, level.length);
      if (cut != 0 && t.owner != nullptr) AddCount(*t.owner, cut);
    }
    texts.erase(std::remove_if(texts.begin(), texts.end(),
                               [](Text const& t) { return t.value->empty(); }),
                texts.end());
    size = span.ByteSizeLong();
    if (size <= limit) return true;
  }
  return false;
}

}  // namespace otel_internal
WENDAX_CLOUD_INLINE_NAMESPACE_END
}  // namespace cloud
}  // namespace wendax
