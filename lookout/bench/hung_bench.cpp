// One monitor cycle over 100 watched servers of which 5 are hung (stopped with SIGSTOP: their ports take
// the connection and never answer), 20 answer on loopback and 75 are names no server has, against a
// hand-written poll in the same run that pings all of them side by side, one thread a server, and then
// writes the same document updates through the C interface with the database opened once. A second pair
// of runs has no hung server. Every process is pinned to the same two cores.
#include <quillo/nquillo.h>
#include <quillo/ocppq801.h>
#include <quillo/qadmin.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "benchutil.h"
#include "hvrt/hvparam.h"
#include "os/proc.h"
#include "serverlist.h"
#include "zlglobal.h"

namespace {
using lookoutbench::binDir;
using lookoutbench::makeServer;
using lookoutbench::median;
using lookoutbench::seconds;
using lookoutbench::startServer;
// What the two counts below leave of the 100 are the unknown names: 100 - 20 - 5 = 75.
constexpr int kServers = 100;
constexpr int kAnswering = 20;
constexpr int kHung = 5;
constexpr int kRounds = 3;
constexpr double kAim = 1.5;

// The first two cores this process may use; every program it starts inherits them.
bool pinTwoCores() {
  cpu_set_t allowed, two;
  // The mask is read first because the process may be barred from some cores. If it may use cores
  // 2, 3 and 6, the loop takes 2 and 3; with a single core allowed it takes that one and still
  // succeeds.
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return false;
  CPU_ZERO(&two);
  int taken = 0;
  for (int c = 0; c < CPU_SETSIZE && taken < 2; ++c)
    if (CPU_ISSET(c, &allowed)) {
      CPU_SET(c, &two);
      ++taken;
    }
  return sched_setaffinity(0, sizeof two, &two) == 0;
}

// Ties a server's name, which is pinged, to the id of its document, which is written.
struct Watched {
  QNOTEID id;
  std::string name;
};

// The hand-written cycle: every server pinged on a thread of its own, then each document's state items
// written in note-id order.
void parallelPoll(const std::string& dbPath, const std::vector<Watched>& servers) {
  struct Result {
    QSTATUS status = 0;
    std::uint32_t load = 0;
    double ms = 0;
  };
  // There is one slot for each server, and the vector has its full size before the first thread
  // starts. Each thread writes its own slot alone, so no lock is needed and no slot moves.
  std::vector<Result> results(servers.size());
  std::vector<std::thread> threads;
  threads.reserve(servers.size());
  // The index is captured by value because the loop goes on changing it while the threads run. The
  // rest is captured by reference, which holds because all threads are joined before this function
  // returns.
  for (std::size_t i = 0; i < servers.size(); ++i)
    threads.emplace_back([&, i] {
      auto t0 = std::chrono::steady_clock::now();
      results[i].status = NSPingServer(servers[i].name.c_str(), &results[i].load, nullptr) & 0x3FFF;
      results[i].ms =
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    });
  // No result is read before all threads have ended. The pings overlap, so this phase lasts about
  // as long as its slowest ping: five hung servers that each give up after 3 s cost about 3 s, not
  // 15.
  for (std::thread& t : threads) t.join();
  // The database is opened after the pings and used on this thread alone, so the writing is one
  // plain sequence.
  QDBHANDLE db = 0;
  if (QSFDbOpen(dbPath.c_str(), &db)) std::abort();
  for (std::size_t i = 0; i < servers.size(); ++i) {
    const Result& r = results[i];
    QNOTEHANDLE n = 0;
    if (QSFNoteOpen(db, servers[i].id, 0, &n)) std::abort();
    double state = r.status == 0 ? 1 : 2;
    QSFItemSetNumber(n, "Current_State", &state);
    const char* status = r.status == 0 ? "RESPONDING" : "NOT RESPONDING";
    QSFItemSetText(n, "Status", status, static_cast<std::uint16_t>(std::strlen(status)));
    // Written even when empty, which clears the error text of a server that answers again.
    char message[256] = "";
    if (r.status != 0) OQGetErrorMessageText(r.status, message, sizeof message, 0);
    QSFItemSetText(n, "Message", message, static_cast<std::uint16_t>(std::strlen(message)));
    if (r.status == 0) {
      double loadIndex = r.load, ms = r.ms;
      QSFItemSetNumber(n, "Response_Time", &ms);
      QSFItemSetNumber(n, "Load_Index", &loadIndex);
    }
    QSFNoteUpdate(n, 0);
    QSFnoteClose(n);
  }
  QSFDbClose(db);
}

struct Pair {
  double ours, bare;
};
// Times both sides in turn on whatever state the servers are in, so the caller sets that state
// before the call. The median of three rounds is the middle one: 3.1, 3.4 and 9.0 s give 3.4 s.
Pair measure(CServerList& list, const std::string& dbPath, const std::vector<Watched>& servers) {
  std::vector<double> a, b;
  for (int r = 0; r < kRounds; ++r) {
    a.push_back(seconds([&] { list.RunCycle(); }));
    b.push_back(seconds([&] { parallelPoll(dbPath, servers); }));
  }
  return {median(a), median(b)};
}
}  // namespace

