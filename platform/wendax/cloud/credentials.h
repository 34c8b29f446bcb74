// Credentials of the clients that reach the platform's services: what
// authorises each call. Without credentials of the caller's choosing a
// connection uses `MakeDefaultCredentials()`, which finds them without code:
// a service-account key file named by WENDAX_APPLICATION_CREDENTIALS, else
// the platform's metadata server.
//
//   auto credentials = wendax::cloud::MakeServiceAccountCredentials(key_json);
//   auto options = wendax::cloud::Options{}
//                      .set<wendax::cloud::CredentialsOption>(credentials);
//   auto exporter = wendax::cloud::otel::MakeTraceExporter(project, options);
//
// Access tokens are fetched when first needed, cached, and refreshed ahead of
// their expiry; every connection given the same object shares its cache. A
// failed fetch is remembered and answers every call at once for 1 s, then
// 2, 4... up to 30 s. A call whose token the service refuses
// (UNAUTHENTICATED) is made once more at once with a new token; a second
// refusal is final.
#ifndef WENDAX_CLOUD_CREDENTIALS_H_
#define WENDAX_CLOUD_CREDENTIALS_H_

#include <memory>
#include <string>
#include "wendax/cloud/credentials_options.h"
#include "wendax/cloud/version.h"

namespace wendax {
namespace cloud {
WENDAX_CLOUD_INLINE_NAMESPACE_BEGIN
namespace internal {
class CredentialsImpl;
}  // namespace internal

// An opaque handle; only the factories below make one. Safe to share between
// threads and connections.
class Credentials {
 public:
  virtual ~Credentials();

 private:
  friend class internal::CredentialsImpl;
  Credentials() = default;
};

// The first that applies: the service-account key file named by
// WENDAX_APPLICATION_CREDENTIALS, else the metadata server of the platform
// (WENDAX_METADATA_HOST, WENDAX_METADATA_SCHEME). The key file (a regular
// file of at most 64 KiB) is read again at the next token fetch once it
// changed, so that a rotated key is picked up; a replacement that cannot be
// used keeps the last good key, with one warning. When neither gives a token,
// each call fails with UNAUTHENTICATED and a message that says what was
// looked for and how to fix it. Never blocks: nothing is fetched before the
// first call.
std::shared_ptr<Credentials> MakeDefaultCredentials();

// The service account of a key file's contents (JSON with "type":
// "service_account", "client_email", "private_key", "private_key_id",
// "token_uri"). A malformed key, or an RSA key outside 2,048 to 8,192 bits or
// with a public exponent other than 65,537, fails each call with one clear
// error.
std::shared_ptr<Credentials> MakeServiceAccountCredentials(
    std::string json_key);

// A fixed access token, sent as it is; the caller renews it by making new
// credentials. A token that a header cannot carry, or over 6 KiB, fails
// each call.
std::shared_ptr<Credentials> MakeAccessTokenCredentials(
    std::string access_token);

// No TLS and no token: for a local emulator only.
std::shared_ptr<Credentials> MakeInsecureCredentials();

WENDAX_CLOUD_INLINE_NAMESPACE_END
}  // namespace cloud
}  // namespace wendax

#endif  // WENDAX_CLOUD_CREDENTIALS_H_
