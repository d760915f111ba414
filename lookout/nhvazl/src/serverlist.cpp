// The list of watched servers read from the Lookout database, and its monitor cycle: poll every server,
// write its state into its document, sleep, read what changed, again.
#include "serverlist.h"

#include <quillo/qstatus.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "hvnrt/hvalert.h"
#include "hvnrt/hvgroup.h"
#include "hvnrt/hvquillo.h"
#include "hvnrt/hvtext.h"
#include "hvrt/hvfunc.h"
#include "hvrt/hvgen.h"
#include "hvrt/hvmain.h"
#include "hvrt/hvunit.h"
#include "notifications.h"
#include "os/text.h"
#include "profiledocs.h"
#include "settingsdoc.h"
#include "zlglobal.h"

namespace {
constexpr std::size_t kSettingMax = 80;  // a setting of the list holds at most 79 characters
// Passed to Save when an existing note is rewritten; a newly created document is saved with 0
// instead.
constexpr DWORD kSaveUpdate = 256;
constexpr std::uint32_t kMonitorFailed = 5050;

// The position of a formula is the form index that ReadFromDb receives, so reordering the entries
// changes which documents each visitor gets. FormFormula checks the index against a literal 5,
// which has to follow the number of entries.
const char* const kFormulas[] = {
    "SELECT ((Form = \"Server\"))",
    "SELECT ((Form = \"Monitoring Parameters\"))",
    "SELECT ((Form = \"Notification Profile\"))",
    "SELECT ((Form = \"Maintenance Profile\"))",
    "SELECT ((Form = \"input\"))",
};

// One lock guards all the fields. The set flag covers only the database and data directories,
// which stay fixed once given; the lookout path can be replaced at any time.
struct DatabaseDirectories {
  std::mutex lock;
  bool set = false;
  std::string database, data, lookout;
};
// The static inside the function is built on the first call, so other static objects can use it
// during startup whatever the order of initialization.
DatabaseDirectories& directories() {
  static DatabaseDirectories d;
  return d;
}

// An empty directory stays empty, so a path built from it remains relative: "halvern" becomes
// "halvern/", but "" does not become "/", which would point at the root.
std::string withSlash(std::string dir) {
  if (!dir.empty() && dir.back() != '/' && dir.back() != '\\') dir += '/';
  return dir;
}

// Set by Init of a list in full mode and reset by the destructor of that same list. It does not
// own the list.
std::atomic<CServerList*> g_monitorList{nullptr};
std::atomic<PauseTask> g_pauseTask{nullptr};

// The server check's question, answered by the watching list's maintenance profiles (watch thread only).
bool scheduledNow(std::uint32_t profileId) {
  // The pointer is loaded once, so the null test and the call use the same value. With no watching
  // list, no profile counts as scheduled.
  CServerList* list = g_monitorList.load();
  return list && list->MaintenanceProfiles().IsScheduledNow(profileId) != 0;
}

// A setting of the list: the value, or the default with a log line when it is missing or too long.
std::string listSetting(const char* name, const char* section, const char* fallback, const char* foundLine,
                        const char* defaultLine) {
  char buffer[kSettingMax] = "";
  if (ZLGetParamString(name, buffer, sizeof buffer, section)) {
    // foundLine and defaultLine serve as format strings, so each must hold exactly one %s for the
    // value.
    LogMsg(2, foundLine, buffer);
    return buffer;
  }
  LogMsg(1, defaultLine, fallback);
  return fallback;
}

// Only the high byte of the item type is compared; the low byte is ignored, so variants within the
// number class also pass.
bool isNumberItem(WORD type) {
  return (type & 0xFF00) == QTYPE_NUMBER;
}
bool isTextItem(WORD type) {
  return (type & 0xFF00) == QTYPE_TEXT;
}
}  // namespace

// Until the directories are set both prefixes are empty and the file name comes back unchanged.
// The string is built under the lock, so a caller gets its own copy.
std::string MakeDatabasePath(const std::string& file, bool dataDirectory) {
  DatabaseDirectories& d = directories();
  std::lock_guard<std::mutex> hold(d.lock);
  return (dataDirectory ? d.data : d.database) + file;
}

// The first call wins. Later calls return without effect until ResetDatabaseDirectories clears the
// flag, so all lists in the process resolve paths against the same directories.
void SetDatabaseDirectories(const std::string& databaseDir, const std::string& dataDir) {
  DatabaseDirectories& d = directories();
  std::lock_guard<std::mutex> hold(d.lock);
  if (d.set) return;
  d.database = withSlash(databaseDir);
  d.data = withSlash(dataDir);
  d.set = true;
}

namespace lookout_detail {
// Clearing the flag along with the strings is what lets the next SetDatabaseDirectories take
// effect again.
void ResetDatabaseDirectories() {
  DatabaseDirectories& d = directories();
  std::lock_guard<std::mutex> hold(d.lock);
  d.set = false;
  d.database.clear();
  d.data.clear();
  d.lookout.clear();
}
}  // namespace lookout_detail

void SetLookoutDatabasePath(const std::string& path) {
  DatabaseDirectories& d = directories();
  std::lock_guard<std::mutex> hold(d.lock);
  d.lookout = path;
}

// Returns a copy taken under the lock, since another thread may replace the path; it is empty
// until a full mode list has passed that step of Init.
std::string LookoutDatabasePath() {
  DatabaseDirectories& d = directories();
  std::lock_guard<std::mutex> hold(d.lock);
  return d.lookout;
}

