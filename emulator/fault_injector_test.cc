// Tests of the fault rules: their flag syntax and the answers they choose.
#include "emulator/fault_injector.h"
#include <gmock/gmock.h>
#include <thread>
#include "wendax/cloud/testing_util/status_matchers.h"

namespace wendax {
namespace cloud {
// Checks the flag parsers with tables of good and bad text, and the injector through its public
// methods. Each test of the injector builds its own, so no rule, outage or shutdown carries over
// to the next. Where time matters, the tests use hour-long waits that must end early, or wide
// margins, rather than measuring short delays.
WENDAX_CLOUD_INLINE_NAMESPACE_BEGIN
namespace emulator {
namespace {

using std::chrono::milliseconds;
using ::testing::IsEmpty;
using ::wendax::cloud::testing_util::StatusIs;

TEST(FaultInjector, ParsesFailRules) {
  struct Case {
    std::string text;
    FaultScope scope;
    StatusCode code;
    int count;
  } const cases[] = {
      {"metrics:INVALID_ARGUMENT:1", FaultScope::kMetrics,
       StatusCode::kInvalidArgument, 1},
      {"all:unavailable", FaultScope::kAll, StatusCode::kUnavailable, 1},
      {"trace:14:*", FaultScope::kTrace, StatusCode::kUnavailable, -1},
      {"services:DEADLINE_EXCEEDED:3", FaultScope::kServices,
       StatusCode::kDeadlineExceeded, 3},
      {"metadata:INTERNAL:2", FaultScope::kMetadata, StatusCode::kInternal, 2},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.text);
    auto rule = ParseFailRule(c.text);
    // Ends the test on an error, since the lines below read the value.
    ASSERT_TRUE(rule.ok()) << rule.status();
    EXPECT_EQ(rule->scope, c.scope);
    EXPECT_EQ(rule->code, c.code);
    EXPECT_EQ(rule->count, c.count);
    EXPECT_EQ(rule->delay, milliseconds(0));
  }
}

TEST(FaultInjector, ParsesDelayRules) {
  auto rule = ParseDelayRule("trace:500");
  ASSERT_TRUE(rule.ok()) << rule.status();
  EXPECT_EQ(rule->scope, FaultScope::kTrace);
  EXPECT_EQ(rule->code, StatusCode::kOk);
  EXPECT_EQ(rule->delay, milliseconds(500));
  EXPECT_EQ(rule->count, -1);

  // A delay of 0 is valid, and an explicit count replaces the default of -1.
  rule = ParseDelayRule("metadata:0:3");
  ASSERT_TRUE(rule.ok()) << rule.status();
  EXPECT_EQ(rule->delay, milliseconds(0));
  EXPECT_EQ(rule->count, 3);
}

TEST(FaultInjector, RejectsMalformedRules) {
  // In turn: too few parts, an unknown scope, an unknown name, a number past 16, a negative count,
  // too many parts and a count that is no number.
  for (auto const* text : {"metrics", "bogus:UNAVAILABLE", "trace:NOPE",
                           "trace:17", "trace:UNAVAILABLE:-2",
                           "trace:UNAVAILABLE:1:2", "trace:UNAVAILABLE:x"}) {
    SCOPED_TRACE(text);
    EXPECT_THAT(ParseFailRule(text), StatusIs(StatusCode::kInvalidArgument));
  }
  for (auto const* text : {"trace", "trace:abc", "trace:-5", "x:10"}) {
    SCOPED_TRACE(text);
    EXPECT_THAT(ParseDelayRule(text), StatusIs(StatusCode::kInvalidArgument));
  }
}

TEST(FaultInjector, ScopesSelectEndpoints) {
  struct Case {
    FaultScope scope;
    bool trace, metrics, metadata;
  } const cases[] = {
      {FaultScope::kTrace, true, false, false},
      {FaultScope::kMetrics, false, true, false},
      {FaultScope::kServices, true, true, false},
      {FaultScope::kMetadata, false, false, true},
      {FaultScope::kAll, true, true, true},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(ToString(c.scope));
    EXPECT_EQ(Applies(c.scope, Endpoint::kTrace), c.trace);
    EXPECT_EQ(Applies(c.scope, Endpoint::kMetrics), c.metrics);
    EXPECT_EQ(Applies(c.scope, Endpoint::kMetadata), c.metadata);
    // Round trip: a scope whose own name the parser does not accept fails here.
    EXPECT_EQ(*ParseFaultScope(ToString(c.scope)), c.scope);
  }
}

TEST(FaultInjector, RulesAreConsumedInOrder) {
  FaultInjector faults;
  faults.Add(
      {FaultScope::kMetrics, StatusCode::kUnavailable, milliseconds(0), 2});
  // Overlaps with the first rule on metrics. Next only reports the delay of 7 ms and does not wait
  // it out.
  faults.Add({FaultScope::kServices, StatusCode::kInvalidArgument,
              milliseconds(7), 1});

  auto d = faults.Next(Endpoint::kTrace);  // skips the metrics rule
  EXPECT_EQ(d.code, StatusCode::kInvalidArgument);
  EXPECT_EQ(d.delay, milliseconds(7));
  EXPECT_EQ(faults.Next(Endpoint::kMetadata).code, StatusCode::kOk);
  // The trace request used up the services rule, so only the two uses of the metrics rule are left
  // and the third request finds nothing.
  EXPECT_EQ(faults.Next(Endpoint::kMetrics).code, StatusCode::kUnavailable);
  EXPECT_EQ(faults.Next(Endpoint::kMetrics).code, StatusCode::kUnavailable);
  EXPECT_EQ(faults.Next(Endpoint::kMetrics).code, StatusCode::kOk);
  EXPECT_EQ(faults.Next(Endpoint::kTrace).code, StatusCode::kOk);
  // Used-up rules are erased, not kept with a count of 0.
  EXPECT_THAT(faults.rules(), IsEmpty());
}

TEST(FaultInjector, RuleOfEveryNthRequestLetsTheOthersPass) {
  FaultInjector faults;
  // The last two values are `count` -1 and `every` 3: no limit, and every third trace request
  // fails.
  faults.Add({FaultScope::kTrace, StatusCode::kUnavailable, {}, -1, 3});
  std::vector<StatusCode> codes;
  for (int i = 0; i != 7; ++i) {
    codes.push_back(faults.Next(Endpoint::kTrace).code);
    // Other endpoints do not move the count.
    EXPECT_EQ(faults.Next(Endpoint::kMetrics).code, StatusCode::kOk);
  }
  // Of 7 requests the 3rd and the 6th fail; the 7th shows that the count starts again after a hit.
  EXPECT_THAT(codes,
              ::testing::ElementsAre(StatusCode::kOk, StatusCode::kOk,
                                     StatusCode::kUnavailable, StatusCode::kOk,
                                     StatusCode::kOk, StatusCode::kUnavailable,
                                     StatusCode::kOk));
}

TEST(FaultInjector, UnlimitedRuleNeverRunsOut) {
  FaultInjector faults;
  faults.Add({FaultScope::kTrace, StatusCode::kInternal, milliseconds(0), -1});
  for (int i = 0; i != 100; ++i) {
    ASSERT_EQ(faults.Next(Endpoint::kTrace).code, StatusCode::kInternal);
  }
  // Use cannot remove an unlimited rule, so Clear has to.
  faults.Clear();
  EXPECT_EQ(faults.Next(Endpoint::kTrace).code, StatusCode::kOk);
}

TEST(FaultInjector, ShutdownEndsSleeps) {
  FaultInjector faults;
  bool slept_fully = true;
  std::thread sleeper(
      [&] { slept_fully = faults.Sleep(std::chrono::hours(1)); });
  // No wait for the thread to start is needed: the flag stays set, so a Sleep that begins after
  // Shutdown returns false as well.
  faults.Shutdown();
  sleeper.join();
  // Read only after the join, which orders the thread's write before it.
  EXPECT_FALSE(slept_fully);
  EXPECT_FALSE(faults.Sleep(std::chrono::hours(1)));
}

TEST(FaultInjector, CancelledCallerEndsSleep) {
  FaultInjector faults;
  // The callback is asked before the first wait, so the hour is not begun. The second call shows
  // that a callback that stays false lets the delay run out.
  EXPECT_FALSE(faults.Sleep(std::chrono::hours(1), [] { return true; }));
  EXPECT_TRUE(faults.Sleep(milliseconds(1), [] { return false; }));
}

TEST(FaultInjector, ParsesOutages) {
  using std::chrono::minutes;
  using std::chrono::seconds;
  struct Case {
    std::string text;
    FaultScope scope;
    milliseconds duration;
    OutageMode mode;
    milliseconds after;
  } const cases[] = {
      {"trace:30s", FaultScope::kTrace, seconds(30), OutageMode::kRefuse,
       milliseconds(0)},
      {"metrics:10s:silent", FaultScope::kMetrics, seconds(10),
       OutageMode::kSilent, milliseconds(0)},
      {"services:5m:refuse:1500ms", FaultScope::kServices, minutes(5),
       OutageMode::kRefuse, milliseconds(1500)},
      {"trace:1440m", FaultScope::kTrace, minutes(1440), OutageMode::kRefuse,
       milliseconds(0)},
  };
  // 1440m is exactly the 24 h limit, and 1441m below lies just past it.
  for (auto const& c : cases) {
    SCOPED_TRACE(c.text);
    auto outage = ParseOutage(c.text);
    ASSERT_TRUE(outage.ok()) << outage.status();
    EXPECT_EQ(outage->scope, c.scope);
    EXPECT_EQ(outage->duration, c.duration);
    EXPECT_EQ(outage->mode, c.mode);
    EXPECT_EQ(outage->after, c.after);
  }
  for (auto const* bad :
       {"trace", "trace:30", "trace:s", "trace:-1s", "trace:1441m",
        "trace:30s:loud", "trace:30s:silent:5", "metadata:30s", "all:30s",
        "trace:30s:silent:5s:x", "nowhere:30s"}) {
    SCOPED_TRACE(bad);
    EXPECT_THAT(ParseOutage(bad), StatusIs(StatusCode::kInvalidArgument));
  }
}

TEST(FaultInjector, OutagesApplyToTheirServicesForTheirTime) {
  using std::chrono::hours;
  FaultInjector faults;
  // Trace is refused for an hour, metrics go silent only an hour from now, and the third outage
  // covers both services for no time at all.
  faults.AddOutage({FaultScope::kTrace, hours(1), OutageMode::kRefuse, {}});
  faults.AddOutage(
      {FaultScope::kMetrics, hours(1), OutageMode::kSilent, hours(1)});
  faults.AddOutage({FaultScope::kServices, {}, OutageMode::kSilent, {}});
  auto const trace = faults.CurrentOutage(Endpoint::kTrace);
  ASSERT_TRUE(trace.has_value());
  // A silent outage would win over a refusal, so kRefuse proves that the one of zero length does
  // not count.
  EXPECT_EQ(trace->mode, OutageMode::kRefuse);
  // Half an hour of slack keeps a slow machine from failing the test.
  EXPECT_GT(trace->end, std::chrono::steady_clock::now() + hours(1) / 2);
  // Not begun yet, over already, and never the metadata server.
  EXPECT_FALSE(faults.CurrentOutage(Endpoint::kMetrics).has_value());
  EXPECT_FALSE(faults.CurrentOutage(Endpoint::kMetadata).has_value());
  // Outages use no rule.
  EXPECT_EQ(faults.Next(Endpoint::kTrace).code, StatusCode::kOk);
  faults.Clear();
  EXPECT_FALSE(faults.CurrentOutage(Endpoint::kTrace).has_value());
}

TEST(FaultInjector, HttpStatusOfCodes) {
  EXPECT_EQ(HttpStatusFor(StatusCode::kUnavailable), 503);
  // kInternal has no case of its own and gets the default of 500.
  EXPECT_EQ(HttpStatusFor(StatusCode::kInternal), 500);
  EXPECT_EQ(HttpStatusFor(StatusCode::kNotFound), 404);
  EXPECT_EQ(HttpStatusFor(StatusCode::kInvalidArgument), 400);
  EXPECT_EQ(HttpStatusFor(StatusCode::kPermissionDenied), 403);
}

}  // namespace
}  // namespace emulator
WENDAX_CLOUD_INLINE_NAMESPACE_END
}  // namespace cloud
}  // namespace wendax
