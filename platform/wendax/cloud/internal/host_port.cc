// The syntax check of server addresses given as "host[:port]".
#include "wendax/cloud/internal/host_port.h"
#include <arpa/inet.h>
#include <netinet/in.h>
#include <string>
#include "absl/strings/ascii.h"

namespace wendax {
namespace cloud {
// Decides by syntax alone whether a text can name a server; nothing is resolved or contacted.
// `IsHostAndPort` splits off the port, then checks the rest as a bracketed IPv6 address or as
// dot-separated labels, which also admit IPv4 addresses.
WENDAX_CLOUD_INLINE_NAMESPACE_BEGIN
namespace internal {
namespace {

constexpr std::size_t kMaxLabelLength = 63;

bool IsHostNameLabel(std::string_view label) {
  if (label.empty() || label.size() > kMaxLabelLength) return false;
  if (label.front() == '-' || label.back() == '-') return false;
  for (char c : label) {
    if (!absl::ascii_isalnum(static_cast<unsigned char>(c)) && c != '-' &&
        c != '_') {
      return false;
    }
  }
  return true;
}

bool IsHostName(std::string_view host) {
  for (;;) {
    auto const dot = host.find('.');
    // An empty label fails, so "a..b" and a trailing dot as in "host." are rejected.
    if (!IsHostNameLabel(host.substr(0, dot))) return false;
    if (dot == std::string_view::npos) return true;
    host.remove_prefix(dot + 1);
  }
}

// "[address]" where the system's parser takes the address as IPv6.
bool IsBracketedIpv6(std::string_view host) {
  // The shortest valid form is "[::]", four characters.
  if (host.size() < 4 || host.front() != '[' || host.back() != ']') {
    return false;
  }
  auto const address = std::string(host.substr(1, host.size() - 2));
  in6_addr parsed;
  return inet_pton(AF_INET6, address.c_str(), &parsed) == 1;
}

bool IsPort(std::string_view port) {
  // Five digits at most keep `value` below 100000, so it cannot overflow.
  if (port.empty() || port.size() > 5) return false;
  int value = 0;
  for (char c : port) {
    if (!absl::ascii_isdigit(static_cast<unsigned char>(c))) return false;
    value = value * 10 + (c - '0');
  }
  return value >= 1 && value <= 65535;
}

}  // namespace

bool IsHostAndPort(std::string_view value) {
  auto host = value;
  // The port follows the last ':' outside an IPv6 address's brackets.
  auto const colon = value.rfind(':');
  // In "[::1]:443" the last colon follows the bracket and starts a port; in "[::1]" it belongs to
  // the address.
  if (colon != std::string_view::npos &&
      (value.front() != '[' || value.rfind(']') < colon)) {
    if (!IsPort(value.substr(colon + 1))) return false;
    host = value.substr(0, colon);
  }
  // The empty check must come before `front()`, as ":80" leaves no host.
  if (host.empty() || host.size() > kMaxHostNameLength) return false;
  return host.front() == '[' ? IsBracketedIpv6(host) : IsHostName(host);
}

}  // namespace internal
WENDAX_CLOUD_INLINE_NAMESPACE_END
}  // namespace cloud
}  // namespace wendax
