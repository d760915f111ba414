// Trigger documents: the identity, basic, monitoring and action parts read into trigger_info and written
// back part by part, and the whole document read or written in one pass.
#include "hvnrt/hvtrigdoc.h"

#include <quillo/qnet.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "core/docitems.h"
#include "hvnrt/hvformula.h"
#include "hvnrt/hvgroup.h"
#include "hvnrt/hvquillo.h"
#include "hvnrt/hvserverinfo.h"
#include "hvnrt/hvtext.h"
#include "hvrt/hvunit.h"
#include "os/text.h"
#include "triggers/trigdoc.h"

namespace {

using namespace hvdoc;

constexpr const char* kForms[HV_TRIGGER_KINDS] = {"Application Trigger",
                                                  "Database Trigger",
                                                  "File Trigger",
                                                  "Statistic Trigger",
                                                  "User Trigger",
                                                  "White Space Trigger",
                                                  "Document Count Trigger",
                                                  "Document Timeout Trigger",
                                                  "Database Activity Trigger",
                                                  "ACL History Trigger",
                                                  "Compound Trigger",
                                                  "Availability Trigger",
                                                  "Replication Integrity Trigger",
                                                  "Replication Readiness Trigger"};

constexpr const char* kUniqueIdFormula = "SELECT @All;FIELD UniqueID := @Unique + @Text(@Now)";
constexpr const char* kGenerateStatistic = "Generate trigger statistic";
constexpr const char* kImmediately = "Immediately";
constexpr const char* kNextCycle = "Next monitoring cycle";
constexpr const char* kAllVersions = "Evaluate only on Kessra 5.0 servers and up";
constexpr std::int16_t kMaxFiresMissing = -99;
constexpr std::int16_t kMaxFiresNotStored = 32767;
constexpr std::size_t kActionBuffer = 6000;

const struct {
  const char* name;
  std::uint16_t bit;
} kVersions[] = {{"R4 Only", HV_VERSION_R4}, {"Kessra 5", HV_VERSION_R5}, {"Kessra 6", HV_VERSION_R6}};

std::uint16_t ReadVersionMask(QNOTEHANDLE note) {
  std::uint16_t entries = hvQSFItemGetTextListEntries(note, "Version");
  std::uint16_t mask = 0;
  for (int i = entries - 1; i >= 0; --i) {
    char entry[256] = "";
    std::uint16_t len =
        hvQSFItemGetTextListEntry(note, "Version", static_cast<std::uint16_t>(i), entry, sizeof entry);
    if (len == HV_NO_BUFFER) len = 0;
    entry[std::min<std::size_t>(len, sizeof entry - 1)] = 0;
    if (!*entry || std::strcmp(entry, kAllVersions) == 0 || std::strcmp(entry, "All") == 0)
      return HV_VERSION_ALL;
    for (const auto& v : kVersions)
      if (std::strcmp(entry, v.name) == 0) mask |= v.bit;
  }
  return mask;
}

// "All" for every release; otherwise one entry per release, and no item at all for none of them, which
// reads back as an empty list (an empty entry would read as every release).
void SaveVersionList(QNOTEHANDLE note, std::uint16_t mask) {
  if (mask == HV_VERSION_ALL) {
    writeTextList(note, "Version", "All");
    return;
  }
  std::string list;
  for (const auto& v : kVersions)
    if (mask & v.bit) list += std::string(list.empty() ? "" : ";") + v.name;
  if (list.empty()) {
    hvQSFItemDelete(note, "Version", 7);
    return;
  }
  writeTextList(note, "Version", list.c_str());
}

// The room that reading an item as text needs, at most max: the rendering of a text or a text list (its
// entries joined) is no longer than its value, and its native form fits in twice its platform bytes; another
// item's rendering may be longer than its value (max). Reading into that room gives what reading into max
// gives, without clearing and translating buffers sized for max.
std::size_t roomOf(std::uint16_t type, std::uint32_t length, std::size_t max) {
  if (type != QTYPE_TEXT && type != QTYPE_TEXT_LIST) return max;
  return std::min(max, hvnrt_text::nativeSize(length) - 1);
}

bool isAscii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// The rooms of a note's items, each asked of the note (few look-ups), or all of the note's items by type and
// value length (as QSFItemInfo gives them) scanned once (many). A note with an item named beyond ASCII,
// whose folding only the note knows, is asked item by item; so is a name beyond ASCII.
class ItemRooms {
 public:
  ItemRooms(QNOTEHANDLE note, bool scan) : note_(note) {
    scanned_ = scan && QSFItemScan(note, collect, this) == 0;
  }

