// A token endpoint's answer (status code and body) through the token reader:
// any input is either refused with UNAUTHENTICATED naming the endpoint (its
// password redacted) and never quoting the token it may hold, in one short
// line whatever the body's "error" holds, or yields a token of at most 6 KiB
// that a header can carry with a lifetime from 1 s to a day.
#include <fuzzer/FuzzedDataProvider.h>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include "fuzz/fuzz_checks.h"
#include "wendax/cloud/internal/rest_response.h"
#include "wendax/cloud/internal/token_response.h"

namespace {

namespace internal = ::wendax::cloud::internal;
namespace rest_internal = ::wendax::cloud::rest_internal;
using ::wendax::cloud::StatusCode;
using ::wendax::fuzz::Escaped;

constexpr char kEndpoint[] = "http://fuzz-user:fuzz-password@127.0.0.1:1/token";
constexpr char kShownEndpoint[] = "\"http://<redacted>@127.0.0.1:1/token\"";

std::string TokenText(std::string const& body) {
  auto const json = nlohmann::json::parse(body, nullptr, false);
  if (!json.is_object()) return {};
  auto const it = json.find("access_token");
  if (it == json.end() || !it->is_string()) return {};
  auto text = it->get<std::string>();
  return text.size() >= 8 ? text : std::string{};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data,
                                      std::size_t size) {
  FuzzedDataProvider provider(data, size);
  auto const code = provider.ConsumeIntegralInRange<int>(100, 599);
  auto const body = provider.ConsumeRemainingBytesAsString();
  auto const now =
      std::chrono::system_clock::time_point(std::chrono::hours(24 * 365 * 50));
  auto token = internal::ReadTokenResponse(
      rest_internal::MakeBufferedRestResponse(code, {}, body), kEndpoint, now);
  if (!token) {
    auto const& status = token.status();
    FUZZ_CHECK(status.code() == StatusCode::kUnauthenticated) << status;
    FUZZ_CHECK(status.message().find(kShownEndpoint) != std::string::npos)
        << Escaped(status.message());
    // The endpoint's own text may say anything, the password too; the
    // endpoint's address never shows it.
    FUZZ_CHECK(body.find("fuzz-password") != std::string::npos ||
               status.message().find("fuzz-password") == std::string::npos)
        << Escaped(status.message());
    FUZZ_CHECK(status.message().find_first_of("\r\n") == std::string::npos)
        << Escaped(status.message());
    FUZZ_CHECK(status.message().size() <= 512) << status.message().size();
    auto const secret = TokenText(body);
    FUZZ_CHECK(secret.empty() ||
               status.message().find(secret) == std::string::npos)
        << "the message quotes the token";
    return 0;
  }
  FUZZ_CHECK(code >= 200 && code <= 299) << code;
  FUZZ_CHECK(internal::IsValidTokenText(token->token)) << Escaped(token->token);
  FUZZ_CHECK(token->token.size() <= internal::kMaxAccessTokenBytes)
      << token->token.size();
  FUZZ_CHECK(token->expiration > now &&
             token->expiration <= now + internal::kMaxTokenLifetime);
  return 0;
}
