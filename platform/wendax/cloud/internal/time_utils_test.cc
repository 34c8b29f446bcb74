// Tests of the conversions between Abseil times and protobuf timestamps.
#include "wendax/cloud/internal/time_utils.h"
#include <gmock/gmock.h>
#include <cstdint>
#include "absl/time/clock.h"

namespace wendax {
namespace cloud {
WENDAX_CLOUD_INLINE_NAMESPACE_BEGIN
namespace internal {
namespace {

google::protobuf::Timestamp MakeTimestamp(std::int64_t seconds,
                                          std::int32_t nanos) {
  google::protobuf::Timestamp ts;
  ts.set_seconds(seconds);
  ts.set_nanos(nanos);
  return ts;
}

TEST(TimeUtilsTest, ExactBothWays) {
  struct Case {
    char const* name;
    absl::Time time;
    std::int64_t seconds;
    std::int32_t nanos;
  } const cases[] = {
      {"epoch", absl::UnixEpoch(), 0, 0},
      {"one nanosecond", absl::UnixEpoch() + absl::Nanoseconds(1), 0, 1},
      {"last nanosecond of a second",
       absl::UnixEpoch() + absl::Nanoseconds(999999999), 0, 999999999},
      {"seconds and nanos", absl::FromUnixNanos(1700000000123456789),
       1700000000, 123456789},
      {"one nanosecond before the epoch",
       absl::UnixEpoch() - absl::Nanoseconds(1), -1, 999999999},
      {"one and a half seconds before the epoch",
       absl::UnixEpoch() - absl::Milliseconds(1500), -2, 500000000},
      {"whole negative second", absl::UnixEpoch() - absl::Seconds(3), -3, 0},
      {"year 1",
       absl::FromCivil(absl::CivilSecond(1, 1, 1, 0, 0, 0),
                       absl::UTCTimeZone()),
       -62135596800, 0},
      {"year 9999, last nanosecond",
       absl::FromCivil(absl::CivilSecond(9999, 12, 31, 23, 59, 59),
                       absl::UTCTimeZone()) +
           absl::Nanoseconds(999999999),
       253402300799, 999999999},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    auto const ts = ToProtoTimestamp(c.time);
    EXPECT_EQ(ts.seconds(), c.seconds);
    EXPECT_EQ(ts.nanos(), c.nanos);
    EXPECT_EQ(ToAbslTime(MakeTimestamp(c.seconds, c.nanos)), c.time);
  }
}

TEST(TimeUtilsTest, FractionsOfNanosecondsRoundDown) {
  // Abseil times are finer than a nanosecond; the timestamp takes the
  // floor, also before the epoch.
  auto const quarter = absl::Nanoseconds(1) / 4;
  auto ts =
      ToProtoTimestamp(absl::UnixEpoch() + absl::Nanoseconds(7) + quarter);
  EXPECT_EQ(ts.seconds(), 0);
  EXPECT_EQ(ts.nanos(), 7);

  ts = ToProtoTimestamp(absl::UnixEpoch() - quarter);
  EXPECT_EQ(ts.seconds(), -1);
  EXPECT_EQ(ts.nanos(), 999999999);
}

TEST(TimeUtilsTest, RoundTripOfNow) {
  auto const now = absl::Now();
  auto const truncated =
      absl::FromUnixNanos(absl::ToUnixNanos(now));  // drops sub-nanoseconds
  auto const ts = ToProtoTimestamp(now);
  EXPECT_GE(ts.nanos(), 0);
  EXPECT_LT(ts.nanos(), 1000000000);
  EXPECT_EQ(ToAbslTime(ts), truncated);
}

}  // namespace
}  // namespace internal
WENDAX_CLOUD_INLINE_NAMESPACE_END
}  // namespace cloud
}  // namespace wendax
