// The agent's settings and the parameter documents of hvparam.qsf.
#include "params.h"
#include <quillo/qhandles.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <tuple>

#include "agent.h"
#include "docsearch.h"
#include "hvnrt/hvgroup.h"
#include "hvnrt/hvlib.h"
#include "hvnrt/hvmemo.h"
#include "hvnrt/hvmonitordb.h"
#include "hvnrt/hvparamrules.h"
#include "hvnrt/hvquillo.h"
#include "hvrt/hvlogs.h"
#include "hvrt/hvparam.h"
#include "hvrt/hvunit.h"
#include "os/text.h"

namespace {
constexpr int kMonitor = HV_COMPONENT_MONITOR;
constexpr int kBrevant = HV_COMPONENT_BREVANT;

// Guards the g_settings pointer, not the object behind it, which is const and is replaced rather
// than edited. It starts as a default object, so readers ahead of the first publish do not get
// null.
std::mutex g_settingsMutex;
std::shared_ptr<const AgentSettings> g_settings = std::make_shared<const AgentSettings>();

// On failure out is left untouched. The last byte of the buffer is forced to zero, so at most 256
// characters come back.
bool readText(const char* name, const char* section, int component, std::string& out) {
  char buf[257] = "";
  if (!GetParamStringEx(name, buf, section, component)) return false;
  buf[256] = 0;
  out = buf;
  return true;
}

// The length limit applies to the fallback as well as to the text read: with maxLen 5, "COM12A"
// becomes "COM12".
std::string textOr(const char* name, const char* section, int component, const std::string& fallback,
                   std::size_t maxLen = 256) {
  std::string v;
  if (!readText(name, section, component, v)) v = fallback;
  if (v.size() > maxLen) v.resize(maxLen);
  return v;
}

// The signed value is converted as it stands, so -1 becomes 4294967295, which clampNumber then
// brings down to its upper bound.
std::uint32_t numberOr(const char* name, const char* section, int component, std::uint32_t fallback) {
  int v = 0;
  if (!GetParamIntEx(name, &v, section, component)) return fallback;
  return static_cast<std::uint32_t>(v);
}

std::uint32_t clampNumber(std::uint32_t v, std::uint32_t low, std::uint32_t high) {
  return v < low ? low : (v > high ? high : v);
}

// Compares the converted times rather than the texts, so two spellings of one time are equal. A
// text that does not convert is equal to nothing.
bool sameTime(const std::string& a, const char* b) {
  TIMEDATE ta{}, tb{};
  if (ConvertStringToQuilloTime(a.c_str(), &ta) != 0) return false;
  if (ConvertStringToQuilloTime(b, &tb) != 0) return false;
  return qcTimeCompare(&ta, &tb) == 0;
}

// Raised by StoreParameter and lowered only by clearParametersChanged; atomic, so it is read and
// written without a lock.
std::atomic<bool> g_parametersChanged{false};
std::mutex g_precedenceMutex;
// Level of the most specific document that set each setting, by component, section and name (folded).
std::map<std::tuple<std::string, std::string, std::string>, std::int16_t> g_precedence;

std::string folded(const std::string& s) {
  return os::text::lower(s);
}
}  // namespace

// The caller gets a shared snapshot that stays valid and unchanged even when a newer one is
// published meanwhile. Code that needs several settings to agree should keep one snapshot rather
// than call again for each.
std::shared_ptr<const AgentSettings> agentSettings() {
  std::lock_guard<std::mutex> lock(g_settingsMutex);
  return g_settings;
}

void publishAgentSettings(std::shared_ptr<const AgentSettings> settings) {
  std::lock_guard<std::mutex> lock(g_settingsMutex);
  g_settings = std::move(settings);
}

// The copy, the edit and the swap happen under one lock, so two concurrent updates cannot lose
// each other's change, and readers see either the old set or the finished new one. The edit
// function must not call agentSettings, publishAgentSettings or updateAgentSettings: the mutex is
// not recursive and the thread would block on itself.
void updateAgentSettings(const std::function<void(AgentSettings&)>& edit) {
  std::lock_guard<std::mutex> lock(g_settingsMutex);
  auto copy = std::make_shared<AgentSettings>(*g_settings);
  edit(*copy);
  g_settings = std::move(copy);
}

// With dataDirectoryToo set, a monitor directory that equals the data directory (case ignored)
// gives the bare name; otherwise the name is joined to the directory by hvMonitorFile.
std::string monitorPath(const AgentSettings& s, const std::string& name, bool dataDirectoryToo) {
  const std::string& dir = s.monitorDatabaseDirectory;
  if (dataDirectoryToo && os::text::iequal(dir, s.dataDirectory)) return name;
  return hvMonitorFile(dir, name);
}

