// The credentials objects, the default chain and the channel and call
// set-up that applies them.
#include "wendax/cloud/internal/credentials_impl.h"
#include <fcntl.h>
#include <grpcpp/create_channel.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <utility>
#include "absl/strings/ascii.h"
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
#include "wendax/cloud/log.h"

namespace wendax {
namespace cloud {
WENDAX_CLOUD_INLINE_NAMESPACE_BEGIN

Credentials::~Credentials() = default;

namespace internal {
namespace {

// Key files are a few kilobytes, certificate bundles a few hundred.
constexpr std::size_t kMaxKeyFileBytes = 64 * 1024;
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

// What tells one version of a file from the next: a replaced file has
// another inode, an edited one another size or modification time.
struct FileVersion {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = -1;
  std::int64_t mtime_ns = -1;

  static FileVersion Of(struct stat const& st) {
    return FileVersion{
        st.st_dev, st.st_ino, st.st_size,
        static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 +
            st.st_mtim.tv_nsec};
  }
  bool operator==(FileVersion const& o) const {
    return device == o.device && inode == o.inode && size == o.size &&
           mtime_ns == o.mtime_ns;
  }
  bool operator!=(FileVersion const& o) const { return !(*this == o); }
};

// The version of the file at `path` now; a default one when it is missing.
FileVersion CurrentVersion(std::string const& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return FileVersion{};
  return FileVersion::Of(st);
}

// The contents of the regular file at `path`, up to `limit` bytes, and its
// version; the reason as text when it cannot be read. The open never blocks,
// so a FIFO or a device named by mistake is refused instead of waited on.
StatusOr<std::string> ReadFile(std::string const& path, std::size_t limit,
                               FileVersion* version = nullptr) {
  auto error = [](std::string const& what) {
    return Status(StatusCode::kInvalidArgument, what);
  };
  int const fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    return error(std::string("it cannot be opened: ") + std::strerror(errno));
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } const closer{fd};
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    return error(std::string("it cannot be read: ") + std::strerror(errno));
  }
  if (!S_ISREG(st.st_mode)) return error("it is not a regular file");
  if (st.st_size > static_cast<off_t>(limit)) {
    return error(absl::StrCat("it is larger than ", limit, " bytes"));
  }
  if (version != nullptr) *version = FileVersion::Of(st);
  std::string contents;
  char buffer[4096];
  for (;;) {
    auto const n = ::read(fd, buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      return error(std::string("it cannot be read: ") + std::strerror(errno));
    }
    if (n == 0) break;
    contents.append(buffer, static_cast<std::size_t>(n));
    // The file may grow while it is read.
    if (contents.size() > limit) {
      return error(absl::StrCat("it is larger than ", limit, " bytes"));
    }
  }
  return contents;
}

// The description of the key file in messages.
std::string KeyFileSource(std::string const& path) {
  return absl::StrCat("the service account key file ", QuotedPath(path),
                      " (named by WENDAX_APPLICATION_CREDENTIALS)");
}

// The parsed key of the key file at `path`, and the file's version.
StatusOr<ServiceAccountKey> ReadKeyFile(std::string const& path,
                                        FileVersion* version) {
  auto contents = ReadFile(path, kMaxKeyFileBytes, version);
  if (!contents) {
    return Status(StatusCode::kUnauthenticated,
                  absl::StrCat(KeyFileSource(path), " is not usable: ",
                               contents.status().message()));
  }
  return ParseServiceAccountKey(*contents, KeyFileSource(path));
}

// The tokens of a key file that may be replaced while the program runs
// (key rotation): a fetch after the file changed reads it again. A
// replacement that cannot be used keeps the last good key, with one
// warning.
class KeyFileTokenSource : public TokenSource {
 public:
  KeyFileTokenSource(std::string path, ServiceAccountKey key,
                     FileVersion version, RestClientMaker client_factory)
      : path_(std::move(path)),
        client_factory_(std::move(client_factory)),
        seen_(version),
        source_(
            MakeServiceAccountTokenSource(std::move(key), client_factory_())) {}

  StatusOr<AccessToken> Fetch(std::chrono::system_clock::time_point deadline,
                              CancelledFn const& cancelled) override {
    std::unique_lock<std::mutex> lock(mu_);
    auto const current = CurrentVersion(path_);
    if (current != seen_) {
      FileVersion read;
      auto key = ReadKeyFile(path_, &read);
      seen_ = key ? read : current;
      if (key) {
        source_ =
            MakeServiceAccountTokenSource(*std::move(key), client_factory_());
      } else {
        WENDAX_LOG(kWarning) << "The replaced key file is not used; the "
                                "previous key is kept: "
                             << key.status().message();
      }
    }
    auto const source = source_;
    lock.unlock();
    return source->Fetch(deadline, cancelled);
  }

  bool Changed() override {
    std::lock_guard<std::mutex> lock(mu_);
    return CurrentVersion(path_) != seen_;
  }

 private:
  std::string const path_;
  RestClientMaker const client_factory_;
  std::mutex mu_;
  // The version last read, whether it was usable or not.
  FileVersion seen_;
  std::shared_ptr<TokenSource> source_;
};

class InsecureCredentials : public CredentialsImpl {
 public:
  bool insecure() const override { return true; }
  StatusOr<std::string> GetToken(std::chrono::system_clock::time_point,
                                 CancelledFn const&) override {
    return std::string{};
  }
};

class FixedTokenCredentials : public CredentialsImpl {
 public:
  explicit FixedTokenCredentials(std::string token)
      : token_(std::move(token)) {}
  StatusOr<std::string> GetToken(std::chrono::system_clock::time_point,
                                 CancelledFn const&) override {
    return token_;
  }

