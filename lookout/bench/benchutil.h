// The helpers of the Lookout's benchmarks: the programs' folder, a run's seconds, the median of a few
// runs, and the servers they watch.
#pragma once
#include <quillo/qadmin.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "os/proc.h"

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
// A server's settings file under <root>/servers: the build's programs, short waits (a ping gives up on a
// hung server after 3 s).
inline std::string makeServer(const std::string& root, const std::string& name) {
  quillo::admin::ServerOptions o;
  o.settings = {{"TaskPath", binDir()}, {"ServerShutdownWait", "3"}, {"NetTimeout", "3000"}};
  std::string ini;
  if (quillo::admin::MakeServer(root + "/servers", name, o, &ini) != 0) {
    std::fprintf(stderr, "cannot make the settings of %s\n", name.c_str());
    std::exit(1);
  }
  return ini;
}
// Starts qserver on the settings file and waits (30 s at most) for its registration.
inline bool startServer(const std::string& name, const std::string& ini, os::proc::Process& p) {
  os::proc::StartOptions opts;
  opts.searchPath = false;
  if (os::proc::start({binDir() + "/qserver", "=" + ini}, opts, &p) != 0) return false;
  for (int i = 0; i < 1500; ++i) {
    if (quillo::admin::FindServerRegistration(name)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}
}  // namespace lookoutbench
