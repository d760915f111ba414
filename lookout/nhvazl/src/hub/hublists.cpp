/*
 * Keeps the servers and their alerts in memory in step with the Lookout database, and answers the
 * requests that list, delete or archive them. Load fills the lists once; UpdateMessageListFromDB
 * then reads what changed since lastRefresh_ and works off the deletions queued in deletedIds_.
 * servers_ holds the records under a normalised name and messageIds_ leads from an alert's note id
 * to that name, so the two have to change together, under lock_. Other threads reach the object
 * through PublishHub and WithHub.
 */
#include "hub/hublists.h"

#include <quillo/qstatus.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "hvnrt/hvquillo.h"
#include "hvnrt/hvtext.h"
#include "hvrt/hvfunc.h"
#include "os/text.h"
#include "settingsdoc.h"
#include "zlglobal.h"

namespace {
constexpr std::size_t kNameMax = Server::kNameMax;
// Once this many names are stored, key still works out further ones but no longer remembers them.
constexpr std::size_t kKeysKept = 100000;        // the names seen, with their keys
constexpr std::size_t kItemTextMax = 16 * 1024;  // an alert's text is at most 7,000 characters

// Guards g_hub. WithHub takes it before the hub's own lock; taking the two in the opposite order
// elsewhere could deadlock.
std::mutex g_publishLock;
HubLists* g_hub = nullptr;

// The platform error report of a failed call of a hub operation; the call is recorded after the line, so
// that the line names the one that failed before.
void reportStatus(QSTATUS status, const char* function, const char* call, const char* text) {
  SetHubOperation(function);
  ReportPlatformError(text, status);
  SetLastFailedCall(call);
}

// False leaves out as it was, so a caller can tell a missing item from an empty one.
bool firstText(OQDocument& doc, const char* name, std::string& out) {
  if (!doc.HasItem(name)) return false;
  OQItem item;
  if (doc.GetItem(name, item) != 0) return false;
  OQString t;
  item.GetFirstText(t);
  out = t.str();
  return true;
}

std::uint32_t wholeNumber(double v) {
  // The step through a signed 64-bit value gives negative numbers a defined result: -1.0 becomes
  // 0xFFFFFFFF, where a direct conversion to unsigned would be undefined. Fractions are cut, 3.7
  // to 3.
  return static_cast<std::uint32_t>(static_cast<std::int64_t>(v));
}

// Closes a C handle on every way out.
struct DbHandle {
  QDBHANDLE h = 0;
  ~DbHandle() { close(); }
  void close() {
    if (h) qcDbClose(h);
    // Clearing the handle lets the destructor run after an explicit close without closing twice.
    h = 0;
  }
};
}  // namespace

// Splits at the field separator and keeps order and duplicates. The pieces "12", "", "abc" and
// "40" give 12 and 40: the empty piece is passed over silently, "abc" with a log line.
std::vector<std::uint32_t> ParseIdList(const std::string& list) {
  std::vector<std::uint32_t> ids;
  std::size_t at = 0;
  while (at <= list.size()) {
    std::size_t end = list.find(kHubFieldSeparator, at);
    if (end == std::string::npos) end = list.size();
    const std::string piece = list.substr(at, end - at);
    if (!piece.empty()) {
      char* stop = nullptr;
      errno = 0;
      const unsigned long long v = std::strtoull(piece.c_str(), &stop, 10);
      // strtoull itself would accept leading blanks and a sign, so the first character has to be a
      // digit. The largest id taken is 4294967295.
      if (piece[0] < '0' || piece[0] > '9' || *stop != 0 || errno != 0 || v > 0xFFFFFFFFull)
        LogMsg(1, "Skipping an id that is no note id: %s", piece.c_str());
      else
        ids.push_back(static_cast<std::uint32_t>(v));
    }
    at = end + 1;
  }
  return ids;
}

// The form is maximum, flag, server name: "50", "1" and "Mail1" joined by separators give max 50,
// flag 1 and server Mail1. Missing or non-numeric numbers count as 0, and text beyond 499
// characters is ignored.
MessageQuery ParseMessageQuery(const std::string& query) {
  MessageQuery out;
  const std::string q = query.substr(0, 499);
  const std::size_t a = q.find(kHubFieldSeparator);
  const std::size_t b = a == std::string::npos ? a : q.find(kHubFieldSeparator, a + 1);
  out.max = std::strtol(q.c_str(), nullptr, 10);
  out.flag = a == std::string::npos ? 0 : std::strtol(q.c_str() + a + 1, nullptr, 10);
  if (b != std::string::npos) out.server = q.substr(b + 1);
  return out;
}

