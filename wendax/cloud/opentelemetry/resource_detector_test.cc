// Tests of the public resource detector against a metadata server on loopback.
#include "wendax/cloud/opentelemetry/resource_detector.h"
#include <gmock/gmock.h>
#include <chrono>
#include <optional>
#include "wendax/cloud/opentelemetry/internal/metadata_server_test_util.h"
#include "wendax/cloud/testing_util/scoped_environment.h"
#include "wendax/cloud/testing_util/scoped_log.h"

namespace wendax {
namespace cloud {
WENDAX_CLOUD_INLINE_NAMESPACE_BEGIN
namespace otel {
namespace {

using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::Field;
using ::testing::Ge;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Le;
using ::wendax::cloud::otel_internal::GoodMetadataReply;
using ::wendax::cloud::otel_internal::MetadataServer;
using ::wendax::cloud::testing_util::ScopedEnvironment;
using ::wendax::cloud::testing_util::ScopedLog;

// Milliseconds since `start`, as a number that a failed check prints.
long MillisecondsSince(std::chrono::steady_clock::time_point start) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::steady_clock::now() - start)
          .count());
}

// A server that is always unavailable keeps the detector retrying until its
// 10-second window closes. The back-off doubles from 1 s up to 5 s, so the
// attempts start at about 0, 1, 3 and 7 seconds; the sleep after the last
// one is cut to end with the window.
TEST(MakeResourceDetector, TheRetryWindowEndsTheLoop) {
  auto reply = GoodMetadataReply("");
  reply.status = 503;
  MetadataServer server(reply);
  ScopedEnvironment host("WENDAX_METADATA_HOST", server.host());
  ScopedEnvironment scheme("WENDAX_METADATA_SCHEME", std::nullopt);

  ScopedLog log;
  auto detector = MakeResourceDetector();
  auto const start = std::chrono::steady_clock::now();
  EXPECT_THAT(detector->Detect().GetAttributes(), IsEmpty());
  // The slack beyond the window only absorbs a loaded machine.
  EXPECT_LT(MillisecondsSince(start), 12000);
  EXPECT_THAT(server.requests(), AllOf(Ge(3), Le(5)));
  EXPECT_THAT(log.ExtractRecords(),
              ElementsAre(Field(&LogRecord::message, HasSubstr("exhausted"))));
}

// Off the platform the metadata host name does not resolve: detection gives
// up at once instead of retrying for its whole window.
TEST(MakeResourceDetector, GivesUpAtOnceOffThePlatform) {
  // The .invalid domain never resolves.
  ScopedEnvironment host("WENDAX_METADATA_HOST", "metadata.invalid");
  ScopedEnvironment scheme("WENDAX_METADATA_SCHEME", std::nullopt);

  ScopedLog log;
  auto detector = MakeResourceDetector();
  auto const start = std::chrono::steady_clock::now();
  EXPECT_THAT(detector->Detect().GetAttributes(), IsEmpty());
  // Typically a few milliseconds: one failed name lookup. The bound leaves
  // room for a slow resolver yet is far below the 10-second window.
  EXPECT_LT(MillisecondsSince(start), 5000);
  EXPECT_THAT(
      log.ExtractRecords(),
      ElementsAre(Field(&LogRecord::message, HasSubstr("Permanent error"))));
}

}  // namespace
}  // namespace otel
WENDAX_CLOUD_INLINE_NAMESPACE_END
}  // namespace cloud
}  // namespace wendax
