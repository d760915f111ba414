// The agent-down cycle: every agent writes its last evaluation into the Lookout database; an agent whose
// document was not written within the threshold gets an alert, which the cycle turns to "down for
// Maintenance" in a window, to "now active" when the agent writes again, and removes when the agent says it
// is not enabled. The evaluation documents are taken by note id before the walk, so a deletion in the walk
// never skips the next one.
#include <quillo/ocppq801.h>

#include <cstring>
#include <vector>

#include "hvnrt/hvalert.h"
#include "hvnrt/hvgroup.h"
#include "hvnrt/hvtext.h"
#include "hvrt/hvunit.h"
#include "os/text.h"
#include "serverlist.h"
#include "zlglobal.h"

namespace {
// A marker, not a real evaluation time: an evaluation document carrying exactly this time says
// that the agent is not enabled.
constexpr const char* kNotEnabledTime = "1/1/95 12:00:01 AM";
constexpr std::int32_t kMaintenanceNo = 0, kMaintenanceYes = 1, kMaintenanceMaintenance = 2;
constexpr std::size_t kErrorTextMax = 512;

// What the walk keeps of a view entry, so that it no longer depends on positions in the view once
// documents are deleted.
struct Evaluation {
  QNOTEID id;
  std::string server;
};

// The alert of a server in "($HVAgentDown)": its universal id and Maintenance column.
struct DownAlert {
  bool exists = false;
  QUNID unid{};
  std::string maintenance;
};

// A column that cannot be read gives an empty text, the same as an empty column; several values
// are joined with ";".
std::string columnText(const OQVFEntry& entry, WORD column) {
  OQItem item;
  if (entry.GetColumnItem(column, item) != 0) return "";
  OQString text;
  item.GetText(text, ";");
  return text.str();
}

// The exists flag is set last, so a failure at any step reports no alert. The caller must look at
// it before using unid, which may be filled or zero.
DownAlert findAlert(OQViewFolder& view, const std::string& server) {
  DownAlert out;
  try {
    OQVFFindOptions options;
    options.SetFlag(1, 0);
    OQVFEntry first;
    DWORD count = 0;
    OQVFNavigator found;
    if (view.Find(server.c_str(), first, count, found, &options) != 0 || count == 0) return out;
    OQDocument doc;
    if (first.GetDocument(doc) != 0 || doc.GetUNID(out.unid) != 0) return out;
    out.maintenance = columnText(first, 3);
    out.exists = true;
  } catch (std::uint32_t) {
    // No entry for the key: no alert.
  }
  return out;
}

// The limit counts a terminating NUL, so a longer text is cut to 511 characters.
std::string errorText(std::int32_t status) {
  std::string t = hvnrt_text::statusText(static_cast<QSTATUS>(status));
  return t.size() > kErrorTextMax - 1 ? t.substr(0, kErrorTextMax - 1) : t;
}
}  // namespace

