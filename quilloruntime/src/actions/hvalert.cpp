// Alert, agent-started and last-evaluation documents of the Lookout hub database.
#include "hvnrt/hvalert.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "hvnrt/hvconvert.h"
#include "hvnrt/hvquillo.h"
#include "hvnrt/hvsrvlog.h"
#include "hvnrt/hvtext.h"
#include "hvrt/hvfunc.h"
#include "hvrt/hvlogs.h"
#include "hvrt/hvparam.h"
#include "hvrt/hvstrings.h"
#include "hvrt/hvsync.h"
#include "hvrt/hvunit.h"
#include "os/text.h"

namespace {
using hvnrt_text::nativeOf;
using hvnrt_text::platformOf;
using hvnrt_text::throwOnFailure;

// Writes alert, agent-started and last-evaluation documents into the hub database, whose place
// comes from the "HVAZL" settings. Each entry point builds the path, gets the database from the
// session and turns a platform status thrown while writing into a log text and a result. HVAlert
// creates or updates a document depending on the caller's four-word id, which CreateAlertDocument
// fills in so that the next call finds the same alert. SendLastEvaluationAlert shares its send
// time across calls under a mutex and releases it before it goes to the hub.
constexpr const char* kStoppedTime = "1/1/95 12:00:01 AM";
constexpr std::size_t kPathMax = 255;

struct HubLocation {
  std::string path;  // the hub database below the hub server's data directory
  std::string port;
};

// The buffers start with the values that apply when a setting leaves them alone. "halvern/" and
// "hvazl.qsf" join to "halvern/hvazl.qsf", while a directory "data" gives "data\hvazl.qsf". An
// empty directory or a lone "\" leaves just the file name.
HubLocation ReadHubDbLocation() {
  char file[256] = "hvazl.qsf", dir[256] = "halvern/", port[256] = "";
  GetParamString("Database", file, "HVAZL");
  GetParamString("Remote Database Directory", dir, "HVAZL");
  GetParamString("Quillo Port", port, "HVAZL");
  HubLocation out;
  std::string d = dir;
  if (d.empty() || d == "\\") {
    out.path = file;
  } else {
    // A directory written with its closing separator gets no second one.
    if (d.back() != '/' && d.back() != '\\') d += '\\';
    out.path = d + file;
  }
  if (out.path.size() > kPathMax) out.path.resize(kPathMax);
  out.port = port;
  return out;
}

// A line of a failure report: the server log when the caller asked for it, else standard output.
void report(bool toServerLog, const std::string& text) {
  if (toServerLog) {
    LogQsfMessage(0, text.c_str(), "", 0);
  } else {
    std::printf("%s\n", text.c_str());
    std::fflush(stdout);
  }
}

// When hub and this server have the same name in any letter case, the path is used as it is,
// without a server part; otherwise the platform joins port, server and path. A null name counts as
// an empty one. out is set only on success.
QSTATUS BuildHubDbPath(const char* hub, const char* thisServer, const HubLocation& where, bool toServerLog,
                       std::string& out) {
  if (os::text::iequal(hub ? hub : "", thisServer ? thisServer : "")) {
    out = where.path;
    return 0;
  }
  char path[QMAXPATH] = "";
  QSTATUS st =
      hvOSPathNetConstruct(where.port.empty() ? nullptr : where.port.c_str(), hub, where.path.c_str(), path);
  if (st) {
    if (toServerLog) {
      LogQsfMessage(1, "OSPathNetConstruct", "", st);
      LogQsfMessage(0, hvnrt_text::statusText(st).c_str(), "", 0);
    } else {
      report(false, hvnrt_text::statusText(st));
    }
    return st;
  }
  out = path;
  return 0;
}

// A null pointer counts as no id, the same as four zero words; HVAlert takes either as a sign that
// no alert document exists yet.
bool IsNullUniversalId(const std::uint32_t* ids) {
  return !ids || (ids[0] == 0 && ids[1] == 0 && ids[2] == 0 && ids[3] == 0);
}

void SetPriorityColour(OQFontStyle& style, std::int32_t priority) {
  style.SetDefaults();
  WORD colour = priority == 1 ? 9 : priority == 2 ? 12 : priority == 3 ? 2 : 14;
  style.SetColor(OQColor(colour));
}

// The first paragraph of the history, the entry just written, takes the priority's colour.
void colourNewestEntry(OQRichText& history, std::int32_t priority) {
  // The two cursors bound the coloured range: one stands on the first paragraph, its copy moves on
  // to the next. The new entry must therefore already be at the front of the history.
  OQRTCursor from, to;
  throwOnFailure(history.GetCursor(from));
  throwOnFailure(from.GotoFirst(7));
  throwOnFailure(from.Copy(to));
  throwOnFailure(to.GotoNext(7));
  OQFontStyle style;
  SetPriorityColour(style, priority);
  throwOnFailure(history.SetFontStyle(from, to, style));
}

// Null for a flag other than 0, 1 or 2. A new alert then gets an empty item, while an existing one
// keeps the text it has.
const char* agentDownText(std::int32_t flag) {
  switch (flag) {
    case 0:
      return "No";
    case 1:
      return "Yes";
    case 2:
      return "Maintenance";
    default:
      return nullptr;
  }
}

// What one HVAlert call hands to the create or update step. The pointers are borrowed from that
// call and its caller; alertIds must have room for 16 bytes, as it is read as the document's id
// and written after a create.
struct AlertArgs {
  const char* hub;
  const char* thisServer;
  const char* message;  // line breaks already blanks
  std::int32_t priority;
  bool toServerLog;
  const QUNID* triggerUnid;
  std::uint32_t* alertIds;
  std::string dbName;  // "/" already "\"
  std::int32_t kind;
  std::int32_t agentDown;
  std::string now;  // the current time as text
};

// replace is false for a document just created and true for one opened from the hub, whose items
// of the same name are to be overwritten.
void writeText(OQNote& note, const char* name, const std::string& native, bool replace) {
  OQText value(platformOf(native));
  if (replace)
    throwOnFailure(note.ReplaceItemValue(name, value));
  else
    throwOnFailure(note.CreateItem(name, value, 8, 0x10000));
}
void writeNumber(OQNote& note, const char* name, double number, bool replace) {
  OQNumbers value(number);
  if (replace)
    throwOnFailure(note.ReplaceItemValue(name, value));
  else
    throwOnFailure(note.CreateItem(name, value, 8, 0x10000));
}

// The report of a failed alert document, with the hint that fits its status.
void reportAlertFailure(const AlertArgs& a, OQSTATUS status) {
  char line[1200];
  std::snprintf(line, sizeof line, "%s (%s), %s (%lu).", "Unable to send Hvalert message to AZL Hub server",
                a.hub, hvnrt_text::nativeText(hvnrt_text::statusText(status)).c_str(),
                static_cast<unsigned long>(status));
  report(a.toServerLog, line);
  // Emptied so that a status without a hint below prints only the first line.
  line[0] = 0;
  if (status == 0x103 || status == 0x4103)
    std::snprintf(line, sizeof line, "%s (%s)", "Make sure hvazl.qsf exists on your AZL Hub server", a.hub);
  else if (status == 0x807 || status == 0x92F)
    std::snprintf(line, sizeof line, "%s (%s) %s", "Make sure your hvHub server", a.hub, "is running");
  else if (status == 0x92E || status == 0x492E)
    std::snprintf(line, sizeof line, "%s %s %s (%s)", "Make sure", a.thisServer,
                  "has write access to your AZL Hub server", a.hub);
  if (line[0]) report(a.toServerLog, line);
}

// Returns 0 or the platform status. UpdateAlertDocument also comes here when its document is gone,
// with the same arguments.
std::int32_t CreateAlertDocument(OQDatabase& db, const AlertArgs& a) {
  try {
    // The database is already open when the call comes from UpdateAlertDocument, and not yet open
    // when it comes from HVAlert.
    if (!db.IsOpen()) throwOnFailure(db.Open());
    OQDocument doc;
    throwOnFailure(db.CreateDocument(doc, platformOf(GetStringPtr(300))));
    writeText(doc, "Server", a.thisServer, false);
    writeText(doc, "Priority", std::to_string(a.priority), false);
    writeText(doc, "Message", a.message, false);
    if (const char* down = agentDownText(a.agentDown))
      writeText(doc, "IsAgentDownAlert", down, false);
    else
      throwOnFailure(doc.CreateItem("IsAgentDownAlert", OQText(), 8, 0x10000));
    writeNumber(doc, "HasHistory", 0, false);
    writeText(doc, "db_name", a.dbName, false);
    writeNumber(doc, "trigger_type", a.kind, false);
    if (a.triggerUnid) {
      char unid[64];
      ConvertUNIDToText(*a.triggerUnid, unid);
      writeText(doc, "Trigger_UID", unid, false);
    }
    OQRichText history;
    throwOnFailure(history.SetValue(platformOf(a.now + " " + a.message)));
    colourNewestEntry(history, a.priority);
    throwOnFailure(doc.CreateItem("History", history, 8, 0x10000));
    throwOnFailure(doc.Save(0));
    QOID oid{};
    throwOnFailure(doc.GetOriginatorID(oid));
    throwOnFailure(doc.Close());
    // The id is handed out only after the document is saved and closed. Copied earlier, a failed
    // save would leave the caller with the id of a document that was never stored.
    std::memcpy(a.alertIds, &oid.unid, 16);
    throwOnFailure(db.Close());
    return 0;
  } catch (OQSTATUS status) {
    // Reported here and given back: the agent logs its command as failed rather than done.
    reportAlertFailure(a, status);
    return static_cast<std::int32_t>(status);
  }
}

// Opens the alert named by alertIds, overwrites its items and puts the new entry on top of its
// history. Priority 4 takes another way and removes the document.
std::int32_t UpdateAlertDocument(OQDatabase& db, const AlertArgs& a) {
  try {
    throwOnFailure(db.Open());
    OQDocument doc;
    QUNID unid{};
    std::memcpy(&unid, a.alertIds, 16);
    // A document deleted meanwhile (or never reached) starts a new alert.
    if (db.GetDocument(unid, doc) != 0 || doc.Open(0) != 0 || doc.IsDeleted()) {
      if (doc.IsOpen()) doc.Close();
      return CreateAlertDocument(db, a);
    }
    // The message of a priority 4 call is not written to the document. The caller's id stays as it
    // was; a later alert with it no longer finds the document and starts a new one, which replaces
    // the id.
    if (a.priority == 4) {
      throwOnFailure(doc.Close());
      throwOnFailure(db.DeleteDocument(doc));
      throwOnFailure(db.Close());
      return 0;
    }
    writeText(doc, "Priority", std::to_string(a.priority), true);
    writeText(doc, "Message", a.message, true);
    if (const char* down = agentDownText(a.agentDown))
      writeText(doc, "IsAgentDownAlert", down, true);
    else if (!doc.HasItem("IsAgentDownAlert"))
      throwOnFailure(doc.CreateItem("IsAgentDownAlert", OQText(), 8, 0x10000));
    writeNumber(doc, "HasHistory", 1, true);
    writeText(doc, "db_name", a.dbName, true);
    writeNumber(doc, "trigger_type", a.kind, true);
    // Stays empty when the document has no History item, so the new entry becomes the whole
    // history.
    OQRichText history;
    OQItem item;
    if (doc.GetItem("History", item) == 0) throwOnFailure(item.GetValue(history));
    OQRTCursor first;
    throwOnFailure(history.GetCursor(first));
    // Inserted at the start with a closing line break, which keeps the new entry in a paragraph of
    // its own above the older ones. The colouring that follows relies on this.
    throwOnFailure(history.Insert(first, platformOf(a.now + " " + a.message + "\n")));
    colourNewestEntry(history, a.priority);
    throwOnFailure(doc.ReplaceItemValue("History", history));
    throwOnFailure(doc.Save(0));
    throwOnFailure(doc.Close());
    throwOnFailure(db.Close());
    return 0;
  } catch (OQSTATUS status) {
    // Reported here and given back: the agent logs its command as failed rather than done.
    reportAlertFailure(a, status);
    return static_cast<std::int32_t>(status);
  }
}

std::string currentTimeText(OQQuilloSession& session, OQDatetime& now) {
  throwOnFailure(session.GetCurrentDatetime(now));
  OQString text;
  throwOnFailure(now.GetText(text));
  return nativeOf(text);
}

// The hub's location of HVAlert, read once for the life of the process.
const HubLocation& alertLocation() {
  // HVAlert keeps the location of its first call, so changed settings reach it only in a new
  // process. call_once also makes concurrent first callers wait until the location is complete.
  static std::once_flag once;
  static HubLocation where;
  std::call_once(once, [] { where = ReadHubDbLocation(); });
  return where;
}

// SendLastEvaluationAlert's own state, set up at its first call.
struct LastEvaluation {
  HVHANDLE mutex = nullptr;
  HubLocation where;
  OQDatetime lastSent;
  bool warned = false;  // the older-version and failure texts are written once per process
  // Separate from the mutex above because the warnings are written after that one has been
  // released.
  std::mutex warnLock;
};
LastEvaluation& lastEvaluation() {
  static LastEvaluation state;
  static std::once_flag once;
  std::call_once(once, [] {
    int status = 0;
    state.mutex = MutexCreateForInit("SendLastEvaluationAlertMutex", 0, &status);
    state.where = ReadHubDbLocation();
    state.lastSent.SetNow();
    // Set back from the present so that the first running call isn't held up by the 60-second
    // rule.
    state.lastSent.AdjustTime(0, -2, 0, 0);
  });
  return state;
}

// True for the first caller only.
bool firstWarning(LastEvaluation& s) {
  // Both texts share this one flag: once either is written, neither is written again.
  std::lock_guard<std::mutex> hold(s.warnLock);
  if (s.warned) return false;
  s.warned = true;
  return true;
}

// The format must take the hub name, the status text and the status number, in that order, as
// "%s", "%s" and "%lx".
std::string hubFailureText(const char* format, const char* hub, OQSTATUS status) {
  char line[1200];
  std::snprintf(line, sizeof line, format, hub,
                hvnrt_text::nativeText(hvnrt_text::statusText(status)).c_str(),
                static_cast<unsigned long>(status));
  return line;
}
}  // namespace