HubSettings& hubSettings() {
  static HubSettings h;
  return h;
}

// The result says whether the Debug setting exists, not what its value is; the value read into the
// local variable is dropped.
bool GetPrefsFromIni() {
  HV_GUARD_BEGIN
  LogMsg(2, "Retrieving Preferences from registry");
  HubSettings& h = hubSettings();
  int port = 0;
  // The partition number is added only in memory. With a stored port of 22576, partition 2 listens
  // on 22578 and the setting still reads 22576.
  if (ZLGetParamInt("Port", &port, "HVAZL")) {
    h.port = port + GetPartition();
  } else {
    h.port = 22576 + GetPartition();
    // The base port is stored without the partition offset; storing the sum would make the offset
    // count twice on the next start.
    ZLSetParamInt("Port", 22576, "HVAZL");
  }
  h.statusText = formatText("Listening on port %d", h.port);
  LogMsg(2, "Using Port number: %d", h.port);
  int debug = 0;
  return ZLGetParamInt("Debug", &debug, "HVAZL");
  HV_GUARD_END_PASS_STATUS
}

// Fills the database and archive paths of the hub settings. Each missing setting is logged and
// replaced by its default separately, so a found name can be combined with the default directory.
void GetDBPaths() {
  HV_GUARD_BEGIN
  LogMsg(2, "Retrieving Database Paths");
  char name[kSettingMax] = "", dir[256] = "";
  if (!ZLGetParamString("Database", name, sizeof name, "HVAZL")) {
    os::text::copyTo(name, "hvazl.qsf");
    LogError("\t%s\tIn Function: %s\tProgram Error: %s", "Unknown error code", "GetDBPaths",
             "Failed to get Database name from registry, using default.");
  }
  if (!ZLGetParamString("Monitor Database Directory", dir, sizeof dir, "HVAgent")) {
    os::text::copyTo(dir, "halvern");
    LogError("\t%s\tIn Function: %s\tProgram Error: %s", "Unknown error code", "GetDBPaths",
             "Failed to get Database path from registry, using default.");
  }
  std::string d = dir;
  // One trailing separator is removed because the paths below add their own: "halvern/" and
  // "halvern" both give "halvern/hvazl.qsf".
  if (!d.empty() && (d.back() == '\\' || d.back() == '/')) d.pop_back();
  HubSettings& h = hubSettings();
  h.databasePath = d + "/" + name;
  h.archivePath = d + "/hvazlbk.qsf";
  LogMsg(1, "GetDBPaths: Database path is %s\n", h.databasePath.c_str());
  HV_GUARD_END_PASS_STATUS
}

// An index outside 0 to 4 selects the Server formula instead of reading beyond the array.
const char* FormFormula(int index) {
  return index >= 0 && index < 5 ? kFormulas[index] : kFormulas[0];
}

// The task is held in an atomic, so it can be set or replaced while Monitor runs; Monitor picks up
// the new value the next time the task is due.
void SetPauseTask(PauseTask task) {
  g_pauseTask = task;
}

CServerList* monitorList() {
  return g_monitorList.load();
}

CServerList::CServerList(OQQuilloSession& session, bool fullMode) : session_(session), fullMode_(fullMode) {}

CServerList::~CServerList() {
  try {
    // The comparison matters because several lists can exist: a list that is not the published one
    // must leave the pointer and the maintenance check alone.
    if (g_monitorList.load() == this) {
      g_monitorList = nullptr;
      PublishMaintenanceCheck(nullptr);
      // Only the watching list notifies: the hub's list going must not take the mail settings from it.
      CleanupGlobalStrings();
    }
    servers_.clear();
  } catch (...) {
    // An exception leaving a destructor would end the process, so it is logged and stops here.
    LogMsg(0, "Exception encountered in CServerList::~CServerList()");
  }
}

// Returns true only when this call opened the database. A caller closes it only in that case,
// which lets methods nest: inside RunCycle, UpdateServerItem gets false and leaves the cycle's
// handle open.
bool CServerList::openDb() {
  if (lookoutDb_.IsOpen()) return false;
  lookoutDb_.Open();
  return true;
}

// Resolves the settings and paths, attaches both databases and does the first Update. Failures are
// logged and give false; a published pointer then stays set until the destructor resets it.
bool CServerList::Init() {
  try {
    if (fullMode_) {
      // Published before the first Update, so the maintenance check can already find this list
      // while documents are being read.
      g_monitorList = this;
      PublishMaintenanceCheck(scheduledNow);
    }
    std::string name = listSetting("Database", "HVAZL", "hvazl.qsf", "Database Name from Registry: %s",
                                   "Using default database name: %s");
    std::string dir = listSetting("Monitor Database Directory", "HVAgent", "halvern",
                                  "Database Path from Registry: %s", "Using default database path: %s");
    std::string data = listSetting("Data Directory", "Quillo", "", "Quillo Data Path from Registry: %s",
                                   "Using default quillo data path: %s");
    SetDatabaseDirectories(dir, data);
    // The path uses the stored directories, not the ones just read. If another list has set them
    // earlier, those earlier values apply here.
    lookoutPath_ = MakeDatabasePath(name, false);
    session_.GetDatabase(lookoutDb_, lookoutPath_.c_str(), "");
    if (fullMode_) SetLookoutDatabasePath(lookoutPath_);
    // A database that cannot be opened fails here; the cycle's next update tries again.
    if (openDb()) lookoutDb_.Close();
    char nab[256] = "";
    // A failed lookup and an empty name are treated alike; both fall back to names.qsf. The
    // address book is then resolved against the data directory, not the database directory.
    if (!hvGetFirstNab(nab, sizeof nab) || !nab[0]) os::text::copyTo(nab, "names.qsf");
    session_.GetDatabase(addressBookDb_, MakeDatabasePath(nab, true).c_str(), "");
    Update();
    return true;
  } catch (std::uint32_t status) {
    LogError("Error: %s, in Init", hvnrt_text::statusText(status).c_str());
  } catch (...) {
    LogMsg(0, "Exception encountered in CServerList::Init()");
  }
  return false;
}

