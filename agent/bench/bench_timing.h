// Timing of the agent's benchmarks: seconds of one call, and the median of several runs.
#pragma once
#include <algorithm>
#include <chrono>
#include <functional>
#include <vector>

namespace agentbench {

inline double seconds(const std::function<void()>& f) {
  auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The median of runs, each after prepare (not timed).
inline double median(int runs, const std::function<void()>& prepare, const std::function<void()>& f) {
  std::vector<double> t;
  for (int i = 0; i < runs; ++i) {
    prepare();
    t.push_back(seconds(f));
  }
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

}  // namespace agentbench
