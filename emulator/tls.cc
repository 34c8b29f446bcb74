// The emulator's self-signed certificate (made, or kept from an earlier
// start), its TLS server credentials, and files written with a chosen mode.
#include "emulator/tls.h"
#include <fcntl.h>
#include <grpcpp/security/server_credentials.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>
#include "absl/strings/str_cat.h"
#include "absl/strings/string_view.h"

namespace wendax {
namespace cloud {
WENDAX_CLOUD_INLINE_NAMESPACE_BEGIN
namespace emulator {
namespace {

// The release function is a template argument, so the deleter stores nothing and each pointer
// alias is tied to its own function. `Free` must return void, which `BIO_free_all` does and
// `BIO_free` does not.
template <typename T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using PKeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;
void FreeNames(GENERAL_NAMES* names) { GENERAL_NAMES_free(names); }
using NamesPtr =
    std::unique_ptr<GENERAL_NAMES, Deleter<GENERAL_NAMES, FreeNames>>;

Status TlsError(char const* step) {
  return Status(StatusCode::kInternal,
                absl::StrCat("cannot make the TLS certificate: ", step));
}

std::string BioText(BIO* bio) {
  char* data = nullptr;
  // The BIO keeps ownership of the bytes that `data` points at, so they are copied into a string
  // that outlives it. An empty BIO gives an empty string.
  auto const size = BIO_get_mem_data(bio, &data);
  return size > 0 ? std::string(data, static_cast<std::size_t>(size))
                  : std::string();
}

// Ownership moves step by step: the value goes to `name`, then `name` goes to `names`. Until each
// hand-over succeeds, the failure paths here must free what they hold.
bool AddName(GENERAL_NAMES* names, std::string host) {
  // Brackets as in a URL come off first, because the address parser does not take them: "[::1]"
  // becomes "::1".
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  auto* name = GENERAL_NAME_new();
  if (name == nullptr) return false;
  // A null result means the text is no IP address, and it is then listed as a DNS name. The kind
  // matters, since clients look for an address among the IP entries and not among the DNS ones.
  if (auto* ip = a2i_IPADDRESS(host.c_str())) {
    GENERAL_NAME_set0_value(name, GEN_IPADD, ip);
  } else {
    auto* dns = ASN1_IA5STRING_new();
    if (dns == nullptr ||
        ASN1_STRING_set(dns, host.data(), static_cast<int>(host.size())) != 1) {
      // Freeing null is harmless, so this one path serves both a failed allocation and a failed
      // copy.
      ASN1_IA5STRING_free(dns);
      GENERAL_NAME_free(name);
      return false;
    }
    GENERAL_NAME_set0_value(name, GEN_DNS, dns);
  }
  // The push returns the new number of entries, so 0 means failure. `name` already owns its value
  // here, and freeing it releases both.
  if (sk_GENERAL_NAME_push(names, name) == 0) {
    GENERAL_NAME_free(name);
    return false;
  }
  return true;
}

// The names that a certificate of `MakeTlsIdentity(host)` lists.
std::vector<std::string> Names(std::string const& host) {
  std::vector<std::string> hosts{"localhost", "127.0.0.1", "::1"};
  // Skipping an empty host and the loopback spellings avoids blank or repeated entries. "[::1]" is
  // tested too because `AddName` would strip it to "::1". So "localhost" gives three names and
  // "db.test" gives four.
  if (!host.empty() && host != "localhost" && host != "127.0.0.1" &&
      host != "::1" && host != "[::1]") {
    hosts.push_back(host);
  }
  return hosts;
}

// Strips brackets just as `AddName` does, so that a host is looked up in the form in which it was
// listed.
bool CertificateNames(X509* cert, std::string host) {
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  // An address is checked against the addresses listed, a name against the
  // names, as a client checks them.
  if (X509_check_ip_asc(cert, host.c_str(), 0) == 1) return true;
  return X509_check_host(cert, host.data(), host.size(),
                         X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS, nullptr) == 1;
}

// A missing file gets `kNotFound` and other open failures get `kInvalidArgument`, so a caller can
// tell the two apart.
StatusOr<std::string> ReadFile(std::string const& path) {
  auto const fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return Status(
        errno == ENOENT ? StatusCode::kNotFound : StatusCode::kInvalidArgument,
        absl::StrCat("cannot read ", path, ": ", std::strerror(errno)));
  }
  std::string text;
  // The size is tested before each read, so the text can reach 65536 + 4096 = 69632 bytes at most.
  // That also keeps the casts to int in `LoadTlsIdentity` in range.
  char buffer[4096];
  // A certificate or key is a few kilobytes; a larger file is neither.
  while (text.size() <= 64 * 1024) {
    auto const n = ::read(fd, buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

// `value` is in OpenSSL's configuration syntax, so only fixed text should be passed. The
// certificate stands as both issuer and subject because it signs itself.
bool AddExtension(X509* cert, int nid, char const* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  auto* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) return false;
  auto const ok = X509_add_ext(cert, ext, -1) == 1;
  // `X509_add_ext` stores a copy, so the extension made here is freed whether or not adding it
  // worked.
  X509_EXTENSION_free(ext);
  return ok;
}

}  // namespace

// The order of steps matters: the public key must be set before the extensions, since the "hash"
// key identifier is computed from it, and the signature comes last because it covers all the other
// fields.
StatusOr<TlsIdentity> MakeTlsIdentity(std::string const& host) {
  PKeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return TlsError("key generation");
  X509Ptr cert(X509_new());
  if (!cert || X509_set_version(cert.get(), X509_VERSION_3) != 1) {
    return TlsError("certificate");
  }
  // With 127 random bits the serial number stays positive and fits in 16 bytes, within the 20 that
  // X.509 certificates allow.
  BnPtr serial(BN_new());
  if (!serial ||
      BN_rand(serial.get(), 127, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1 ||
      BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) ==
          nullptr) {
    return TlsError("serial number");
  }
  // Times are offsets in seconds from now. Starting an hour back lets clients with a slightly slow
  // clock accept a new certificate.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  // This is 2,592,000 seconds. As `LoadTlsIdentity` turns down a certificate in its last day, one
  // can be reused for about 29 days.
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 30L * 24 * 3600);
  // This pointer belongs to the certificate and must not be freed. Using the same name as issuer
  // makes the certificate self-issued.
  auto* name = X509_get_subject_name(cert.get());
  if (X509_NAME_add_entry_by_txt(
          name, "CN", MBSTRING_ASC,
          reinterpret_cast<unsigned char const*>("wendax-emulator"), -1, -1,
          0) != 1 ||
      X509_set_issuer_name(cert.get(), name) != 1 ||
      X509_set_pubkey(cert.get(), key.get()) != 1) {
    return TlsError("subject");
  }

