// The Document Timeout trigger: documents not changed within a time (or changed within it), each followed
// across evaluations in the trigger's note-id map and reported at escalation levels 1 to 3.
#pragma once
#include <quillo/nquillo.h>

#include <string>

#include "hvnrt/hvtrigger.h"

// 1 when at least one document was reported at some level. mayShare: 1 in the monitor cycle (the reported
// documents climb a level), 0 when a firing thread evaluates again (they are only marked).
int CheckDocumentTimeouts(trigger_info* trigger, int thread, int mayShare);
// The selection formula's text of the item test; empty without fieldname. False (logged) when the item
// name is not a plain item name.
bool DocumentTimeoutFormula(const trigger_info* trigger, std::string& text);
// Now moved back by count minutes, hours or days (any other units text).
void GetTimeoutCutoff(TIMEDATE* out, std::int32_t count, const char* units);
