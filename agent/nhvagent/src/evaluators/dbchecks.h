// The single-figure database triggers: White Space (free share of the file), Document Count and Database
// Activity (uses, reads or writes of a day, week or month).
#pragma once
#include <quillo/nquillo.h>

#include <cstdint>

#include "hvnrt/hvtrigger.h"

// 1 when the condition holds, else 0.
int CheckWhiteSpace(trigger_info* trigger);
int CheckDocumentCount(trigger_info* trigger);
int CheckDatabaseActivity(trigger_info* trigger, int thread);
QSTATUS CountAddIDUnique(void* table, const QSEARCHMATCH* match, const void* summary);

// The platform's space figures of an open database, 64 bits wide (replaceable by tests).
using SpaceUsageCall = QSTATUS (*)(QDBHANDLE db, std::uint64_t* allocated, std::uint64_t* freeBytes);
SpaceUsageCall& spaceUsageCall();