int main() {
  // This has to come before any server or thread is started, since they take over the mask in
  // force at their start. A failure is reported but does not stop the run.
  if (!pinTwoCores()) std::fprintf(stderr, "could not pin to two cores; running unpinned\n");
  std::string tmpl = "/tmp/nhvazlhungXXXXXX";
  std::string root = mkdtemp(tmpl.data());
  setenv("HALVERN_ROOT", root.c_str(), 1);
  setenv("HVQUILLOPARTITION", "0", 1);
  std::string hubIni = makeServer(root, "CN=Hub/O=Bench");
  std::vector<std::unique_ptr<os::proc::Process>> processes;
  std::vector<std::string> names;
  // W0 to W24 are all started and answering at first. The last five, W20 to W24, are the ones
  // stopped later.
  for (int i = 0; i < kAnswering + kHung; ++i) {
    std::string name = "CN=W" + std::to_string(i) + "/O=Bench";
    processes.push_back(std::make_unique<os::proc::Process>());
    if (!startServer(name, makeServer(root, name), *processes.back())) {
      std::fprintf(stderr, "cannot start %s\n", name.c_str());
      return 1;
    }
    names.push_back(name);
  }
  for (int i = kAnswering + kHung; i < kServers; ++i)
    names.push_back("CN=Unknown" + std::to_string(i) + "/O=Bench");

  OQQuilloSession session;
  if (session.Initialize(801, 0, nullptr, 1, hubIni.c_str())) {
    std::fprintf(stderr, "cannot open the hub's session\n");
    return 1;
  }
  std::string data = std::filesystem::path(hubIni).parent_path().string() + "/data";
  SetParamStringEx("Data Directory", data.c_str(), "Quillo", HV_COMPONENT_BREVANT);
  SetParamStringEx("Logs Directory", (root + "/logs").c_str(), "Logs", HV_COMPONENT_BREVANT);
  std::filesystem::create_directories(data + "/halvern");
  std::filesystem::create_directories(root + "/logs");
  const std::string dbPath = data + "/halvern/hvazl.qsf";
  namespace qa = quillo::admin;
  std::string design = std::string(HV_SOURCE_DIR) + "/setup/designs/hvazl.json";
  if (qa::CreateDatabase(dbPath, "HV Advanced Lookout", design)) {
    std::fprintf(stderr, "cannot create %s\n", dbPath.c_str());
    return 1;
  }
  std::vector<Watched> servers;
  using V = qa::ItemValue;
  for (const std::string& name : names) {
    QNOTEID id = 0;
    qa::Items items = {{"Server_Name", V::text(name)},  {"IsActive", V::text("Active")},
                       {"Status", V::text("")},         {"Message", V::text("")},
                       {"Current_State", V::number(0)}, {"Response_Time", V::number(0)},
                       {"Load_Index", V::number(100)}};
    if (qa::WriteDocument(dbPath, "Server", items, &id)) return 1;
    servers.push_back({id, name});
  }
  // The poll writes in the order of this vector, so sorting by id gives it the note-id order.
  std::sort(servers.begin(), servers.end(), [](const Watched& a, const Watched& b) { return a.id < b.id; });

  OQSetThrowAllErrorsGlobal(1);
  Pair quiet{}, hung{};
  {
    CServerList list(session, true);
    // A list that read fewer servers would have less to do than the poll, and the ratio would not
    // compare like with like.
    if (!list.Init() || list.Servers().size() != servers.size()) {
      std::fprintf(stderr, "the list did not read the %d servers\n", kServers);
      return 1;
    }
    taskParameters().responseThreshold = 100000;
    list.RunCycle();  // warm both paths once
    parallelPoll(dbPath, servers);
    // The quiet pair is taken first, while all 25 servers still answer.
    quiet = measure(list, dbPath, servers);
    // `processes` is filled in the order of the names, so index 20 is W20. A stopped process keeps
    // its listening port, and the kernel goes on completing connections for it; a killed one would
    // have them refused at once.
    for (int i = kAnswering; i < kAnswering + kHung; ++i)
      ::kill(static_cast<pid_t>(processes[i]->pid()), SIGSTOP);
    hung = measure(list, dbPath, servers);
    // The servers are woken before the shutdown below. A stopped process does not act on SIGTERM
    // until it is continued, so each of the five would otherwise use up its 10 second wait and
    // have to be killed.
    for (int i = kAnswering; i < kAnswering + kHung; ++i)
      ::kill(static_cast<pid_t>(processes[i]->pid()), SIGCONT);
  }
  session.Term();
  // Counts 25 servers as answering, since the five that are stopped later still answered in this
  // pair.
  std::printf(
      "nhvazl cycle, %d servers (%d answering, %d unknown), none hung: %.1f ms, parallel poll %.1f ms, "
      "ratio %.2f\n",
      kServers, kAnswering + kHung, kServers - kAnswering - kHung, quiet.ours * 1000, quiet.bare * 1000,
      quiet.ours / quiet.bare);
  std::printf("nhvazl cycle, %d servers, %d hung: %.1f ms, parallel poll %.1f ms, ratio %.2f (aim <= %.1f)\n",
              kServers, kHung, hung.ours * 1000, hung.bare * 1000, hung.ours / hung.bare, kAim);
  // Servers are ended before the folder with their files is removed; one that ignores the request
  // for 10 seconds is killed.
  for (auto& p : processes) {
    ::kill(static_cast<pid_t>(p->pid()), SIGTERM);
    if (p->wait(10000) != os::sync::Wait::Signaled) p->terminate(9);
  }
  std::filesystem::remove_all(root);
  // Just the pair with hung servers decides the exit status; the quiet ratio is printed for
  // comparison. 3.6 s against 3.0 s is 1.2 and gives 0, while 15 s against 3.0 s is 5 and gives 2.
  return hung.ours / hung.bare <= kAim ? 0 : 2;
}
