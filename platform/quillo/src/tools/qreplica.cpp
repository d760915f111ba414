// qreplica [=<settings file>]: the replicator task. It replicates with a partner when told "replicate
// <server> [<database>]" and on the schedules of the Connection documents from this server, which it reads
// every ReplicatorInterval ms (default 1000), until its server tells it to stop.
#include <quillo/nquillo.h>
#include <quillo/qnet.h>

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "../runtime/runtime.h"
#include "../store/replicate.h"

namespace {

using Clock = std::chrono::steady_clock;

// Words at blanks; a double-quoted part is one word.
std::vector<std::string> words(const std::string& text) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && text[i] == ' ') ++i;
    if (i >= text.size()) break;
    std::string w;
    if (text[i] == '"') {
      size_t e = text.find('"', i + 1);
      w = text.substr(i + 1, e == std::string::npos ? std::string::npos : e - i - 1);
      i = e == std::string::npos ? text.size() : e + 1;
    } else {
      size_t e = text.find(' ', i);
      w = text.substr(i, e == std::string::npos ? std::string::npos : e - i);
      i = e == std::string::npos ? text.size() : e;
    }
    out.push_back(w);
  }
  return out;
}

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
  auto lastCheck = Clock::time_point{};
  std::map<std::string, Clock::time_point> lastRun;  // per destination, folded
  for (;;) {
    char cmd[512];
    while (qcTaskGetCommand(cmd, sizeof cmd)) {
      auto w = words(cmd);
      if (w.size() < 2 || strcasecmp(w[0].c_str(), "replicate") != 0) continue;
      std::vector<std::string> dbs;
      if (w.size() > 2) dbs.push_back(w[2]);
      session(line, w[1], dbs, 0);
    }
    if (qcTaskShouldStop()) break;
    auto now = Clock::now();
    if (now - lastCheck >= std::chrono::milliseconds(quillo::rt::settingLong("ReplicatorInterval", 1000))) {
      lastCheck = now;
      // RepInterval counts minutes of ReplicatorMinute ms, so that tests can run schedules quickly.
      long minute = std::max(1L, quillo::rt::settingLong("ReplicatorMinute", 60000));
      for (const auto& c : quillo::repl::replicationConnections()) {
        if (c.intervalMinutes <= 0) continue;
        std::string key = c.destination;
        for (char& ch : key) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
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
