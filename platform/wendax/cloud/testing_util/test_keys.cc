// Test keys and certificates made with OpenSSL at test time.
#include "wendax/cloud/testing_util/test_keys.h"
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>

namespace wendax {
namespace cloud {
// Generates keys and a self-signed certificate and hands them out as PEM text, so callers hold
// strings and no OpenSSL objects. The makers write private keys with PrivatePem, through a memory
// BIO that BioText copies out; VerifyRs256 goes the other way and parses PEM with ReadKey. A key
// that cannot be made throws, while one that cannot be read makes the verification false.
WENDAX_CLOUD_INLINE_NAMESPACE_BEGIN
namespace testing_util {
namespace {

struct PkeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct BioDeleter {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Deleter {
  void operator()(X509* x) const { X509_free(x); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyDeleter>;

// `data` points into the BIO's own buffer, which is not NUL-terminated, so the bytes are copied by
// length while the BIO is alive.
std::string BioText(BIO* bio) {
  char* data = nullptr;
  auto const n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(n));
}

std::string PrivatePem(EVP_PKEY* key) {
  std::unique_ptr<BIO, BioDeleter> bio(BIO_new(BIO_s_mem()));
  // The null cipher and passphrase write the key unencrypted, so ReadKey can load it without a
  // password.
  if (PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr,
                               nullptr) != 1) {
    throw std::runtime_error("cannot write a private key");
  }
  return BioText(bio.get());
}

Pkey ReadKey(std::string const& pem) {
  // The BIO reads from `pem` without copying it. Text without a readable key gives a null Pkey,
  // which the caller has to check.
  std::unique_ptr<BIO, BioDeleter> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  return Pkey(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
}

}  // namespace

std::string MakeRsaKeyPem() {
  Pkey key(EVP_RSA_gen(2048));
  if (!key) throw std::runtime_error("cannot make an RSA key");
  return PrivatePem(key.get());
}

std::string MakeRsaKeyPem(unsigned bits, unsigned exponent) {
  std::unique_ptr<EVP_PKEY_CTX, void (*)(EVP_PKEY_CTX*)> ctx(
      EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr), EVP_PKEY_CTX_free);
  std::unique_ptr<BIGNUM, void (*)(BIGNUM*)> e(BN_new(), BN_free);
  EVP_PKEY* raw = nullptr;
  // The chain stops at the first failure, so a null context or exponent is never used.
  if (!ctx || !e || BN_set_word(e.get(), exponent) != 1 ||
      EVP_PKEY_keygen_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), static_cast<int>(bits)) !=
          1 ||
      EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx.get(), e.get()) != 1 ||
      EVP_PKEY_keygen(ctx.get(), &raw) != 1) {
    throw std::runtime_error("cannot make an RSA key");
  }
  Pkey key(raw);
  return PrivatePem(key.get());
}

std::string MakeEcKeyPem() {
  Pkey key(EVP_EC_gen("P-256"));
  if (!key) throw std::runtime_error("cannot make an EC key");
  return PrivatePem(key.get());
}

TestCertificate MakeLoopbackCertificate() {
  Pkey key(EVP_RSA_gen(2048));
  std::unique_ptr<X509, X509Deleter> cert(X509_new());
  if (!key || !cert) throw std::runtime_error("cannot make a certificate");
  // X.509 versions count from zero: 2 means version 3, the one that allows the extensions added
  // below.
  X509_set_version(cert.get(), 2);
  static std::atomic<long> serial{1};
  // These certificates share one issuer name, so the counter gives each one made in a process its
  // own serial.
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial++);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -60);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 60 * 60);
  X509_set_pubkey(cert.get(), key.get());
  auto* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(
      name, "CN", MBSTRING_ASC,
      reinterpret_cast<unsigned char const*>("loopback test server"), -1, -1,
      0);
  X509_set_issuer_name(cert.get(), name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
  // The alternative names let a client match the server by address or as localhost, and CA:TRUE
  // lets the certificate act as its own trust root. The signature covers both, so they are added
  // before signing.
  for (auto const& [nid, value] :
       {std::pair<int, char const*>{NID_subject_alt_name,
                                    "IP:127.0.0.1,DNS:localhost"},
        {NID_basic_constraints, "critical,CA:TRUE"}}) {
    auto* extension = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (extension == nullptr) throw std::runtime_error("cannot add extension");
    // X509_add_ext stores a copy, so the original still has to be freed.
    X509_add_ext(cert.get(), extension, -1);
    X509_EXTENSION_free(extension);
  }
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) {
    throw std::runtime_error("cannot sign the certificate");
  }
  std::unique_ptr<BIO, BioDeleter> bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(bio.get(), cert.get());
  return TestCertificate{PrivatePem(key.get()), BioText(bio.get())};
}

bool VerifyRs256(std::string const& key_pem, std::string const& data,
                 std::string const& signature) {
  auto key = ReadKey(key_pem);
  if (!key) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(),
                                                              &EVP_MD_CTX_free);
  // For an RSA key the default padding is PKCS#1 v1.5, which together with SHA-256 makes RS256. A
  // mismatch returns 0 and other errors may be negative, so only 1 counts as valid.
  return EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr,
                              key.get()) == 1 &&
         EVP_DigestVerify(
             ctx.get(),
             reinterpret_cast<unsigned char const*>(signature.data()),
             signature.size(),
             reinterpret_cast<unsigned char const*>(data.data()),
             data.size()) == 1;
}

std::string MakeServiceAccountJson(std::string const& key_pem,
                                   std::string const& token_uri,
                                   std::string const& email) {
  return nlohmann::json{
      {"type", "service_account"},       {"project_id", "test-project"},
      {"private_key_id", "test-key-id"}, {"private_key", key_pem},
      {"client_email", email},           {"token_uri", token_uri}}
      .dump();
}

std::string WriteTempFile(std::string const& name,
                          std::string const& contents) {
  auto const* dir = std::getenv("TEST_TMPDIR");
  static std::atomic<int> counter{0};
  // The process id separates parallel tests and the counter separates calls: process 123, asking
  // first for `key.json` without TEST_TMPDIR, gets `/tmp/wendax-test-123-0-key.json`.
  auto const path = std::string(dir != nullptr ? dir : "/tmp") +
                    "/wendax-test-" + std::to_string(::getpid()) + "-" +
                    std::to_string(counter++) + "-" + name;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << contents;
  if (!out) throw std::runtime_error("cannot write " + path);
  return path;
}

}  // namespace testing_util
WENDAX_CLOUD_INLINE_NAMESPACE_END
}  // namespace cloud
}  // namespace wendax
