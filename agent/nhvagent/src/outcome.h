// The outcome of an evaluation, below every evaluator: the fire decision of a true instance, the upkeep of
// its state (the cleared notification of a state that was firing), and the kind names of log lines. The
// firing threads and the notification are the engine's, reached through agentServices().
#pragma once
#include <quillo/ocppq801.h>

#include <cstdint>
#include <string>

#include "hvnrt/hvtrigger.h"

// 1 when taken as firing.
int TriggerFired(trigger_info* trigger, int thread, const char* slotDatabase);
void MaintainTriggerState(trigger_info* trigger, const char* slotDatabase, int thread,
                          OQQuilloSession& session);
// 1 when count reached the trigger's "Max Fires" (-1: no limit).
int MaxFiresReached(const trigger_info* trigger, std::int32_t count);
// The kind's name in log lines and thread titles; empty for an unknown kind.
std::string GetKindName(std::int32_t kind);
// A Replication Integrity trigger, or a Compound with such a condition; the same for Document Timeout.
bool IsReplicationIntegritySort(const trigger_info* trigger);
bool IsDocumentTimeoutSort(const trigger_info* trigger);
