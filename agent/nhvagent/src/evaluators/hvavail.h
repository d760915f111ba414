// The Availability trigger: a database of this server opened over the network within the time-out, or a TCP
// port of this server answering and, for a mail probe, mail delivered and answered in time.
#pragma once
#include <quillo/ocppq801.h>

#include "hvnrt/hvtrigger.h"

// Nonzero when the service is not available: the database form (Type 1) or the TCP application form.
int EvaluateAvailabilityTrigger(trigger_info* trigger, OQQuilloSession* session);
// 1 when the database did not open, or opened only after more than Timeout seconds.
int CheckDatabaseAvailability(trigger_info* trigger);
// The port probe's code, the mail probe's status, 1 (no server document), or 0 when available.
int CheckServerAvailability(trigger_info* trigger, OQQuilloSession* session);
// Sets the Availability entry of the evaluation dispatch where none is registered.
void RegisterAvailabilityEvaluator();
