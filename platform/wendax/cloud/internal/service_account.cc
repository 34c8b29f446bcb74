// Service-account keys, their RS256 assertions and the token exchange.
#include "wendax/cloud/internal/service_account.h"
#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <memory>
#include <nlohmann/json.hpp>
#include <utility>
#include <vector>
#include "absl/strings/ascii.h"
#include "absl/strings/escaping.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "wendax/cloud/internal/quoted.h"
#include "wendax/cloud/internal/rest_context.h"
#include "wendax/cloud/internal/rest_request.h"
#include "wendax/cloud/internal/token_response.h"

namespace wendax {
namespace cloud {
// Turns the JSON text of a service-account key into access tokens. Parsing checks the fields, the
// RSA key and the token endpoint up front, so that a bad key is reported with its source before
// any request is made. For each fetch the token source signs a new JWT assertion with the private
// key, posts it to the key's `token_uri` and reads the token from the reply. The key is kept as
// PEM text and decoded again for every signature. OpenSSL objects are held by smart pointers, and
// its per-thread error queue is emptied after use.
WENDAX_CLOUD_INLINE_NAMESPACE_BEGIN
namespace internal {
namespace {

// Added to the issue time to give the `exp` claim.
constexpr std::chrono::hours kAssertionLifetime{1};

// Key-file fields are shown quoted and cut to this many bytes.
constexpr std::size_t kMaxShownField = 128;

struct BioDeleter {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct PkeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct BnDeleter {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
// `BN_bn2dec` allocates with OpenSSL's allocator, so its string must go back through
// `OPENSSL_free`, not `delete`.
struct OpenSslStringDeleter {
  void operator()(char* p) const { OPENSSL_free(p); }
};
struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using PrivateKey = std::unique_ptr<EVP_PKEY, PkeyDeleter>;

// Refuses a passphrase instead of letting OpenSSL prompt on the terminal.
int NoPassphrase(char*, int, int, void*) { return -1; }

// The RSA key of a PEM text, or null. OpenSSL's error queue is cleared: its
// entries would otherwise linger on this thread.
PrivateKey ReadRsaKey(std::string const& pem) {
  // The BIO reads directly from `pem` without copying, so the string must outlive it.
  std::unique_ptr<BIO, BioDeleter> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  PrivateKey key;
  if (bio) {
    key.reset(
        PEM_read_bio_PrivateKey(bio.get(), nullptr, &NoPassphrase, nullptr));
  }
  ERR_clear_error();
  // The PEM reader also accepts other key types, such as elliptic-curve keys, which cannot make an
  // RS256 signature.
  if (key && EVP_PKEY_base_id(key.get()) != EVP_PKEY_RSA) key.reset();
  return key;
}

// Keys weaker than this are breakable; larger ones only cost time to sign.
constexpr int kMinRsaBits = 2048;
constexpr int kMaxRsaBits = 8192;

// Refuses RSA keys whose size or public exponent makes them unsafe.
Status CheckRsaStrength(EVP_PKEY& key) {
  // Both bounds are inclusive: keys of exactly 2048 and 8192 bits pass.
  auto const bits = EVP_PKEY_get_bits(&key);
  if (bits < kMinRsaBits || bits > kMaxRsaBits) {
    return Status(StatusCode::kUnauthenticated,
                  absl::StrCat("its private_key is an RSA key of ", bits,
                               " bits; keys of ", kMinRsaBits, " to ",
                               kMaxRsaBits, " bits are accepted"));
  }
  // `e` must start as null: OpenSSL then allocates the number and the caller owns it. The smart
  // pointer takes it over at once, so each return below frees it.
  BIGNUM* e = nullptr;
  auto const got = EVP_PKEY_get_bn_param(&key, OSSL_PKEY_PARAM_RSA_E, &e) == 1;
  std::unique_ptr<BIGNUM, BnDeleter> exponent(e);
  ERR_clear_error();
  // `RSA_F4` is 65537. Testing `got` first keeps a null exponent away from `BN_is_word`.
  if (!got || !BN_is_word(exponent.get(), RSA_F4)) {
    std::string shown = "unknown";
    if (got) {
      std::unique_ptr<char, OpenSslStringDeleter> dec(
          BN_bn2dec(exponent.get()));
      // The exponent comes from the key file and may have very many digits, so a limit is passed
      // for the message.
      if (dec) shown = Quoted(dec.get(), 32);
    }
    return Status(StatusCode::kUnauthenticated,
                  absl::StrCat("its private_key has the public exponent ",
                               shown, "; only 65537 is accepted"));
  }
  return Status{};
}

// Gives every parsing failure the same code and names the source. An INVALID_ARGUMENT from
// `CheckTokenUri` therefore reaches callers of `ParseServiceAccountKey` as UNAUTHENTICATED.
Status KeyError(std::string const& source, std::string const& problem) {
  return Status(StatusCode::kUnauthenticated,
                absl::StrCat(source, " is not usable: ", problem));
}

// The web-safe alphabet without padding is what JWT segments require.
std::string Base64Url(std::string const& data) {
  std::string out;
  absl::WebSafeBase64Escape(data, &out);
  return out;
}

}  // namespace

bool IsLoopbackUrl(std::string const& uri) {
  auto const scheme = uri.find("://");
  if (scheme == std::string::npos) return false;
  auto const start = scheme + 3;
  auto const end = uri.find_first_of("/?#", start);
  auto const authority = uri.substr(
      start, end == std::string::npos ? std::string::npos : end - start);
  // Text before an '@' is user information, not the host, so "localhost@other" would otherwise
  // pass for a local address.
  if (authority.find('@') != std::string::npos) return false;
  std::string host;
  // Bracketed IPv6 addresses contain colons themselves, so they must be handled before the port is
  // cut at the first colon.
  if (absl::StartsWith(authority, "[")) {
    auto const close = authority.find(']');
    if (close == std::string::npos) return false;
    host = authority.substr(1, close - 1);
    in6_addr address6;
    return inet_pton(AF_INET6, host.c_str(), &address6) == 1 &&
           IN6_IS_ADDR_LOOPBACK(&address6);
  }
  host = authority.substr(0, authority.find(':'));
  if (absl::AsciiStrToLower(host) == "localhost") return true;
  // `address4` is filled in only when `inet_pton` returns 1, so the test of its value must come
  // second. `ntohl` puts the first octet in the top byte; the whole 127 block is loopback, not one
  // address.
  in_addr address4;
  return inet_pton(AF_INET, host.c_str(), &address4) == 1 &&
         (ntohl(address4.s_addr) >> 24) == 127;
}

Status CheckTokenUri(std::string const& uri) {
  auto const lower = absl::AsciiStrToLower(uri);
  auto const ok = (absl::StartsWith(lower, "https://") && uri.size() > 8) ||
                  (absl::StartsWith(lower, "http://") && IsLoopbackUrl(uri));
  if (ok) return Status{};
  return Status(StatusCode::kInvalidArgument,
                absl::StrCat("the token_uri ", QuotedUrl(uri),
                             " is refused: an assertion is sent only over "
                             "https, or over http to a loopback address"));
}

StatusOr<ServiceAccountKey> ParseServiceAccountKey(std::string const& contents,
                                                   std::string const& source) {
  // With exceptions off, malformed text gives a discarded value, which is not an object, so it
  // meets the same refusal as a valid array or number.
  auto const json = nlohmann::json::parse(contents, nullptr,
                                          /*allow_exceptions=*/false);
  if (!json.is_object()) return KeyError(source, "it is not a JSON object");
  // A missing field and one that is not a string both come back empty, so the single emptiness
  // check below covers these cases too.
  auto field = [&json](char const* name) -> std::string {
    auto const it = json.find(name);
    if (it == json.end() || !it->is_string()) return {};
    return it->get<std::string>();
  };
  if (field("type") != "service_account") {
    return KeyError(source, "its \"type\" is not \"service_account\"");
  }
  ServiceAccountKey key;
  key.client_email = field("client_email");
  key.private_key_id = field("private_key_id");
  key.private_key = field("private_key");
  key.token_uri = field("token_uri");
  key.project_id = field("project_id");
  // `project_id` is left out, so a key without one is accepted. The order here decides which
  // missing field is reported first.
  for (auto const& [name, value] : {std::pair<char const*, std::string const*>{
                                        "client_email", &key.client_email},
                                    {"private_key_id", &key.private_key_id},
                                    {"private_key", &key.private_key},
                                    {"token_uri", &key.token_uri}}) {
    if (value->empty()) {
      return KeyError(source, absl::StrCat("the string field \"", name,
                                           "\" is missing or empty"));
    }
  }
  // Decoded only for checking: the result is dropped on return and `key` keeps the PEM text, which
  // `MakeJwtAssertion` reads again.
  auto const rsa = ReadRsaKey(key.private_key);
  if (!rsa) {
    return KeyError(source,
                    "its private_key is not an unencrypted PEM RSA key");
  }
  auto strength = CheckRsaStrength(*rsa);
  if (!strength.ok()) return KeyError(source, strength.message());
  auto uri = CheckTokenUri(key.token_uri);
  if (!uri.ok()) return KeyError(source, uri.message());
  return key;
}

StatusOr<std::string> MakeJwtAssertion(
    ServiceAccountKey const& key, std::chrono::system_clock::time_point now) {
  // JWT times are whole seconds since the epoch; the cast drops any fraction.
  auto const iat =
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch())
          .count();
  nlohmann::json const header = {
      {"alg", "RS256"}, {"typ", "JWT"}, {"kid", key.private_key_id}};
  // The audience is the token endpoint itself. With `iat` at 1000, `exp` is 1000 + 3600 = 4600.
  nlohmann::json const claims = {
      {"iss", key.client_email},
      {"scope", kCloudPlatformScope},
      {"aud", key.token_uri},
      {"iat", iat},
      {"exp", iat + std::chrono::seconds(kAssertionLifetime).count()}};
  // Parsed strings are valid UTF-8; replacing anything else keeps dump()
  // from throwing regardless.
  auto dump = [](nlohmann::json const& j) {
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  };
  // The signature covers exactly these bytes, so the same string must be reused in the result;
  // dumping the JSON again elsewhere would risk a mismatch.
  auto const signed_part =
      absl::StrCat(Base64Url(dump(header)), ".", Base64Url(dump(claims)));

