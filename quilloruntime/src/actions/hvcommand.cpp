// Command documents: the common part of the record, the fields of each command kind, and the item readers
// that resolve bracket variables from the settings section "User".
#include "hvnrt/hvcommand.h"
#include <quillo/qhandles.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "core/docitems.h"
#include "hvnrt/hvformula.h"
#include "hvnrt/hvquillo.h"
#include "hvrt/hvparam.h"
#include "hvrt/hvstrings.h"
#include "hvrt/hvunit.h"
#include "os/text.h"

namespace {

using namespace hvdoc;

// Carries command documents between database notes and COMMAND_INFO records. The Form item decides
// the command kind; TextField tables then drive the text items in both directions, while
// ReadKindFields and SaveKindFields handle the numbers, flags and keywords of each kind. When a
// command is read for executing, bracket variables are replaced by their settings and some fields
// take the shape the run needs; otherwise the record holds the texts as stored. A new kind needs a
// row in kForms, its text table in textsOf and a case in both switches where it has other fields.
constexpr const char* kUniqueIdFormula = "SELECT @All;FIELD UniqueID := @Unique + @Text(@Now)";
constexpr const char* kVariableSection = "User";
constexpr std::size_t kVariableName = 255;
constexpr std::size_t kPagerMessage = 511;

// Searched in both directions, by CommandFormName and CommandKindOfForm. The texts are what stored
// documents carry in Form, so changing one cuts off the documents already written with it.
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
  // Keyword items hold the catalogue's text and not these numbers, so reading compares the item
  // with the text the catalogue gives now.
  kYes = 254,
  kNo = 255,
  kNone = 302,
  kVerbose = 303,
  kAddInProgram = 304,
  kImmediate = 305,
  kGraceful = 335,
};

// Pairs a keyword's text with the number the record holds; one table serves reading through
// codeOfText and saving through textOfCode.
struct EventKeyword {
  std::int32_t text;  // catalogue text
  std::int16_t code;
};
const EventKeyword kEventTypes[] = {{357, 4}, {358, 2}, {359, 1}, {360, 8}, {361, 16}},
                   kEventCategories[] = {{374, 1},  {362, 3},  {375, 4},  {363, 5},  {364, 6},
                                         {365, 7},  {366, 8},  {367, 9},  {368, 10}, {369, 11},
                                         {370, 12}, {371, 13}, {372, 14}, {373, 15}};

// Returns 0 for a text that is not in the table. No row uses 0 as its code, so it is distinct from
// every keyword.
template <std::size_t N>
std::int16_t codeOfText(const EventKeyword (&table)[N], std::string_view text) {
  for (const auto& e : table)
    if (same(text, GetStringPtr(e.text))) return e.code;
  return 0;
}

// otherwise is the number of the catalogue text for a code without a row. An event type of 0, for
// example, is saved as text 358, which reads back as code 2.
template <std::size_t N>
const char* textOfCode(const EventKeyword (&table)[N], std::int16_t code, std::int32_t otherwise) {
  for (const auto& e : table)
    if (e.code == code) return GetStringPtr(e.text);
  return GetStringPtr(otherwise);
}

// The value -1 stands for a missing number and is written as an empty text, which
// Reader::numberText turns back into -1. A real 0 is written as "0".
std::string numberText(std::int32_t value) {
  return value == -1 ? std::string() : std::to_string(value);
}

// How a text field of a kind record is read: with bracket variables, as stored, or as a message (lines).
enum class Read { Variable, Plain, Message };

// A text field of a kind record: its item, where it lies in the record, and how many characters it takes.
struct TextField {
  const char* item;
  std::size_t offset;
  std::size_t max;
  Read read;
};

// Takes offset and limit from the record's member itself, less one for the closing NUL, so a
// resized member needs no change in the tables.
#define HV_TEXT(Record, member, item, how)                                \
  TextField {                                                             \
    item, offsetof(Record, member), sizeof(Record::member) - 1, Read::how \
  }
// For a field with a limit of its own. It must stay below the member's size, since reading may
// write max characters and a NUL after them.
#define HV_TEXT_MAX(Record, member, item, how, max) \
  TextField {                                       \
    item, offsetof(Record, member), max, Read::how  \
  }

