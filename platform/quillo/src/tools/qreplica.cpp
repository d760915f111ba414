// qreplica [=<settings file>]: the replicator task. It replicates with a partner when told "replicate
// <server> [<database>]" and on the schedules of the Connection documents from this server, which it reads
// every ReplicatorInterval ms (default 1000), until its server tells it to stop.
#include <quillo/nquillo.h>
#include <quillo/qnet.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "os/text.h"
#include "repl/replicate.h"
#include "runtime/runtime.h"

namespace {

using Clock = std::chrono::steady_clock;

void session(QHANDLE line, const std::string& partner, const std::vector<std::string>& databases,
             uint16_t flags) {
  AddInSetStatusLine(line, ("Replicating with " + partner).c_str());
  std::vector<quillo::repl::DbOutcome> outcomes;
  quillo::repl::replicateWith(partner, databases, flags, &outcomes);
  for (const auto& o : outcomes)
    for (const auto& e : o.events) AddInLogMessageText(e.c_str(), 0);
  AddInSetStatusLine(line, "Idle");
}

}  // namespace

int main(int argc, char** argv) {
  const char* ini = argc > 1 && argv[1][0] == '=' ? argv[1] + 1 : nullptr;
  if (qcRuntimeInit(ini) != 0) return 1;
  QHANDLE line = AddInCreateStatusLine("Replicator");
  AddInSetStatusLine(line, "Idle");
  AddInLogMessageText("Replicator started", 0);
  // The first check runs at start: a steady clock's epoch may be as recent as the machine's boot.
  std::optional<Clock::time_point> lastCheck;
  std::map<std::string, Clock::time_point> lastRun;  // per destination, folded
  for (;;) {
    char cmd[512];
    while (qcTaskGetCommand(cmd, sizeof cmd)) {
      auto w = os::text::words(cmd);
      if (w.size() < 2 || !os::text::asciiEqual(w[0], "replicate")) continue;
      std::vector<std::string> dbs;
      if (w.size() > 2) dbs.push_back(w[2]);
      session(line, w[1], dbs, 0);
    }
    if (qcTaskShouldStop()) break;
    auto now = Clock::now();
    if (!lastCheck ||
        now - *lastCheck >= std::chrono::milliseconds(quillo::rt::settingLong("ReplicatorInterval", 1000))) {
      lastCheck = now;
      // RepInterval counts minutes of ReplicatorMinute ms, so that tests can run schedules quickly.
      long minute = std::max(1L, quillo::rt::settingLong("ReplicatorMinute", 60000));
      for (const auto& c : quillo::repl::replicationConnections()) {
        if (c.intervalMinutes <= 0) continue;
        std::string key = os::text::asciiLower(c.destination);
        auto due = std::chrono::milliseconds(
            static_cast<long long>(c.intervalMinutes * static_cast<double>(minute)));
        auto it = lastRun.find(key);
        if (it != lastRun.end() && now - it->second < due) continue;
        lastRun[key] = now;
        session(line, c.destination, c.files, c.flags);
        if (qcTaskShouldStop()) break;
      }
    }
    if (qcTaskIdle()) break;
  }
  AddInLogMessageText("Replicator shutdown", 0);
  qcStatusLineDelete(line);
  qcRuntimeTerm();
  return 0;
}