// The order counts: deletions go first, then settings, servers and profiles are read, and only
// then are profiles matched to servers, because the matching needs both sides up to date. Outside
// full mode this method neither stamps the pass nor matches profiles.
void CServerList::Update() {
  HV_GUARD_BEGIN
  // The pass's time is taken before it reads, so that a document changed while it reads is read again.
  OQDatetime started;
  if (fullMode_) {
    session_.GetCurrentDatetime(started);
    RemoveDeletedRecords();
  }
  std::uint32_t settings = ReadParameters();
  // A result of 1 means that a full read found no settings document at all, so a default one is
  // created. An incremental read that finds nothing returns 0 and does not get here.
  if (settings == 1 && fullMode_) CreateDefaultSettings("Monitoring Parameters", NewSettingDoc, nullptr);
  LogMsg(2, "Reading ServerList from Database");
  std::uint32_t servers = ReadFromDb(kFormServer, ReadServerDoc, nullptr);
  LogMsg(2, "Reading Action Profiles from Database");
  std::uint32_t notification = ReadNotificationProfiles();
  LogMsg(2, "Reading Maintenance Profiles from Database");
  std::uint32_t maintenance = ReadMaintenanceProfiles();
  if (fullMode_) {
    // A pass that failed is not stamped: the next one reads everything again.
    if (settings <= 1 && servers <= 1 && notification <= 1 && maintenance <= 1) lastPass_ = started;
    LogMsg(2, "Setting Action and Maintenance Profiles");
    SetNotificationProfiles();
    SetMaintenanceProfiles();
  }
  // Cleared only after both matching steps, since each of them uses the flag to notice new
  // servers.
  listChanged_ = false;
  HV_GUARD_END_PASS_STATUS
}

// Searches the documents of one form and hands each to the visitor, which applies it to the list
// or appends it to the data argument. Returns 0 when read, 1 when a full read found no documents,
// otherwise the error status. If an error status is thrown midway, the documents already visited
// stay applied.
std::uint32_t CServerList::ReadFromDb(int formIndex, DocVisitor visitor, void* data) {
  HV_GUARD_BEGIN
  bool opened = false;
  try {
    opened = openDb();
    OQSearchOptions options;
    // Without a stamp from an earlier pass everything is read; with one, the search is limited by
    // its begin date. This holds for every caller, including those that build a text reply.
    bool full = !lastPass_.IsSet();
    if (!full) options.SetBeginDate(lastPass_);
    OQNoteArray notes;
    lookoutDb_.Search(FormFormula(formIndex), notes, &options);
    for (DWORD i = 0; i < notes.GetCount(); ++i) {
      OQDocument doc;
      static_cast<OQNote&>(doc) = notes[i];
      doc.Open(0);
      if (visitor) visitor(doc, *this, data);
      doc.Close();
    }
    if (opened) lookoutDb_.Close();
    // The 1 is kept for full reads: in an incremental one, no documents merely means that nothing
    // has changed.
    return full && notes.GetCount() == 0 ? 1 : 0;
  } catch (std::uint32_t status) {
    LogError("Error: %s, in CServerList::ReadFromDb, view: %d", hvnrt_text::statusText(status).c_str(),
             formIndex);
    // The database may have failed to open or been closed before the error, so its state is
    // checked as well as who opened it.
    if (opened && lookoutDb_.IsOpen()) lookoutDb_.Close();
    return status;
  }
  HV_GUARD_END_PASS_STATUS
}

namespace {
// Takes the reason out of the string and empties it, so one refusal is reported once. A writer
// that gave no reason gets the general text.
std::string refusalText(std::string& refusal) {
  std::string why = refusal.empty() ? "Error: the request was refused." : refusal;
  refusal.clear();
  return why;
}
// The note class and the presence of the Form item are tested before the form is read. The form
// name is compared without regard to case.
bool isDocumentOf(OQDocument& doc, const char* form) {
  if (doc.GetNoteClass() != QNOTE_CLASS_DOCUMENT || !doc.HasItem("Form")) return false;
  OQString name;
  doc.GetForm(name);
  return os::text::iequal(name.str(), form);
}
}  // namespace

