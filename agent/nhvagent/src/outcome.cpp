// The outcome of an evaluation: whether a true instance fires (and at which levels its firing threads
// start), the upkeep of its state when it was not true, and the kind names of log lines.
#include "outcome.h"

#include <cstring>
#include <string>

#include "agent.h"
#include "hvnrt/hvlib.h"
#include "hvnrt/hvtrigdoc.h"
#include "hvnrt/hvtrigstate.h"
#include "hvrt/hvunit.h"
#include "params.h"
#include "plugins.h"

namespace {
// A Compound's two condition kinds count only while compoundFlag is set; without the flag it
// matches by its own kind alone.
bool hasConditionOfKind(const trigger_info* t, std::int32_t kind) {
  if (t->basic.kind == kind) return true;
  if (t->basic.kind != COMPOUND_TRIGGER || !t->compoundFlag) return false;
  return t->condition.compound.conditionType1 == kind || t->condition.compound.conditionType2 == kind;
}

// The engine supplies the start hook through agentServices(); while none is installed the call
// does nothing, and TriggerFired still returns 1.
void startFiring(trigger_info* t, int thread, const char* slotDatabase, int level) {
  if (auto start = agentServices().startFiring) start(t, thread, slotDatabase, level);
}
}  // namespace

std::string GetKindName(std::int32_t kind) {
  // The kind's name is its form's without " Trigger".
  const char* form = TriggerFormName(kind);
  if (!form) return "";
  std::string name = form;
  const std::string suffix = " Trigger";
  // The size test is strict, so a form name that is nothing but the suffix stays whole instead of
  // becoming empty.
  if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
    name.resize(name.size() - suffix.size());
  return name;
}

bool IsReplicationIntegritySort(const trigger_info* t) {
  return hasConditionOfKind(t, REPINTEGRITY_TRIGGER);
}

bool IsDocumentTimeoutSort(const trigger_info* t) {
  return hasConditionOfKind(t, DOCTIMEOUT_TRIGGER);
}

int MaxFiresReached(const trigger_info* trigger, std::int32_t count) {
  // With MaxFires 3 a count of 2 gives 0 and a count of 3 gives 1. MaxFires 0 is reached at once,
  // even by a count of 0.
  return trigger->action.MaxFires != -1 && count >= trigger->action.MaxFires ? 1 : 0;
}

int TriggerFired(trigger_info* t, int thread, const char* slotDatabase) {
  HV_GUARD_BEGIN
  if (agentShouldStop() || !t || !t->currentState) return 0;
  trigState* st = t->currentState;
  // Set ahead of the returns below, so that an instance which is true but may not fire is still
  // seen as true by MaintainTriggerState, which then neither sends the cleared notification nor
  // resets the counts.
  st->trueThisCycle = 1;
  if (agentSettings()->displayTriggerProcessing) {
    LogQsfMessage(14, GetKindName(t->basic.kind).c_str(), t->basic.Description, 0);
    AppendAgentLog(std::string("evaluated to true: ") + t->basic.Description);
  }
  if (t->action.MaxFires == 0) return 0;
  const bool repIntegrity = IsReplicationIntegritySort(t);
  if (MaxFiresReached(t, st->fires)) {
    if (repIntegrity) st->level = 0;
    return 0;
  }
  if (repIntegrity && st->recheckPending) return 0;
  // A trigger that is already firing counts as fired, but no second thread is started. Replication
  // Integrity goes on instead, because each true instance starts the level after the current one:
  // at level 1 it starts level 2.
  if (st->level != 0 && !repIntegrity) return 1;
  if (t->basic.kind == DOCTIMEOUT_TRIGGER) {
    // Each level that has a text gets its own firing thread; the array is zero-based, so level 1
    // reads levelTexts[0].
    for (int level = 1; level <= 3; ++level)
      if (t->condition.docTimeout.levelTexts[level - 1][0]) startFiring(t, thread, slotDatabase, level);
  } else if (repIntegrity) {
    startFiring(t, thread, slotDatabase, st->level + 1);
  } else if (t->basic.kind == COMPOUND_TRIGGER && IsDocumentTimeoutSort(t)) {
    const COMPOUND_TRIGGER_INFO& c = t->condition.compound;
    for (int level = 1; level <= 3; ++level) {
      // A text in either condition is enough for a level, and a level that both conditions fill
      // still starts one thread. The null checks come before the texts are read.
      bool first = c.conditionType1 == DOCTIMEOUT_TRIGGER && c.condition1 &&
                   c.condition1->docTimeout.levelTexts[level - 1][0];
      bool second = c.conditionType2 == DOCTIMEOUT_TRIGGER && c.condition2 &&
                    c.condition2->docTimeout.levelTexts[level - 1][0];
      if (first || second) startFiring(t, thread, slotDatabase, level);
    }
  } else {
    startFiring(t, thread, slotDatabase, 1);
  }
  return 1;
  HV_GUARD_END
}

void MaintainTriggerState(trigger_info* t, const char* slotDatabase, int thread, OQQuilloSession& session) {
  HV_GUARD_BEGIN(void) thread;
  if (!t || !t->currentState) return;
  trigState* st = t->currentState;
  const std::int32_t kind = t->basic.kind;
  // While a result of these kinds is pending for the current condition, the state is left alone,
  // as "not true" is not yet known. The range test on conditionIndex must come first because it
  // indexes pendingResult.
  if ((kind == DOCTIMEOUT_TRIGGER || kind == REPINTEGRITY_TRIGGER) && t->conditionIndex >= 0 &&
      t->conditionIndex < 2 && st->pendingResult[t->conditionIndex])
    return;
  if (kind == COMPOUND_TRIGGER && t->compoundFlag) {
    auto pendingKind = [](std::int32_t k) { return k == DOCTIMEOUT_TRIGGER || k == REPINTEGRITY_TRIGGER; };
    const COMPOUND_TRIGGER_INFO& c = t->condition.compound;
    // A Compound is held back by either slot, but only when the condition in that slot is of a
    // kind that can be pending.
    if ((st->pendingResult[0] && pendingKind(c.conditionType1)) ||
        (st->pendingResult[1] && pendingKind(c.conditionType2)))
      return;
  }
  if (st->trueThisCycle == 0 && st->reevaluate == 0 && st->level == 0 && st->fires >= 1) {
    // The notification needs the level that was firing, so the level is put back for the call, at
    // least 1 (a lastLevel of 0 gives 1, of 3 gives 3), and returned to 0 afterwards.
    st->level = st->lastLevel < 1 ? 1 : st->lastLevel;
    if (auto send = agentServices().sendOutcome) send(0, t, slotDatabase, session);
    std::memset(st->alertIds, 0, sizeof st->alertIds);
    st->level = 0;
    st->lastLevel = 0;
  }
  if (st->trueThisCycle == 0 && st->level == 0) {
    // Max Fires counts afresh for the next true period, and with fires at 0 the cleared
    // notification above is not sent again.
    st->fires = 0;
    st->passes = 0;
  }
  HV_GUARD_END
}
