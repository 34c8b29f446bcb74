// Runs the benchmarks, then prints for every case that has both an "ours" and
// a "floor" benchmark the time per span of each and their ratio.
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
    std::map<std::string, std::pair<double, double>> cases;
    for (auto const& kv : times_) {
      auto const& name = kv.first;
      auto const slash = name.rfind('/');
      if (slash == std::string::npos) continue;
      auto const kind = name.substr(slash + 1);
      auto& entry = cases[name.substr(0, slash)];
      if (kind == "ours") entry.first = kv.second.ns_per_span;
      if (kind == "floor") entry.second = kv.second.ns_per_span;
    }
    bool header = false;
    for (auto const& kv : cases) {
      auto const ours = kv.second.first;
      auto const floor = kv.second.second;
      if (ours <= 0 || floor <= 0) continue;
      if (!header) {
        std::printf("\n%-40s %14s %14s %12s\n", "case (median when repeated)",
                    "ours ns/span", "floor ns/span", "ours/floor");
        header = true;
      }
      std::printf("%-40s %14.1f %14.1f %12.3f\n", kv.first.c_str(), ours, floor,
                  ours / floor);
    }
    std::fflush(stdout);
  }

 private:
  struct Time {
    double ns_per_span = 0;
    bool from_median = false;
  };

  // Prefers the median of repetitions over a single run.
  void Keep(Run const& run) {
    if (run.skipped) return;
    bool const median = run.run_type == Run::RT_Aggregate;
    if (median && run.aggregate_name != "median") return;
    auto& t = times_[run.run_name.function_name];
    if (t.from_median && !median) return;
    double items = 1;
    auto const it = run.counters.find("spans");
    if (it != run.counters.end() && it->second.value > 0) {
      items = it->second.value;
    }
    double const ns = run.GetAdjustedCPUTime() /
                      benchmark::GetTimeUnitMultiplier(run.time_unit) * 1e9;
    t.ns_per_span = ns / items;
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
