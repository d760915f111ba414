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

// Indexed by trigger kind: TriggerFormName and TriggerKindOfForm both use the position in this
// table, so its order must match TRIGGER_KIND. The strings are the Form values stored in
// documents, so a changed spelling would stop existing documents from being recognised.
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

// Run once on a newly created note, before any part is written, to give it its UniqueID.
constexpr const char* kUniqueIdFormula = "SELECT @All;FIELD UniqueID := @Unique + @Text(@Now)";
constexpr const char* kGenerateStatistic = "Generate trigger statistic";
constexpr const char* kImmediately = "Immediately";
constexpr const char* kNextCycle = "Next monitoring cycle";
constexpr const char* kAllVersions = "Evaluate only on Kessra 5.0 servers and up";
// Default handed to readLong, so that a missing MaxFires item can be told from a stored number.
constexpr std::int16_t kMaxFiresMissing = -99;
// Stands for "no MaxFires item" in a record read for editing; WriteActionPart hands the same value
// to writeNumber.
constexpr std::int16_t kMaxFiresNotStored = 32767;
constexpr std::size_t kActionBuffer = 6000;

const struct {
  const char* name;
  std::uint16_t bit;
} kVersions[] = {{"R4 Only", HV_VERSION_R4}, {"Kessra 5", HV_VERSION_R5}, {"Kessra 6", HV_VERSION_R6}};