HubLists::HubLists(CServerList& zl, std::string databasePath, std::string archivePath)
    : zl_(zl),
      db_(zl.LookoutDb()),
      databasePath_(std::move(databasePath)),
      archivePath_(std::move(archivePath)) {}

// Waits for a WithHub call in progress, since that holds the same lock, and withdraws the pointer
// only if it is this object.
HubLists::~HubLists() {
  std::lock_guard<std::mutex> hold(g_publishLock);
  if (g_hub == this) g_hub = nullptr;
}

// Gives the map key of a server name: cut to kNameMax, abbreviated when it contains '=', then in
// lower case. CN=Mail1/O=Org and mail1/org both lead to mail1/org. Results are remembered under
// the name as it was passed in, which spares the conversion for every further alert of that
// server.
std::string HubLists::key(const std::string& name) {
  auto known = keys_.find(name);
  if (known != keys_.end()) return known->second;
  // Agents name their server in full, the Server documents abbreviated: both spellings are one server.
  std::string cut = name.substr(0, kNameMax);
  OQString abbreviated;
  if (cut.find('=') != std::string::npos && zl_.Session().AbbreviateName(OQString(cut), abbreviated) == 0)
    cut = abbreviated.str();
  std::string k = os::text::lower(cut);
  if (keys_.size() < kKeysKept) keys_.emplace(name, k);
  return k;
}

Server* HubLists::FindServer(const std::string& name) {
  auto it = servers_.find(key(name));
  return it == servers_.end() ? nullptr : it->second.get();
}

// Records made from alerts alone carry note id 0, so a search for 0 would return one of those.
Server* HubLists::FindServerByNoteId(std::uint32_t noteId) {
  for (auto& [key, server] : servers_)
    if (server->noteId() == noteId) return server.get();
  return nullptr;
}

Server* HubLists::FindServerOfMessage(std::uint32_t noteId) {
  auto it = messageIds_.find(noteId);
  return it == messageIds_.end() ? nullptr : FindServer(it->second);
}

// A record already stored under the same key stays and is returned; the new one is then discarded.
// The map owns the records, so a pointer to one holds until its entry is erased.
Server& HubLists::InsertServer(std::unique_ptr<Server> server) {
  std::string k = key(server->name());
  auto [it, added] = servers_.emplace(std::move(k), std::move(server));
  return *it->second;
}

// Destroys the record with the messages it owns but leaves messageIds_ alone, so it suits records
// whose messages have already been removed.
bool HubLists::RemoveServerRecord(const std::string& name) {
  return servers_.erase(key(name)) > 0;
}

void HubLists::SortAll(std::uint32_t order) {
  for (auto& [key, server] : servers_) server->SortMessages(order);
}

// An order outside the known range is ignored. The messages are not moved here; that happens at
// the next SortAll.
void HubLists::SetOrder(std::uint32_t order) {
  if (order < kOrderTime || order > kOrderNoteId) return;
  order_ = order;
  Server::SetCurrentOrder(order);
}

Server& HubLists::newServer(const std::string& name, std::uint32_t noteId, const char* line) {
  LogMsg(2, "%s", line);
  return InsertServer(std::make_unique<Server>(name, noteId));
}

// Gives the message to its server and enters its note id in messageIds_, without which
// RemoveMessage could not find it. An id already in the map keeps its earlier entry.
bool HubLists::CreateNewMessage(Server& server, const char* text, std::uint32_t priority,
                                const TIMEDATE& time, std::uint32_t noteId, bool hasHistory,
                                const char* dbName, const char* triggerUid, std::uint32_t triggerType) {
  LogMsg(1, "CreateNewMessage: allocating new message for Server %s", server.name().c_str());
  auto m = std::make_unique<Message>(text, priority, time, noteId, hasHistory);
  m->SetTriggerInfo(dbName, triggerUid, triggerType);
  LogMsg(2, "CreateNewMessage: Adding new message to Server %s - id: %d - %s.\n", server.name().c_str(),
         static_cast<int>(noteId), m->text().c_str());
  server.InsertMessage(std::move(m));
  LogMsg(1, "AddMessage: Note %lu being added\n", static_cast<unsigned long>(noteId));
  messageIds_.emplace(noteId, key(server.name()));
  return true;
}

