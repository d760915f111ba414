// One monitor cycle over 500 watched servers, 490 of them unknown names and 10 real servers on loopback,
// against a hand-written loop in the same run that makes the same pings and the same document updates
// through the C interface with the database opened once.
#include <quillo/nquillo.h>
#include <quillo/ocppq801.h>
#include <quillo/qadmin.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "benchutil.h"
#include "hvrt/hvparam.h"
#include "os/env.h"
#include "os/proc.h"
#include "serverlist.h"
#include "zlglobal.h"

namespace {
using lookoutbench::binDir;
using lookoutbench::makeServer;
using lookoutbench::median;
using lookoutbench::seconds;
using lookoutbench::startServer;
constexpr int kServers = 500;
constexpr int kReal = 10;
constexpr int kRounds = 5;

// The hand-written cycle: every server pinged, its document's state items written.
void bareCycle(const std::string& dbPath, const std::vector<std::pair<QNOTEID, std::string>>& servers) {
  QDBHANDLE db = 0;
  // A failure here ends the program, since a loop that skipped documents would be timed for less
  // work than the cycle it is compared with.
  if (QSFDbOpen(dbPath.c_str(), &db)) std::abort();
  for (const auto& [id, name] : servers) {
    std::uint32_t load = 0;
    auto t0 = std::chrono::steady_clock::now();
    // The mask keeps the low 14 bits of the status. The result decides between answered and not
    // answered, and is also the code whose text is fetched below.
    QSTATUS st = NSPingServer(name.c_str(), &load, nullptr) & 0x3FFF;
    // The time is taken before the document is opened, so the stored response time covers the ping
    // alone.
    double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    QNOTEHANDLE n = 0;
    if (QSFNoteOpen(db, id, 0, &n)) std::abort();
    double state = st == 0 ? 1 : 2;
    QSFItemSetNumber(n, "Current_State", &state);
    const char* status = st == 0 ? "RESPONDING" : "NOT RESPONDING";
    QSFItemSetText(n, "Status", status, static_cast<std::uint16_t>(std::strlen(status)));
    // The message starts empty and is written in either case, so a server that answers again loses
    // the error text of an earlier round.
    char message[256] = "";
    if (st != 0) OQGetErrorMessageText(st, message, sizeof message, 0);
    QSFItemSetText(n, "Message", message, static_cast<std::uint16_t>(std::strlen(message)));
    // A server that did not answer keeps the response time and load index its document already
    // had.
    if (st == 0) {
      double loadIndex = load;
      QSFItemSetNumber(n, "Response_Time", &ms);
      QSFItemSetNumber(n, "Load_Index", &loadIndex);
    }
    QSFNoteUpdate(n, 0);
    QSFnoteClose(n);
  }
  QSFDbClose(db);
}
}  // namespace

