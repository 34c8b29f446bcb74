// Keys and certificates made at test time, so that no private key is ever
// committed: an RSA key for service-account assertions, a self-signed
// certificate for a loopback TLS server, a key file around a key, and the
// check of an RS256 signature.
#ifndef WENDAX_CLOUD_TESTING_UTIL_TEST_KEYS_H_
#define WENDAX_CLOUD_TESTING_UTIL_TEST_KEYS_H_

#include <string>
#include "wendax/cloud/version.h"

namespace wendax {
namespace cloud {
WENDAX_CLOUD_INLINE_NAMESPACE_BEGIN
namespace testing_util {

// A new 2048-bit RSA private key, PEM (PKCS#8).
std::string MakeRsaKeyPem();

// A new RSA private key of `bits` with the public exponent `exponent`, PEM:
// for keys too weak to be used.
std::string MakeRsaKeyPem(unsigned bits, unsigned exponent);

// A new P-256 private key, PEM: a key of the wrong kind for RS256.
std::string MakeEcKeyPem();

struct TestCertificate {
  std::string key_pem;
  std::string certificate_pem;
};

// A self-signed certificate for 127.0.0.1 and localhost, valid for a day.
TestCertificate MakeLoopbackCertificate();

// Whether `signature` is a valid RS256 signature of `data` by the public
// half of the private key `key_pem`.
bool VerifyRs256(std::string const& key_pem, std::string const& data,
                 std::string const& signature);

// A service-account key file's contents for `key_pem`.
std::string MakeServiceAccountJson(
    std::string const& key_pem, std::string const& token_uri,
    std::string const& email = "exporter@test-project.wendax.cloud");

// Writes `contents` to a new file under the test's temporary folder and
// returns its path.
std::string WriteTempFile(std::string const& name, std::string const& contents);

}  // namespace testing_util
WENDAX_CLOUD_INLINE_NAMESPACE_END
}  // namespace cloud
}  // namespace wendax

#endif  // WENDAX_CLOUD_TESTING_UTIL_TEST_KEYS_H_