int ReadAgentParameters() {
  HV_GUARD_BEGIN
  if (agentShouldStop()) return 0;
  // Everything is collected in a private object that is published only at the end, so a return of
  // -1, or an early stop, leaves the previous settings in force.
  auto s = std::make_shared<AgentSettings>();
  if (!readText("Server Name", "Quillo", kBrevant, s->serverName)) {
    logAgent("Halvern Monitor : ERROR - Unable to locate token \"Server Name\" in the Quillo section.");
    return -1;
  }
  s->logDatabase = textOr("Log Database", "Quillo", kBrevant, "log.qsf");
  // "Server Name" and "Data Directory" have no default; without either of them the read ends with
  // -1.
  if (!readText("Data Directory", "Quillo", kBrevant, s->dataDirectory)) {
    logAgent("Halvern Monitor : ERROR - Unable to locate token \"Data Directory\" in the Quillo section.");
    return -1;
  }
  char nab[256] = "";
  hvGetFirstNab(nab, sizeof nab);
  // The list is one comma-separated text. With no directory name found, the log database at its
  // default and no extras it reads
  // "hvmail.qsf,mail.box,mailobj.qsf,busytime.qsf,names.qsf,log.qsf". The log database must
  // therefore be read before this point.
  std::string always = "hvmail.qsf,mail.box,mailobj.qsf,busytime.qsf,";
  always += nab[0] ? nab : "names.qsf";
  always += "," + s->logDatabase;
  if (auto extra = GetParamText("Databases Always Open", "Quillo", kBrevant)) always += "," + *extra;
  // Folded once here, so a lookup in the list has to use lower-case names.
  s->databasesAlwaysOpen = os::text::lower(always);

  s->monitorDatabaseDirectory = hvMonitorDirectory();
  s->beginIdleTime = textOr("Begin Idle Time", "HVAgent", kMonitor, "", 24);
  s->endIdleTime = textOr("End Idle Time", "HVAgent", kMonitor, "", 24);
  // A list, read whole: it outgrows the fixed field of the other settings.
  if (auto list = hvMonitorDatabaseSetting()) {
    s->maDatabaseList = *list;
  } else {
    // Without a list the default monitor database is used, but only if it can be opened. The open
    // is just that test, and the handle is closed again at once.
    quillo::DbSessionHandle db;
    if (hvQSFDbOpen(monitorPath(*s, HV_DEFAULT_MONITOR_DATABASE, false).c_str(), db.put()) != 0) {
      logAgent(
          "Halvern Monitor : ERROR - No MA's specified in \"MA Database List\" in the \"HVAgent\" section.");
      return -1;
    }
    db.close();
    logAgent(
        "Halvern Monitor : WARNING - No MA's specified in \"MA Database List\" in the \"HVAgent\" section.  "
        "Defaulting to Core Server MA.");
    s->maDatabaseList = HV_DEFAULT_MONITOR_DATABASE;
  }
  s->debug = numberOr("Debug", "HVAgent", kMonitor, 0);
  s->monitoringFrequency = numberOr("Monitoring Frequency", "HVAgent", kMonitor, 15);
  // A floor without a ceiling: 2 becomes 5, while 600 stays.
  if (s->monitoringFrequency < 5) s->monitoringFrequency = 5;
  s->refreshCacheTime = numberOr("Refresh Cache Time", "HVAgent", kMonitor, 1);
  s->maxProgramsPerCycle = clampNumber(numberOr("Max Programs Per Cycle", "HVAgent", kMonitor, 60), 1, 300);
  // Out-of-range numbers are moved to the nearer bound, not replaced by the default: 5 becomes 10,
  // and 5000 becomes 1000.
  s->maxThreads = clampNumber(numberOr("Max Threads", "HVAgent", kMonitor, 300), 10, 1000);
  s->serverInitTime = numberOr("Server Init Time (seconds)", "HVAgent", kMonitor, 4);
  s->runSilent = numberOr("Run Silent", "HVAgent", kMonitor, 1);
  s->startTimeAdjustment = numberOr("Start Time Adjustment", "HVAgent", kMonitor, 0);
  s->displayTriggerProcessing = numberOr("Display Trigger Processing", "HVAgent", kMonitor, 0);
  s->minDatabaseSizeToCompact = numberOr("Min Database Size to Compact", "HVAgent", kMonitor, 1000000);
  s->userProgramTimeout = numberOr("User Program Timeout (seconds)", "HVAgent", kMonitor, 60);

  s->availabilityEnabled = numberOr("Enabled", "Availability Stats", kMonitor, 1);
  s->availabilityPrecision = clampNumber(numberOr("Precision", "Availability Stats", kMonitor, 5), 1, 10);
  s->calculationTime = textOr("Calculation Time", "Availability Stats", kMonitor, "11:45 PM", 24);
  // Midnight is not accepted as the calculation time and is turned back into the default. A text
  // that does not convert to a time is kept as it was read.
  if (sameTime(s->calculationTime, "12:00 AM")) s->calculationTime = "11:45 PM";
  s->useStatusDb = numberOr("Use Status Db", "Availability Stats", kMonitor, 0);

  s->hubEnabled = numberOr("Enabled", "HVAZL", kMonitor, 0);
  s->sendUpMessage = numberOr("Send Up Message", "HVAZL", kMonitor, 0);
  s->sendLastEvaluationMessage = numberOr("Send Last Evaluation Message", "HVAZL", kMonitor, 0);
  s->hubServer = textOr("Hub Server", "HVAZL", kMonitor, "");
  s->vrxEventEnabled = numberOr("VRX Event Enabled", "Message Center Gateway", kMonitor, 0);
  s->correctiveAction = textOr("Corrective Action", "Crash Detection", kMonitor, "RECYCLE");

  s->saveMail = numberOr("Save Mail", "Mail", kBrevant, 0);
  s->mailDatabase = textOr("Mail Database", "Mail", kBrevant, "hvmail.qsf");
  s->sendTo = textOr("Send To", "Mail", kMonitor, "");
  s->copyTo = textOr("Copy To", "Mail", kMonitor, "");
  s->subject = textOr("Subject", "Mail", kMonitor, "");
  s->attachFileName = textOr("Attach File Name", "Mail", kMonitor, "");
  s->importFileName = textOr("Import File Name", "Mail", kMonitor, "");
  bool mailServerDefaulted = false;
  s->mailServer = GetMailServerName(&mailServerDefaulted);
  // The server name itself is already filled in by GetMailServerName; the flag only decides
  // whether the log tells of the default.
  if (mailServerDefaulted) logAgent("\"Mail\\Mail Server\" value not set. Defaulting to this server");
  s->sendTipOfTheDay = numberOr("Send Tip of the Day", "Mail", kMonitor, 0);
  s->tipNumber = numberOr("Tip Number", "Mail", kMonitor, 30);

  // The numbers after the fallbacks in this block are the longest text kept for each setting;
  // longer values are cut without a log line.
  s->pagingServer = textOr("Paging Server (TCP/IP Name)", "Paging", kMonitor, "localhost", 63);
  s->commPort = textOr("Comm Port", "Paging", kMonitor, "~", 5);
  s->pagingNumber = textOr("Paging Number", "Paging", kMonitor, "~", 31);
  s->pagerId = textOr("Pager ID", "Paging", kMonitor, "~", 31);
  s->initString = textOr("Init String", "Paging", kMonitor, "~", 31);
  s->dialType = textOr("Dial Type", "Paging", kMonitor, "~", 31);
  s->portSpeed = numberOr("Port Speed", "Paging", kMonitor, 0);
  s->connectionTimeout = numberOr("Connection Timeout", "Paging", kMonitor, 300);
  s->pagerTimeout = numberOr("Pager Timeout", "Paging", kMonitor, 120);
  s->portNumber = numberOr("Port Number", "Paging", kMonitor, 21370);
  s->dialAttempts = numberOr("Dial Attempts", "Paging", kMonitor, 0);
  s->maxPageLength = numberOr("Max Page Length", "Paging", kMonitor, 0);
  if (s->maxPageLength > 512) s->maxPageLength = 511;
  s->pagingEnabled = numberOr("Enabled", "Paging", kMonitor, 0);

  s->snmpEnabled = numberOr("Enabled", "SNMP", kMonitor, 0);
  s->sendTrapOnStartup = numberOr("Send trap on startup", "SNMP", kMonitor, 0);
  s->community = textOr("Community name", "SNMP", kMonitor, "public", 59);
  s->snmpHost = textOr("Host name", "SNMP", kMonitor, "localhost", 59);
  s->enterpriseId = textOr("Enterprise ID", "SNMP", kMonitor, "");
  s->defaultPriority = numberOr("Default priority", "SNMP", kMonitor, 4);
  s->logsDirectory = hvLogsDirectory();
  // The one point where the new values become visible, all together. Snapshots already handed out
  // keep the old ones.
  publishAgentSettings(std::move(s));
  return 0;
  HV_GUARD_END
}

