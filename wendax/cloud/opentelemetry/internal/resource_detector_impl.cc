// The resource detector: the hosting product from the environment and the
// metadata server's answer.
#include "wendax/cloud/opentelemetry/internal/resource_detector_impl.h"
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/str_format.h"
#include "opentelemetry/sdk/common/attribute_utils.h"
#include "opentelemetry/sdk/resource/resource.h"
#include "wendax/cloud/internal/getenv.h"
#include "wendax/cloud/internal/make_status.h"
#include "wendax/cloud/internal/opentelemetry.h"
#include "wendax/cloud/internal/rest_context.h"
#include "wendax/cloud/internal/rest_options.h"
#include "wendax/cloud/internal/rest_request.h"
#include "wendax/cloud/internal/rest_response.h"
#include "wendax/cloud/internal/retry_loop_helpers.h"
#include "wendax/cloud/internal/wvm_metadata.h"
#include "wendax/cloud/log.h"
#include "wendax/cloud/opentelemetry/resource_detector_options.h"
#include "wendax/cloud/status_or.h"

namespace wendax {
namespace cloud {
WENDAX_CLOUD_INLINE_NAMESPACE_BEGIN
namespace otel_internal {

bool StatusTraits::IsPermanentFailure(Status const& status) {
  if (rest_internal::IsHostNotResolved(status)) return true;
  return status.code() != StatusCode::kInternal &&
         status.code() != StatusCode::kUnavailable;
}

namespace {

using opentelemetry::sdk::common::AttributeMap;
using opentelemetry::sdk::resource::Resource;

// The metadata server answers with a small document; anything larger is not
// the server we are looking for.
constexpr std::size_t kMaxBodySize = 1024 * 1024;

// An attempt near the end of the retry window still gets this long: a few
// milliseconds would only turn the previous failure into a timeout.
constexpr std::chrono::milliseconds kShortestAttempt = std::chrono::seconds(1);

// The time left in a time-limited retry window, rounded up to whole
// milliseconds (so that a wait of that length reaches the deadline); none for
// policies limited otherwise.
std::optional<std::chrono::milliseconds> TimeLeft(
    internal::TraitBasedRetryPolicy<StatusTraits> const& policy) {
  auto const* timed =
      dynamic_cast<internal::LimitedTimeRetryPolicy<StatusTraits> const*>(
          &policy);
  if (timed == nullptr) return std::nullopt;
  auto const left = std::chrono::ceil<std::chrono::milliseconds>(
      timed->deadline() - std::chrono::system_clock::now());
  return std::max(left, std::chrono::milliseconds(0));
}

// Lowers the transport timeout `TimeoutOption` of `options` to `budget`.
template <typename TimeoutOption>
void CutTimeout(Options& options, std::chrono::milliseconds fallback,
                std::chrono::milliseconds budget) {
  auto timeout = options.get<TimeoutOption>();
  if (timeout.count() <= 0) timeout = fallback;
  options.set<TimeoutOption>(std::min(timeout, budget));
}

// The options of one attempt: the detector's, with the body limit, with no
// proxy, and with the transport timeouts cut to what is left of the retry
// window (but no shorter than kShortestAttempt) so that a silent or slow
// server cannot hold the caller past it. The metadata server serves only its
// own host: a proxy from the environment cannot reach it, and would receive
// the metadata request instead.
Options AttemptOptions(Options options,
                       std::optional<std::chrono::milliseconds> left) {
  options.set<rest_internal::RestNoProxyOption>(true);
  auto const max_body =
      options.get<rest_internal::RestMaxResponseBytesOption>();
  if (max_body == 0 || max_body > kMaxBodySize) {
    options.set<rest_internal::RestMaxResponseBytesOption>(kMaxBodySize);
  }
  if (!left) return options;
  auto const budget = std::max(*left, kShortestAttempt);
  CutTimeout<rest_internal::RestConnectTimeoutOption>(
      options, rest_internal::kDefaultRestConnectTimeout, budget);
  CutTimeout<rest_internal::RestTimeoutOption>(
      options, rest_internal::kDefaultRestTimeout, budget);
  return options;
}

// The decimal form of a floating-point number truncated toward zero. Every
// double at or above 2^53 in magnitude is already an integer, so printing the
// truncated value with no fraction digits renders it exactly, without the
// overflow of a detour through a 64-bit integer. Infinities and NaN have no
// integer form and render as nothing.
std::string TruncatedDecimal(double value) {
  if (!std::isfinite(value)) return {};
  auto const truncated = std::trunc(value);
  // Avoid "-0" for values in (-1, 0).
  if (truncated == 0) return "0";
  return absl::StrFormat("%.0f", truncated);
}

// The text at `keys` below `document`, or "" when a key is missing, an
// intermediate value is not an object, or the value is not a string or a
// number.
std::string LookupPath(nlohmann::json const& document,
                       std::initializer_list<char const*> keys) {
  nlohmann::json const* current = &document;
  for (auto const* key : keys) {
    if (!current->is_object()) return {};
    auto it = current->find(key);
    if (it == current->end()) return {};
    current = &*it;
  }
  switch (current->type()) {
    case nlohmann::json::value_t::string:
      return current->get<std::string>();
    case nlohmann::json::value_t::number_integer:
      return std::to_string(current->get<std::int64_t>());
    case nlohmann::json::value_t::number_unsigned:
      return std::to_string(current->get<std::uint64_t>());
    case nlohmann::json::value_t::number_float:
      return TruncatedDecimal(current->get<double>());
    default:
      return {};
  }
}

// The part after the last "/", or the whole string.
std::string LastSegment(std::string const& value) {
  auto const pos = value.rfind('/');
  if (pos == std::string::npos) return value;
  return value.substr(pos + 1);
}

// The part of a zone before its last "-", or the whole zone.
std::string RegionOfZone(std::string const& zone) {
  auto const pos = zone.rfind('-');
  if (pos == std::string::npos) return zone;
  return zone.substr(0, pos);
}

// Attributes with an empty value carry no information and are left out.
void SetIfNotEmpty(AttributeMap& attributes, char const* key,
                   std::string value) {
  if (value.empty()) return;
  attributes[key] = std::move(value);
}

void SetFromEnv(AttributeMap& attributes, char const* key, char const* name) {
  SetIfNotEmpty(attributes, key, internal::GetEnv(name).value_or(""));
}

bool EnvPresent(char const* name) { return internal::GetEnv(name).has_value(); }

void SetZoneAndRegion(AttributeMap& attributes,
                      nlohmann::json const& document) {
  auto const zone = LastSegment(LookupPath(document, {"instance", "zone"}));
  SetIfNotEmpty(attributes, "cloud.availability_zone", zone);
  SetIfNotEmpty(attributes, "cloud.region", RegionOfZone(zone));
}

void SetServerless(AttributeMap& attributes, nlohmann::json const& document) {
  SetFromEnv(attributes, "faas.name", "K_SERVICE");
  SetFromEnv(attributes, "faas.version", "K_REVISION");
  SetIfNotEmpty(attributes, "faas.instance",
                LookupPath(document, {"instance", "id"}));
}

AttributeMap MakeAttributes(nlohmann::json const& document) {
  AttributeMap attributes;
  attributes["cloud.provider"] = std::string("wdx");
  SetIfNotEmpty(attributes, "cloud.account.id",
                LookupPath(document, {"project", "projectId"}));

  if (EnvPresent("KUBERNETES_SERVICE_HOST")) {
    attributes["cloud.platform"] = std::string("wdx_cluster_hosting");
    SetIfNotEmpty(
        attributes, "k8s.cluster.name",
        LookupPath(document, {"instance", "attributes", "cluster-name"}));
    SetIfNotEmpty(attributes, "host.id",
                  LookupPath(document, {"instance", "id"}));
    // A zone has two hyphens ("area-east1-b"), a region one ("area-east1").
    auto const location = LastSegment(
        LookupPath(document, {"instance", "attributes", "cluster-location"}));
    auto const hyphens = std::count(location.begin(), location.end(), '-');
    if (hyphens == 2) {
      attributes["cloud.availability_zone"] = location;
    } else if (hyphens == 1) {
      attributes["cloud.region"] = location;
    }
    return attributes;
  }
  if (EnvPresent("FUNCTION_TARGET")) {
    attributes["cloud.platform"] = std::string("wdx_serverless_handlers");
    SetServerless(attributes, document);
    return attributes;
  }
  if (EnvPresent("K_CONFIGURATION")) {
    attributes["cloud.platform"] = std::string("wdx_serverless_containers");
    SetServerless(attributes, document);
    return attributes;
  }
  if (EnvPresent("WSH_SERVICE")) {
    attributes["cloud.platform"] = std::string("wdx_web_hosting");
    SetFromEnv(attributes, "faas.name", "WSH_SERVICE");
    SetFromEnv(attributes, "faas.version", "WSH_VERSION");
    SetFromEnv(attributes, "faas.instance", "WSH_INSTANCE");
    SetZoneAndRegion(attributes, document);
    return attributes;
  }
  auto const machine_type = LookupPath(document, {"instance", "machineType"});
  if (!machine_type.empty()) {
    attributes["cloud.platform"] = std::string("wdx_vm_hosting");
    SetIfNotEmpty(attributes, "host.type", LastSegment(machine_type));
    SetIfNotEmpty(attributes, "host.id",
                  LookupPath(document, {"instance", "id"}));
    SetIfNotEmpty(attributes, "host.name",
                  LookupPath(document, {"instance", "name"}));
    SetZoneAndRegion(attributes, document);
  }
  return attributes;
}

// The first value of header `name`, if any. Equal keys of a multimap keep
// their insertion order, so lower_bound finds the first one received.
std::optional<std::string> FirstHeader(
    rest_internal::RestResponseHeaders const& headers,
    std::string const& name) {
  auto it = headers.lower_bound(name);
  if (it == headers.end() || it->first != name) return std::nullopt;
  return it->second;
}

class WdxResourceDetector
    : public opentelemetry::sdk::resource::ResourceDetector {
 public:
  WdxResourceDetector(
      RestClientFactory client_factory,
      std::unique_ptr<internal::TraitBasedRetryPolicy<StatusTraits>>
          retry_policy,
      std::unique_ptr<BackoffPolicy> backoff_policy, Options options)
      : client_factory_(std::move(client_factory)),
        retry_policy_(std::move(retry_policy)),
        backoff_policy_(std::move(backoff_policy)),
        options_(std::move(options)) {
    // A refused scheme or host fails every detection with its reason; the
    // request never goes to the default server instead.
    auto url = internal::WvmMetadataBaseUrl(
        options_.get<otel::MetadataHostOption>(), "MetadataHostOption");
    if (!url) {
      url_status_ = std::move(url).status();
      return;
    }
    metadata_request_.SetPath(*url + "/computeMetadata/v1/")
        .AddHeader("metadata-flavor", "Wendax")
        .AddQueryParameter("recursive", "true");
  }

  Resource Detect() noexcept override {
    if (!attributes_.empty()) return Resource::Create(attributes_, {});
    auto document = QueryMetadataServer();
    if (!document) {
      WENDAX_LOG(kWarning) << "Could not query the metadata server. status="
                           << document.status();
      return Resource::GetEmpty();
    }
    attributes_ = MakeAttributes(*document);
    return Resource::Create(attributes_, {});
  }

 private:
  StatusOr<nlohmann::json> QueryMetadataServer() {
    if (!url_status_.ok()) return url_status_;
    auto client = client_factory_(options_);
    auto retry_policy = retry_policy_->clone();
    auto backoff_policy = backoff_policy_->clone();
    auto sleeper = internal::MakeTracedSleeper(
        options_,
        [](std::chrono::milliseconds delay) {
          if (delay.count() > 0) std::this_thread::sleep_for(delay);
        },
        "Backoff");

    // The request has no side effects, so every failure may be retried
    // within the policy's limits. Neither an attempt nor a back-off sleep
    // may outlast the retry window.
    Status last_status;
    while (!retry_policy->IsExhausted()) {
      rest_internal::RestContext context(
          AttemptOptions(options_, TimeLeft(*retry_policy)));
      auto document = QueryMetadataServerImpl(*client, context);
      if (document) return document;
      last_status = std::move(document).status();
      if (!retry_policy->OnFailure(last_status)) break;
      auto delay = backoff_policy->OnCompletion();
      if (auto const left = TimeLeft(*retry_policy)) {
        delay = std::min(delay, *left);
      }
      sleeper(delay);
    }
    return internal::RetryLoopError(last_status, "QueryMetadataServer",
                                    retry_policy->IsExhausted());
  }

  // One attempt of the metadata query.
  StatusOr<nlohmann::json> QueryMetadataServerImpl(
      rest_internal::RestClient& client, rest_internal::RestContext& context) {
    auto response = client.Get(context, metadata_request_);
    if (!response) return std::move(response).status();
    if (rest_internal::IsHttpError(**response)) {
      return rest_internal::AsStatus(std::move(**response));
    }

    auto const headers = (*response)->Headers();
    auto const content_type = FirstHeader(headers, "content-type");
    auto const flavor = FirstHeader(headers, "metadata-flavor");
    if (!content_type || !absl::StartsWith(*content_type, "application/json") ||
        !flavor || absl::AsciiStrToLower(*flavor) != "wendax") {
      return internal::NotFoundError(
          "response headers do not match expectation.");
    }

    auto body = rest_internal::ReadAll(std::move(**response).ExtractPayload(),
                                       kMaxBodySize);
    if (!body) return std::move(body).status();

    auto document = nlohmann::json::parse(*body, nullptr,
                                          /*allow_exceptions=*/false,
                                          /*ignore_comments=*/false);
    if (!document.is_object() || !document.contains("project")) {
      return internal::UnavailableError(
          "returned payload does not match expectation.");
    }
    return document;
  }

  rest_internal::RestRequest metadata_request_;
  // Why the metadata server's address was refused, if it was.
  Status url_status_;
  RestClientFactory client_factory_;
  std::unique_ptr<internal::TraitBasedRetryPolicy<StatusTraits>> retry_policy_;
  std::unique_ptr<BackoffPolicy> backoff_policy_;
  Options options_;
  AttributeMap attributes_;
};

}  // namespace

std::unique_ptr<opentelemetry::sdk::resource::ResourceDetector>
MakeResourceDetector(
    RestClientFactory client_factory,
    std::unique_ptr<internal::TraitBasedRetryPolicy<StatusTraits>> retry_policy,
    std::unique_ptr<BackoffPolicy> backoff_policy, Options options) {
  return std::make_unique<WdxResourceDetector>(
      std::move(client_factory), std::move(retry_policy),
      std::move(backoff_policy), std::move(options));
}

}  // namespace otel_internal
WENDAX_CLOUD_INLINE_NAMESPACE_END
}  // namespace cloud
}  // namespace wendax
