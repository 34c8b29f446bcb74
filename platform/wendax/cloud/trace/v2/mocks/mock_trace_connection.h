// A GoogleMock connection to the tracing service, for tests of code that
// writes spans through a `TraceServiceClient`.
#ifndef WENDAX_CLOUD_TRACE_V2_MOCKS_MOCK_TRACE_CONNECTION_H_
#define WENDAX_CLOUD_TRACE_V2_MOCKS_MOCK_TRACE_CONNECTION_H_

#include <gmock/gmock.h>
#include "wendax/cloud/options.h"
#include "wendax/cloud/status.h"
#include "wendax/cloud/trace/v2/trace_connection.h"
#include "wendax/cloud/version.h"
#include "wendax/devtools/spanvault/v2/tracing.pb.h"

namespace wendax {
namespace cloud {
WENDAX_CLOUD_INLINE_NAMESPACE_BEGIN
namespace trace_v2_mocks {

class MockTraceServiceConnection : public trace_v2::TraceServiceConnection {
 public:
  MOCK_METHOD(Options, options, (), (override));
  MOCK_METHOD(Status, BatchWriteSpans,
              (wendax::devtools::spanvault::v2::BatchWriteSpansRequest const&),
              (override));
};

}  // namespace trace_v2_mocks
WENDAX_CLOUD_INLINE_NAMESPACE_END
}  // namespace cloud
}  // namespace wendax

#endif  // WENDAX_CLOUD_TRACE_V2_MOCKS_MOCK_TRACE_CONNECTION_H_