constexpr TextField kPagerTexts[] = {HV_TEXT(PageRequest, hostName, "PagerServerName", Variable),
                                     HV_TEXT(PageRequest, commPort, "CommPort", Variable),
                                     HV_TEXT(PageRequest, portSpeedText, "PortSpeed", Variable),
                                     HV_TEXT(PageRequest, pagingNumber, "PagingCentral", Variable),
                                     HV_TEXT(PageRequest, pagerId, "PagerID", Variable),
                                     HV_TEXT_MAX(PageRequest, initString, "ModemStr", Variable, 63),
                                     HV_TEXT(PageRequest, dialType, "DialType", Variable),
                                     HV_TEXT_MAX(PageRequest, message, "Message", Message, kPagerMessage)};
constexpr TextField kMailTexts[] = {HV_TEXT(MAIL_COMMAND_INFO, SendTo, "SendTo", Variable),
                                    HV_TEXT(MAIL_COMMAND_INFO, CopyTo, "CopyTo", Variable),
                                    HV_TEXT(MAIL_COMMAND_INFO, Subject, "Subject", Variable),
                                    HV_TEXT(MAIL_COMMAND_INFO, Message, "Message", Message),
                                    HV_TEXT(MAIL_COMMAND_INFO, AttachFileName, "AttachFileName", Variable),
                                    HV_TEXT(MAIL_COMMAND_INFO, ImportFileName, "ImportFileName", Variable)};
constexpr TextField kServerTexts[] = {HV_TEXT(SERVER_COMMAND_INFO, Command, "Command", Variable),
                                      HV_TEXT(SERVER_COMMAND_INFO, Param, "Param", Variable)};
constexpr TextField kProgramTexts[] = {HV_TEXT(PROGRAM_COMMAND_INFO, BatchFile, "BatchFile", Variable),
                                       HV_TEXT(PROGRAM_COMMAND_INFO, Arguments, "Arguments", Variable)};
constexpr TextField kMoveTexts[] = {HV_TEXT(MOVE_COMMAND_INFO, SrcDir, "SrcDir", Variable),
                                    HV_TEXT(MOVE_COMMAND_INFO, DestDir, "DestDir", Variable),
                                    HV_TEXT(MOVE_COMMAND_INFO, SrcFiles, "SrcFiles", Variable),
                                    HV_TEXT(MOVE_COMMAND_INFO, DestFiles, "DestFiles", Variable)};
constexpr TextField kAgentTexts[] = {HV_TEXT(AGENT_COMMAND_INFO, dbname, "dbname", Variable),
                                     HV_TEXT(AGENT_COMMAND_INFO, AgentName, "AgentName", Variable)};
constexpr TextField kSnmpTexts[] = {HV_TEXT(SNMP_COMMAND_INFO, CommunityName, "CommunityName", Variable),
                                    HV_TEXT(SNMP_COMMAND_INFO, HostName, "HostName", Variable),
                                    HV_TEXT(SNMP_COMMAND_INFO, Message, "Message", Message),
                                    HV_TEXT(SNMP_COMMAND_INFO, ObjectID, "ObjectID", Variable)};
constexpr TextField kRecycleTexts[] = {
    HV_TEXT(RECYCLE_COMMAND_INFO, QuilloAPITasks, "QuilloAPITasks", Variable),
    HV_TEXT(RECYCLE_COMMAND_INFO, BatchFile, "BatchFile", Variable),
    HV_TEXT(RECYCLE_COMMAND_INFO, ActionProgram, "ActionProgram", Variable)};
constexpr TextField kReplicaTexts[] = {
    HV_TEXT(REPLICA_COMMAND_INFO, SourceServer, "SourceServer", Variable),
    HV_TEXT(REPLICA_COMMAND_INFO, DestDirectory, "DestDirectory", Variable)};
constexpr TextField kNtLogTexts[] = {
    HV_TEXT(NTLOG_COMMAND_INFO, Message, "Message", Message),
    HV_TEXT_MAX(NTLOG_COMMAND_INFO, LogServerName, "LogServerName", Variable, 64)};
constexpr TextField kConsoleTexts[] = {HV_TEXT(CONSOLE_COMMAND_INFO, HubServer, "HubServer", Variable),
                                       HV_TEXT(CONSOLE_COMMAND_INFO, Message, "Message", Message)};
constexpr TextField kDocMoveTexts[] = {HV_TEXT(DOCMOVE_COMMAND_INFO, Database, "Database", Variable),
                                       HV_TEXT(DOCMOVE_COMMAND_INFO, DocumentID, "DocumentID", Variable),
                                       HV_TEXT(DOCMOVE_COMMAND_INFO, DestDatabase, "DestDatabase", Variable)};
