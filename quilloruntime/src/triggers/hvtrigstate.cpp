// State lists of triggers, sorted by the name of the object each node stands for, and the names of the
// trigger statistics.
#include "hvnrt/hvtrigstate.h"

#include <quillo/qnet.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/docitems.h"
#include "hvrt/hvunit.h"
#include "os/text.h"

namespace {

// Nodes passed between two stop checks of an insertion.
constexpr int kStopCheckEvery = 200;

// Order of keys under the locale's collation, letters folded.
int collate(const char* a, const char* b) {
  // Lowering both sides first makes "Beta" and "beta" compare equal; the sign of the result reads
  // as that of strcoll.
  return std::strcoll(os::text::lower(a).c_str(), os::text::lower(b).c_str());
}

// Both members point to string literals, so nobody frees them, and both are null for a kind
// without a name.
struct KindName {
  const char* word;
  const char* placeholder;
};

// Word and placeholder of the statistic name of a kind; null word for a kind without one.
KindName kindName(std::int32_t kind, const TRIGGER_CONDITION& c) {
  switch (kind) {
    case APPLICATION_TRIGGER:
      return {"Application.", "<APPLICATION>."};
    case DATABASE_TRIGGER:
      return {"Database.", "<DATABASE>."};
    case FILE_TRIGGER:
      return {"File.", "<FILE>."};
    case STATISTIC_TRIGGER:
      return {"Statistic.", "<STATISTIC>."};
    case USER_TRIGGER:
      return {"User.", "<APPLICATION>."};
    case WHITESPACE_TRIGGER:
      return {"WhiteSpace.", "<DATABASE>."};
    case DOCCOUNT_TRIGGER:
      return {"DocCount.", "<DATABASE>."};
    case DOCTIMEOUT_TRIGGER:
      return {"DocTimeout.", "<DATABASE>."};
    case DBACTIVITY_TRIGGER:
      return {"DbActivity.", "<DATABASE>."};
    case ACLHISTORY_TRIGGER:
      return {"ACLHistory.", "<DATABASE>."};
    case AVAILABILITY_TRIGGER:
      return {"Availability.", c.availability.Type == 1 ? "<DATABASE>." : "<PORT>."};
    case REPINTEGRITY_TRIGGER:
      return {"RepIntegrity.", "<DATABASE>."};
    case REPREADINESS_TRIGGER:
      return {"RepReadiness.", "<DATABASE>."};
    default:
      return {nullptr, nullptr};
  }
}

}  // namespace

HVNRT_C trigState* AllocateTriggerStateInfo(void) {
  HV_GUARD_BEGIN
  auto* node = static_cast<trigState*>(std::calloc(1, sizeof(trigState)));
  if (!node) return nullptr;
  // calloc has already zeroed the key, the link and the maps; these two fields are the ones that
  // do not start at zero.
  for (int i = 0; i < 2; ++i) {
    node->previousValue[i] = -1;
    node->firstSearch[i] = 1;
  }
  return node;
  HV_GUARD_END
}

// Frees from the given node to the end of the list. With freeIdMaps 0 the maps stay allocated for
// whoever else holds them.
HVNRT_C void FreeTriggerStateInfo(trigState* first, std::int32_t freeIdMaps) {
  HV_GUARD_BEGIN
  while (first) {
    // The link is read before the node is freed, as it cannot be read afterwards.
    trigState* next = first->next;
    if (freeIdMaps) {
      FreeIDList(first->idMaps[0]);
      FreeIDList(first->idMaps[1]);
    }
    std::free(first);
    first = next;
  }
  HV_GUARD_END
}

// Compares the exact bytes, while InsertTriggerStateInfo ignores case, and walks the list without
// relying on its order. Null can also mean that the task was told to stop, so it does not prove
// the key absent.
HVNRT_C trigState* FindTriggerStateInfo(const char* key, trigState* first) {
  HV_GUARD_BEGIN
  if (!key) return nullptr;
  for (trigState* node = first; node; node = node->next) {
    if (qcTaskShouldStop()) return nullptr;
    if (std::strcmp(node->uniqueId, key) == 0) return node;
  }
  return nullptr;
  HV_GUARD_END
}

