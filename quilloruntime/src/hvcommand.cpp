// Command documents: the common part of the record, the fields of each command kind, and the item readers
// that resolve bracket variables from the settings section "User".
#include "hvnrt/hvcommand.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "docitems.h"
#include "hvnrt/hvlib.h"
#include "hvnrt/hvquillo.h"
#include "hvrt/hvparam.h"
#include "hvrt/hvstrings.h"
#include "hvrt/hvunit.h"
#include "os/text.h"

namespace {

using namespace hvdoc;

// Moves command records between COMMAND_INFO and the notes that store them. ReadCommandFields
// opens a note, derives the kind from its Form text and lets that kind's function fill the fields
// through a Reader; SaveCommandFields finds or creates the note and has SaveKindFields write the
// Form and the items of the kind. The executing flag runs through the reading side: when it is
// set, bracket texts are replaced by settings and some fields are reshaped for running. A record
// that is to be saved again should be read without it, so that the stored texts survive.
constexpr const char* kUniqueIdFormula = "SELECT @All;FIELD UniqueID := @Unique + @Text(@Now)";
constexpr const char* kVariableSection = "User";
// A caller's buffer for the variable name therefore needs 255 + 1 = 256 bytes.
constexpr std::size_t kVariableName = 255;
constexpr std::size_t kMessage = 999;
constexpr std::size_t kPagerMessage = 511;

// Ties kinds to Form texts in both directions. The lookups take the first hit, so a kind or a form
// may stand here only once. A new kind needs a row here and a case in both ReadKindFields and
// SaveKindFields; without the row it is neither recognised nor saved.
const struct {
  std::int16_t kind;
  const char* form;
} kForms[] = {{PAGER_COMMAND, "Pager"},
              {MAIL_COMMAND, "Mail"},
              {SERVER_COMMAND, "Server"},
              {PROGRAM_COMMAND, "Program"},
              {MOVE_COMMAND, "Move"},
              {REBOOT_COMMAND, "Reboot"},
              {AGENT_COMMAND, "Agent"},
              {SNMP_COMMAND, "SNMP Trap"},
              {RECYCLE_COMMAND, "Recycle"},
              {REPLICA_COMMAND, "New Replica"},
              {NTLOG_COMMAND, "NT Log"},
              {CONSOLE_COMMAND, "HVConsole"},
              {DOCMOVE_COMMAND, "Move/Remove Document"},
              {SLEEP_COMMAND, "Sleep"},
              {RESTART_COMMAND, "Restart"},
              {KILL_COMMAND, "Kill"},
              {VRX_COMMAND, "VRX"},
              {ACL_COMMAND, "ACL"}};

// Catalogue texts of the keyword items.
enum : std::int32_t {
  kYes = 254,
  kNo = 255,
  kNone = 302,
  kVerbose = 303,
  kAddInProgram = 304,
  kImmediate = 305,
  // Needed for saving only: on reading, every text other than the kImmediate one counts as
  // graceful.
  kGraceful = 335,
};

struct EventKeyword {
  std::int32_t text;  // catalogue text
  std::int16_t code;
};
const EventKeyword kEventTypes[] = {{357, 4}, {358, 2}, {359, 1}, {360, 8}, {361, 16}},
                   kEventCategories[] = {{374, 1},  {362, 3},  {375, 4},  {363, 5},  {364, 6},
                                         {365, 7},  {366, 8},  {367, 9},  {368, 10}, {369, 11},
                                         {370, 12}, {371, 13}, {372, 14}, {373, 15}};

// Returns 0 when no row matches; no row of the two tables uses 0 as its code. The comparison is
// with the catalogue text, so a document matches only if it holds the catalogue's wording.
template <std::size_t N>
std::int16_t codeOfText(const EventKeyword (&table)[N], std::string_view text) {
  for (const auto& e : table)
    if (same(text, GetStringPtr(e.text))) return e.code;
  return 0;
}

// The reverse of codeOfText. A code without a row yields the catalogue text numbered otherwise, so
// an item saved through this function gets a keyword for unknown codes too.
template <std::size_t N>
const char* textOfCode(const EventKeyword (&table)[N], std::int16_t code, std::int32_t otherwise) {
  for (const auto& e : table)
    if (e.code == code) return GetStringPtr(e.text);
  return GetStringPtr(otherwise);
}

// The counterpart of Reader::numberText: -1 means "no value" and becomes an empty text, which
// reads back as -1. A real value of -1 can't be told from a missing one.
std::string numberText(std::int32_t value) {
  return value == -1 ? std::string() : std::to_string(value);
}

// Reads the items of one command kind.
class Reader {
 public:
  Reader(QNOTEHANDLE note, std::int32_t executing) : note_(note), executing_(executing) {}
  std::int32_t executing() const { return executing_; }

