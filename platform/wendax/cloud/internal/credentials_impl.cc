// The credentials objects, the default chain and the channel and call
// set-up that applies them.
#include "wendax/cloud/internal/credentials_impl.h"
#include <grpcpp/create_channel.h>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <utility>
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "wendax/cloud/common_options.h"
#include "wendax/cloud/credentials_options.h"
#include "wendax/cloud/grpc_options.h"
#include "wendax/cloud/internal/getenv.h"
#include "wendax/cloud/internal/grpc_channel.h"
#include "wendax/cloud/internal/metadata_token_source.h"
#include "wendax/cloud/internal/quoted.h"
#include "wendax/cloud/internal/service_account.h"
#include "wendax/cloud/internal/token_cache.h"
#include "wendax/cloud/internal/wvm_metadata.h"

namespace wendax {
namespace cloud {
WENDAX_CLOUD_INLINE_NAMESPACE_BEGIN

Credentials::~Credentials() = default;

namespace internal {
namespace {

// Key files are a few kilobytes, certificate bundles a few hundred.
constexpr std::size_t kMaxKeyFileBytes = 1024 * 1024;
constexpr std::size_t kMaxRootsFileBytes = 16 * 1024 * 1024;

// Where Linux distributions keep the system's certificate bundle.
constexpr char const* kSystemRootBundles[] = {
    "/etc/ssl/certs/ca-certificates.crt",
    "/etc/pki/tls/certs/ca-bundle.crt",
    "/etc/ssl/cert.pem",
};

// A path as it goes into a message: escaped, and cut when absurdly long.
std::string QuotedPath(std::string const& value) {
  return internal::Quoted(value, 256);
}

// The contents of the file at `path`, up to `limit` bytes; the reason as
// text when it cannot be read.
StatusOr<std::string> ReadFile(std::string const& path, std::size_t limit) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return Status(StatusCode::kInvalidArgument,
                  std::string("it cannot be opened: ") + std::strerror(errno));
  }
  std::string contents;
  char buffer[4096];
  while (in.read(buffer, sizeof(buffer)) || in.gcount() > 0) {
    contents.append(buffer, static_cast<std::size_t>(in.gcount()));
    if (contents.size() > limit) {
      return Status(StatusCode::kInvalidArgument,
                    absl::StrCat("it is larger than ", limit, " bytes"));
    }
  }
  if (in.bad() || (!in.eof() && in.fail())) {
    return Status(StatusCode::kInvalidArgument, "it cannot be read");
  }
  return contents;
}

class InsecureCredentials : public CredentialsImpl {
 public:
  bool insecure() const override { return true; }
  StatusOr<std::string> GetToken(
      std::chrono::system_clock::time_point) override {
    return std::string{};
  }
};

class FixedTokenCredentials : public CredentialsImpl {
 public:
  explicit FixedTokenCredentials(std::string token)
      : token_(std::move(token)) {}
  StatusOr<std::string> GetToken(
      std::chrono::system_clock::time_point) override {
    return token_;
  }

 private:
  std::string token_;
};

class ErrorCredentials : public CredentialsImpl {
 public:
  explicit ErrorCredentials(Status status) : status_(std::move(status)) {}
  StatusOr<std::string> GetToken(
      std::chrono::system_clock::time_point) override {
    return status_;
  }

 private:
  Status status_;
};

class CachedTokenCredentials : public CredentialsImpl {
 public:
  CachedTokenCredentials(std::unique_ptr<TokenSource> source, SystemClock clock)
      : cache_(std::move(source), std::move(clock)) {}
  StatusOr<std::string> GetToken(
      std::chrono::system_clock::time_point deadline) override {
    return cache_.GetToken(deadline);
  }
  void Invalidate(std::string const& token) override {
    cache_.Invalidate(token);
  }

