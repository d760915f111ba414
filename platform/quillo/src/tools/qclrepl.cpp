// qclrepl [=<settings file>]: the cluster replicator task. Every ClusterReplInterval ms it pushes the local
// databases that changed to their replicas on the other members of this server's cluster, until its server
// tells it to stop.
#include <quillo/nquillo.h>
#include <quillo/qnet.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>

#include "repl/replicate.h"
#include "runtime/runtime.h"

int main(int argc, char** argv) {
  const char* ini = argc > 1 && argv[1][0] == '=' ? argv[1] + 1 : nullptr;
  if (qcRuntimeInit(ini) != 0) return 1;
  QHANDLE line = AddInCreateStatusLine("Cluster Replicator");
  AddInSetStatusLine(line, "Idle");
  using Clock = std::chrono::steady_clock;
  std::optional<Clock::time_point> last;  // none: the first pass runs at start, however recent the boot
  std::map<std::string, int64_t> pushed;
  for (;;) {
    char cmd[256];
    while (qcTaskGetCommand(cmd, sizeof cmd)) {
    }
    if (!last || Clock::now() - *last >= std::chrono::milliseconds(std::max(
                                             0L, quillo::rt::settingLong("ClusterReplInterval", 5000)))) {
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