  // The room of the item (0 for a missing one, which reads empty), at most max.
  std::size_t room(const char* item, std::size_t max) const {
    if (!scanned_ || !isAscii(item)) return ask(item, max);
    for (const Item& i : items_)
      if (os::text::asciiEqual(i.name, item)) return roomOf(i.type, i.length, max);
    return 0;
  }

  // readString of a text of at most max characters, read into the room it needs.
  std::string string(const char* item, std::size_t max) const {
    const std::size_t n = room(item, max);
    return n ? readString(note_, item, n) : std::string();
  }

 private:
  struct Item {
    std::string name;
    std::uint16_t type;
    std::uint32_t length;
  };

  static QSTATUS collect(std::uint16_t, std::uint16_t, const char* name, std::uint16_t nameLength,
                         const void* value, std::uint32_t length, void* ctx) {
    auto* self = static_cast<ItemRooms*>(ctx);
    const std::string_view n(name, nameLength);
    if (!isAscii(n)) return 1;  // ends the scan: asked item by item
    const auto* bytes = static_cast<const unsigned char*>(value);
    const std::uint16_t type = length >= 2 ? static_cast<std::uint16_t>(bytes[0] | bytes[1] << 8) : 0;
    self->items_.push_back({std::string(n), type, length});
    return 0;
  }

  std::size_t ask(const char* item, std::size_t max) const {
    QBLOCKID block{}, value{};
    std::uint16_t type = 0;
    std::uint32_t length = 0;
    if (hvQSFItemInfo(note_, item, static_cast<std::uint16_t>(std::strlen(item)), &block, &type, &value,
                      &length) != 0)
      return 0;
    return roomOf(type, length, max);
  }

