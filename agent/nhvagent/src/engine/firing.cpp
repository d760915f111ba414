// Firing threads and escalation.
#include "engine/firing.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "actions/actionenv.h"
#include "agent.h"
#include "engine/agentmain.h"
#include "engine/dispatcher.h"
#include "engine/evaluate.h"
#include "engine/triggercache.h"
#include "hvnrt/hvlib.h"
#include "hvnrt/hvtrigstate.h"
#include "hvrt/hvgen.h"
#include "hvrt/hvunit.h"
#include "params.h"

namespace {
// What StartFiringThread hands to the new thread. The block frees itself through a unique_ptr, but
// copy is a raw pointer, so whoever takes the block over must also pass copy to FreeTriggerInfo.
// The thread number is the trigger's row in the table and the index of its row lock.
struct FiringBlock {
  trigger_info* copy = nullptr;
  std::int16_t thread = 0;
  char slotDatabase[262] = "";
};

// The wait rule after a level: NextExecution1, NextExecution2, and none after level 3.
std::int16_t nextExecution(const trigger_info* t, int level) {
  // A value of 1 makes RunEscalationPass go on to the next level without waiting. Level 3 has no
  // such rule, so a pass at that level waits.
  if (level == 1) return t->action.NextExecution1;
  if (level == 2) return t->action.NextExecution2;
  return 0;
}
void clearNextExecution(trigger_info* t, int level) {
  if (level == 1) t->action.NextExecution1 = 0;
  if (level == 2) t->action.NextExecution2 = 0;
}

int levelOf(const trigger_info* t) {
  return t && t->currentState ? t->currentState->level : 0;
}

// Level 0 (no state) and level 4 (replaced trigger) have no text, so no message is sent for them.
const char* levelText(char* const texts[3], int level) {
  return level >= 1 && level <= 3 ? texts[level - 1] : nullptr;
}

// The live trigger of a copy (in the monitored database the copy was made in) and its state node; both under
// the table and row locks of the caller.
trigger_info* liveTrigger(const trigger_info* copy, int thread) {
  // Looked up by name and id each time, since a refresh may have freed or replaced the node while
  // the thread ran. Null when the document is gone, now stands in another row, or the agent is
  // stopping.
  return FindTrigger(copy->slotDatabase, copy->UniqueID, thread);
}
trigState* liveState(trigger_info* live, const trigger_info* copy) {
  if (!live || !copy->currentState) return nullptr;
  return FindTriggerStateInfo(copy->currentState->uniqueId, live->stateList);
}

// Takes the table lock before the row lock, the order the walk and the loaders use; the reverse
// order could deadlock with them.
class RowHold {
 public:
  explicit RowHold(int thread) : thread_(thread) {
    agent().tableLock.lock();
    agent().rowLock[thread_].lock();
  }
  ~RowHold() {
    agent().rowLock[thread_].unlock();
    agent().tableLock.unlock();
  }
  RowHold(const RowHold&) = delete;
  RowHold& operator=(const RowHold&) = delete;

 private:
  int thread_;
};

void releaseThread(trigger_info* live) {
  if (!live) return;
  live->firingThreads = static_cast<std::int16_t>(live->firingThreads - 1);
}

// A firing thread whose session could not be opened never ran: its instance goes back to what it was, as
// after a thread that could not be started, so that a later cycle fires it again.
void FiringNotRun(void* params) {
  std::unique_ptr<FiringBlock> block(static_cast<FiringBlock*>(params));
  if (!block || !block->copy) return;
  {
    RowHold hold(block->thread);
    if (trigger_info* live = liveTrigger(block->copy, block->thread)) {
      trigState* node = liveState(live, block->copy);
      // Level 4 stays: it tells the threads of a replaced version to end.
      if (node && node->level != 4) node->level = 0;
      releaseThread(live);
      if (live->firingThreads <= 0) {
        live->firingThreads = 0;
        if (live->stateList) live->stateList->level = 0;
      }
    }
  }
  FreeTriggerInfo(block->copy, 1, 1, 1);
}

// A maximum of -1 means no limit. With a maximum of 3, a count of 4 becomes 3.
std::int16_t capFires(std::int32_t fires, std::int16_t maxFires) {
  if (maxFires != -1 && fires > maxFires) fires = maxFires;
  return static_cast<std::int16_t>(fires);
}
}  // namespace

