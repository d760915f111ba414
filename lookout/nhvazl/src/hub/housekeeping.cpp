// The watch thread's housekeeping: an agent that starts writes an agent-started document; the alerts of its
// server older than that start are archived or deleted, and the document goes.
#include <quillo/qstatus.h>

#include <atomic>
#include <string>

#include "hub/hublists.h"
#include "hvnrt/hvquillo.h"
#include "hvnrt/hvtext.h"
#include "hvrt/hvfunc.h"
#include "zlglobal.h"

namespace {
// True once a failed pass has been logged, so that repeated failures give one line; a pass that
// handles a start document, or ResetHousekeepingReported, lets the next failure be logged again.
std::atomic<bool> g_reported{false};

std::string columnText(const OQVFEntry& entry, WORD column) {
  OQItem item;
  if (entry.GetColumnItem(column, item) != 0) return {};
  OQString t;
  item.GetText(t, ";");
  return t.str();
}

// A time column is taken as it is, the low byte of the item type being masked off for the test;
// other types are parsed from their text. False also when the time is not set.
bool columnTime(const OQVFEntry& entry, WORD column, OQDatetime& out) {
  OQItem item;
  if (entry.GetColumnItem(column, item) != 0) return false;
  if ((item.GetType() & 0xFF00) == QTYPE_TIME) return item.GetDatetime(out) == 0 && out.IsSet();
  OQString t;
  item.GetText(t, ";");
  return out.SetText(t) == 0 && out.IsSet();
}

// Carries the arguments through the untyped pointer of WithHub. server borrows the caller's
// string, which is enough because WithHub returns after run has finished.
struct Request {
  std::string ids;
  int action;
  const char* server;
};

// Deletes (and, archiving, copies first) the notes without a hub to tell; 0 or the first failure.
QSTATUS withoutHub(const std::string& ids, bool archive) {
  QDBHANDLE db = 0, backup = 0;
  QSTATUS st = hvQSFDbOpen(hubSettings().databasePath.c_str(), &db);
  if (st == 0 && archive) st = hvQSFDbOpen(hubSettings().archivePath.c_str(), &backup);
  for (std::uint32_t id : ParseIdList(ids)) {
    // The first failure ends the loop, so a note whose copy failed is not deleted and the ids
    // after it stay untouched.
    if (st != 0) break;
    if (archive) st = QSFDbCopyNote(db, nullptr, nullptr, id, backup, nullptr, nullptr, nullptr, nullptr);
    if (st == 0) st = QSFNoteDelete(db, id, 0);
  }
  if (backup) qcDbClose(backup);
  if (db) qcDbClose(db);
  return st;
}

// WithHub calls this with its locks held, or with a null hub when none is published. Action 1
// archives, 2 deletes, and other values leave the alerts alone.
void run(HubLists* hub, void* data) {
  Request& r = *static_cast<Request*>(data);
  std::string reply;
  if (r.action == 1) {
    LogMsg(2, "Performing housekeeping (Archiving) for server %s", r.server);
    if (hub)
      hub->LogMessages(r.ids, reply, false);
    else
      withoutHub(r.ids, true);
  } else if (r.action == 2) {
    LogMsg(2, "Performing housekeeping (Deleting) for server %s", r.server);
    if (hub)
      hub->DeleteMessages(r.ids, reply);
    else
      withoutHub(r.ids, false);
  }
}

void housekeepServer(OQDatabase& db, const std::string& server, const OQDatetime& started, int action) {
  LogMsg(1, "Performing housekeeping on server %s", server.c_str());
  std::string ids;
  {
    OQViewFolder view;
    db.GetViewFolder(OQString("Messages"), view);
    view.Open();
    OQVFFindOptions exact;
    // With partial matching left on, a search for Mail1 could stop at the category Mail10.
    exact.SetFlag(QFIND_PARTIAL, 0);
    OQVFNavigator found, entries;
    if (view.Find(OQString(server), found, &exact) == 0) {
      view.GetDescendants(1, entries);
      for (DWORD i = 0; i < entries.GetEntryCount(); ++i) {
        OQVFEntry e;
        entries.GetEntry(i, e);
        OQDatetime t;
        // An alert without a readable time is kept, and so is one with exactly the start's time.
        if (!columnTime(e, 1, t) || !(started > t)) continue;
        if (!ids.empty()) ids += kHubFieldSeparator;
        ids += std::to_string(e.GetNoteID());
      }
    }
    // The ids are collected and the view closed before the first deletion, so the loop does not
    // walk entries that are being removed.
    view.Close();
  }
  if (ids.empty()) return;
  Request r{ids, action, server.c_str()};
  WithHub(run, &r);
}
}  // namespace

namespace lookout_detail {
void ResetHousekeepingReported() {
  g_reported = false;
}
}  // namespace lookout_detail

// With housekeeping switched off the start documents are still taken out of the view, but no alert
// is touched.
void HousekeepingPass(OQQuilloSession& session) {
  const bool on = taskParameters().housekeeping.load();
  const int action = taskParameters().housekeepingAction.load();
  if (on) LogMsg(1, "Performing housekeeping on hvAlert messages");
  OQDatabase db;
  OQViewFolder view;
  try {
    session.GetDatabase(db, OQString(LookoutDatabasePath()));
    db.Open();
    db.GetViewFolder(OQString("($HV Agent Started)"), view);
    view.Open();
    LogMsg(3, "Agent start documents: %u in %s", static_cast<unsigned>(view.GetEntryCount()),
           LookoutDatabasePath().c_str());
    bool handled = false;
    // Each round handles entry 0, deletes it and refreshes the view, so the next document moves up
    // to position 0 and the loop ends with an empty view.
    while (view.GetEntryCount() > 0) {
      OQVFEntry first;
      view.GetEntry(0, first);
      const DWORD position = 0;
      const std::string server = columnText(first, 1);
      OQDatetime started;
      columnTime(first, 0, started);
      if (on) {
        try {
          housekeepServer(db, server, started, action);
        } catch (std::uint32_t status) {
          LogMsg(0, "Failed to perform housekeeping for server %s", server.c_str());
          LogMsg(0, "Error: %s", hvnrt_text::statusText(status).substr(0, 511).c_str());
        }
      }
      // A document that cannot go would be taken again and again.
      if (const OQSTATUS st = view.DeleteEntries(position)) throw static_cast<std::uint32_t>(st);
      view.Refresh();
      handled = true;
    }
    if (handled) g_reported = false;
    view.Close();
    db.Close();
  } catch (std::uint32_t status) {
    if (!g_reported.exchange(true))
      LogMsg(0, "Failed to perform housekeeping.  Error: %s", hvnrt_text::statusText(status).c_str());
    if (view.IsOpen()) view.Close();
    if (db.IsOpen()) db.Close();
  }
}