  QNOTEHANDLE note_;
  bool scanned_ = false;
  std::vector<Item> items_;
};

std::int16_t ReadMaxFires(QNOTEHANDLE note, const ItemRooms& rooms, std::int32_t evaluating) {
  std::int16_t value = static_cast<std::int16_t>(readLong(note, "MaxFires", kMaxFiresMissing));
  if (value == kMaxFiresMissing) value = evaluating ? 3 : kMaxFiresNotStored;
  if (evaluating && rooms.string("SelectedIDs3", 1000).empty()) value = 2;
  if (rooms.string("SelectedIDs2", 1000).empty() && evaluating) value = 1;
  return value;
}

// An action text as an owned copy; null for an empty one.
char* ReadActionText(QNOTEHANDLE note, const ItemRooms& rooms, const char* item) {
  const std::size_t room = rooms.room(item, kActionBuffer - 1);
  if (room == 0) return nullptr;
  std::vector<char> buf(room + 1);
  std::size_t n = readLines(note, item, buf.data(), room);
  if (n == 0) return nullptr;
  char* text = static_cast<char*>(std::malloc(n + 1));
  if (!text) return nullptr;
  std::memcpy(text, buf.data(), n);
  text[n] = 0;
  return text;
}

std::string levelItem(const char* base, int level) {
  return base + std::to_string(level + 1);
}

void readTitle(QDBHANDLE db, char* title) {
  if (!title) return;
  title[0] = 0;
  char info[QDBINFO_SIZE + 1] = {};
  if (hvQSFDbInfoGet(db, info) == 0) hvQSFDbInfoParse(info, QDBINFO_TITLE, title, QDBINFO_SIZE);
}

// The document of a saver, opened by universal id or made new with its UniqueID.
QSTATUS OpenOrCreateTriggerNote(QDBHANDLE db, const QUNID* unid, QNOTEHANDLE* note, bool* isNew) {
  *isNew = false;
  if (qcNoteOpenByUnid(db, unid, 0, note) == 0) return 0;
  if (QSTATUS st = QSFNoteCreate(db, note)) return st;
  if (std::int16_t st = RunFormula(kUniqueIdFormula, *note)) {
    QSFnoteClose(*note);
    return static_cast<QSTATUS>(st);
  }
  *isNew = true;
  return 0;
}

QSTATUS CloseTriggerNote(QNOTEHANDLE note, bool isNew, QUNID* unid, char* uniqueId, QNOTEID* noteId) {
  if (QSTATUS st = QSFNoteUpdate(note, 0)) {
    QSFnoteClose(note);
    return st;
  }
  if (isNew) {
    QOID oid{};
    if (qcNoteHeaderGet(note, 2, &oid) == 0 && unid) *unid = oid.unid;
    if (uniqueId) readText(note, "UniqueID", uniqueId, 49);
  }
  QNOTEID id = 0;
  if (qcNoteHeaderGet(note, 1, &id) == 0 && noteId) *noteId = id;
  QSFnoteClose(note);
  return 0;
}

// One saver pass: open or create, write, save and close.
template <class Write>
QSTATUS SavePart(QDBHANDLE db, QUNID* unid, char* uniqueId, QNOTEID* noteId, Write write) {
  QNOTEHANDLE note = 0;
  bool isNew = false;
  QUNID none{};
  if (QSTATUS st = OpenOrCreateTriggerNote(db, unid ? unid : &none, &note, &isNew)) return st;
  write(note);
  return CloseTriggerNote(note, isNew, unid, uniqueId, noteId);
}

// The items of each part, as its saver writes them.
void WriteBasicPart(QNOTEHANDLE note, const BASIC_INFO& basic) {
  if (const char* form = TriggerFormName(basic.kind)) writeText(note, "Form", form);
  writeText(note, "Description", basic.Description);
  writeLines(note, "Explanation", basic.Explanation);
  writeLines(note, "comments", basic.comments);
  writeText(note, "Flag", basic.enabled ? "Yes" : "No");
  writeText(note, "Categories", basic.Categories);
}

void WriteMonitorPart(QNOTEHANDLE note, const MON_INFO& monitor) {
  writeNumber(note, "MonitorFrequency", monitor.MonitorFrequency);
  writeTime(note, "BeginTime", monitor.BeginTime);
  writeTime(note, "EndTime", monitor.EndTime);
  writeTextList(note, "DaysOfWeek", monitor.DaysOfWeek);
  writeTextList(note, "ServerList", monitor.serverList);
  writeText(note, "ExcludeList", monitor.excludeLength ? HV_EXCLUDE_LIST_TEXT : "");
  writeText(note, "GenerateStatistic", monitor.GenerateStatistic ? kGenerateStatistic : "");
  writeText(note, "StatisticID", monitor.StatisticID);
  SaveVersionList(note, monitor.versionMask);
}

void WriteActionPart(QNOTEHANDLE note, const ACTION_INFO& action) {
  writeNumber(note, "MaxFires", action.MaxFires, kMaxFiresNotStored);
  for (int level = 0; level < 3; ++level)
    writeTextList(note, levelItem("SelectedIDs", level), action.SelectedIDs[level]);
  for (int level = 0; level < 3; ++level)
    writeLines(note, levelItem("Message", level), action.Message[level]);
  for (int level = 0; level < 3; ++level)
    writeLines(note, levelItem("MessageSuccess", level), action.MessageSuccess[level]);
  for (int level = 0; level < 3; ++level)
    writeLines(note, levelItem("MessageFailure", level), action.MessageFailure[level]);
  writeText(note, "NextExecution1", action.NextExecution1 ? kImmediately : kNextCycle);
  writeText(note, "NextExecution2", action.NextExecution2 ? kImmediately : kNextCycle);
}

}  // namespace

HVNRT_C const char* TriggerFormName(std::int32_t kind) {
  return kind >= 0 && kind < HV_TRIGGER_KINDS ? kForms[kind] : nullptr;
}

HVNRT_C std::int32_t TriggerKindOfForm(const char* form) {
  HV_GUARD_BEGIN
  if (!form) return -1;
  for (int kind = 0; kind < HV_TRIGGER_KINDS; ++kind)
    if (same(form, kForms[kind])) return kind;
  return -1;
  HV_GUARD_END
}

HVNRT_C void ReadTriggerIDs(QNOTEHANDLE note, trigger_info* record) {
  HV_GUARD_BEGIN
  QOID oid{};
  if (qcNoteHeaderGet(note, 2, &oid) == 0) record->UNID = oid.unid;
  readText(note, "UniqueID", record->UniqueID, 34);
  HV_GUARD_END
}

