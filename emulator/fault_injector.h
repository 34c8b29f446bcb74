// Fault injection of the local emulator: rules that make the next requests of
// a service fail with a chosen status code or answer late, and outages that
// last a time, so that users and tests can watch how the exporters and the
// detector cope.
#ifndef WENDAX_CLOUD_EMULATOR_FAULT_INJECTOR_H_
#define WENDAX_CLOUD_EMULATOR_FAULT_INJECTOR_H_

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>
#include "absl/strings/string_view.h"
#include "wendax/cloud/status.h"
#include "wendax/cloud/status_or.h"
#include "wendax/cloud/version.h"

namespace wendax {
namespace cloud {
WENDAX_CLOUD_INLINE_NAMESPACE_BEGIN
namespace emulator {

// The emulated endpoint that one request reached; kUnserved for gRPC calls
// to services that the emulator does not serve (never faulted).
enum class Endpoint { kTrace, kMetrics, kMetadata, kUnserved };

// The endpoints that a rule applies to.
enum class FaultScope {
  kTrace,     // BatchWriteSpans
  kMetrics,   // CreateTimeSeries and CreateServiceTimeSeries
  kServices,  // both gRPC services
  kMetadata,  // the metadata server
  kAll,       // everything
};

// Answer the next `count` requests of `scope` with `code` after `delay`. A
// rule with code OK only delays. A negative count never runs out. With
// `every` above 1 the rule takes only every so many of those requests, and
// lets the others pass to the next rules.
struct FaultRule {
  FaultScope scope = FaultScope::kServices;
  StatusCode code = StatusCode::kOk;
  std::chrono::milliseconds delay{0};
  int count = 1;
  int every = 1;
  int seen = 0;  // requests of `scope` that the rule let pass
};

// What to do with one request.
struct FaultDecision {
  StatusCode code = StatusCode::kOk;
  std::chrono::milliseconds delay{0};
};

// How a service answers during an outage: at once with UNAVAILABLE, as if
// nothing listened on its port, or not at all until the caller gives up.
enum class OutageMode { kRefuse, kSilent };

// An outage of the gRPC services of `scope` (trace, metrics or services)
// that begins `after` the emulator started (or the outage was added) and
// lasts `duration`.
struct Outage {
  FaultScope scope = FaultScope::kServices;
  std::chrono::milliseconds duration{0};
  OutageMode mode = OutageMode::kRefuse;
  std::chrono::milliseconds after{0};
};

// An outage that applies to a request now.
struct OutageNow {
  OutageMode mode;
  std::chrono::steady_clock::time_point end;
};

// Holds the rules in the order they were added; each request consumes one
// use of the first rule that applies to its endpoint. Thread-safe.
class FaultInjector {
 public:
  void Add(FaultRule rule);
  // Schedules `outage` from now; outages use no rule and overlap freely.
  void AddOutage(Outage outage);
  void Clear();

  // The outage that applies to a request to `endpoint` now, if any.
  std::optional<OutageNow> CurrentOutage(Endpoint endpoint) const;

  // The decision for one request to `endpoint`, consuming one use of a rule.
  FaultDecision Next(Endpoint endpoint);

  // The rules that still have uses left.
  std::vector<FaultRule> rules() const;

  // Blocks for `delay`, but returns early (false) once `Shutdown()` was
  // called or `cancelled()` turns true, so that a delayed answer never holds
  // up the emulator's exit or outlives its caller's deadline by much.
  bool Sleep(std::chrono::milliseconds delay,
             std::function<bool()> const& cancelled = {});

  // Takes one of `max` places for an answer that waits out a delay; false
  // when all are taken. Each place taken is given back with EndDelay(), so
  // that delays hold a bounded number of threads.
  bool BeginDelay(std::size_t max);
  void EndDelay();

  // Wakes every sleeper; later sleeps return at once.
  void Shutdown();
  bool IsShutDown() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<FaultRule> rules_;
  struct ScheduledOutage {
    FaultScope scope;
    OutageMode mode;
    std::chrono::steady_clock::time_point begin;
    std::chrono::steady_clock::time_point end;
  };
  std::vector<ScheduledOutage> outages_;
  std::size_t delayed_ = 0;
  bool shutdown_ = false;
};

bool Applies(FaultScope scope, Endpoint endpoint);

// "trace", "metrics", "services", "metadata" or "all".
StatusOr<FaultScope> ParseFaultScope(absl::string_view text);
std::string ToString(FaultScope scope);
std::string ToString(Endpoint endpoint);

// A canonical code by name ("UNAVAILABLE", case-insensitive) or number
// ("14").
StatusOr<StatusCode> ParseStatusCode(absl::string_view text);

// "SCOPE:CODE[:COUNT]" for `--fail`, e.g. "metrics:INVALID_ARGUMENT:1";
// COUNT defaults to 1, "*" means every request.
StatusOr<FaultRule> ParseFailRule(absl::string_view text);

// "SCOPE:MILLISECONDS[:COUNT]" for `--delay`, e.g. "trace:500"; COUNT
// defaults to every request.
StatusOr<FaultRule> ParseDelayRule(absl::string_view text);

// "SCOPE:DURATION[:MODE[:AFTER]]" for `--outage`, e.g. "trace:30s" or
// "metrics:10s:silent:5s": SCOPE is trace, metrics or services, MODE refuse
// (the default) or silent, DURATION and AFTER (default 0) a whole number of
// ms, s or m, at most 24 h.
StatusOr<Outage> ParseOutage(absl::string_view text);

// The HTTP status with which the metadata server answers a failure `code`.
int HttpStatusFor(StatusCode code);

}  // namespace emulator
WENDAX_CLOUD_INLINE_NAMESPACE_END
}  // namespace cloud
}  // namespace wendax

#endif  // WENDAX_CLOUD_EMULATOR_FAULT_INJECTOR_H_