// Creates a document of the given form and lets the writer fill it; SetDoc uses it for every kind
// of new document, not only for defaults. Returns 0, kWriterRefused or the error status, and
// failure, when given, receives the matching text. Without a writer the document is saved as
// created.
std::uint32_t CServerList::CreateDefaultSettings(const char* form, DocWriter writer, void* data,
                                                 std::string* failure) {
  HV_GUARD_BEGIN
  bool opened = false;
  std::uint32_t result = 0;
  // Emptied first, so that a reason left by an earlier call cannot be reported for this one.
  refusal_.clear();
  try {
    opened = openDb();
    OQDocument doc;
    lookoutDb_.CreateDocument(doc, form);
    // The last argument tells the writer that the document is new; UpdateNote passes false. Save
    // runs only after the writer agrees, so a refused document is closed without being stored.
    if (!writer || writer(doc, *this, data, true)) {
      doc.Save(0);
    } else {
      result = kWriterRefused;
      const std::string why = refusalText(refusal_);
      LogMsg(1, "A new %s document was refused: %s", form, why.c_str());
      if (failure) *failure = why;
    }
    doc.Close();
  } catch (std::uint32_t status) {
    const std::string text = hvnrt_text::statusText(status);
    LogError("Error: %s, in CreateDefaultSettings", text.c_str());
    if (failure) *failure = text;
    result = status;
  }
  // Placed after the catch so that success, refusal and an error status all pass through the same
  // close.
  if (opened && lookoutDb_.IsOpen()) lookoutDb_.Close();
  return result;
  HV_GUARD_END_PASS_STATUS
}

// Opens an existing note, checks its form, lets the writer change it and saves it. Besides the
// results of CreateDefaultSettings it can return kWrongNote. The three outcomes other than success
// leave the stored note unsaved.
std::uint32_t CServerList::UpdateNote(std::uint32_t noteId, DocWriter writer, void* data, const char* form,
                                      std::string* failure) {
  HV_GUARD_BEGIN
  bool opened = false;
  std::uint32_t result = 0;
  refusal_.clear();
  try {
    opened = openDb();
    OQDocument doc;
    lookoutDb_.GetDocument(noteId, doc);
    doc.Open(0);
    // The form is checked before the writer runs, so an id that belongs to another kind of
    // document, such as a server passed as a profile, is never overwritten. A null form skips the
    // check.
    if (form && !isDocumentOf(doc, form)) {
      result = kWrongNote;
      const std::string why = formatText("Error: note %u is not a %s document.", noteId, form);
      LogMsg(1, "Refused to write note %u: not a %s document", noteId, form);
      if (failure) *failure = why;
    } else if (!writer || writer(doc, *this, data, false)) {
      doc.Save(kSaveUpdate);
      LogMsg(16, "Updating Note Id %ld", static_cast<long>(noteId));
    } else {
      result = kWriterRefused;
      const std::string why = refusalText(refusal_);
      LogMsg(1, "The update of note %u was refused: %s", noteId, why.c_str());
      if (failure) *failure = why;
    }
    doc.Close();
  } catch (std::uint32_t status) {
    const std::string text = hvnrt_text::statusText(status);
    LogError("Error: %s, in UpdateNote, NoteId: %ld", text.c_str(), static_cast<long>(noteId));
    if (failure) *failure = text;
    result = status;
  }
  if (opened && lookoutDb_.IsOpen()) lookoutDb_.Close();
  return result;
  HV_GUARD_END_PASS_STATUS
}

// Returns the History item through text. A note without that item leaves text as it was and still
// returns 0. On an error status text holds the error message, so the caller must look at the
// result before using it as history.
std::uint32_t CServerList::ReadFromNote(std::uint32_t noteId, std::string& text) {
  HV_GUARD_BEGIN
  bool opened = false;
  std::uint32_t result = 0;
  try {
    opened = openDb();
    OQDocument doc;
    lookoutDb_.GetDocument(noteId, doc);
    doc.Open(0);
    if (doc.HasItem("History")) {
      OQItem item;
      OQString out;
      doc.GetItem("History", item);
      // The values of the item are joined with line breaks into one string.
      item.GetText(out, "\n");
      text = out.str();
    }
    doc.Close();
    LogMsg(16, "Updating Note Id %ld", static_cast<long>(noteId));
  } catch (std::uint32_t status) {
    text = hvnrt_text::statusText(status);
    LogError("Error: %s, in ReadFromNote, NoteId: %ld", text.c_str(), static_cast<long>(noteId));
    result = status;
  }
  if (opened && lookoutDb_.IsOpen()) lookoutDb_.Close();
  return result;
  HV_GUARD_END_PASS_STATUS
}

std::uint32_t CServerList::ReadParameters() {
  return ReadFromDb(kFormSettings, ApplyMonitoringParameters, nullptr);
}

// Unlike the profile text methods below, this one passes the result 1 on, so the caller can tell
// that a full read found no settings.
std::uint32_t CServerList::GetMonitoringParametersText(std::string& reply) {
  return ReadFromDb(kFormSettings, AppendMonitoringParametersText, &reply);
}

std::uint32_t CServerList::SetMonitoringParametersDoc(std::uint32_t noteId, const std::string& text,
                                                      std::string* failure) {
  return SetDoc(noteId, "Monitoring Parameters", NewSettingDoc, text, failure);
}

// Note id 0 stands for a new document; any other id updates that note after the form check.
std::uint32_t CServerList::SetDoc(std::uint32_t noteId, const char* form, DocWriter writer,
                                  const std::string& text, std::string* failure) {
  // The cast only fits the untyped writer argument. The writer must treat the text as read-only,
  // and the pointer is good for the duration of this call.
  void* data = const_cast<char*>(text.c_str());
  if (noteId != 0) return UpdateNote(noteId, writer, data, form, failure);
  return CreateDefaultSettings(form, writer, data, failure);
}