  // The names are built as values, not as configuration text, so that no
  // host name can add entries of its own.
  NamesPtr names(sk_GENERAL_NAME_new_null());
  if (!names) return TlsError("subjectAltName");
  for (auto const& h : Names(host)) {
    if (!AddName(names.get(), h)) return TlsError("subjectAltName");
  }
  // The certificate is its own root: marked as a CA so that every TLS
  // library accepts it as a trust anchor.
  if (X509_add1_ext_i2d(cert.get(), NID_subject_alt_name, names.get(), 0,
                        X509V3_ADD_DEFAULT) != 1 ||
      !AddExtension(cert.get(), NID_basic_constraints, "critical,CA:TRUE") ||
      !AddExtension(cert.get(), NID_key_usage,
                    "critical,digitalSignature,keyCertSign") ||
      !AddExtension(cert.get(), NID_ext_key_usage, "serverAuth") ||
      !AddExtension(cert.get(), NID_subject_key_identifier, "hash")) {
    return TlsError("extensions");
  }
  // On success this returns the signature's length, not 1, so the test is against 0.
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) {
    return TlsError("signature");
  }

  BioPtr cert_bio(BIO_new(BIO_s_mem()));
  BioPtr key_bio(BIO_new(BIO_s_mem()));
  // The key is written with no cipher or passphrase, so its PEM text is as sensitive as the key
  // itself.
  if (!cert_bio || !key_bio ||
      PEM_write_bio_X509(cert_bio.get(), cert.get()) != 1 ||
      PEM_write_bio_PrivateKey(key_bio.get(), key.get(), nullptr, nullptr, 0,
                               nullptr, nullptr) != 1) {
    return TlsError("PEM encoding");
  }
  return TlsIdentity{BioText(cert_bio.get()), BioText(key_bio.get())};
}

// The suffix is appended, not swapped: "tls.pem" gives "tls.pem.key".
std::string KeyPathFor(std::string const& certificate_path) {
  return absl::StrCat(certificate_path, ".key");
}

// Read errors pass through with their own codes, while files that were read but do not serve give
// `kFailedPrecondition`. Validity is judged against the caller's `now`.
StatusOr<TlsIdentity> LoadTlsIdentity(std::string const& certificate_path,
                                      std::string const& host, absl::Time now) {
  auto const key_path = KeyPathFor(certificate_path);
  auto cert_pem = ReadFile(certificate_path);
  if (!cert_pem) return cert_pem.status();
  auto key_pem = ReadFile(key_path);
  if (!key_pem) return key_pem.status();
  auto unusable = [&](absl::string_view why) {
    return Status(
        StatusCode::kFailedPrecondition,
        absl::StrCat("the certificate in ", certificate_path, " ", why));
  };
  // The BIO reads straight from the string without copying it, so `cert_pem` must stay unchanged
  // while parsing.
  BioPtr cert_bio(
      BIO_new_mem_buf(cert_pem->data(), static_cast<int>(cert_pem->size())));
  BioPtr key_bio(
      BIO_new_mem_buf(key_pem->data(), static_cast<int>(key_pem->size())));
  if (!cert_bio || !key_bio) return unusable("cannot be read");
  X509Ptr cert(PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr));
  if (!cert) return unusable("is not a PEM certificate");
  // The key's text never goes into a message, only whether it fits.
  PKeyPtr key(
      PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr));
  if (!key) return unusable("has no readable key beside it");
  if (X509_check_private_key(cert.get(), key.get()) != 1) {
    return unusable("is not the certificate of the key beside it");
  }
  auto from = absl::ToTimeT(now);
  auto until = absl::ToTimeT(now + absl::Hours(24));
  if (X509_cmp_time(X509_get0_notBefore(cert.get()), &from) > 0) {
    return unusable("is not valid yet");
  }
  // `X509_cmp_time` returns 0 on error and a negative value for an equal or earlier time, so `<=
  // 0` refuses an unreadable date as well. With 23 hours left the certificate is refused, with 25
  // it is kept.
  if (X509_cmp_time(X509_get0_notAfter(cert.get()), &until) <= 0) {
    return unusable("expires within a day");
  }
  // Uses the same list as `MakeTlsIdentity`, so a certificate made for "a.test" is refused when
  // the host is now "b.test".
  for (auto const& name : Names(host)) {
    if (!CertificateNames(cert.get(), name)) {
      return unusable(absl::StrCat("does not name ", name));
    }
  }
  return TlsIdentity{*std::move(cert_pem), *std::move(key_pem)};
}

