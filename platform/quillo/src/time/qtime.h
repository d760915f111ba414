// time: TIMEDATE arithmetic, conversion to and from unix and local calendar time, the text forms and the
// international settings block. The C time calls are thin wrappers over these; other units (store, formula
// engine) use them directly, and the functions are exported so that the tests can reach them.
#pragma once
#include <quillo/qstatus.h>
#include <quillo/qtypes.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/private.h"

namespace quillo::time {

inline constexpr uint32_t kNoTime = 0xFFFFFFFFu;
inline constexpr uint32_t kTicksPerDay = 8640000u;
inline constexpr uint32_t kDay1970 = 719163u;
inline constexpr uint32_t kMaxDay = 0x00FFFFFFu;
inline constexpr uint32_t kDayMask = 0x00FFFFFFu;
inline constexpr uint32_t kZoneMask = 0x7F000000u;
inline constexpr uint32_t kDstBit = 0x80000000u;

enum class Kind { None, Dated, DateOnly, TimeOnly };

// Local calendar fields. month 1-12, weekday 0 = Sunday.
struct Fields {
  int year = 0, month = 0, day = 0, weekday = 0;
  int hour = 0, minute = 0, second = 0, hundredth = 0;
  bool dst = false;
  int offsetEast = 0;  // output only: minutes east of UTC in effect
};

// Day number (1 = 1 January of year 1) of a proleptic Gregorian date, and back.
QUILLO_PRIVATE int64_t dayFromCivil(int64_t year, int month, int day);
QUILLO_PRIVATE void civilFromDay(int64_t dayNumber, int& year, int& month, int& day);
QUILLO_PRIVATE int daysInMonth(int year, int month);

inline uint32_t dayOf(const TIMEDATE& t) {
  return t.hi & kDayMask;
}
// Applies the carry rule: whole days held in `lo` move into the day number.
QUILLO_PRIVATE TIMEDATE normalise(TIMEDATE t);
QUILLO_PRIVATE Kind kindOf(const TIMEDATE& t);  // of a normalised value

// Tells the C library of a changed TZ (at once) or zone file (within kZoneFileLook); the local-time
// functions here call it before they convert.
inline constexpr int64_t kZoneFileLook = 1000;  // milliseconds
QUILLO_PRIVATE void refreshZone();
// The process's standard-time zone (minutes west of UTC) and whether DST is in effect at a unix time.
QUILLO_PRIVATE int processZoneMinutes();
QUILLO_PRIVATE bool dstAt(int64_t unixSeconds);
// Zone and DST bits of the process as they stand now.
QUILLO_PRIVATE uint32_t processZoneBits();
QUILLO_PRIVATE uint32_t zoneBits(int zoneMinutesWest, bool dst);
// Zone (minutes west) and DST flag recorded in a value.
QUILLO_PRIVATE int zoneMinutesOf(const TIMEDATE& t);
inline bool dstOf(const TIMEDATE& t) {
  return (t.hi & kDstBit) != 0;
}

// Unix time (seconds and hundredths) <-> dated value. The day number is clamped to the representable range.
QUILLO_PRIVATE TIMEDATE fromUnix(int64_t seconds, uint32_t hundredths = 0);
QUILLO_PRIVATE int64_t unixSeconds(const TIMEDATE& dated);
// Now: the real-time clock plus $QUILLO_CLOCK_OFFSET seconds; zone/DST bits of the process.
QUILLO_PRIVATE TIMEDATE now();

// Local fields of a dated value (false for other kinds).
QUILLO_PRIVATE bool toLocal(const TIMEDATE& dated, Fields& out);
// The dated value of a local wall-clock time (DST rules of that date); false when out of range.
QUILLO_PRIVATE bool fromLocal(const Fields& local, TIMEDATE& out);

// Compare by the platform's order: -1, 0, 1.
QUILLO_PRIVATE int compare(const TIMEDATE& a, const TIMEDATE& b);
// a - b in hundredths, with the same kind rules as compare.
QUILLO_PRIVATE int64_t diffHundredths(const TIMEDATE& a, const TIMEDATE& b);
// Exact durations (hundredths) then calendar months/years in local time; status 1038 when out of range.
QUILLO_PRIVATE QSTATUS shift(TIMEDATE& t, int64_t hundredths, int32_t months, int32_t years);
QUILLO_PRIVATE TIMEDATE special(uint16_t code);

// The settings block: defaults, and the one built from the process's settings file.
QUILLO_PRIVATE QINTL intlDefaults();
QUILLO_PRIVATE QINTL intlFromSettings();

// Text forms. A null intl means the process's settings, a null format {0, 1, 0, 2}.
QUILLO_PRIVATE std::string toText(const TIMEDATE& t, const QINTL* intl = nullptr,
                                  const QTFMT* format = nullptr);
// Parses a time text. `consumed` receives the bytes used (date/time and the blanks around it); 0 on 1036.
QUILLO_PRIVATE QSTATUS parse(std::string_view text, TIMEDATE& out, size_t* consumed = nullptr,
                             const QINTL* intl = nullptr);

}  // namespace quillo::time
