// The metadata server's answer (status, headers and JSON document) and the
// hosting product's variables through the resource detector: an answer is
// taken exactly when the status, both headers and the document pass the
// detector's checks; a taken answer yields the provider attribute and only
// non-empty string attributes of the known keys (valid UTF-8 where the
// environment is) and is cached; any other answer yields the empty resource
// after one attempt and leaves nothing cached.
#include <fuzzer/FuzzedDataProvider.h>
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "fuzz/fuzz_checks.h"
#include "opentelemetry/nostd/variant.h"
#include "wendax/cloud/internal/getenv.h"
#include "wendax/cloud/internal/rest_client.h"
#include "wendax/cloud/internal/rest_response.h"
#include "wendax/cloud/internal/retry_policy_impl.h"
#include "wendax/cloud/opentelemetry/internal/resource_detector_impl.h"

namespace {

namespace otel_internal = ::wendax::cloud::otel_internal;
namespace rest_internal = ::wendax::cloud::rest_internal;
using ::wendax::fuzz::Escaped;
using ::wendax::fuzz::IsValidUtf8;

// Answers every request with the same response and counts the requests.
class FixedAnswer : public rest_internal::RestClient {
 public:
  FixedAnswer(int status, rest_internal::RestResponseHeaders headers,
              std::string body, int& requests)
      : status_(status),
        headers_(std::move(headers)),
        body_(std::move(body)),
        requests_(requests) {}

  wendax::cloud::StatusOr<std::unique_ptr<rest_internal::RestResponse>> Get(
      rest_internal::RestContext&, rest_internal::RestRequest const&) override {
    ++requests_;
    return rest_internal::MakeBufferedRestResponse(status_, headers_, body_);
  }

 private:
  int status_;
  rest_internal::RestResponseHeaders headers_;
  std::string body_;
  int& requests_;
};

class NoBackoff : public wendax::cloud::BackoffPolicy {
 public:
  std::unique_ptr<BackoffPolicy> clone() const override {
    return std::make_unique<NoBackoff>();
  }
  std::chrono::milliseconds OnCompletion() override {
    return std::chrono::milliseconds(0);
  }
};

constexpr char const* kVariables[] = {"KUBERNETES_SERVICE_HOST",
                                      "FUNCTION_TARGET",
                                      "K_CONFIGURATION",
                                      "K_SERVICE",
                                      "K_REVISION",
                                      "WSH_SERVICE",
                                      "WSH_VERSION",
                                      "WSH_INSTANCE"};

// The keys the detector may set, and those OpenTelemetry adds to every
// resource it creates.
std::set<std::string> const& AllowedKeys() {
  static auto const* const kKeys = new std::set<std::string>{
      "cloud.provider",     "cloud.account.id",
      "cloud.platform",     "cloud.availability_zone",
      "cloud.region",       "host.id",
      "host.name",          "host.type",
      "k8s.cluster.name",   "faas.name",
      "faas.version",       "faas.instance",
      "service.name",       "telemetry.sdk.language",
      "telemetry.sdk.name", "telemetry.sdk.version",
  };
  return *kKeys;
}

template <std::size_t N>
std::optional<std::string> ConsumeHeader(FuzzedDataProvider& in,
                                         char const* const (&known)[N]) {
  auto const choice = in.ConsumeIntegralInRange<std::size_t>(0, N + 1);
  if (choice < N) return std::string(known[choice]);
  if (choice == N) return std::nullopt;
  return in.ConsumeRandomLengthString(64);
}

// Environment values cannot hold NUL bytes.
std::string ConsumeEnvValue(FuzzedDataProvider& in) {
  auto value = in.ConsumeRandomLengthString(40);
  value.erase(std::remove(value.begin(), value.end(), '\0'), value.end());
  return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data,
                                      std::size_t size) {
  FuzzedDataProvider in(data, size);

  // The choices come from the end of the input and the body from the rest,
  // so that a seed is a document followed by a few choice bytes.
  constexpr int kStatuses[] = {200, 200, 200, 204, 301, 404, 429, 500, 503};
  auto const status_choice =
      in.ConsumeIntegralInRange<std::size_t>(0, std::size(kStatuses));
  auto const status = status_choice < std::size(kStatuses)
                          ? kStatuses[status_choice]
                          : in.ConsumeIntegralInRange(100, 599);
  constexpr char const* kContentTypes[] = {"application/json",
                                           "application/json; charset=utf-8",
                                           "Application/JSON", "text/html"};
  constexpr char const* kFlavors[] = {"Wendax", "wendax", "WENDAX", "Other"};
  auto const content_type = ConsumeHeader(in, kContentTypes);
  auto const flavor = ConsumeHeader(in, kFlavors);
  // Which of the hosting products' variables are set, one bit each.
  auto const present = in.ConsumeIntegral<std::uint8_t>();
  bool env_is_text = true;
  for (std::size_t i = 0; i != std::size(kVariables); ++i) {
    std::optional<std::string> value;
    if (present & (1u << i)) {
      value = ConsumeEnvValue(in);
      env_is_text = env_is_text && IsValidUtf8(*value);
    }
    wendax::cloud::internal::SetEnv(kVariables[i], value);
  }
  auto const body = in.ConsumeRemainingBytesAsString();

  rest_internal::RestResponseHeaders headers;
  if (content_type) headers.emplace("content-type", *content_type);
  if (flavor) headers.emplace("metadata-flavor", *flavor);

  int requests = 0;
  auto detector = otel_internal::MakeResourceDetector(
      [&](wendax::cloud::Options const&) {
        return std::make_unique<FixedAnswer>(status, headers, body, requests);
      },
      std::make_unique<wendax::cloud::internal::LimitedErrorCountRetryPolicy<
          otel_internal::StatusTraits>>(0),
      std::make_unique<NoBackoff>(), wendax::cloud::Options{});

  auto const document = nlohmann::json::parse(body, nullptr, false, false);
  auto const taken = status >= 200 && status < 300 && content_type &&
                     absl::StartsWith(*content_type, "application/json") &&
                     flavor && absl::AsciiStrToLower(*flavor) == "wendax" &&
                     document.is_object() && document.contains("project");

  auto const attributes = detector->Detect().GetAttributes();
  FUZZ_CHECK(requests == 1) << requests << " requests";
  if (!taken) {
    FUZZ_CHECK(attributes.find("cloud.provider") == attributes.end())
        << "an answer with status " << status << " was taken";
    detector->Detect();
    FUZZ_CHECK(requests == 2) << "a failed detection was cached";
    return 0;
  }

  auto const provider = attributes.find("cloud.provider");
  FUZZ_CHECK(provider != attributes.end()) << "a good answer was not taken";
  for (auto const& [key, value] : attributes) {
    FUZZ_CHECK(AllowedKeys().count(key) != 0) << "unexpected key " << key;
    auto const* text = opentelemetry::nostd::get_if<std::string>(&value);
    FUZZ_CHECK(text != nullptr) << key << " is not a string";
    FUZZ_CHECK(!text->empty()) << key << " is empty";
    FUZZ_CHECK(!env_is_text || IsValidUtf8(*text))
        << key << " = \"" << Escaped(*text) << "\"";
  }
  FUZZ_CHECK(opentelemetry::nostd::get<std::string>(provider->second) == "wdx");

  auto const again = detector->Detect().GetAttributes();
  FUZZ_CHECK(requests == 1) << "a detected resource was not cached";
  FUZZ_CHECK(again.size() == attributes.size()) << "the cache changed";
  return 0;
}
