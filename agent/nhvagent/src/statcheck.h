// The Statistic trigger: the server's statistics of a facility and name compared as numbers or texts, or as
// a percentage of a base statistic.
#pragma once
#include <string>

#include "hvnrt/hvtrigger.h"

// Fires (or, for a Compound condition, sets trueThisCycle) once per statistic that meets the condition;
// "does not contain" is judged over all of them.
void CheckStatistic(trigger_info* trigger, int thread, const char* slotDatabase);
// True when the text is a number; a number in exponent form is rewritten in plain notation.
bool IsStatNumber(std::string& text);
// The digit-group separators left out and the decimal separator made a point, for the numeric reading.
void NormalizeStatNumber(std::string& text);