// For each server the first matching case decides: not enabled, in a maintenance window, written
// recently, and last down. The age comes from the document's modification time; the evaluation
// time serves only for the not-enabled marker and the log.
void CServerList::AgentMonitoringCycle() {
  HV_GUARD_BEGIN
  LogMsg(1 | kLogConsole, "Starting hvAgent Monitoring Cycle");
  // Remembered so that every exit closes the database only if openDb returned true here.
  bool opened = openDb();
  OQViewFolder evaluations, downs;
  const char* failing = "Last Agent Evaluation";
  try {
    lookoutDb_.GetViewFolder("Last Agent Evaluation", evaluations);
    failing = "Agent Down";
    lookoutDb_.GetViewFolder("($HVAgentDown)", downs);
    evaluations.Open();
    downs.Open();
  } catch (std::uint32_t status) {
    if (opened && lookoutDb_.IsOpen()) lookoutDb_.Close();
    // Logs a lasting failure once instead of in every cycle. The flag is set again as soon as a
    // cycle gets both views open.
    if (reportViewFailures_) {
      LogMsg(0, "Halvern Adv. Lookout: Unable to open %s view. Error: %s", failing,
             hvnrt_text::statusText(status).c_str());
      reportViewFailures_ = false;
    }
    return;
  }
  reportViewFailures_ = true;
  OQDatetime cutoff;
  session_.GetCurrentDatetime(cutoff);
  // Moves the current time back by the threshold. A document modified later than this counts as
  // alive; one modified exactly at the cutoff does not.
  cutoff.AdjustTime(0, -taskParameters().agentThreshold.load(), 0, 0);
  const OQDatetime notEnabled{OQString(kNotEnabledTime)};

  std::vector<Evaluation> walk;
  for (DWORD i = 0; i < evaluations.GetEntryCount(); ++i) {
    OQVFEntry entry;
    // Entries that cannot be read or are not main topics are left out, so their servers are not
    // judged in this cycle.
    if (evaluations.GetEntry(i, entry) != 0 || !entry.IsMainTopic()) continue;
    walk.push_back({entry.GetNoteID(), columnText(entry, 1)});
  }

  for (const Evaluation& e : walk) {
    const char* server = e.server.c_str();
    OQDatetime modified, evaluation;
    try {
      OQDocument doc;
      lookoutDb_.GetDocument(e.id, doc);
      doc.Open(0);
      doc.GetLastModified(modified);
      doc.GetItemDatetime("LastEvaluationTime", evaluation);
      doc.Close();
    } catch (std::uint32_t status) {
      LogMsg(1 | kLogConsole, "Unable to read the agent evaluation of server %s. Error: %s", server,
             hvnrt_text::statusText(status).c_str());
      // One unreadable document skips its own server only; without an age no alert may be raised
      // or changed for it.
      continue;
    }
    if (LogLevel() >= 3) {
      OQString m, ev;
      modified.GetText(m);
      evaluation.GetText(ev);
      LogMsg(3, "Agent of server %s: evaluated %s, written %s", server, ev.str().c_str(), m.str().c_str());
    }
    bool inMaintenance = false;
    CMaintenanceProfile window;
    // The true argument starts the enumeration and false continues it; id 0 ends it. After a match
    // the loop step still fetches once more, so window may no longer hold the matching profile and
    // must not be used below.
    for (std::uint32_t id = maintenanceProfiles_.NextScheduledProfile(window, true);
         id != 0 && !inMaintenance; id = maintenanceProfiles_.NextScheduledProfile(window, false)) {
      if (os::text::asciiEqual(window.serverGroup, "*") ||
          NameInList(window.serverGroup.c_str(), server, 1, 0))
        inMaintenance = true;
    }
    DownAlert alert = findAlert(downs, e.server);
    // Reports through HVAlert with the existing alert's universal id, or four zeros when there is
    // none. The message is copied with its NUL because HVAlert gets a writable buffer. A failure
    // is logged and the walk goes on.
    auto send = [&](const char* message, std::int32_t priority, std::int32_t maintenance,
                    const char* failure) {
      std::uint32_t ids[4] = {0, 0, 0, 0};
      if (alert.exists) std::memcpy(ids, &alert.unid, sizeof ids);
      std::vector<char> text(message, message + std::strlen(message) + 1);
      std::int32_t r =
          HVAlert("", server, text.data(), priority, 1, nullptr, ids, session_, "", -1, maintenance);
      if (r != 0)
        LogMsg(1 | kLogConsole, "%s for server %s. Error: %s", failure, server, errorText(r).c_str());
    };
    // Tested before the window and the age, so the marker wins over both. The evaluation document
    // is then deleted, even if the alert could not be updated.
    if (evaluation == notEnabled) {
      if (alert.exists)
        send("Halvern Monitor is not enabled.", 4, kMaintenanceMaintenance,
             "Failed to update Monitor not enabled");
      try {
        lookoutDb_.DeleteDocument(e.id);
      } catch (std::uint32_t status) {
        LogMsg(1 | kLogConsole, "Unable to delete the agent evaluation of server %s. Error: %s", server,
               hvnrt_text::statusText(status).c_str());
      }
    } else if (inMaintenance) {
      // Only an alert whose column says "Yes" is changed, and a window never creates one: a server
      // without an alert stays without one while it is in maintenance.
      if (alert.exists && os::text::asciiEqual(alert.maintenance, "Yes"))
        send("Halvern Monitor is down for Maintenance.", 1, kMaintenanceMaintenance,
             "Failed to update Monitor Down alert for scheduled Maintenance");
    } else if (cutoff < modified) {
      // A live agent without an alert needs nothing, so the usual case sends no message.
      if (alert.exists)
        send("Halvern Monitor is now active.", 1, kMaintenanceNo,
             "Failed to update Monitor Down alert (hvAgent is now active)");
    } else if (!alert.exists) {
      send("Halvern Monitor is not running properly.", 3, kMaintenanceYes,
           "Failed to create Monitor Down alert");
    } else if (os::text::asciiEqual(alert.maintenance, "Maintenance")) {
      // The window is over and the agent is still silent, so the alert goes back to not running.
      // An alert in any other state is left alone, which keeps the same message from being sent
      // every cycle.
      send("Halvern Monitor is not running properly.", 3, kMaintenanceYes,
           "Failed to update Monitor Down alert (hvAgent is no longer down for Maintenance)");
    }
  }
  evaluations.Close();
  downs.Close();
  if (opened && lookoutDb_.IsOpen()) lookoutDb_.Close();
  LogMsg(1 | kLogConsole, "Ending hvAgent Monitoring Cycle");
  HV_GUARD_END_PASS_STATUS
}