// Returns the server the alert belonged to, so that the caller can drop it when it has become
// empty, or null when the id or its server is unknown. The id leaves the map even if the server
// did not hold the message.
Server* HubLists::RemoveMessage(std::uint32_t noteId) {
  auto it = messageIds_.find(noteId);
  if (it == messageIds_.end()) {
    LogMsg(1, "RemoveMessage: ID %lu not found\n", static_cast<unsigned long>(noteId));
    return nullptr;
  }
  Server* server = FindServer(it->second);
  if (!server) {
    LogMsg(1, "RemoveMessage: Server %s not found.\n", it->second.c_str());
    return nullptr;
  }
  if (!server->RemoveMessage(noteId))
    LogError("Server::RemoveMessage() message %lu not found...\n", static_cast<unsigned long>(noteId));
  messageIds_.erase(it);
  return server;
}

bool HubLists::readAlert(OQDocument& doc, Alert& a) {
  return readAlert(doc.GetHandle(), a);
}

bool HubLists::readAlert(QNOTEHANDLE h, Alert& a) {
  // The open note's items through the C calls: one look-up each, where the object interface scans the note
  // for every question (this runs once for every alert at the start).
  auto present = [h](const char* name) {
    return QSFItemInfo(h, name, 0xFFFF, nullptr, nullptr, nullptr, nullptr) == 0;
  };
  auto first = [h, &present](const char* name, std::string& out) {
    if (!present(name)) return false;
    char buf[kItemTextMax];
    const std::uint16_t n = QSFItemGetTextListEntry(h, name, 0, buf, sizeof buf);
    out.assign(buf, n);
    return true;
  };
  auto number = [h, &present](const char* name) {
    double v = 0;
    // A number item answers directly, a text item such as "1" is converted, and a missing item
    // counts as 0.
    if (QSFItemGetNumber(h, name, &v)) return v;
    std::string t;
    char buf[64];
    if (!present(name)) return 0.0;
    const std::uint16_t n = QSFItemGetTextListEntry(h, name, 0, buf, sizeof buf);
    t.assign(buf, n);
    return std::atof(t.c_str());
  };
  a.hasServer = first("Server", a.server);
  // The server name is already filled in when this returns false, so loadAlerts can still create a
  // server record from a document without a message.
  if (!a.hasServer || !present("Message")) return false;
  first("Message", a.text);
  std::string p;
  a.priority = first("Priority", p) ? static_cast<std::uint32_t>(std::strtol(p.c_str(), nullptr, 10)) : 0;
  TIMEDATE modified{};
  qcNoteHeaderGet(h, QHDR_MODIFIED, &modified);
  a.modified = OQDatetime(modified);
  a.history = number("HasHistory") == 1;
  a.hasUid = first("Trigger_UID", a.uid);
  a.hasDb = first("db_name", a.dbName);
  a.type = wholeNumber(number("trigger_type"));
  qcNoteHeaderGet(h, QHDR_ID, &a.id);
  return true;
}

void HubLists::addAlert(const Alert& a, bool update) {
  bool isNew = false;
  Server* server = FindServer(a.server);
  if (!server) {
    LogMsg(1, "AddMessage: allocating new server %s, adding to server list.\n", a.server.c_str());
    server = &InsertServer(std::make_unique<Server>(a.server, 0));
    isNew = true;
  }
  // Moves forward only: the newest alert seen becomes the starting point of the next refresh.
  if (a.modified > lastRefresh_) lastRefresh_ = a.modified;
  const TIMEDATE time = a.modified.GetTimeDate();
  const char* db = a.hasDb ? a.dbName.c_str() : nullptr;
  const char* uid = a.hasUid ? a.uid.c_str() : nullptr;
  // A server created just now has no message to update. When UpdateMessage finds nothing to change
  // either, the alert is added as a new one.
  if (update && !isNew &&
      server->UpdateMessage(a.text.c_str(), a.priority, time, a.id, a.history, db, uid, a.type))
    return;
  CreateNewMessage(*server, a.text.c_str(), a.priority, time, a.id, a.history, db, uid, a.type);
}

