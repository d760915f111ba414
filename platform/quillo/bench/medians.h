// The console reporter of the platform's benchmarks that print ratios after their runs: it keeps each run's
// real time per iteration by run name (with repetitions, the median's).
#pragma once
#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

class MedianReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (r.error_occurred) continue;
      if (r.aggregate_name == "median")
        median_[r.run_name.str()] = r.GetAdjustedRealTime();
      else if (r.aggregate_name.empty())
        single_[r.run_name.str()] = r.GetAdjustedRealTime();
    }
  }

 protected:
  // The real time per iteration of the run of that name, in the run's unit; 0 when it did not run.
  double timeOf(const std::string& name) const {
    if (auto m = median_.find(name); m != median_.end()) return m->second;
    auto it = single_.find(name);
    return it == single_.end() ? 0.0 : it->second;
  }

 private:
  std::map<std::string, double> single_, median_;
};
