// The emulator's TLS identity: a key pair and a self-signed certificate made
// at start-up for the addresses it listens on (or kept from an earlier start),
// so that an application can trust exactly this emulator by naming the
// certificate as its only extra root, and the gRPC server credentials that
// present it.
//
//   auto identity = LoadTlsIdentity("ca.pem", "127.0.0.1", absl::Now());
//   if (!identity) identity = MakeTlsIdentity("127.0.0.1");
//   if (!identity) return identity.status();
//   builder.AddListeningPort("127.0.0.1:0", ServerCredentials(*identity));
#ifndef WENDAX_CLOUD_EMULATOR_TLS_H_
#define WENDAX_CLOUD_EMULATOR_TLS_H_

#include <sys/types.h>
#include <memory>
#include <string>
#include "absl/time/time.h"
#include "wendax/cloud/status.h"
#include "wendax/cloud/status_or.h"
#include "wendax/cloud/version.h"

namespace grpc {
class ServerCredentials;
}  // namespace grpc

namespace wendax {
namespace cloud {
WENDAX_CLOUD_INLINE_NAMESPACE_BEGIN
namespace emulator {

struct TlsIdentity {
  std::string certificate_pem;
  std::string private_key_pem;
};

// A fresh P-256 key and a self-signed certificate for it, valid from an hour
// ago for 30 days, whose subjectAltName lists `host` (an address or a name),
// 127.0.0.1, ::1 and localhost.
StatusOr<TlsIdentity> MakeTlsIdentity(std::string const& host);

// The file beside `certificate_path` that keeps the certificate's key.
std::string KeyPathFor(std::string const& certificate_path);

// The certificate in `certificate_path` and the key beside it, when the key
// is the certificate's, the certificate names everything that
// `MakeTlsIdentity(host)` would, and it is valid at `now` and for a day
// after; else an error that says why (NOT_FOUND when either file is absent).
// A restarted emulator that reuses them keeps running clients working.
StatusOr<TlsIdentity> LoadTlsIdentity(std::string const& certificate_path,
                                      std::string const& host, absl::Time now);

// TLS server credentials that present `identity` and ask for no client
// certificate.
std::shared_ptr<grpc::ServerCredentials> ServerCredentials(
    TlsIdentity const& identity);

// Writes `contents` to `path`, created with (or narrowed to) `mode`, through
// a file beside it that is renamed, so that a reader never sees a part.
Status WriteFileWithMode(std::string const& path, std::string const& contents,
                         mode_t mode);

}  // namespace emulator
WENDAX_CLOUD_INLINE_NAMESPACE_END
}  // namespace cloud
}  // namespace wendax

#endif  // WENDAX_CLOUD_EMULATOR_TLS_H_
