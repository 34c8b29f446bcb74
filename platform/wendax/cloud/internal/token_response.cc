// Reading and checking the answers of token endpoints.
#include "wendax/cloud/internal/token_response.h"
#include <algorithm>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <utility>
#include "absl/strings/ascii.h"
#include "absl/strings/escaping.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_replace.h"
#include "wendax/cloud/internal/quoted.h"
#include "wendax/cloud/internal/rest_options.h"

namespace wendax {
namespace cloud {
// Turns what a token endpoint sent back into an AccessToken, or into a Status that says why it was
// refused. TokenRequestOptions comes before the request and sets its time and size limits.
// ReadTokenResponse takes the transport's result, sorts out transport, read and HTTP failures in
// that order, and hands a 2xx body to ParseTokenResponse, which checks the fields one after
// another and stops at the first bad one. Refusals of an answer go through BadAnswer, so they
// share one code and wording. No state is kept between calls; the caller passes in the current
// time.
WENDAX_CLOUD_INLINE_NAMESPACE_BEGIN
namespace internal {
namespace {

Status BadAnswer(std::string const& endpoint, std::string const& problem) {
  return Status(StatusCode::kUnauthenticated,
                absl::StrCat("the token endpoint ", QuotedUrl(endpoint),
                             " answered with ", problem));
}

}  // namespace

StatusOr<AccessToken> ParseTokenResponse(
    std::string const& body, std::string const& endpoint,
    std::chrono::system_clock::time_point now) {
  // With exceptions off, a body that does not parse becomes a discarded value. That value is not
  // an object, so an empty or broken body ends at the next check.
  auto const json = nlohmann::json::parse(body, nullptr,
                                          /*allow_exceptions=*/false);
  if (!json.is_object()) return BadAnswer(endpoint, "no JSON object");
  auto const token = json.find("access_token");
  // The type check must come before get_ref, which throws when the value is not a string.
  if (token == json.end() || !token->is_string()) {
    return BadAnswer(endpoint, "no access_token");
  }
  auto const size = token->get_ref<std::string const&>().size();
  // The message gives the size and the limit, never the token itself.
  if (size > kMaxAccessTokenBytes) {
    return BadAnswer(
        endpoint,
        absl::StrCat("an access_token of ", size, " bytes, more than the ",
                     kMaxAccessTokenBytes, " that fit in a call's metadata"));
  }
  if (!IsValidTokenText(token->get_ref<std::string const&>())) {
    return BadAnswer(endpoint,
                     "an access_token that is empty or holds characters "
                     "that a header cannot carry");
  }
  auto const type = json.find("token_type");
  // A missing token_type is accepted, but one that is present and not a string, such as null, is
  // refused.
  if (type != json.end() &&
      (!type->is_string() ||
       absl::AsciiStrToLower(type->get_ref<std::string const&>()) !=
           "bearer")) {
    return BadAnswer(endpoint, "a token_type other than Bearer");
  }
  auto const expires_in = json.find("expires_in");
  // The parser stores 3600.0 as floating point, so it is refused here although its value is whole.
  if (expires_in == json.end() || !expires_in->is_number_integer()) {
    return BadAnswer(endpoint, "no whole number of seconds in expires_in");
  }
  auto const max_seconds =
      std::chrono::duration_cast<std::chrono::seconds>(kMaxTokenLifetime)
          .count();
  // Unsigned values above the signed range are as absurd as any other.
  auto const seconds =
      expires_in->is_number_unsigned()
          ? std::min<std::uint64_t>(expires_in->get<std::uint64_t>(),
                                    static_cast<std::uint64_t>(max_seconds) + 1)
          : expires_in->get<std::int64_t>();
  // The two branches above have the common type uint64_t, so a negative value wraps and the cast
  // restores it: -5 is reported as -5. A huge 18446744073709551615 was capped to 86401, one past
  // the maximum, and fails the upper bound; uncapped, it would show up here as -1.
  if (static_cast<std::int64_t>(seconds) <= 0 ||
      static_cast<std::int64_t>(seconds) > max_seconds) {
    return BadAnswer(
        endpoint,
        absl::StrCat("a lifetime of ", static_cast<std::int64_t>(seconds),
                     " s; it must be from 1 s to ", max_seconds, " s"));
  }
  return AccessToken{token->get<std::string>(),
                     now + std::chrono::seconds(seconds)};
}

StatusOr<AccessToken> ReadTokenResponse(
    StatusOr<std::unique_ptr<rest_internal::RestResponse>> response,
    std::string const& endpoint, std::chrono::system_clock::time_point now) {
  if (!response) {
    auto const& status = response.status();
    // This code is read as the transport hitting the limit that TokenRequestOptions sets.
    if (status.code() == StatusCode::kResourceExhausted) {
      return BadAnswer(endpoint,
                       absl::StrCat("a body larger than the limit of ",
                                    kMaxTokenResponseBytes, " bytes"));
    }
    // These two codes pass through, so a caller can tell a timeout or a cancellation from a failed
    // authentication.
    auto const keep = status.code() == StatusCode::kDeadlineExceeded ||
                      status.code() == StatusCode::kCancelled;
    // The transport's message may repeat the endpoint, so its occurrences are swapped for the
    // redacted form.
    return Status(
        keep ? status.code() : StatusCode::kUnauthenticated,
        absl::StrCat("the token endpoint ", QuotedUrl(endpoint),
                     " could not be reached: ",
                     absl::StrReplaceAll(status.message(),
                                         {{endpoint, RedactedUrl(endpoint)}})));
  }
  // Read before the payload is extracted, because that step consumes the response.
  auto const code = (*response)->StatusCode();
  auto body = rest_internal::ReadAll(std::move(**response).ExtractPayload(),
                                     kMaxTokenResponseBytes);
  // Checked before the HTTP code, so an unreadable error body is reported as unreadable and its
  // code is not shown.
  if (!body) {
    return BadAnswer(endpoint, absl::StrCat("a body that could not be read: ",
                                            body.status().message()));
  }
  if (code < 200 || code > 299) {
    // The body of an error answer is not quoted whole: only its "error"
    // code, quoted and cut, says why.
    std::string reason;
    auto const json = nlohmann::json::parse(*body, nullptr, false);
    // A body that is not JSON, or whose "error" is not a string, leaves the reason empty and the
    // message ends after the code.
    if (json.is_object()) {
      auto const error = json.find("error");
      if (error != json.end() && error->is_string()) {
        reason = absl::StrCat(
            " (", Quoted(error->get_ref<std::string const&>(), 64), ")");
      }
    }
    return BadAnswer(endpoint, absl::StrCat("HTTP ", code, reason));
  }
  return ParseTokenResponse(*body, endpoint, now);
}

StatusOr<Options> TokenRequestOptions(
    std::chrono::system_clock::time_point deadline,
    std::chrono::system_clock::time_point now, bool no_proxy,
    CancelledFn const& cancelled) {
  auto const left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
  // The cast drops fractions, so 0.9 ms left counts as 0 and is refused.
  if (left.count() <= 0) {
    return Status(StatusCode::kDeadlineExceeded,
                  "the call's deadline passed before an access token could be "
                  "fetched");
  }
  Options options;
  // The time left can only shorten the default timeouts, never lengthen them: with 1500 ms left, a
  // longer default becomes 1500 ms.
  options.set<rest_internal::RestTimeoutOption>(
      std::min(left, rest_internal::kDefaultRestTimeout));
  options.set<rest_internal::RestConnectTimeoutOption>(
      std::min(left, rest_internal::kDefaultRestConnectTimeout));
  options.set<rest_internal::RestMaxResponseBytesOption>(
      kMaxTokenResponseBytes);
  if (no_proxy) options.set<rest_internal::RestNoProxyOption>(true);
  // An empty function is not stored, so the option stays unset.
  if (cancelled) options.set<rest_internal::RestCancelledOption>(cancelled);
  return options;
}

}  // namespace internal
WENDAX_CLOUD_INLINE_NAMESPACE_END
}  // namespace cloud
}  // namespace wendax