// Servers are keyed by note id, so a renamed server keeps its entry and its object. Only a new
// entry raises listChanged_, which makes the next matching step give it profiles.
void CServerList::SetServer(const std::string& name, std::uint32_t noteId, bool active) {
  HV_GUARD_BEGIN
  auto it = servers_.find(noteId);
  if (it == servers_.end()) {
    LogMsg(3, "Adding new Server record (%s), key: %u", name.c_str(), noteId);
    servers_.emplace(noteId, std::make_unique<CServerInfo>(name, noteId, active));
    listChanged_ = true;
    return;
  }
  LogMsg(3, "Updating Server record (%s), key: %u", name.c_str(), noteId);
  it->second->Update(name, active);
  HV_GUARD_END_PASS_STATUS
}

// The result tells whether the id was a server, which RemoveDeletedRecords uses to find out the
// kind of a deleted note. Erasing destroys the object, so pointers obtained from FindServer become
// invalid.
bool CServerList::RemoveServer(std::uint32_t noteId) {
  return servers_.erase(noteId) > 0;
}

const CServerInfo* CServerList::FindServer(std::uint32_t noteId) const {
  auto it = servers_.find(noteId);
  return it == servers_.end() ? nullptr : it->second.get();
}

CServerInfo* CServerList::FindServer(std::uint32_t noteId) {
  auto it = servers_.find(noteId);
  return it == servers_.end() ? nullptr : it->second.get();
}

// The pointer refers to the server's own string and must not be kept across an update or removal
// of that server. An unknown id gives null.
const char* CServerList::FindServerName(std::uint32_t noteId) const {
  const CServerInfo* s = FindServer(noteId);
  return s ? s->name.c_str() : nullptr;
}

bool CServerList::IsServerActive(std::uint32_t noteId) const {
  const CServerInfo* s = FindServer(noteId);
  return s && s->active;
}

// The comparison is exact, including case. If several servers share the name, the last one met in
// the map is returned; 0 means none.
std::uint32_t CServerList::FindServerNoteId(const std::string& name) const {
  std::uint32_t found = 0;
  for (const auto& [id, server] : servers_)
    if (server->name == name) found = id;
  return found;
}

void CServerList::SetMonitoringFrequency(double seconds) {
  monitorFrequency_ = ClampFrequency(seconds);
}

// Compares nothing before the first stamped pass, because the full read that follows builds the
// list from existing documents.
void CServerList::RemoveDeletedRecords() {
  HV_GUARD_BEGIN
  if (!lastPass_.IsSet()) return;
  bool opened = openDb();
  std::vector<QNOTEID> ids;
  try {
    lookoutDb_.GetDeletedNoteIDs(lastPass_, ids);
  } catch (...) {
    // The database is closed here before the exception goes on; otherwise a failed query would
    // leave it open for the next caller.
    if (opened && lookoutDb_.IsOpen()) lookoutDb_.Close();
    throw;
  }
  for (QNOTEID raw : ids) {
    // The top bit is cleared because the maps use ids without it: 0x80000123 is looked up as
    // 0x123.
    std::uint32_t id = raw & 0x7FFFFFFFu;
    LogMsg(3, "Found deleted document, NoteID: %u", id);
    // The three removals are tried in turn and the chain stops at the first that succeeds, so one
    // id removes at most one record.
    if (RemoveServer(id))
      LogMsg(3, "Deleted doc id: %u was a server record", id);
    else if (notificationProfiles_.Remove(id))
      LogMsg(3, "Deleted doc id: %u was a notification record", id);
    else if (maintenanceProfiles_.Remove(id))
      LogMsg(3, "Deleted doc id: %u was a maintenance record", id);
    else
      LogMsg(3, "Deleted doc id: %u was an unknown type", id);
  }
  if (opened && lookoutDb_.IsOpen()) lookoutDb_.Close();
  HV_GUARD_END_PASS_STATUS
}

// Writes the result of the last check into the server's document. Errors are passed on after the
// close, because RunCycle needs the status to recognise a deleted document.
bool CServerList::UpdateServerItem(const CServerInfo& server) {
  HV_GUARD_BEGIN
  bool opened = openDb();
  try {
    OQDocument doc;
    lookoutDb_.GetDocument(server.noteId, doc);
    doc.Open(0);
    OQItem current;
    // An existing item keeps its type: state 2 is written as the number 2 into a number item and
    // as "2" into a text item. A missing item is created as a number, and an item of another type
    // is left alone.
    if (!doc.HasItem("Current_State")) {
      doc.ReplaceItemValue("Current_State", OQNumbers(server.state));
    } else if (doc.GetItem("Current_State", current) == 0 && isNumberItem(current.GetType())) {
      doc.ReplaceItemValue("Current_State", OQNumbers(server.state));
    } else if (isTextItem(current.GetType())) {
      doc.ReplaceItemValue("Current_State", OQText(std::to_string(server.state).c_str()));
    }
    doc.ReplaceItemValue("Status", OQText(server.GetStatusText()));
    // A busy or restricted server did answer, so it gets its response figures like one that is up,
    // but it also keeps the status text in Message.
    bool busy = server.checkedState == kStateBusy || server.checkedState == kStateRestricted;
    bool up = server.IsUp(CServerInfo::kCurrent);
    doc.ReplaceItemValue("Message",
                         OQText(up && !busy ? "" : hvnrt_text::statusText(server.lastStatus).c_str()));
    // For a server that is down these items are not touched, so the document goes on showing the
    // figures of the last answer.
    if (up || busy) {
      doc.ReplaceItemValue("Response_Time", OQNumbers(server.responseTime));
      doc.ReplaceItemValue("Load_Index", OQNumbers(server.loadIndex));
    }
    doc.Save(kSaveUpdate);
    doc.Close();
    LogMsg(16, "Updating Server Item %s, status: %s, Note Id: %u", server.name.c_str(),
           server.GetStatusText(), server.noteId);
  } catch (...) {
    if (opened && lookoutDb_.IsOpen()) lookoutDb_.Close();
    throw;
  }
  if (opened && lookoutDb_.IsOpen()) lookoutDb_.Close();
  return true;
  HV_GUARD_END_PASS_STATUS
}