  // N comes from the array itself, so the default limit fits the field with its NUL. An explicit
  // max must not exceed N - 1, since nothing here lowers it.
  template <std::size_t N>
  std::int32_t variable(const char* item, char (&field)[N], std::size_t max = N - 1) {
    return ReadItemWithVariable(note_, item, nullptr, field, static_cast<std::int32_t>(max), executing_);
  }
  template <std::size_t N>
  void text(const char* item, char (&field)[N], std::size_t max = N - 1) {
    readText(note_, item, field, max);
  }
  // The limit is lowered to the field: the default of 999 becomes 511 for a field of 512 bytes.
  // Bracket variables are not resolved in messages, because the executing flag is not passed on.
  template <std::size_t N>
  void message(const char* item, char (&field)[N], std::size_t max = kMessage) {
    readLines(note_, item, field, std::min(max, N - 1));
  }
  // A number stored as text, -1 when missing.
  std::int32_t numberText(const char* item) {
    std::int32_t value = -1;
    // A variable without a setting counts as missing too. A text that is no number does not: it
    // gives 0.
    if (!ReadNumberWithVariable(note_, item, &value, executing_)) value = -1;
    return value;
  }
  // For items stored as numbers, the counterpart of writeNumber. It takes no bracket variables,
  // unlike numberText, which reads numbers kept as text.
  std::int32_t number(const char* item) { return readLong(note_, item); }
  // A text with bracket variables, as a string of at most max characters ("" when missing).
  std::string variableString(const char* item, std::size_t max) {
    std::vector<char> buf(max + 1, '\0');
    if (!ReadItemWithVariable(note_, item, nullptr, buf.data(), static_cast<std::int32_t>(max), executing_))
      return "";
    return buf.data();
  }
  std::string string(const char* item, std::size_t max) { return readString(note_, item, max); }
  bool present(const char* item, std::size_t max) {
    std::vector<char> buf(max + 1, '\0');
    return ReadItemWithVariable(note_, item, nullptr, buf.data(), static_cast<std::int32_t>(max), executing_);
  }

