// Platform time stamps: from text, from seconds since the epoch, from minutes after midnight today; windows
// of time that may run across midnight.
#pragma once
#include <quillo/nquillo.h>

#include <cstdint>

#include "hvnrt/export.h"

// 1 when moment lies in the window start..end (both included); a window whose start is later than its end
// runs across midnight.
HVNRT_C int CompareTimes(TIMEDATE start, TIMEDATE end, TIMEDATE moment);
// Today's date at minutes after midnight, as text into out (at least 81 bytes); returns out.
HVNRT_C char* CreateTimeStringFromMinutes(int minutes, char* out);
HVNRT_C QSTATUS ConvertStringToQuilloTime(const char* text, TIMEDATE* out);
HVNRT_C void ConvertTimeTToQuilloTime(const std::int64_t* seconds, TIMEDATE* out);
// Whether now lies in today's window start..end, and the seconds from now to its end.
HVNRT_C int IdleTime(const char* start, const char* end, std::int32_t* seconds);
