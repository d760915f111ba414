// qclrepl [=<settings file>]: the cluster replicator task. Every ClusterReplInterval ms it pushes the local
// databases that changed to their replicas on the other members of this server's cluster, until its server
// tells it to stop.
#include <quillo/nquillo.h>
#include <quillo/qnet.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <string>

#include "../store/replicate.h"

namespace {

long clusterInterval() {
  char buf[32] = {};
  if (!OSGetEnvironmentString("ClusterReplInterval", buf, sizeof buf)) return 5000;
  char* end = nullptr;
  long v = std::strtol(buf, &end, 10);
  return end == buf || v < 0 ? 5000 : v;
}

}  // namespace

int main(int argc, char** argv) {
  const char* ini = argc > 1 && argv[1][0] == '=' ? argv[1] + 1 : nullptr;
  if (qcRuntimeInit(ini) != 0) return 1;
  QHANDLE line = AddInCreateStatusLine("Cluster Replicator");
  AddInSetStatusLine(line, "Idle");
  using Clock = std::chrono::steady_clock;
  auto last = Clock::time_point{};
  std::map<std::string, int64_t> pushed;
  for (;;) {
    char cmd[256];
    while (qcTaskGetCommand(cmd, sizeof cmd)) {
    }
    if (Clock::now() - last >= std::chrono::milliseconds(clusterInterval())) {
      AddInSetStatusLine(line, "Replicating");
      quillo::repl::clusterPass(pushed);
      AddInSetStatusLine(line, "Idle");
      last = Clock::now();
    }
    if (qcTaskIdle()) break;
  }
  qcStatusLineDelete(line);
  qcRuntimeTerm();
  return 0;
}
