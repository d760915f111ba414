// The Compound trigger and the full-path builders.
#include "evaluators/compound.h"

#include <cstring>
#include <set>
#include <string>

#include "agent.h"
#include "evaluators/statcheck.h"
#include "evalutil.h"
#include "hvnrt/hvlib.h"
#include "hvnrt/hvquillo.h"
#include "hvnrt/hvtrigstate.h"
#include "hvrt/hvfunc.h"
#include "hvrt/hvunit.h"
#include "os/text.h"
#include "outcome.h"
#include "params.h"

namespace {
using Place = ConditionPlace;

bool startsWith(std::string_view text, std::string_view prefix, bool exactCase) {
  if (text.size() < prefix.size()) return false;
  return exactCase ? text.substr(0, prefix.size()) == prefix
                   : os::text::iequal(text.substr(0, prefix.size()), prefix);
}

// A File directory resolved below the data directory, ending with a separator.
std::string resolvedDirectory(const char* directory) {
  char path[HV_LINKPATH_MAX] = "";
  os::text::copyTo(path, textOf(directory));
  const std::string data = agentSettings()->dataDirectory;
  // When DetermineLinkPath succeeds, the path it left in the buffer is used. Otherwise an absolute
  // directory is kept and a relative one is put below the data directory: "jobs" with data
  // directory "/srv/data" gives "/srv/data/jobs/".
  if (DetermineLinkPath(path, data.c_str())) return path;
  std::string out =
      directory && directory[0] == '/' ? std::string(directory) : data + "/" + textOf(directory).data();
  if (out.empty() || out.back() != '/') out += '/';
  return out;
}

// Index 0 is the first condition and any other value the second. The record can be null, so
// callers test it before use.
TRIGGER_CONDITION* conditionRecord(trigger_info* t, int index) {
  const COMPOUND_TRIGGER_INFO& c = t->condition.compound;
  return index == 0 ? c.condition1 : c.condition2;
}

std::int32_t conditionKind(const trigger_info* t, int index) {
  const COMPOUND_TRIGGER_INFO& c = t->condition.compound;
  return index == 0 ? c.conditionType1 : c.conditionType2;
}

// Only logs: whether evaluation goes on after the message is up to the caller.
void compoundError(const trigger_info* t, const char* what) {
  logAgent(formatText("Halvern Monitor : ERROR - Compound Trigger %s, %s", t->basic.Description, what));
}

void showEvaluating(const trigger_info* t) {
  if (agentSettings()->displayTriggerProcessing)
    LogQsfMessage(8, GetKindName(t->basic.kind).c_str(), t->basic.Description, 0);
}

// The two ranges rely on the order of the kind constants, so a kind added between their ends is
// taken as having a location too.
bool hasLocation(std::int32_t kind) {
  return kind == FILE_TRIGGER || kind == STATISTIC_TRIGGER ||
         (kind >= WHITESPACE_TRIGGER && kind <= ACLHISTORY_TRIGGER) ||
         (kind >= AVAILABILITY_TRIGGER && kind <= REPREADINESS_TRIGGER);
}

// For the other kinds the temporary record's currentState stays null. An evaluator that needs a
// state must have its kind listed here: CheckACLHistory, for one, returns 0 without one.
bool usesState(std::int32_t kind) {
  return kind == DATABASE_TRIGGER || kind == STATISTIC_TRIGGER || kind == DOCTIMEOUT_TRIGGER ||
         kind == DBACTIVITY_TRIGGER || kind == ACLHISTORY_TRIGGER || kind == REPINTEGRITY_TRIGGER ||
         kind == REPREADINESS_TRIGGER;
}

// The walk over the statistics a Compound's wildcard Statistic condition matches.
void walkStatistics(const EvalCall& call) {
  trigger_info* t = call.trigger;
  TRIGGER_CONDITION* cond = conditionRecord(t, t->conditionIndex);
  // Each matching name is evaluated against a state of its own, made current first because
  // CompoundWalkInstance works on t->currentState. The name goes into the Compound's own condition
  // record, from which EvaluateCompoundCondition copies it.
  for (const std::string& name : MatchingStatisticNames(cond->statistic.StatName)) {
    if (agentShouldStop()) return;
    trigState* st = InsertTriggerStateInfo(name.c_str(), &t->stateList);
    if (!st) return;
    t->currentState = st;
    os::text::copyTo(cond->statistic.currentName, name);
    CompoundWalkInstance(t, call.thread, call.slotDatabase, *call.session);
  }
}
}  // namespace

