// Tests of the emulator's TLS identity: the certificate's names, clients that
// trust it, and the mode of the files it writes.
#include "emulator/tls.h"
#include <gmock/gmock.h>
#include <google/protobuf/empty.pb.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include "emulator/emulator.h"
#include "wendax/cloud/testing_util/status_matchers.h"
#include "wendax/devtools/spanvault/v2/tracing.grpc.pb.h"

namespace wendax {
namespace cloud {
WENDAX_CLOUD_INLINE_NAMESPACE_BEGIN
namespace emulator {
namespace {

namespace v2 = ::wendax::devtools::spanvault::v2;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Key;
using ::testing::Not;
using ::testing::Pair;

// Lets a `unique_ptr` own an OpenSSL object, which has to be released by its own C function and
// not by `delete`. A `unique_ptr` skips its deleter when it holds null, so a failed parse needs no
// special handling.
struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};
struct PKeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};

// Reads the first certificate in `pem`, or returns null when there is none that can be read, so
// callers assert on the result before they use it. The memory BIO reads straight from the buffer
// of `pem` without copying it, which is fine because the BIO is freed before the function returns.
std::unique_ptr<X509, X509Free> ParseCertificate(std::string const& pem) {
  auto* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  std::unique_ptr<X509, X509Free> cert(
      PEM_read_bio_X509(bio, nullptr, nullptr, nullptr));
  BIO_free(bio);
  return cert;
}

// Works like `ParseCertificate`, with null for a key that cannot be read. No passphrase callback
// is given, so an encrypted key would make OpenSSL ask for a passphrase on the terminal; the keys
// parsed here have to be unencrypted.
std::unique_ptr<EVP_PKEY, PKeyFree> ParseKey(std::string const& pem) {
  auto* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  std::unique_ptr<EVP_PKEY, PKeyFree> key(
      PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr));
  BIO_free(bio);
  return key;
}

// A file that cannot be opened gives an empty string, just as an empty file does, so a comparison
// with non-empty text also shows that the file exists.
std::string ReadFile(std::string const& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The names a client may reach the emulator by are in the certificate, and a
// host name with configuration syntax in it adds no name of its own.
TEST(Tls, CertificateNamesTheAddressesItServes) {
  struct Case {
    std::string host;
    std::vector<std::string> names;  // DNS names that must match
    std::vector<std::string> ips;    // addresses that must match
    // DNS names that must not match. In OpenSSL's textual extension syntax a comma starts a new
    // entry, so the host `a,DNS:evil.example` pasted in unescaped would yield `evil.example` as a
    // second name.
    std::vector<std::string> not_names;
  } const cases[] = {
      {"127.0.0.1", {"localhost"}, {"127.0.0.1", "::1"}, {"example.com"}},
      {"[::1]", {"localhost"}, {"127.0.0.1", "::1"}, {}},
      {"192.0.2.7", {"localhost"}, {"192.0.2.7", "127.0.0.1"}, {}},
      {"emulator.internal", {"emulator.internal", "localhost"}, {}, {}},
      {"a,DNS:evil.example", {}, {}, {"evil.example"}},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.host);
    auto identity = MakeTlsIdentity(c.host);
    ASSERT_TRUE(identity.ok()) << identity.status();
    auto cert = ParseCertificate(identity->certificate_pem);
    auto key = ParseKey(identity->private_key_pem);
    ASSERT_TRUE(cert && key);
    EXPECT_EQ(X509_check_private_key(cert.get(), key.get()), 1);
    // Checks that the certificate can stand as its own issuer, which a client needs when it is the
    // only root. This compares names and extensions and does not verify the signature.
    EXPECT_EQ(X509_check_issued(cert.get(), cert.get()), X509_V_OK);
    for (auto const& n : c.names) {
      EXPECT_EQ(X509_check_host(cert.get(), n.data(), n.size(), 0, nullptr), 1)
          << n;
    }
    for (auto const& ip : c.ips) {
      // Matches only entries of the IP address type, so an address written into the certificate as
      // a DNS name would fail here.
      EXPECT_EQ(X509_check_ip_asc(cert.get(), ip.c_str(), 0), 1) << ip;
    }
    for (auto const& n : c.not_names) {
      // The check returns 1 for a match, 0 for none and a negative number for an error, so this
      // accepts anything but a match.
      EXPECT_NE(X509_check_host(cert.get(), n.data(), n.size(), 0, nullptr), 1)
          << n;
    }
  }
}

// Sends one request that names a project and carries no spans. That is enough to force the
// handshake and to be counted by the recorder if it arrives.
grpc::Status WriteSpans(std::string const& endpoint,
                        std::shared_ptr<grpc::ChannelCredentials> credentials) {
  auto stub = v2::TraceService::NewStub(
      grpc::CreateChannel(endpoint, std::move(credentials)));
  grpc::ClientContext context;
  // Bounds a call that hangs. A refused connection should end sooner, since gRPC calls do not wait
  // for a ready channel unless asked to.
  context.set_deadline(std::chrono::system_clock::now() +
                       std::chrono::seconds(30));
  v2::BatchWriteSpansRequest request;
  request.set_name("projects/p1");
  google::protobuf::Empty response;
  return stub->BatchWriteSpans(&context, request, &response);
}

// Non-empty `pem_root_certs` replace gRPC's default roots. An empty `pem` would bring the defaults
// back, so callers pass a real certificate.
std::shared_ptr<grpc::ChannelCredentials> TrustOnly(std::string const& pem) {
  grpc::SslCredentialsOptions options;
  options.pem_root_certs = pem;
  return grpc::SslCredentials(options);
}

TEST(Tls, EmulatorServesClientsThatTrustItsCertificate) {
  EmulatorConfig config;
  config.tls = true;
  auto started = Emulator::Start(config);
  ASSERT_TRUE(started.ok()) << started.status();
  auto& e = **started;
  // A copy, because the path is needed after the emulator, and with it the reference `e`, is gone.
  auto const file = e.certificate_file();
  EXPECT_EQ(ReadFile(file), e.certificate_pem());

  std::map<std::string, std::string> env;
  for (auto const& kv : e.ApplicationEnvironment()) env.insert(kv);
  EXPECT_THAT(env, Contains(Pair("WENDAX_CA_CERT_FILE", file)));
  EXPECT_THAT(env, Not(Contains(Key("WENDAX_PLAINTEXT"))));

  EXPECT_TRUE(
      WriteSpans(e.grpc_endpoint(), TrustOnly(e.certificate_pem())).ok());

  // Another certificate as the only root: the handshake fails, at once and
  // with a reason, and nothing arrives.
  auto other = MakeTlsIdentity("127.0.0.1");
  ASSERT_TRUE(other.ok());
  auto const start = std::chrono::steady_clock::now();
  auto const wrong =
      WriteSpans(e.grpc_endpoint(), TrustOnly(other->certificate_pem));
  EXPECT_EQ(wrong.error_code(), grpc::StatusCode::UNAVAILABLE)
      << wrong.error_message();
  // Below the 30-second deadline in `WriteSpans`, so a call that merely timed out cannot pass for
  // a rejected certificate.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  auto const plain =
      WriteSpans(e.grpc_endpoint(), grpc::InsecureChannelCredentials());
  EXPECT_FALSE(plain.ok());
  // Three calls were made, but only the first, with the right root, may have reached the handler.
  EXPECT_EQ(e.recorder().Snapshot().Count(Endpoint::kTrace), 1);

  // The temporary certificate goes with the emulator.
  started->reset();
  struct stat st;
  EXPECT_NE(::stat(file.c_str(), &st), 0);
}

// A certificate found in the file is used again only while it is whole,
// matches the key beside it, is valid for at least a day and names the host.
TEST(Tls, LoadTlsIdentityTakesOnlyAUsableCertificate) {
  auto const path = ::testing::TempDir() + "tls_test_load.pem";
  auto const key_path = KeyPathFor(path);
  auto identity = MakeTlsIdentity("127.0.0.1");
  // Made for the same host as `identity`, so in the case "another key" the key is the only thing
  // that differs.
  auto other = MakeTlsIdentity("127.0.0.1");
  ASSERT_TRUE(identity.ok() && other.ok());
  // Taken once, so that all cases shift from the same moment. A certificate lasts 30 days from an
  // hour ago: 29 days and 1 hour later at most 23 hours remain, less than the required day, and 2
  // hours earlier it has not yet begun.
  auto const now = absl::Now();
  struct Case {
    std::string name;
    std::string cert;  // empty: no file
    // Empty means no file here too.
    std::string key;
    std::string host;
    absl::Time now;
    StatusCode code;
    // A part of the expected error message; not looked at when loading succeeds.
    std::string message;
  } const cases[] = {
      {"usable", identity->certificate_pem, identity->private_key_pem,
       "127.0.0.1", now, StatusCode::kOk, ""},
      {"names localhost too", identity->certificate_pem,
       identity->private_key_pem, "localhost", now, StatusCode::kOk, ""},
      {"no certificate", "", identity->private_key_pem, "127.0.0.1", now,
       StatusCode::kNotFound, "tls_test_load.pem"},
      {"no key", identity->certificate_pem, "", "127.0.0.1", now,
       StatusCode::kNotFound, "tls_test_load.pem.key"},
      {"another key", identity->certificate_pem, other->private_key_pem,
       "127.0.0.1", now, StatusCode::kFailedPrecondition,
       "is not the certificate of the key"},
      {"not a certificate", "junk", identity->private_key_pem, "127.0.0.1", now,
       StatusCode::kFailedPrecondition, "not a PEM certificate"},
      {"not a key", identity->certificate_pem, "junk", "127.0.0.1", now,
       StatusCode::kFailedPrecondition, "no readable key"},
      {"expires tomorrow", identity->certificate_pem, identity->private_key_pem,
       "127.0.0.1", now + absl::Hours(24 * 29 + 1),
       StatusCode::kFailedPrecondition, "expires within a day"},
      {"not valid yet", identity->certificate_pem, identity->private_key_pem,
       "127.0.0.1", now - absl::Hours(2), StatusCode::kFailedPrecondition,
       "not valid yet"},
      {"another host", identity->certificate_pem, identity->private_key_pem,
       "192.0.2.7", now, StatusCode::kFailedPrecondition,
       "does not name 192.0.2.7"},
  };
  // Both files are removed first, so that a case with an empty `cert` or `key` does not find the
  // one its predecessor wrote.
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(path.c_str());
    ::unlink(key_path.c_str());
    if (!c.cert.empty()) {
      ASSERT_TRUE(WriteFileWithMode(path, c.cert, 0644).ok());
    }
    if (!c.key.empty()) {
      ASSERT_TRUE(WriteFileWithMode(key_path, c.key, 0600).ok());
    }
    auto loaded = LoadTlsIdentity(path, c.host, c.now);
    EXPECT_EQ(loaded.status().code(), c.code) << loaded.status();
    if (loaded) {
      EXPECT_EQ(loaded->certificate_pem, c.cert);
      EXPECT_EQ(loaded->private_key_pem, c.key);
    } else {
      EXPECT_THAT(loaded.status().message(), HasSubstr(c.message));
      // An error may be logged, so it must not quote the key file. The 20 characters from offset
      // 40 lie past the PEM's BEGIN line, in the encoded body.
      EXPECT_THAT(loaded.status().message(),
                  Not(HasSubstr(identity->private_key_pem.substr(40, 20))));
    }
  }
  ::unlink(path.c_str());
  ::unlink(key_path.c_str());
}

