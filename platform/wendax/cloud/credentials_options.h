// Options that choose how a client authenticates and which certificate
// authorities it trusts.
#ifndef WENDAX_CLOUD_CREDENTIALS_OPTIONS_H_
#define WENDAX_CLOUD_CREDENTIALS_OPTIONS_H_

#include <memory>
#include <string>
#include "wendax/cloud/version.h"

namespace wendax {
namespace cloud {
WENDAX_CLOUD_INLINE_NAMESPACE_BEGIN

class Credentials;

// The credentials of a connection, made by one of the factories of
// credentials.h. Connections given the same object share its access tokens.
// Absent: the default credentials (see `MakeDefaultCredentials()`), unless
// `GrpcCredentialOption` is set, which then wins, or WENDAX_PLAINTEXT=1.
struct CredentialsOption {
  using Type = std::shared_ptr<Credentials>;
};

// A PEM file of certificate authorities that the client trusts in addition
// to the system's: for private endpoints, a proxy that re-signs TLS, or a
// local emulator. Absent: WENDAX_CA_CERT_FILE when set, else the system's
// roots alone.
struct CaCertFileOption {
  using Type = std::string;
};

WENDAX_CLOUD_INLINE_NAMESPACE_END
}  // namespace cloud
}  // namespace wendax

#endif  // WENDAX_CLOUD_CREDENTIALS_OPTIONS_H_
