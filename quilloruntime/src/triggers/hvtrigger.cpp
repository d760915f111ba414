// The trigger record's life cycle: cleared, copied for one expanded instance, released.
#include "hvnrt/hvtrigger.h"

#include <quillo/qnet.h>

#include <cstdlib>
#include <cstring>

#include "core/docitems.h"
#include "hvnrt/hvtrigstate.h"
#include "hvrt/hvunit.h"

namespace {

// Each owned action text of the record, level by level: SelectedIDs, Message, MessageSuccess, MessageFailure.
template <class Visit>
void forEachActionText(ACTION_INFO& action, Visit visit) {
  for (int level = 0; level < 3; ++level) {
    visit(action.SelectedIDs[level]);
    visit(action.Message[level]);
    visit(action.MessageSuccess[level]);
    visit(action.MessageFailure[level]);
  }
}

// A copy of text on the C heap; false when memory ran out.
bool duplicate(char*& target, const char* text) {
  // Target is set before anything can fail, so after a null text or a failed malloc it holds null
  // and FreeTriggerInfo can still pass it to free.
  target = nullptr;
  if (!text) return true;
  // The count includes the terminator, so an empty text gets an allocation of one byte and stays
  // distinct from a null one.
  std::size_t n = std::strlen(text) + 1;
  target = static_cast<char*>(std::malloc(n));
  if (!target) return false;
  std::memcpy(target, text, n);
  return true;
}

// Makes the full path the name and turns the sub-directory search off, so the record names one
// object. The path is copied without a check and must have been filled in before.
void promoteLocation(char (&name)[256], const char (&fullPath)[256], std::int16_t& subDirectorySearch) {
  os::text::copyTo(name, fullPath);
  subDirectorySearch = 0;
}

// The object an evaluation expanded (from a wildcard or a sub-directory search) becomes the condition.
void promoteCondition(std::int32_t kind, TRIGGER_CONDITION& c) {
  switch (kind) {
    case DATABASE_TRIGGER:
      os::text::copyTo(c.database.dbname, c.database.currentDatabase);
      break;
    case STATISTIC_TRIGGER:
      os::text::copyTo(c.statistic.StatName, c.statistic.currentName);
      break;
    case FILE_TRIGGER:
      promoteLocation(c.file.FileName, c.file.fullPath, c.file.SubDirectorySearch);
      break;
    case WHITESPACE_TRIGGER:
    case DOCCOUNT_TRIGGER:
      promoteLocation(c.whiteSpace.dbname, c.whiteSpace.fullPath, c.whiteSpace.SubDirectorySearch);
      break;
    case DOCTIMEOUT_TRIGGER:
      promoteLocation(c.docTimeout.dbname, c.docTimeout.fullPath, c.docTimeout.SubDirectorySearch);
      break;
    case DBACTIVITY_TRIGGER:
      promoteLocation(c.dbActivity.dbname, c.dbActivity.fullPath, c.dbActivity.SubDirectorySearch);
      break;
    case ACLHISTORY_TRIGGER:
      promoteLocation(c.aclHistory.dbname, c.aclHistory.fullPath, c.aclHistory.SubDirectorySearch);
      break;
    case REPINTEGRITY_TRIGGER:
      promoteLocation(c.repIntegrity.dbname, c.repIntegrity.fullPath, c.repIntegrity.SubDirectorySearch);
      break;
    case REPREADINESS_TRIGGER:
      promoteLocation(c.repReadiness.dbname, c.repReadiness.fullPath, c.repReadiness.SubDirectorySearch);
      break;
    case AVAILABILITY_TRIGGER:
      // Only Type 1 carries a database location to promote; kindName draws the same line when it
      // picks the <DATABASE> placeholder.
      if (c.availability.Type == 1)
        promoteLocation(c.availability.dbname, c.availability.fullPath, c.availability.SubDirectorySearch);
      break;
    default:  // Application and User name no expandable object
      break;
  }
}

// Runs last in CopyTriggerInfo, because it writes into the condition records and the copy must
// have its own by then. A plain trigger holds its condition in the record, a Compound holds up to
// two behind pointers, each with its own kind.
void PromoteExpandedNames(trigger_info& copy) {
  if (copy.basic.kind != COMPOUND_TRIGGER) {
    promoteCondition(copy.basic.kind, copy.condition);
    return;
  }
  // The condition records of a Compound belong to the copy only when it owns them.
  if (!copy.compoundFlag) return;
  COMPOUND_TRIGGER_INFO& compound = copy.condition.compound;
  if (compound.condition1) promoteCondition(compound.conditionType1, *compound.condition1);
  if (compound.condition2) promoteCondition(compound.conditionType2, *compound.condition2);
}

// The copy's own parts, made after it was cleared of every pointer it shares with the source.
bool fillCopy(trigger_info& copy, const trigger_info& source) {
  // A false return leaves the finished parts in the copy and the other pointers null, so the
  // caller can release everything with one FreeTriggerInfo.
  if (!duplicate(copy.monitor.statisticName, source.monitor.statisticName)) return false;
  ACTION_INFO& to = copy.action;
  const ACTION_INFO& from = source.action;
  for (int level = 0; level < 3; ++level) {
    if (!duplicate(to.SelectedIDs[level], from.SelectedIDs[level]) ||
        !duplicate(to.Message[level], from.Message[level]) ||
        !duplicate(to.MessageSuccess[level], from.MessageSuccess[level]) ||
        !duplicate(to.MessageFailure[level], from.MessageFailure[level]))
      return false;
  }
  if (!duplicate(copy.monitor.serverList, source.monitor.serverList)) return false;
  // Without compoundFlag the condition pointers stay as the flat copy left them, and
  // FreeTriggerInfo skips them by the same flag.
  if (source.compoundFlag) {
    const COMPOUND_TRIGGER_INFO& src = source.condition.compound;
    COMPOUND_TRIGGER_INFO& dst = copy.condition.compound;
    auto own = [](const TRIGGER_CONDITION* from, TRIGGER_CONDITION*& to) {
      if (!from) return true;
      to = static_cast<TRIGGER_CONDITION*>(std::malloc(sizeof(TRIGGER_CONDITION)));
      if (!to) return false;
      std::memcpy(to, from, sizeof(TRIGGER_CONDITION));
      return true;
    };
    if (!own(src.condition1, dst.condition1) || !own(src.condition2, dst.condition2)) return false;
  }
  trigState* node = AllocateTriggerStateInfo();
  if (!node) return false;
  // Only the current node is copied, not the whole list. Without a current state the node keeps
  // the start values from AllocateTriggerStateInfo.
  if (source.currentState) std::memcpy(node, source.currentState, sizeof(trigState));
  // The copied link leads into the source's list; if it stayed, freeing the copy's list would free
  // the source's nodes too.
  node->next = nullptr;
  node->reevaluate = 1;
  // The copy outlives what it was made from (a replaced or deleted trigger frees its maps), so it reads maps
  // of its own.
  const IdMap* shared[2] = {node->idMaps[0], node->idMaps[1]};
  // Cleared before the first map is copied: on failure FreeTriggerStateInfo frees whatever the
  // node holds, and that must not be the source's maps.
  node->idMaps[0] = node->idMaps[1] = nullptr;
  for (int i = 0; i < 2; ++i) {
    bool failed = false;
    node->idMaps[i] = CopyIDList(shared[i], &failed);
    if (failed) {
      // The node is not attached to the copy yet, so the caller's FreeTriggerInfo would not reach
      // it.
      FreeTriggerStateInfo(node, 1);
      return false;
    }
  }
  copy.stateList = node;
  copy.currentState = node;
  return true;
}

}  // namespace