HVNRT_C void ReadBasicTriggerFields(QNOTEHANDLE note, BASIC_INFO* basic, std::int32_t /*evaluating*/) {
  HV_GUARD_BEGIN
  char form[35];
  readText(note, "Form", form, 34);
  if (std::int32_t kind = TriggerKindOfForm(form); kind >= 0) basic->kind = static_cast<TRIGGER_KIND>(kind);
  readText(note, "Description", basic->Description, sizeof basic->Description - 1);
  readLines(note, "Explanation", basic->Explanation, sizeof basic->Explanation - 1);
  readLines(note, "comments", basic->comments, sizeof basic->comments - 1);
  char flag[5];
  readText(note, "Flag", flag, 4);
  basic->enabled = same(flag, "Yes") ? 1 : 0;
  readText(note, "Categories", basic->Categories, sizeof basic->Categories - 1);
  basic->conflict = hvQSFItemIsPresent(note, "$Conflict", 9) ? 1 : 0;
  HV_GUARD_END
}

HVNRT_C void ReadMonitorTriggerFields(QNOTEHANDLE note, MON_INFO* monitor, std::int32_t evaluating) {
  HV_GUARD_BEGIN
  monitor->MonitorFrequency = static_cast<std::int16_t>(readLong(note, "MonitorFrequency"));
  if (evaluating && monitor->MonitorFrequency < 0) monitor->MonitorFrequency = 0;
  readText(note, "DaysOfWeek", monitor->DaysOfWeek, sizeof monitor->DaysOfWeek - 1);
  monitor->BeginTime = readTime(note, "BeginTime");
  monitor->EndTime = readTime(note, "EndTime");

  const ItemRooms rooms(note, false);
  std::string servers = rooms.string("ServerList", 3999);
  std::string exclude = rooms.string("ExcludeList", 255);
  monitor->versionMask = ReadVersionMask(note);
  if (!evaluating) {
    monitor->excludeLength = static_cast<std::uint16_t>(exclude.size());
    monitor->serverList = static_cast<char*>(std::malloc(servers.size() + 1));
    if (monitor->serverList) std::memcpy(monitor->serverList, servers.c_str(), servers.size() + 1);
    monitor->appliesToServer = 1;
  } else {
    monitor->serverList = nullptr;
    monitor->excludeLength = 0;
    if (!hvtrig::versionApplies(monitor->versionMask, HVGetQuilloVersion())) {
      monitor->appliesToServer = 0;
    } else if (servers.empty()) {
      monitor->appliesToServer = 1;
    } else {
      for (char& c : servers)
        if (c == 0) c = ' ';
      bool listed = NameInList(servers.c_str(), "", 0, 0) != 0;
      monitor->appliesToServer = listed == exclude.empty() ? 1 : 0;
    }
  }

  char generate[100];
  readText(note, "GenerateStatistic", generate, 99);
  monitor->GenerateStatistic = *generate ? 1 : 0;
  monitor->StatisticID[0] = 0;
  if (*generate) readText(note, "StatisticID", monitor->StatisticID, sizeof monitor->StatisticID - 1);
  monitor->statisticName = nullptr;
  HV_GUARD_END
}

HVNRT_C void ReadActionTriggerFields(QNOTEHANDLE note, ACTION_INFO* action, std::int32_t evaluating) {
  HV_GUARD_BEGIN
  const ItemRooms rooms(note, true);
  action->MaxFires = ReadMaxFires(note, rooms, evaluating);
  char next[30];
  readText(note, "NextExecution1", next, 29);
  action->NextExecution1 = same(next, kImmediately) ? 1 : 0;
  readText(note, "NextExecution2", next, 29);
  action->NextExecution2 = same(next, kImmediately) ? 1 : 0;
  action->spare = 0;
  for (int level = 0; level < 3; ++level) {
    action->SelectedIDs[level] = ReadActionText(note, rooms, levelItem("SelectedIDs", level).c_str());
    action->Message[level] = ReadActionText(note, rooms, levelItem("Message", level).c_str());
    action->MessageSuccess[level] = ReadActionText(note, rooms, levelItem("MessageSuccess", level).c_str());
    action->MessageFailure[level] = ReadActionText(note, rooms, levelItem("MessageFailure", level).c_str());
  }
  HV_GUARD_END
}

