// Conversion of gRPC call results into `Status`, with a hint for a failed
// TLS handshake.
#include "wendax/cloud/internal/grpc_status.h"
#include <initializer_list>
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"

namespace wendax {
namespace cloud {
WENDAX_CLOUD_INLINE_NAMESPACE_BEGIN
namespace internal {

namespace {

// gRPC reports a failed handshake as UNAVAILABLE with the TLS library's
// reason in its text, in OpenSSL's words or in BoringSSL's.
bool ShowsAny(Status const& status, std::initializer_list<char const*> texts) {
  if (status.code() != StatusCode::kUnavailable) return false;
  absl::string_view message = status.message();
  if (!absl::StrContainsIgnoreCase(message, "ssl") &&
      !absl::StrContainsIgnoreCase(message, "handshake")) {
    return false;
  }
  for (auto const* text : texts) {
    if (absl::StrContainsIgnoreCase(message, text)) return true;
  }
  return false;
}

bool ShowsUntrustedCertificate(Status const& status) {
  return ShowsAny(status,
                  {"certificate verify failed", "certificate_verify_failed",
                   "self signed certificate", "self-signed certificate",
                   "unable to get local issuer certificate"});
}

// What a TLS client reads when the server answers in plaintext HTTP/2 (or
// HTTP/1).
bool ShowsPeerWithoutTls(Status const& status) {
  return ShowsAny(status,
                  {"wrong version number", "wrong_version_number",
                   "packet length too long", "packet_length_too_long",
                   "http request", "unknown protocol", "record layer failure"});
}

constexpr char kUntrustedHint[] =
    "the service's certificate is not trusted: for a private endpoint or the "
    "emulator, set WENDAX_CA_CERT_FILE";
constexpr char kNoTlsHint[] =
    "the endpoint does not speak TLS: for a local emulator in plaintext, set "
    "WENDAX_PLAINTEXT=1";

}  // namespace

std::string TlsHandshakeHint(Status const& status) {
  if (ShowsUntrustedCertificate(status)) return kUntrustedHint;
  if (ShowsPeerWithoutTls(status)) return kNoTlsHint;
  return {};
}

bool IsTlsHandshakeFailure(Status const& status) {
  return ShowsUntrustedCertificate(status) || ShowsPeerWithoutTls(status);
}

Status MakeStatusFromRpcError(grpc::Status const& status) {
  auto const code = static_cast<int>(status.error_code());
  if (code == 0) return Status{};
  if (code < 0 || code > static_cast<int>(StatusCode::kUnauthenticated)) {
    return Status(StatusCode::kUnknown, status.error_message());
  }
  Status result(static_cast<StatusCode>(code), status.error_message());
  auto const hint = TlsHandshakeHint(result);
  if (hint.empty()) return result;
  return Status(result.code(), absl::StrCat(result.message(), "; ", hint));
}

}  // namespace internal
WENDAX_CLOUD_INLINE_NAMESPACE_END
}  // namespace cloud
}  // namespace wendax
