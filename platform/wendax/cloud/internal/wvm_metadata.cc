// The metadata server's address, from the environment, checked.
#include "wendax/cloud/internal/wvm_metadata.h"
#include <cstddef>
#include <optional>
#include "absl/strings/ascii.h"
#include "absl/strings/str_cat.h"
#include "wendax/cloud/internal/getenv.h"
#include "wendax/cloud/internal/host_port.h"
#include "wendax/cloud/internal/make_status.h"
#include "wendax/cloud/internal/quoted.h"

namespace wendax {
namespace cloud {
WENDAX_CLOUD_INLINE_NAMESPACE_BEGIN
namespace internal {
namespace {

constexpr char kSchemeVariable[] = "WENDAX_METADATA_SCHEME";
constexpr char kHostVariable[] = "WENDAX_METADATA_HOST";

// Longer than any valid value: a refused value is shown up to this length.
constexpr std::size_t kMaxShownLength = 300;

// Abseil's string_view is its own type in some builds.
absl::string_view AsAbsl(std::string_view s) {
  return absl::string_view(s.data(), s.size());
}

// `source`="value", escaped and cut, so that it is safe in a log line.
std::string Shown(std::string_view source, std::string_view value) {
  return absl::StrCat(AsAbsl(source), "=", Quoted(value, kMaxShownLength));
}

}  // namespace

StatusOr<std::string> WvmMetadataScheme() {
  auto value = GetNonEmptyEnv(kSchemeVariable);
  if (!value) return std::string("http");
  auto scheme = absl::AsciiStrToLower(*value);
  if (scheme != "http" && scheme != "https") {
    return InvalidArgumentError(absl::StrCat(
        Shown(kSchemeVariable, *value),
        " is refused: the metadata server is reached with http or https"));
  }
  return scheme;
}

Status ValidateWvmMetadataHost(std::string_view source,
                               std::string_view value) {
  if (IsHostAndPort(value)) return Status();
  return InvalidArgumentError(absl::StrCat(
      Shown(source, value),
      " is refused: the metadata server is given as host or host:port (a "
      "host name, an IPv4 address or a bracketed IPv6 address, port 1 to "
      "65535)"));
}

StatusOr<std::string> WvmMetadataHostname() {
  auto value = GetNonEmptyEnv(kHostVariable);
  if (!value) return std::string("metadata.wendax.internal");
  auto status = ValidateWvmMetadataHost(kHostVariable, *value);
  if (!status.ok()) return status;
  return *std::move(value);
}

StatusOr<std::string> WvmMetadataBaseUrl(std::string_view host,
                                         std::string_view host_source) {
  auto scheme = WvmMetadataScheme();
  if (!scheme) return std::move(scheme).status();
  if (!host.empty()) {
    auto status = ValidateWvmMetadataHost(host_source, host);
    if (!status.ok()) return status;
    return absl::StrCat(*scheme, "://", AsAbsl(host));
  }
  auto hostname = WvmMetadataHostname();
  if (!hostname) return std::move(hostname).status();
  return absl::StrCat(*scheme, "://", *hostname);
}

}  // namespace internal
WENDAX_CLOUD_INLINE_NAMESPACE_END
}  // namespace cloud
}  // namespace wendax
