// Exact conversions between Abseil times and protobuf `Timestamp` messages.
#ifndef WENDAX_CLOUD_INTERNAL_TIME_UTILS_H_
#define WENDAX_CLOUD_INTERNAL_TIME_UTILS_H_

#include <google/protobuf/timestamp.pb.h>
#include "absl/time/time.h"
#include "wendax/cloud/version.h"

namespace wendax {
namespace cloud {
WENDAX_CLOUD_INLINE_NAMESPACE_BEGIN
namespace internal {

// The timestamp of `t`: whole seconds since the Unix epoch, rounded toward
// negative infinity, and the remaining nanoseconds in [0, 999999999]. Parts
// of a nanosecond are dropped (rounded down).
google::protobuf::Timestamp ToProtoTimestamp(absl::Time t);

// The time of `t`, without loss.
absl::Time ToAbslTime(google::protobuf::Timestamp const& t);

}  // namespace internal
WENDAX_CLOUD_INLINE_NAMESPACE_END
}  // namespace cloud
}  // namespace wendax

#endif  // WENDAX_CLOUD_INTERNAL_TIME_UTILS_H_
