// Tests of the process-wide log sink, its backends and the std::clog switch.
#include "wendax/cloud/log.h"
#include <gmock/gmock.h>
#include <chrono>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>
#include "wendax/cloud/testing_util/scoped_log.h"

namespace wendax {
namespace cloud {
// Checks what reaches the backends, when a message is built at all, and how records are printed.
// The LogTest cases use the process-wide sink, mostly through WENDAX_LOG, so their fixture
// switches the std::clog backend off and puts the minimum severity back afterwards. The
// LogSinkTest cases and the death test make a sink of their own and leave the shared one alone.
// The format cases need no sink and print straight to a string stream.
WENDAX_CLOUD_INLINE_NAMESPACE_BEGIN
namespace {

using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::wendax::cloud::testing_util::ScopedLog;

// Counts how often it is formatted, to show when a log statement builds
// its message.
struct Counted {
  // Not owned: it points to a counter in the test, which must outlive the statement.
  int* calls;
};

std::ostream& operator<<(std::ostream& os, Counted const& c) {
  ++*c.calls;
  return os << "counted";
}

// Keeps copies of the records for later checks. It has no lock, so it fits tests that log to it
// from one thread.
class RecordingBackend : public LogBackend {
 public:
  void Process(LogRecord const& record) override { records.push_back(record); }
  void Flush() override { ++flushes; }

  std::vector<LogRecord> records;
  int flushes = 0;
};

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The environment may have switched on the std::clog backend.
    LogSink::DisableStdClog();
    saved_minimum_ = LogSink::Instance().minimum_severity();
  }
  void TearDown() override {
    // The sink outlives the test, so a minimum left behind would silence statements in later
    // tests.
    LogSink::Instance().set_minimum_severity(saved_minimum_);
  }