// Marks a server inactive in the list and in its document, and blanks the state shown there.
// Returns false for an unknown id; a failed write is thrown to the caller.
bool CServerList::DeactivateServer(std::uint32_t noteId) {
  HV_GUARD_BEGIN
  CServerInfo* server = FindServer(noteId);
  if (!server) return false;
  // Set before the document is written, so the server stops being pinged and notified even when
  // the write throws.
  server->active = false;
  bool opened = openDb();
  try {
    OQDocument doc;
    lookoutDb_.GetDocument(noteId, doc);
    doc.Open(0);
    doc.ReplaceItemValue("IsActive", OQText("Inactive"));
    doc.ReplaceItemValue("Status", OQText(""));
    doc.ReplaceItemValue("Message", OQText(""));
    doc.ReplaceItemValue("Current_State", OQNumbers(0));
    doc.ReplaceItemValue("Response_Time", OQNumbers(0));
    doc.Save(kSaveUpdate);
    doc.Close();
  } catch (...) {
    if (opened && lookoutDb_.IsOpen()) lookoutDb_.Close();
    throw;
  }
  if (opened && lookoutDb_.IsOpen()) lookoutDb_.Close();
  return true;
  HV_GUARD_END_PASS_STATUS
}

// Works in phases: ping in parallel, check each server on this thread, then notify and write the
// documents. Checks are finished for all servers before the first notification goes out.
void CServerList::RunCycle() {
  HV_GUARD_BEGIN
  LogMsg(1 | kLogConsole, "Starting Monitor Cycle");
  PingServersAhead();
  for (auto& entry : servers_) {
    CServerInfo& server = *entry.second;
    // A server without a result, because it was skipped or its ping threw, is checked with a null
    // outcome.
    auto ahead = pingedAhead_.find(entry.first);
    server.Check(ahead == pingedAhead_.end() ? nullptr : &ahead->second);
  }
  // The outcomes describe this cycle only; a later check must not take them for current.
  pingedAhead_.clear();
  LogMsg(1 | kLogConsole, "Posting Updates and Notifications");
  // One open of the database for all the cycle's documents; each update keeps it open.
  bool opened = false;
  // Ids are collected and removed after the loop, because erasing from the map inside it would
  // invalidate the iterator in use.
  std::vector<std::uint32_t> gone;
  try {
    opened = openDb();
  } catch (std::uint32_t status) {
    LogError("Error: %s, in CServerList::RunCycle", hvnrt_text::statusText(status).c_str());
    // Without the database the rest of the cycle is dropped, notifications included; the servers
    // keep the state from their checks.
    return;
  }
  for (auto& entry : servers_) {
    CServerInfo& server = *entry.second;
    // Inactive servers send nothing, but their documents are still written below.
    if (server.active) server.Notify();
    // A document deleted since the last update must not stop the cycle; its server goes at once, also when
    // the update's look at the deletions did not see it.
    try {
      UpdateServerItem(server);
    } catch (std::uint32_t status) {
      LogError("Error: %s, in UpdateServerItem - Server: %s", hvnrt_text::statusText(status).c_str(),
               server.name.c_str());
      // Only the low 14 bits are compared, so flag bits above them do not hide the error code.
      // With any other error the server stays in the list and is written again in the next cycle.
      if ((status & 0x3FFF) == QERR_NOTE_DELETED) gone.push_back(entry.first);
    }
  }
  for (std::uint32_t id : gone) {
    RemoveServer(id);
    LogMsg(3, "Deleted doc id: %u was a server record", id);
  }
  if (opened && lookoutDb_.IsOpen()) lookoutDb_.Close();
  LogMsg(1 | kLogConsole, "Ending Monitor Cycle");
  HV_GUARD_END_PASS_STATUS
}

