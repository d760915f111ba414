// What /proc tells of a process's threads: their run time and how often they slept, for a benchmark's
// processor time per request of a server it runs.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

struct Usage {
  uint64_t ns = 0, sleeps = 0;
};

// By thread id.
inline std::map<std::string, Usage> usage(pid_t pid) {
  std::map<std::string, Usage> threads;
  std::error_code ec;
  for (const auto& t : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    Usage& u = threads[t.path().filename().string()];
    std::ifstream(t.path() / "schedstat") >> u.ns;
    std::ifstream status(t.path() / "status");
    for (std::string line; std::getline(status, line);)
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
        u.sleeps = std::strtoull(line.c_str() + 24, nullptr, 10);
  }
  return threads;
}

// What the threads did between two readings (a thread gone meanwhile is left out: its time went with it).
inline Usage since(const std::map<std::string, Usage>& before, const std::map<std::string, Usage>& after) {
  Usage sum;
  for (const auto& [tid, u] : after) {
    auto b = before.find(tid);
    sum.ns += u.ns - (b == before.end() ? 0 : b->second.ns);
    sum.sleeps += u.sleeps - (b == before.end() ? 0 : b->second.sleeps);
  }
  return sum;
}