void BuildConditionPath(std::int32_t kind, TRIGGER_CONDITION* condition) {
  HV_GUARD_BEGIN
  if (!condition) return;
  Place p = ConditionPlaceOf(kind, *condition);
  if (!p.fullPath) return;
  const bool file = kind == FILE_TRIGGER;
  if (os::text::iequal(p.fullPath, p.name)) return;
  // A path that already begins with the directory is kept, so repeated calls do not put the
  // directory in front twice. Otherwise directory "mail" and name "x" give "mail\x", or "mail/x"
  // for a File condition, where the comparison also respects case.
  if (!startsWith(p.fullPath, p.directory, file)) {
    std::string path = p.directory;
    const char separator = file ? '/' : '\\';
    if (!path.empty() && path.back() != '\\' && path.back() != '/') path += separator;
    path += p.name;
    os::text::copyTo(p.fullPath, 256, path);
  }
  // An empty directory counts as a prefix of everything, so the path may still be empty here; the
  // name alone then serves.
  if (!p.fullPath[0]) os::text::copyTo(p.fullPath, 256, textOf(p.name));
  // A File condition has two paths: fullPath with the directory as configured, and filePath with
  // the directory resolved on disk.
  if (file) os::text::copyTo(condition->file.filePath, resolvedDirectory(p.directory) + p.name);
  HV_GUARD_END
}

// Tells whether the condition stands for several names and needs a walk, through a wildcard in its
// name or a search of subdirectories. A missing record and the kinds not listed give 0.
int CompoundConditionIsWildcard(const trigger_info* t, int index) {
  TRIGGER_CONDITION* c = conditionRecord(const_cast<trigger_info*>(t), index);
  if (!c) return 0;
  const std::int32_t kind = conditionKind(t, index);
  switch (kind) {
    case FILE_TRIGGER:
      return FileNameHasWildCard(c->file.FileName) || c->file.SubDirectorySearch ? 1 : 0;
    case STATISTIC_TRIGGER:
      return std::strchr(c->statistic.StatName, '*') ? 1 : 0;
    case WHITESPACE_TRIGGER:
    case DOCCOUNT_TRIGGER:
    case DOCTIMEOUT_TRIGGER:
    case DBACTIVITY_TRIGGER:
    case ACLHISTORY_TRIGGER:
    case REPINTEGRITY_TRIGGER:
    case REPREADINESS_TRIGGER: {
      Place p = ConditionPlaceOf(kind, *c);
      return std::strchr(p.name, '*') || *p.subDirectories ? 1 : 0;
    }
    case AVAILABILITY_TRIGGER: {
      Place p = ConditionPlaceOf(kind, *c);
      // An Availability condition can be walked only with Type 1; with another Type it is
      // evaluated as a single one even if its name holds an asterisk.
      return (std::strchr(p.name, '*') || *p.subDirectories) && c->availability.Type == 1 ? 1 : 0;
    }
    default:
      return 0;
  }
}

