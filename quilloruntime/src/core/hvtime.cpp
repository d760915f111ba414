// Platform time stamps and windows of time.
#include "hvnrt/hvtime.h"

#include <cstdint>
#include <cstring>
#include <ctime>
#include <string>

#include "hvnrt/hvquillo.h"
#include "hvrt/hvunit.h"

// Both ends belong to the window. A start later than the end is taken as a window across midnight,
// where passing either bound is enough: for 22:00 to 06:00, 23:00 and 05:00 give 1 and 12:00 gives
// 0.
HVNRT_C int CompareTimes(TIMEDATE start, TIMEDATE end, TIMEDATE moment) {
  HV_GUARD_BEGIN
  if (qcTimeCompare(&start, &end) > 0)
    return qcTimeCompare(&moment, &start) >= 0 || qcTimeCompare(&moment, &end) <= 0 ? 1 : 0;
  return qcTimeCompare(&moment, &start) >= 0 && qcTimeCompare(&moment, &end) <= 0 ? 1 : 0;
  HV_GUARD_END
}

// Counts the minutes from the start of the current day and writes the resulting time as text. out
// needs room for 81 bytes and is also the return value, null included.
HVNRT_C char* CreateTimeStringFromMinutes(int minutes, char* out) {
  HV_GUARD_BEGIN
  if (!out) return out;
  TIMEDATE now{}, at{};
  qcTimeNow(&now);
  std::uint32_t day = qcTimeDatePart(&now);
  // The time part is in hundredths of a second, 6,000 to the minute: 90 minutes give 540,000.
  qcTimeFromParts(day, static_cast<std::uint32_t>(minutes) * 6000u, &at);
  qcTimeDateConvert(&at, 1);
  std::uint16_t len = 0;
  out[0] = 0;
  hvConvertTIMEDATEToText(nullptr, nullptr, &at, out, 81, &len);
  // The clamp to 80 keeps the terminator inside the 81 bytes whatever length was reported.
  out[std::min<std::uint16_t>(len, 80)] = 0;
  return out;
  HV_GUARD_END
}

HVNRT_C QSTATUS ConvertStringToQuilloTime(const char* text, TIMEDATE* out) {
  HV_GUARD_BEGIN
  char* p = const_cast<char*>(text ? text : "");
  return hvConvertTextToTIMEDATE(nullptr, nullptr, &p, static_cast<std::uint16_t>(std::strlen(p)), out);
  HV_GUARD_END
}

// Null arguments or a failed conversion leave *out as it was, and the caller is not told.
HVNRT_C void ConvertTimeTToQuilloTime(const std::int64_t* seconds, TIMEDATE* out) {
  HV_GUARD_BEGIN
  if (!seconds || !out) return;
  std::time_t t = static_cast<std::time_t>(*seconds);
  std::tm local{};
  if (!localtime_r(&t, &local)) return;
  QTIME q{};
  // struct tm counts years from 1900 and months from 0, so March 2024 arrives as 124 and 2 and
  // becomes 2024 and 3.
  q.year = local.tm_year + 1900;
  q.month = local.tm_mon + 1;
  q.day = local.tm_mday;
  q.weekday = local.tm_wday;
  q.hour = local.tm_hour;
  q.minute = local.tm_min;
  q.second = local.tm_sec;
  q.hundredth = 0;
  // tm_isdst is negative when it is unknown, which counts as no daylight saving time.
  q.dst = local.tm_isdst > 0 ? 1 : 0;
  q.zone = qcTimeZoneGet(nullptr);
  if (qcTimeFieldsToTimeDate(&q) == 0) *out = q.td;
  HV_GUARD_END
}

// Returns 1 when the current time lies in today's window from start to end. 0 means outside it,
// but also a missing or unreadable bound. *seconds is written only once both bounds have been
// parsed, and then even when the answer is 0.
HVNRT_C int IdleTime(const char* start, const char* end, std::int32_t* seconds) {
  HV_GUARD_BEGIN
  TIMEDATE now{};
  qcTimeNow(&now);
  char text[81] = {};
  std::uint16_t len = 0;
  hvConvertTIMEDATEToText(nullptr, nullptr, &now, text, sizeof text, &len);
  std::string today(text);
  std::size_t blank = today.find(' ');
  // Keeps the date with its blank, so that "03/05/2024 10:15:00" plus a start of "08:00" gives
  // "03/05/2024 08:00". Without a blank the bounds are parsed as they stand.
  today = blank == std::string::npos ? std::string() : today.substr(0, blank + 1);
  if (!start || !*start || !end || !*end) return 0;
  TIMEDATE from{}, to{};
  if (ConvertStringToQuilloTime((today + start).c_str(), &from)) return 0;
  if (ConvertStringToQuilloTime((today + end).c_str(), &to)) return 0;
  if (seconds) *seconds = qcTimeDiff(&to, &now);
  return CompareTimes(from, to, now);
  HV_GUARD_END
}