HVNRT_C void ReadTriggerTypeFields(QNOTEHANDLE note, trigger_info* record, std::int32_t evaluating) {
  HV_GUARD_BEGIN
  hvtrig::readCondition(record->basic.kind, note, &record->condition, evaluating, "", "");
  HV_GUARD_END
}

HVNRT_C QSTATUS ReadTriggerFields(trigger_info* record, QDBHANDLE db, QNOTEID noteId, std::int32_t evaluating,
                                  char* title) {
  HV_GUARD_BEGIN
  QNOTEHANDLE note = 0;
  if (QSTATUS st = QSFNoteOpen(db, noteId, 0, &note)) return st;
  readTitle(db, title);
  record->noteId = noteId;
  ReadTriggerIDs(note, record);
  ReadBasicTriggerFields(note, &record->basic, evaluating);
  ReadMonitorTriggerFields(note, &record->monitor, evaluating);
  ReadActionTriggerFields(note, &record->action, evaluating);
  ReadTriggerTypeFields(note, record, evaluating);
  // A Compound record read whole owns its two condition records, so that FreeTriggerInfo releases them.
  record->compoundFlag = record->basic.kind == COMPOUND_TRIGGER ? 1 : 0;
  QSFnoteClose(note);
  return 0;
  HV_GUARD_END
}

HVNRT_C QSTATUS SaveBasicTriggerFields(QDBHANDLE db, BASIC_INFO basic, QUNID* unid, char* uniqueId,
                                       QNOTEID* noteId) {
  HV_GUARD_BEGIN
  return SavePart(db, unid, uniqueId, noteId, [&](QNOTEHANDLE note) { WriteBasicPart(note, basic); });
  HV_GUARD_END
}

HVNRT_C QSTATUS SaveMonitorTriggerFields(QDBHANDLE db, MON_INFO monitor, QUNID* unid, char* uniqueId,
                                         QNOTEID* noteId) {
  HV_GUARD_BEGIN
  return SavePart(db, unid, uniqueId, noteId, [&](QNOTEHANDLE note) { WriteMonitorPart(note, monitor); });
  HV_GUARD_END
}

HVNRT_C QSTATUS SaveActionTriggerFields(QDBHANDLE db, ACTION_INFO action, QUNID* unid, char* uniqueId,
                                        QNOTEID* noteId) {
  HV_GUARD_BEGIN
  return SavePart(db, unid, uniqueId, noteId, [&](QNOTEHANDLE note) { WriteActionPart(note, action); });
  HV_GUARD_END
}

HVNRT_C QSTATUS SaveTriggerTypeFields(QDBHANDLE db, trigger_info record, QUNID* unid, char* uniqueId,
                                      QNOTEID* noteId) {
  HV_GUARD_BEGIN
  return SavePart(db, unid, uniqueId, noteId, [&](QNOTEHANDLE note) {
    hvtrig::saveCondition(record.basic.kind, note, record.condition, "", "");
  });
  HV_GUARD_END
}

HVNRT_C QSTATUS SaveTriggerFields(const char* server, const char* path, trigger_info* record, char* title) {
  HV_GUARD_BEGIN
  if (title) title[0] = 0;
  char netPath[QMAXPATH] = "";
  if (QSTATUS st = hvOSPathNetConstruct(nullptr, server ? server : "", path ? path : "", netPath)) return st;
  QDBHANDLE db = 0;
  if (QSTATUS st = hvQSFDbOpen(netPath, &db)) return st;
  readTitle(db, title);
  // The four parts in the order of their savers, written into one open note and committed once: the items
  // come out as the four passes would leave them, without three more commits, and no reader ever sees a
  // document with some parts saved and others not.
  QSTATUS st = SavePart(db, &record->UNID, record->UniqueID, &record->noteId, [&](QNOTEHANDLE note) {
    WriteBasicPart(note, record->basic);
    WriteMonitorPart(note, record->monitor);
    WriteActionPart(note, record->action);
    hvtrig::saveCondition(record->basic.kind, note, record->condition, "", "");
  });
  qcDbClose(db);
  return st;
  HV_GUARD_END
}