constexpr TextField kRestartTexts[] = {HV_TEXT(RESTART_COMMAND_INFO, AddinTask, "AddinTask", Variable)};
constexpr TextField kKillTexts[] = {HV_TEXT(KILL_COMMAND_INFO, Arguments, "Arguments", Variable)};
// Fields marked Plain are never looked up in the settings: a bracketed text there reaches the
// record as written, also when executing.
constexpr TextField kVrxTexts[] = {HV_TEXT(VRX_COMMAND_INFO, EventClass, "EventClass", Variable),
                                   HV_TEXT(VRX_COMMAND_INFO, HostName, "HostName", Plain),
                                   HV_TEXT(VRX_COMMAND_INFO, Message, "Message", Message),
                                   HV_TEXT(VRX_COMMAND_INFO, SubSource, "SubSource", Plain),
                                   HV_TEXT(VRX_COMMAND_INFO, Slots, "Slots", Plain),
                                   HV_TEXT(VRX_COMMAND_INFO, Severity, "Severity", Plain),
                                   HV_TEXT(VRX_COMMAND_INFO, Status, "Status", Plain)};
constexpr TextField kAclTexts[] = {HV_TEXT(ACL_COMMAND_INFO, UserName, "UserName", Plain),
                                   HV_TEXT(ACL_COMMAND_INFO, Database, "Database", Plain),
                                   HV_TEXT(ACL_COMMAND_INFO, Message, "Message", Message),
                                   HV_TEXT(ACL_COMMAND_INFO, AccessLevel, "AccessLevel", Plain),
                                   HV_TEXT(ACL_COMMAND_INFO, Type, "Type", Plain)};

#undef HV_TEXT
#undef HV_TEXT_MAX

// Reboot and sleep commands have no text fields and get an empty span, so the loops over it do
// nothing. The replica's Database is left out of its table because it is a list with its own
// reading and writing.
std::span<const TextField> textsOf(std::int16_t kind) {
  switch (kind) {
    case PAGER_COMMAND:
      return kPagerTexts;
    case MAIL_COMMAND:
      return kMailTexts;
    case SERVER_COMMAND:
      return kServerTexts;
    case PROGRAM_COMMAND:
      return kProgramTexts;
    case MOVE_COMMAND:
      return kMoveTexts;
    case AGENT_COMMAND:
      return kAgentTexts;
    case SNMP_COMMAND:
      return kSnmpTexts;
    case RECYCLE_COMMAND:
      return kRecycleTexts;
    case REPLICA_COMMAND:
      return kReplicaTexts;
    case NTLOG_COMMAND:
      return kNtLogTexts;
    case CONSOLE_COMMAND:
      return kConsoleTexts;
    case DOCMOVE_COMMAND:
      return kDocMoveTexts;
    case RESTART_COMMAND:
      return kRestartTexts;
    case KILL_COMMAND:
      return kKillTexts;
    case VRX_COMMAND:
      return kVrxTexts;
    case ACL_COMMAND:
      return kAclTexts;
    default:
      return {};
  }
}

// Reads the items of one command kind.
class Reader {
 public:
  // The note handle is only borrowed: the caller opens it and closes it after the last read.
  Reader(QNOTEHANDLE note, std::int32_t executing) : note_(note), executing_(executing) {}
  std::int32_t executing() const { return executing_; }

  // The text fields of the kind's table, into the kind record.
  void texts(std::int16_t kind, COMMAND_FIELDS& fields) {
    // Offsets in the tables count from the start of the kind's record but are applied to
    // COMMAND_FIELDS itself. This holds only while each kind's record lies at the very start of
    // it.
    char* record = reinterpret_cast<char*>(&fields);
    for (const TextField& t : textsOf(kind)) {
      char* field = record + t.offset;
      if (t.read == Read::Variable)
        ReadItemWithVariable(note_, t.item, nullptr, field, static_cast<std::int32_t>(t.max), executing_);
      else if (t.read == Read::Message)
        readLines(note_, t.item, field, t.max);
      else
        readText(note_, t.item, field, t.max);
    }
  }
  // A number stored as text, -1 when missing.
  std::int32_t numberText(const char* item) {
    std::int32_t value = -1;
    if (!ReadNumberWithVariable(note_, item, &value, executing_)) value = -1;
    return value;
  }
  std::int32_t number(const char* item) { return readLong(note_, item); }
  // A text with bracket variables, as a string of at most max characters ("" when missing).
  std::string variableString(const char* item, std::size_t max) {
    // One byte more than max, for the closing NUL.
    std::vector<char> buf(max + 1, '\0');
    if (!ReadItemWithVariable(note_, item, nullptr, buf.data(), static_cast<std::int32_t>(max), executing_))
      return "";
    return buf.data();
  }
  std::string string(const char* item, std::size_t max) { return readString(note_, item, max); }

