// A service-account key file's contents through the key parser: any input is
// either refused with one UNAUTHENTICATED error that names the file, quotes
// none of the private key nor the password of a token_uri, and is one short
// line (outside values quoted and cut), or yields a key with every required
// field, a token_uri that an assertion may be sent to, and an RSA key of
// 2048 to 8192 bits with the exponent 65537 that signs an assertion.
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include "fuzz/fuzz_checks.h"
#include "wendax/cloud/internal/service_account.h"

namespace {

namespace internal = ::wendax::cloud::internal;
using ::wendax::cloud::StatusCode;
using ::wendax::fuzz::Escaped;

constexpr char kSource[] = "the key file fuzz.json";

// The private_key text of a JSON input, when it is long enough that finding
// it in a message cannot be a coincidence.
std::string PrivateKeyText(std::string const& input) {
  auto const json = nlohmann::json::parse(input, nullptr, false);
  if (!json.is_object()) return {};
  auto const it = json.find("private_key");
  if (it == json.end() || !it->is_string()) return {};
  auto text = it->get<std::string>();
  return text.size() >= 24 ? text : std::string{};
}

// The password in the userinfo of a token_uri, when there is one.
std::string TokenUriPassword(std::string const& input) {
  auto const json = nlohmann::json::parse(input, nullptr, false);
  if (!json.is_object()) return {};
  auto const it = json.find("token_uri");
  if (it == json.end() || !it->is_string()) return {};
  auto const uri = it->get<std::string>();
  auto const scheme = uri.find("://");
  auto const at = uri.find('@');
  if (scheme == std::string::npos || at == std::string::npos || at < scheme) {
    return {};
  }
  auto const colon = uri.find(':', scheme + 3);
  if (colon == std::string::npos || colon > at) return {};
  auto password = uri.substr(colon + 1, at - colon - 1);
  return password;
}

// Whether the PEM key is RSA of 2048 to 8192 bits with the exponent 65537.
bool IsStrongRsaKey(std::string const& pem) {
  std::unique_ptr<BIO, void (*)(BIO*)> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free_all);
  std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> key(
      PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr),
      EVP_PKEY_free);
  if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) return false;
  auto const bits = EVP_PKEY_get_bits(key.get());
  BIGNUM* e = nullptr;
  if (EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_RSA_E, &e) != 1) {
    return false;
  }
  std::unique_ptr<BIGNUM, void (*)(BIGNUM*)> exponent(e, BN_free);
  return bits >= 2048 && bits <= 8192 && BN_is_word(exponent.get(), 65537);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data,
                                      std::size_t size) {
  std::string const input(reinterpret_cast<char const*>(data), size);
  auto key = internal::ParseServiceAccountKey(input, kSource);
  if (!key) {
    auto const& status = key.status();
    FUZZ_CHECK(status.code() == StatusCode::kUnauthenticated) << status;
    FUZZ_CHECK(status.message().find(kSource) != std::string::npos)
        << Escaped(status.message());
    auto const secret = PrivateKeyText(input);
    FUZZ_CHECK(secret.empty() ||
               status.message().find(secret) == std::string::npos)
        << "the message quotes the private key";
    auto const password = TokenUriPassword(input);
    // Followed by its '@', so that the password cannot be words of the
    // message itself.
    FUZZ_CHECK(password.empty() ||
               status.message().find(password + "@") == std::string::npos)
        << "the message quotes the password of the token_uri";
    FUZZ_CHECK(status.message().find_first_of("\r\n") == std::string::npos)
        << Escaped(status.message());
    FUZZ_CHECK(status.message().size() <= 1024) << status.message().size();
    return 0;
  }
  FUZZ_CHECK(IsStrongRsaKey(key->private_key)) << "a weak key is accepted";
  FUZZ_CHECK(!key->client_email.empty() && !key->private_key_id.empty() &&
             !key->private_key.empty() && !key->token_uri.empty());
  FUZZ_CHECK(internal::CheckTokenUri(key->token_uri).ok())
      << Escaped(key->token_uri);
  auto const assertion = internal::MakeJwtAssertion(
      *key, std::chrono::system_clock::time_point(std::chrono::seconds(1)));
  FUZZ_CHECK(assertion.ok()) << assertion.status();
  return 0;
}
