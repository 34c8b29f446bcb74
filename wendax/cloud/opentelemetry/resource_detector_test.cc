#include "wendax/cloud/opentelemetry/resource_detector.h"
#include <gmock/gmock.h>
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

// A server that is always unavailable keeps the detector retrying until its
// 10-second window closes. The back-off doubles from 1 s up to 5 s, so the
// attempts start at about 0, 1, 3 and 7 seconds and the loop ends after the
// sleep that crosses the 10-second mark.
TEST(MakeResourceDetector, TheRetryWindowEndsTheLoop) {
  auto reply = GoodMetadataReply("");
  reply.status = 503;
  MetadataServer server(reply);
  ScopedEnvironment host("WENDAX_METADATA_HOST", server.host());
  ScopedEnvironment scheme("WENDAX_METADATA_SCHEME", std::nullopt);

  ScopedLog log;
  auto detector = MakeResourceDetector();
  EXPECT_THAT(detector->Detect().GetAttributes(), IsEmpty());
  EXPECT_THAT(server.requests(), AllOf(Ge(3), Le(5)));
  EXPECT_THAT(log.ExtractRecords(),
              ElementsAre(Field(&LogRecord::message, HasSubstr("exhausted"))));
}

}  // namespace
}  // namespace otel
WENDAX_CLOUD_INLINE_NAMESPACE_END
}  // namespace cloud
}  // namespace wendax
