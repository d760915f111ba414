/*
 * Serves the console's requests on the monitor databases from caches of serialised records. Init
 * creates one cache entry per database and fills it; afterwards a request passes through
 * SetRequest, ReadRequest, ProcessRequest, serialize and EndRequest in that order. ReadRequest
 * walks the request with pos_ and collects names or records, ProcessRequest hands them to one
 * worker per command, and serialize joins the result into the reply. The workers and serialize
 * share current_, the cache entry of the request, so it has to stay set until the reply is built.
 * Saving writes documents first and then refreshes the cache by the same search that a listing
 * uses.
 */
#include "handlers/mahandler.h"

#include <quillo/nquillo.h>

#include <cstdlib>
#include <cstring>

#include "fields.h"
#include "hvnrt/hvconvert.h"
#include "hvnrt/hvdbtitle.h"
#include "hvnrt/hvmonitordb.h"
#include "hvnrt/hvquillo.h"
#include "hvnrt/hvtext.h"
#include "hvnrt/hvtrigdoc.h"
#include "hvnrt/hvtrigstate.h"
#include "hvrt/hvfunc.h"
#include "hvrt/hvlogs.h"
#include "hvrt/hvunit.h"
#include "os/text.h"
#include "task.h"

namespace hvinfo {

// Init creates the entry of hvcmd.qsf with this text, and getCommands and deleteDocument look it
// up with the same constant. Keep all of them on the one constant, or the lookup no longer matches
// the entry.
const char* const kCommandFormula =
    "SELECT Form = \"ACL\" | Form = \"Mail\" | Form = \"Server\" | Form = \"Pager\"\t| Form = \"Screen\"\t| "
    "Form = \"Sound\" | Form = \"Program\" | Form = \"Move\" | Form = \"Reboot\" | Form = \"Agent\" | "
    "Form = \"SNMP Trap\" | Form = \"Recycle\" | Form = \"New Replica\" | Form = \"NT Log\" | "
    "Form = \"HVConsole\" | Form = \"Move/Remove Document\" | Form = \"Sleep\" | Form = \"Restart\" | "
    "Form = \"Kill\" | Form = \"VRX\"";
const char* const kTriggerFormula =
    "(SELECT Form = \"Database Trigger\" | Form = \"Statistic Trigger\" | Form = \"Application Trigger\" | "
    "Form = \"File Trigger\" | Form = \"User Trigger\" | Form = \"White Space Trigger\" | "
    "Form = \"Document Count Trigger\" | Form = \"Document Timeout Trigger\" | "
    "Form = \"Database Activity Trigger\" | Form = \"ACL History Trigger\" | Form = \"Compound Trigger\" | "
    "Form = \"Availability Trigger\" | Form = \"Replication Integrity Trigger\" | "
    "Form = \"Replication Readiness Trigger\") ";

namespace {

// Indexed by the command number, so the order has to follow the constants of the class from
// kGetMATitles = 0 to kVersionIndex = 7. The unknown command sits at 6, before the version query.
const char* const kNames[] = {
    "MA Message Handler - GetMATitles",     "MA Message Handler - GetTriggers",
    "MA Message Handler - GetCommands",     "MA Message Handler - SaveTriggers",
    "MA Message Handler - SaveCommand",     "MA Message Handler - Delete",
    "MA Message Handler - Unknown Command", "MA Message Handler - Get Handler Version",
};
constexpr const char* kNoError = "MA Message Handler - no error";
constexpr const char* kInvalidText = "MA Message Handler - invalid parameter";
constexpr const char* kUnknownCommand = "MA Message Handler - unknown command";
constexpr const char* kNotServed = "MA Message Handler - not a database of the monitor";
// commandPath() spells the same file name itself. deleteDocument compares the console's name with
// this constant but builds the cache key from monitorDir_ and that name, so the two spellings have
// to change together.
constexpr const char* kCommandDatabase = "hvcmd.qsf";

// The deleter of TriggerPtr. With it a record is released on each early return of the readers as
// well as when triggers_ is cleared.
void freeTrigger(trigger_info* record) {
  FreeTriggerInfo(record, 1, 0, 0);
}

// The database a path names on this server, as the platform's calls want it.
std::string netPath(const std::string& path) {
  char net[QMAXPATH] = "";
  hvOSPathNetConstruct(nullptr, "", path.c_str(), net);
  return net;
}

// A record whose universal id is all zero refers to no stored document, so the keepStored
// functions have nothing to look up for it and return early.
bool zeroUnid(const QUNID& unid) {
  static const QUNID none{};
  return std::memcmp(&unid, &none, sizeof unid) == 0;
}

// The note id of the document of a universal id; 0 when there is none.
QNOTEID noteOf(QDBHANDLE db, const QUNID& unid) {
  // The note is opened just to learn its id and is closed again before the return, so the caller
  // has no handle to release. A failed open of any cause gives 0, not only a missing document.
  QNOTEHANDLE note = 0;
  if (qcNoteOpenByUnid(db, &unid, 0, &note) != 0) return 0;
  QNOTEID id = 0;
  qcNoteHeaderGet(note, 1, &id);
  QSFnoteClose(note);
  return id;
}

}  // namespace

// The name is appended to monitorDir_ as it is, so a separator, a drive colon or a parent step
// would make it point outside that directory. "mon.qsf" passes; "sub/mon.qsf", "c:mon.qsf" and
// "..mon.qsf" do not, nor does an empty name or one of 256 characters.
bool PlainDatabaseName(const std::string& name) {
  if (name.empty() || name.size() > 255) return false;
  if (name.find_first_of("/\\:") != std::string::npos) return false;
  return name.find("..") == std::string::npos && name.find("!!") == std::string::npos;
}

HVMAMessage::HVMAMessage(OQQuilloSession& s, handlerManager* m) : HandlerCache(s, m) {}

HVMAMessage::~HVMAMessage() {
  EndRequest();
}

// A command number beyond the table falls back to the unknown entry: 9 gives the name at index 6.
const char* HVMAMessage::GetCommandName() {
  return kNames[command <= kVersionIndex ? command : kUnknown];
}

// Loads the commands first, then the triggers of each database in the monitor's setting. A
// database that cannot be opened is logged and left out without failing Init; a failed refresh
// makes Init return 0, but the remaining databases are still loaded. A missing setting ends it at
// once with kMaNoList, which replaces an earlier error of the commands.
int HVMAMessage::Init(const char* path, std::uint32_t level) {
  HV_GUARD_BEGIN
  logPath = path ? path : "";
  debugLevel = level;
  errorCode = 0;
  errorText = kNoError;
  // Where the agent looks: the setting, else the data directory.
  monitorDir_ = hvMonitorFile(hvMonitorDirectory(), "");
  current_ = GetCache(commandPath(), kCommandFormula);
  // refreshCommands works on whatever entry current_ points to, so the assignment above has to
  // come first. It writes the text only on failure, which leaves kNoError in place otherwise.
  errorCode = refreshCommands(errorText);
  bool ok = errorCode == 0;
  auto list = hvMonitorDatabaseSetting();
  if (!list) {
    current_ = nullptr;
    errorCode = kMaNoList;
    errorText = "MA Message Handler - MA database list not found";
    return 0;
  }
  listed_.clear();
  for (const std::string& name : hvMonitorDatabaseNames(*list)) {
    const std::string dbPath = monitorDir_ + name;
    QDBHANDLE db = 0;
    // A name that is not plain gets a status without any attempt to open it, so it takes the same
    // path of logging and skipping as a database that fails to open.
    std::uint32_t st =
        PlainDatabaseName(name) ? hvQSFDbOpen(netPath(dbPath).c_str(), &db) : kResultNoCacheEntry;
    if (st != 0) {
      LogMessage(formatText("Halvern HVInfo: MA Database \"%s\" could not be opened (%d), ignoring.",
                            name.c_str(), static_cast<int>(st))
                     .c_str(),
                 logPath.c_str());
      continue;
    }
    // This open was just a test. The refresh below reads through the handle that the cache entry's
    // search holds.
    qcDbClose(db);
    // From here on servedDatabase accepts the name. It is listed before its refresh, so a database
    // whose first refresh fails can still be asked for later.
    listed_.push_back(name);
    current_ = GetCache(dbPath, kTriggerFormula);
    std::string text;
    if (std::uint32_t result = refreshTriggers(text); result != 0) {
      // The first failure is the one reported; ok is already false here if the commands failed,
      // and their code and text stay.
      if (ok) {
        errorCode = result;
        errorText = text;
      }
      ok = false;
    }
  }
  current_ = nullptr;
  return ok ? 1 : 0;
  HV_GUARD_END_AS("HVMAMessage")
}

int HVMAMessage::SetRequest(std::uint8_t format, std::uint8_t cmd, std::uint8_t sub, std::uint8_t fl) {
  if (!setRequestCommon(format, cmd, sub, fl, kVersionIndex, kFormat)) return 0;
  // The version query is exempt, so a console with an older format can still ask which one is
  // expected. For the others a format of 3 is refused, and the error text is then just the number
  // "4".
  if (command != kVersionIndex && format < kFormat) {
    errorCode = kResultFormatTooOld;
    errorText = formatText("%u", static_cast<unsigned>(kFormat));
    return 0;
  }
  return 1;
}

// Compares without regard to case, against the names that Init could open. A database added to the
// monitor's setting later is not served until Init runs again.
bool HVMAMessage::servedDatabase(const std::string& name) const {
  if (!PlainDatabaseName(name)) return false;
  for (const auto& listed : listed_)
    if (os::text::iequal(listed, name)) return true;
  return false;
}

// Returns null when no message class exists for the kind, so callers have to test it. The message
// fills or writes the record it is given and does not keep it alive for the caller: the record has
// to outlive the message.
std::unique_ptr<TriggerMsgBase> HVMAMessage::CreateTriggerMsg(trigger_info* record) {
  auto msg = CreateTriggerMessage(record->basic.kind, record, this);
  if (msg) msg->SetSeparators(kFieldSep, kListSep, kItemSep);
  return msg;
}

std::unique_ptr<CommandMsgBase> HVMAMessage::CreateCommandMsg(COMMAND_INFO* record) {
  auto msg = CreateCommandMessage(record->kind, record);
  if (msg) msg->SetSeparators(kFieldSep, kListSep, kItemSep);
  return msg;
}

// There are three outcomes: an error with its text, 0 with db still 0 when nothing changed, and 0
// with an open db. Callers therefore test both the status and db. The handle belongs to the search
// of the entry, so callers must not close it.
std::uint32_t HVMAMessage::searchCurrent(std::vector<QNOTEID>& ids, std::string& text, QDBHANDLE& db) {
  db = 0;
  if (!current_) {
    text = kNotServed;
    return kResultNoCacheEntry;
  }
  if (std::uint32_t st = RefreshCache(current_, ids); st != 0) {
    text = hvnrt_text::statusText(static_cast<QSTATUS>(st));
    return st;
  }
  // Checked before the handle is asked for, so a search without changes succeeds even if no
  // database is open.
  if (ids.empty()) return 0;
  db = current_->search.handle();
  if (!db) {
    text = "MA Message Handler - unable to open database";
    return kMaOpenFailed;
  }
  return 0;
}

// Reads the changed documents into triggers_, then serialises them into the cache entry and drops
// them again. triggerIds_ survives, because serialize uses it to answer a save with the changed
// records. The records of a save request are also in triggers_, so this may run only after they
// have been written.
std::uint32_t HVMAMessage::refreshTriggers(std::string& text) {
  triggers_.clear();
  triggerIds_.clear();
  QDBHANDLE db = 0;
  if (std::uint32_t st = searchCurrent(triggerIds_, text, db); st != 0 || !db) return st;
  for (QNOTEID id : triggerIds_) {
    TriggerPtr record(static_cast<trigger_info*>(std::calloc(1, sizeof(trigger_info))), freeTrigger);
    if (!record) break;
    char title[QDBINFO_SIZE + 1] = "";
    // One unreadable document is passed over and does not fail the refresh of the others.
    if (ReadTriggerFields(record.get(), db, id, 0, title) != 0) continue;
    GetStatisticName(record.get(), true, title);
    triggers_.push_back(std::move(record));
  }
  for (auto& record : triggers_) {
    auto msg = CreateTriggerMsg(record.get());
    std::string written;
    // A record enters the cache only if its kind has a message and the message could write it.
    if (msg && msg->Serialize(written)) SetCachedRecord(current_, record->noteId, written);
  }
  triggers_.clear();
  return 0;
}

// The counterpart of refreshTriggers for hvcmd.qsf: commands_ is emptied at the end, while
// commandIds_ stays for the reply to a save.
std::uint32_t HVMAMessage::refreshCommands(std::string& text) {
  commands_.clear();
  commandIds_.clear();
  QDBHANDLE db = 0;
  if (std::uint32_t st = searchCurrent(commandIds_, text, db); st != 0 || !db) return st;
  for (QNOTEID id : commandIds_) {
    auto record = std::make_unique<COMMAND_INFO>();
    if (ReadCommandFields(record.get(), id, db, 0) == 0) commands_.push_back(std::move(record));
  }
  for (auto& record : commands_) {
    auto msg = CreateCommandMsg(record.get());
    std::string written;
    if (msg && msg->Write(written)) SetCachedRecord(current_, record->noteId, written);
  }
  commands_.clear();
  return 0;
}

void HVMAMessage::skipRecord() {
  // A record that ended early has already consumed its record separator: the next record starts here.
  if (pos_ > requestData && pos_[-1] == kFieldSep) return;
  while (pos_ < end_ && *pos_ != kFieldSep) ++pos_;
  // Steps over the separator itself, so that pos_ stands on the first character of the next
  // record, or on end_ if this was the last one.
  if (pos_ < end_) ++pos_;
}

// False means that reading cannot go on: no memory, no list separator after the kind, or a kind
// without a message. A record that is merely malformed in its fields gives true, so the records
// after it are still read and saved.
bool HVMAMessage::readTriggerRecord() {
  TriggerPtr record(static_cast<trigger_info*>(std::calloc(1, sizeof(trigger_info))), freeTrigger);
  if (!record) return false;
  std::int16_t kind = 0;
  if (ReadField(kind, pos_, end_) != kListSep) return false;
  record->basic.kind = static_cast<TRIGGER_KIND>(kind);
  auto msg = CreateTriggerMsg(record.get());
  if (!msg) return false;
  trigger_info* r = record.get();
  // Ownership moves to triggers_ before the fields are read, so a malformed record stays in the
  // list too. The record itself does not move, which keeps r and the pointer inside msg valid.
  triggers_.push_back(std::move(record));
  if (msg->Deserialize(pos_, end_)) {
    char monitor[2] = "";
    GetStatisticName(r, true, monitor);
    return true;
  }
  // The negative kind marks the record for saveTriggers, which passes over it.
  r->basic.kind = static_cast<TRIGGER_KIND>(-1);
  const std::string text = msg->GetErrorText() + " : " + msg->GetName();
  errorCode = kMaInvalid;
  errorText = text;
  LogMessage(text.c_str(), logPath.c_str());
  // Kept apart from errorText, which holds one message at a time: the save adds each of these
  // texts to its errors once the good records are written.
  malformed_.push_back(text);
  skipRecord();
  return true;
}

// Follows readTriggerRecord, with UNKNOWN_COMMAND as the mark that makes saveCommands pass over a
// malformed record.
bool HVMAMessage::readCommandRecord() {
  auto record = std::make_unique<COMMAND_INFO>();
  std::int16_t kind = 0;
  if (ReadField(kind, pos_, end_) != kListSep) return false;
  record->kind = static_cast<COMMAND_KIND>(kind);
  auto msg = CreateCommandMsg(record.get());
  if (!msg) return false;
  COMMAND_INFO* r = record.get();
  commands_.push_back(std::move(record));
  if (msg->Read(pos_, end_)) return true;
  r->kind = UNKNOWN_COMMAND;
  const std::string text = msg->ErrorText() + " : " + msg->Name();
  errorCode = kMaInvalid;
  errorText = text;
  LogMessage(text.c_str(), logPath.c_str());
  malformed_.push_back(text);
  skipRecord();
  return true;
}

// The fields come in a fixed order, so dbName_ has to be taken before the records or the universal
// id. A save reads records until the request is used up; one without records leaves an empty list
// and is still accepted.
bool HVMAMessage::readFields() {
  switch (command) {
    case kGetMATitles:
      ReadFieldList(titleNames_, pos_, end_, kListSep);
      return true;
    case kGetTriggers:
      ReadField(dbName_, pos_, end_);
      return true;
    case kGetCommands:
    case kVersionIndex:
      return true;
    case kSaveTriggers:
      ReadField(dbName_, pos_, end_);
      while (pos_ < end_)
        if (!readTriggerRecord()) return false;
      return true;
    case kSaveCommand:
      while (pos_ < end_)
        if (!readCommandRecord()) return false;
      return true;
    case kDelete:
      ReadField(dbName_, pos_, end_);
      ReadField(unidText_, pos_, end_);
      return true;
    default:
      return false;
  }
}

// pos_ and end_ point into the caller's buffer, which is not copied here. Null data makes both
// null, so the loops over records end at once. Malformed records alone do not make this return 0,
// although errorCode is already set by then; ProcessRequest decides on the final result.
int HVMAMessage::ReadRequest(const char* data, std::uint32_t length) {
  HV_GUARD_BEGIN
  requestData = data;
  requestLength = length;
  pos_ = data;
  end_ = data ? data + length : data;
  errorCode = 0;
  errorText = kNoError;
  malformed_.clear();
  if (command == kUnknown) {
    errorCode = kResultBadCommand;
    errorText = kUnknownCommand;
    return 0;
  }
  if (!readFields()) {
    // When a malformed record was followed by one that could not be read at all, the general text
    // replaces the message of the malformed one, since the whole request is refused.
    if (errorCode == 0 || !malformed_.empty()) {
      errorCode = kMaInvalid;
      errorText = kInvalidText;
    }
    return 0;
  }
  return 1;
  HV_GUARD_END_AS("HVMAMessage")
}

// Turns the outcome of each worker into errorCode and errorText. Workers return a code and add
// their texts to errors; a status thrown by the platform classes is brought into the same form, so
// both end in the shared handling below the switch.
int HVMAMessage::ProcessRequest() {
  std::list<std::string> errors;
  std::uint32_t result = 0;
  try {
    switch (command) {
      case kGetMATitles:
        result = getMATitles();
        break;
      case kGetTriggers:
        result = getTriggers(errors);
        break;
      case kGetCommands:
        result = getCommands(errors);
        break;
      case kSaveTriggers:
        result = saveTriggers(errors);
        break;
      case kSaveCommand:
        result = saveCommands(errors);
        break;
      case kDelete:
        result = deleteDocument(errors);
        break;
      case kVersionIndex:
        break;
      default:
        errorCode = kResultBadCommand;
        errorText = kUnknownCommand;
        return 0;
    }
  } catch (OQSTATUS status) {
    result = status;
    AddQuilloError(status, GetCommandName(), errors);
  } catch (...) {
    result = kMaUnknown;
    errors.push_back("MA Message Handler - unknown error");
  }
  if (result != 0) {
    errorCode = result;
    BuildErrorText(errorText, errors);
    return 0;
  }
  // Also clears an error that reading or an earlier step left behind.
  errorCode = 0;
  errorText = kNoError;
  return 1;
}

// Gives one entry for each requested name, in the order of the request, so a failure takes the
// place of the title and does not fail the command. A database that opens but has an empty title
// yields "error:0".
std::uint32_t HVMAMessage::getMATitles() {
  titles_.clear();
  for (const std::string& name : titleNames_) {
    if (!PlainDatabaseName(name)) {
      titles_.push_back(formatText("error:%d", static_cast<int>(kResultNoCacheEntry)));
      continue;
    }
    char title[QDBINFO_SIZE + 1] = "";
    QSTATUS st = GetDatabaseTitle(netPath(monitorDir_ + name).c_str(), title);
    if (st == 0 && *title)
      titles_.push_back(title);
    else
      titles_.push_back(formatText("error:%d", static_cast<int>(st)));
  }
  return 0;
}

// An unserved name leaves current_ null, which searchCurrent then reports as not being a database
// of the monitor. On success current_ stays set, because serialize joins the reply from it.
std::uint32_t HVMAMessage::getTriggers(std::list<std::string>& errors) {
  triggers_.clear();
  current_ = servedDatabase(dbName_) ? FindCache(monitorDir_ + dbName_, kTriggerFormula) : nullptr;
  std::string text;
  std::uint32_t st = refreshTriggers(text);
  if (st) errors.push_back(text);
  return st;
}

std::uint32_t HVMAMessage::getCommands(std::list<std::string>& errors) {
  commands_.clear();
  current_ = FindCache(commandPath(), kCommandFormula);
  std::string text;
  std::uint32_t st = refreshCommands(text);
  if (st) errors.push_back(text);
  return st;
}

// Takes the database from dbName_, so saveCommands, whose request names none, has to set it before
// calling this.
void HVMAMessage::logChange(const char* what, const std::string& kind, const char* uniqueId) {
  const std::string& user = RequestUser();
  TaskLog(formatText("Console user %s %s %s %s in %s", user.c_str(), what, kind.c_str(),
                     uniqueId ? uniqueId : "", dbName_.c_str()));
}

// Saving would otherwise overwrite Percent with the empty value of a record that came from the
// console. If the stored document cannot be opened or read, the record is left as it is and the
// save goes ahead.
void HVMAMessage::keepStoredTriggerFields(trigger_info& record) {
  const bool statistic = record.basic.kind == STATISTIC_TRIGGER;
  if ((!statistic && record.basic.kind != COMPOUND_TRIGGER) || zeroUnid(record.UNID)) return;
  QDBHANDLE db = 0;
  if (hvQSFDbOpen(netPath(monitorDir_ + dbName_).c_str(), &db) != 0) return;
  TriggerPtr stored(static_cast<trigger_info*>(std::calloc(1, sizeof(trigger_info))), freeTrigger);
  QNOTEID id = noteOf(db, record.UNID);
  char title[QDBINFO_SIZE + 1] = "";
  // The kinds have to agree before the condition is touched, because which of its parts is filled
  // depends on the kind.
  if (stored && id && ReadTriggerFields(stored.get(), db, id, 0, title) == 0 &&
      stored->basic.kind == record.basic.kind) {
    if (statistic) {
      os::text::copyTo(record.condition.statistic.Percent, stored->condition.statistic.Percent);
    } else {
      const COMPOUND_TRIGGER_INFO& from = stored->condition.compound;
      COMPOUND_TRIGGER_INFO& to = record.condition.compound;
      // Each half of a compound trigger is handled on its own: a first condition that is a
      // statistic on both sides gets its Percent even if the second is of another type.
      if (from.condition1 && to.condition1 && from.conditionType1 == STATISTIC_TRIGGER &&
          to.conditionType1 == STATISTIC_TRIGGER)
        os::text::copyTo(to.condition1->statistic.Percent, from.condition1->statistic.Percent);
      if (from.condition2 && to.condition2 && from.conditionType2 == STATISTIC_TRIGGER &&
          to.conditionType2 == STATISTIC_TRIGGER)
        os::text::copyTo(to.condition2->statistic.Percent, from.condition2->statistic.Percent);
    }
  }
  qcDbClose(db);
}

// Does for the Message of an ACL command what keepStoredTriggerFields does for Percent; other
// kinds and records without a stored document return at once.
void HVMAMessage::keepStoredCommandFields(COMMAND_INFO& record) {
  if (record.kind != ACL_COMMAND || zeroUnid(record.UNID)) return;
  QDBHANDLE db = 0;
  if (hvQSFDbOpen(netPath(commandPath()).c_str(), &db) != 0) return;
  auto stored = std::make_unique<COMMAND_INFO>();
  QNOTEID id = noteOf(db, record.UNID);
  if (id && ReadCommandFields(stored.get(), id, db, 0) == 0 && stored->kind == ACL_COMMAND)
    os::text::copyTo(record.fields.acl.Message, stored->fields.acl.Message);
  qcDbClose(db);
}

// Saves record by record and goes on after a failure, so part of a request may be stored although
// the result is an error. The result keeps the code of the first failure, while errors collects
// the texts of all of them, including the malformed records. With three records of which the
// second fails, the first and third are saved and kMaSaveTrigger is returned.
std::uint32_t HVMAMessage::saveTriggers(std::list<std::string>& errors) {
  if (!servedDatabase(dbName_)) {
    errors.push_back(kNotServed);
    return kResultNoCacheEntry;
  }
  const std::string path = monitorDir_ + dbName_;
  std::uint32_t result = 0;
  for (auto& record : triggers_) {
    if (record->basic.kind < 0) continue;
    // Has to run before the save, while the stored document still holds the old value.
    keepStoredTriggerFields(*record);
    char title[QDBINFO_SIZE + 1] = "";
    if (QSTATUS st = SaveTriggerFields(nullptr, path.c_str(), record.get(), title); st != 0) {
      errors.push_back("MA Message Handler - save trigger error");
      errors.push_back(hvnrt_text::statusText(st));
      if (!result) result = kMaSaveTrigger;
      continue;
    }
    logChange("saved", TriggerFormName(record->basic.kind), record->UniqueID);
  }
  for (const auto& text : malformed_) {
    errors.push_back(text);
    if (!result) result = kMaInvalid;
  }
  if (result) return result;
  // The refresh finds the documents just saved and puts their ids into triggerIds_, from which
  // serialize builds the reply. Documents changed by others since the previous search come along
  // with them.
  return getTriggers(errors);
}

// Works like saveTriggers on hvcmd.qsf, whose path is fixed, so no check of the database name is
// needed.
std::uint32_t HVMAMessage::saveCommands(std::list<std::string>& errors) {
  dbName_ = kCommandDatabase;
  std::uint32_t result = 0;
  for (auto& record : commands_) {
    if (record->kind == UNKNOWN_COMMAND) continue;
    keepStoredCommandFields(*record);
    if (QSTATUS st = SaveCommandFields(nullptr, commandPath().c_str(), 0, record.get()); st != 0) {
      errors.push_back("MA Message Handler - save command error");
      errors.push_back(hvnrt_text::statusText(st));
      if (!result) result = kMaSaveCommand;
      continue;
    }
    const char* form = CommandFormName(record->kind);
    logChange("saved", form ? form : "", record->UniqueID);
  }
  for (const auto& text : malformed_) {
    errors.push_back(text);
    if (!result) result = kMaInvalid;
  }
  if (result) return result;
  return getCommands(errors);
}

// Accepts hvcmd.qsf besides the monitor databases. The form decides whether the document may be
// deleted, and form and unique id are read beforehand because the log entry needs them after the
// document is gone. Each return after the open closes the database first.
std::uint32_t HVMAMessage::deleteDocument(std::list<std::string>& errors) {
  const bool commands = os::text::iequal(dbName_, kCommandDatabase);
  if (!commands && !servedDatabase(dbName_)) {
    errors.push_back(kNotServed);
    return kResultNoCacheEntry;
  }
  const std::string path = monitorDir_ + dbName_, net = netPath(path);
  QUNID unid{};
  ConvertTextToUNID(unidText_.c_str(), &unid);
  QDBHANDLE db = 0;
  if (QSTATUS st = hvQSFDbOpen(net.c_str(), &db); st != 0) {
    errors.push_back("MA Message Handler - unable to open database");
    errors.push_back(net);
    errors.push_back(hvnrt_text::statusText(st));
    return kMaOpenFailed;
  }
  QNOTEHANDLE note = 0;
  if (QSTATUS st = qcNoteOpenByUnid(db, &unid, 0, &note); st != 0) {
    qcDbClose(db);
    errors.push_back("MA Message Handler - quillo exception");
    errors.push_back(hvnrt_text::statusText(st));
    return kMaQuilloError;
  }
  QNOTEID id = 0;
  qcNoteHeaderGet(note, 1, &id);
  char form[64] = "", uniqueId[52] = "";
  QSFItemGetText(note, "Form", form, sizeof form);
  QSFItemGetText(note, "UniqueID", uniqueId, sizeof uniqueId);
  QSFnoteClose(note);
  // Only the documents this handler serves: a trigger of a monitor database, a command of hvcmd.qsf.
  const std::int32_t kind = commands ? CommandKindOfForm(form) : TriggerKindOfForm(form);
  if (kind < 0) {
    qcDbClose(db);
    errors.push_back("MA Message Handler - quillo exception");
    errors.push_back(formatText("The document is not a %s document.", commands ? "command" : "trigger"));
    return kMaQuilloError;
  }
  QSTATUS st = QSFNoteDelete(db, id, 0);
  qcDbClose(db);
  if (st != 0) {
    errors.push_back("MA Message Handler - quillo exception");
    errors.push_back(hvnrt_text::statusText(st));
    return kMaQuilloError;
  }
  // A listing joins whatever the cache entry holds, so the record is taken out here, and only
  // after the deletion has succeeded.
  RemoveCachedRecord(FindCache(path, commands ? kCommandFormula : kTriggerFormula), id);
  logChange("deleted", form, uniqueId);
  return 0;
}

int HVMAMessage::serialize(std::string& reply) {
  reply.clear();
  // Puts the separator between records that were found, not between ids: for ids 5, 6 and 7 with
  // no cached record for 6, the reply is record 5, one separator, record 7.
  auto joinFound = [&](const std::vector<QNOTEID>& ids) {
    bool any = false;
    for (QNOTEID id : ids) {
      std::string record;
      if (!GetCachedRecord(current_, id, record)) continue;
      if (any) reply += kFieldSep;
      reply += record;
      any = true;
    }
  };
  switch (command) {
    case kGetMATitles:
      JoinFields(titles_, reply, kListSep);
      break;
    case kGetTriggers:
    case kGetCommands:
      // A listing sends the whole cache entry, changed or not, whereas the saves below send just
      // the records found by their refresh.
      JoinCachedRecords(current_, reply, kFieldSep);
      break;
    case kSaveTriggers:
      joinFound(triggerIds_);
      break;
    case kSaveCommand:
      joinFound(commandIds_);
      break;
    case kDelete:
      break;
    case kVersionIndex:
      reply = formatText("%u", static_cast<unsigned>(kFormat));
      break;
    default:
      errorCode = kResultBadCommand;
      errorText = kUnknownCommand;
      return 0;
  }
  if (debugLevel > 0) LogMessage(GetCommandName(), logPath.c_str());
  return 1;
}

// Drops what belongs to one request but leaves monitorDir_, listed_ and the cache entries, which
// later requests rely on. serialize has to run before this, since it needs current_ and titles_.
// The destructor calls it as well, so it has to work when no request was ever read.
int HVMAMessage::EndRequest() {
  triggers_.clear();
  commands_.clear();
  commandIds_.clear();
  titleNames_.clear();
  titles_.clear();
  malformed_.clear();
  current_ = nullptr;
  return 1;
}

}  // namespace hvinfo
