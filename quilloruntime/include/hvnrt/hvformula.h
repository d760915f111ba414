// Formulas run once on a document for their effect.
#pragma once
#include <quillo/nquillo.h>

#include <cstdint>

#include "hvnrt/export.h"

// Runs a formula once on a document for its effect; 0 or the error number.
HVNRT_C std::int16_t RunFormula(const char* formula, QNOTEHANDLE note);
// Turns every '*' of a text into '"'.
HVNRT_C void ReplaceStarsWithQuotes(char* text);
