// The access token of the platform's metadata server: the default service
// account of the instance the program runs on.
#ifndef WENDAX_CLOUD_INTERNAL_METADATA_TOKEN_SOURCE_H_
#define WENDAX_CLOUD_INTERNAL_METADATA_TOKEN_SOURCE_H_

#include <memory>
#include <string>
#include "wendax/cloud/internal/access_token.h"
#include "wendax/cloud/internal/rest_client.h"
#include "wendax/cloud/version.h"

namespace wendax {
namespace cloud {
WENDAX_CLOUD_INLINE_NAMESPACE_BEGIN
namespace internal {

// The path of the token below the metadata server's address.
inline constexpr char kMetadataTokenPath[] =
    "/computeMetadata/v1/instance/service-accounts/default/token";

// Asks the metadata server at `base_url` ("scheme://host[:port]", as
// `WvmMetadataBaseUrl()` gives it) as the resource detector does (its
// header, no proxy), one attempt bounded by the call's deadline, on each
// Fetch. Its failures say that no credentials were found and how to provide
// them.
std::unique_ptr<TokenSource> MakeMetadataTokenSource(
    std::string base_url, std::shared_ptr<rest_internal::RestClient> client,
    SystemClock clock = std::chrono::system_clock::now);

}  // namespace internal
WENDAX_CLOUD_INLINE_NAMESPACE_END
}  // namespace cloud
}  // namespace wendax

#endif  // WENDAX_CLOUD_INTERNAL_METADATA_TOKEN_SOURCE_H_