void HubLists::AddMessage(OQDocument& doc, bool update) {
  if (g_bShutdown) return;
  Alert a;
  if (readAlert(doc, a)) addAlert(a, update);
}

void HubLists::loadAlerts() {
  // One read of each alert at the start: its server now, its message once the Server documents are read.
  // The documents of the view "Messages", found by its selection (a search builds no sorted categories),
  // each opened once through the C calls.
  withDb([&] {
    OQNoteArray notes;
    db_.Search(OQString(FormFormula(kFormAlert)), notes);
    loaded_.reserve(notes.GetCount());
    for (DWORD i = 0; i < notes.GetCount(); ++i) {
      const OQNote& note = notes[i];
      if (note.IsDeleted()) {
        DeletedDocument(note.GetNoteID());
        continue;
      }
      QNOTEHANDLE h = 0;
      if (const QSTATUS st = QSFNoteOpen(db_.GetHandle(), note.GetNoteID(), 0, &h))
        throw static_cast<std::uint32_t>(st);
      Alert a;
      const bool whole = readAlert(h, a);
      // The alert holds copies of the item texts, so the note can be closed before the lists are
      // touched.
      QSFnoteClose(h);
      if (a.hasServer && !FindServer(a.server.substr(0, kNameMax)))
        newServer(a.server.substr(0, kNameMax), 0, "Allocating new server item - ParseHubServerList");
      if (whole) loaded_.push_back(std::move(a));
    }
  });
}

void HubLists::ParseHubServerList(OQDocument& doc) {
  std::string name;
  if (!firstText(doc, "Server", name)) return;
  name = name.substr(0, kNameMax);
  if (!FindServer(name)) newServer(name, 0, "Allocating new server item - ParseHubServerList");
}

void HubLists::ParseZLServerList(OQDocument& doc) {
  const std::uint32_t id = doc.GetNoteID();
  std::string name;
  if (firstText(doc, "Server_Name", name)) {
    OQString abbreviated;
    if (zl_.Session().AbbreviateName(OQString(name), abbreviated) == 0) name = abbreviated.str();
  }
  // A match by name gives a record that was made from alerts, with note id 0, the id of its Server
  // document.
  if (Server* s = FindServer(name)) {
    s->SetNoteId(id);
  } else if (Server* byId = FindServerByNoteId(id)) {
    byId->SetName(name);
  } else {
    newServer(name, id, "Allocating new server item - ParseZLServerList").SetNoteId(id);
  }
  LogMsg(2, "Adding ZL Note id to Server %s, id: %d", name.c_str(), static_cast<int>(id));
}

void HubLists::DeletedDocument(std::uint32_t rawNoteId) {
  // Deleted notes are reported with the top bit set: 0x800008FE stands for the note 0x8FE.
  const std::uint32_t id = rawNoteId & 0x7FFFFFFFu;
  // An alert is only queued here; UpdateMessageListFromDB removes it after the read. A Server
  // document's record goes at once, in the loop below.
  if (messageIds_.count(id)) deletedIds_.push_back(id);
  // Without this, id 0 would match the first record that has no Server document.
  if (id == 0) return;
  for (auto it = servers_.begin(); it != servers_.end(); ++it) {
    if (it->second->noteId() != id) continue;
    // Its messages leave the id map with it, so that nothing names a record that is gone.
    for (auto m = messageIds_.begin(); m != messageIds_.end();)
      m = m->second == it->first ? messageIds_.erase(m) : std::next(m);
    servers_.erase(it);
    return;
  }
}

// Runs body with the database open and closes it again only if it was opened here, so nested calls
// share the outer one's open. An exception passes on after the close.
template <class F>
void HubLists::withDb(F body) {
  const bool opened = !db_.IsOpen();
  try {
    if (opened) db_.Open();
    body();
  } catch (...) {
    if (opened && db_.IsOpen()) db_.Close();
    throw;
  }
  if (opened && db_.IsOpen()) db_.Close();
}

void HubLists::visitDocument(OQDocument& doc, Visit visit) {
  if (doc.IsDeleted()) {
    DeletedDocument(doc.GetNoteID());
    return;
  }
  doc.Open(0);
  (this->*visit)(doc);
  doc.Close();
}

