// The metadata server's access token, and the error that says none was found.
#include "wendax/cloud/internal/metadata_token_source.h"
#include <utility>
#include "absl/strings/str_cat.h"
#include "wendax/cloud/internal/rest_context.h"
#include "wendax/cloud/internal/rest_request.h"
#include "wendax/cloud/internal/token_response.h"

namespace wendax {
namespace cloud {
WENDAX_CLOUD_INLINE_NAMESPACE_BEGIN
namespace internal {
namespace {

class MetadataTokenSource : public TokenSource {
 public:
  MetadataTokenSource(std::string const& base_url,
                      std::shared_ptr<rest_internal::RestClient> client,
                      SystemClock clock)
      : url_(absl::StrCat(base_url, kMetadataTokenPath)),
        client_(std::move(client)),
        clock_(std::move(clock)),
        request_(rest_internal::RestRequest(url_).AddHeader("metadata-flavor",
                                                            "Wendax")) {}

  StatusOr<AccessToken> Fetch(std::chrono::system_clock::time_point deadline,
                              CancelledFn const& cancelled) override {
    auto const now = clock_();
    // The metadata server serves only its own host: a proxy would receive the
    // request instead.
    auto options =
        TokenRequestOptions(deadline, now, /*no_proxy=*/true, cancelled);
    if (!options) return std::move(options).status();
    rest_internal::RestContext context(*std::move(options));
    auto token = ReadTokenResponse(client_->Get(context, request_), url_, now);
    if (token || token.status().code() == StatusCode::kCancelled) return token;
    return Status(
        token.status().code(),
        absl::StrCat(
            "no credentials found: WENDAX_APPLICATION_CREDENTIALS is not set "
            "and the metadata server gave no access token (",
            token.status().message(),
            "). Set WENDAX_APPLICATION_CREDENTIALS to a service-account key "
            "file, run on the platform, give the connection credentials of "
            "your choice, or set WENDAX_PLAINTEXT=1 for a local emulator"));
  }

 private:
  std::string url_;
  std::shared_ptr<rest_internal::RestClient> client_;
  SystemClock clock_;
  rest_internal::RestRequest request_;
};

}  // namespace

std::unique_ptr<TokenSource> MakeMetadataTokenSource(
    std::string base_url, std::shared_ptr<rest_internal::RestClient> client,
    SystemClock clock) {
  return std::make_unique<MetadataTokenSource>(base_url, std::move(client),
                                               std::move(clock));
}

}  // namespace internal
WENDAX_CLOUD_INLINE_NAMESPACE_END
}  // namespace cloud
}  // namespace wendax
