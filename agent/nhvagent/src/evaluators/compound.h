// The Compound trigger: two conditions of other kinds, each evaluated through a temporary trigger record by
// its kind's evaluator, one of them possibly walked over the names its wildcard matches; and the full-path
// builders of the condition records with a location.
#pragma once
#include <quillo/ocppq801.h>

#include <cstdint>

#include "hvnrt/hvtrigger.h"
#include "plugins.h"

// The Compound entry of the evaluation dispatch (processCompound).
void EvaluateCompoundTrigger(const EvalCall& call);
// Nonzero when condition index (0 or 1) is true. cycleFlag: 1 in the monitor cycle, 0 when a firing thread
// evaluates again; walking: 1 when a wildcard walk has put the name to check into the condition record.
int EvaluateCompoundCondition(trigger_info* trigger, int index, int thread, int cycleFlag, int walking,
                              OQQuilloSession* session, const char* slotDatabase);
// 1 when the condition must be expanded by a walk.
int CompoundConditionIsWildcard(const trigger_info* trigger, int index);
void ExpandCompoundCondition(const EvalCall& call);
// One name of a walk over the wildcard condition (trigger->conditionIndex): the name is in the condition
// record and currentState is the name's state. Evaluates the condition and fires when it is true and the
// other condition (otherResult) was true as well; the state is maintained after.
void CompoundWalkInstance(trigger_info* trigger, int thread, const char* slotDatabase,
                          OQQuilloSession& session);
// Fills the fullPath (and for the File kind the filePath) of a condition with a location.
void BuildConditionPath(std::int32_t kind, TRIGGER_CONDITION* condition);