 private:
  QNOTEHANDLE note_;
  std::int32_t executing_;
};

// A Yes/No item of the Recycle command: 1 yes, 0 anything else, -1 missing.
std::int32_t yesNo(Reader& r, const char* item) {
  // When executing, a bracket variable without a setting also comes back empty and so counts as
  // missing.
  std::string value = r.variableString(item, 255);
  if (value.empty()) return -1;
  return same(value, GetStringPtr(kYes)) ? 1 : 0;
}

// A value of -1 writes nothing, so an item the note already has keeps its content. Any other
// nonzero value is written as Yes.
void writeYesNo(QNOTEHANDLE note, const char* item, std::int32_t value) {
  if (value == -1) return;
  writeText(note, item, GetStringPtr(value ? kYes : kNo));
}

void ReadPager(Reader& r, PageRequest& p) {
  p.replyTimeout = r.numberText("Timeout");
  p.maxPageLength = r.numberText("MaxPageMessageLen");
  r.variable("PagerServerName", p.hostName);
  r.variable("CommPort", p.commPort);
  r.variable("PortSpeed", p.portSpeedText);
  r.variable("PagingCentral", p.pagingNumber);
  r.variable("PagerID", p.pagerId);
  r.variable("ModemStr", p.initString, 63);
  r.variable("DialType", p.dialType);
  r.message("Message", p.message, kPagerMessage);
  // This field gets a fixed text rather than an item's value, and SavePager writes no item for it.
  copyField(p.password, "~");
}

void SavePager(QNOTEHANDLE n, const PageRequest& p) {
  writeText(n, "Timeout", numberText(p.replyTimeout).c_str());
  writeText(n, "MaxPageMessageLen", numberText(p.maxPageLength).c_str());
  writeText(n, "PagerServerName", p.hostName);
  writeText(n, "CommPort", p.commPort);
  writeText(n, "PortSpeed", p.portSpeedText);
  writeText(n, "PagingCentral", p.pagingNumber);
  writeText(n, "PagerID", p.pagerId);
  writeText(n, "ModemStr", p.initString);
  writeText(n, "DialType", p.dialType);
  writeLines(n, "Message", p.message);
}

void ReadMail(Reader& r, MAIL_COMMAND_INFO& m) {
  r.variable("SendTo", m.SendTo);
  r.variable("CopyTo", m.CopyTo);
  r.variable("Subject", m.Subject);
  r.message("Message", m.Message);
  r.variable("AttachFileName", m.AttachFileName);
  r.variable("ImportFileName", m.ImportFileName);
}

void SaveMail(QNOTEHANDLE n, const MAIL_COMMAND_INFO& m) {
  writeText(n, "SendTo", m.SendTo);
  writeText(n, "CopyTo", m.CopyTo);
  writeText(n, "Subject", m.Subject);
  writeLines(n, "Message", m.Message);
  writeText(n, "AttachFileName", m.AttachFileName);
  writeText(n, "ImportFileName", m.ImportFileName);
}

// QuilloPrefix decides how BatchFile is read. When executing, an add-in named "router" becomes
// "nrouter"; otherwise the name stays as stored, so that SaveProgram does not write the added
// letter into the document.
void ReadProgram(Reader& r, PROGRAM_COMMAND_INFO& p) {
  // Only the first 8 characters of the catalogue text have to match, so differences after them
  // don't matter.
  p.quilloPrefix =
      startsWith(r.string("QuilloPrefix", 9), std::string_view(GetStringPtr(kAddInProgram)).substr(0, 8)) ? 1
                                                                                                          : 0;
  r.variable("BatchFile", p.BatchFile);
  // Add-in tasks of the server run from program files named with a leading "n".
  if (p.quilloPrefix == 1 && r.executing()) copyField(p.BatchFile, "n" + std::string(p.BatchFile));
  r.variable("Arguments", p.Arguments);
  p.Timeout = r.numberText("Timeout");
  std::string notify = r.variableString("NotificationCommand", 7);
  p.NotificationCommand = same(notify, "TRUE") ? 1 : 0;
}

void SaveProgram(QNOTEHANDLE n, const PROGRAM_COMMAND_INFO& p) {
  writeText(n, "BatchFile", p.BatchFile);
  writeText(n, "Arguments", p.Arguments);
  writeText(n, "QuilloPrefix", p.quilloPrefix == 1 ? GetStringPtr(kAddInProgram) : "");
  writeText(n, "Timeout", numberText(p.Timeout).c_str());
  writeText(n, "NotificationCommand", p.NotificationCommand ? "TRUE" : "FALSE");
}

void ReadSnmp(Reader& r, SNMP_COMMAND_INFO& s) {
  r.variable("CommunityName", s.CommunityName);
  r.variable("HostName", s.HostName);
  s.Priority = r.number("Priority");
  r.message("Message", s.Message);
  s.trapSpare = -1;
  r.variable("ObjectID", s.ObjectID);
  std::string native = r.variableString("UseNative", 9);
  // Only a text that starts with "0" switches this off. A missing item gives 1, and so does any
  // other text.
  s.UseNative = !native.empty() && native[0] == '0' ? 0 : 1;
}

void SaveSnmp(QNOTEHANDLE n, const SNMP_COMMAND_INFO& s) {
  writeText(n, "CommunityName", s.CommunityName);
  writeText(n, "HostName", s.HostName);
  writeNumber(n, "Priority", s.Priority);
  writeLines(n, "Message", s.Message);
  writeText(n, "ObjectID", s.ObjectID);
  writeText(n, "UseNative", s.UseNative ? "1" : "0");
}

void ReadRecycle(Reader& r, RECYCLE_COMMAND_INFO& c) {
  c.RecycleStopTime = r.numberText("RecycleStopTime");
  c.Timeout = r.numberText("Timeout");
  c.RecycleStartTime = r.numberText("RecycleStartTime");
  r.variable("QuilloAPITasks", c.QuilloAPITasks);
  r.variable("BatchFile", c.BatchFile);
  // yesNo gives only -1, 0 or 1, so the narrower type loses nothing.
  c.Reboot = static_cast<std::int16_t>(yesNo(r, "Reboot"));
  std::string level = r.variableString("NotificationLevel", 255);
  const char* held = "";
  // A missing level stays empty. Any text other than the catalogue's words for none and verbose
  // counts as limited. The held word is fixed, not the catalogue's, and is in capitals when
  // executing.
  if (!level.empty()) {
    bool executing = r.executing() != 0;
    if (same(level, GetStringPtr(kNone)))
      held = executing ? "NONE" : "None";
    else if (same(level, GetStringPtr(kVerbose)))
      held = executing ? "VERBOSE" : "Verbose";
    else
      held = executing ? "LIMITED" : "Limited";
  }
  copyField(c.NotificationLevel, held);
  c.SendPages = yesNo(r, "SendPages");
  c.SendTraps = yesNo(r, "SendTraps");
  c.TrapPriority = r.numberText("TrapPriority");
  r.variable("ActionProgram", c.ActionProgram);
}

void SaveRecycle(QNOTEHANDLE n, const RECYCLE_COMMAND_INFO& c) {
  writeText(n, "RecycleStopTime", numberText(c.RecycleStopTime).c_str());
  writeText(n, "Timeout", numberText(c.Timeout).c_str());
  writeText(n, "RecycleStartTime", numberText(c.RecycleStartTime).c_str());
  writeText(n, "QuilloAPITasks", c.QuilloAPITasks);
  writeText(n, "BatchFile", c.BatchFile);
  writeYesNo(n, "Reboot", c.Reboot);
  writeText(n, "NotificationLevel", c.NotificationLevel);
  writeYesNo(n, "SendPages", c.SendPages);
  writeYesNo(n, "SendTraps", c.SendTraps);
  writeText(n, "TrapPriority", numberText(c.TrapPriority).c_str());
  writeText(n, "ActionProgram", c.ActionProgram);
}

// When executing, the database text becomes a packed list: "a.db, b.db;c.db" turns into "a.db",
// "b.db" and "c.db", each followed by a NUL, with extraDatabases = 2. Without executing the text
// stays as stored, in the form SaveReplica writes back, and extraDatabases is 0.
void ReadReplica(Reader& r, REPLICA_COMMAND_INFO& c) {
  r.variable("SourceServer", c.SourceServer);
  r.variable("Database", c.Database);
  c.extraDatabases = 0;
  if (r.executing()) {
    // The names one after another, each ending in a NUL byte. A list item reads with ";" between its
    // entries, so both separators divide names.
    std::string names;
    int count = 0;
    std::string current;
    // Ends one name. Leading spaces are dropped, trailing ones stay, and a piece that is empty or
    // all spaces is not counted, so "a.db,,b.db" gives two names.
    auto flush = [&] {
      std::size_t start = current.find_first_not_of(' ');
      if (start != std::string::npos) {
        names += current.substr(start);
        names += '\0';
        ++count;
      }
      current.clear();
    };
    for (const char* p = c.Database; *p; ++p) {
      if (*p == ',' || *p == ';')
        flush();
      else
        current += *p;
    }
    // The last name has no separator after it, so it needs its own flush.
    flush();
    // The field is the source of the loop above, so it may be cleared only now. Copying at most
    // its size less one byte keeps the final byte zero, whatever the length of the names.
    std::memset(c.Database, 0, sizeof c.Database);
    std::memcpy(c.Database, names.data(), std::min(names.size(), sizeof c.Database - 1));
    // Counts the names beyond the first: 0 for none or one, 2 for three.
    c.extraDatabases = count > 1 ? count - 1 : 0;
  }
  r.variable("DestDirectory", c.DestDirectory);
}

void SaveReplica(QNOTEHANDLE n, const REPLICA_COMMAND_INFO& c) {
  writeText(n, "SourceServer", c.SourceServer);
  writeTextList(n, "Database", c.Database);
  writeText(n, "DestDirectory", c.DestDirectory);
}

void ReadNtLog(Reader& r, NTLOG_COMMAND_INFO& c) {
  r.message("Message", c.Message);
  r.variable("LogServerName", c.LogServerName, 64);
  // Keywords are read without bracket variables, so a bracket text matches no row and gives code
  // 0.
  c.NTEventType = codeOfText(kEventTypes, r.string("NTEventType", 255));
  c.NTEventCategory = codeOfText(kEventCategories, r.string("NTEventCategory", 255));
}

void SaveNtLog(QNOTEHANDLE n, const NTLOG_COMMAND_INFO& c) {
  writeLines(n, "Message", c.Message);
  writeText(n, "LogServerName", c.LogServerName);
  // A code without a row, such as the 0 of an unmatched text, is saved as text 358 and reads back
  // as code 2. The category below falls back to text 374 in the same way, which reads back as code
  // 1.
  writeText(n, "NTEventType", textOfCode(kEventTypes, c.NTEventType, 358));
  writeText(n, "NTEventCategory", textOfCode(kEventCategories, c.NTEventCategory, 374));
}

void ReadConsole(Reader& r, CONSOLE_COMMAND_INFO& c) {
  std::string priority = r.variableString("Priority", 24);
  // A missing priority is -1, which SaveConsole writes as an empty text. A text that does not
  // start with a number gives 0.
  c.Priority = priority.empty() ? -1 : std::atoi(priority.c_str());
  r.variable("HubServer", c.HubServer);
  r.message("Message", c.Message);
}

void SaveConsole(QNOTEHANDLE n, const CONSOLE_COMMAND_INFO& c) {
  writeText(n, "Priority", numberText(c.Priority).c_str());
  writeText(n, "HubServer", c.HubServer);
  writeLines(n, "Message", c.Message);
}

// Only EventClass resolves a bracket variable. The other items keep their brackets as stored, even
// when executing.
void ReadVrx(Reader& r, VRX_COMMAND_INFO& c) {
  r.variable("EventClass", c.EventClass);
  r.text("HostName", c.HostName);
  r.message("Message", c.Message);
  r.text("SubSource", c.SubSource);
  r.text("Slots", c.Slots);
  r.text("Severity", c.Severity);
  r.text("Status", c.Status);
}

void SaveVrx(QNOTEHANDLE n, const VRX_COMMAND_INFO& c) {
  writeText(n, "EventClass", c.EventClass);
  writeText(n, "HostName", c.HostName);
  writeLines(n, "Message", c.Message);
  writeText(n, "SubSource", c.SubSource);
  writeText(n, "Slots", c.Slots);
  writeText(n, "Severity", c.Severity);
  writeText(n, "Status", c.Status);
}

// No item here goes through the variable readers, so the executing flag makes no difference to
// this kind.
void ReadAcl(Reader& r, ACL_COMMAND_INFO& c) {
  r.text("UserName", c.UserName);
  r.text("Database", c.Database);
  r.message("Message", c.Message);
  r.text("AccessLevel", c.AccessLevel);
  r.text("Type", c.Type);
}

void SaveAcl(QNOTEHANDLE n, const ACL_COMMAND_INFO& c) {
  writeText(n, "UserName", c.UserName);
  writeText(n, "Database", c.Database);
  writeLines(n, "Message", c.Message);
  writeText(n, "AccessLevel", c.AccessLevel);
  writeText(n, "Type", c.Type);
}

// Fills only the fields of the given kind and leaves f alone for a kind without a case. The caller
// clears f beforehand, so nothing of an earlier record remains in it.
void ReadKindFields(QNOTEHANDLE note, std::int16_t kind, COMMAND_FIELDS& f, std::int32_t executing) {
  Reader r(note, executing);
  switch (kind) {
    case PAGER_COMMAND:
      return ReadPager(r, f.page);
    case MAIL_COMMAND:
      return ReadMail(r, f.mail);
    case SERVER_COMMAND:
      r.variable("Command", f.server.Command);
      r.variable("Param", f.server.Param);
      return;
    case PROGRAM_COMMAND:
      return ReadProgram(r, f.program);
    case MOVE_COMMAND:
      r.variable("SrcDir", f.move.SrcDir);
      r.variable("DestDir", f.move.DestDir);
      r.variable("SrcFiles", f.move.SrcFiles);
      r.variable("DestFiles", f.move.DestFiles);
      return;
    case REBOOT_COMMAND:
      f.RebootType = same(r.string("RebootType", 15), GetStringPtr(kImmediate)) ? HV_REBOOT_IMMEDIATE
                                                                                : HV_REBOOT_GRACEFUL;
      return;
    case AGENT_COMMAND:
      r.variable("dbname", f.agent.dbname);
      r.variable("AgentName", f.agent.AgentName);
      return;
    case SNMP_COMMAND:
      return ReadSnmp(r, f.snmp);
    case RECYCLE_COMMAND:
      return ReadRecycle(r, f.recycle);
    case REPLICA_COMMAND:
      return ReadReplica(r, f.replica);
    case NTLOG_COMMAND:
      return ReadNtLog(r, f.ntLog);
    case CONSOLE_COMMAND:
      return ReadConsole(r, f.console);
    case DOCMOVE_COMMAND:
      r.variable("Database", f.docMove.Database);
      r.variable("DocumentID", f.docMove.DocumentID);
      r.variable("DestDatabase", f.docMove.DestDatabase);
      return;
    case SLEEP_COMMAND:
      f.SleepTime = r.number("SleepTime");
      return;
    case RESTART_COMMAND:
      r.variable("AddinTask", f.restart.AddinTask);
      f.restart.Timeout = r.number("Timeout");
      // The default of 60 is put in only when executing. Otherwise -1 stays in the record, and
      // saving it does not turn the default into a stored value.
      if (f.restart.Timeout == -1 && executing) f.restart.Timeout = 60;
      return;
    case KILL_COMMAND:
      r.variable("Arguments", f.kill.Arguments);
      return;
    case VRX_COMMAND:
      return ReadVrx(r, f.vrx);
    case ACL_COMMAND:
      return ReadAcl(r, f.acl);
    default:
      return;
  }
}

// false for a kind without a Form: nothing is written.
bool SaveKindFields(QNOTEHANDLE n, std::int16_t kind, const COMMAND_FIELDS& f) {
  const char* form = CommandFormName(kind);
  if (!form) return false;
  writeText(n, "Form", form);
  switch (kind) {
    case PAGER_COMMAND:
      SavePager(n, f.page);
      break;
    case MAIL_COMMAND:
      SaveMail(n, f.mail);
      break;
    case SERVER_COMMAND:
      writeText(n, "Command", f.server.Command);
      writeText(n, "Param", f.server.Param);
      break;
    case PROGRAM_COMMAND:
      SaveProgram(n, f.program);
      break;
    case MOVE_COMMAND:
      writeText(n, "SrcDir", f.move.SrcDir);
      writeText(n, "DestDir", f.move.DestDir);
      writeText(n, "SrcFiles", f.move.SrcFiles);
      writeText(n, "DestFiles", f.move.DestFiles);
      break;
    case REBOOT_COMMAND:
      writeText(n, "RebootType", GetStringPtr(f.RebootType == HV_REBOOT_IMMEDIATE ? kImmediate : kGraceful));
      break;
    case AGENT_COMMAND:
      writeText(n, "dbname", f.agent.dbname);
      writeText(n, "AgentName", f.agent.AgentName);
      break;
    case SNMP_COMMAND:
      SaveSnmp(n, f.snmp);
      break;
    case RECYCLE_COMMAND:
      SaveRecycle(n, f.recycle);
      break;
    case REPLICA_COMMAND:
      SaveReplica(n, f.replica);
      break;
    case NTLOG_COMMAND:
      SaveNtLog(n, f.ntLog);
      break;
    case CONSOLE_COMMAND:
      SaveConsole(n, f.console);
      break;
    case DOCMOVE_COMMAND:
      writeText(n, "Database", f.docMove.Database);
      writeText(n, "DocumentID", f.docMove.DocumentID);
      writeText(n, "DestDatabase", f.docMove.DestDatabase);
      break;
    case SLEEP_COMMAND:
      writeNumber(n, "SleepTime", f.SleepTime);
      break;
    case RESTART_COMMAND:
      writeText(n, "AddinTask", f.restart.AddinTask);
      writeNumber(n, "Timeout", f.restart.Timeout);
      break;
    case KILL_COMMAND:
      writeText(n, "Arguments", f.kill.Arguments);
      break;
    case VRX_COMMAND:
      SaveVrx(n, f.vrx);
      break;
    case ACL_COMMAND:
      SaveAcl(n, f.acl);
      break;
    default:
      break;
  }
  return true;
}

// Closes the database on every way out when this call opened it.
struct OwnedDb {
  QDBHANDLE handle = 0;
  // Stays false for a handle that came from the caller, who remains responsible for closing it.
  bool owned = false;
  ~OwnedDb() {
    if (owned) qcDbClose(handle);
  }
};

}  // namespace

