// Detects the platform's hosting product (cluster hosting, serverless
// handlers and containers, web hosting or virtual machines) by asking the
// metadata server and reading the variables the products set, and describes
// it as OpenTelemetry resource attributes. This header holds the factory that
// lets callers (and tests) choose the REST client, policies and options.
#ifndef WENDAX_CLOUD_OPENTELEMETRY_INTERNAL_RESOURCE_DETECTOR_IMPL_H_
#define WENDAX_CLOUD_OPENTELEMETRY_INTERNAL_RESOURCE_DETECTOR_IMPL_H_

#include <functional>
#include <memory>
#include "opentelemetry/sdk/resource/resource_detector.h"
#include "wendax/cloud/backoff_policy.h"
#include "wendax/cloud/internal/rest_client.h"
#include "wendax/cloud/internal/retry_policy_impl.h"
#include "wendax/cloud/options.h"
#include "wendax/cloud/status.h"
#include "wendax/cloud/version.h"

namespace wendax {
namespace cloud {
WENDAX_CLOUD_INLINE_NAMESPACE_BEGIN
namespace otel_internal {

// Classifies metadata query failures: only INTERNAL and UNAVAILABLE are worth
// another attempt, except a metadata host name that does not resolve, which
// means the process does not run on the platform.
struct StatusTraits {
  static bool IsPermanentFailure(Status const& status);
};

// Makes the HTTP client used for one detection.
using RestClientFactory =
    std::function<std::unique_ptr<rest_internal::RestClient>(Options const&)>;

// A detector that owns the given client factory, policies (cloned for each
// detection) and options, of which `otel::MetadataHostOption` chooses the
// metadata server. Makes no network call; `Detect()` does.
std::unique_ptr<opentelemetry::sdk::resource::ResourceDetector>
MakeResourceDetector(
    RestClientFactory client_factory,
    std::unique_ptr<internal::TraitBasedRetryPolicy<StatusTraits>> retry_policy,
    std::unique_ptr<BackoffPolicy> backoff_policy, Options options);

}  // namespace otel_internal
WENDAX_CLOUD_INLINE_NAMESPACE_END
}  // namespace cloud
}  // namespace wendax

#endif  // WENDAX_CLOUD_OPENTELEMETRY_INTERNAL_RESOURCE_DETECTOR_IMPL_H_