// Returns the node that already has the key, ignoring case, or adds one at its sorted place. With
// "alpha" and "gamma" in the list, "Beta" passes alpha, stops at gamma and is linked between them.
// On a stop request or lack of memory it returns null and the list is unchanged.
HVNRT_C trigState* InsertTriggerStateInfo(const char* key, trigState** head) {
  HV_GUARD_BEGIN
  if (!key || !head) return nullptr;
  trigState* previous = nullptr;
  trigState* node = *head;
  int passed = 0;
  for (; node; previous = node, node = node->next) {
    // The counter passes 200 at the 201st node, so shorter lists are walked without a stop check.
    if (++passed > kStopCheckEvery) {
      if (qcTaskShouldStop()) return nullptr;
      passed = 0;
    }
    if (collate(node->uniqueId, key) >= 0) break;
  }
  if (node && os::text::iequal(node->uniqueId, key)) return node;
  trigState* added = AllocateTriggerStateInfo();
  if (!added) return nullptr;
  os::text::copyTo(added->uniqueId, key);
  qcTimeNow(&added->eventStamp[0]);
  added->eventStamp[1] = added->eventStamp[0];
  // Linked only once the node is filled; with no previous node it becomes the new head.
  added->next = node;
  if (previous)
    previous->next = added;
  else
    *head = added;
  return added;
  HV_GUARD_END
}

// Carries over the level and the counters only; key, maps, time stamps and link of the destination
// stay its own.
HVNRT_C void UpdateTriggerStateInfo(const trigState* source, trigState* destination) {
  HV_GUARD_BEGIN
  if (!source || !destination) return;
  destination->level = source->level;
  destination->trueThisCycle = source->trueThisCycle;
  destination->fires = source->fires;
  destination->passes = source->passes;
  HV_GUARD_END
}

// Removes the blanks in place: "Mail Server 1" becomes "MailServer1". The write position never
// overtakes the read position, so no second buffer is needed.
HVNRT_C void ShortenMAName(char* text) {
  HV_GUARD_BEGIN
  if (!text) return;
  char* out = text;
  for (const char* in = text; *in; ++in)
    if (*in != ' ') *out++ = *in;
  *out = 0;
  HV_GUARD_END
}

// Builds the name from monitor, kind word, statistic ID, placeholder and note ID, and returns its
// length, 0 for a null record. A File trigger with ID "X", note 0x1A2B and no monitor name gives
// "<MA>.File.X.<FILE>.NT00001A2B".
HVNRT_C std::int32_t GetStatisticName(trigger_info* record, bool keepCopy, char* monitorName) {
  HV_GUARD_BEGIN
  if (!record) return 0;
  std::string name;
  if (!monitorName || !*monitorName) {
    name = "<MA>.";
  } else {
    // This changes the caller's buffer, which therefore must be writable.
    ShortenMAName(monitorName);
    name = std::string(monitorName, strnlen(monitorName, HV_STATNAME_MAX)) + ".";
  }
  // The length is bounded by the field, so a StatisticID that fills it without a terminator is
  // still read correctly.
  const std::string id(record->monitor.StatisticID,
                       strnlen(record->monitor.StatisticID, sizeof record->monitor.StatisticID));
  if (record->basic.kind == COMPOUND_TRIGGER) {
    name += "Compound.";
    if (!id.empty()) name += id + ".";
    const COMPOUND_TRIGGER_INFO& compound = record->condition.compound;
    // A Compound adds the placeholder of each condition present, without its kind word.
    for (auto [kind, condition] : {std::pair{compound.conditionType1, compound.condition1},
                                   std::pair{compound.conditionType2, compound.condition2}}) {
      if (!condition) continue;
      if (const char* placeholder = kindName(kind, *condition).placeholder) name += placeholder;
    }
  } else if (KindName k = kindName(record->basic.kind, record->condition); k.word) {
    name += k.word;
    if (!id.empty()) name += id + ".";
    name += k.placeholder;
  }
  char note[16];
  std::snprintf(note, sizeof note, "NT%08X", static_cast<unsigned>(record->noteId));
  name += note;
  if (name.size() > HV_STATNAME_MAX) name.resize(HV_STATNAME_MAX);
  if ((record->monitor.GenerateStatistic || keepCopy) && !name.empty()) {
    char* copy = static_cast<char*>(std::malloc(name.size() + 1));
    if (copy) {
      std::memcpy(copy, name.c_str(), name.size() + 1);
      // The old name is freed only once the new one exists, so a failed malloc keeps the former
      // name.
      std::free(record->monitor.statisticName);
      record->monitor.statisticName = copy;
    }
  }
  return static_cast<std::int32_t>(name.size());
  HV_GUARD_END
}
