// Firing threads: a trigger instance found true escalates on a thread of its own through up to three levels,
// on a private copy of its record, and writes its counters back into the live state when it ends.
#pragma once
#include <quillo/ocppq801.h>

#include <cstdint>
#include <string>

#include "hvnrt/hvtrigger.h"

#define NHVAGENT_EXPORT __attribute__((visibility("default")))

void StartFiringThread(trigger_info* trigger, int thread, const char* slotDatabase, int level);
// The thread procedure, exported by the agent under this name; started only through HVCreateQuilloThread.
extern "C" NHVAGENT_EXPORT void* TriggerFiring(OQQuilloSession& session, void* params, const int& stop);
// 0 run another pass; 1 end (written back or stop); 9 end and write back; 10 the same without alert ids.
int RunEscalationPass(trigger_info* copy, int thread, int* cont, const char* slotDatabase,
                      std::int16_t* fires, OQQuilloSession& session);
// 1 cleared, 9 not due, 0 otherwise.
int ReevaluateTrigger(trigger_info* copy, int thread, int* cont, const char* slotDatabase,
                      std::int16_t* fires, int escalate, int sendFailure, OQQuilloSession& session);
void SendOutcomeMessage(int outcome, trigger_info* trigger, const char* slotDatabase,
                        OQQuilloSession& session);
int ShouldStopFiring(trigger_info* copy, int thread, int reset, int* cont);
void WriteBackState(trigger_info* copy, int thread, std::int16_t fires, int keepAlert);
void EndFiringThread(trigger_info* copy);