// Sends one alert and returns 0 or a status. With no id in alertIds a document is created and its
// id stored there; passing the same words again updates that document.
HVNRT_C std::int32_t HVAlert(const char* hubServer, const char* thisServer, char* message,
                             std::int32_t priority, std::int32_t logToServerLog, const QUNID* triggerUnid,
                             std::uint32_t* alertIds, OQQuilloSession& session, const char* dbName,
                             std::int32_t triggerKind, std::int32_t agentDown) {
  HV_GUARD_BEGIN
  const HubLocation& where = alertLocation();
  std::string network;
  // A path failure goes to the server log whatever logToServerLog says; that choice takes effect
  // only for the reports made through AlertArgs.
  if (QSTATUS st = BuildHubDbPath(hubServer, thisServer, where, true, network))
    return static_cast<int32_t>(st);
  OQDatabase db;
  if (OQSTATUS st = session.GetDatabase(db, platformOf(network), OQString(""))) {
    char line[128];
    std::snprintf(line, sizeof line, "GetDatabase return %lx, can not send hvalert message",
                  static_cast<unsigned long>(st));
    LogQsfMessage(0, line, "", 0);
    return static_cast<std::int32_t>(st);
  }
  // Stands in when the caller passes no id storage. It is zero at each call, so such a caller gets
  // a new document every time.
  std::uint32_t scratchIds[4] = {0, 0, 0, 0};
  AlertArgs a;
  a.hub = hubServer ? hubServer : "";
  a.thisServer = thisServer ? thisServer : "";
  // The caller's own buffer is passed for changing, so message must be writable and not a literal.
  if (message) ReplaceNewLines(message, static_cast<int>(std::strlen(message)), ' ');
  a.message = message ? message : "";
  a.priority = priority;
  a.toServerLog = logToServerLog != 0;
  a.triggerUnid = triggerUnid;
  a.alertIds = alertIds ? alertIds : scratchIds;
  // Cut to 255 characters, then brought to one separator form: "mail/a.qsf" is stored as
  // "mail\a.qsf".
  a.dbName = dbName ? std::string(dbName).substr(0, kPathMax) : std::string();
  for (char& c : a.dbName)
    if (c == '/') c = '\\';
  a.kind = triggerKind;
  a.agentDown = agentDown;
  try {
    OQDatetime now;
    a.now = currentTimeText(session, now);
  } catch (OQSTATUS status) {
    reportAlertFailure(a, status);
    return 0;
  }
  return IsNullUniversalId(a.alertIds) ? CreateAlertDocument(db, a) : UpdateAlertDocument(db, a);
  HV_GUARD_END
}