void HubLists::visitNotes(OQNoteArray& notes, Visit visit) {
  for (DWORD i = 0; i < notes.GetCount(); ++i) {
    OQDocument doc;
    // Copies the note part of the array's element into a document object, which can then be opened
    // and read.
    static_cast<OQNote&>(doc) = notes[i];
    visitDocument(doc, visit);
  }
}

bool HubLists::readFormula(int formIndex, Visit visit) {
  withDb([&] {
    OQNoteArray notes;
    db_.Search(OQString(FormFormula(formIndex)), notes);
    visitNotes(notes, visit);
  });
  return true;
}

// The order of the steps matters: the alerts create the server records, the Server documents then
// give them their note ids, and the messages are added last from the copies in loaded_. Sorting
// once at the end spares a sort for each message.
void HubLists::Load() {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  // Refreshes start from the database's own last change, taken before the reads: a change made within the
  // clock's tick after now still has a later modified time than that, never than the clock.
  zl_.Session().GetCurrentDatetime(lastRefresh_);
  withDb([&] {
    OQNoteArray later;
    db_.GetModifiedNotes(lastRefresh_, QNOTE_CLASS_DOCUMENT, later);
  });
  LogMsg(2, "Getting Server List from Database");
  loaded_.clear();
  loadAlerts();
  readFormula(kFormServer, &HubLists::ParseZLServerList);
  LogMsg(2, "Building Message List from Database");
  for (const Alert& a : loaded_) {
    if (g_bShutdown) break;
    addAlert(a, false);
  }
  loaded_.clear();
  // clear alone would keep the vector's storage, sized for every alert of the database.
  loaded_.shrink_to_fit();
  SortAll(order_);
}

// Alerts and Server documents are told apart by their form, without regard to case; documents with
// other forms are ignored.
void HubLists::modifiedDocument(OQDocument& doc) {
  std::string form;
  firstText(doc, "Form", form);
  if (os::text::iequal(form, "input"))
    AddMessage(doc, true);
  else if (os::text::iequal(form, "Server"))
    ParseZLServerList(doc);
}

bool HubLists::ReadModifiedFromDb() {
  withDb([&] {
    OQNoteArray notes;
    db_.GetModifiedNotes(lastRefresh_, QNOTE_CLASS_DOCUMENT, notes);
    visitNotes(notes, &HubLists::modifiedDocument);
  });
  return true;
}

// Meant for a record without messages. A server that is still actively watched stays; an inactive
// one leaves the watch list first. Then the record and its Server document go, and server must not
// be used afterwards. swallow keeps an exception from ending the caller's loop.
void HubLists::dropEmpty(Server& server, bool swallow) {
  // Copied now because the record is destroyed before its document is deleted.
  const std::uint32_t n = server.noteId();
  if (n != 0 && zl_.HasServer(n)) {
    if (zl_.IsServerActive(n)) return;
    zl_.RemoveServer(n);
  }
  try {
    RemoveServerRecord(server.name());
    if (n != 0) DeleteDatabaseEntry(n);
  } catch (...) {
    if (!swallow) throw;
  }
}

bool HubLists::UpdateMessageListFromDB() {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  LogMsg(3, "Into UpdateMessageListFromDB.\n");
  ReadModifiedFromDb();
  if (!deletedIds_.empty()) {
    // The messages are in note id order while alerts are removed; the SortAll at the end brings
    // back the order the console asked for.
    SortAll(kOrderNoteId);
    LogMsg(2 | kLogConsole, "UpdateMessageListFromDB: Deleting %u orphaned message objects from list.\n",
           static_cast<unsigned>(deletedIds_.size()));
    std::vector<std::uint32_t> ids;
    // Takes the queue over whole, so deletedIds_ is already empty while the removals run.
    ids.swap(deletedIds_);
    for (std::uint32_t id : ids) {
      Server* server = RemoveMessage(id);
      if (!server || server->messageCount() > 0) continue;
      dropEmpty(*server, true);
    }
    LogMsg(3, "Deleted message list cleared...");
  }
  SortAll(order_);
  LogMsg(3, "Leaving UpdateMessageListFromDB with success.\n");
  return true;
}

