// hvsnmpagent: the machine's trap agent; runs until SIGTERM or SIGINT.
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "snmpagent/agent.h"

namespace {
std::atomic<bool> gStop{false};
void onSignal(int) {
  gStop = true;
}
}  // namespace

int main() {
  // Traps are built from numeric OIDs: no MIB modules are loaded (set before any thread exists).
  ::setenv("MIBS", "", 0);
  std::signal(SIGTERM, onSignal);
  std::signal(SIGINT, onSignal);
  snmpagent::Agent agent;
  if (!agent.start()) {
    std::fprintf(stderr, "hvsnmpagent: cannot create the trap event\n");
    return 1;
  }
  agent.run(gStop);
  return 0;
}