// Folds the Version entries into a bit mask. One empty, "All" or kAllVersions entry settles the
// answer as every release, whatever the others say; an unknown name adds no bit, and a list
// without entries gives 0.
std::uint16_t ReadVersionMask(QNOTEHANDLE note) {
  std::uint16_t entries = hvQSFItemGetTextListEntries(note, "Version");
  std::uint16_t mask = 0;
  // The index is signed so that a count of 0 starts at -1 and skips the loop.
  for (int i = entries - 1; i >= 0; --i) {
    char entry[256] = "";
    std::uint16_t len =
        hvQSFItemGetTextListEntry(note, "Version", static_cast<std::uint16_t>(i), entry, sizeof entry);
    // HV_NO_BUFFER is a status and not a length; taken as 0 it makes the entry empty, which then
    // reads as every release.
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
  // Entries are joined with semicolons in table order: a mask of the R4 and R6 bits gives "R4
  // Only;Kessra 6".
  for (const auto& v : kVersions)
    if (mask & v.bit) list += std::string(list.empty() ? "" : ";") + v.name;
  if (list.empty()) {
    // The 7 is the length of "Version" and has to follow the item name.
    hvQSFItemDelete(note, "Version", 7);
    return;
  }
  writeTextList(note, "Version", list.c_str());
}

// For editing, the stored number comes back as it is, or kMaxFiresNotStored if there is none. For
// evaluation the number is fitted to the filled SelectedIDs levels, so such a record does not
// always hold what the document stores.
std::int16_t ReadMaxFires(QNOTEHANDLE note, std::int32_t evaluating) {
  std::int16_t value = static_cast<std::int16_t>(readLong(note, "MaxFires", kMaxFiresMissing));
  if (value == kMaxFiresMissing) value = evaluating ? 3 : kMaxFiresNotStored;
  if (evaluating && readString(note, "SelectedIDs3", 1000).empty()) value = 2;
  // This test comes last so that it wins: with no MaxFires and only SelectedIDs1 filled, the value
  // goes 3, then 2, then 1. An empty second level gives 1 even when the third is filled.
  if (readString(note, "SelectedIDs2", 1000).empty() && evaluating) value = 1;
  return value;
}

// An action text as an owned copy; null for an empty one.
char* ReadActionText(QNOTEHANDLE note, const char* item) {
  // The text is first read with the help of these stack buffers, which end with the call; hence
  // the heap copy below. The caller releases it with free, and a failed allocation also gives
  // null, just like an empty item.
  char small[512], field[kActionBuffer];
  const char* read = nullptr;
  const std::size_t n = readLinesOf(note, item, small, sizeof small, field, kActionBuffer - 1, &read);
  if (n == 0) return nullptr;
  char* text = static_cast<char*>(std::malloc(n + 1));
  if (!text) return nullptr;
  std::memcpy(text, read, n);
  text[n] = 0;
  return text;
}

// Levels count from 0 in the records but from 1 in the item names: level 0 of "Message" is
// "Message1".
std::string levelItem(const char* base, int level) {
  return base + std::to_string(level + 1);
}

// The title is optional: a null pointer is skipped, and a failed info call leaves an empty string.
// The caller's buffer must have room for a title read with the limit QDBINFO_SIZE.
void readTitle(QDBHANDLE db, char* title) {
  if (!title) return;
  title[0] = 0;
  char info[QDBINFO_SIZE + 1] = {};
  if (hvQSFDbInfoGet(db, info) == 0) hvQSFDbInfoParse(info, QDBINFO_TITLE, title, QDBINFO_SIZE);
}

// The document of a saver, opened by universal id or made new with its UniqueID.
QSTATUS OpenOrCreateTriggerNote(QDBHANDLE db, const QUNID* unid, QNOTEHANDLE* note, bool* isNew) {
  *isNew = false;
  // Any failed open falls through to a new document, so a caller that passes an id has to look at
  // what comes back in it to learn whether the document was replaced by a new one.
  if (qcNoteOpenByUnid(db, unid, 0, note) == 0) return 0;
  if (QSTATUS st = QSFNoteCreate(db, note)) return st;
  if (std::int16_t st = RunFormula(kUniqueIdFormula, *note)) {
    // The new note has not been updated yet, so closing it here drops it without storing a
    // document that lacks its UniqueID.
    QSFnoteClose(*note);
    return static_cast<QSTATUS>(st);
  }
  *isNew = true;
  return 0;
}

// Commits the note and closes it on success and failure alike, so the handle must not be used
// afterwards. If the update fails, the caller's ids stay as they were.
QSTATUS CloseTriggerNote(QNOTEHANDLE note, bool isNew, QUNID* unid, char* uniqueId, QNOTEID* noteId) {
  if (QSTATUS st = QSFNoteUpdate(note, 0)) {
    QSFnoteClose(note);
    return st;
  }
  // The universal id and UniqueID go back to the caller only for a new document; an existing one
  // was found by the id the caller already has. The note id below is returned in both cases. Each
  // of the three pointers may be null.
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
  // Gives the open call an id to look up when the caller has none. CloseTriggerNote still gets the
  // caller's null pointer, so a new id is then not reported.
  QUNID none{};
  if (QSTATUS st = OpenOrCreateTriggerNote(db, unid ? unid : &none, &note, &isNew)) return st;
  write(note);
  return CloseTriggerNote(note, isNew, unid, uniqueId, noteId);
}

// The items of each part, as its saver writes them.
void WriteBasicPart(QNOTEHANDLE note, const BASIC_INFO& basic) {
  // A kind outside the table has no form name, and the Form item is then left as it stands.
  if (const char* form = TriggerFormName(basic.kind)) writeText(note, "Form", form);
  writeText(note, "Description", basic.Description);
  writeLines(note, "Explanation", basic.Explanation);
  writeLines(note, "comments", basic.comments);
  writeText(note, "Flag", basic.enabled ? "Yes" : "No");
  writeText(note, "Categories", basic.Categories);
}

// Expects a record read with evaluating 0. One read for evaluation has a null serverList and an
// excludeLength of 0, so saving it would lose the server list and turn an exclusion off.
void WriteMonitorPart(QNOTEHANDLE note, const MON_INFO& monitor) {
  writeNumber(note, "MonitorFrequency", monitor.MonitorFrequency);
  writeTime(note, "BeginTime", monitor.BeginTime);
  writeTime(note, "EndTime", monitor.EndTime);
  writeTextList(note, "DaysOfWeek", monitor.DaysOfWeek);
  writeTextList(note, "ServerList", monitor.serverList);
  // excludeLength serves as a yes/no here: any nonzero length writes the same fixed text, not the
  // text that was read.
  writeText(note, "ExcludeList", monitor.excludeLength ? HV_EXCLUDE_LIST_TEXT : "");
  // The reader takes any text in this item as "on", so "off" has to be written as an empty text.
  writeText(note, "GenerateStatistic", monitor.GenerateStatistic ? kGenerateStatistic : "");
  writeText(note, "StatisticID", monitor.StatisticID);
  SaveVersionList(note, monitor.versionMask);
}

void WriteActionPart(QNOTEHANDLE note, const ACTION_INFO& action) {
  // A record read for evaluation may carry a limit adjusted by ReadMaxFires; saving it would put
  // that number into the document.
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

// Returns a string constant that must not be freed, or null for a kind out of range.
HVNRT_C const char* TriggerFormName(std::int32_t kind) {
  return kind >= 0 && kind < HV_TRIGGER_KINDS ? kForms[kind] : nullptr;
}

// The reverse of TriggerFormName: -1 for a null or unknown form, so check the result before
// casting it to TRIGGER_KIND.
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
  // If the header cannot be read, UNID keeps whatever the record held before.
  if (qcNoteHeaderGet(note, 2, &oid) == 0) record->UNID = oid.unid;
  readText(note, "UniqueID", record->UniqueID, 34);
  HV_GUARD_END
}

HVNRT_C void ReadBasicTriggerFields(QNOTEHANDLE note, BASIC_INFO* basic, std::int32_t /*evaluating*/) {
  HV_GUARD_BEGIN
  char form[35];
  readText(note, "Form", form, 34);
  // An unknown form leaves kind untouched. ReadTriggerTypeFields later chooses the condition by
  // it, so the record should hold a sensible kind before this call.
  if (std::int32_t kind = TriggerKindOfForm(form); kind >= 0) basic->kind = static_cast<TRIGGER_KIND>(kind);
  readText(note, "Description", basic->Description, sizeof basic->Description - 1);
  readLines(note, "Explanation", basic->Explanation, sizeof basic->Explanation - 1);
  readLines(note, "comments", basic->comments, sizeof basic->comments - 1);
  char flag[5];
  readText(note, "Flag", flag, 4);
  basic->enabled = same(flag, "Yes") ? 1 : 0;
  readText(note, "Categories", basic->Categories, sizeof basic->Categories - 1);
  // The 9 is the length of "$Conflict". Only the presence of the item counts, and the saver does
  // not write it.
  basic->conflict = hvQSFItemIsPresent(note, "$Conflict", 9) ? 1 : 0;
  HV_GUARD_END
}

// Works in two modes. With evaluating 0 it keeps the server list for editing and marks the trigger
// as applying; otherwise it decides whether the trigger applies to this server and keeps no list.
HVNRT_C void ReadMonitorTriggerFields(QNOTEHANDLE note, MON_INFO* monitor, std::int32_t evaluating) {
  HV_GUARD_BEGIN
  monitor->MonitorFrequency = static_cast<std::int16_t>(readLong(note, "MonitorFrequency"));
  // Only evaluation turns a negative frequency into 0; an editor sees the stored number.
  if (evaluating && monitor->MonitorFrequency < 0) monitor->MonitorFrequency = 0;
  readText(note, "DaysOfWeek", monitor->DaysOfWeek, sizeof monitor->DaysOfWeek - 1);
  monitor->BeginTime = readTime(note, "BeginTime");
  monitor->EndTime = readTime(note, "EndTime");

  std::string servers = readString(note, "ServerList", 3999);
  std::string exclude = readString(note, "ExcludeList", 255);
  monitor->versionMask = ReadVersionMask(note);
  if (!evaluating) {
    monitor->excludeLength = static_cast<std::uint16_t>(exclude.size());
    // The record owns this copy. The old pointer is overwritten without being freed, so release a
    // record before reading into it again.
    monitor->serverList = static_cast<char*>(std::malloc(servers.size() + 1));
    if (monitor->serverList) std::memcpy(monitor->serverList, servers.c_str(), servers.size() + 1);
    monitor->appliesToServer = 1;
  } else {
    monitor->serverList = nullptr;
    monitor->excludeLength = 0;
    // The release is tested first: on a server of a release outside the mask, the server list no
    // longer matters. An empty list then means every server, even with ExcludeList filled.
    if (!hvtrig::versionApplies(monitor->versionMask, HVGetQuilloVersion())) {
      monitor->appliesToServer = 0;
    } else if (servers.empty()) {
      monitor->appliesToServer = 1;
    } else {
      // Zero bytes inside the text would end the C string at the first name, so they become blanks
      // before NameInList sees it.
      for (char& c : servers)
        if (c == 0) c = ' ';
      bool listed = NameInList(servers.c_str(), "", 0, 0) != 0;
      // With ExcludeList empty the list names the servers to run on, otherwise the ones to skip.
      // Listed with no exclusion compares true with true and gives 1; listed with an exclusion
      // compares true with false and gives 0.
      monitor->appliesToServer = listed == exclude.empty() ? 1 : 0;
    }
  }

  char generate[100];
  readText(note, "GenerateStatistic", generate, 99);
  monitor->GenerateStatistic = *generate ? 1 : 0;
  monitor->StatisticID[0] = 0;
  // The id is read only when statistics are on; otherwise it stays empty, and saving the record
  // afterwards clears the stored one.
  if (*generate) readText(note, "StatisticID", monitor->StatisticID, sizeof monitor->StatisticID - 1);
  monitor->statisticName = nullptr;
  HV_GUARD_END
}

HVNRT_C void ReadActionTriggerFields(QNOTEHANDLE note, ACTION_INFO* action, std::int32_t evaluating) {
  HV_GUARD_BEGIN
  action->MaxFires = ReadMaxFires(note, evaluating);
  char next[30];
  readText(note, "NextExecution1", next, 29);
  // Any other text, a missing item included, counts as the next monitoring cycle.
  action->NextExecution1 = same(next, kImmediately) ? 1 : 0;
  readText(note, "NextExecution2", next, 29);
  action->NextExecution2 = same(next, kImmediately) ? 1 : 0;
  action->spare = 0;
  // Each pointer is either null or a malloc copy owned by the record. Earlier pointers are
  // overwritten without being freed.
  for (int level = 0; level < 3; ++level) {
    action->SelectedIDs[level] = ReadActionText(note, levelItem("SelectedIDs", level).c_str());
    action->Message[level] = ReadActionText(note, levelItem("Message", level).c_str());
    action->MessageSuccess[level] = ReadActionText(note, levelItem("MessageSuccess", level).c_str());
    action->MessageFailure[level] = ReadActionText(note, levelItem("MessageFailure", level).c_str());
  }
  HV_GUARD_END
}

// Needs basic.kind to be set already, since the kind decides how the condition is read.
HVNRT_C void ReadTriggerTypeFields(QNOTEHANDLE note, trigger_info* record, std::int32_t evaluating) {
  HV_GUARD_BEGIN
  hvtrig::readCondition(record->basic.kind, note, &record->condition, evaluating, "", "");
  HV_GUARD_END
}

HVNRT_C QSTATUS ReadTriggerFields(trigger_info* record, QDBHANDLE db, QNOTEID noteId, std::int32_t evaluating,
                                  char* title) {
  HV_GUARD_BEGIN
  QNOTEHANDLE note = 0;
  // If the note cannot be opened, neither the record nor title has been touched. The database
  // belongs to the caller and stays open.
  if (QSTATUS st = QSFNoteOpen(db, noteId, 0, &note)) return st;
  readTitle(db, title);
  record->noteId = noteId;
  ReadTriggerIDs(note, record);
  // This has to come before ReadTriggerTypeFields, which depends on the kind set here.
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

// Saves one part and leaves the items of the others alone. For a new document, unid returns its
// id; pass that id to the next part's saver, or each call will create a document of its own.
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

// record.basic.kind must be right even though only the condition is written, because it selects
// what saveCondition stores.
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
  // The status is kept in st and not returned at once, so that the database is closed after a
  // failed save too.
  qcDbClose(db);
  return st;
  HV_GUARD_END
}
