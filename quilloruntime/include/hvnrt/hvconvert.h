// Universal ids as text and back, and numbers in the platform's IEEE form.
#pragma once
#include <quillo/nquillo.h>

#include "hvnrt/export.h"

// "w0:w1:w2:w3" in decimal; out holds at least 44 bytes.
HVNRT_C void ConvertUNIDToText(QUNID unid, char* out);
// A text without four numbers gives the all-zero id.
HVNRT_C void ConvertTextToUNID(const char* text, QUNID* out);
HVNRT_C void ConvertDoubleToIEEE(const double* in, double* out);
HVNRT_C void ConvertIEEEToDouble(const double* in, double* out);