// Evaluates one condition by dressing it up as a trigger of its own kind and calling that kind's
// registered evaluator. Returns 1 or 0, and 0 as well when the condition is missing or its kind
// cannot be evaluated. With walking set, the walk has already filled in the current name or path,
// so it is not rebuilt here.
int EvaluateCompoundCondition(trigger_info* t, int index, int thread, int cycleFlag, int walking,
                              OQQuilloSession* session, const char* slotDatabase) {
  HV_GUARD_BEGIN
  TRIGGER_CONDITION* own = conditionRecord(t, index);
  if (!own) return 0;
  const std::int32_t kind = conditionKind(t, index);
  // The kind indexes the evaluator table below, so values outside it, such as -1 for an unset
  // type, must be turned away first. A Compound inside a Compound is refused too.
  if (kind < 0 || kind >= HV_TRIGGER_KINDS || kind == COMPOUND_TRIGGER) return 0;
  // The temporary record: only what the evaluators of the conditions read.
  auto tmp = std::make_unique<trigger_info>();
  std::memset(tmp.get(), 0, sizeof(trigger_info));
  tmp->basic = t->basic;
  tmp->monitor = t->monitor;
  tmp->noteId = t->noteId;  // a User condition's program was run for the trigger's note
  std::memcpy(&tmp->condition, own, sizeof(TRIGGER_CONDITION));
  tmp->conditionIndex = index;
  // The state is shared, not copied: what the evaluator changes in it is changed in the Compound's
  // state at once.
  if (usesState(kind)) tmp->currentState = t->currentState;
  if (kind == DOCTIMEOUT_TRIGGER || kind == REPINTEGRITY_TRIGGER || kind == REPREADINESS_TRIGGER)
    tmp->action.MaxFires = t->action.MaxFires;
  if (kind == DATABASE_TRIGGER || kind == STATISTIC_TRIGGER) tmp->compoundFlag = 1;
  os::text::copyTo(tmp->slotDatabase, textOf(slotDatabase));
  if (kind == DATABASE_TRIGGER) {
    // The message does not end the evaluation; the name is then used as it stands.
    if (std::strchr(own->database.dbname, '*')) compoundError(t, "wildcard not allowed");
    t->sharedNext = tmp->sharedNext = nullptr;
    os::text::copyTo(own->database.currentDatabase, own->database.dbname);
    os::text::copyTo(tmp->condition.database.currentDatabase, own->database.dbname);
  } else if (kind == STATISTIC_TRIGGER) {
    if (!walking) {
      if (std::strchr(own->statistic.StatName, '*')) compoundError(t, "wildcard not allowed");
      os::text::copyTo(tmp->condition.statistic.currentName, own->statistic.StatName);
    }
  } else if (!walking && hasLocation(kind)) {
    Place p = ConditionPlaceOf(kind, tmp->condition);
    if (std::strchr(p.name, '*')) compoundError(t, "wildcard not allowed");
    BuildConditionPath(kind, &tmp->condition);
    os::text::copyTo(ConditionPlaceOf(kind, *own).fullPath, 256, textOf(p.fullPath));
  }
  int result = 0;
  TriggerEvaluator fn = evaluatorTable().evaluate[kind];
  if (fn) {
    EvalCall call{tmp.get(), thread, slotDatabase, nullptr, cycleFlag, session};
    const int r = fn(call);
    // For these two kinds the result is read from the state and not from the return value. Callers
    // therefore have to clear trueThisCycle before each evaluation.
    if (kind == DATABASE_TRIGGER || kind == STATISTIC_TRIGGER)
      result = t->currentState ? t->currentState->trueThisCycle : 0;
    else
      result = r == kEvalTrue ? 1 : 0;
  } else {
    // Without an evaluator the condition counts as false, so the Compound does not fire.
    logAgent(
        formatText("Halvern Monitor : %s condition of trigger %s not evaluated: its evaluator is not part of "
                   "this agent.",
                   GetKindName(kind).c_str(), t->basic.Description));
  }
  // What the evaluator found goes back to the Compound's record, where the actions read it.
  std::memcpy(own, &tmp->condition, sizeof(TRIGGER_CONDITION));
  return result;
  HV_GUARD_END
}

// One step of a walk: evaluates the wildcard condition for the name whose state is current, then
// fires or maintains that state alone. The caller must have set currentState, conditionIndex and
// otherResult.
void CompoundWalkInstance(trigger_info* t, int thread, const char* slotDatabase, OQQuilloSession& session) {
  HV_GUARD_BEGIN
  trigState* st = t->currentState;
  // A state whose level is not 0 is left untouched unless it is marked for reevaluation.
  if (!st || (st->level != 0 && !st->reevaluate)) return;
  st->trueThisCycle = 0;
  const int index = t->conditionIndex == 1 ? 1 : 0;
  // A name fires only when the other condition holds too: the Compound is true when both are.
  int r = EvaluateCompoundCondition(t, index, thread, 1, 1, &session, slotDatabase);
  // The condition is evaluated even when the other one failed, and its result is dropped only
  // afterwards, so what its evaluator records in the state is kept up to date.
  if (!t->otherResult) r = 0;
  st->trueThisCycle = r ? 1 : 0;
  if (r) TriggerFired(t, thread, slotDatabase);
  MaintainTriggerState(t, slotDatabase, thread, session);
  HV_GUARD_END
}