void CServerList::PingServersAhead() {
  HV_GUARD_BEGIN
  pingedAhead_.clear();
  // Each job holds copies of what the ping needs, so the threads never touch servers_ or the
  // server objects.
  struct Job {
    std::uint32_t id;
    std::string name;
    std::uint32_t loadIndex;
    PingOutcome outcome;
    bool done;
  };
  std::vector<Job> jobs;
  for (const auto& [id, server] : servers_)
    if (server->active && !server->IsInMaintenance())
      jobs.push_back({id, server->name, server->loadIndex, {}, false});
  if (jobs.empty()) return;
  // Each ping waits on its own server only; a bounded set of threads takes them in turn, so that a hung
  // server costs the cycle one network wait instead of adding one per server.
  const std::size_t threads = std::min<std::size_t>(jobs.size(), kPingThreads);
  // Each fetch_add hands out a different index, so a job is written by one thread only and needs
  // no lock. The vector must not grow while the threads run.
  std::atomic<std::size_t> next{0};
  // A ping that failed to run is left to its server's check, which pings again where it can report.
  auto work = [&] {
    for (std::size_t i; (i = next.fetch_add(1)) < jobs.size();) {
      try {
        jobs[i].outcome = PingAhead(jobs[i].name, jobs[i].loadIndex);
        // Set last, so a ping that threw leaves the job marked as not done and its empty outcome
        // is never used.
        jobs[i].done = true;
      } catch (...) {
      }
    }
  };
  std::vector<std::thread> pool;
  try {
    // Starts at 1 because the calling thread does its own share. If the system refuses a thread,
    // those already running and the caller still work through all the jobs.
    for (std::size_t t = 1; t < threads; ++t) pool.emplace_back(work);
  } catch (const std::system_error& e) {
    LogMsg(1, "Pinging with %zu threads instead of %zu: %s", pool.size() + 1, threads, e.what());
  }
  work();
  // Joining comes before the results are read and before the locals go away, since the threads
  // hold references to jobs and next.
  for (std::thread& t : pool) t.join();
  for (Job& job : jobs)
    if (job.done) pingedAhead_.emplace(job.id, job.outcome);
  HV_GUARD_END_PASS_STATUS
}

// Runs until the stop flag is set and then returns 0; a list outside full mode returns 0 at once.
// An exception that gets this far ends the loop with kMonitorFailed.
int CServerList::Monitor() {
  if (!fullMode_) return 0;
  try {
    for (;;) {
      if (g_bStopMonitor) {
        LogMsg(3 | kLogConsole, "Exit Monitor");
        return 0;
      }
      RunCycle();
      // The first cycle that ends with agent monitoring on is skipped: agents get one cycle to report.
      bool agentsOn = taskParameters().agentMonitoring.load();
      if (agentsOn && agentMonitoringWasOn_) AgentMonitoringCycle();
      agentMonitoringWasOn_ = agentsOn;
      // The pause task counts seconds of sleep across cycles: shorter cycles than its period still run it.
      for (int i = 0; i < monitorFrequency_ && !g_bStopMonitor; ++i) {
        // Sleeping in steps of one second lets a stop request take effect without waiting out the
        // whole frequency.
        GenSleep(1000);
        // Counting from 0, a period of 90 and a frequency of 60 would run the task in the 31st
        // second of the second cycle. The counter restarts even when no task is set.
        if (pauseSeconds_ >= kPauseTaskSeconds) {
          pauseSeconds_ = 0;
          if (PauseTask task = g_pauseTask.load()) task(session_);
        }
        ++pauseSeconds_;
      }
      // Goes back to the top, where the exit is logged, and so skips an update that no further
      // cycle would use.
      if (g_bStopMonitor) continue;
      LogMsg(3 | kLogConsole, "Start Update");
      Update();
      LogMsg(3 | kLogConsole, "End Update");
    }
  } catch (...) {
    LogError("Exception encountered in CServerList::Monitor");
    return kMonitorFailed;
  }
}

std::uint32_t CServerList::ReadNotificationProfiles() {
  return ReadFromDb(kFormNotification, ApplyNotificationProfileDoc, nullptr);
}

std::uint32_t CServerList::ReadMaintenanceProfiles() {
  return ReadFromDb(kFormMaintenance, ApplyMaintenanceProfileDoc, nullptr);
}

std::uint32_t CServerList::GetNotificationProfilesText(std::string& reply) {
  std::uint32_t r = ReadFromDb(kFormNotification, AppendNotificationProfileText, &reply);
  // An empty result is a valid answer to a request for text, so 1 becomes 0 here; real error
  // statuses pass through.
  return r == 1 ? 0 : r;
}

std::uint32_t CServerList::GetMaintenanceProfilesText(std::string& reply) {
  std::uint32_t r = ReadFromDb(kFormMaintenance, AppendMaintenanceProfileText, &reply);
  return r == 1 ? 0 : r;
}

std::uint32_t CServerList::SetNotificationProfileDoc(std::uint32_t noteId, const std::string& text,
                                                     std::string* failure) {
  return SetDoc(noteId, "Notification Profile", WriteNotificationProfileDoc, text, failure);
}

std::uint32_t CServerList::SetMaintenanceProfileDoc(std::uint32_t noteId, const std::string& text,
                                                    std::string* failure) {
  return SetDoc(noteId, "Maintenance Profile", WriteMaintenanceProfileDoc, text, failure);
}

bool CServerList::Add(const CNotificationProfile& profile) {
  try {
    notificationProfiles_.Add(profile);
    return true;
  } catch (...) {
    LogError("Exception encountered in CServerList::Add");
    return false;
  }
}

bool CServerList::Add(const CMaintenanceProfile& profile) {
  try {
    maintenanceProfiles_.Add(profile);
    return true;
  } catch (...) {
    LogError("Exception encountered in CServerList::Add");
    return false;
  }
}

