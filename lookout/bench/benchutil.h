// The helpers of the Lookout's benchmarks: the programs' folder, a run's seconds and the median of a few
// runs.
#pragma once
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace lookoutbench {
// The folder of the running program, where the build's other programs are.
inline std::string binDir() {
  return std::filesystem::read_symlink("/proc/self/exe").parent_path().string();
}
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