 private:
  QNOTEHANDLE note_;
  std::int32_t executing_;
};

// Writes the texts just as the record holds them. A record meant for saving must have been read
// with executing 0; otherwise the values of the settings would replace the bracket variables in
// the document.
void writeTexts(QNOTEHANDLE note, std::int16_t kind, const COMMAND_FIELDS& fields) {
  const char* record = reinterpret_cast<const char*>(&fields);
  for (const TextField& t : textsOf(kind)) {
    if (t.read == Read::Message)
      writeLines(note, t.item, record + t.offset);
    else
      writeText(note, t.item, record + t.offset);
  }
}

// A Yes/No item of the Recycle command: 1 yes, 0 anything else, -1 missing.
std::int32_t yesNo(Reader& r, const char* item) {
  // An empty result covers both a missing item and a variable without a setting, and gives -1
  // rather than "no".
  std::string value = r.variableString(item, 255);
  if (value.empty()) return -1;
  return same(value, GetStringPtr(kYes)) ? 1 : 0;
}

void writeYesNo(QNOTEHANDLE note, const char* item, std::int32_t value) {
  // An unset value writes nothing, so a new document stays without the item and an existing one
  // keeps what it has.
  if (value == -1) return;
  writeText(note, item, GetStringPtr(value ? kYes : kNo));
}

void writeNumberText(QNOTEHANDLE note, const char* item, std::int32_t value) {
  writeText(note, item, numberText(value).c_str());
}

// Expects BatchFile to be filled from the text table already, as the prefix is put in front of it:
// when executing, "sched" becomes "nsched".
void ReadProgram(Reader& r, PROGRAM_COMMAND_INFO& p) {
  // Only the first eight characters of the catalogue text are compared, so the item may differ
  // from it after those.
  p.quilloPrefix =
      startsWith(r.string("QuilloPrefix", 9), std::string_view(GetStringPtr(kAddInProgram)).substr(0, 8)) ? 1
                                                                                                          : 0;
  // Add-in tasks of the server run from program files named with a leading "n".
  if (p.quilloPrefix == 1 && r.executing()) os::text::copyTo(p.BatchFile, "n" + std::string(p.BatchFile));
  p.Timeout = r.numberText("Timeout");
  // Missing or any text other than TRUE gives 0.
  p.NotificationCommand = same(r.variableString("NotificationCommand", 7), "TRUE") ? 1 : 0;
}

// Numbers and Yes/No items missing from the document come out as -1, which saving turns back into
// an empty text or no item at all.
void ReadRecycle(Reader& r, RECYCLE_COMMAND_INFO& c) {
  c.RecycleStopTime = r.numberText("RecycleStopTime");
  c.Timeout = r.numberText("Timeout");
  c.RecycleStartTime = r.numberText("RecycleStartTime");
  c.Reboot = static_cast<std::int16_t>(yesNo(r, "Reboot"));
  // Any level other than the catalogue's texts for none and verbose counts as limited; an empty
  // one stays empty. The record gets a fixed English word, in capitals when executing, whatever
  // the catalogue's wording is.
  std::string level = r.variableString("NotificationLevel", 255);
  const char* held = "";
  if (!level.empty()) {
    bool executing = r.executing() != 0;
    if (same(level, GetStringPtr(kNone)))
      held = executing ? "NONE" : "None";
    else if (same(level, GetStringPtr(kVerbose)))
      held = executing ? "VERBOSE" : "Verbose";
    else
      held = executing ? "LIMITED" : "Limited";
  }
  os::text::copyTo(c.NotificationLevel, held);
  c.SendPages = yesNo(r, "SendPages");
  c.SendTraps = yesNo(r, "SendTraps");
  c.TrapPriority = r.numberText("TrapPriority");
}

