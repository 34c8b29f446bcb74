// Size limits of the trace exporter's requests: the byte budget of one
// `BatchWriteSpans` request, the framing a span adds to a request, and the
// trimming that brings a span which alone is too large under the budget.
//
//   auto const base = RequestFieldSize(request.name().size());
//   auto const span_bytes = RequestFieldSize(span.ByteSizeLong());
//   if (base + span_bytes > budget &&
//       !TrimSpan(span, MaxSpanBytes(budget - base))) {
//     // The span cannot be sent.
//   }
#ifndef WENDAX_CLOUD_OPENTELEMETRY_INTERNAL_REQUEST_BUDGET_H_
#define WENDAX_CLOUD_OPENTELEMETRY_INTERNAL_REQUEST_BUDGET_H_

#include <cstddef>
#include "wendax/cloud/options.h"
#include "wendax/cloud/version.h"
#include "wendax/devtools/spanvault/v2/trace.pb.h"

namespace wendax {
namespace cloud {
WENDAX_CLOUD_INLINE_NAMESPACE_BEGIN
namespace otel_internal {

// The request budget when the options set none: gRPC refuses messages over
// 4 MiB by default, and a quarter of headroom leaves room for a service that
// counts its limit a little differently.
inline constexpr std::size_t kDefaultMaxRequestBytes = 3 * 1024 * 1024;

// Longest status message, in bytes. Error descriptions are often longer than
// an attribute value and worth keeping whole, but a dumped payload must not
// make a span too large to send.
inline constexpr std::size_t kStatusMessageLimit = 8 * 1024;

// The request budget that `options` ask for (`MaxRequestBytesOption`), or the
// default when they ask for none.
std::size_t MaxRequestBytes(Options const& options);

// The bytes that a message (or string) of `payload_bytes` takes as a field of
// its request: tag, length and payload.
std::size_t RequestFieldSize(std::size_t payload_bytes);

// The largest span (its `ByteSizeLong()`) whose field fits in `field_bytes`.
std::size_t MaxSpanBytes(std::size_t field_bytes);

// Cuts the span's status message to `kStatusMessageLimit` bytes, never
// splitting a multi-byte UTF-8 character.
void CapStatusMessage(wendax::devtools::spanvault::v2::Span& span);

// Brings `span` to at most `limit` bytes (`ByteSizeLong()`) by cutting its
// texts, the longest first: the status message, the display name, event
// descriptions and string attribute values of the span, its events and its
// links. Cut bytes are added to the texts' `truncated_byte_count` where they
// have one. Identifiers and attribute keys are never cut. Returns false, with
// the span partly cut, when even empty texts leave it over `limit`.
bool TrimSpan(wendax::devtools::spanvault::v2::Span& span, std::size_t limit);

}  // namespace otel_internal
WENDAX_CLOUD_INLINE_NAMESPACE_END
}  // namespace cloud
}  // namespace wendax

#endif  // WENDAX_CLOUD_OPENTELEMETRY_INTERNAL_REQUEST_BUDGET_H_