// Returns null for a kind without a row, which SaveKindFields takes as the sign to write nothing.
// The text is a literal: it stays valid for the whole run and must not be freed.
HVNRT_C const char* CommandFormName(std::int32_t kind) {
  for (const auto& f : kForms)
    if (f.kind == kind) return f.form;
  return nullptr;
}

// A null form and a form without a row both give UNKNOWN_COMMAND, so the caller needs no check of
// its own before the call.
HVNRT_C std::int32_t CommandKindOfForm(const char* form) {
  HV_GUARD_BEGIN
  if (!form) return UNKNOWN_COMMAND;
  for (const auto& f : kForms)
    if (same(form, f.form)) return f.kind;
  return UNKNOWN_COMMAND;
  HV_GUARD_END
}

// Returns 1 when field holds a usable text and 0 when the item is empty or its variable has no
// setting. field must have room for maximum + 1 bytes. variableName may be null; it is filled only
// when executing meets a bracket variable, and then before the setting is looked up, so the caller
// can name a variable that has no setting.
HVNRT_C std::int32_t ReadItemWithVariable(QNOTEHANDLE note, const char* item, char* variableName, char* field,
                                          std::int32_t maximum, std::int32_t executing) {
  HV_GUARD_BEGIN
  if (!field || maximum < 0) return 0;
  const std::size_t max = static_cast<std::size_t>(maximum);
  std::size_t len = readText(note, item, field, max);
  if (len == 0) return 0;
  std::string_view text(field, len);
  if (!executing || !isBracketVariable(text)) return 1;
  // Drops the two brackets: "[Host]" has 6 characters, and the 4 from position 1 give "Host". The
  // name must be a copy, because text is a view into field, which is cleared next. Clearing it
  // first means that a failed lookup does not leave the bracket text behind.
  std::string name(text.substr(1, text.size() - 2));
  field[0] = 0;
  // A setting name is at most 255 characters: a longer one names no setting.
  if (name.size() > kVariableName) return 0;
  if (variableName) copyField(variableName, kVariableName + 1, name);
  char value[257] = "";
  if (!GetParamString(name.c_str(), value, kVariableSection)) return 0;
  // The setting replaces the whole item text. A setting that itself looks like a bracket variable
  // is not resolved again here.
  copyField(field, max + 1, value);
  return 1;
  HV_GUARD_END
}

