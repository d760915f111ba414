/*
 * Converts command records to and from their separated text. CreateCommandMessage picks the class
 * for a kind; its base handles the fields common to the kinds and then calls WriteKind or
 * ReadKind, which go through kindFields to the description of that kind's fields. Since one
 * description serves both directions, the order of its calls is the wire format, and moving a line
 * changes what the console receives and sends. Write puts the kind number itself, while Read
 * starts after it.
 */
#include "records/cmdmsg.h"

#include <cstring>

#include "hvnrt/hvconvert.h"
#include "hvrt/hvstrings.h"
#include "msgfields.h"
#include "os/text.h"

namespace hvinfo {
namespace {

// The position is the number on the wire, so the order is fixed: "EDITOR" travels as 4. Entry 0
// also stands for an unknown level.
constexpr const char* kAclLevels[] = {"NO_ACCESS", "DEPOSITOR", "READER", "AUTHOR",
                                      "EDITOR",    "DESIGNER",  "MANAGER"};
// Again the position is the wire number; the last entry, 5, takes whatever the first five do not
// cover.
constexpr const char* kAclTypes[] = {"PERSON", "SERVER", "GROUP", "PERSON_GROUP", "SERVER_GROUP", "UNKNOWN"};

// The NT event categories: code and catalogue text, in the order a received text is matched.
struct Category {
  std::int16_t code;
  std::int32_t text;
};
constexpr Category kCategories[] = {{1, 374},  {3, 362},  {4, 375},  {5, 363},  {6, 364},
                                    {7, 365},  {8, 366},  {9, 367},  {10, 368}, {11, 369},
                                    {12, 370}, {13, 371}, {14, 372}, {15, 373}};

// Text 374 belongs to code 1 and is also the fallback, so the loop needs to match codes from 3 up
// only. A code outside the table, such as 2, goes out as text 374 and reads back as 1.
const char* categoryText(std::int16_t code) {
  for (const auto& c : kCategories)
    if (c.code == code && code >= 3) return GetStringPtr(c.text);
  return GetStringPtr(374);
}

// Event types on the wire as an index: information, warning, error, audit success, audit failure.
constexpr std::int16_t kEventTypes[] = {4, 2, 1, 8, 16};

// Type 8 gives index 3. A type outside the table gives 1, the warning, which agrees with the
// reader's fallback to type 2.
int typeIndex(std::int16_t type) {
  for (int i = 0; i < 5; ++i)
    if (kEventTypes[i] == type) return i;
  return 1;
}

template <class Io>
void fields(Io& io, PageRequest& p) {
  // The limit counts for the reader alone: it refuses a text longer than 511 characters, or than
  // the buffer less its terminator if that is smaller. The writer ignores the number.
  io.text(p.message, 511);
  io.text(p.commPort);
  io.text(p.pagingNumber);
  io.text(p.pagerId);
  io.text(p.initString, 63);
  io.text(p.dialType);
  io.text(p.portSpeedText);
  io.text(p.hostName);
  io.i32(p.maxPageLength);
  io.last();
  io.i32(p.replyTimeout);
}

template <class Io>
void fields(Io& io, MAIL_COMMAND_INFO& c) {
  io.text(c.SendTo);
  io.text(c.CopyTo);
  io.text(c.Subject);
  io.text(c.Message);
  io.text(c.AttachFileName);
  io.last();
  io.text(c.ImportFileName);
}

template <class Io>
void fields(Io& io, SERVER_COMMAND_INFO& c) {
  io.text(c.Command);
  io.text(c.Param);
  // Two numbers the document does not keep for this kind: sent as 0, dropped when received.
  std::int16_t shortValue = 0;
  std::int32_t longValue = 0;
  io.i16(shortValue);
  io.last();
  io.lng(longValue);
}

template <class Io>
void fields(Io& io, PROGRAM_COMMAND_INFO& c) {
  io.text(c.BatchFile);
  io.text(c.Arguments);
  io.i16(c.quilloPrefix);
  io.i32(c.Timeout);
  io.last();
  io.i32(c.NotificationCommand);
}

template <class Io>
void fields(Io& io, MOVE_COMMAND_INFO& c) {
  io.text(c.SrcDir);
  io.text(c.DestDir);
  io.text(c.SrcFiles);
  io.last();
  io.text(c.DestFiles);
}

template <class Io>
void fields(Io& io, AGENT_COMMAND_INFO& c) {
  io.text(c.AgentName, 1024);
  io.last();
  io.text(c.dbname);
}

template <class Io>
void fields(Io& io, SNMP_COMMAND_INFO& c) {
  io.text(c.HostName);
  io.text(c.CommunityName);
  io.text(c.Message);
  io.text(c.ObjectID);
  io.i32(c.Priority);
  io.last();
  io.i32(c.UseNative);
}

template <class Io>
void fields(Io& io, RECYCLE_COMMAND_INFO& c) {
  io.text(c.QuilloAPITasks);
  io.text(c.NotificationLevel);
  io.text(c.ActionProgram);
  io.text(c.BatchFile);
  io.i32(c.RecycleStopTime);
  io.i32(c.RecycleStartTime);
  io.i32(c.Timeout);
  io.i32(c.SendTraps);
  io.i32(c.SendPages);
  io.i32(c.TrapPriority);
  io.last();
  io.i16(c.Reboot);
}

template <class Io>
void fields(Io& io, REPLICA_COMMAND_INFO& c) {
  io.text(c.SourceServer);
  io.text(c.Database, 1024);
  io.last();
  io.text(c.DestDirectory);
}

template <class Io>
void fields(Io& io, NTLOG_COMMAND_INFO& c) {
  io.text(c.Message);
  io.text(c.LogServerName, 64);
  // The record holds codes but the wire carries a catalogue text and an index, so the directions
  // need separate code. The branch must be constexpr: FieldReader has no overload that takes the
  // writer's temporary values, and the discarded branch is not instantiated.
  if constexpr (Io::reading) {
    char category[256] = "";
    io.text(category);
    // A text that matches no category leaves the record's category as it was.
    for (const auto& k : kCategories)
      if (os::text::iequal(category, GetStringPtr(k.text))) {
        c.NTEventCategory = k.code;
        break;
      }
    std::int32_t index = 0;
    io.last();
    io.i32(index);
    // The range test guards the array access: index 3 gives type 8, while 7 or -1 gives 2, the
    // warning.
    c.NTEventType = index >= 0 && index < 5 ? kEventTypes[index] : 2;
  } else {
    io.text(categoryText(c.NTEventCategory));
    io.last();
    io.i32(typeIndex(c.NTEventType));
  }
}

template <class Io>
void fields(Io& io, CONSOLE_COMMAND_INFO& c) {
  io.text(c.Message);
  io.text(c.HubServer);
  io.last();
  io.i32(c.Priority);
}

template <class Io>
void fields(Io& io, DOCMOVE_COMMAND_INFO& c) {
  io.text(c.Database);
  io.text(c.DestDatabase);
  io.last();
  io.text(c.DocumentID, 1024);
}

template <class Io>
void fields(Io& io, RESTART_COMMAND_INFO& c) {
  io.text(c.AddinTask);
  io.last();
  io.lng(c.Timeout);
}

template <class Io>
void fields(Io& io, KILL_COMMAND_INFO& c) {
  io.last();
  io.text(c.Arguments);
}

template <class Io>
void fields(Io& io, VRX_COMMAND_INFO& c) {
  io.text(c.EventClass);
  io.text(c.HostName);
  io.text(c.Message);
  io.text(c.SubSource);
  io.text(c.Slots);
  io.text(c.Severity);
  io.last();
  io.text(c.Status);
}

// The ACL command's Message does not travel: the handler keeps the stored one on save.
template <class Io>
void fields(Io& io, ACL_COMMAND_INFO& c) {
  io.text(c.UserName);
  io.text(c.Database);
  // Here the record holds texts and the wire numbers. A stored "editor" is sent as 4 and comes
  // back as "EDITOR"; a number out of range is stored as the fallback text.
  if constexpr (Io::reading) {
    std::int32_t level = 0, type = 0;
    io.i32(level);
    io.last();
    io.i32(type);
    os::text::copyTo(c.AccessLevel, AclLevelText(level));
    os::text::copyTo(c.Type, AclTypeText(type));
  } else {
    io.i32(AclLevelNumber(c.AccessLevel));
    io.last();
    io.i32(AclTypeNumber(c.Type));
  }
}

// Chooses the field description for a kind. The cases must match the kinds in kNames: a kind named
// there without a case here would get a message that carries only the common fields.
template <class Io>
void kindFields(Io& io, std::int32_t kind, COMMAND_FIELDS& f) {
  switch (kind) {
    case PAGER_COMMAND:
      return fields(io, f.page);
    case MAIL_COMMAND:
      return fields(io, f.mail);
    case SERVER_COMMAND:
      return fields(io, f.server);
    case PROGRAM_COMMAND:
      return fields(io, f.program);
    case MOVE_COMMAND:
      return fields(io, f.move);
    case REBOOT_COMMAND:
      io.last();
      return io.i16(f.RebootType);
    case AGENT_COMMAND:
      return fields(io, f.agent);
    case SNMP_COMMAND:
      return fields(io, f.snmp);
    case RECYCLE_COMMAND:
      return fields(io, f.recycle);
    case REPLICA_COMMAND:
      return fields(io, f.replica);
    case NTLOG_COMMAND:
      return fields(io, f.ntLog);
    case CONSOLE_COMMAND:
      return fields(io, f.console);
    case DOCMOVE_COMMAND:
      return fields(io, f.docMove);
    case SLEEP_COMMAND:
      io.last();
      return io.lng(f.SleepTime);
    case RESTART_COMMAND:
      return fields(io, f.restart);
    case 17: {
      // The statistic command has no document: its one text travels empty and is dropped.
      std::string ignored;
      io.last();
      return io.text(ignored);
    }
    case KILL_COMMAND:
      return fields(io, f.kill);
    case VRX_COMMAND:
      return fields(io, f.vrx);
    case ACL_COMMAND:
      return fields(io, f.acl);
    default:
      return;
  }
}

struct KindName {
  std::int16_t kind;
  const char* name;
};
// Besides giving the names, this table decides which kinds exist: createOf builds no message for a
// kind that is missing here.
constexpr KindName kNames[] = {{PAGER_COMMAND, "Pager Command"},      {MAIL_COMMAND, "Mail Command"},
                               {SERVER_COMMAND, "Console Command"},   {PROGRAM_COMMAND, "Batch Command"},
                               {MOVE_COMMAND, "Move Command"},        {REBOOT_COMMAND, "Reboot Command"},
                               {AGENT_COMMAND, "Agent Command"},      {SNMP_COMMAND, "SNMP Command"},
                               {RECYCLE_COMMAND, "Recycle Command"},  {REPLICA_COMMAND, "Replica Command"},
                               {NTLOG_COMMAND, "NT Log Command"},     {CONSOLE_COMMAND, "HV Console Command"},
                               {DOCMOVE_COMMAND, "Move Doc Command"}, {SLEEP_COMMAND, "Sleep Command"},
                               {RESTART_COMMAND, "Restart Command"},  {17, "Statistic Command"},
                               {KILL_COMMAND, "Kill Command"},        {VRX_COMMAND, "VRX Event Command"},
                               {ACL_COMMAND, "ACL Changer Command"}};

const char* nameOf(std::int32_t kind) {
  for (const auto& k : kNames)
    if (k.kind == kind) return k.name;
  return nullptr;
}

// The message of one command kind.
template <int Kind>
class CommandMsgOf final : public CommandMsgBase {
 public:
  using CommandMsgBase::CommandMsgBase;
  const char* Name() const override { return nameOf(Kind); }
  void WriteKind(std::string& out) override {
    FieldWriter w(out, listSep_);
    kindFields(w, Kind, record_->fields);
  }
  // Moves the caller's pos forward through the reference. A BadParamError passes out of here and
  // is caught in Read, so a direct caller must catch it.
  void ReadKind(const char*& pos, const char* end) override {
    FieldReader r(pos, end, listSep_);
    kindFields(r, Kind, record_->fields);
  }
};

// Turns the run-time kind into a template argument: the fold compares it with each number in turn
// and stops at the first match that has a name. Kinds 4 and 5 are in the sequence but have no
// name, so they yield null.
template <int... Kinds>
std::unique_ptr<CommandMsgBase> createOf(std::int32_t kind, COMMAND_INFO* record,
                                         std::integer_sequence<int, Kinds...>) {
  std::unique_ptr<CommandMsgBase> out;
  (void)((kind == Kinds && nameOf(Kinds) ? (out = std::make_unique<CommandMsgOf<Kinds>>(record), true)
                                         : false) ||
         ...);
  return out;
}

}  // namespace

std::uint32_t CommandMsgBase::Write(std::string& out) {
  FieldWriter w(out, listSep_);
  w.i16(record_->kind);
  w.text(record_->Description);
  w.text(record_->UniqueID);
  char unid[64] = "";
  ConvertUNIDToText(record_->UNID, unid);
  w.text(unid);
  // The flag travels as an unsigned number: -1 is sent as 65535, and the cast in Read makes it -1
  // again. This field keeps its separator, as the fields of the kind follow.
  w.u16(static_cast<std::uint16_t>(record_->conflict));
  WriteKind(out);
  return static_cast<std::uint32_t>(out.size());
}

// Fields go into the record as they are read, so after a return of 0 it can hold new values up to
// the failing field and old ones beyond it. Exceptions other than BadParamError pass through.
int CommandMsgBase::Read(const char*& pos, const char* end) {
  try {
    FieldReader r(pos, end, listSep_);
    r.text(record_->Description);
    r.text(record_->UniqueID, 49);
    char unid[256] = "";
    r.text(unid);
    ConvertTextToUNID(unid, &record_->UNID);
    std::uint16_t conflict = 0;
    r.u16(conflict);
    record_->conflict = static_cast<std::int16_t>(conflict);
    // ReadKind makes a reader of its own; both share pos by reference, so it continues right
    // behind the conflict flag's separator.
    ReadKind(pos, end);
    return 1;
  } catch (const BadParamError& e) {
    errorText_ = e.text();
    return 0;
  }
}

// A null record is refused here because the messages use record_ without testing it.
std::unique_ptr<CommandMsgBase> CreateCommandMessage(std::int32_t kind, COMMAND_INFO* record) {
  if (!record) return nullptr;
  // The sequence runs from 0 to 20; a kind above 20 needs a larger bound as well as its entry in
  // kNames and its case in kindFields.
  return createOf(kind, record, std::make_integer_sequence<int, 21>{});
}

// The search starts at 1 because 0 is the result for no match anyway, "NO_ACCESS" included. A null
// text is compared as an empty one.
int AclLevelNumber(const char* text) {
  for (int i = 1; i < 7; ++i)
    if (os::text::iequal(text ? text : "", kAclLevels[i])) return i;
  return 0;
}
const char* AclLevelText(int number) {
  return number >= 1 && number <= 6 ? kAclLevels[number] : kAclLevels[0];
}
// A null or unknown text gives 5, the number of "UNKNOWN", which therefore needs no comparison.
int AclTypeNumber(const char* text) {
  for (int i = 0; i < 5; ++i)
    if (os::text::iequal(text ? text : "", kAclTypes[i])) return i;
  return 5;
}
const char* AclTypeText(int number) {
  return number >= 0 && number <= 4 ? kAclTypes[number] : kAclTypes[5];
}

}  // namespace hvinfo