  auto const pkey = ReadRsaKey(key.private_key);
  std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
  std::size_t length = 0;
  std::string signature;
  // Each step runs only if the one before succeeded, so a null key or context is never used. The
  // `EVP_DigestSign` call with a null buffer signs nothing and only reports the space needed, 256
  // bytes for a 2048-bit key.
  bool ok =
      pkey && ctx &&
      EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr,
                         pkey.get()) == 1 &&
      EVP_DigestSign(ctx.get(), nullptr, &length,
                     reinterpret_cast<unsigned char const*>(signed_part.data()),
                     signed_part.size()) == 1;
  if (ok) {
    signature.resize(length);
    ok =
        EVP_DigestSign(
            ctx.get(), reinterpret_cast<unsigned char*>(signature.data()),
            &length, reinterpret_cast<unsigned char const*>(signed_part.data()),
            signed_part.size()) == 1;
    // The second call sets `length` to the bytes actually written, which may be fewer than the
    // space first reported.
    signature.resize(length);
  }
  ERR_clear_error();
  if (!ok) {
    return Status(StatusCode::kUnauthenticated,
                  absl::StrCat("cannot sign the assertion of the service "
                               "account ",
                               Quoted(key.client_email, kMaxShownField),
                               " with its private key"));
  }
  return absl::StrCat(signed_part, ".", Base64Url(signature));
}

namespace {

// Makes one token request per `Fetch` and keeps no token between calls.
class ServiceAccountTokenSource : public TokenSource {
 public:
  ServiceAccountTokenSource(ServiceAccountKey key,
                            std::shared_ptr<rest_internal::RestClient> client,
                            SystemClock clock)
      : key_(std::move(key)),
        client_(std::move(client)),
        clock_(std::move(clock)),
        request_(rest_internal::RestRequest(key_.token_uri)
                     .AddHeader("content-type",
                                "application/x-www-form-urlencoded")) {}