// ---- parameter documents ----

void LoadParameterDocuments(int mode, TIMEDATE* since) {
  // Mode 1 runs a search over the parameter documents and hands each match to ReadParameters; any
  // other mode takes up only the documents changed since the given time.
  HV_GUARD_BEGIN
  auto s = agentSettings();
  std::string path = monitorPath(*s, HV_PARAMETER_DATABASE, false);
  quillo::DbSessionHandle db;
  if (mode == 1) {
    if (hvQSFDbOpen(path.c_str(), db.put()) != 0) {
      if (s->debug) logAgent("FILE PATH/NAME", path);
      logAgent("Halvern Monitor : ERROR - Unable to read database hvparam.qsf.");
      return;
    }
    if (!agentShouldStop()) {
      SearchContext context;
      context.db = db.get();
      context.kind = kParameterDocuments;
      FindDocuments(db.get(), &context, DocumentFormula(kParameterDocuments), nullptr, ReadParameters, since);
    }
    return;
  }
  // In this mode a database that cannot be opened is passed over without a log line, unlike in
  // mode 1.
  if (hvQSFDbOpen(path.c_str(), db.put()) != 0) return;
  if (agentShouldStop()) return;
  QHANDLE table = 0;
  TIMEDATE end{};
  QSTATUS st = qcDbChangedIdTable(db.get(), QNOTE_CLASS_DOCUMENT, since, &table, &end);
  if (st == 0) {
    logAgent("Halvern Monitor : Modified parameters being updated.");
    GetModifiedDataNote(table, db.get(), 0, kParameterDocuments);
    // The time moves forward only when a table of changes was obtained. After an error, or when
    // nothing was modified, the next call asks from the same time again, so no change is skipped.
    if (since) *since = end;
  } else if (QERR(st) != QERR_NO_MODIFIED_NOTES) {
    logAgent("Halvern Monitor : ERROR - Unable to read database hvparam.qsf.");
  }
  HV_GUARD_END
}

