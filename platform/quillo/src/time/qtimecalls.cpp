// time: the platform's C time calls over the time unit.
#include <quillo/nquillo.h>

#include <cstring>
#include <limits>

#include "time/qtime.h"

using namespace quillo::time;

namespace {
// Checks the pointers and ranges a C caller passes, then hands the work to the time unit, so
// little arithmetic is done here. A stored value is normalised before it is split, and its kind
// then decides which parts exist. A dated value holds its day and ticks in UTC; local days and
// fields come from toLocal, and local input goes back through fromLocal or, in
// qcTimeFieldsToTimeDate, through the caller's own zone. The calls write into memory the caller
// owns, and the conversions depend on the process's zone at the time of the call.
constexpr int64_t kTicksPerDay64 = kTicksPerDay;

int weekdayOfDay(int64_t dayNumber) {
  const int64_t w = (dayNumber - kDay1970 + 4) % 7;  // 1 January 1970 was a Thursday
  // The remainder is negative for days before the anchor, so it is lifted into 0..6 with 0 for
  // Sunday. Day 719158 gives (-5 + 4) % 7 = -1, which becomes 6, a Saturday.
  return int(w < 0 ? w + 7 : w);
}
}  // namespace

extern "C" {

QUILLO_API void qcTimeNow(TIMEDATE* td) {
  if (td) *td = now();
}

QUILLO_API int qcTimeCompare(const TIMEDATE* a, const TIMEDATE* b) {
  // A null pointer takes part in the order as the special "none" value, so two nulls compare like
  // two such values.
  const TIMEDATE none = special(QTIME_SPECIAL_NONE);
  return compare(a ? *a : none, b ? *b : none);
}

QUILLO_API int32_t qcTimeDiff(const TIMEDATE* a, const TIMEDATE* b) {
  // A null side gives the same 0 as two equal times, so a caller that must tell them apart has to
  // check first.
  if (!a || !b) return 0;
  const int64_t s = diffHundredths(*a, *b) / 100;  // truncates toward zero
  // The span of day numbers is far wider than 32-bit seconds, so the result stops at the limit
  // instead of wrapping. 36525 days are 3155760000 seconds and come back as 2147483647.
  if (s > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  if (s < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
  return int32_t(s);
}

QUILLO_API double qcTimeDiffFloat(const TIMEDATE* a, const TIMEDATE* b) {
  if (!a || !b) return 0.0;
  return double(diffHundredths(*a, *b)) / 100.0;
}

QUILLO_API QSTATUS qcTimeShift(TIMEDATE* td, int32_t seconds, int32_t minutes, int32_t hours, int32_t days,
                               int32_t months, int32_t years) {
  if (!td) return QERR_BAD_ARG;
  // Widening days first makes the whole sum 64-bit, which holds the largest inputs even after the
  // factor 100. The signs may differ: 1 day and -1 hour give 82800 seconds. Months and years are
  // passed on apart, as their length depends on the calendar.
  const int64_t secs = ((int64_t(days) * 24 + hours) * 60 + minutes) * 60 + seconds;
  return shift(*td, secs * 100, months, years);
}

QUILLO_API void qcTimeAddTicks(TIMEDATE* td, int32_t hundredths) {
  if (!td) return;
  if (shift(*td, hundredths, 0, 0) != NOERROR) {
    // Only a dated value can leave the range: it stops at the earliest or latest time.
    const uint32_t zone = td->hi & ~kDayMask;
    *td = special(hundredths < 0 ? QTIME_SPECIAL_EARLIEST : QTIME_SPECIAL_LATEST);
    // The assignment replaced the whole value, so the zone and DST bits saved before it are merged
    // back in.
    td->hi |= zone;
  }
}

QUILLO_API void qcTimeSetSpecial(TIMEDATE* td, uint16_t code) {
  // An unknown code leaves the caller's value as it was, and nothing reports it.
  if (!td || code > QTIME_SPECIAL_EARLIEST) return;
  *td = special(code);
}

// Gives the local calendar day of a dated value, where qcTimeDayNumber gives the stored UTC day.
// At 23:30 UTC in a zone one hour east the result is one higher than the stored day.
QUILLO_API uint32_t qcTimeDatePart(const TIMEDATE* td) {
  if (!td) return 0;
  const TIMEDATE t = normalise(*td);
  switch (kindOf(t)) {
    case Kind::DateOnly:
      return dayOf(t);
    case Kind::Dated: {
      Fields f;
      if (!toLocal(t, f)) return dayOf(t);
      return uint32_t(dayFromCivil(f.year, f.month, f.day));
    }
    default:
      // Values without a date give 0, which cannot be mistaken for a day because day numbers start
      // at 1.
      return 0;
  }
}

QUILLO_API uint32_t qcTimeDayNumber(const TIMEDATE* td) {
  return td ? dayOf(normalise(*td)) : 0;
}

QUILLO_API uint32_t qcTimeTicksPart(const TIMEDATE* td) {
  // kNoTime is also what a date-only value holds in its ticks, so a null pointer reads like a
  // value without a time.
  return td ? normalise(*td).lo : kNoTime;
}

QUILLO_API void qcTimeFromParts(uint32_t day, uint32_t ticks, TIMEDATE* td) {
  if (!td) return;
  td->lo = ticks;
  // The mask keeps a large day number out of the zone and DST bits above it. The ticks are stored
  // as given; a whole day or more in them is carried when a later call normalises the value.
  td->hi = (day & kDayMask) | processZoneBits();
}

QUILLO_API QSTATUS qcTimeDateConvert(TIMEDATE* td, uint16_t mode) {
  if (!td || mode > 1) return QERR_BAD_ARG;
  const TIMEDATE t = normalise(*td);
  // Without both a date and a time there is nothing to shift between zones, so such a value is
  // returned merely normalised.
  if (kindOf(t) != Kind::Dated) {
    *td = t;
    return NOERROR;
  }
  // Mode 0 stores the local wall clock in place of UTC and keeps the zone bits. Day 100 at 23:30
  // UTC, one hour east, becomes day 101 with 180000 ticks.
  if (mode == 0) {
    Fields f;
    if (!toLocal(t, f)) return QERR_TIME_VALUE;
    const int64_t day = dayFromCivil(f.year, f.month, f.day);
    // The local day can fall just outside the range at either end, for instance from day 1 to day
    // 0 west of UTC.
    if (day < 1 || day > int64_t(kMaxDay)) return QERR_TIME_VALUE;
    td->lo = uint32_t(((f.hour * 60 + f.minute) * 60 + f.second) * 100 + f.hundredth);
    td->hi = (t.hi & ~kDayMask) | uint32_t(day);
    return NOERROR;
  }
  // Mode 1 goes the other way: the stored day and ticks are read as a local wall clock. An hour is
  // 360000 ticks and a minute 6000, so 4530000 splits into 12:35.
  Fields f;
  int y, m, d;
  civilFromDay(dayOf(t), y, m, d);
  f.year = y;
  f.month = m;
  f.day = d;
  f.hour = int(t.lo / 360000);
  f.minute = int(t.lo / 6000 % 60);
  f.second = int(t.lo / 100 % 60);
  f.hundredth = int(t.lo % 100);
  // The result is built apart so that a failed conversion leaves the caller's value untouched.
  TIMEDATE u;
  if (!fromLocal(f, u)) return QERR_TIME_VALUE;
  *td = u;
  return NOERROR;
}

QUILLO_API int32_t qcTimeZoneGet(QBOOL* dstNow) {
  // The flag reports DST separately because the returned minutes west are those of standard time.
  if (dstNow) *dstNow = dstAt(unixSeconds(now())) ? 1 : 0;
  return processZoneMinutes();
}

QUILLO_API QSTATUS qcTimeDateToFields(QTIME* q) {
  if (!q) return QERR_BAD_ARG;
  const TIMEDATE t = normalise(q->td);
  // Set before the kind is checked, so it is filled even when the call fails for a value without
  // date and time. It is the process's zone, not the one recorded in the value.
  q->zone = processZoneMinutes();
  switch (kindOf(t)) {
    case Kind::None:
      return QERR_TIME_VALUE;
    case Kind::Dated: {
      Fields f;
      if (!toLocal(t, f)) return QERR_TIME_VALUE;
      q->year = f.year;
      q->month = f.month;
      q->day = f.day;
      q->weekday = f.weekday;
      q->hour = f.hour;
      q->minute = f.minute;
      q->second = f.second;
      q->hundredth = f.hundredth;
      q->dst = f.dst ? 1 : 0;
      return NOERROR;
    }
    case Kind::DateOnly: {
      int y, m, d;
      civilFromDay(dayOf(t), y, m, d);
      q->year = y;
      q->month = m;
      q->day = d;
      q->weekday = weekdayOfDay(dayOf(t));
      // -1 marks a missing part. qcTimeFieldsToTimeDate reads the same mark, so date-only and
      // time-only values can make the trip back.
      q->hour = q->minute = q->second = q->hundredth = -1;
      q->dst = 0;
      return NOERROR;
    }
    case Kind::TimeOnly:
      q->year = q->month = q->day = q->weekday = -1;
      q->hour = int(t.lo / 360000);
      q->minute = int(t.lo / 6000 % 60);
      q->second = int(t.lo / 100 % 60);
      q->hundredth = int(t.lo % 100);
      q->dst = 0;
      return NOERROR;
  }
  return QERR_TIME_VALUE;
}

QUILLO_API QSTATUS qcTimeFieldsToTimeDate(QTIME* q) {
  if (!q) return QERR_BAD_ARG;
  // The date counts as absent when all three fields are -1; a single -1 fails the range check
  // further down. For the time the hour alone decides, and the smaller fields are then ignored.
  const bool noDate = q->year == -1 && q->month == -1 && q->day == -1;
  const bool noTime = q->hour == -1;
  if (noDate && noTime) return QERR_TIME_VALUE;
  int64_t ticks = 0;
  if (!noTime) {
    if (q->hour < 0 || q->hour > 23 || q->minute < 0 || q->minute > 59 || q->second < 0 || q->second > 59 ||
        q->hundredth < 0 || q->hundredth > 99)
      return QERR_TIME_VALUE;
    ticks = ((int64_t(q->hour) * 60 + q->minute) * 60 + q->second) * 100 + q->hundredth;
  }
  if (noDate) {
    q->td = TIMEDATE{uint32_t(ticks), 0};
    return NOERROR;
  }
  if (q->year < 1 || q->year > 9999 || q->month < 1 || q->month > 12 || q->day < 1 ||
      q->day > daysInMonth(q->year, q->month))
    return QERR_TIME_VALUE;
  if (q->zone < -24 * 60 || q->zone > 24 * 60) return QERR_TIME_VALUE;
  const int64_t day = dayFromCivil(q->year, q->month, q->day);
  const uint32_t zone = zoneBits(q->zone, q->dst > 0);
  if (noTime) {
    q->td = TIMEDATE{kNoTime, zone | uint32_t(day)};
    return NOERROR;
  }
  // The zone counts minutes west, so adding it leads from local time to UTC, and DST takes an hour
  // off again. With zone -60 and DST on, 12:00 is 4320000 - 720000 = 3600000 ticks, or 10:00 UTC.
  const int64_t abs = day * kTicksPerDay64 + ticks + (int64_t(q->zone) - (q->dst > 0 ? 60 : 0)) * 6000;
  // The shift can move the first or last representable day out of range. Past this check the sum
  // is positive, so the division and remainder below give a valid day and ticks.
  if (abs < kTicksPerDay64 || abs >= (int64_t(kMaxDay) + 1) * kTicksPerDay64) return QERR_TIME_VALUE;
  q->td = TIMEDATE{uint32_t(abs % kTicksPerDay64), zone | uint32_t(abs / kTicksPerDay64)};
  return NOERROR;
}

QUILLO_API QSTATUS ConvertTIMEDATEToText(const QINTL* intl, const QTFMT* format, const TIMEDATE* td,
                                         char* out, uint16_t size, uint16_t* len) {
  if (len) *len = 0;
  if (!td || !out || size == 0) return QERR_BAD_ARG;
  const std::string text = toText(*td, intl, format);
  // One byte is kept for the terminator; size is at least 1 here. A size of 5 turns "01/02/2024"
  // into "01/0", which is still terminated and returned with QERR_TOO_LARGE.
  const size_t n = text.size() < size_t(size - 1) ? text.size() : size_t(size - 1);
  std::memcpy(out, text.data(), n);
  out[n] = '\0';
  if (len) *len = uint16_t(n);
  return n == text.size() ? NOERROR : QERR_TOO_LARGE;
}

QUILLO_API QSTATUS ConvertTextToTIMEDATE(const QINTL* intl, const QTFMT* format, char** text, uint16_t maxLen,
                                         TIMEDATE* td) {
  (void)format;  // the parser accepts every form it knows whatever the output format
  if (!text || !*text || !td) return QERR_BAD_ARG;
  // 0xFFFF means the text ends at its terminator. Any other length bounds the search, so the text
  // need not be terminated within it.
  const size_t n = maxLen == 0xFFFF ? std::strlen(*text) : strnlen(*text, maxLen);
  size_t used = 0;
  const QSTATUS st = parse(std::string_view(*text, n), *td, &used, intl);
  // With QERR_TIME_EXTRA a value was read and more text follows, so the caller's pointer moves to
  // the rest. On other errors it stays where it was.
  if (st == NOERROR || st == QERR_TIME_EXTRA) *text += used;
  return st;
}

}  // extern "C"
