// Quoting of outside values for messages and log lines.
#include "wendax/cloud/internal/quoted.h"
#include <algorithm>
#include "absl/strings/ascii.h"
#include "absl/strings/escaping.h"
#include "absl/strings/str_cat.h"

namespace wendax {
namespace cloud {
WENDAX_CLOUD_INLINE_NAMESPACE_BEGIN
namespace internal {

std::string Quoted(std::string_view value, std::size_t max_bytes) {
  auto const shown = value.substr(0, max_bytes);
  auto quoted = absl::StrCat(
      "\"", absl::CHexEscape(absl::string_view(shown.data(), shown.size())),
      "\"");
  if (value.size() > max_bytes) {
    absl::StrAppend(&quoted, "... (", value.size(), " bytes)");
  }
  return quoted;
}

std::string RedactedUrl(std::string_view url) {
  // A query or a fragment may carry a key.
  url = url.substr(0, url.find_first_of("?#"));
  auto const scheme = url.find("://");
  auto const start = scheme == std::string_view::npos ? 0 : scheme + 3;
  auto const end = std::min(url.find('/', start), url.size());
  // The last '@' of the authority ends the userinfo, which may hold '@'s.
  auto const at = url.substr(start, end - start).rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, start)) + "<redacted>" +
         std::string(url.substr(start + at));
}

std::string QuotedUrl(std::string_view url, std::size_t max_bytes) {
  return Quoted(RedactedUrl(url), max_bytes);
}

namespace {

// The characters of tokens and of an assertion's parts; a run of them that is
// part of a secret is scrubbed too, since an echo may quote a piece of one.
bool IsSecretChar(char c) {
  return absl::ascii_isalnum(static_cast<unsigned char>(c)) || c == '-' ||
         c == '_';
}
constexpr std::size_t kMinSecretRun = 12;
constexpr std::string_view kRedacted = "<redacted>";

}  // namespace

std::string Scrubbed(std::string text,
                     std::initializer_list<std::string_view> secrets) {
  for (auto const secret : secrets) {
    if (secret.empty()) continue;
    for (auto pos = text.find(secret); pos != std::string::npos;
         pos = text.find(secret, pos + kRedacted.size())) {
      text.replace(pos, secret.size(), kRedacted);
    }
  }
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    if (!IsSecretChar(text[i])) {
      out.push_back(text[i++]);
      continue;
    }
    auto j = i;
    while (j < text.size() && IsSecretChar(text[j])) ++j;
    auto const run = std::string_view(text).substr(i, j - i);
    auto const in_secret =
        run.size() >= kMinSecretRun &&
        std::any_of(secrets.begin(), secrets.end(), [&](std::string_view s) {
          return s.find(run) != std::string_view::npos;
        });
    out.append(in_secret ? kRedacted : run);  // NOLINT
    i = j;
  }
  return out;
}

}  // namespace internal
WENDAX_CLOUD_INLINE_NAMESPACE_END
}  // namespace cloud
}  // namespace wendax
