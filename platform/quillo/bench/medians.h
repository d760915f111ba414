// The console reporter of the benchmarks that print ratios after their runs: it keeps each run's real time
// per iteration and its rate (items_per_second) by run name, with repetitions the median's.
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
      Kept* into = r.aggregate_name == "median" ? &median_ : r.aggregate_name.empty() ? &single_ : nullptr;
      if (!into) continue;
      const std::string name = r.run_name.str();
      into->time[name] = r.GetAdjustedRealTime();
      if (auto ips = r.counters.find("items_per_second"); ips != r.counters.end())
        into->rate[name] = ips->second;
    }
  }

 protected:
  // The real time per iteration of the run of that name, in the run's unit; 0 when it did not run.
  double timeOf(const std::string& name) const {
    if (auto m = median_.time.find(name); m != median_.time.end()) return m->second;
    auto it = single_.time.find(name);
    return it == single_.time.end() ? 0.0 : it->second;
  }
  // Every run's time, and every rate, by run name.
  std::map<std::string, double> times() const { return merged(single_.time, median_.time); }
  std::map<std::string, double> rates() const { return merged(single_.rate, median_.rate); }

 private:
  struct Kept {
    std::map<std::string, double> time, rate;
  };
  static std::map<std::string, double> merged(std::map<std::string, double> single,
                                              const std::map<std::string, double>& median) {
    for (const auto& [name, v] : median) single[name] = v;
    return single;
  }
  Kept single_, median_;
};
