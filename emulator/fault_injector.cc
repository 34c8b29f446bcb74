// The emulator's fault rules and outages, and the parsing of their flags.
#include "emulator/fault_injector.h"
#include <algorithm>
#include <cstdint>
#include <utility>
#include "absl/strings/ascii.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "absl/strings/strip.h"

namespace wendax {
namespace cloud {
// Decides, request by request, whether an emulated endpoint answers normally, fails, answers late
// or is out, and turns flag text into the rules and outages behind those decisions. Add and
// AddOutage store them; Next then uses up rules in order, while CurrentOutage only compares the
// clock with scheduled intervals. Both match endpoints through Applies. One mutex guards the
// rules, the outages, the delay count and the shutdown flag, and Sleep waits on it with a
// condition variable that Shutdown notifies. The parsers touch no shared state and report bad text
// as kInvalidArgument.
WENDAX_CLOUD_INLINE_NAMESPACE_BEGIN
namespace emulator {
namespace {

Status InvalidFlag(std::string message) {
  return Status(StatusCode::kInvalidArgument, std::move(message));
}

StatusOr<int> ParseCount(absl::string_view text, absl::string_view rule) {
  // -1 means no limit, since Next counts down positive counts only. Typed negatives such as "-2"
  // are refused below.
  if (text == "*") return -1;
  int count = 0;
  if (!absl::SimpleAtoi(text, &count) || count < 0) {
    return InvalidFlag(absl::StrCat("bad request count '", text, "' in '", rule,
                                    "' (a number or *)"));
  }
  return count;
}

}  // namespace

void FaultInjector::Add(FaultRule rule) {
  std::lock_guard<std::mutex> lk(mu_);
  rules_.push_back(rule);
}

void FaultInjector::AddOutage(Outage outage) {
  // The delay counts from this call: 10 s after 5 s runs from now + 5 s to now + 15 s.
  auto const begin = std::chrono::steady_clock::now() + outage.after;
  std::lock_guard<std::mutex> lk(mu_);
  outages_.push_back(ScheduledOutage{outage.scope, outage.mode, begin,
                                     begin + outage.duration});
}

// Leaves delayed_ and shutdown_ alone: answers already waiting still give their places back, and a
// shutdown stays final.
void FaultInjector::Clear() {
  std::lock_guard<std::mutex> lk(mu_);
  rules_.clear();
  outages_.clear();
}

std::optional<OutageNow> FaultInjector::CurrentOutage(Endpoint endpoint) const {
  auto const now = std::chrono::steady_clock::now();
  std::lock_guard<std::mutex> lk(mu_);
  std::optional<OutageNow> result;
  for (auto const& o : outages_) {
    // The end is exclusive, so an outage of zero length never applies. The metadata test is needed
    // because a kAll outage added in code would otherwise match that endpoint too.
    if (endpoint == Endpoint::kMetadata || !Applies(o.scope, endpoint) ||
        now < o.begin || now >= o.end) {
      continue;
    }
    // Of overlapping outages, a silent one wins, and the latest end.
    if (!result ||
        (o.mode == OutageMode::kSilent &&
         result->mode == OutageMode::kRefuse) ||
        (o.mode == result->mode && o.end > result->end)) {
      // A refusal for 60 s and a silence for 10 s give the silence and its end at 10 s; a call
      // after that gets the refusal.
      result = OutageNow{o.mode, o.end};
    }
  }
  return result;
}

FaultDecision FaultInjector::Next(Endpoint endpoint) {
  std::lock_guard<std::mutex> lk(mu_);
  // The search also counts: a rule with `every` 3 moves `seen` to 1 and 2 and passes, then takes
  // the third request and starts again at 0. Rules behind the one that matches are not visited, so
  // their counts stand still.
  auto it = std::find_if(rules_.begin(), rules_.end(), [&](FaultRule& r) {
    if (r.count == 0 || !Applies(r.scope, endpoint)) return false;
    if (r.every <= 1) return true;
    if (++r.seen < r.every) return false;
    r.seen = 0;
    return true;
  });
  if (it == rules_.end()) return {};
  // Copied before the erase below, which invalidates the iterator. Only positive counts go down,
  // so -1 stays unlimited.
  FaultDecision decision{it->code, it->delay};
  if (it->count > 0 && --it->count == 0) rules_.erase(it);
  return decision;
}

std::vector<FaultRule> FaultInjector::rules() const {
  std::lock_guard<std::mutex> lk(mu_);
  return {rules_.begin(), rules_.end()};
}

bool FaultInjector::Sleep(std::chrono::milliseconds delay,
                          std::function<bool()> const& cancelled) {
  // Cancellation by the caller cannot signal the condition variable, so it is
  // polled in short slices.
  auto constexpr kSlice = std::chrono::milliseconds(20);
  auto const deadline = std::chrono::steady_clock::now() + delay;
  std::unique_lock<std::mutex> lk(mu_);
  // The order of the checks decides ties: shutdown beats an expired delay, and an expired delay
  // beats cancellation. A delay of 0 returns true without a wait unless shut down.
  while (!shutdown_) {
    auto const now = std::chrono::steady_clock::now();
    if (now >= deadline) return true;
    // Runs with mu_ held, so `cancelled` must not call this injector: the mutex is not recursive.
    if (cancelled && cancelled()) return false;
    // Releases mu_ while it waits, so other methods go on. A delay of 50 ms takes slices of about
    // 20, 20 and 10 ms, and a spurious wake-up only repeats the checks.
    cv_.wait_until(lk, std::min(deadline, now + kSlice));
  }
  return false;
}

bool FaultInjector::BeginDelay(std::size_t max) {
  std::lock_guard<std::mutex> lk(mu_);
  if (delayed_ >= max) return false;
  ++delayed_;
  return true;
}

// Call once for each BeginDelay that returned true, and not after a false one: the count is
// unsigned and would wrap below 0.
void FaultInjector::EndDelay() {
  std::lock_guard<std::mutex> lk(mu_);
  --delayed_;
}

void FaultInjector::Shutdown() {
  {
    // Set under the mutex, so that a sleeper cannot test the flag, miss the notification and then
    // start its wait.
    std::lock_guard<std::mutex> lk(mu_);
    shutdown_ = true;
  }
  cv_.notify_all();
}

bool FaultInjector::IsShutDown() const {
  std::lock_guard<std::mutex> lk(mu_);
  return shutdown_;
}

bool Applies(FaultScope scope, Endpoint endpoint) {
  switch (scope) {
    case FaultScope::kTrace:
      return endpoint == Endpoint::kTrace;
    case FaultScope::kMetrics:
      return endpoint == Endpoint::kMetrics;
    case FaultScope::kServices:
      return endpoint == Endpoint::kTrace || endpoint == Endpoint::kMetrics;
    case FaultScope::kMetadata:
      return endpoint == Endpoint::kMetadata;
    case FaultScope::kAll:
      return true;
  }
  // Reached only by a value outside the enumerators; a new scope without a case here would match
  // nothing.
  return false;
}

StatusOr<FaultScope> ParseFaultScope(absl::string_view text) {
  // Compares with ToString, so the two cannot disagree on a name; case matters. A new scope has to
  // join this list to be accepted.
  for (auto scope :
       {FaultScope::kTrace, FaultScope::kMetrics, FaultScope::kServices,
        FaultScope::kMetadata, FaultScope::kAll}) {
    if (text == ToString(scope)) return scope;
  }
  return InvalidFlag(
      absl::StrCat("unknown fault scope '", text,
                   "' (trace, metrics, services, metadata or all)"));
}

std::string ToString(FaultScope scope) {
  switch (scope) {
    case FaultScope::kTrace:
      return "trace";
    case FaultScope::kMetrics:
      return "metrics";
    case FaultScope::kServices:
      return "services";
    case FaultScope::kMetadata:
      return "metadata";
    case FaultScope::kAll:
      return "all";
  }
  return "unknown";
}

std::string ToString(Endpoint endpoint) {
  switch (endpoint) {
    case Endpoint::kTrace:
      return "trace";
    case Endpoint::kMetrics:
      return "metrics";
    case Endpoint::kMetadata:
      return "metadata";
    case Endpoint::kUnserved:
      return "unserved";
  }
  return "unknown";
}

StatusOr<StatusCode> ParseStatusCode(absl::string_view text) {
  int number = 0;
  if (absl::SimpleAtoi(text, &number)) {
    if (number >= 0 &&
        number <= static_cast<int>(StatusCode::kUnauthenticated)) {
      return static_cast<StatusCode>(number);
    }
  } else {
    auto const upper = absl::AsciiStrToUpper(text);
    // Relies on the codes running without gaps from 0 to kUnauthenticated, and on their names
    // being upper case.
    for (int i = 0; i <= static_cast<int>(StatusCode::kUnauthenticated); ++i) {
      auto const code = static_cast<StatusCode>(i);
      if (upper == StatusCodeToString(code)) return code;
    }
  }
  return InvalidFlag(absl::StrCat("unknown status code '", text,
                                  "' (a name such as UNAVAILABLE, or 0-16)"));
}

StatusOr<FaultRule> ParseFailRule(absl::string_view text) {
  std::vector<absl::string_view> parts = absl::StrSplit(text, ':');
  if (parts.size() < 2 || parts.size() > 3) {
    return InvalidFlag(
        absl::StrCat("bad --fail value '", text, "' (SCOPE:CODE[:COUNT])"));
  }
  auto scope = ParseFaultScope(parts[0]);
  if (!scope) return scope.status();
  auto code = ParseStatusCode(parts[1]);
  if (!code) return code.status();
  // Without a COUNT a failure hits one request, whereas ParseDelayRule defaults to no limit.
  // `delay` and `every` keep their defaults, so the rule fails at once and takes each request that
  // reaches it.
  auto count = parts.size() == 3 ? ParseCount(parts[2], text) : 1;
  if (!count) return count.status();
  FaultRule rule;
  rule.scope = *scope;
  rule.code = *code;
  rule.count = *count;
  return rule;
}

StatusOr<FaultRule> ParseDelayRule(absl::string_view text) {
  std::vector<absl::string_view> parts = absl::StrSplit(text, ':');
  if (parts.size() < 2 || parts.size() > 3) {
    return InvalidFlag(absl::StrCat("bad --delay value '", text,
                                    "' (SCOPE:MILLISECONDS[:COUNT])"));
  }
  auto scope = ParseFaultScope(parts[0]);
  if (!scope) return scope.status();
  long ms = 0;
  // 0 is allowed: such a rule changes no answer, but still uses up requests that later rules would
  // have seen.
  if (!absl::SimpleAtoi(parts[1], &ms) || ms < 0) {
    return InvalidFlag(absl::StrCat("bad delay '", parts[1], "' in '", text,
                                    "' (milliseconds)"));
  }
  auto count = parts.size() == 3 ? ParseCount(parts[2], text) : -1;
  if (!count) return count.status();
  FaultRule rule;
  rule.scope = *scope;
  rule.delay = std::chrono::milliseconds(ms);
  rule.count = *count;
  return rule;
}

namespace {

// "N" followed by ms, s or m; at most 24 h.
StatusOr<std::chrono::milliseconds> ParseDuration(absl::string_view text,
                                                  absl::string_view flag) {
  absl::string_view number = text;
  std::int64_t unit = 0;
  // "ms" has to be tried before "s", or "30ms" would leave "30m" as its number.
  if (absl::ConsumeSuffix(&number, "ms")) {
    unit = 1;
  } else if (absl::ConsumeSuffix(&number, "s")) {
    unit = 1000;
  } else if (absl::ConsumeSuffix(&number, "m")) {
    unit = 60 * 1000;
  }
  std::int64_t n = 0;
  auto constexpr kMaxMs = std::int64_t{24} * 60 * 60 * 1000;
  // Dividing the limit keeps n * unit from overflowing: for minutes the bound is 86400000 / 60000
  // = 1440.
  if (unit == 0 || !absl::SimpleAtoi(number, &n) || n < 0 ||
      n > kMaxMs / unit) {
    return InvalidFlag(absl::StrCat("bad duration '", text, "' in '", flag,
                                    "' (a whole number of ms, s or m, at "
                                    "most 24 h, e.g. 30s)"));
  }
  return std::chrono::milliseconds(n * unit);
}

}  // namespace

StatusOr<Outage> ParseOutage(absl::string_view text) {
  std::vector<absl::string_view> parts = absl::StrSplit(text, ':');
  if (parts.size() < 2 || parts.size() > 4) {
    return InvalidFlag(absl::StrCat("bad --outage value '", text,
                                    "' (SCOPE:DURATION[:MODE[:AFTER]])"));
  }
  auto scope = ParseFaultScope(parts[0]);
  if (!scope) return scope.status();
  // CurrentOutage never reports the metadata server, so these scopes would promise more than an
  // outage does.
  if (*scope == FaultScope::kMetadata || *scope == FaultScope::kAll) {
    return InvalidFlag(absl::StrCat("bad scope '", parts[0], "' in --outage '",
                                    text,
                                    "' (trace, metrics or services: an "
                                    "outage stops the gRPC services)"));
  }
  Outage outage;
  outage.scope = *scope;
  auto duration = ParseDuration(parts[1], text);
  if (!duration) return duration.status();
  outage.duration = *duration;
  if (parts.size() >= 3) {
    if (parts[2] == "refuse") {
      outage.mode = OutageMode::kRefuse;
    } else if (parts[2] == "silent") {
      outage.mode = OutageMode::kSilent;
    } else {
      return InvalidFlag(absl::StrCat("bad mode '", parts[2], "' in --outage '",
                                      text, "' (refuse or silent)"));
    }
  }
  // The fields are positional: AFTER needs a MODE before it, as in "trace:30s:refuse:5s".
  if (parts.size() == 4) {
    auto after = ParseDuration(parts[3], text);
    if (!after) return after.status();
    outage.after = *after;
  }
  return outage;
}

int HttpStatusFor(StatusCode code) {
  switch (code) {
    case StatusCode::kOk:
      return 200;
    case StatusCode::kInvalidArgument:
    case StatusCode::kFailedPrecondition:
    case StatusCode::kOutOfRange:
      return 400;
    case StatusCode::kUnauthenticated:
      return 401;
    case StatusCode::kPermissionDenied:
      return 403;
    case StatusCode::kNotFound:
      return 404;
    case StatusCode::kAlreadyExists:
    case StatusCode::kAborted:
      return 409;
    case StatusCode::kResourceExhausted:
      return 429;
    case StatusCode::kCancelled:
      return 499;
    case StatusCode::kUnimplemented:
      return 501;
    case StatusCode::kUnavailable:
      return 503;
    case StatusCode::kDeadlineExceeded:
      return 504;
    // Takes kInternal and any other code without a case above.
    default:
      return 500;
  }
}

}  // namespace emulator
WENDAX_CLOUD_INLINE_NAMESPACE_END
}  // namespace cloud
}  // namespace wendax
