// What the agent's benchmarks share: a machine root with the platform started on it, the seconds of one
// call, and the median of several runs.
#pragma once
#include <quillo/nquillo.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "hvrt/hvparam.h"

namespace agentbench {

// A fresh machine root below /tmp (its path), the platform started on its data directory and the agent's
// server name and data directory in the registry.
inline std::string startRoot(const char* prefix) {
  std::string tmpl = std::string("/tmp/") + prefix + "XXXXXX";
  std::string dir = mkdtemp(tmpl.data());
  std::filesystem::create_directories(dir + "/data");
  setenv("HALVERN_ROOT", dir.c_str(), 1);
  setenv("QUILLO_NO_EXTENSIONS", "1", 1);
  setenv("HVQUILLOPARTITION", "0", 1);
  std::ofstream(dir + "/data/quillo.ini")
      << "[Quillo]\nDirectory=" << dir << "/data\nServerName=CN=Alpha/O=Acme\n";
  if (qcRuntimeInit((dir + "/data/quillo.ini").c_str())) std::abort();
  SetParamStringEx("Server Name", "Alpha/Acme", "Quillo", HV_COMPONENT_BREVANT);
  SetParamStringEx("Data Directory", (dir + "/data").c_str(), "Quillo", HV_COMPONENT_BREVANT);
  return dir;
}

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
