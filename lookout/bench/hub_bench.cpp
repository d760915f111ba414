// The hub over 10,000 alert documents of 200 servers (each with its Server document): its start against
// reading the same documents with their items through the C interface, one refresh after one new alert
// against that start, and the server list (command 7) against reading the 200 Server documents by hand, all
// in the same run.
#include <quillo/nquillo.h>
#include <quillo/ocppq801.h>
#include <quillo/qadmin.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "benchutil.h"
#include "hub/hubserver.h"
#include "hvrt/hvparam.h"
#include "zlglobal.h"

namespace {
using lookoutbench::binDir;
using lookoutbench::median;
using lookoutbench::seconds;
constexpr int kServers = 200;
constexpr int kAlerts = 10000;
constexpr int kRounds = 5;

// The length is passed apart from the text and held in 16 bits, so a value must stay below 65,536
// bytes. The texts written here are far shorter.
void text(QNOTEHANDLE n, const char* item, const std::string& value) {
  QSFItemSetText(n, item, value.c_str(), static_cast<std::uint16_t>(value.size()));
}

// What the search callback fills; it is handed through the search as an untyped pointer.
struct Read {
  std::vector<QNOTEID> ids;
};
// Called by the search for each match. It just notes the id, and leaves out stubs, which stand for
// deleted documents and cannot be opened as such. Returning 0 lets the search go on. `ctx` must
// point to a Read.
QSTATUS collect(void* ctx, const QSEARCHMATCH* m, const void*) {
  if (!(m->flags & QMATCH_STUB)) static_cast<Read*>(ctx)->ids.push_back(m->noteId);
  return 0;
}

// The documents with the items the hub reads of them; the bytes of text read.
std::size_t readNotes(QDBHANDLE db, const std::vector<QNOTEID>& ids, const std::vector<const char*>& items) {
  std::size_t bytes = 0;
  char buf[1024];
  for (QNOTEID id : ids) {
    QNOTEHANDLE n = 0;
    if (QSFNoteOpen(db, id, 0, &n)) std::abort();
    TIMEDATE modified;
    // The modified time is fetched for the cost of fetching it; the value is not used.
    qcNoteHeaderGet(n, QHDR_MODIFIED, &modified);
    for (const char* item : items) {
      double v = 0;
      // The item is tried as a number first and read as text if that fails. A number such as
      // trigger_type therefore adds nothing to the count of bytes.
      if (!QSFItemGetNumber(n, item, &v)) bytes += QSFItemGetText(n, item, buf, sizeof buf);
    }
    QSFnoteClose(n);
  }
  return bytes;
}

// Every document of the database with the items the hub reads of it.
std::size_t bareRead(const std::string& path, const std::vector<const char*>& items) {
  QDBHANDLE db = 0;
  if (QSFDbOpen(path.c_str(), &db)) std::abort();
  Read r;
  // With neither a formula nor a start time the search yields all documents of the class, Server
  // documents as well as alerts. The ids are gathered first and the documents opened once the
  // search is over.
  QSFSearch(db, 0, nullptr, 0, QNOTE_CLASS_DOCUMENT, nullptr, collect, &r, nullptr);
  const std::size_t bytes = readNotes(db, r.ids, items);
  QSFDbClose(db);
  return bytes;
}
}  // namespace

