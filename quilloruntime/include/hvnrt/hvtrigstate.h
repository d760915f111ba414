// Run-time state of triggers: lists of state nodes sorted by the name of the object each node stands for,
// and the name under which a trigger publishes its trigger statistic.
#pragma once
#include <quillo/nquillo.h>

#include <cstdint>

#include "hvnrt/export.h"
#include "hvnrt/hvidlist.h"
#include "hvnrt/hvtrigger.h"

// Index 0 of the per-condition fields: a simple trigger or the first condition of a Compound; 1: the second.
struct trigState {
  std::int16_t level;
  std::int16_t trueThisCycle;
  std::int16_t fires;
  std::int16_t passes;
  char uniqueId[256];  // the key: the application, database, file, statistic or port of the node
  std::int16_t reevaluate;
  std::int16_t recheckPending;
  trigState* next;
  IdMap* idMaps[2];
  std::int32_t previousValue[2];
  TIMEDATE eventStamp[2];
  std::int32_t statCount;
  std::uint32_t alertIds[2][2];  // the alert document's universal id (16 bytes)
  std::int32_t eventSameTime[2];
  char conditionText[2][512];
  std::int16_t firstSearch[2];
  std::int16_t pendingResult[2];
  std::int16_t lastLevel;
  TIMEDATE mailStamp[2];
  std::int32_t mailSameTime[2];
};

// Longest statistic name and monitor name, without the terminator.
inline constexpr int HV_STATNAME_MAX = 1023;

// A new node (malloc) with the initial values (previousValue -1, firstSearch 1, the rest zero); null when
// memory runs out.
HVNRT_C trigState* AllocateTriggerStateInfo(void);
// Frees first and every node after it; with freeIdMaps nonzero their note-id maps first.
HVNRT_C void FreeTriggerStateInfo(trigState* first, std::int32_t freeIdMaps);
// The node whose key equals key exactly; null when none or the task must stop.
HVNRT_C trigState* FindTriggerStateInfo(const char* key, trigState* first);
// The node of key (compared without regard to case), inserted in collation order when missing with both
// event stamps set to now; null when memory runs out or the task must stop.
HVNRT_C trigState* InsertTriggerStateInfo(const char* key, trigState** head);
// Copies level, trueThisCycle, fires and passes.
HVNRT_C void UpdateTriggerStateInfo(const trigState* source, trigState* destination);
// Builds "<monitor>.<Kind>.[<StatisticID>.]<PLACEHOLDER>.NT<note id>" and returns its length. The monitor
// name (up to HV_STATNAME_MAX characters) loses its blanks in place; an empty one gives "<MA>". The name is
// kept in record->monitor.statisticName when the record generates a statistic or keepCopy is set.
HVNRT_C std::int32_t GetStatisticName(trigger_info* record, bool keepCopy, char* monitorName);
// Removes every blank, in place.
HVNRT_C void ShortenMAName(char* text);