// Every path returns 0, so a document that cannot be opened or is meant for another server is
// passed over and not reported as a failure.
QSTATUS ReadParameters(SearchContext* context, QNOTEID noteId) {
  HV_GUARD_BEGIN
  if (agentShouldStop() || !context) return 0;
  // The handle is owned from here on, so each of the returns below closes the note.
  const quillo::NoteHandle owned(TakeContextNote(context, noteId, "QSFNoteOpen/ReadParameters"));
  const QNOTEHANDLE note = owned.get();
  if (!note) return 0;
  char server[256] = "";
  hvQSFItemGetText(note, "ServerName", server, 255);
  char abbreviated[256] = "";
  std::uint16_t len = 0;
  // The server is compared in its abbreviated form; a name that cannot be abbreviated is compared
  // as the document has it.
  if (hvDNAbbreviate(0, nullptr, server, abbreviated, sizeof abbreviated, &len) != 0)
    os::text::copyTo(abbreviated, server);
  std::int16_t level = 0;
  // The level tells how specifically the document names this server, and StoreParameter uses it to
  // decide between documents that set the same parameter.
  if (ParameterApplies(abbreviated, agentSettings()->serverName.c_str(), &level)) {
    char section[HV_PARAMDOC_NAME_SIZE + 1] = "", category[HV_PARAMDOC_NAME_SIZE + 1] = "",
                                         parameter[HV_PARAMDOC_TEXT_SIZE + 1] = "",
                                         value[HV_PARAMDOC_TEXT_SIZE + 1] = "";
    hvQSFItemGetText(note, "Section", section, HV_PARAMDOC_NAME_SIZE);
    hvQSFItemGetText(note, "Category", category, HV_PARAMDOC_NAME_SIZE);
    std::uint16_t plen = hvQSFItemGetText(note, "Parameter", parameter, HV_PARAMDOC_TEXT_SIZE);
    // The value shares the parameter's buffer (hvParameterDocumentCut tells the console's sets so).
    std::uint16_t room =
        static_cast<std::uint16_t>(HV_PARAMDOC_TEXT_SIZE - std::min(plen, HV_PARAMDOC_TEXT_SIZE));
    // A parameter name that fills the whole size leaves no room, and the value stays empty. A name
    // of 20 characters leaves HV_PARAMDOC_TEXT_SIZE less 20 for the value, and a longer value is
    // cut to that.
    if (room > 0) hvQSFItemGetText(note, "Value", value, room);
    // The document's words shift by one here: its Category is the section of the setting, and its
    // Section is the component ("Brevant", "Monitor" or "Analyzer"). Swapping the last two
    // arguments would make StoreParameter refuse the document.
    StoreParameter(parameter, value, level, category, section);
  }
  return 0;
  HV_GUARD_END
}