// Keeps the list as one text for editing. For executing, "a.qsf;b.qsf" is packed as "a.qsf", NUL,
// "b.qsf", NUL, and extraDatabases becomes 1.
void ReadReplica(Reader& r, REPLICA_COMMAND_INFO& c) {
  std::string stored = r.variableString("Database", sizeof c.Database - 1);
  os::text::copyTo(c.Database, stored);
  c.extraDatabases = 0;
  if (!r.executing()) return;
  // The names one after another, each ending in a NUL byte. A list item reads with ";" between its entries,
  // so both separators divide names.
  std::string names;
  int count = 0;
  for (const std::string& name : os::text::splitEntries(stored, ",;")) {
    names += name;
    names += '\0';
    ++count;
  }
  // Clearing the whole field first removes the unpacked text, which could reach past the names.
  // The copy stops one byte short, so the last byte stays NUL.
  std::memset(c.Database, 0, sizeof c.Database);
  std::memcpy(c.Database, names.data(), std::min(names.size(), sizeof c.Database - 1));
  // Counts the names after the first; a single name or none gives 0.
  c.extraDatabases = count > 1 ? count - 1 : 0;
}

// The texts come first, because the steps for some kinds work on them afterwards. A kind without a
// case here has text fields only.
void ReadKindFields(QNOTEHANDLE note, std::int16_t kind, COMMAND_FIELDS& f, std::int32_t executing) {
  Reader r(note, executing);
  r.texts(kind, f);
  switch (kind) {
    case PAGER_COMMAND:
      f.page.replyTimeout = r.numberText("Timeout");
      f.page.maxPageLength = r.numberText("MaxPageMessageLen");
      // Not read from the document, and not written by SaveKindFields either: the record gets this
      // fixed text.
      os::text::copyTo(f.page.password, "~");
      return;
    case PROGRAM_COMMAND:
      return ReadProgram(r, f.program);
    case REBOOT_COMMAND:
      // Only the catalogue's text for immediate selects that type; a missing or unknown text falls
      // back to the graceful reboot.
      f.RebootType = same(r.string("RebootType", 15), GetStringPtr(kImmediate)) ? HV_REBOOT_IMMEDIATE
                                                                                : HV_REBOOT_GRACEFUL;
      return;
    case SNMP_COMMAND: {
      f.snmp.Priority = r.number("Priority");
      f.snmp.trapSpare = -1;
      std::string native = r.variableString("UseNative", 9);
      // Native is the default: "0" or anything starting with it switches it off, while "1" and a
      // missing item both give 1.
      f.snmp.UseNative = !native.empty() && native[0] == '0' ? 0 : 1;
      return;
    }
    case RECYCLE_COMMAND:
      return ReadRecycle(r, f.recycle);
    case REPLICA_COMMAND:
      return ReadReplica(r, f.replica);
    case NTLOG_COMMAND:
      f.ntLog.NTEventType = codeOfText(kEventTypes, r.string("NTEventType", 255));
      f.ntLog.NTEventCategory = codeOfText(kEventCategories, r.string("NTEventCategory", 255));
      return;
    case CONSOLE_COMMAND: {
      std::string priority = r.variableString("Priority", 24);
      // A missing priority gives -1; a text that doesn't start with a number gives 0, as atoi
      // does.
      f.console.Priority = priority.empty() ? -1 : std::atoi(priority.c_str());
      return;
    }
    case SLEEP_COMMAND:
      f.SleepTime = r.number("SleepTime");
      return;
    case RESTART_COMMAND:
      f.restart.Timeout = r.number("Timeout");
      // The 60 is filled in only for executing. Read for editing, the -1 stays, so saving doesn't
      // put a timeout into the document that nobody entered.
      if (f.restart.Timeout == -1 && executing) f.restart.Timeout = 60;
      return;
    default:
      return;
  }
}