// Marks the live instance as firing, copies it and starts a thread that owns the copy. It changes
// the live record without locking, so the caller must hold the table and row locks. A failed step
// puts the levels back to 0, or the instance would look as if it were still firing.
void StartFiringThread(trigger_info* trigger, int thread, const char* slotDatabase, int level) {
  HV_GUARD_BEGIN
  if (agentShouldStop() || !trigger || !trigger->currentState) return;
  Agent& a = agent();
  {
    Hold count(a.threadCountLock);
    if (static_cast<std::uint32_t>(a.threadCount) >= agentSettings()->maxThreads) {
      // The flag keeps the warning from being logged at each refused start. The state has not been
      // touched yet, so the instance can still fire later.
      if (!a.maxThreadsWarned.exchange(true))
        logAgent(
            "Warning: The maximum number of simultaneous firing triggers has been reached. Some "
            "notifications "
            "and/or corrective actions will not be performed.");
      return;
    }
  }
  auto block = std::make_unique<FiringBlock>();
  trigState* st = trigger->currentState;
  // Set before the copy is made, so that the thread finds its starting level in its own record.
  st->level = static_cast<std::int16_t>(level);
  block->copy = CopyTriggerInfo(trigger);
  if (!block->copy) {
    st->level = 0;
    st->lastLevel = 0;
    logAgent("Unable to allocate memory.");
    logAgent(trigger->basic.Description);
    return;
  }
  block->thread = static_cast<std::int16_t>(thread);
  os::text::copyTo(block->slotDatabase, textOf(slotDatabase));
  trigger->firingThreads = static_cast<std::int16_t>(trigger->firingThreads + 1);
  // The first state node also carries the level of the trigger as a whole, whichever instance is
  // firing.
  if (trigger->stateList) trigger->stateList->level = static_cast<std::int16_t>(level);
  std::string title =
      "TriggerFiring:" + GetKindName(trigger->basic.kind) + ":" + block->copy->basic.Description;
  if (title.size() > 255) title.resize(255);
  a.threads.reap();
  // From here the thread owns the block; it comes back to this function only when the start fails.
  FiringBlock* raw = block.release();
  if (!a.threads.start(title, TriggerFiring, raw, FiringNotRun)) {
    // No thread: the instance stays as it was, so a later cycle tries again.
    FreeTriggerInfo(raw->copy, 1, 1, 1);
    delete raw;
    trigger->firingThreads = static_cast<std::int16_t>(trigger->firingThreads - 1);
    st->level = 0;
    // Other instances may still be firing, and the first node must then keep its level.
    if (trigger->stateList && trigger->firingThreads == 0) trigger->stateList->level = 0;
  }
  HV_GUARD_END
}

extern "C" void* TriggerFiring(OQQuilloSession& session, void* params, const int&) {
  std::unique_ptr<FiringBlock> block(static_cast<FiringBlock*>(params));
  HV_GUARD_BEGIN
  if (!block) return nullptr;
  // Nothing has been counted or marked busy yet, so EndFiringThread is not called here.
  if (agentShouldStop()) {
    FreeTriggerInfo(block->copy, 1, 1, 1);
    return nullptr;
  }
  addThreadCount(1);
  trigger_info* copy = block->copy;
  const int thread = block->thread;
  std::string slotDatabase = block->slotDatabase;
  block.reset();
  SetMonitoringBusy(1);
  {
    Hold row(agent().rowLock[thread]);
    CycleRecord& r = agent().cycles[thread];
    // The first firing thread of a cycle closes the record; later ones find it closed and leave it
    // alone.
    if (r.cycleOpen) {
      r.firingStarted = 1;
      r.cycleOpen = 0;
    }
  }
  int cont = 1;
  // Counts the passes of this thread alone; it does not go on from the count in the state.
  std::int16_t fires = 0;
  while (cont) {
    if (agentShouldStop()) {
      EndFiringThread(copy);
      return nullptr;
    }
    if (MaxFiresReached(copy, fires)) {
      cont = 0;
      break;
    }
    copy->currentState->passes = static_cast<std::int16_t>(copy->currentState->passes + 1);
    int r = RunEscalationPass(copy, thread, &cont, slotDatabase.c_str(), &fires, session);
    if (r == 0) continue;
    // A result of 1 gets no write-back here: where the agent is not stopping, the pass has already
    // released the thread from a live trigger it found, and a second write-back would lower
    // firingThreads twice.
    if (r == 9) WriteBackState(copy, thread, fires, 0);
    if (r == 10) WriteBackState(copy, thread, fires, 1);
    EndFiringThread(copy);
    return nullptr;
  }
  WriteBackState(copy, thread, fires, 0);
  EndFiringThread(copy);
  HV_GUARD_END_NOTHROW
  return nullptr;
}