// Deletes a note in the database alone, through a handle of its own; the lists have to be changed
// by the caller. A failure is reported here and also returned.
std::uint32_t HubLists::DeleteDatabaseEntry(std::uint32_t noteId) {
  DbHandle db;
  QSTATUS st = hvQSFDbOpen(databasePath_.c_str(), &db.h);
  if (st != 0) {
    reportStatus(st, "DeleteDatabaseEntry", "QSFDbOpen", "Failed to open database.");
    return st;
  }
  st = QSFNoteDelete(db.h, noteId, 0);
  if (st != 0) {
    reportStatus(st, "DeleteDatabaseEntry", "QSFNoteDelete", "Failed to delete message.");
    return st;
  }
  return 0;
}

void HubLists::Cleanup() {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  servers_.clear();
  messageIds_.clear();
  deletedIds_.clear();
  LogMsg(2, "Hub Thread completed cleanup.");
}

// Appends one record per server, each ended by the record separator. Database failures leave as
// exceptions, so the returned status is 0.
std::uint32_t HubLists::GetServerList(bool refresh, std::string& reply) {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  if (refresh) UpdateMessageListFromDB();
  // One open of the database for every record's read of its document.
  withDb([&] {
    for (auto& [key, server] : servers_) {
      LogMsg(2, "GetServerList: Server = %s, Max priority = %d\n", server->name().c_str(),
             static_cast<int>(server->GetMaxPriority()));
      reply += server->DataToString(db_);
      reply += kHubRecordSeparator;
    }
  });
  return 0;
}

std::uint32_t HubLists::GetServersMessages(const std::string& query, std::string& reply) {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  if (query.empty()) {
    LogMsg(3, "GetServersMessages: ServerName = NULL.\n");
    return 0;
  }
  const MessageQuery parsed = ParseMessageQuery(query);
  const long max = parsed.max, flag = parsed.flag;
  const std::string& name = parsed.server;
  const std::string q = query.substr(0, 499);
  // Set before the refresh, whose last step sorts by order_. Any flag but 0 sorts by time, 0 by
  // priority, and the choice stays in force for later calls.
  SetOrder(flag != 0 ? kOrderTime : kOrderPriority);
  Server* server = FindServer(name);
  if (!server) {
    LogMsg(1, "Server %s not in server list\n", q.c_str());
    return 0;
  }
  server->SetMessageLimit(max > 0 ? static_cast<std::uint32_t>(max) : 0);
  UpdateMessageListFromDB();
  LogMsg(3, "OrderBy=%d\n", static_cast<int>(order_));
  // The refresh may have dropped the record.
  server = FindServer(name);
  if (!server) return 0;
  std::size_t n = 0;
  for (const auto& m : server->messages()) {
    // A maximum of 0 or less returns no messages at all, not an unlimited number.
    if (max <= 0 || n >= static_cast<std::size_t>(max)) break;
    LogMsg(1, "GetServersMessages: allocating new message");
    const std::string record = m->ToRecord();
    reply += record;
    LogMsg(3, "GetServersMessages: Server = %s, Message = %s\n", server->name().c_str(), record.c_str());
    ++n;
  }
  LogMsg(3, "leaving GetServersMessages");
  return 0;
}

// The ids may name alerts or Server documents. Work stops at the first failure: what was deleted
// before it stays deleted, and reply carries the reason.
std::uint32_t HubLists::DeleteMessages(const std::string& list, std::string& reply) {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  LogMsg(2, "%s", list.c_str());
  if (list.empty()) return 0;
  DbHandle db;
  QSTATUS st = hvQSFDbOpen(databasePath_.c_str(), &db.h);
  if (st != 0) {
    reportStatus(st, "DeleteMessages", "QSFDbOpen", "Failed to open database.");
    LogMsg(1, "Last failed call: %s", "QSFDbOpen");
    reply = "ERROR";
    return st;
  }
  LogMsg(3, "DeleteMessages: Opened DB");
  SortAll(kOrderNoteId);
  const std::vector<std::uint32_t> ids = ParseIdList(list);
  if (!ids.empty()) LogMsg(3, "idList Ptr = %u.\n", ids.front());
  std::uint32_t result = 0;
  for (std::uint32_t id : ids) {
    LogMsg(3, "id = %u\n", id);
    if (const char* watched = zl_.FindServerName(id)) {
      Server* record = FindServer(watched);
      // A watched server that still has alerts is switched to inactive in both lists instead of
      // being deleted. One without alerts leaves the watch list, and its document is deleted below
      // like an alert.
      if (record && record->messageCount() > 0) {
        record->SetActive(false);
        zl_.DeactivateServer(id);
        continue;
      }
      zl_.RemoveServer(id);
    }
    st = QSFNoteDelete(db.h, id, 0);
    if (st != 0) {
      reportStatus(st, "DeleteMessages", "QSFNoteDelete", "Failed to delete message.");
      LogMsg(1, "Last failed call: %s", "QSFNoteDelete");
      reply = "ERROR";
      result = st;
      break;
    }
    Server* server = RemoveMessage(id);
    // For a Server document this ends the round, as its id is not in messageIds_; the record goes
    // when a refresh reports the document as deleted.
    if (!server || server->messageCount() > 0) continue;
    const std::uint32_t n = server->noteId();
    if (n != 0 && zl_.HasServer(n)) {
      if (zl_.IsServerActive(n)) continue;
      zl_.RemoveServer(n);
    }
    RemoveServerRecord(server->name());
    if (n != 0) {
      // Unlike dropEmpty, a failure here ends the loop and goes back to the caller.
      st = DeleteDatabaseEntry(n);
      if (st != 0) {
        reply = formatText("Error: Failed deleting note item with noteId = %d \n", static_cast<int>(n));
        result = st;
        break;
      }
    }
  }
  db.close();
  // Also reached after a failure, so the note id order used for the removals does not remain.
  SortAll(order_);
  if (result == 0) LogMsg(3, "Done Deleting messages.\n");
  return result;
}

