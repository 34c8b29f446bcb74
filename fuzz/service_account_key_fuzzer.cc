// A service-account key file's contents through the key parser: any input is
// either refused with one UNAUTHENTICATED error that names the file and
// quotes none of the private key, or yields a key with every required field,
// a token_uri that an assertion may be sent to, and a private key that signs
// an assertion.
#include <cstddef>
#include <cstdint>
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
    return 0;
  }
  FUZZ_CHECK(!key->client_email.empty() && !key->private_key_id.empty() &&
             !key->private_key.empty() && !key->token_uri.empty());
  FUZZ_CHECK(internal::CheckTokenUri(key->token_uri).ok())
      << Escaped(key->token_uri);
  auto const assertion = internal::MakeJwtAssertion(
      *key, std::chrono::system_clock::time_point(std::chrono::seconds(1)));
  FUZZ_CHECK(assertion.ok()) << assertion.status();
  return 0;
}
