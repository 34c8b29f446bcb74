// Exact conversions between Abseil times and protobuf timestamps.
#include "wendax/cloud/internal/time_utils.h"

namespace wendax {
namespace cloud {
WENDAX_CLOUD_INLINE_NAMESPACE_BEGIN
namespace internal {

google::protobuf::Timestamp ToProtoTimestamp(absl::Time t) {
  absl::Duration rem;
  auto seconds =
      absl::IDivDuration(t - absl::UnixEpoch(), absl::Seconds(1), &rem);
  // The division truncates toward zero; times before the epoch move their
  // negative remainder into the seconds so that the nanoseconds stay in
  // [0, 1e9) and the seconds are the floor of t.
  if (rem < absl::ZeroDuration()) {
    seconds -= 1;
    rem += absl::Seconds(1);
  }
  google::protobuf::Timestamp ts;
  ts.set_seconds(seconds);
  ts.set_nanos(static_cast<std::int32_t>(absl::ToInt64Nanoseconds(rem)));
  return ts;
}

absl::Time ToAbslTime(google::protobuf::Timestamp const& t) {
  return absl::UnixEpoch() + absl::Seconds(t.seconds()) +
         absl::Nanoseconds(t.nanos());
}

}  // namespace internal
WENDAX_CLOUD_INLINE_NAMESPACE_END
}  // namespace cloud
}  // namespace wendax