void ExpandCompoundCondition(const EvalCall& call) {
  HV_GUARD_BEGIN
  trigger_info* t = call.trigger;
  const int index = t->conditionIndex == 1 ? 1 : 0;
  const std::int32_t kind = conditionKind(t, index);
  TRIGGER_CONDITION* c = conditionRecord(t, index);
  // These kinds have no name that could be expanded.
  if (!c || kind == USER_TRIGGER || kind == COMPOUND_TRIGGER) return;
  if (kind == STATISTIC_TRIGGER) {
    walkStatistics(call);
    return;
  }
  Place p = ConditionPlaceOf(kind, *c);
  if (!p.name) return;
  auto expand = evaluatorTable().expandWildcard;
  if (!expand) {
    logAgent(
        formatText("Halvern Monitor : %s trigger %s not evaluated: the wildcard expansion is not part of "
                   "this agent.",
                   GetKindName(t->basic.kind).c_str(), t->basic.Description));
    return;
  }
  // Files are searched on disk and need the resolved directory; the other kinds pass theirs on as
  // configured.
  if (kind == FILE_TRIGGER) {
    const std::string directory = resolvedDirectory(p.directory);
    expand(call, directory.c_str(), p.name, *p.subDirectories);
  } else {
    expand(call, p.directory, p.name, *p.subDirectories);
  }
  HV_GUARD_END
}

// Takes one of two ways: with two plain conditions both are evaluated here against the first
// state, and with one wildcard the plain condition is evaluated once and the other is walked name
// by name. A trigger without a state is not evaluated.
void EvaluateCompoundTrigger(const EvalCall& call) {
  HV_GUARD_BEGIN
  if (agentShouldStop()) return;
  trigger_info* t = call.trigger;
  t->currentState = t->stateList;
  trigState* st = t->currentState;
  if (!st) return;
  st->trueThisCycle = 0;
  if (st->level != 0 && !st->reevaluate) return;
  const COMPOUND_TRIGGER_INFO& c = t->condition.compound;
  if (c.conditionType1 == -1 || c.conditionType2 == -1) {
    compoundError(t, "condition type required");
    return;
  }
  if (!c.condition1 || !c.condition2) {
    compoundError(t, "condition required");
    return;
  }
  const int wild0 = CompoundConditionIsWildcard(t, 0), wild1 = CompoundConditionIsWildcard(t, 1);
  // A walk carries the names of a single condition, the one conditionIndex points to, so two
  // wildcards cannot be combined.
  if (wild0 && wild1) {
    compoundError(t, "wildcard not allowed");
    return;
  }
  if (!wild0 && !wild1) {
    showEvaluating(t);
    const int first =
        EvaluateCompoundCondition(t, 0, call.thread, call.mayShare, 0, call.session, call.slotDatabase);
    // The first condition may have left 1 here. A Statistic or Database condition that comes
    // second would then read that 1 as its own result.
    st->trueThisCycle = 0;
    const int second =
        EvaluateCompoundCondition(t, 1, call.thread, call.mayShare, 0, call.session, call.slotDatabase);
    // Both conditions have been evaluated by now, even if the first was false, so neither
    // evaluator misses a cycle.
    const bool both = first && second;
    st->trueThisCycle = both ? 1 : 0;
    // When a Compound with a Replication Integrity condition is not true, its level goes back to
    // 0, so the level test above does not hold it back in the next cycle.
    if (both)
      TriggerFired(t, call.thread, call.slotDatabase);
    else if (c.conditionType1 == REPINTEGRITY_TRIGGER || c.conditionType2 == REPINTEGRITY_TRIGGER)
      st->level = 0;
    // Called for a false result as well, since this is where the cleared notification is sent.
    MaintainTriggerState(t, call.slotDatabase, call.thread, *call.session);
    return;
  }
  const int other = wild0 ? 1 : 0;
  // The plain condition is evaluated once, before the walk, and each step of the walk reads the
  // result from otherResult.
  t->otherResult = static_cast<std::int16_t>(
      EvaluateCompoundCondition(t, other, call.thread, call.mayShare, 0, call.session, call.slotDatabase)
          ? 1
          : 0);
  // Points the walk at the wildcard condition: if only the second has one, other is 0 and
  // conditionIndex becomes 1.
  t->conditionIndex = wild0 ? 0 : 1;
  showEvaluating(t);
  ExpandCompoundCondition(call);
  HV_GUARD_END
}
