// Tests of the channel helpers: defaults, the caller's settings and the user
// agent.
#include "wendax/cloud/internal/grpc_channel.h"
#include <gmock/gmock.h>
#include <grpc/grpc.h>
#include <grpcpp/security/credentials.h>
#include <gtest/gtest.h>
#include <chrono>
#include <string>
#include <vector>
#include "wendax/cloud/common_options.h"
#include "wendax/cloud/grpc_options.h"

namespace wendax {
namespace cloud {
// Exercises the channel helpers without a server: option defaults, the user agent text, the
// arguments handed to gRPC, lazy connection and the per-call deadline. Tables of cases name each
// row through SCOPED_TRACE, so a failure shows which row broke. Channel arguments are read back
// through gRPC's C structure.
WENDAX_CLOUD_INLINE_NAMESPACE_BEGIN
namespace internal {
namespace {

using std::chrono::milliseconds;
using ::testing::Optional;
using ::testing::StartsWith;

TEST(GrpcChannel, PopulateFillsEndpointAndTimeout) {
  auto const options = PopulateGrpcOptions(Options{}, "default.host:443");
  EXPECT_EQ(options.get<EndpointOption>(), "default.host:443");
  EXPECT_EQ(options.get<CallTimeoutOption>(), DefaultGrpcCallTimeout());
  EXPECT_EQ(DefaultGrpcCallTimeout(), std::chrono::seconds(30));
  // Credentials are left out on purpose, since their absence is what makes MakeGrpcChannel choose
  // TLS.
  EXPECT_FALSE(options.has<GrpcCredentialOption>());
}

TEST(GrpcChannel, PopulateKeepsTheCallersSettings) {
  auto credentials = grpc::InsecureChannelCredentials();
  auto const options =
      PopulateGrpcOptions(Options{}
                              .set<EndpointOption>("localhost:1")
                              .set<CallTimeoutOption>(milliseconds(250))
                              .set<GrpcCredentialOption>(credentials),
                          "default.host:443");
  EXPECT_EQ(options.get<EndpointOption>(), "localhost:1");
  EXPECT_EQ(options.get<CallTimeoutOption>(), milliseconds(250));
  EXPECT_EQ(options.get<GrpcCredentialOption>(), credentials);
}

TEST(GrpcChannel, UserAgent) {
  struct Case {
    std::string name;
    std::vector<std::string> products;
    std::string expected;
  };
  // The expected texts spell out the library version, which the code builds from the version
  // macros, so they must change together with those macros.
  std::vector<Case> const cases = {
      {"none", {}, "wendax-cloud-cpp/3.13"},
      {"one", {"app/1.0"}, "app/1.0 wendax-cloud-cpp/3.13"},
      {"two", {"app/1.0", "tool/2"}, "app/1.0 tool/2 wendax-cloud-cpp/3.13"},
      {"empty product skipped",
       {"", "app/1.0"},
       "app/1.0 wendax-cloud-cpp/3.13"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    auto options = Options{};
    // Leaves the option unset for the first row, so that it covers an absent option and not merely
    // an empty list.
    if (!c.products.empty()) options.set<UserAgentProductsOption>(c.products);
    EXPECT_EQ(GrpcUserAgent(options), c.expected);
  }
}

// Searches the arguments for a string entry with this key and returns a copy, or nullopt when
// there is none. The C structure points into args, which must stay alive during the search.
std::optional<std::string> StringArgument(grpc::ChannelArguments const& args,
                                          std::string const& key) {
  auto const c_args = args.c_channel_args();
  for (std::size_t i = 0; i != c_args.num_args; ++i) {
    auto const& arg = c_args.args[i];
    // The value is a union, so the type has to be checked before the string member is read.
    if (key == arg.key && arg.type == GRPC_ARG_STRING) {
      return std::string(arg.value.string);
    }
  }
  return std::nullopt;
}

TEST(GrpcChannel, ChannelArgumentsCarryTheUserAgent) {
  auto const args = MakeGrpcChannelArguments(
      Options{}.set<UserAgentProductsOption>({"app/1.0"}));
  // The trailing space in the expected prefix shows that another token, gRPC's own, follows the
  // library's.
  EXPECT_THAT(StringArgument(args, GRPC_ARG_PRIMARY_USER_AGENT_STRING),
              Optional(StartsWith("app/1.0 wendax-cloud-cpp/3.13 ")));
}

// The null entry takes the TLS fallback and the other passes explicit credentials, so both
// branches of MakeGrpcChannel are covered.
TEST(GrpcChannel, ChannelIsCreatedWithoutConnecting) {
  // Nothing listens on this address; creating the channel must neither block
  // nor try to connect.
  for (auto const& credentials : {std::shared_ptr<grpc::ChannelCredentials>{},
                                  grpc::InsecureChannelCredentials()}) {
    SCOPED_TRACE(credentials ? "insecure" : "default TLS");
    auto options = Options{}.set<EndpointOption>("127.0.0.1:1");
    if (credentials) options.set<GrpcCredentialOption>(credentials);
    auto channel = MakeGrpcChannel(options);
    ASSERT_NE(channel, nullptr);
    // Passing true would itself start a connection and spoil the check; an idle state shows that
    // creation started none.
    EXPECT_EQ(channel->GetState(/*try_to_connect=*/false), GRPC_CHANNEL_IDLE);
  }
}

TEST(GrpcChannel, ContextDeadlineFollowsTheTimeout) {
  struct Case {
    std::string name;
    Options options;
    milliseconds expected;
  };
  std::vector<Case> const cases = {
      {"absent", Options{}, DefaultGrpcCallTimeout()},
      {"set", Options{}.set<CallTimeoutOption>(milliseconds(1500)),
       milliseconds(1500)},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    grpc::ClientContext context;
    // The clock is read on both sides of the call because the exact moment used inside is unknown.
    // With a 1500 ms timeout the deadline must lie between before + 1500 ms and after + 1500 ms.
    auto const before = std::chrono::system_clock::now();
    ConfigureGrpcContext(context, c.options);
    auto const after = std::chrono::system_clock::now();
    EXPECT_GE(context.deadline(), before + c.expected);
    EXPECT_LE(context.deadline(), after + c.expected);
  }
}

}  // namespace
}  // namespace internal
WENDAX_CLOUD_INLINE_NAMESPACE_END
}  // namespace cloud
}  // namespace wendax