// Update returns false when it has no such profile to replace, and the profile is then added.
// False from this method therefore means that adding threw.
bool CServerList::AddOrUpdate(const CNotificationProfile& profile) {
  if (notificationProfiles_.Update(profile, profile.id)) {
    LogMsg(3, "Updating Notification Profile, key: %d", static_cast<int>(profile.id));
    return true;
  }
  LogMsg(3, "Adding Notification Profile, key: %d", static_cast<int>(profile.id));
  return Add(profile);
}

bool CServerList::AddOrUpdate(const CMaintenanceProfile& profile) {
  if (maintenanceProfiles_.Update(profile)) {
    LogMsg(3, "Updating Maintenance Profile, key: %d", static_cast<int>(profile.id));
    return true;
  }
  LogMsg(3, "Adding Maintenance Profile, key: %d", static_cast<int>(profile.id));
  return Add(profile);
}

// Chooses, for each server and each retry step, which profiles apply. A match by name in the group
// ranks as 3, a match through NameInList as 2 and "*" as 1; a profile is added only if it outranks
// what the step already has.
void CServerList::SetNotificationProfiles() {
  HV_GUARD_BEGIN
  const bool all = notificationProfiles_.changed;
  // A change to the profiles means every server is matched again; otherwise only fresh servers
  // are, and without new servers there is nothing to do.
  if (!all && !listChanged_) return;
  LogMsg(3, all ? "Setting Notification Profiles" : "Setting Notification Profiles for new servers only");
  // The profiles in their order: the default first (when set), then by note id.
  std::vector<const CNotificationProfile*> order;
  // An id of 0 means that no default profile is set.
  if (notificationProfiles_.defaultProfile.id != 0) order.push_back(&notificationProfiles_.defaultProfile);
  for (const auto& entry : notificationProfiles_.profiles) order.push_back(entry.second.get());
  // Holds the lowered group and its parsed names, worked out once per pass instead of once per
  // server. The profile pointers belong to notificationProfiles_, which must not change during the
  // loop.
  struct Prepared {
    const CNotificationProfile* profile;
    std::string group;  // lower case
    std::set<std::string> names;
    bool everyone;
  };
  std::vector<Prepared> prepared;
  for (const CNotificationProfile* p : order) {
    // At most 1023 characters of the group are used; names beyond that do not match.
    Prepared q{p, os::text::lower(p->serverGroup.substr(0, 1023)), {}, false};
    ParseNameList(q.group, q.names);
    q.everyone = q.group == "*";
    prepared.push_back(std::move(q));
  }
  for (auto& entry : servers_) {
    CServerInfo& server = *entry.second;
    if (!all && !server.IsFresh()) continue;
    server.AddNotificationProfile(nullptr);
    // Ranks are kept per retry count, so profiles compete only within the same step: one at 1
    // retry and one at 3 can both be added.
    std::map<std::int32_t, std::int16_t> levels;
    LogMsg(2, "Processing Action Profiles for server %s", server.name.c_str());
    const std::string lowered = os::text::lower(server.name);
    for (const Prepared& q : prepared) {
      const std::int32_t step = q.profile->retries;
      // A step seen for the first time starts at 0, below every rank.
      std::int16_t& level = levels[step];
      const char* name = q.profile->name.c_str();
      if (q.everyone) {
        if (level < 1) {
          LogMsg(2, "Adding Action Profile %s at %d as default", name, step);
          server.AddNotificationProfile(q.profile);
          level = 1;
        }
      } else if (q.names.count(lowered)) {
        // If "*" came first at a step, a profile naming the server is still added after it and
        // raises the rank from 1 to 3. Later profiles at that step are then passed over, including
        // others that name the server.
        if (level != 3) {
          LogMsg(2, "Adding Action Profile %s at %d as group", name, step);
          server.AddNotificationProfile(q.profile);
          level = 3;
        }
      } else if (level < 2 && NameInList(q.group.c_str(), lowered.c_str(), 1, 0)) {
        LogMsg(2, "Adding Action Profile %s at %d as server", name, step);
        server.AddNotificationProfile(q.profile);
        level = 2;
      }
    }
  }
  // Cleared at the end, so an exception during the matching leaves the flag set and the next pass
  // matches all servers again.
  notificationProfiles_.changed = false;
  HV_GUARD_END_PASS_STATUS
}

// Unlike notification profiles, maintenance profiles have no ranking: every profile whose group is
// "*" or contains the server is assigned to it.
void CServerList::SetMaintenanceProfiles() {
  HV_GUARD_BEGIN
  const bool all = maintenanceProfiles_.changed != 0;
  if (!all && !listChanged_) return;
  LogMsg(3, all ? "Setting Maintenance Profiles" : "Setting Maintenance Profiles for new servers only");
  for (auto& entry : servers_) {
    CServerInfo& server = *entry.second;
    if (!all && !server.IsFresh()) continue;
    // Emptied before matching, so a profile that was deleted or no longer names the server drops
    // out.
    server.maintenanceProfiles.clear();
    for (const auto& [id, profile] : maintenanceProfiles_.profiles) {
      const std::string group = profile->serverGroup.substr(0, 1023);
      if (os::text::asciiEqual(group, "*") || NameInList(group.c_str(), server.name.c_str(), 1, 0))
        server.maintenanceProfiles.insert(id);
    }
  }
  // Reset after the loop for the same reason as the notification flag: an interrupted pass is
  // repeated in full.
  maintenanceProfiles_.changed = 0;
  HV_GUARD_END_PASS_STATUS
}