 private:
  TokenCache cache_;
};

std::shared_ptr<rest_internal::RestClient> DefaultRestClient() {
  return rest_internal::MakeDefaultRestClient(std::string{}, Options{});
}

// The credentials of `options` that apply to calls, or null when the
// channel's own credentials (`GrpcCredentialOption`) decide alone.
CredentialsImpl* CallCredentials(Options const& options) {
  if (options.has<GrpcCredentialOption>()) return nullptr;
  // Every `Credentials` is made by a factory of this file.
  return static_cast<CredentialsImpl*>(options.get<CredentialsOption>().get());
}

}  // namespace

std::shared_ptr<Credentials> MakeTokenSourceCredentials(
    std::unique_ptr<TokenSource> source, SystemClock clock) {
  return std::make_shared<CachedTokenCredentials>(std::move(source),
                                                  std::move(clock));
}

std::shared_ptr<Credentials> MakeErrorCredentials(Status status) {
  return std::make_shared<ErrorCredentials>(std::move(status));
}

std::shared_ptr<Credentials> MakeDefaultCredentials(
    std::string const& metadata_host, RestClientMaker client_factory) {
  if (!client_factory) client_factory = DefaultRestClient;
  auto const path = GetEnv("WENDAX_APPLICATION_CREDENTIALS");
  if (path && !path->empty()) {
    auto const source =
        absl::StrCat("the service account key file ", QuotedPath(*path),
                     " (named by WENDAX_APPLICATION_CREDENTIALS)");
    auto contents = ReadFile(*path, kMaxKeyFileBytes);
    if (!contents) {
      return MakeErrorCredentials(
          Status(StatusCode::kUnauthenticated,
                 absl::StrCat(
                     source, " is not usable: ", contents.status().message())));
    }
    auto key = ParseServiceAccountKey(*contents, source);
    if (!key) return MakeErrorCredentials(std::move(key).status());
    return MakeTokenSourceCredentials(
        MakeServiceAccountTokenSource(*std::move(key), client_factory()));
  }
  // A refused scheme or host fails every call with its reason; the token is
  // never asked of the default server instead.
  auto url = WvmMetadataBaseUrl(metadata_host, "MetadataHostOption");
  if (!url) return MakeErrorCredentials(std::move(url).status());
  return MakeTokenSourceCredentials(
      MakeMetadataTokenSource(*std::move(url), client_factory()));
}

Options PopulateCredentials(Options options) {
  if (options.has<GrpcCredentialOption>() ||
      options.get<CredentialsOption>() != nullptr) {
    return options;
  }
  options.set<CredentialsOption>(MakeDefaultCredentials(std::string{}));
  return options;
}

StatusOr<std::string> ReadTrustedRoots(std::string const& path) {
  auto const source =
      absl::StrCat("the CA certificate file ", QuotedPath(path));
  auto roots = ReadFile(path, kMaxRootsFileBytes);
  if (!roots) {
    return Status(
        StatusCode::kInvalidArgument,
        absl::StrCat(source, " is not usable: ", roots.status().message()));
  }
  if (!absl::StrContains(*roots, "-----BEGIN CERTIFICATE-----")) {
    return Status(StatusCode::kInvalidArgument,
                  absl::StrCat(source, " holds no PEM certificate"));
  }
  // gRPC trusts only the roots it is given, so the system's join the file's.
  for (auto const* bundle : kSystemRootBundles) {
    auto system = ReadFile(bundle, kMaxRootsFileBytes);
    if (!system) continue;
    if (!roots->empty() && roots->back() != '\n') roots->push_back('\n');
    *roots += *system;
    break;
  }
  return roots;
}

StatusOr<std::shared_ptr<grpc::ChannelCredentials>> MakeChannelCredentials(
    Options const& options) {
  if (options.has<GrpcCredentialOption>()) {
    if (auto const& given = options.get<GrpcCredentialOption>()) return given;
  }
  auto const* credentials = CallCredentials(options);
  if (credentials != nullptr && credentials->insecure()) {
    return grpc::InsecureChannelCredentials();
  }
  grpc::SslCredentialsOptions ssl;
  auto const& roots_file = options.get<CaCertFileOption>();
  if (!roots_file.empty()) {
    auto roots = ReadTrustedRoots(roots_file);
    if (!roots) return std::move(roots).status();
    ssl.pem_root_certs = *std::move(roots);
  }
  return grpc::SslCredentials(ssl);
}

StatusOr<std::shared_ptr<grpc::Channel>> MakeAuthorizedChannel(
    Options const& options) {
  auto credentials = MakeChannelCredentials(options);
  if (!credentials) return std::move(credentials).status();
  return grpc::CreateCustomChannel(options.get<EndpointOption>(),
                                   *std::move(credentials),
                                   MakeGrpcChannelArguments(options));
}

StatusOr<std::string> AuthorizeCall(grpc::ClientContext& context,
                                    Options const& options) {
  auto* credentials = CallCredentials(options);
  // A plaintext channel never carries a token.
  if (credentials == nullptr || credentials->insecure()) return std::string{};
  auto token = credentials->GetToken(context.deadline());
  if (!token) {
    // A refused setting keeps its code; any other failure to get a token
    // means the call is not authenticated.
    auto const& status = token.status();
    auto const code = status.code() == StatusCode::kDeadlineExceeded ||
                              status.code() == StatusCode::kInvalidArgument
                          ? status.code()
                          : StatusCode::kUnauthenticated;
    return Status(code, status.message());
  }
  context.AddMetadata("authorization", "Bearer " + *token);
  return token;
}

void OnCallResult(Options const& options, std::string const& token,
                  Status const& status) {
  if (token.empty() || status.code() != StatusCode::kUnauthenticated) return;
  if (auto* credentials = CallCredentials(options)) {
    credentials->Invalidate(token);
  }
}

}  // namespace internal

std::shared_ptr<Credentials> MakeDefaultCredentials() {
  return internal::MakeDefaultCredentials(std::string{});
}

std::shared_ptr<Credentials> MakeServiceAccountCredentials(
    std::string json_key) {
  auto key = internal::ParseServiceAccountKey(
      json_key,
      "the service account key given to MakeServiceAccountCredentials");
  if (!key) return internal::MakeErrorCredentials(std::move(key).status());
  return internal::MakeTokenSourceCredentials(
      internal::MakeServiceAccountTokenSource(*std::move(key),
                                              internal::DefaultRestClient()));
}

std::shared_ptr<Credentials> MakeAccessTokenCredentials(
    std::string access_token) {
  if (!internal::IsValidTokenText(access_token)) {
    return internal::MakeErrorCredentials(
        Status(StatusCode::kUnauthenticated,
               "the access token given to MakeAccessTokenCredentials is empty "
               "or holds characters that a header cannot carry"));
  }
  return std::make_shared<internal::FixedTokenCredentials>(
      std::move(access_token));
}

std::shared_ptr<Credentials> MakeInsecureCredentials() {
  return std::make_shared<internal::InsecureCredentials>();
}

WENDAX_CLOUD_INLINE_NAMESPACE_END
}  // namespace cloud
}  // namespace wendax