// Undoes the thread count and busy mark set in TriggerFiring and frees the copy. It leaves
// firingThreads alone, which WriteBackState or ShouldStopFiring must have lowered before.
void EndFiringThread(trigger_info* copy) {
  FreeTriggerInfo(copy, 1, 1, 1);
  SetMonitoringBusy(0);
  addThreadCount(-1);
}

// Runs the commands of the current level, reports the outcome, waits, and re-evaluates to choose
// between the next level and the end. Event triggers (Database, ACL history) take the outcome from
// the commands' return code, the other kinds from a fresh evaluation.
int RunEscalationPass(trigger_info* copy, int thread, int* cont, const char* slotDatabase,
                      std::int16_t* fires, OQQuilloSession& session) {
  HV_GUARD_BEGIN
  const int level = levelOf(copy);
  const std::int32_t kind = copy->basic.kind;
  std::string title = GetInstanceTitle(copy);
  std::uint16_t rc = 0;
  {
    // One lock spans the environment and the commands that read it, so another trigger cannot
    // replace the values in between. It is released before ShouldStopFiring, because the table and
    // row locks must come before this one. The two-second pause also holds back the next trigger's
    // actions.
    Hold action(agent().actionLock);
    if (agentShouldStop()) return 1;
    LogQsfMessage(7, GetKindName(kind).c_str(), copy->basic.Description, 0);
    SetActionEnvironment(copy, 2, title.c_str());
    rc = RunLevelCommands(copy, 1, slotDatabase, 2, session);
    GenSleep(2000);
  }
  if (agentShouldStop()) return 1;
  if (ShouldStopFiring(copy, thread, 1, cont)) return 1;
  std::uint32_t interval = copy->monitor.MonitorFrequency > 0
                               ? static_cast<std::uint32_t>(copy->monitor.MonitorFrequency)
                               : agentSettings()->monitoringFrequency;
  auto waitInterval = [&] {
    SetMonitoringBusy(0);
    WaitForNextCycle(interval, 0);
    WaitOutIdleTime(0);
    SetMonitoringBusy(1);
  };
  const std::int16_t maxFires = copy->action.MaxFires;
  if (kind == DATABASE_TRIGGER || kind == ACLHISTORY_TRIGGER) {
    // Makes the last re-evaluation of this pass run without a failure message; the message was
    // chosen from the return code.
    clearNextExecution(copy, level);
    SendOutcomeMessage(rc != 0 ? 1 : 0, copy, slotDatabase, session);
    // With a maximum of 3, passes one and two leave the count at 1 and 2; the third finds 2 + 1 ==
    // 3 and ends here without another wait.
    if (maxFires != -1 && *fires + 1 == maxFires) {
      // No escalating re-evaluation records this level as the last that ran: the cleared message of a
      // later false evaluation would be the one of the level before.
      if (level >= 1 && level <= 3) copy->currentState->lastLevel = static_cast<std::int16_t>(level);
      *fires = maxFires;
      WriteBackState(copy, thread, *fires, 0);
      return 1;
    }
    waitInterval();
  } else {
    // The failure message goes out once per pass either way. Normally the first re-evaluation
    // sends it and the escalating one after the wait is silent; with immediate execution the first
    // one and the wait are skipped, and the escalating one sends it.
    const bool immediately = nextExecution(copy, level) == 1;
    if (!immediately) {
      int r = ReevaluateTrigger(copy, thread, cont, slotDatabase, fires, 0, 1, session);
      // Cleared: the count written back is 0, or the next false evaluation would send the cleared message
      // a second time.
      if (r == 1) *fires = 0;
      if (r != 0) return 10;
    }
    if (IsDocumentTimeoutSort(copy)) {
      *fires = 1;
      WriteBackState(copy, thread, 1, 0);
      return 1;
    }
    // Adds to the count kept in the state, since this sort ends after one pass and the thread's
    // own count would not get past 1.
    if (IsReplicationIntegritySort(copy)) {
      *fires = capFires(copy->currentState->fires + 1, maxFires);
      WriteBackState(copy, thread, *fires, 0);
      return 1;
    }
    if (!immediately) waitInterval();
  }
  *fires = capFires(*fires + 1, maxFires);
  // The document may have been edited or removed during the wait.
  if (ShouldStopFiring(copy, thread, 0, cont)) return 1;
  int r =
      ReevaluateTrigger(copy, thread, cont, slotDatabase, fires, 1, nextExecution(copy, level) == 1, session);
  if (r == 0) return 0;
  if (r == 9) return 9;
  *fires = 0;
  return 10;
  HV_GUARD_END
}