int main() {
  std::string tmpl = "/tmp/nhvazlbenchXXXXXX";
  std::string root = mkdtemp(tmpl.data());
  setenv("HALVERN_ROOT", root.c_str(), 1);
  setenv("HVQUILLOPARTITION", "0", 1);
  std::string hubIni = makeServer(root, "CN=Hub/O=Bench");
  // Each process object sits behind a pointer, so its address stays the same while the vector
  // grows. The objects are kept to the end, where the servers are stopped through them.
  std::vector<std::unique_ptr<os::proc::Process>> watched;
  std::vector<std::string> names;
  for (int i = 0; i < kReal; ++i) {
    std::string name = "CN=W" + std::to_string(i) + "/O=Bench";
    std::string ini = makeServer(root, name);
    watched.push_back(std::make_unique<os::proc::Process>());
    if (!startServer(name, ini, *watched.back())) {
      std::fprintf(stderr, "cannot start %s\n", name.c_str());
      return 1;
    }
    names.push_back(name);
  }
  // The numbering runs on from the real servers: Unknown10 to Unknown499, 490 names.
  for (int i = kReal; i < kServers; ++i) names.push_back("CN=Unknown" + std::to_string(i) + "/O=Bench");

  OQQuilloSession session;
  // The session runs on the hub's settings file. The hub itself is not started as a process; just
  // the ten W servers are.
  if (session.Initialize(801, 0, nullptr, 1, hubIni.c_str())) return 1;
  std::string data = std::filesystem::path(hubIni).parent_path().string() + "/data";
  SetParamStringEx("Data Directory", data.c_str(), "Quillo", HV_COMPONENT_BREVANT);
  SetParamStringEx("Logs Directory", (root + "/logs").c_str(), "Logs", HV_COMPONENT_BREVANT);
  std::filesystem::create_directories(data + "/halvern");
  std::filesystem::create_directories(root + "/logs");
  const std::string dbPath = data + "/halvern/hvazl.qsf";
  namespace qa = quillo::admin;
  std::string design = std::string(HV_SOURCE_DIR) + "/setup/designs/hvazl.json";
  if (qa::CreateDatabase(dbPath, "HV Advanced Lookout", design)) return 1;
  // Pairs of note id and name. The id comes first so that the plain sort below orders by it.
  std::vector<std::pair<QNOTEID, std::string>> servers;
  using V = qa::ItemValue;
  for (const std::string& name : names) {
    QNOTEID id = 0;
    qa::Items items = {{"Server_Name", V::text(name)},  {"IsActive", V::text("Active")},
                       {"Status", V::text("")},         {"Message", V::text("")},
                       {"Current_State", V::number(0)}, {"Response_Time", V::number(0)},
                       {"Load_Index", V::number(100)}};
    if (qa::WriteDocument(dbPath, "Server", items, &id)) return 1;
    servers.emplace_back(id, name);
  }
  // The hand-written loop walks this vector, so it opens the documents in the order of their note
  // ids and not in that of their names.
  std::sort(servers.begin(), servers.end());

  OQSetThrowAllErrorsGlobal(1);
  double ours = 0, bare = 0;
  {
    CServerList list(session, true);
    // Both sides must work on the same servers. If the list had read 490 of the 500, its cycle
    // would look faster for the wrong reason.
    if (!list.Init() || list.Servers().size() != servers.size()) {
      std::fprintf(stderr, "the list did not read the %d servers\n", kServers);
      return 1;
    }
    // Set after Init() and before the first cycle, so the warm-up and the timed rounds run under
    // the same threshold.
    taskParameters().responseThreshold = 100000;
    std::vector<double> a, b;
    list.RunCycle();  // warm both paths once
    bareCycle(dbPath, servers);
    // Taking turns spreads any drift of the machine over both sides, and the median of five then
    // drops a single slow round.
    for (int r = 0; r < kRounds; ++r) {
      a.push_back(seconds([&] { list.RunCycle(); }));
      b.push_back(seconds([&] { bareCycle(dbPath, servers); }));
    }
    ours = median(a);
    bare = median(b);
  }
  // The list is gone by now, its block having ended, so nothing uses the session when it is
  // closed.
  session.Term();
  std::printf(
      "nhvazl monitor cycle, %d servers (%d real): %.1f ms, hand-written %.1f ms, ratio %.2f (aim <= 1.3)\n",
      kServers, kReal, ours * 1000, bare * 1000, ours / bare);
  // Each server is asked to stop and given 10 seconds; one that has not ended by then is killed.
  // This comes before the folder is removed, because the servers' settings and data lie in it.
  for (auto& p : watched) {
    ::kill(static_cast<pid_t>(p->pid()), SIGTERM);
    if (p->wait(10000) != os::sync::Wait::Signaled) p->terminate(9);
  }
  std::filesystem::remove_all(root);
  // With 1,000 ms by hand, a cycle of up to 1,300 ms gives 0 and a slower one gives 2. A failed
  // setup gives 1.
  return ours / bare <= 1.3 ? 0 : 2;
}
