// Evaluation: the per-cycle work of a monitor thread, whether a trigger is due, the processing routine of
// each kind with the agent's own Application and User evaluators, the fire decision and the state
// maintenance that sends the cleared notification.
#pragma once
#include <quillo/ocppq801.h>

#include <cstdint>
#include <string>

#include "hvnrt/hvtrigger.h"

int RunCycle(int thread, OQQuilloSession& session);
// 0 when the task must stop; 9 not due; else trueThisCycle of the current state (0 without one).
std::int16_t EvaluateTrigger(trigger_info* trigger, int thread, const char* slotDatabase,
                             trigger_info** sharedList, int mayShare, OQQuilloSession& session);
bool IsTriggerDue(const trigger_info* trigger);
bool IsInTimeWindow(const TIMEDATE& begin, const TIMEDATE& end);
bool IsTodaySelected(const char* days);
// 1 when taken as firing.
int TriggerFired(trigger_info* trigger, int thread, const char* slotDatabase);
void MaintainTriggerState(trigger_info* trigger, const char* slotDatabase, int thread,
                          OQQuilloSession& session);
void TraverseStatistics(trigger_info* trigger, int thread, const char* slotDatabase,
                        OQQuilloSession& session);
int CountApplicationInstances(trigger_info* trigger);
int RunUserProgram(trigger_info* trigger, int mode, int wait);
int CanShareLogScan(trigger_info* trigger, int thread, int mayShare, trigger_info* listHead);
// The kind's name in log lines and thread titles; empty for an unknown kind.
std::string GetKindName(std::int32_t kind);
// A Replication Integrity trigger, or a Compound with such a condition; the same for Document Timeout.
bool IsReplicationIntegritySort(const trigger_info* trigger);
bool IsDocumentTimeoutSort(const trigger_info* trigger);
// Sets the agent's own evaluators (Application, User) where none is registered.
void RegisterOwnEvaluators();