// Evaluates the thread's copy under the table and row locks. When false, it sends the success
// message and resets the live state; when still true, it can send the failure message and raise
// the copy's level for the next pass.
int ReevaluateTrigger(trigger_info* copy, int thread, int* cont, const char* slotDatabase,
                      std::int16_t* fires, int escalate, int sendFailure, OQQuilloSession& session) {
  HV_GUARD_BEGIN(void) fires;
  trigState* st = copy->currentState;
  if (!st) return 0;
  const int level = st->level;
  // Without escalation the evaluation only serves the messages, so it is skipped when this level
  // has neither text.
  if (!escalate && !levelText(copy->action.MessageSuccess, level) &&
      !levelText(copy->action.MessageFailure, level))
    return 0;
  // The copy is the thread's own: its User programs run before the table is locked.
  UserProgramRuns programs;
  CollectUserPrograms(copy, programs);
  RunUserPrograms(programs);
  UserProgramScope prepared(programs);
  RowHold hold(thread);
  const bool repIntegrity = IsReplicationIntegritySort(copy);
  if (repIntegrity) {
    // The flag stays set in the copy, so a further call returns without evaluating.
    if (st->recheckPending) return 0;
    st->recheckPending = 1;
  }
  // A list of its own with sharing off keeps the copy out of the log search shared by the walk.
  trigger_info* ownList = nullptr;
  std::int16_t r = EvaluateTrigger(copy, thread, slotDatabase, &ownList, 0, session);
  const std::int32_t kind = copy->basic.kind;
  const bool event = kind == DATABASE_TRIGGER || kind == ACLHISTORY_TRIGGER;
  if (r == 0) {
    // Sent before any level is reset, since the level selects the text. A stop also gives 0, but
    // then SendOutcomeMessage does nothing.
    if (!event) SendOutcomeMessage(0, copy, slotDatabase, session);
    *cont = 0;
    trigger_info* live = liveTrigger(copy, thread);
    trigState* node = liveState(live, copy);
    if (!node) {
      logAgent("Halvern Monitor : ERROR - Unable to updating trigger state");
    } else {
      node->level = node->lastLevel = node->fires = node->passes = 0;
      // The next evaluation comes a full interval later, 15 when the trigger has no frequency of
      // its own.
      live->countdown = live->monitor.MonitorFrequency ? live->monitor.MonitorFrequency : 15;
    }
    return 1;
  }
  if (r == 9) return 9;
  if (sendFailure && !event) SendOutcomeMessage(1, copy, slotDatabase, session);
  if (escalate) {
    // Level 1 becomes last level 1 and level 2; level 3 becomes last level 3 and stays at 3, so
    // further passes repeat it.
    if (st->level < 4) st->lastLevel = st->level;
    if (st->level < 3) st->level = static_cast<std::int16_t>(st->level + 1);
    st->trueThisCycle = 0;
  }
  return 0;
  HV_GUARD_END
}

