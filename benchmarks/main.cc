// Runs the benchmarks, then prints for every case that has both an "ours" and
// a "floor" benchmark the time per item (span, point, ...) of each and their
// ratio, and likewise the bytes per item where both report a "bytes_per_X"
// counter; then the rates (a counter named "<what>/s") that a case reports.
#include <benchmark/benchmark.h>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace {

// The console output, plus the times it reports, kept for the summary.
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(std::vector<Run> const& reports) override {
    for (auto const& run : reports) Keep(run);
    ConsoleReporter::ReportRuns(reports);
  }

  void PrintSummary() const {
    struct Case {
      double ours = 0;
      double floor = 0;
      double ours_bytes = 0;
      double floor_bytes = 0;
      std::string unit;
    };
    std::map<std::string, Case> cases;
    for (auto const& kv : times_) {
      auto const& name = kv.first;
      auto const slash = name.rfind('/');
      if (slash == std::string::npos) continue;
      auto const kind = name.substr(slash + 1);
      auto& entry = cases[name.substr(0, slash)];
      if (kind == "ours") {
        entry.ours = kv.second.ns_per_item;
        entry.ours_bytes = kv.second.bytes_per_item;
      }
      if (kind == "floor") {
        entry.floor = kv.second.ns_per_item;
        entry.floor_bytes = kv.second.bytes_per_item;
      }
      entry.unit = kv.second.unit;
    }
    bool header = false;
    for (auto const& kv : cases) {
      auto const& c = kv.second;
      if (c.ours <= 0 || c.floor <= 0) continue;
      if (!header) {
        std::printf("\n%-40s %10s %14s %14s %11s %12s %12s %11s\n",
                    "case (median when repeated)", "per", "ours ns", "floor ns",
                    "ours/floor", "ours bytes", "floor bytes", "ours/floor");
        header = true;
      }
      std::printf("%-40s %10s %14.1f %14.1f %11.3f", kv.first.c_str(),
                  c.unit.c_str(), c.ours, c.floor, c.ours / c.floor);
      if (c.ours_bytes > 0 && c.floor_bytes > 0) {
        std::printf(" %12.1f %12.1f %11.3f", c.ours_bytes, c.floor_bytes,
                    c.ours_bytes / c.floor_bytes);
      }
      std::printf("\n");
    }
    header = false;
    for (auto const& kv : times_) {
      if (kv.second.rates.empty()) continue;
      if (!header) {
        std::printf("\n%-40s %-26s %14s\n", "benchmark", "rate", "per second");
        header = true;
      }
      for (auto const& rate : kv.second.rates) {
        std::printf("%-40s %-26s %14.0f\n", kv.first.c_str(),
                    rate.first.c_str(), rate.second);
      }
    }
    std::fflush(stdout);
  }

 private:
  struct Time {
    double ns_per_item = 0;
    double bytes_per_item = 0;
    std::string unit;
    bool from_median = false;
    std::map<std::string, double> rates;  // counters named "<what>/s"
  };

  // Prefers the median of repetitions over a single run.
  void Keep(Run const& run) {
    if (run.skipped) return;
    bool const median = run.run_type == Run::RT_Aggregate;
    if (median && run.aggregate_name != "median") return;
    auto& t = times_[run.run_name.function_name];
    if (t.from_median && !median) return;
    // A counter "per_X" beside a counter "X" or "Xs" names the unit and gives
    // the items of one iteration (spans, points, ...).
    double items = 1;
    t.unit = "iteration";
    for (auto const& c : run.counters) {
      if (c.first.rfind("per_", 0) != 0) continue;
      auto const unit = c.first.substr(4);
      for (auto const& name : {unit, unit + "s"}) {
        auto const it = run.counters.find(name);
        if (it == run.counters.end() || it->second.value <= 0) continue;
        items = it->second.value;
        t.unit = unit;
      }
    }
    // A counter "wall_clock" marks benchmarks whose work runs on other
    // threads (a pipeline); their time is the wall time.
    bool const wall = run.counters.count("wall_clock") != 0;
    double const ns =
        (wall ? run.GetAdjustedRealTime() : run.GetAdjustedCPUTime()) /
        benchmark::GetTimeUnitMultiplier(run.time_unit) * 1e9;
    t.ns_per_item = ns / items;
    auto const bytes = run.counters.find("bytes_per_" + t.unit);
    t.bytes_per_item = bytes == run.counters.end() ? 0 : bytes->second.value;
    t.rates.clear();
    for (auto const& c : run.counters) {
      auto const& name = c.first;
      if (name.size() > 2 && name.compare(name.size() - 2, 2, "/s") == 0) {
        t.rates[name] = c.second.value;
      }
    }
    t.from_median = median;
  }

  std::map<std::string, Time> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintSummary();
  benchmark::Shutdown();
  return 0;
}