HVNRT_C std::int32_t SendStartAlert(const char* hubServer, const char* thisServer, OQQuilloSession& session) {
  HV_GUARD_BEGIN
  const char* hub = hubServer ? hubServer : "";
  // Read afresh at each call, unlike the location HVAlert keeps.
  HubLocation where = ReadHubDbLocation();
  std::string network;
  if (QSTATUS st = BuildHubDbPath(hub, thisServer, where, true, network)) return static_cast<int32_t>(st);
  OQDatabase db;
  try {
    throwOnFailure(session.GetDatabase(db, platformOf(network), OQString("")));
    throwOnFailure(db.Open());
    OQViewFolder view;
    // The view serves as the test for a hub database that knows this form. Without it a text goes
    // to the log and the call ends with 0, so the caller doesn't see a failure.
    if (db.GetViewFolder("($HV Agent Started)", view) != 0) {
      db.Close();
      LogMessageLookUpLogDir(
          "Halvern Monitor: Unable to create Up message because the Hub server is an older version (pre "
          "6.00.27.36).",
          "hvagent.log");
      return 0;
    }
    OQDocument doc;
    throwOnFailure(db.CreateDocument(doc, "HV Agent Started"));
    writeText(doc, "Server", thisServer ? thisServer : "", false);
    throwOnFailure(doc.Save(0));
    throwOnFailure(doc.Close());
    throwOnFailure(db.Close());
    return 0;
  } catch (OQSTATUS status) {
    LogMessageLookUpLogDir(
        hubFailureText("Failed to send Up message to hub server (%s): %s (%lx).", hub, status).c_str(),
        "hvagent.log");
    return static_cast<std::int32_t>(status);
  }
  HV_GUARD_END
}

