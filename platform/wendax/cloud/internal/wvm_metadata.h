// Where the platform's metadata server is reached. Both parts can be
// overridden from the environment, so that tests and tools can point
// clients at a server on loopback.
//
// Every value is checked before it is used: a refused scheme or host is an
// INVALID_ARGUMENT error that names its source and shows the value escaped.
// A refused value never falls back to the default server, so that a typo
// cannot send the metadata request (or, later, a token request) elsewhere
// than the caller meant.
//
//   auto url = WvmMetadataBaseUrl();
//   if (!url) return std::move(url).status();
//   request.SetPath(*url + "/computeMetadata/v1/");
#ifndef WENDAX_CLOUD_INTERNAL_WVM_METADATA_H_
#define WENDAX_CLOUD_INTERNAL_WVM_METADATA_H_

#include <string>
#include <string_view>
#include "wendax/cloud/status.h"
#include "wendax/cloud/status_or.h"
#include "wendax/cloud/version.h"

namespace wendax {
namespace cloud {
WENDAX_CLOUD_INLINE_NAMESPACE_BEGIN
namespace internal {

// The URL scheme, without "://": "http" unless WENDAX_METADATA_SCHEME is set
// and not empty, in which case it must be "http" or "https" (in any case;
// returned in lower case).
StatusOr<std::string> WvmMetadataScheme();

// The host, possibly with ":port": "metadata.wendax.internal" unless
// WENDAX_METADATA_HOST is set and not empty, in which case it must pass
// ValidateWvmMetadataHost().
StatusOr<std::string> WvmMetadataHostname();

// Accepts a host name (letters, digits, '-' and '_' in dot-separated labels
// of 1 to 63 bytes that neither start nor end with '-'), an IPv4 address or
// an IPv6 address in brackets, of at most 253 bytes, optionally followed by
// ":port" with a decimal port from 1 to 65535. Otherwise returns
// INVALID_ARGUMENT naming `source` (a variable or an option) and the value.
Status ValidateWvmMetadataHost(std::string_view source, std::string_view value);

// "scheme://host[:port]" of the metadata server, without a trailing slash.
// A non-empty `host` (for example from an option, named by `host_source`)
// replaces WENDAX_METADATA_HOST, and is checked the same way.
StatusOr<std::string> WvmMetadataBaseUrl(
    std::string_view host = {},
    std::string_view host_source = "MetadataHostOption");

}  // namespace internal
WENDAX_CLOUD_INLINE_NAMESPACE_END
}  // namespace cloud
}  // namespace wendax

#endif  // WENDAX_CLOUD_INTERNAL_WVM_METADATA_H_