// Outcome 1 selects the failure text, any other value the success text. It takes the action lock
// and may be called with the table and row locks held, so code holding the action lock must not
// ask for those two.
void SendOutcomeMessage(int outcome, trigger_info* trigger, const char* slotDatabase,
                        OQQuilloSession& session) {
  HV_GUARD_BEGIN
  if (agentShouldStop() || !trigger) return;
  const int level = levelOf(trigger);
  const char* text =
      levelText(outcome == 1 ? trigger->action.MessageFailure : trigger->action.MessageSuccess, level);
  if (!text) return;
  std::string title = GetInstanceTitle(trigger);
  Hold action(agent().actionLock);
  SetActionEnvironment(trigger, outcome, title.c_str());
  RunLevelCommands(trigger, 0, slotDatabase, static_cast<std::int16_t>(outcome), session);
  HV_GUARD_END
}

// Returns 1 when the live trigger is gone, has lost this instance or was replaced by a newer
// version. In the last two cases it also releases the thread, so the caller must not write back
// afterwards.
int ShouldStopFiring(trigger_info* copy, int thread, int reset, int* cont) {
  HV_GUARD_BEGIN
  RowHold hold(thread);
  trigger_info* live = liveTrigger(copy, thread);
  if (!live) return 1;
  auto releaseOne = [&] {
    releaseThread(live);
    // The last thread of the old version lifts the level 4 mark, which lets the new version fire.
    if (live->firingThreads <= 0 && live->stateList && live->stateList->level == 4)
      live->stateList->level = live->stateList->lastLevel = 0;
  };
  trigState* node = liveState(live, copy);
  if (!node) {
    *cont = 0;
    releaseOne();
    return 1;
  }
  if (node->level == 4) {
    *cont = 0;
    node->level = 0;
    // The new version takes over the last level that ran, which decides the text of a later
    // cleared message.
    node->lastLevel = copy->currentState->lastLevel;
    node->statCount = copy->currentState->statCount;
    releaseOne();
    return 1;
  }
  // These two sorts go back to idle as soon as their commands have run, not at the end of the
  // thread.
  if (reset && (IsDocumentTimeoutSort(copy) || IsReplicationIntegritySort(copy))) {
    node->level = 0;
    node->fires = 0;
    node->lastLevel = copy->currentState->lastLevel;
  }
  return 0;
  HV_GUARD_END
}

// Copies the thread's results into the live instance, makes it idle and releases the thread. Call
// it once per thread, as each call lowers firingThreads.
void WriteBackState(trigger_info* copy, int thread, std::int16_t fires, int keepAlert) {
  HV_GUARD_BEGIN
  RowHold hold(thread);
  trigger_info* live = liveTrigger(copy, thread);
  if (!live) return;
  const trigState* from = copy->currentState;
  trigState* node = liveState(live, copy);
  if (node && from) {
    live->currentState = node;
    // At level 4 the node belongs to a newer version, which keeps its own counts.
    if (node->level != 4) {
      node->fires = fires;
      node->passes = from->passes;
    }
    node->level = 0;
    node->lastLevel = from->lastLevel;
    node->statCount = from->statCount;
    // Carries over how far the copy's evaluations have read, for both conditions of a Compound
    // trigger; otherwise the next cycle would start from the older stamps.
    for (int i = 0; i < 2; ++i) {
      node->eventStamp[i] = from->eventStamp[i];
      node->eventSameTime[i] = from->eventSameTime[i];
      node->mailStamp[i] = from->mailStamp[i];
      node->mailSameTime[i] = from->mailSameTime[i];
      std::memcpy(node->conditionText[i], from->conditionText[i], sizeof node->conditionText[i]);
    }
    if (!keepAlert) std::memcpy(node->alertIds, from->alertIds, sizeof node->alertIds);
  }
  releaseThread(live);
  if (live->firingThreads <= 0 && live->stateList) {
    // The count can fall to -1 when the document was removed and inserted anew with a count of 0
    // while the thread ran.
    live->firingThreads = 0;
    live->stateList->level = 0;
    if (from) live->stateList->lastLevel = from->lastLevel;
  }
  HV_GUARD_END
}