 private:
  std::string token_;
};

class ErrorCredentials : public CredentialsImpl {
 public:
  explicit ErrorCredentials(Status status) : status_(std::move(status)) {}
  StatusOr<std::string> GetToken(std::chrono::system_clock::time_point,
                                 CancelledFn const&) override {
    return status_;
  }

 private:
  Status status_;
};

class CachedTokenCredentials : public CredentialsImpl {
 public:
  CachedTokenCredentials(std::unique_ptr<TokenSource> source, SystemClock clock)
      : cache_(std::move(source), std::move(clock)) {}
  StatusOr<std::string> GetToken(std::chrono::system_clock::time_point deadline,
                                 CancelledFn const& cancelled) override {
    return cache_.GetToken(deadline, cancelled);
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
    std::string const& metadata_host, RestClientMaker client_factory,
    SystemClock clock) {
  if (!client_factory) client_factory = DefaultRestClient;
  auto const path = GetEnv("WENDAX_APPLICATION_CREDENTIALS");
  if (path && !path->empty()) {
    FileVersion version;
    auto key = ReadKeyFile(*path, &version);
    if (!key) return MakeErrorCredentials(std::move(key).status());
    return MakeTokenSourceCredentials(
        std::make_unique<KeyFileTokenSource>(*path, *std::move(key), version,
                                             std::move(client_factory)),
        std::move(clock));
  }
  // A refused scheme or host fails every call with its reason; the token is
  // never asked of the default server instead.
  auto url = WvmMetadataBaseUrl(metadata_host, "MetadataHostOption");
  if (!url) return MakeErrorCredentials(std::move(url).status());
  return MakeTokenSourceCredentials(
      MakeMetadataTokenSource(*std::move(url), client_factory()),
      std::move(clock));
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

CancelledFn CallCancelled(Options const& options) {
  auto const& canceller = options.get<GrpcCallCancellerOption>();
  if (!canceller) return {};
  return [canceller] { return canceller->cancelled(); };
}

StatusOr<std::string> AuthorizeCall(grpc::ClientContext& context,
                                    Options const& options,
                                    CancelledFn const& cancelled) {
  auto* credentials = CallCredentials(options);
  // A plaintext channel never carries a token.
  if (credentials == nullptr || credentials->insecure()) return std::string{};
  auto token = credentials->GetToken(context.deadline(), cancelled);
  if (!token) {
    // A refused setting, a deadline and a cancellation keep their code; any
    // other failure to get a token means the call is not authenticated.
    auto const& status = token.status();
    auto const code = status.code() == StatusCode::kDeadlineExceeded ||
                              status.code() == StatusCode::kInvalidArgument ||
                              status.code() == StatusCode::kCancelled
                          ? status.code()
                          : StatusCode::kUnauthenticated;
    return Status(code, status.message());
  }
  context.AddMetadata("authorization", "Bearer " + *token);
  return token;
}

namespace {

// gRPC's answer to a call whose metadata is over the limit of the peer.
bool IsMetadataTooLarge(Status const& status) {
  return status.code() == StatusCode::kResourceExhausted &&
         absl::StrContains(absl::AsciiStrToLower(status.message()), "metadata");
}

// A service's message is shown as it is unless it could forge or flood a
// line; never with the token it may echo.
constexpr std::size_t kMaxServiceMessageBytes = 1024;

Status Shown(Status status, std::string const& token) {
  if (status.ok()) return status;
  auto message = Scrubbed(status.message(), {token});
  auto const plain = message.size() <= kMaxServiceMessageBytes &&
                     std::all_of(message.begin(), message.end(), [](char c) {
                       // Text in any language is shown as it is;
                       // control characters are not.
                       auto const u = static_cast<unsigned char>(c);
                       return u >= 0x20 && u != 0x7f;
                     });
  if (!plain) message = Quoted(message, kMaxServiceMessageBytes);
  if (message == status.message()) return status;
  return Status(status.code(), std::move(message), status.error_info());
}

}  // namespace

bool OnCallResult(Options const& options, std::string const& token,
                  Status const& status) {
  if (token.empty()) return false;
  if (status.code() != StatusCode::kUnauthenticated &&
      !IsMetadataTooLarge(status)) {
    return false;
  }
  auto* credentials = CallCredentials(options);
  if (credentials == nullptr) return false;
  credentials->Invalidate(token);
  return true;
}

Status AuthorizedCall(grpc::ClientContext& context, Options const& options,
                      Options const& call_options,
                      absl::FunctionRef<Status(grpc::ClientContext&)> rpc) {
  auto const cancelled = CallCancelled(call_options);
  auto attempt = [&](grpc::ClientContext& c, bool* refused) -> Status {
    // A pipeline that shuts down may cancel the call in flight, or the
    // token fetch it waits for.
    auto const registration = RegisterGrpcCall(c, call_options);
    auto token = AuthorizeCall(c, options, cancelled);
    if (!token) return std::move(token).status();
    auto status = rpc(c);
    *refused = OnCallResult(options, *token, status);
    return Shown(std::move(status), *token);
  };
  bool refused = false;
  auto status = attempt(context, &refused);
  if (!refused || std::chrono::system_clock::now() >= context.deadline()) {
    return status;
  }
  grpc::ClientContext again;
  ConfigureGrpcContext(again, call_options);
  again.set_deadline(context.deadline());
  bool refused_again = false;
  return attempt(again, &refused_again);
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