// false for a kind without a Form: nothing is written.
bool SaveKindFields(QNOTEHANDLE n, std::int16_t kind, const COMMAND_FIELDS& f) {
  const char* form = CommandFormName(kind);
  if (!form) return false;
  writeText(n, "Form", form);
  writeTexts(n, kind, f);
  switch (kind) {
    case PAGER_COMMAND:
      writeNumberText(n, "Timeout", f.page.replyTimeout);
      writeNumberText(n, "MaxPageMessageLen", f.page.maxPageLength);
      break;
    case PROGRAM_COMMAND:
      // An empty text is written when the prefix is off, which overwrites the keyword an existing
      // document may hold.
      writeText(n, "QuilloPrefix", f.program.quilloPrefix == 1 ? GetStringPtr(kAddInProgram) : "");
      writeNumberText(n, "Timeout", f.program.Timeout);
      writeText(n, "NotificationCommand", f.program.NotificationCommand ? "TRUE" : "FALSE");
      break;
    case REBOOT_COMMAND:
      writeText(n, "RebootType", GetStringPtr(f.RebootType == HV_REBOOT_IMMEDIATE ? kImmediate : kGraceful));
      break;
    case SNMP_COMMAND:
      writeNumber(n, "Priority", f.snmp.Priority);
      writeText(n, "UseNative", f.snmp.UseNative ? "1" : "0");
      break;
    case RECYCLE_COMMAND:
      writeNumberText(n, "RecycleStopTime", f.recycle.RecycleStopTime);
      writeNumberText(n, "Timeout", f.recycle.Timeout);
      writeNumberText(n, "RecycleStartTime", f.recycle.RecycleStartTime);
      writeYesNo(n, "Reboot", f.recycle.Reboot);
      writeText(n, "NotificationLevel", f.recycle.NotificationLevel);
      writeYesNo(n, "SendPages", f.recycle.SendPages);
      writeYesNo(n, "SendTraps", f.recycle.SendTraps);
      writeNumberText(n, "TrapPriority", f.recycle.TrapPriority);
      break;
    case REPLICA_COMMAND:
      // Needs the list as one text, the form ReadReplica leaves when not executing; in the packed
      // form a NUL follows the first name.
      writeTextList(n, "Database", f.replica.Database);
      break;
    case NTLOG_COMMAND:
      writeText(n, "NTEventType", textOfCode(kEventTypes, f.ntLog.NTEventType, 358));
      writeText(n, "NTEventCategory", textOfCode(kEventCategories, f.ntLog.NTEventCategory, 374));
      break;
    case CONSOLE_COMMAND:
      writeNumberText(n, "Priority", f.console.Priority);
      break;
    case SLEEP_COMMAND:
      writeNumber(n, "SleepTime", f.SleepTime);
      break;
    case RESTART_COMMAND:
      writeNumber(n, "Timeout", f.restart.Timeout);
      break;
    default:
      break;
  }
  return true;
}

}  // namespace

// The result points into the constant table and must not be freed. Null for a kind without a row
// is what makes SaveKindFields refuse it.
HVNRT_C const char* CommandFormName(std::int32_t kind) {
  for (const auto& f : kForms)
    if (f.kind == kind) return f.form;
  return nullptr;
}

// Null and unknown texts give UNKNOWN_COMMAND, for which ReadCommandFields leaves the kind's
// fields alone.
HVNRT_C std::int32_t CommandKindOfForm(const char* form) {
  HV_GUARD_BEGIN
  if (!form) return UNKNOWN_COMMAND;
  for (const auto& f : kForms)
    if (same(form, f.form)) return f.kind;
  return UNKNOWN_COMMAND;
  HV_GUARD_END
}

// Returns 1 when field holds a usable text, else 0. field needs maximum + 1 bytes and
// variableName, if given, 256. When executing, an item "[AdminMail]" is replaced by the setting
// "AdminMail" of the section; variableName is filled only for such an item.
HVNRT_C std::int32_t ReadItemWithVariable(QNOTEHANDLE note, const char* item, char* variableName, char* field,
                                          std::int32_t maximum, std::int32_t executing) {
  HV_GUARD_BEGIN
  if (!field || maximum < 0) return 0;
  const std::size_t max = static_cast<std::size_t>(maximum);
  std::size_t len = readText(note, item, field, max);
  if (len == 0) return 0;
  std::string_view text(field, len);
  if (!executing || !isBracketVariable(text)) return 1;
  // A copy, because text looks into field, which is overwritten next. The two characters dropped
  // are the brackets.
  std::string name(text.substr(1, text.size() - 2));
  // Emptied before the lookup, so a variable without a setting leaves an empty field and the
  // bracketed name never ends up in a command.
  field[0] = 0;
  // A setting name is at most 255 characters: a longer one names no setting.
  if (name.size() > kVariableName) return 0;
  if (variableName) os::text::copyTo(variableName, kVariableName + 1, name);
  char value[257] = "";
  if (!GetParamString(name.c_str(), value, kVariableSection)) return 0;
  os::text::copyTo(field, max + 1, value);
  return 1;
  HV_GUARD_END
}

