// The emulator's access tokens, its checks of bearer tokens and of
// service-account assertions, its key file, and their HTTP routes.
#include "emulator/auth.h"
#include <grpcpp/server_context.h>
#include <grpcpp/support/status.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <algorithm>
#include <nlohmann/json.hpp>
#include <vector>
#include "absl/strings/ascii.h"
#include "absl/strings/escaping.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"

namespace wendax {
namespace cloud {
// Keeps random bearer tokens in a map with their expiry times, hands them out directly or in
// exchange for a signed JWT, and judges the authorization metadata of gRPC calls against that map.
// An HTTP request for a token passes through AnswerAuthRequest, ExchangeAssertion and
// CheckAssertion before IssueToken stores the new token; Admit then looks up the token a call
// carries. One mutex guards the token map, its issue-order queue, the counters, the token URI and
// the lazily made RSA key. It is not recursive, so a method that holds it must not call another
// that takes it. The token URI has to be set before a key file is written or an assertion is
// checked, since both use its current value.
WENDAX_CLOUD_INLINE_NAMESPACE_BEGIN
namespace emulator {
namespace {

auto constexpr kJwtBearerGrant = "urn:ietf:params:oauth:grant-type:jwt-bearer";
// Older tokens are forgotten beyond this many, so that a long run with a
// short lifetime keeps bounded memory.
std::size_t constexpr kMaxTokens = 100000;
// Clock skew allowed on an assertion's issue time.
auto constexpr kSkew = absl::Minutes(5);

// These deleters let unique_ptr own the OpenSSL objects, so that early returns on an error path
// release them too.
struct PKeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct BioFree {
  void operator()(BIO* p) const { BIO_free_all(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};

std::string RandomBytes(std::size_t n) {
  std::string bytes(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()),
                 static_cast<int>(n)) != 1) {
    // Nothing the emulator can go on with: its tokens would be guessable.
    std::abort();
  }
  return bytes;
}

Status Unauthenticated(std::string message) {
  return Status(StatusCode::kUnauthenticated, std::move(message));
}

// The kUnauthenticated code matters beyond the text: AnswerAuthRequest turns every code but
// kInvalidArgument into the OAuth error "invalid_grant".
Status BadAssertion(std::string const& why) {
  return Unauthenticated(absl::StrCat("invalid assertion: ", why));
}

// The string under `key`, or nothing when absent or not a string.
std::optional<std::string> StringField(nlohmann::json const& object,
                                       char const* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Only a JSON integer counts: 1700000000 is taken, while 1700000000.0 and "1700000000" give
// nothing.
std::optional<std::int64_t> SecondsField(nlohmann::json const& object,
                                         char const* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<std::int64_t>();
}

StatusOr<nlohmann::json> DecodeJsonPart(absl::string_view part,
                                        char const* name) {
  std::string text;
  if (!absl::WebSafeBase64Unescape(part, &text)) {
    return BadAssertion(absl::StrCat("its ", name, " is not base64url"));
  }
  // With exceptions turned off, malformed text yields a discarded value instead of a throw. Valid
  // JSON that is not an object, such as [1], is refused by the same test, so callers can look up
  // fields at once.
  auto json = nlohmann::json::parse(text, nullptr, false);
  if (json.is_discarded() || !json.is_object()) {
    return BadAssertion(absl::StrCat("its ", name, " is not a JSON object"));
  }
  return json;
}

}  // namespace

// Defined here so that the header needs no OpenSSL types. The PEM text is kept beside the parsed
// key: KeyFile() hands out the text, CheckAssertion() verifies with the key.
struct Authority::KeyPair {
  std::unique_ptr<EVP_PKEY, PKeyFree> key;
  std::string private_key_pem;
  std::string key_id;
};

Authority::Authority(AuthConfig config, Clock clock)
    : config_(std::move(config)), clock_(std::move(clock)) {}

// Defaulted here and not in the header because destroying the unique_ptr to KeyPair needs the
// complete type.
Authority::~Authority() = default;

void Authority::set_token_uri(std::string token_uri) {
  std::lock_guard<std::mutex> lk(mu_);
  token_uri_ = std::move(token_uri);
}

// Returns a copy made under the lock; a reference could be read while set_token_uri() replaces the
// string.
std::string Authority::token_uri() const {
  std::lock_guard<std::mutex> lk(mu_);
  return token_uri_;
}

// Takes no lock, as config_ is const. With the default project it gives
// "emulated-account@emulated-project.iam.emulator.invalid", which an assertion's iss must match
// exactly.
std::string Authority::client_email() const {
  return absl::StrCat("emulated-account@", config_.project_id,
                      ".iam.emulator.invalid");
}

IssuedToken Authority::IssueToken(TokenSource source) {
  // 32 random bytes become 43 characters of unpadded base64url, which hold no space and so fit in
  // a "Bearer <token>" header.
  auto token = absl::WebSafeBase64Escape(RandomBytes(32));
  auto const now = clock_();
  std::lock_guard<std::mutex> lk(mu_);
  // Drops tokens from the oldest end until the front one is live and there is room for one more.
  // With 100000 live tokens the oldest is dropped, leaving 99999, and the new one brings the count
  // back to 100000. Stopping at the first live token is enough because a single lifetime makes
  // issue order the expiry order.
  while (!issued_.empty()) {
    auto it = tokens_.find(issued_.front());
    auto const expired = it == tokens_.end() || it->second <= now;
    if (!expired && issued_.size() < kMaxTokens) break;
    if (it != tokens_.end()) tokens_.erase(it);
    issued_.pop_front();
  }
  tokens_[token] = now + config_.token_lifetime;
  issued_.push_back(token);
  ++(source == TokenSource::kMetadata ? counts_.metadata_tokens
                                      : counts_.assertion_tokens);
  // Runs while mu_ is held, so the callback must not call a method of this object that locks it.
  // It also has to come before the return, which moves the token away.
  if (config_.on_secret) config_.on_secret(token);
  return IssuedToken{std::move(token), config_.token_lifetime};
}

Status Authority::CheckAuthorization(absl::string_view authorization) const {
  return ClassifyAuthorization(authorization).second;
}

// Expired tokens are told apart from unknown ones only while they are still in the map: once
// IssueToken() has pruned one, the same header is reported as kUnknown.
std::pair<TokenState, Status> Authority::ClassifyAuthorization(
    absl::string_view authorization) const {
  if (authorization.empty()) {
    return {TokenState::kMissing,
            Unauthenticated(
                "the call carries no access token (the emulator runs with "
                "--require-auth): send \"authorization: Bearer <token>\"")};
  }
  // The scheme ends at the first space and matches in any letter case, so "bearer abc" and "Bearer
  // abc " both yield the token "abc". A bare "Bearer" has no space and is refused here.
  auto const space = authorization.find(' ');
  if (space == absl::string_view::npos ||
      !absl::EqualsIgnoreCase(authorization.substr(0, space), "bearer")) {
    return {TokenState::kUnknown,
            Unauthenticated("the authorization header is not of the form "
                            "\"Bearer <token>\"")};
  }
  auto const token =
      std::string(absl::StripAsciiWhitespace(authorization.substr(space + 1)));
  auto const now = clock_();
  std::lock_guard<std::mutex> lk(mu_);
  auto it = tokens_.find(token);
  if (it == tokens_.end()) {
    return {TokenState::kUnknown,
            Unauthenticated("the access token was not issued by this "
                            "emulator, or was revoked")};
  }
  // A token is already expired at its exact expiry time: issued at 12:00 for one hour, it fails
  // from 13:00:00 on. IssueToken() uses the same comparison.
  if (it->second <= now) {
    return {TokenState::kExpired,
            Unauthenticated(absl::StrCat("the access token expired ",
                                         absl::FormatDuration(now - it->second),
                                         " ago"))};
  }
  return {TokenState::kValid, Status()};
}

Authority::Admission Authority::Admit(grpc::ServerContextBase const& context) {
  std::string authorization;
  auto const& metadata = context.client_metadata();
  auto it = metadata.find("authorization");
  if (it != metadata.end()) {
    // gRPC metadata values are a pointer and a length without a promised terminator, hence the
    // copy by size. Without the entry the string stays empty, which is classified as kMissing.
    authorization.assign(it->second.data(), it->second.size());
  }
  // Every call's token is classified, required or not, so that the summary
  // shows whether calls would pass authentication.
  auto checked = ClassifyAuthorization(authorization);
  Admission admission{checked.first, std::nullopt};
  if (!config_.require_auth || checked.second.ok()) return admission;
  {
    // Locked only around the counter, because ClassifyAuthorization() above takes mu_ itself.
    std::lock_guard<std::mutex> lk(mu_);
    ++counts_.calls_refused;
  }
  admission.refusal =
      grpc::Status(grpc::StatusCode::UNAUTHENTICATED,
                   absl::StrCat("emulator: ", checked.second.message()));
  return admission;
}

// The lock is held through key generation, so concurrent first callers get one and the same pair.
// key_ is never replaced once set, which keeps the returned pointer valid for the life of the
// Authority after the lock is released. A failure leaves key_ null, and the next call tries again.
StatusOr<Authority::KeyPair const*> Authority::Key() {
  std::lock_guard<std::mutex> lk(mu_);
  if (key_) return key_.get();
  // Made on first use: an emulator that never hands out its key file does
  // not pay for an RSA key.
  auto pair = std::make_unique<KeyPair>();
  pair->key.reset(EVP_RSA_gen(2048));
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  if (!pair->key || !bio ||
      PEM_write_bio_PrivateKey(bio.get(), pair->key.get(), nullptr, nullptr, 0,
                               nullptr, nullptr) != 1) {
    return Status(StatusCode::kInternal,
                  "cannot make the service-account key pair");
  }
  char* data = nullptr;
  // The data belongs to the BIO, so it is copied into the pair before bio goes out of scope.
  auto const size = BIO_get_mem_data(bio.get(), &data);
  pair->private_key_pem.assign(data, static_cast<std::size_t>(size));
  // 20 random bytes give an id of 40 hex digits.
  pair->key_id = absl::BytesToHexString(RandomBytes(20));
  key_ = std::move(pair);
  return key_.get();
}

// Repeated calls carry the same key and id, so files handed out earlier keep working. Key() has
// released mu_ by the time token_uri() takes it.
StatusOr<std::string> Authority::KeyFile() {
  auto key = Key();
  if (!key) return key.status();
  nlohmann::json file{
      {"type", "service_account"},
      {"project_id", config_.project_id},
      {"private_key_id", (*key)->key_id},
      {"private_key", (*key)->private_key_pem},
      {"client_email", client_email()},
      {"token_uri", token_uri()},
  };
  return file.dump(2) + "\n";
}

// Checks the form, the header and the signature before it reads the claims, so claim errors are
// reported only for assertions signed with this key. The first failed check decides the message.
Status Authority::CheckAssertion(std::string const& assertion) {
  auto key = Key();
  if (!key) return key.status();
  // The parts are views into the assertion, which must stay unchanged while they are in use.
  std::vector<absl::string_view> parts = absl::StrSplit(assertion, '.');
  if (parts.size() != 3) {
    return BadAssertion("it is not three base64url parts joined by '.'");
  }
  auto header = DecodeJsonPart(parts[0], "header");
  if (!header) return header.status();
  // An absent or non-string field comes back as nullopt, which differs from any string, so it is
  // refused like a wrong value. The kid, iss and aud checks rely on this too.
  if (StringField(*header, "alg") != "RS256") {
    return BadAssertion("its header's alg is not RS256");
  }
  if (StringField(*header, "kid") != (*key)->key_id) {
    return BadAssertion(
        "its header's kid is not the key file's private_key_id");
  }
  std::string signature;
  if (!absl::WebSafeBase64Unescape(parts[2], &signature)) {
    return BadAssertion("its signature is not base64url");
  }
  // The signature covers the encoded text, not the decoded JSON: header, dot and claims as they
  // stand at the start of the assertion. A header of 36 characters and claims of 200 make 237
  // signed bytes.
  auto const signed_size = parts[0].size() + 1 + parts[1].size();
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  // EVP_DigestVerify returns 1 only for a match, and 0 or a negative value otherwise, so the test
  // must compare with 1 and not just look for non-zero.
  if (!ctx ||
      EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr,
                           (*key)->key.get()) != 1 ||
      EVP_DigestVerify(ctx.get(),
                       reinterpret_cast<unsigned char const*>(signature.data()),
                       signature.size(),
                       reinterpret_cast<unsigned char const*>(assertion.data()),
                       signed_size) != 1) {
    return BadAssertion(
        "its RS256 signature does not verify with the key of the emulator's "
        "key file");
  }
  auto claims = DecodeJsonPart(parts[1], "claim set");
  if (!claims) return claims.status();
  if (StringField(*claims, "iss") != client_email()) {
    return BadAssertion(absl::StrCat(
        "its iss is not the key file's client_email ", client_email()));
  }
  // Read once, so that the comparison and the message use the same value even if set_token_uri()
  // runs in between.
  auto const audience = token_uri();
  if (StringField(*claims, "aud") != audience) {
    return BadAssertion(
        absl::StrCat("its aud is not the token endpoint ", audience));
  }
  // Scopes are compared as whole words of a space-separated list, so a longer scope that merely
  // starts with the platform one does not match. The string must outlive the views split from it.
  auto const scope = StringField(*claims, "scope").value_or("");
  std::vector<absl::string_view> scopes =
      absl::StrSplit(scope, ' ', absl::SkipEmpty());
  if (std::find(scopes.begin(), scopes.end(), kPlatformScope) == scopes.end()) {
    return BadAssertion(
        absl::StrCat("its scope does not include ", kPlatformScope));
  }
  auto const iat = SecondsField(*claims, "iat");
  auto const exp = SecondsField(*claims, "exp");
  if (!iat || !exp) return BadAssertion("it has no integer iat and exp");
  auto const now = clock_();
  // An exp equal to the current second's start counts as past.
  if (absl::FromUnixSeconds(*exp) <= now) {
    return BadAssertion("it has expired (exp is past)");
  }
  // At 12:00:00 an iat of 12:05:00 still passes and 12:05:01 is refused. The skew applies to iat
  // alone; exp gets none.
  if (absl::FromUnixSeconds(*iat) > now + kSkew) {
    return BadAssertion("it was issued in the future (iat)");
  }
  if (*exp - *iat > 3600) {
    return BadAssertion("it is valid for more than an hour (exp - iat)");
  }
  return Status();
}

StatusOr<IssuedToken> Authority::ExchangeAssertion(
    std::string const& grant_type, std::string const& assertion) {
  // Reported before any check, so refused assertions reach the callback as well. Unlike in
  // IssueToken(), mu_ is not held here.
  if (config_.on_secret && !assertion.empty()) config_.on_secret(assertion);
  auto status =
      grant_type == kJwtBearerGrant
          ? CheckAssertion(assertion)
          : Status(StatusCode::kInvalidArgument,
                   absl::StrCat("grant_type must be ", kJwtBearerGrant,
                                " (in a form body)"));
  if (!status.ok()) {
    // Released before IssueToken() is reached, which locks mu_ itself and counts the success.
    std::lock_guard<std::mutex> lk(mu_);
    ++counts_.assertions_refused;
    return status;
  }
  return IssueToken(TokenSource::kAssertion);
}

// The map and the queue are cleared together because they describe the same tokens. The counters
// and the key pair stay, so a key file already handed out can still obtain new tokens.
void Authority::RevokeAll() {
  std::lock_guard<std::mutex> lk(mu_);
  tokens_.clear();
  issued_.clear();
}

TokenCounts Authority::counts() const {
  std::lock_guard<std::mutex> lk(mu_);
  return counts_;
}

std::string TokenAnswer(IssuedToken const& token) {
  return nlohmann::json{
      {"access_token", token.access_token},
      {"expires_in", absl::ToInt64Seconds(token.expires_in)},
      {"token_type", "Bearer"},
  }
      .dump();
}

// Returns nothing for other methods and paths, a GET of the token path included, and such requests
// are not recorded here.
std::optional<HttpResponse> AnswerAuthRequest(HttpRequest const& req,
                                              Authority& authority,
                                              Recorder& recorder) {
  if (req.method != "POST") return std::nullopt;
  if (req.path == kTokenPath) {
    auto token = authority.ExchangeAssertion(req.Param("grant_type"),
                                             req.Param("assertion"));
    HttpResponse res;
    res.content_type = "application/json";
    auto code = StatusCode::kOk;
    if (token) {
      res.body = TokenAnswer(*token);
    } else {
      // The status code goes both into the choice of OAuth error and into the record below, while
      // the HTTP status is 400 for every refusal.
      code = token.status().code();
      res.status = 400;
      res.body = nlohmann::json{{"error", code == StatusCode::kInvalidArgument
                                              ? "unsupported_grant_type"
                                              : "invalid_grant"},
                                {"error_description", token.status().message()}}
                     .dump();
    }
    recorder.RecordMetadata(kTokenPath, res.status, code, "POST");
    return res;
  }
  if (req.path == kRevokePath) {
    authority.RevokeAll();
    recorder.RecordMetadata(kRevokePath, 200, StatusCode::kOk, "POST");
    return HttpResponse{200, "text/plain", {}, "every access token revoked\n"};
  }
  return std::nullopt;
}

}  // namespace emulator
WENDAX_CLOUD_INLINE_NAMESPACE_END
}  // namespace cloud
}  // namespace wendax
