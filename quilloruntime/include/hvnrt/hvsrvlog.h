// The monitor's lines in the server log, one kind per number.
#pragma once
#include <cstdint>

#include "hvnrt/export.h"

// One monitor line of the given kind in the server log.
HVNRT_C void LogQsfMessage(int kind, const char* text1, const char* text2, std::uint32_t status);
