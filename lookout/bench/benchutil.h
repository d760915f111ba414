// The timing helpers of the Lookout's benchmarks: a run's seconds and the median of a few runs.
#pragma once
#include <algorithm>
#include <chrono>
#include <functional>
#include <vector>

namespace lookoutbench {
inline double seconds(const std::function<void()>& f) {
  auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}
inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}
}  // namespace lookoutbench
