// The console reporter of the API monitor's benchmarks: it also keeps each run's real time per iteration and
// its rate (with repetitions, the median's) by run name, for the ratios a benchmark prints after its runs.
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
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name != "median") continue;
      const std::string name = r.run_name.str();
      m_time[name] = r.GetAdjustedRealTime();
      auto ips = r.counters.find("items_per_second");
      if (ips != r.counters.end()) m_rate[name] = ips->second;
    }
  }

 protected:
  std::map<std::string, double> m_time;
  std::map<std::string, double> m_rate;
};