// A restart with the same file presents the same certificate, with its key
// kept private; another host makes a new one.
TEST(Tls, EmulatorKeepsTheCertificateOfItsFileAcrossStarts) {
  auto const path = ::testing::TempDir() + "tls_test_restart.pem";
  auto const key_path = KeyPathFor(path);
  ::unlink(path.c_str());
  ::unlink(key_path.c_str());
  EmulatorConfig config;
  config.tls = true;
  config.certificate_path = path;
  // Captures `config` by reference, so a host changed below applies to the next start. It throws
  // because gtest's `ASSERT_` macros cannot be used in a function that returns a value.
  auto start = [&] {
    auto e = Emulator::Start(config);
    if (!e) throw std::runtime_error(e.status().message());
    return *std::move(e);
  };
  std::string first;
  {
    // Each block destroys its emulator before the next one starts, so only the files carry the
    // identity over.
    auto e = start();
    first = e->certificate_pem();
    EXPECT_EQ(e->certificate_origin(), "made now");
  }
  // A key left readable by others is narrowed again.
  ::chmod(key_path.c_str(), 0644);
  {
    auto e = start();
    EXPECT_EQ(e->certificate_pem(), first);
    EXPECT_EQ(e->certificate_origin(), "kept from an earlier start");
    EXPECT_TRUE(WriteSpans(e->grpc_endpoint(), TrustOnly(first)).ok());
  }
  struct stat st;
  ASSERT_EQ(::stat(key_path.c_str(), &st), 0);
  // The mask drops the file type bits of `st_mode`. The mode was 0644 before the second start, so
  // that start must have narrowed it although it kept the certificate.
  EXPECT_EQ(st.st_mode & 0777, 0600);
  EXPECT_EQ(ReadFile(path), first);

  config.host = "localhost";
  config.certificate_path = path;
  {
    auto e = start();
    EXPECT_EQ(e->certificate_pem(), first);  // localhost is always named
  }
  config.host = "::1";
  {
    // `::1` is in every certificate, as localhost is, so the file still serves.
    auto e = start();
    EXPECT_EQ(e->certificate_pem(), first);
  }
  // Bound to every address, the emulator is reached by a name the old
  // certificate does not hold.
  config.host = "0.0.0.0";
  {
    auto e = start();
    EXPECT_NE(e->certificate_pem(), first);
    // The origin of a replacement certificate carries the reason the old one was turned down.
    EXPECT_THAT(e->certificate_origin(), HasSubstr("does not name 0.0.0.0"));
    EXPECT_EQ(ReadFile(path), e->certificate_pem());
    // Read from disk to show that both files were replaced together; a new certificate beside the
    // old key would fail the check below, and the next start could not use the pair.
    auto key = ParseKey(ReadFile(key_path));
    auto cert = ParseCertificate(e->certificate_pem());
    ASSERT_TRUE(key && cert);
    EXPECT_EQ(X509_check_private_key(cert.get(), key.get()), 1);
  }
  ::unlink(path.c_str());
  ::unlink(key_path.c_str());
}

TEST(Tls, WriteFileWithModeNarrowsAnExistingFile) {
  auto const path = ::testing::TempDir() + "tls_test_mode.txt";
  {
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // mode changes. Its 15 characters outnumber the 7 of the new contents, so an overwrite without
    // truncation would leave a tail that the comparison below catches.
    std::ofstream(path) << "old and longer\n";
  }
  ::chmod(path.c_str(), 0644);
  ASSERT_TRUE(WriteFileWithMode(path, "secret\n", 0600).ok());
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  EXPECT_EQ(ReadFile(path), "secret\n");
  // The directory does not exist, so nothing can be created there; the error has to name the path.
  EXPECT_THAT(WriteFileWithMode("/nonexistent-dir/x", "y", 0600),
              testing_util::StatusIs(StatusCode::kInvalidArgument,
                                     HasSubstr("/nonexistent-dir/x")));
  ::unlink(path.c_str());
}

}  // namespace
}  // namespace emulator
WENDAX_CLOUD_INLINE_NAMESPACE_END
}  // namespace cloud
}  // namespace wendax
