// The dispatch-table entries of the trigger kinds built here.
#include "evaluators/evaluators.h"

#include "evaluators/aclhistory.h"
#include "evaluators/compound.h"
#include "evaluators/dbchecks.h"
#include "evaluators/dbscan.h"
#include "evaluators/doctimeout.h"
#include "evaluators/filetrigger.h"
#include "evaluators/statcheck.h"
#include "evaluators/wildcard.h"
#include "plugins.h"

namespace {
// Adapts the trigger checks to the one call shape of the agent's dispatch table and enters them
// there. Checks that merely answer yes or no pass through truth, and the agent acts on the result.
// The database and statistic entries always answer kEvalFalse, whatever their check found.
// RegisterTriggerEvaluators must run before the table is used for these kinds.
int truth(int result) {
  return result ? kEvalTrue : kEvalFalse;
}

// The scan fires the trigger itself (a Compound condition only sets trueThisCycle).
int databaseEvaluator(const EvalCall& c) {
  // QuilloSearch serves every trigger linked through sharedNext, so a link left from a shared scan
  // would draw other triggers into this one.
  c.trigger->sharedNext = nullptr;
  QuilloSearch(c.trigger, c.thread);
  return kEvalFalse;
}

int fileEvaluator(const EvalCall& c) {
  // The result is taken before the reference moves. Storing first would compare the file with its
  // own current value.
  const int r = EvaluateFileTrigger(c.trigger);
  // A File trigger of its own moves its reference before it fires; a Compound's condition does not.
  if (r && c.trigger->basic.kind == FILE_TRIGGER && c.trigger->condition.file.ChangeFieldValue)
    StoreFileReference(c.trigger);
  return truth(r);
}

int statisticEvaluator(const EvalCall& c) {
  CheckStatistic(c.trigger, c.thread, c.slotDatabase);
  return kEvalFalse;
}

int whiteSpaceEvaluator(const EvalCall& c) {
  return truth(CheckWhiteSpace(c.trigger));
}

int docCountEvaluator(const EvalCall& c) {
  return truth(CheckDocumentCount(c.trigger));
}

int docTimeoutEvaluator(const EvalCall& c) {
  return truth(CheckDocumentTimeouts(c.trigger, c.thread, c.mayShare));
}

int activityEvaluator(const EvalCall& c) {
  return truth(CheckDatabaseActivity(c.trigger, c.thread));
}

int aclEvaluator(const EvalCall& c) {
  return truth(CheckACLHistory(c.trigger, c.thread));
}

void sharedScan(trigger_info* list, int thread, OQQuilloSession&) {
  QuilloSearch(list, thread);
}
}  // namespace

void RegisterTriggerEvaluators() {
  EvaluatorTable& table = evaluatorTable();
  const struct {
    int kind;
    TriggerEvaluator fn;
  } entries[] = {
      {DATABASE_TRIGGER, databaseEvaluator},   {FILE_TRIGGER, fileEvaluator},
      {STATISTIC_TRIGGER, statisticEvaluator}, {WHITESPACE_TRIGGER, whiteSpaceEvaluator},
      {DOCCOUNT_TRIGGER, docCountEvaluator},   {DOCTIMEOUT_TRIGGER, docTimeoutEvaluator},
      {DBACTIVITY_TRIGGER, activityEvaluator}, {ACLHISTORY_TRIGGER, aclEvaluator},
  };
  // Filled slots are left alone, so an evaluator registered earlier wins and a second call changes
  // nothing.
  for (const auto& e : entries)
    if (!table.evaluate[e.kind]) table.evaluate[e.kind] = e.fn;
  if (!table.sharedSearch) table.sharedSearch = sharedScan;
  if (!table.buildConditionPath) table.buildConditionPath = BuildConditionPath;
  if (!table.processCompound) table.processCompound = EvaluateCompoundTrigger;
  if (!table.expandWildcard) table.expandWildcard = ExpandWildcard;
}
