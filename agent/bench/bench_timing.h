// What the agent's benchmarks share: a machine root with the platform started on it, the seconds of one
// call, the median of several runs, and cases run in turn (so that a change of the machine's load falls on
// all of them alike).
#pragma once
#include <quillo/nquillo.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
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

// One case of interleaved: prepare (not timed), then the timed call.
struct Case {
  std::function<void()> prepare;
  std::function<void()> run;
};
// Wall time (median and minimum) and the process's CPU time (median) of a case, in seconds.
struct Timing {
  double median = 0, min = 0, cpu = 0;
};

// The cases run one after another, runs rounds of all of them; the timings of each in the order given.
inline std::vector<Timing> interleaved(int runs, const std::vector<Case>& cases) {
  auto cpuNow = [] {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
  };
  std::vector<std::vector<double>> wall(cases.size()), cpu(cases.size());
  for (int r = 0; r < runs; ++r)
    for (std::size_t i = 0; i < cases.size(); ++i) {
      if (cases[i].prepare) cases[i].prepare();
      const double c0 = cpuNow();
      wall[i].push_back(seconds(cases[i].run));
      cpu[i].push_back(cpuNow() - c0);
    }
  std::vector<Timing> out;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    std::sort(wall[i].begin(), wall[i].end());
    std::sort(cpu[i].begin(), cpu[i].end());
    out.push_back({wall[i][wall[i].size() / 2], wall[i].front(), cpu[i][cpu[i].size() / 2]});
  }
  return out;
}

}  // namespace agentbench
