// Outside values (variables, options, paths) as they go into a message or a
// log line: quoted, with control characters and bytes above 0x7e escaped,
// and cut when long, so that no value can forge or flood a line.
//
//   WENDAX_LOG(kWarning) << "FOO=" << internal::Quoted(value, 64)
//                        << " is ignored";
#ifndef WENDAX_CLOUD_INTERNAL_QUOTED_H_
#define WENDAX_CLOUD_INTERNAL_QUOTED_H_

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include "wendax/cloud/version.h"

namespace wendax {
namespace cloud {
WENDAX_CLOUD_INLINE_NAMESPACE_BEGIN
namespace internal {

// "value" escaped; when `value` is longer than `max_bytes`, only its first
// `max_bytes` are shown, followed by "... (N bytes)".
std::string Quoted(std::string_view value, std::size_t max_bytes);

// `url` as it may be shown: the user name and password of its authority
// replaced by "<redacted>", and its query and fragment left out:
// "https://user:pass@host/x?key=k" -> "https://<redacted>@host/x".
std::string RedactedUrl(std::string_view url);

// `url` redacted, then quoted and cut like `Quoted()`: how a URL is shown.
std::string QuotedUrl(std::string_view url, std::size_t max_bytes = 256);

// `text` with every occurrence of each non-empty secret (an access token, an
// assertion, a part of one) replaced by "<redacted>", so that a service that
// echoes a credential back cannot make it reach a message or a log.
std::string Scrubbed(std::string text,
                     std::initializer_list<std::string_view> secrets);

}  // namespace internal
WENDAX_CLOUD_INLINE_NAMESPACE_END
}  // namespace cloud
}  // namespace wendax

#endif  // WENDAX_CLOUD_INTERNAL_QUOTED_H_