  StatusOr<AccessToken> Fetch(std::chrono::system_clock::time_point deadline,
                              CancelledFn const& cancelled) override {
    // One clock reading serves the request options, the assertion and the reading of the reply, so
    // all three work from the same moment.
    auto const now = clock_();
    auto options = TokenRequestOptions(
        deadline, now, IsLoopbackUrl(key_.token_uri), cancelled);
    // Stops before any signing when no options can be made for this deadline.
    if (!options) return std::move(options).status();
    auto assertion = MakeJwtAssertion(key_, now);
    if (!assertion) return std::move(assertion).status();
    // A JWT is made of base64url and dots, which need no form encoding.
    auto const body = absl::StrCat(
        "grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Ajwt-bearer"
        "&assertion=",
        *assertion);
    rest_internal::RestContext context(*std::move(options));
    auto token = ReadTokenResponse(client_->Post(context, request_, body),
                                   key_.token_uri, now);
    // A cancellation is returned as it is, like a success; other failures keep their code but gain
    // the account's name.
    if (token || token.status().code() == StatusCode::kCancelled) return token;
    // A token endpoint may echo the assertion, or part of it, in its error.
    return Status(
        token.status().code(),
        absl::StrCat("cannot get an access token for the service account ",
                     Quoted(key_.client_email, kMaxShownField), ": ",
                     Scrubbed(token.status().message(), {*assertion})));
  }

 private:
  // Must stay declared before `request_`: members are initialised in this order, and `request_` is
  // built from `key_.token_uri` after the constructor's `key` has been moved from.
  ServiceAccountKey key_;
  std::shared_ptr<rest_internal::RestClient> client_;
  SystemClock clock_;
  rest_internal::RestRequest request_;
};

}  // namespace

// Creating the source signs and sends nothing; a private key that cannot be decoded shows up as an
// error of `Fetch`.
std::unique_ptr<TokenSource> MakeServiceAccountTokenSource(
    ServiceAccountKey key, std::shared_ptr<rest_internal::RestClient> client,
    SystemClock clock) {
  return std::make_unique<ServiceAccountTokenSource>(
      std::move(key), std::move(client), std::move(clock));
}

}  // namespace internal
WENDAX_CLOUD_INLINE_NAMESPACE_END
}  // namespace cloud
}  // namespace wendax
