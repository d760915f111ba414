// One agent-down cycle over 1,000 evaluation documents whose alerts are all answered ("now active" written
// again, as the cycle does while an alert exists), against the same view walk and HVAlert calls written by
// hand in the same run.
#include <quillo/ocppq801.h>
#include <quillo/qadmin.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "benchutil.h"
#include "hvnrt/hvalert.h"
#include "hvrt/hvparam.h"
#include "serverlist.h"
#include "zlglobal.h"

namespace {
using lookoutbench::median;
using lookoutbench::seconds;
constexpr int kAgents = 1000;
constexpr int kRounds = 3;

// The walk written by hand: every evaluation entry, its document's time, its alert by key, one HVAlert.
void byHand(OQQuilloSession& session, const std::string& dbPath) {
  // The wrapper objects for the session's database and its two views are opened once for the whole
  // walk; inside the loop just the entry's own document and the matching alert are fetched.
  OQDatabase db;
  session.GetDatabase(db, dbPath.c_str(), "");
  db.Open();
  OQViewFolder evaluations, downs;
  db.GetViewFolder("Last Agent Evaluation", evaluations);
  db.GetViewFolder("($HVAgentDown)", downs);
  evaluations.Open();
  downs.Open();
  for (DWORD i = 0; i < evaluations.GetEntryCount(); ++i) {
    OQVFEntry entry;
    evaluations.GetEntry(i, entry);
    OQItem column;
    entry.GetColumnItem(1, column);
    OQString server;
    column.GetText(server, ";");
    // The document is opened for its two times and closed again at once. Neither time is used
    // later: they are read so that this side also bears the cost of reading them.
    OQDocument doc;
    db.GetDocument(entry.GetNoteID(), doc);
    doc.Open(0);
    OQDatetime modified, evaluation;
    doc.GetLastModified(modified);
    doc.GetItemDatetime("LastEvaluationTime", evaluation);
    doc.Close();
    OQVFFindOptions options;
    options.SetFlag(1, 0);
    OQVFEntry first;
    DWORD count = 0;
    OQVFNavigator found;
    // Skips an evaluation whose server has no entry in the alert view, whether the lookup reports
    // that by a status or by a count of zero. Past this line `first` is a real entry and may be
    // opened.
    if (downs.Find(server, first, count, found, &options) != 0 || count == 0) continue;
    OQDocument alert;
    first.GetDocument(alert);
    QUNID unid{};
    alert.GetUNID(unid);
    // The 16 bytes of the alert's UNID are copied into four 32-bit words, the shape in which
    // HVAlert takes the document to work on.
    std::uint32_t ids[4];
    std::memcpy(ids, &unid, sizeof ids);
    char message[] = "Halvern Monitor is now active.";
    HVAlert("", server.str().c_str(), message, 1, 1, nullptr, ids, session, "", -1, 0);
  }
  evaluations.Close();
  downs.Close();
  db.Close();
}
}  // namespace

int main() {
  std::string tmpl = "/tmp/nhvazlagentXXXXXX";
  // mkdtemp replaces the six X characters in place, so it needs a writable buffer and not a
  // literal.
  std::string root = mkdtemp(tmpl.data());
  setenv("HALVERN_ROOT", root.c_str(), 1);
  namespace qa = quillo::admin;
  qa::ServerOptions o;
  std::string ini;
  if (qa::MakeServer(root + "/servers", "CN=Hub/O=Bench", o, &ini) != 0) return 1;
  const std::string data = std::filesystem::path(ini).parent_path().string() + "/data";
  std::filesystem::create_directories(data + "/halvern");
  const std::string dbPath = data + "/halvern/hvazl.qsf";
  if (qa::CreateDatabase(dbPath, "HV Advanced Lookout",
                         std::string(HV_SOURCE_DIR) + "/setup/designs/hvazl.json"))
    return 1;
  OQQuilloSession session;
  if (session.Initialize(801, 0, nullptr, 1, ini.c_str())) return 1;
  SetParamStringEx("Data Directory", data.c_str(), "Quillo", HV_COMPONENT_BREVANT);
  SetParamStringEx("Logs Directory", (root + "/logs").c_str(), "Logs", HV_COMPONENT_BREVANT);
  std::filesystem::create_directories(root + "/logs");
  // One time is taken for all 1,000 documents, so they share the same evaluation time however long
  // the setup runs.
  TIMEDATE now;
  qcTimeNow(&now);
  for (int i = 0; i < kAgents; ++i) {
    std::string server = "CN=A" + std::to_string(i) + "/O=Bench";
    if (qa::WriteDocument(
            dbPath, "Last Agent Evaluation Form",
            {{"Server", qa::ItemValue::text(server)}, {"LastEvaluationTime", qa::ItemValue::time(now)}}))
      return 1;
    // The setup passes four zero words, as there is no alert to point to yet; byHand() later
    // passes the UNID of the alert it found.
    std::uint32_t ids[4] = {0, 0, 0, 0};
    char message[] = "Halvern Monitor is not running properly.";
    if (HVAlert("", server.c_str(), message, 3, 1, nullptr, ids, session, "", -1, 1)) return 1;
  }
  OQSetThrowAllErrorsGlobal(1);
  double ours = 0, bare = 0;
  {
    // The inner block ends the list's life before session.Term(), since the list works on that
    // session.
    CServerList list(session, true);
    if (!list.Init()) return 1;
    taskParameters().agentThreshold = 600;  // every agent wrote within the threshold
    list.AgentMonitoringCycle();
    // This first run of each side is not timed. The path is relative to the session's data
    // directory and names the same file as dbPath.
    byHand(session, "halvern/hvazl.qsf");
    std::vector<double> a, b;
    // The two sides take turns, so a slow spell of the machine tends to touch both and not just
    // one.
    for (int r = 0; r < kRounds; ++r) {
      a.push_back(seconds([&] { list.AgentMonitoringCycle(); }));
      b.push_back(seconds([&] { byHand(session, "halvern/hvazl.qsf"); }));
    }
    ours = median(a);
    bare = median(b);
  }
  session.Term();
  std::filesystem::remove_all(root);
  std::printf("nhvazl agent-down cycle, %d evaluations: %.1f ms, by hand %.1f ms, ratio %.2f (aim <= 1.5)\n",
              kAgents, ours * 1000, bare * 1000, ours / bare);
  // The exit status is 0 within the aim, 2 beyond it and 1 when the setup failed. For example, 300
  // ms against 200 ms is 1.5 and still passes, while 320 ms is 1.6 and gives 2.
  return ours / bare <= 1.5 ? 0 : 2;
}
