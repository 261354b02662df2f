#pragma once
// A console reporter that also keeps each benchmark's time per iteration,
// so a program can print ratios between its benchmarks: the median when
// repetitions are run, else the single run. With VORN_BENCH_SUMMARY_ONLY
// set (scripts/bench sets it) Google Benchmark's own table is left out and
// only the program's summary, each figure beside its goal, is printed.

#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

namespace vorn::bench {

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  bool ReportContext(const Context& context) override {
    return table_ ? ConsoleReporter::ReportContext(context) : true;
  }
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      if (run.error_occurred) continue;
      const double ns = run.GetAdjustedRealTime() * to_ns(run.time_unit);
      const std::string name = run.run_name.str();
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
        ns_[name] = ns;
        median_.insert(name);
      } else if (run.run_type == Run::RT_Iteration && !median_.contains(name)) {
        ns_[name] = ns;
      }
    }
    if (table_) ConsoleReporter::ReportRuns(runs);
  }
  // Whether Google Benchmark's table is printed.
  bool table() const { return table_; }
  double ns(const std::string& name) const {
    auto it = ns_.find(name);
    return it == ns_.end() ? 0 : it->second;
  }

 private:
  static double to_ns(benchmark::TimeUnit unit) {
    switch (unit) {
      case benchmark::kSecond:
        return 1e9;
      case benchmark::kMillisecond:
        return 1e6;
      case benchmark::kMicrosecond:
        return 1e3;
      default:
        return 1;
    }
  }
  bool table_ = std::getenv("VORN_BENCH_SUMMARY_ONLY") == nullptr;
  std::map<std::string, double> ns_;
  std::set<std::string> median_;
};

}  // namespace vorn::bench
