// Tests of the per-thread call options: scopes, nesting and threads.
#include "wendax/cloud/internal/grpc_call_options.h"
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <chrono>
#include <string>
#include <thread>
#include <vector>
#include "wendax/cloud/common_options.h"
#include "wendax/cloud/grpc_options.h"

namespace wendax {
namespace cloud {
// Checks that call options follow the innermost scope of the current thread, and that merging
// keeps the preferred settings while filling gaps. The scope tests rely on each scope restoring
// the thread's earlier options, so that no test leaves settings behind for the next one.
WENDAX_CLOUD_INLINE_NAMESPACE_BEGIN
namespace internal {
namespace {

using std::chrono::milliseconds;
using ::testing::ElementsAre;

// An option that MergeGrpcOptions does not name in its list.
struct UnknownOption {
  using Type = int;
};

TEST(GrpcCallOptions, NoScopeMeansEmptyOptions) {
  EXPECT_FALSE(CurrentCallOptions().has<CallTimeoutOption>());
}

TEST(GrpcCallOptions, ScopesNestAndRestore) {
  {
    ScopedCallOptions outer(Options{}.set<CallTimeoutOption>(milliseconds(1)));
    EXPECT_EQ(CurrentCallOptions().get<CallTimeoutOption>(), milliseconds(1));
    {
      ScopedCallOptions inner(Options{}.set<EndpointOption>("inner:1"));
      // An inner scope replaces the outer options as a whole; nothing is inherited, so the timeout
      // of 1 ms is hidden until the scope ends.
      EXPECT_FALSE(CurrentCallOptions().has<CallTimeoutOption>());
      EXPECT_EQ(CurrentCallOptions().get<EndpointOption>(), "inner:1");
    }
    EXPECT_EQ(CurrentCallOptions().get<CallTimeoutOption>(), milliseconds(1));
    EXPECT_FALSE(CurrentCallOptions().has<EndpointOption>());
  }
  EXPECT_FALSE(CurrentCallOptions().has<CallTimeoutOption>());
}

TEST(GrpcCallOptions, ScopeIsPerThread) {
  ScopedCallOptions scope(Options{}.set<CallTimeoutOption>(milliseconds(7)));
  // Starts as true so that the check fails unless the other thread really ran and stored false.
  bool other_thread_saw_it = true;
  std::thread t([&] {
    other_thread_saw_it = CurrentCallOptions().has<CallTimeoutOption>();
  });
  // Joining first makes the other thread's write visible here without a lock.
  t.join();
  EXPECT_FALSE(other_thread_saw_it);
  EXPECT_EQ(CurrentCallOptions().get<CallTimeoutOption>(), milliseconds(7));
}

TEST(GrpcCallOptions, MergePrefersTheFirstAndFillsTheRest) {
  auto credentials = grpc::InsecureChannelCredentials();
  auto const merged = MergeGrpcOptions(
      Options{}.set<CallTimeoutOption>(milliseconds(5)).set<UnknownOption>(1),
      Options{}
          .set<CallTimeoutOption>(milliseconds(30000))
          .set<EndpointOption>("host:1")
          .set<GrpcCredentialOption>(credentials)
          .set<UserAgentProductsOption>({"app/1"})
          .set<OpenTelemetryTracingOption>(true)
          .set<UnknownOption>(2));
  // Both sides set the timeout; 5 ms from the first argument beats 30000 ms from the second.
  EXPECT_EQ(merged.get<CallTimeoutOption>(), milliseconds(5));
  EXPECT_EQ(merged.get<EndpointOption>(), "host:1");
  EXPECT_EQ(merged.get<GrpcCredentialOption>(), credentials);
  EXPECT_THAT(merged.get<UserAgentProductsOption>(), ElementsAre("app/1"));
  EXPECT_TRUE(merged.get<OpenTelemetryTracingOption>());
  // Options outside the list stay in the result when the first argument holds them.
  EXPECT_EQ(merged.get<UnknownOption>(), 1);
}

// An option that neither side has stays absent, rather than being stored with a default value that
// would later look like a caller's choice.
TEST(GrpcCallOptions, MergeOfEmptyOptionsIsEmpty) {
  auto const merged = MergeGrpcOptions(Options{}, Options{});
  EXPECT_FALSE(merged.has<CallTimeoutOption>());
  EXPECT_FALSE(merged.has<EndpointOption>());
  EXPECT_FALSE(merged.has<GrpcCredentialOption>());
}

}  // namespace
}  // namespace internal
WENDAX_CLOUD_INLINE_NAMESPACE_END
}  // namespace cloud
}  // namespace wendax