std::shared_ptr<grpc::ServerCredentials> ServerCredentials(
    TlsIdentity const& identity) {
  grpc::SslServerCredentialsOptions options(
      GRPC_SSL_DONT_REQUEST_CLIENT_CERTIFICATE);
  // The pair's fields are in the order key, then certificate.
  options.pem_key_cert_pairs.push_back(
      {identity.private_key_pem, identity.certificate_pem});
  return grpc::SslServerCredentials(options);
}

// Writes a temporary file beside the target and renames it over `path`, so a reader opening `path`
// finds the old contents or the complete new ones.
Status WriteFileWithMode(std::string const& path, std::string const& contents,
                         mode_t mode) {
  auto failed = [&](char const* what) {
    return Status(
        StatusCode::kInvalidArgument,
        absl::StrCat("cannot ", what, " ", path, ": ", std::strerror(errno)));
  };
  auto const tmp = absl::StrCat(path, ".tmp");
  ::unlink(tmp.c_str());
  // `O_EXCL` insists on creating the file, so `mode` applies from the start and no existing file
  // or link is written through. The unlink above clears a leftover that would otherwise make this
  // fail.
  auto const fd =
      ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return failed("create");
  // The umask may have narrowed the mode; a wider one is never wanted.
  auto ok = ::fchmod(fd, mode) == 0;
  // A write may take only part of the data: if 4096 of 10000 bytes go out, the next starts at 4096
  // with 5904 left.
  for (std::size_t done = 0; ok && done < contents.size();) {
    auto const n = ::write(fd, contents.data() + done, contents.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // Counting a write of 0 bytes as failure keeps the loop from spinning without progress.
    ok = n > 0;
    if (ok) done += static_cast<std::size_t>(n);
  }
  // The close comes first in the expression so that it runs even after a failed write.
  ok = ::close(fd) == 0 && ok;
  if (!ok || std::rename(tmp.c_str(), path.c_str()) != 0) {
    // The message is built before the unlink, which could overwrite `errno`.
    auto status = failed("write");
    ::unlink(tmp.c_str());
    return status;
  }
  return Status();
}

}  // namespace emulator
WENDAX_CLOUD_INLINE_NAMESPACE_END
}  // namespace cloud
}  // namespace wendax
