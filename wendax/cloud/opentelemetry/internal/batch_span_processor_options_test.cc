// Tests of the batch span processor's settings from the OTEL_BSP_* variables.
#include "wendax/cloud/opentelemetry/internal/batch_span_processor_options.h"
#include <gmock/gmock.h>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>
#include "wendax/cloud/testing_util/scoped_environment.h"
#include "wendax/cloud/testing_util/scoped_log.h"

namespace wendax {
namespace cloud {
// Drives the four OTEL_BSP_* readers and the options builder through scoped environment variables,
// then compares the values returned and the warnings logged. The first test feeds one text to the
// four variables at once and gathers the results with Read(); the other two go through
// MakeBatchSpanProcessorOptions(), where span counts meet their limits. Where warnings are
// checked, the log capture must exist before the code under test runs, and the records are matched
// in order and number, so a repeated warning fails the case.
WENDAX_CLOUD_INLINE_NAMESPACE_BEGIN
namespace otel_internal {
namespace {

using std::chrono::milliseconds;
using ::testing::AllOf;
using ::testing::ElementsAreArray;
using ::testing::Field;
using ::testing::HasSubstr;
using ::testing::Matcher;
using ::testing::Not;
using ::testing::StartsWith;
using ::wendax::cloud::testing_util::ScopedEnvironment;
using ::wendax::cloud::testing_util::ScopedLog;

// The results of the four readers side by side, so that one comparison covers them and a failure
// prints the whole set. The span counts are as the readers return them, before any cut to the
// queue limit.
struct Values {
  std::size_t max_queue_size;
  milliseconds schedule_delay;
  milliseconds export_timeout;
  std::size_t max_export_batch_size;
  bool operator==(Values const& other) const {
    return max_queue_size == other.max_queue_size &&
           schedule_delay == other.schedule_delay &&
           export_timeout == other.export_timeout &&
           max_export_batch_size == other.max_export_batch_size;
  }
};

std::ostream& operator<<(std::ostream& os, Values const& v) {
  return os << "{" << v.max_queue_size << ", " << v.schedule_delay.count()
            << "ms, " << v.export_timeout.count() << "ms, "
            << v.max_export_batch_size << "}";
}

// A braced initializer list is evaluated from left to right, so warnings come out in the order
// queue size, delay, timeout, batch size. kNames below has the same order, which the ordered match
// of the log records depends on.
Values Read() {
  return Values{GetMaxQueueSizeFromEnv(), GetScheduleDelayFromEnv(),
                GetExportTimeoutFromEnv(), GetMaxExportBatchSizeFromEnv()};
}

// Expected both for unset variables and for refused values; only the log tells the two apart.
Values const kDefaults{2048, milliseconds(5000), milliseconds(30000), 512};

// Every value set but refused gets one warning per variable, naming it and
// showing the value escaped; durations are cut to one day.
TEST(BatchSpanProcessorOptions, ReadsTheEnvironment) {
  auto const kDay = milliseconds(86400000);
  // One text goes into the four variables. 86400001 shows how the two kinds differ: the durations
  // are cut to 86400000 with a warning, while the counts come back as 86400001 in silence.
  struct Case {
    std::optional<std::string> value;
    Values expected;
    // The text of each variable's warning after "NAME="; none when empty.
    std::string warning;
  } const cases[] = {
      {std::nullopt, kDefaults, ""},
      {"100", {100, milliseconds(100), milliseconds(100), 100}, ""},
      {"86400000", {86400000, kDay, kDay, 86400000}, ""},
      {"86400001", {86400001, kDay, kDay, 86400001}, "86400001 is above"},
      {"4294967295",
       {4294967295u, kDay, kDay, 4294967295u},
       "4294967295 is above"},
      {"", kDefaults, "\"\" is ignored"},
      {"0", kDefaults, "\"0\" is ignored"},
      {"-1", kDefaults, "\"-1\" is ignored"},
      {"abc", kDefaults, "\"abc\" is ignored"},
      {"1e3", kDefaults, "\"1e3\" is ignored"},
      {"0x10", kDefaults, "\"0x10\" is ignored"},
      {"+5", kDefaults, "\"+5\" is ignored"},
      {"12x", kDefaults, "\"12x\" is ignored"},
      {" 7 ", kDefaults, "\" 7 \" is ignored"},
      {"1.5", kDefaults, "\"1.5\" is ignored"},
      {"4294967296", kDefaults, "\"4294967296\" is ignored"},
      {"99999999999999999999", kDefaults, "is ignored"},
      {"5\n[Error] forged\x1b[0m", kDefaults,
       R"("5\n[Error] forged\x1b[0m" is ignored)"},
  };
  char const* const kNames[] = {
      "OTEL_BSP_MAX_QUEUE_SIZE", "OTEL_BSP_SCHEDULE_DELAY",
      "OTEL_BSP_EXPORT_TIMEOUT", "OTEL_BSP_MAX_EXPORT_BATCH_SIZE"};
  for (auto const& c : cases) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    ScopedEnvironment queue(kNames[0], c.value);
    ScopedEnvironment delay(kNames[1], c.value);
    ScopedEnvironment timeout(kNames[2], c.value);
    ScopedEnvironment batch(kNames[3], c.value);
    ScopedLog log;
    EXPECT_EQ(Read(), c.expected);
    std::vector<Matcher<LogRecord>> warnings;
    for (auto const* name : kNames) {
      // Span counts are cut later, by MakeBatchSpanProcessorOptions().
      bool const count = std::string(name).find("SIZE") != std::string::npos;
      // For "abc" the loop collects four expected warnings; for "86400001" it skips the two SIZE
      // names and collects two; for the unset case it collects none.
      if (c.warning.empty() ||
          (count && c.warning.find("is above") != std::string::npos)) {
        continue;
      }
      // The two Not matchers check that a line break or an escape character in the value does not
      // reach the log raw, where it could look like a separate record.
      warnings.push_back(AllOf(
          Field(&LogRecord::severity, Severity::kWarning),
          Field(&LogRecord::message,
                AllOf(StartsWith(std::string(name) + "="), HasSubstr(c.warning),
                      Not(HasSubstr("\n")), Not(HasSubstr("\x1b"))))));
    }
    EXPECT_THAT(log.ExtractRecords(), ElementsAreArray(warnings));
  }
}

TEST(BatchSpanProcessorOptions, MakesTheProcessorOptions) {
  // The variables must stay set until the end of the test, because ExportTimeout() reads
  // OTEL_BSP_EXPORT_TIMEOUT again where the options type has no timeout.
  ScopedEnvironment queue("OTEL_BSP_MAX_QUEUE_SIZE", "3000");
  ScopedEnvironment delay("OTEL_BSP_SCHEDULE_DELAY", "250");
  ScopedEnvironment timeout("OTEL_BSP_EXPORT_TIMEOUT", "700");
  // A refused batch size becomes 512, which is below the queue of 3000 and so is not cut.
  ScopedEnvironment batch("OTEL_BSP_MAX_EXPORT_BATCH_SIZE", "bad");
  EXPECT_EQ(Read(), (Values{3000, milliseconds(250), milliseconds(700), 512}));
  auto const options = MakeBatchSpanProcessorOptions();
  EXPECT_EQ(options.max_queue_size, 3000);
  EXPECT_EQ(options.schedule_delay_millis, milliseconds(250));
  EXPECT_EQ(options.max_export_batch_size, 512);
  EXPECT_EQ(ExportTimeout(options), milliseconds(700));
}

// The queue is allocated up front: a size far above any real need would
// fail at once, so sizes are cut to a sane limit, and a batch can hold no
// more than the queue. Each cut value gets one warning.
TEST(BatchSpanProcessorOptions, CapsSpanCountsWithOneWarningEach) {
  // The batch limit is the queue size after its own cut. With both variables at 4294967295 the
  // queue becomes 1000000, and the batch is then cut to that 1000000; with the queue unset, a
  // batch of 4096 is cut to the default 2048.
  struct Case {
    std::string name;
    std::optional<std::string> queue;
    std::optional<std::string> batch;
    std::size_t expected_queue;
    std::size_t expected_batch;
    std::vector<std::string> warnings;
  } const cases[] = {
      {"at the limit", "1000000", "1000000", 1000000, 1000000, {}},
      {"largest 32-bit queue",
       "4294967295",
       std::nullopt,
       1000000,
       512,
       {"OTEL_BSP_MAX_QUEUE_SIZE=4294967295 is above the limit (1000000 "
        "spans); using 1000000"}},
      {"batch above the queue",
       "100",
       "500",
       100,
       100,
       {"OTEL_BSP_MAX_EXPORT_BATCH_SIZE=500 is above the maximum queue size "
        "(100 spans); using 100"}},
      {"batch above the default queue",
       std::nullopt,
       "4096",
       2048,
       2048,
       {"OTEL_BSP_MAX_EXPORT_BATCH_SIZE=4096"}},
      {"both too large",
       "4294967295",
       "4294967295",
       1000000,
       1000000,
       {"OTEL_BSP_MAX_QUEUE_SIZE=4294967295",
        "OTEL_BSP_MAX_EXPORT_BATCH_SIZE=4294967295"}},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnvironment queue("OTEL_BSP_MAX_QUEUE_SIZE", c.queue);
    ScopedEnvironment batch("OTEL_BSP_MAX_EXPORT_BATCH_SIZE", c.batch);
    ScopedLog log;
    auto const options = MakeBatchSpanProcessorOptions();
    EXPECT_EQ(options.max_queue_size, c.expected_queue);
    EXPECT_EQ(options.max_export_batch_size, c.expected_batch);
    std::vector<Matcher<LogRecord>> warnings;
    for (auto const& w : c.warnings) {
      warnings.push_back(AllOf(Field(&LogRecord::severity, Severity::kWarning),
                               Field(&LogRecord::message, HasSubstr(w))));
    }
    EXPECT_THAT(log.ExtractRecords(), ElementsAreArray(warnings));
  }
}

}  // namespace
}  // namespace otel_internal
WENDAX_CLOUD_INLINE_NAMESPACE_END
}  // namespace cloud
}  // namespace wendax