// Archives alerts by copying each note and then deleting it. If the third of five copies fails,
// two alerts have moved and three are still in the database. If a deletion fails, that alert is in
// both databases.
std::uint32_t HubLists::LogMessages(const std::string& list, std::string& reply, bool refresh) {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  if (list.empty()) return 0;
  DbHandle db, archive;
  QSTATUS st = hvQSFDbOpen(databasePath_.c_str(), &db.h);
  if (st != 0) {
    reportStatus(st, "LogMessages", "QSFDbOpen", "LogMessages: Failed to open DB.");
    reply = "ERROR - unable to open Message database.";
    return st;
  }
  st = hvQSFDbOpen(archivePath_.c_str(), &archive.h);
  if (st != 0) {
    reportStatus(st, "LogMessages", "QSFDbOpen", "LogMessages: Failed to openBackup DB.");
    reply = "ERROR - unable to open Archive database (Halvern\\hvazlbk.qsf).";
    return st;
  }
  SortAll(kOrderNoteId);
  std::uint32_t result = 0;
  for (std::uint32_t id : ParseIdList(list)) {
    st = QSFDbCopyNote(db.h, nullptr, nullptr, id, archive.h, nullptr, nullptr, nullptr, nullptr);
    if (st != 0) {
      reportStatus(st, "LogMessages", "QSFDbCopyNote", "LogMessages: Failed to copy note.");
      reply = "ERROR - unable to copy note.";
      result = st;
      break;
    }
    st = QSFNoteDelete(db.h, id, 0);
    if (st != 0) {
      reportStatus(st, "LogMessages", "QSFNoteDelete", "LogMessages: Failed to delete note.");
      reply = "ERROR - unable to delete note.";
      result = st;
      break;
    }
    // A record left without messages goes as after a deletion: nothing would notice it later.
    Server* server = RemoveMessage(id);
    if (server && server->messageCount() == 0) dropEmpty(*server, true);
  }
  db.close();
  archive.close();
  // The refresh sorts by order_ itself; without it, as housekeeping calls this, the order has to
  // be restored here.
  if (refresh)
    UpdateMessageListFromDB();
  else
    SortAll(order_);
  return result;
}

// Stores the pointer without taking ownership; null withdraws the hub.
void PublishHub(HubLists* hub) {
  std::lock_guard<std::mutex> hold(g_publishLock);
  g_hub = hub;
}

// Runs fn with the hub protected from destruction and its lists locked, or with null when no hub
// is published. fn must not call WithHub or PublishHub, because g_publishLock is not recursive;
// the hub's own lock is, so methods such as DeleteMessages can take it again.
void WithHub(void (*fn)(HubLists* hub, void* data), void* data) {
  std::lock_guard<std::mutex> hold(g_publishLock);
  if (!g_hub) {
    fn(nullptr, data);
    return;
  }
  std::lock_guard<std::recursive_mutex> lists(g_hub->lock());
  fn(g_hub, data);
}