// Level 2 is this server by name (case ignored), 1 a match through NameInList, 0 the "*" for all
// servers. An empty server name applies nowhere, and level is left untouched when the result is 0.
int ParameterApplies(const char* documentServer, const char* thisServer, std::int16_t* level) {
  HV_GUARD_BEGIN
  std::string doc = documentServer ? documentServer : "";
  std::string own = thisServer ? thisServer : "";
  if (!doc.empty() && os::text::iequal(doc, own)) {
    if (level) *level = 2;
    return 1;
  }
  if (doc == "*") {
    if (level) *level = 0;
    return 1;
  }
  if (!doc.empty() && NameInList(doc.c_str(), own.c_str(), 1, 0)) {
    if (level) *level = 1;
    return 1;
  }
  return 0;
  HV_GUARD_END
}

// Returns 1 when the caller may write the setting. Only a higher recorded level refuses: after a
// level 2 document, level 1 gets 0, while another level 2 document gets 1 and replaces the value,
// so among equals the last one read wins. The key is folded, so case does not make a second entry.
int RaiseParameterLevel(const std::string& component, const std::string& section, const std::string& name,
                        std::int16_t level) {
  std::lock_guard<std::mutex> lock(g_precedenceMutex);
  auto key = std::make_tuple(folded(component), folded(section), folded(name));
  auto it = g_precedence.find(key);
  if (it != g_precedence.end() && it->second > level) return 0;
  g_precedence[key] = level;
  return 1;
}

// Until this runs, a setting once written at level 2 refuses documents of levels 0 and 1, even in
// a later load.
void resetParameterPrecedence() {
  std::lock_guard<std::mutex> lock(g_precedenceMutex);
  g_precedence.clear();
}

int IsNumericSetting(const char* name, const char* section) {
  return hvIsNumericSetting(name, section);
}

int IsDocumentSetting(const char* name, const char* section) {
  return hvIsDocumentSetting(name, section);
}

// The checks run from component to permitted setting to level, and the level is recorded only for
// a setting that passes the first two. The value goes to the stored parameters; the published
// AgentSettings are not changed here and keep the old value until they are read or updated again.
void StoreParameter(const char* name, const char* value, std::int16_t level, const char* section,
                    const char* component) {
  HV_GUARD_BEGIN
  if (agentShouldStop()) return;
  std::string word = component ? component : "";
  int number = -1;
  if (os::text::iequal(word, "Brevant"))
    number = kBrevant;
  else if (os::text::iequal(word, "Analyzer"))
    number = HV_COMPONENT_ANALYZER;
  else if (os::text::iequal(word, "Monitor"))
    number = kMonitor;
  if (number < 0) {
    AppendAgentLog(
        "Halvern Monitor: hvParams supports updating \nsettings for the Brevant, Monitor and Analyzer "
        "sections.");
    return;
  }
  const char* n = name ? name : "";
  const char* sec = section ? section : "";
  // Documents can change only the settings that hvIsDocumentSetting admits; others are logged and
  // dropped.
  if (!IsDocumentSetting(n, sec)) {
    logAgent(
        formatText("Halvern Monitor : ERROR - The setting \"%s\" of section \"%s\" may not be changed by a "
                   "parameter document.",
                   n, sec));
    return;
  }
  // A more specific document has already set this one, so the value is dropped without a log line.
  if (!RaiseParameterLevel(word, sec, n, level)) return;
  const char* v = value ? value : "";
  short r = SetParamUnknownTypeEx(n, v, sec, number);
  // When the call that works out the type itself gives -1 or -2, the type is chosen here by the
  // setting's rule. A numeric setting goes through atol, so "12 min" is stored as 12 and a text
  // without leading digits as 0.
  if (r == -1 || r == -2) {
    if (IsNumericSetting(n, sec))
      SetParamIntEx(n, static_cast<int>(std::atol(v)), sec, number);
    else
      SetParamStringEx(n, v, sec, number);
  }
  // Raised for each value that got past the checks, even one equal to the value already stored;
  // refused documents do not raise it.
  g_parametersChanged.store(true);
  HV_GUARD_END
}

// Asking does not lower the flag; it stays up until clearParametersChanged is called.
bool parametersChanged() {
  return g_parametersChanged.load();
}

void clearParametersChanged() {
  g_parametersChanged.store(false);
}