// Returns 0 for an empty item or a variable without a setting and then leaves *value alone, so a
// caller can preset its own default. With a null value the call only tells whether there is a text
// to convert.
HVNRT_C std::int32_t ReadNumberWithVariable(QNOTEHANDLE note, const char* item, std::int32_t* value,
                                            std::int32_t executing) {
  HV_GUARD_BEGIN
  char text[256] = "";
  std::size_t len = readText(note, item, text, 255);
  if (len == 0) return 0;
  if (executing && isBracketVariable(std::string_view(text, len))) {
    std::string name(text + 1, len - 2);
    if (name.size() > kVariableName) return 0;
    char setting[257] = "";
    if (!GetParamString(name.c_str(), setting, kVariableSection)) return 0;
    copyField(text, setting);
  }
  // The conversion stops at the first character that is not part of a number: "30 min" gives 30
  // and "abc" gives 0, and both return 1.
  if (value) *value = static_cast<std::int32_t>(std::atol(text));
  return 1;
  HV_GUARD_END
}

// Only a failure to open the note is reported. An unknown Form still returns 0, with kind set to
// UNKNOWN_COMMAND and the fields left as they were, so callers must look at kind before they use
// the fields.
HVNRT_C QSTATUS ReadCommandFields(COMMAND_INFO* record, QNOTEID noteId, QDBHANDLE db,
                                  std::int32_t executing) {
  HV_GUARD_BEGIN
  QNOTEHANDLE note = 0;
  if (QSTATUS st = QSFNoteOpen(db, noteId, 0, &note)) return st;
  readText(note, "UniqueID", record->UniqueID, 49);
  QOID oid{};
  if (qcNoteHeaderGet(note, 2, &oid) == 0) record->UNID = oid.unid;
  // 9 is the length of "$Conflict" without its NUL.
  record->conflict = hvQSFItemIsPresent(note, "$Conflict", 9) ? 1 : 0;
  // The longest form, "Move/Remove Document", has 20 characters. Reading up to 21 keeps a text
  // that is one character longer from being cut down to a match.
  char form[22];
  readText(note, "Form", form, 21);
  record->kind = static_cast<COMMAND_KIND>(CommandKindOfForm(form));
  if (record->kind != UNKNOWN_COMMAND) {
    // Must come before the reading, so that values of a record used earlier don't show through.
    std::memset(&record->fields, 0, sizeof record->fields);
    ReadKindFields(note, record->kind, record->fields, executing);
  }
  readText(note, "Description", record->Description, sizeof record->Description - 1);
  record->noteId = noteId;
  QSFnoteClose(note);
  return 0;
  HV_GUARD_END
}