int main() {
  std::string tmpl = "/tmp/nhvazlhubbenchXXXXXX";
  std::string root = mkdtemp(tmpl.data());
  setenv("HALVERN_ROOT", root.c_str(), 1);
  setenv("HVQUILLOPARTITION", "0", 1);
  quillo::admin::ServerOptions o;
  o.settings = {{"TaskPath", binDir()}};
  std::string ini;
  if (quillo::admin::MakeServer(root + "/servers", "CN=Hub/O=Bench", o, &ini) != 0) return 1;
  OQQuilloSession session;
  if (session.Initialize(801, 0, nullptr, 1, ini.c_str())) return 1;
  const std::string data = std::filesystem::path(ini).parent_path().string() + "/data";
  SetParamStringEx("Data Directory", data.c_str(), "Quillo", HV_COMPONENT_BREVANT);
  SetParamStringEx("Logs Directory", (root + "/logs").c_str(), "Logs", HV_COMPONENT_BREVANT);
  std::filesystem::create_directories(data + "/halvern");
  std::filesystem::create_directories(root + "/logs");
  const std::string dbPath = data + "/halvern/hvazl.qsf";
  const std::string design = std::string(HV_SOURCE_DIR) + "/setup/designs/hvazl.json";
  if (quillo::admin::CreateDatabase(dbPath, "HV Advanced Lookout", design)) return 1;
  if (quillo::admin::CreateDatabase(data + "/halvern/hvazlbk.qsf", "HV Advanced Lookout Archive", design))
    return 1;
  // Kept for the reading by hand of the server list, which opens exactly these documents.
  std::vector<QNOTEID> serverIds;
  {
    QDBHANDLE db = 0;
    if (QSFDbOpen(dbPath.c_str(), &db)) return 1;
    for (int s = 0; s < kServers; ++s) {
      QNOTEHANDLE n = 0;
      QSFNoteCreate(db, &n);
      text(n, "Form", "Server");
      text(n, "Server_Name", "CN=S" + std::to_string(s) + "/O=Bench");
      text(n, "IsActive", "Active");
      text(n, "Message", "Server not responding");
      double state = 2, zero = 0, load = 100;
      QSFItemSetNumber(n, "Current_State", &state);
      QSFItemSetNumber(n, "Response_Time", &zero);
      QSFItemSetNumber(n, "Load_Index", &load);
      QSFNoteUpdate(n, 0);
      QNOTEID id = 0;
      // The id is read from the header once the document has been saved.
      qcNoteHeaderGet(n, QHDR_ID, &id);
      serverIds.push_back(id);
      QSFnoteClose(n);
    }
    for (int a = 0; a < kAlerts; ++a) {
      QNOTEHANDLE n = 0;
      QSFNoteCreate(db, &n);
      text(n, "Form", "input");
      // 10,000 alerts over 200 servers make 50 for each. As 4 and 50 both divide 200, the alerts
      // of one server also share their priority and trigger: alerts 7, 207 and 407 are all of S7,
      // with priority 3 and UID7.
      text(n, "Server", "CN=S" + std::to_string(a % kServers) + "/O=Bench");
      text(n, "Message", "Halvern Monitor: disk space low on volume " + std::to_string(a));
      text(n, "Priority", std::to_string(a % 4));
      text(n, "HasHistory", "1");
      text(n, "Trigger_UID", "UID" + std::to_string(a % 50));
      text(n, "db_name", "halvern\\hvserver.qsf");
      double kind = 3;
      QSFItemSetNumber(n, "trigger_type", &kind);
      QSFNoteUpdate(n, 0);
      QSFnoteClose(n);
    }
    QSFDbClose(db);
  }
  // Both paths are relative to the data directory and are set before the first Hub is made.
  hubSettings().databasePath = "halvern/hvazl.qsf";
  hubSettings().archivePath = "halvern/hvazlbk.qsf";

  OQSetThrowAllErrorsGlobal(1);
  const std::vector<const char*> alertItems = {"Form",       "Server",  "Message",      "Priority",
                                               "HasHistory", "db_name", "trigger_type", "Trigger_UID"};
  const std::vector<const char*> serverItems = {"Server_Name",   "IsActive",   "Current_State",
                                                "Response_Time", "Load_Index", "Message"};
  std::vector<double> start, bareStart, refresh, list, bareList;
  bareRead(dbPath, alertItems);  // warm both paths once
  for (int r = 0; r < kRounds; ++r) {
    // The hub is declared outside the timed function so that it outlives it: the refresh and the
    // server list below need it, and its destruction stays out of the timing. Making and loading
    // it are both counted. It is gone at the end of the round, well before the session is closed.
    std::unique_ptr<Hub> hub;
    start.push_back(seconds([&] {
      hub = std::make_unique<Hub>(session);
      hub->Load();
    }));
    bareStart.push_back(seconds([&] { bareRead(dbPath, alertItems); }));
    // Each round adds one alert for the refresh.
    if (hub->Lists().MessageIds().size() != static_cast<std::size_t>(kAlerts + r)) {
      std::fprintf(stderr, "the hub read %zu alerts\n", hub->Lists().MessageIds().size());
      return 1;
    }
    {
      // The new alert is written through a handle of its own, after the start was timed and before
      // the refresh is. The hub thus has to find it in the database, and the writing is charged to
      // neither.
      QDBHANDLE db = 0;
      QSFDbOpen(dbPath.c_str(), &db);
      QNOTEHANDLE n = 0;
      QSFNoteCreate(db, &n);
      text(n, "Form", "input");
      text(n, "Server", "CN=S7/O=Bench");
      text(n, "Message", "one more");
      text(n, "Priority", "3");
      QSFNoteUpdate(n, 0);
      QSFnoteClose(n);
      QSFDbClose(db);
    }
    refresh.push_back(seconds([&] { hub->Lists().UpdateMessageListFromDB(); }));
    // The reply is made outside the timed call, but what the call puts into it is counted.
    std::string reply;
    list.push_back(seconds([&] { hub->Lists().GetServerList(true, reply); }));
    // By hand: the documents changed since the refresh, then each Server document with its items.
    bareList.push_back(seconds([&] {
      QDBHANDLE db = 0;
      QSFDbOpen(dbPath.c_str(), &db);
      Read rd;
      TIMEDATE since;
      // The search starts from the present moment, so it is expected to match next to nothing and
      // its ids are not used. It stands for the look for changes that comes before the 200
      // documents are read.
      qcTimeNow(&since);
      QSFSearch(db, 0, nullptr, 0, QNOTE_CLASS_DOCUMENT, &since, collect, &rd, nullptr);
      readNotes(db, serverIds, serverItems);
      QSFDbClose(db);
    }));
  }
  session.Term();
  const double s = median(start), b = median(bareStart), f = median(refresh), l = median(list),
               bl = median(bareList);
  std::printf(
      "nhvazl hub start, %d alerts of %d servers: %.1f ms, hand-written %.1f ms, ratio %.2f (aim <= 1.5)\n",
      kAlerts, kServers, s * 1000, b * 1000, s / b);
  // The share is printed in per cent but tested below as a fraction: 4 ms after a start of 800 ms
  // prints as 0.50 and is compared as 0.005.
  std::printf("nhvazl hub refresh after one new alert: %.2f ms, %.2f %% of the start (aim <= 1 %%)\n",
              f * 1000, 100 * f / s);
  std::printf(
      "nhvazl hub server list (7), %d servers: %.1f ms, hand-written %.1f ms, ratio %.2f (aim <= 1.5)\n",
      kServers, l * 1000, bl * 1000, l / bl);
  std::filesystem::remove_all(root);
  // All three aims must hold for 0. With a start of 800 ms, for example, the refresh may take 8 ms
  // at most, even if both other ratios are well within 1.5.
  return s / b <= 1.5 && f / s <= 0.01 && l / bl <= 1.5 ? 0 : 2;
}