// Returns 0 for an empty item or a variable without a setting and then leaves the value untouched,
// so the caller can set its default beforehand. With the setting "Wait" at "30", the item "[Wait]"
// gives 30 when executing. Text without a leading number counts as 0, and "12abc" as 12.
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
    os::text::copyTo(text, setting);
  }
  if (value) *value = static_cast<std::int32_t>(std::atol(text));
  return 1;
  HV_GUARD_END
}

// Fills the record from one note. Only a failure to open the note gives a nonzero status: a
// document with an unknown Form returns 0 with the kind UNKNOWN_COMMAND, and callers must look at
// the kind before using the fields.
HVNRT_C QSTATUS ReadCommandFields(COMMAND_INFO* record, QNOTEID noteId, QDBHANDLE db,
                                  std::int32_t executing) {
  HV_GUARD_BEGIN
  QNOTEHANDLE note = 0;
  if (QSTATUS st = QSFNoteOpen(db, noteId, 0, &note)) return st;
  readText(note, "UniqueID", record->UniqueID, 49);
  QOID oid{};
  if (qcNoteHeaderGet(note, 2, &oid) == 0) record->UNID = oid.unid;
  record->conflict = hvQSFItemIsPresent(note, "$Conflict", 9) ? 1 : 0;
  // The longest form name, "Move/Remove Document", has 20 characters. Reading up to 21 keeps a
  // longer text with the same beginning from being cut down to a match.
  char form[22];
  readText(note, "Form", form, 21);
  record->kind = static_cast<COMMAND_KIND>(CommandKindOfForm(form));
  if (record->kind != UNKNOWN_COMMAND) {
    // Leftovers from an earlier use of the record would otherwise remain in fields that the kind
    // doesn't set.
    std::memset(&record->fields, 0, sizeof record->fields);
    ReadKindFields(note, record->kind, record->fields, executing);
  }
  readText(note, "Description", record->Description, sizeof record->Description - 1);
  record->noteId = noteId;
  QSFnoteClose(note);
  return 0;
  HV_GUARD_END
}

// A path, when given, takes precedence over db and is opened for this call; else db is used and
// stays open. The note is found by the record's UNID or created, then filled and stored. The
// result is 0, a status, or 1 for a kind without a form.
HVNRT_C QSTATUS SaveCommandFields(const char* server, const char* path, QDBHANDLE db, COMMAND_INFO* record) {
  HV_GUARD_BEGIN
  quillo::DbHandle opened;  // the database this call opened itself, closed on every way out
  QDBHANDLE database = db;
  if (path && *path) {
    char netPath[QMAXPATH] = "";
    if (QSTATUS st = hvOSPathNetConstruct(nullptr, server ? server : "", path, netPath)) return st;
    if (QSTATUS st = hvQSFDbOpen(netPath, opened.put())) return st;
    database = opened.get();
  }
  quillo::NoteHandle note;
  bool isNew = false;
  if (qcNoteOpenByUnid(database, &record->UNID, 0, note.put()) != 0) {
    if (QSTATUS st = QSFNoteCreate(database, note.put())) return st;
    isNew = true;
    // Only a new document gets a UniqueID: the formula makes one when the record has none, else
    // the record's own is carried over. An existing document keeps the one it has.
    if (!*record->UniqueID) {
      if (std::int16_t st = RunFormula(kUniqueIdFormula, note.get())) return static_cast<QSTATUS>(st);
    } else {
      writeText(note.get(), "UniqueID", record->UniqueID);
    }
  }
  writeText(note.get(), "Description", record->Description);
  // Leaving before the update means nothing is stored, not even the description set above; the
  // handles close the note and the database.
  if (!SaveKindFields(note.get(), record->kind, record->fields)) return 1;
  QSTATUS st = QSFNoteUpdate(note.get(), 0);
  if (st == 0) {
    // The record names the stored document only once it is stored.
    if (isNew) {
      QOID oid{};
      if (qcNoteHeaderGet(note.get(), 2, &oid) == 0) record->UNID = oid.unid;
      // Read back because the formula wrote the id into the note, not into the record.
      readText(note.get(), "UniqueID", record->UniqueID, 49);
    }
    // Taken from the stored note for old and new documents alike, so the record matches the
    // database just written to.
    QNOTEID id = 0;
    if (qcNoteHeaderGet(note.get(), 1, &id) == 0) record->noteId = id;
  }
  return st;
  HV_GUARD_END
}