// Keeps one document per server with the time of its last evaluation. A nonzero running sends the
// present time, at most once in 60 seconds; 0 sends the fixed stop time. A call that can't get the
// mutex in time ends with 0 and writes nothing.
HVNRT_C std::int32_t SendLastEvaluationAlert(const char* hubServer, const char* thisServer,
                                             OQQuilloSession& session, std::int32_t running) {
  HV_GUARD_BEGIN
  LastEvaluation& s = lastEvaluation();
  const char* hub = hubServer ? hubServer : "";
  const char* self = thisServer ? thisServer : "";
  // The stop mark must reach the hub: its caller waits for the mutex and skips the once-a-minute rule.
  if (MutexBegin(&s.mutex, running ? 100 : 5000) != 0) return 0;
  OQDatetime now;
  session.GetCurrentDatetime(now);
  // After a send at 10:00:00, a running call at 10:00:45 returns here, and one at 10:01:00 goes
  // through.
  if (running && now.TimeDifference(s.lastSent) < 60) {
    MutexEnd(&s.mutex);
    return 0;
  }
  // The time is taken before the hub is reached, so a failed send also waits out the 60 seconds.
  // The stop time lies far in the past, which lets a running call after a stop send at once.
  if (running)
    s.lastSent = now;
  else
    s.lastSent = OQString(kStoppedTime);
  // Copied while the mutex is held, since another call may change lastSent as soon as it is
  // released.
  const OQDatetime written = s.lastSent;
  MutexEnd(&s.mutex);

  std::string network;
  if (QSTATUS st = BuildHubDbPath(hub, self, s.where, true, network)) return static_cast<int32_t>(st);
  OQDatabase db;
  OQViewFolder view;
  try {
    throwOnFailure(session.GetDatabase(db, platformOf(network), OQString("")));
    throwOnFailure(db.Open());
    if (db.GetViewFolder("Last Agent Evaluation", view) != 0) {
      db.Close();
      if (firstWarning(s))
        LogMessageLookUpLogDir(
            "Halvern Monitor: Unable to create Last Evaluation message because the Hub server is an older "
            "version (pre 6.00.27.36).",
            "hvagent.log");
      return 0;
    }
    throwOnFailure(view.Open());
    const OQString key = platformOf(self);
    OQVFEntry first;
    DWORD count = 0;
    OQVFNavigator found;
    bool done = false;
    if (view.Find(key, first, count, found) == 0) {
      for (DWORD i = 0; i < found.GetEntryCount() && !done; ++i) {
        OQVFEntry entry;
        throwOnFailure(found.GetEntry(i, entry));
        OQItem column;
        if (entry.GetColumnItem(1, column) != 0) continue;
        OQString server;
        column.GetText(server, ";");
        // What the lookup finds is checked once more against the full server name, ignoring letter
        // case; other entries are passed over, and the first true match ends the loop.
        if (!os::text::iequal(nativeOf(server), self)) continue;
        OQDocument doc;
        throwOnFailure(entry.GetDocument(doc));
        throwOnFailure(doc.Open(0));
        throwOnFailure(doc.ReplaceItemValue("LastEvaluationTime", OQDatetimes(written)));
        throwOnFailure(doc.Save(0));
        throwOnFailure(doc.Close());
        done = true;
      }
    }
    // No entry for this server yet: the document made here is meant to be found by later calls
    // through the view.
    if (!done) {
      OQDocument doc;
      throwOnFailure(db.CreateDocument(doc, "Last Agent Evaluation Form"));
      writeText(doc, "Server", self, false);
      throwOnFailure(doc.CreateItem("LastEvaluationTime", OQDatetimes(written), 8, 0x10000));
      throwOnFailure(doc.Save(0));
      throwOnFailure(doc.Close());
    }
    view.Close();
    throwOnFailure(db.Close());
    return 0;
  } catch (OQSTATUS status) {
    // The failure may have come before either was opened, hence the tests; the view is closed
    // before its database.
    if (view.IsOpen()) view.Close();
    if (db.IsOpen()) db.Close();
    if (firstWarning(s))
      LogMessageLookUpLogDir(hubFailureText("Halvern Monitor: Unable to send Last Evaluation message to hub "
                                            "server (%s): %s (%lx).",
                                            hub, status)
                                 .c_str(),
                             "hvagent.log");
    return static_cast<std::int32_t>(status);
  }
  HV_GUARD_END
}