 private:
  Severity saved_minimum_ = Severity::kDebug;
};

// Only "1" switches the std::clog printer on. Any other value but "0" is
// refused with one warning, given to the first backend added (a sink with no
// backend reaches no one), the value shown escaped.
TEST(LogSinkTest, ClogSwitch) {
  // "true" and "01" show that the value is compared as text, not read as a boolean or a number.
  struct Case {
    std::optional<std::string> value;
    bool printer;
    std::string warning;
  } const cases[] = {
      {std::nullopt, false, ""},
      {"", false, ""},
      {"0", false, ""},
      {"1", true, ""},
      {"true", false, R"(WENDAX_CLOUD_ENABLE_CLOG="true" is ignored)"},
      {"01", false, R"(WENDAX_CLOUD_ENABLE_CLOG="01" is ignored)"},
      {"1\r\n[Error] forged\x1b[31m", false,
       R"(WENDAX_CLOUD_ENABLE_CLOG="1\r\n[Error] forged\x1b[31m" is ignored)"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    LogSink sink(c.value);
    // The printer is added by the constructor, so it counts before the test adds any backend.
    EXPECT_EQ(sink.BackendCount(), c.printer ? 1 : 0);
    auto first = std::make_shared<RecordingBackend>();
    sink.AddBackend(first);
    auto second = std::make_shared<RecordingBackend>();
    // The second backend is there to show that the warning is given once and not to each newcomer.
    sink.AddBackend(second);
    if (c.warning.empty()) {
      EXPECT_THAT(first->records, IsEmpty());
    } else {
      // An ASSERT, because the lines below index the first record.
      ASSERT_EQ(first->records.size(), 1);
      EXPECT_EQ(first->records[0].severity, Severity::kWarning);
      EXPECT_THAT(first->records[0].message, HasSubstr(c.warning));
      EXPECT_THAT(first->records[0].message, Not(HasSubstr("\n")));
    }
    EXPECT_THAT(second->records, IsEmpty());
  }
}

TEST_F(LogTest, NothingIsBuiltWithoutBackend) {
  // The counts below mean something only if no other backend is present in the shared sink.
  ASSERT_TRUE(LogSink::Instance().empty());
  int calls = 0;
  // The macro puts the whole << chain in the else branch of its check, so the operand is never
  // formatted.
  WENDAX_LOG(kWarning) << Counted{&calls};
  WENDAX_LOG(kError) << Counted{&calls};
  EXPECT_EQ(calls, 0);
}

TEST_F(LogTest, NothingIsBuiltBelowMinimumSeverity) {
  ScopedLog log;
  LogSink::Instance().set_minimum_severity(Severity::kWarning);
  int calls = 0;
  // kInfo is 2 and kDebug is 1, both below kWarning at 4.
  WENDAX_LOG(kInfo) << Counted{&calls};
  WENDAX_LOG(kDebug) << Counted{&calls};
  EXPECT_EQ(calls, 0);
  EXPECT_THAT(log.ExtractRecords(), IsEmpty());

  // A severity equal to the minimum passes, and the message is formatted once.
  WENDAX_LOG(kWarning) << Counted{&calls};
  EXPECT_EQ(calls, 1);
  EXPECT_THAT(log.ExtractLines(), ElementsAre("counted"));
}

TEST_F(LogTest, RecordFields) {
  ScopedLog log;
  auto const before = std::chrono::system_clock::now();
  // The log statement must stay on the very next line for this number to be right.
  int const line = __LINE__ + 1;
  WENDAX_LOG(kWarning) << "value=" << 42;
  auto const after = std::chrono::system_clock::now();

  auto records = log.ExtractRecords();
  ASSERT_EQ(records.size(), 1U);
  auto const& r = records.front();
  EXPECT_EQ(r.severity, Severity::kWarning);
  EXPECT_EQ(r.message, "value=42");
  // GoogleTest turns the body of a test into a method named TestBody, which is what __func__
  // gives.
  EXPECT_EQ(r.function, "TestBody");
  // Only the end is compared, since the start of __FILE__ depends on how the build names its
  // sources.
  EXPECT_THAT(r.filename, EndsWith("wendax/cloud/log_test.cc"));
  EXPECT_EQ(r.lineno, line);
  EXPECT_EQ(r.thread_id, std::this_thread::get_id());
  EXPECT_LE(before, r.timestamp);
  EXPECT_LE(r.timestamp, after);
}

TEST_F(LogTest, RecordsTheLoggingThread) {
  ScopedLog log;
  std::thread::id logger;
  std::thread t([&logger] {
    logger = std::this_thread::get_id();
    WENDAX_LOG(kInfo) << "from a thread";
  });
  // Joining first makes the thread's write to `logger` visible here, so the read below is no race.
  t.join();
  auto records = log.ExtractRecords();
  ASSERT_EQ(records.size(), 1U);
  EXPECT_EQ(records.front().thread_id, logger);
  EXPECT_NE(records.front().thread_id, std::this_thread::get_id());
}

TEST_F(LogTest, ScopedLogRemovesItsBackend) {
  // Compared with a count taken at the start, so the test does not depend on which backends are
  // already there.
  auto const count = LogSink::Instance().BackendCount();
  {
    ScopedLog log;
    EXPECT_EQ(LogSink::Instance().BackendCount(), count + 1);
  }
  EXPECT_EQ(LogSink::Instance().BackendCount(), count);
}

TEST_F(LogTest, StdClogBackendIsAddedOnce) {
  auto const count = LogSink::Instance().BackendCount();
  std::vector<std::thread> threads;
  for (int i = 0; i != 4; ++i) {
    // Four threads race to add the backend; the check and the insertion share one lock, so one of
    // them adds it and the others return.
    threads.emplace_back([] { LogSink::EnableStdClog(Severity::kFatal); });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(LogSink::Instance().BackendCount(), count + 1);
  EXPECT_TRUE(LogSink::StdClogPrints(Severity::kFatal));
  EXPECT_FALSE(LogSink::StdClogPrints(Severity::kWarning));
  LogSink::DisableStdClog();
  EXPECT_EQ(LogSink::Instance().BackendCount(), count);
  EXPECT_FALSE(LogSink::StdClogPrints(Severity::kFatal));
}

TEST(LogSinkTest, BackendsComeAndGo) {
  LogSink sink;
  EXPECT_TRUE(sink.empty());
  // Without a backend even the highest severity is off.
  EXPECT_FALSE(sink.is_enabled(Severity::kFatal));

  auto a = std::make_shared<RecordingBackend>();
  auto b = std::make_shared<RecordingBackend>();
  auto const id_a = sink.AddBackend(a);
  auto const id_b = sink.AddBackend(b);
  EXPECT_NE(id_a, id_b);
  EXPECT_FALSE(sink.empty());
  EXPECT_EQ(sink.BackendCount(), 2U);
  // A new sink starts with the minimum at kDebug, 1, so kTrace at 0 is left out.
  EXPECT_TRUE(sink.is_enabled(Severity::kDebug));
  EXPECT_FALSE(sink.is_enabled(Severity::kTrace));

  sink.Log(LogRecord{Severity::kInfo, "f", "file.cc", 1, {}, {}, "one"});
  // Removed between the two records: `a` keeps only "one", while `b` gets both and is the only one
  // flushed.
  sink.RemoveBackend(id_a);
  sink.Log(LogRecord{Severity::kInfo, "f", "file.cc", 2, {}, {}, "two"});
  sink.Flush();
  ASSERT_EQ(a->records.size(), 1U);
  ASSERT_EQ(b->records.size(), 2U);
  EXPECT_EQ(b->records[1].message, "two");
  EXPECT_EQ(a->flushes, 0);
  EXPECT_EQ(b->flushes, 1);

  sink.ClearBackends();
  EXPECT_TRUE(sink.empty());
  EXPECT_EQ(sink.BackendCount(), 0U);
}

TEST(LogSinkTest, MinimumSeverity) {
  LogSink sink;
  sink.AddBackend(std::make_shared<RecordingBackend>());
  sink.set_minimum_severity(Severity::kWarning);
  EXPECT_EQ(sink.minimum_severity(), Severity::kWarning);
  EXPECT_FALSE(sink.is_enabled(Severity::kInfo));
  EXPECT_TRUE(sink.is_enabled(Severity::kWarning));
  EXPECT_TRUE(sink.is_enabled(Severity::kError));
}

TEST(LogSinkDeathTest, AboveAlertEndsTheProcess) {
  // The fatal record is logged on a sink made inside the lambda, which EXPECT_DEATH runs in a
  // child process, so the abort does not end the test run. The empty pattern accepts any error
  // output.
  auto log_fatal = [] {
    LogSink sink;
    sink.AddBackend(std::make_shared<RecordingBackend>());
    sink.Log(LogRecord{Severity::kFatal, "f", "file.cc", 1, {}, {}, "bye"});
  };
  EXPECT_DEATH(log_fatal(), "");

  LogSink sink;
  auto backend = std::make_shared<RecordingBackend>();
  sink.AddBackend(backend);
  // kAlert, 7, is the highest severity after which Log returns; kFatal, 8, aborts.
  sink.Log(LogRecord{Severity::kAlert, "f", "file.cc", 1, {}, {}, "alert"});
  EXPECT_EQ(backend->records.size(), 1U);
}

TEST(LogFormatTest, SeverityNames) {
  struct Case {
    Severity severity;
    int number;
    char const* name;
  } const cases[] = {
      {Severity::kTrace, 0, "TRACE"},       {Severity::kDebug, 1, "DEBUG"},
      {Severity::kInfo, 2, "INFO"},         {Severity::kNotice, 3, "NOTICE"},
      {Severity::kWarning, 4, "WARNING"},   {Severity::kError, 5, "ERROR"},
      {Severity::kCritical, 6, "CRITICAL"}, {Severity::kAlert, 7, "ALERT"},
      {Severity::kFatal, 8, "FATAL"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    // The numbers are checked with the names because the name table is indexed by them.
    EXPECT_EQ(static_cast<int>(c.severity), c.number);
    std::ostringstream os;
    os << c.severity;
    EXPECT_EQ(os.str(), c.name);
  }
}

TEST(LogFormatTest, RecordPrinting) {
  // 86400 seconds after the epoch is midnight of 2 January 1970, and 1234 microseconds must print
  // as .001234, not as .1234.
  LogRecord const r{
      Severity::kWarning,
      "Export",
      "dir/file.cc",
      17,
      std::this_thread::get_id(),
      std::chrono::system_clock::time_point(std::chrono::seconds(86400) +
                                            std::chrono::microseconds(1234)),
      "something failed"};
  std::ostringstream os;
  os << r;
  EXPECT_THAT(os.str(), HasSubstr("1970-01-02T00:00:00.001234Z"));
  EXPECT_THAT(os.str(), HasSubstr("[WARNING]"));
  EXPECT_THAT(os.str(), HasSubstr("something failed"));
  EXPECT_THAT(os.str(), HasSubstr("(dir/file.cc:17)"));
}

}  // namespace
WENDAX_CLOUD_INLINE_NAMESPACE_END
}  // namespace cloud
}  // namespace wendax
