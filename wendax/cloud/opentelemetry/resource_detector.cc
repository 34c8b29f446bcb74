// The public factory of the resource detector, with its retry and back-off
// bounds.
#include "wendax/cloud/opentelemetry/resource_detector.h"
#include <chrono>
#include <utility>
#include "wendax/cloud/internal/backoff_policy.h"
#include "wendax/cloud/internal/known_variables.h"
#include "wendax/cloud/internal/rest_client.h"
#include "wendax/cloud/internal/retry_policy_impl.h"
#include "wendax/cloud/opentelemetry/internal/connection_options.h"
#include "wendax/cloud/opentelemetry/internal/log_forwarding.h"
#include "wendax/cloud/opentelemetry/internal/resource_detector_impl.h"
#include "wendax/cloud/options.h"

namespace wendax {
namespace cloud {
WENDAX_CLOUD_INLINE_NAMESPACE_BEGIN
namespace otel {

std::unique_ptr<opentelemetry::sdk::resource::ResourceDetector>
MakeResourceDetector(Options options) {
  otel_internal::ForwardLogsToOpenTelemetry();
  internal::WarnAboutUnknownVariablesOnce();
  otel_internal::WarnAboutUnreadOptions(
      options, otel_internal::Factory::kResourceDetector);
  // The request's path is the full URL, so the client needs no endpoint.
  auto client_factory = [](Options const& options) {
    return rest_internal::MakeDefaultRestClient(std::string{}, options);
  };
  auto retry_policy = std::make_unique<
      internal::LimitedTimeRetryPolicy<otel_internal::StatusTraits>>(
      std::chrono::milliseconds(10000));
  auto backoff_policy = std::make_unique<internal::ExponentialBackoffPolicy>(
      std::chrono::milliseconds(0), std::chrono::seconds(1),
      std::chrono::seconds(5), 2.0, 2.0);
  return otel_internal::MakeResourceDetector(
      std::move(client_factory), std::move(retry_policy),
      std::move(backoff_policy), std::move(options));
}

}  // namespace otel
WENDAX_CLOUD_INLINE_NAMESPACE_END
}  // namespace cloud
}  // namespace wendax