// Nulls the pointers without freeing them, so it is for a fresh record; on one that already owns
// texts it would lose them.
HVNRT_C void InitTriggerInfo(trigger_info* record) {
  HV_GUARD_BEGIN
  if (!record) return;
  record->monitor.serverList = nullptr;
  forEachActionText(record->action, [](char*& text) { text = nullptr; });
  HV_GUARD_END
}

// Takes a flat copy, clears the shared pointers, fills in the copy's own parts and then promotes
// the expanded names. Returns null for a null source, a stop request or lack of memory. The copy
// has its own state node and maps, so releasing it fully takes all three flags of FreeTriggerInfo.
HVNRT_C trigger_info* CopyTriggerInfo(const trigger_info* source) {
  HV_GUARD_BEGIN
  if (!source || qcTaskShouldStop()) return nullptr;
  auto* copy = static_cast<trigger_info*>(std::malloc(sizeof(trigger_info)));
  if (!copy) return nullptr;
  std::memcpy(copy, source, sizeof(trigger_info));
  // Each pointer that FreeTriggerInfo would free is nulled before fillCopy starts; otherwise the
  // failure path below would free parts of the source.
  forEachActionText(copy->action, [](char*& text) { text = nullptr; });
  copy->monitor.serverList = nullptr;
  copy->monitor.statisticName = nullptr;
  copy->stateList = nullptr;
  copy->currentState = nullptr;
  if (copy->compoundFlag) {
    copy->condition.compound.condition1 = nullptr;
    copy->condition.compound.condition2 = nullptr;
  }
  if (!fillCopy(*copy, *source)) {
    // The state list flag can be 0, since fillCopy attaches its node only on success.
    FreeTriggerInfo(copy, 1, 0, 0);
    return nullptr;
  }
  PromoteExpandedNames(*copy);
  return copy;
  HV_GUARD_END
}

// Releases what the record owns; the flags add the state list, its maps and the record itself.
// Freed pointers are nulled, so a record kept with freeRecord 0 can be released again. freeIdMaps
// has an effect only together with freeStateList.
HVNRT_C void FreeTriggerInfo(trigger_info* record, std::int16_t freeRecord, std::int16_t freeStateList,
                             std::int32_t freeIdMaps) {
  HV_GUARD_BEGIN
  if (!record) return;
  forEachActionText(record->action, [](char*& text) {
    std::free(text);
    text = nullptr;
  });
  std::free(record->monitor.serverList);
  record->monitor.serverList = nullptr;
  std::free(record->monitor.statisticName);
  record->monitor.statisticName = nullptr;
  if (record->compoundFlag) {
    std::free(record->condition.compound.condition1);
    std::free(record->condition.compound.condition2);
    record->condition.compound.condition1 = nullptr;
    record->condition.compound.condition2 = nullptr;
  }
  // With freeStateList 0 both state pointers stay as they are, and the list remains the caller's
  // to release.
  if (freeStateList && record->stateList) {
    FreeTriggerStateInfo(record->stateList, freeIdMaps);
    record->stateList = nullptr;
    record->currentState = nullptr;
  }
  if (freeRecord) std::free(record);
  HV_GUARD_END
}