// With a path, the call opens that database itself and closes it at the end; db is then not used.
// Without one it works in db, which stays open. The record's UNID selects the note to update, and
// if it can't be opened a new note is created. The record takes over the UNID, unique ID and note
// ID only after a successful update.
HVNRT_C QSTATUS SaveCommandFields(const char* server, const char* path, QDBHANDLE db, COMMAND_INFO* record) {
  HV_GUARD_BEGIN
  OwnedDb database{db, false};
  if (path && *path) {
    char netPath[QMAXPATH] = "";
    if (QSTATUS st = hvOSPathNetConstruct(nullptr, server ? server : "", path, netPath)) return st;
    if (QSTATUS st = hvQSFDbOpen(netPath, &database.handle)) return st;
    // Set only after the open has succeeded, so the destructor never closes a handle that was not
    // opened here.
    database.owned = true;
  }
  QNOTEHANDLE note = 0;
  bool isNew = false;
  if (qcNoteOpenByUnid(database.handle, &record->UNID, 0, &note) != 0) {
    if (QSTATUS st = QSFNoteCreate(database.handle, &note)) return st;
    isNew = true;
    // A new note keeps the unique ID the record brings along and gets a generated one only if that
    // is empty. The UniqueID item of an existing note is left alone.
    if (!*record->UniqueID) {
      // The formula sets the UniqueID item in the note, not in the record, which is why it is read
      // back after the update.
      if (std::int16_t st = RunFormula(kUniqueIdFormula, note)) {
        QSFnoteClose(note);
        return static_cast<QSTATUS>(st);
      }
    } else {
      writeText(note, "UniqueID", record->UniqueID);
    }
  }
  writeText(note, "Description", record->Description);
  if (!SaveKindFields(note, record->kind, record->fields)) {
    // The note is closed without an update, so the description written above is not stored. The
    // result 1 stands for a kind without a Form.
    QSFnoteClose(note);
    return 1;
  }
  // The items written so far exist only in the open note; this call stores them.
  QSTATUS st = QSFNoteUpdate(note, 0);
  if (st == 0) {
    // The record names the stored document only once it is stored.
    if (isNew) {
      QOID oid{};
      if (qcNoteHeaderGet(note, 2, &oid) == 0) record->UNID = oid.unid;
      readText(note, "UniqueID", record->UniqueID, 49);
    }
    QNOTEID id = 0;
    if (qcNoteHeaderGet(note, 1, &id) == 0) record->noteId = id;
  }
  // The note has to be closed before the return, because the destructor of database may then close
  // the database it belongs to.
  QSFnoteClose(note);
  return st;
  HV_GUARD_END
}
