// time: TIMEDATE arithmetic, calendar and local-time conversion.
#include "time/qtime.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

namespace quillo::time {
namespace {
constexpr int64_t kSecondsPerDay = 86400;

// Division rounded down, where C++ rounds toward zero. Times before 1970 need it: second -1 is in
// day -1, at second 86399 of that day, not in day 0.
int64_t floorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Absolute hundredths since day 0 of a dated value.
int64_t absolute(const TIMEDATE& t) {
  // Widened before multiplying, as the hundredths of a full date do not fit 32 bits. t must have a
  // time: the kNoTime marker would be added as if it were one.
  return int64_t(dayOf(t)) * kTicksPerDay + t.lo;
}

// Local midnight of a date-only value as absolute hundredths (the date's own midnight when local time fails).
int64_t midnightOf(const TIMEDATE& t) {
  Fields f;
  int y, m, d;
  civilFromDay(dayOf(t), y, m, d);
  f.year = y;
  f.month = m;
  f.day = d;
  TIMEDATE u;
  if (fromLocal(f, u)) return absolute(u);
  return int64_t(dayOf(t)) * kTicksPerDay;
}

// Local time of day in hundredths; date-only values count as midnight.
int64_t timeOfDay(const TIMEDATE& t, Kind k) {
  if (k == Kind::TimeOnly) return t.lo;
  if (k == Kind::DateOnly) return 0;
  Fields f;
  if (!toLocal(t, f)) return t.lo;
  // For 01:02:03.04 this is ((1 * 60 + 2) * 60 + 3) * 100 + 4 = 372304.
  return ((int64_t(f.hour) * 60 + f.minute) * 60 + f.second) * 100 + f.hundredth;
}

// The coarse clock is cheap to read and exact enough for pacing; being monotonic, it is not moved
// when the system's time is set.
int64_t coarseMillis() {
  struct timespec ts {};
  clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Shared by all threads, so the limit on looks holds for the process. It orders no other data, so
// relaxed access is enough.
std::atomic<int64_t> nextZoneFileLook{0};
}  // namespace

// tzset looks at TZ and, when it is unset, stats the zone file each time, under the C library's lock; the
// server's requests take the time several times each. So the zone is read again whenever TZ differs from what
// this thread last saw, and the zone file with TZ unset is looked at again at most once per kZoneFileLook.
void refreshZone() {
  thread_local bool seen = false, hadTz = false;
  thread_local std::string lastTz;
  const char* tz = std::getenv("TZ");
  // The text of TZ is compared with a copy, since the environment's own string may be replaced
  // between calls.
  const bool same = seen && hadTz == (tz != nullptr) && (!tz || lastTz == tz);
  if (same && tz) return;
  if (same) {
    const int64_t now = coarseMillis();
    int64_t next = nextZoneFileLook.load(std::memory_order_relaxed);
    // Of several threads that find the time has come, the one whose exchange succeeds goes on to
    // tzset; the others return and use the zone as it is.
    if (now < next ||
        !nextZoneFileLook.compare_exchange_strong(next, now + kZoneFileLook, std::memory_order_relaxed))
      return;
  }
  tzset();
  seen = true;
  hadTz = tz != nullptr;
  if (tz)
    lastTz.assign(tz);
  else
    nextZoneFileLook.store(coarseMillis() + kZoneFileLook, std::memory_order_relaxed);
}

// Counts years from March, so a leap day is the last day of its year, in eras of 400 years (146097
// days). For 1970-01-01, y becomes 1969, era 4, yoe 369, doy 306 and doe 135080; 4 * 146097 +
// 135080 is 719468, which leaves exactly kDay1970.
int64_t dayFromCivil(int64_t y, int m, int d) {
  y -= m <= 2;
  const int64_t era = floorDiv(y, 400);
  const int64_t yoe = y - era * 400;
  // (153 * n + 2) / 5 is the number of days before month n counted from March: 0, 31, 61, 92 and
  // so on.
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468 + kDay1970;
}

// The inverse of dayFromCivil, by the same March years and 400-year eras.
void civilFromDay(int64_t dayNumber, int& year, int& month, int& day) {
  const int64_t z = dayNumber - kDay1970 + 719468;
  const int64_t era = floorDiv(z, 146097);
  const int64_t doe = z - era * 146097;
  // The corrections take out the leap days, so that the last day of a long year is not counted
  // into the next. On the era's last day, 146096, it gives (146096 - 100 + 4 - 1) / 365 = 399.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  day = int(doy - (153 * mp + 2) / 5 + 1);
  month = int(mp < 10 ? mp + 3 : mp - 9);
  year = int(yoe + era * 400 + (month <= 2));
}

// 0 for a month outside 1 to 12. February has 29 days in 2000 but 28 in 1900.
int daysInMonth(int year, int month) {
  static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12) return 0;
  if (month == 2 && ((year % 4 == 0 && year % 100 != 0) || year % 400 == 0)) return 29;
  return kDays[month - 1];
}

// Carries whole days from the time into the date and keeps the bits outside the day number.
// kNoTime is a marker, not a large time, so it is left alone; a day past kMaxDay becomes kMaxDay.
TIMEDATE normalise(TIMEDATE t) {
  if (t.lo != kNoTime && t.lo >= kTicksPerDay) {
    uint64_t day = uint64_t(dayOf(t)) + t.lo / kTicksPerDay;
    if (day > kMaxDay) day = kMaxDay;
    t.lo %= kTicksPerDay;
    t.hi = (t.hi & ~kDayMask) | uint32_t(day);
  }
  return t;
}

// Day 0 stands for no date and kNoTime for no time; the four combinations are the four kinds.
Kind kindOf(const TIMEDATE& t) {
  const bool date = dayOf(t) != 0, time = t.lo != kNoTime;
  if (date) return time ? Kind::Dated : Kind::DateOnly;
  return time ? Kind::TimeOnly : Kind::None;
}

int processZoneMinutes() {
  refreshZone();
  // The C library's value is seconds west of UTC without summer time, so a zone one hour east
  // gives -60.
  return int(::timezone / 60);
}

bool dstAt(int64_t unixSeconds) {
  refreshZone();
  time_t tt = time_t(unixSeconds);
  struct tm tm {};
  if (!localtime_r(&tt, &tm)) return false;
  return tm.tm_isdst > 0;
}

// The zone is kept in quarter hours as a signed 7-bit number: -60 minutes is -4 quarters, stored
// as 0x7C. zoneMinutesOf extends the sign again: 0x7C is 124, and 124 - 128 = -4. Minutes that are
// not a multiple of 15 are rounded toward zero.
uint32_t zoneBits(int zoneMinutesWest, bool dst) {
  const int quarters = zoneMinutesWest / 15;
  uint32_t bits = (uint32_t(quarters) & 0x7Fu) << 24;
  if (dst) bits |= kDstBit;
  return bits;
}

// Uses the system clock directly, without the shift that now() applies.
uint32_t processZoneBits() {
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  return zoneBits(processZoneMinutes(), dstAt(ts.tv_sec));
}

int zoneMinutesOf(const TIMEDATE& t) {
  int q = int((t.hi >> 24) & 0x7Fu);
  if (q & 0x40) q -= 0x80;
  return q * 15;
}

// The day and time stored are UTC; the zone bits only record the process's zone at that moment. A
// time out of range becomes the earliest or latest value, the same ones special() gives, without
// zone bits.
TIMEDATE fromUnix(int64_t seconds, uint32_t hundredths) {
  seconds += hundredths / 100;
  hundredths %= 100;
  int64_t days = floorDiv(seconds, kSecondsPerDay);
  int64_t rem = seconds - days * kSecondsPerDay;
  int64_t day = days + kDay1970;
  TIMEDATE t{};
  if (day < 1) return TIMEDATE{0, 1};
  if (day > int64_t(kMaxDay)) return TIMEDATE{kTicksPerDay - 1, kMaxDay};
  t.lo = uint32_t(rem * 100 + hundredths);
  t.hi = uint32_t(day) | zoneBits(processZoneMinutes(), dstAt(seconds));
  return t;
}

// The inverse of fromUnix with the hundredths dropped; the zone bits play no part.
int64_t unixSeconds(const TIMEDATE& dated) {
  return (int64_t(dayOf(dated)) - kDay1970) * kSecondsPerDay + dated.lo / 100;
}

TIMEDATE now() {
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  int64_t seconds = ts.tv_sec;
  // Test seam: shifts the platform's clock (and so every stored time) by whole seconds.
  if (const char* off = std::getenv("QUILLO_CLOCK_OFFSET"); off && *off) {
    char* end = nullptr;
    errno = 0;
    const long long v = std::strtoll(off, &end, 10);
    // Text that does not start with a number, or one that overflows, is ignored; "5x" counts as 5.
    if (errno == 0 && end != off) seconds += v;
  }
  return fromUnix(seconds, uint32_t(ts.tv_nsec / 10000000));
}

// Converts to the process's zone, not to the zone recorded in the value. Values lacking a date or
// a time are refused.
bool toLocal(const TIMEDATE& dated, Fields& out) {
  if (kindOf(dated) != Kind::Dated) return false;
  refreshZone();
  time_t tt = time_t(unixSeconds(dated));
  struct tm tm {};
  if (!localtime_r(&tt, &tm)) return false;
  out.year = tm.tm_year + 1900;
  out.month = tm.tm_mon + 1;
  out.day = tm.tm_mday;
  out.weekday = tm.tm_wday;
  out.hour = tm.tm_hour;
  out.minute = tm.tm_min;
  out.second = tm.tm_sec;
  out.hundredth = int(dated.lo % 100);
  out.dst = tm.tm_isdst > 0;
  // East is positive here and summer time is included, the opposite sign to processZoneMinutes.
  out.offsetEast = int(tm.tm_gmtoff / 60);
  return true;
}

// Checks each field first because mktime accepts values out of range and carries them over, so 30
// February would quietly become a day in March.
bool fromLocal(const Fields& f, TIMEDATE& out) {
  if (f.year < 1 || f.year > 9999 || f.month < 1 || f.month > 12 || f.day < 1 ||
      f.day > daysInMonth(f.year, f.month) || f.hour < 0 || f.hour > 23 || f.minute < 0 || f.minute > 59 ||
      f.second < 0 || f.second > 59 || f.hundredth < 0 || f.hundredth > 99)
    return false;
  refreshZone();
  struct tm tm {};
  tm.tm_year = f.year - 1900;
  tm.tm_mon = f.month - 1;
  tm.tm_mday = f.day;
  tm.tm_hour = f.hour;
  tm.tm_min = f.minute;
  tm.tm_sec = f.second;
  // Lets mktime work out whether summer time applies; f.dst is not consulted.
  tm.tm_isdst = -1;
  errno = 0;
  const time_t tt = mktime(&tm);
  // -1 is also a valid result, the last second before 1970 in UTC, so errno must show an error
  // too.
  if (tt == time_t(-1) && errno != 0) return false;
  out = fromUnix(int64_t(tt), uint32_t(f.hundredth));
  out.hi = (out.hi & kDayMask) | zoneBits(processZoneMinutes(), tm.tm_isdst > 0);
  return kindOf(out) == Kind::Dated;
}

int compare(const TIMEDATE& x, const TIMEDATE& y) {
  const TIMEDATE a = normalise(x), b = normalise(y);
  const Kind ka = kindOf(a), kb = kindOf(b);
  // Decided here because diffHundredths gives 0 when either value is empty. An empty value sorts
  // before all others and equals another empty one.
  if (ka == Kind::None || kb == Kind::None) return ka == kb ? 0 : (ka == Kind::None ? -1 : 1);
  const int64_t d = diffHundredths(a, b);
  return d < 0 ? -1 : (d > 0 ? 1 : 0);
}

// What is compared depends on the kinds: if either has only a time, the local times of day; for
// two dates, whole days; for a date against a full value, the date's local midnight.
int64_t diffHundredths(const TIMEDATE& x, const TIMEDATE& y) {
  const TIMEDATE a = normalise(x), b = normalise(y);
  const Kind ka = kindOf(a), kb = kindOf(b);
  if (ka == Kind::None || kb == Kind::None) return 0;
  if (ka == Kind::TimeOnly || kb == Kind::TimeOnly) return timeOfDay(a, ka) - timeOfDay(b, kb);
  if (ka == Kind::DateOnly && kb == Kind::DateOnly) return (int64_t(dayOf(a)) - dayOf(b)) * kTicksPerDay;
  const int64_t va = ka == Kind::DateOnly ? midnightOf(a) : absolute(a);
  const int64_t vb = kb == Kind::DateOnly ? midnightOf(b) : absolute(b);
  return va - vb;
}

// Changes t only on success; each error returns before t is assigned.
QSTATUS shift(TIMEDATE& t, int64_t hundredths, int32_t months, int32_t years) {
  TIMEDATE v = normalise(t);
  const uint32_t zone = v.hi & ~kDayMask;
  switch (kindOf(v)) {
    case Kind::None:
      t = v;
      return NOERROR;
    // Wraps within the day and ignores months and years: 23:00 plus two hours is 01:00. The
    // remainder of a negative sum is negative, hence the correction.
    case Kind::TimeOnly: {
      int64_t lo = (int64_t(v.lo) + hundredths) % int64_t(kTicksPerDay);
      if (lo < 0) lo += kTicksPerDay;
      t = TIMEDATE{uint32_t(lo), zone};
      return NOERROR;
    }
    case Kind::DateOnly: {
      int y, m, d;
      civilFromDay(dayOf(v), y, m, d);
      // Months are counted from zero so that they carry across years: January 2024 less one month
      // is 24288 - 1 = 24287, which is year 2023, month 12.
      const int64_t total = int64_t(y) * 12 + (m - 1) + months + int64_t(years) * 12;
      const int64_t ny = floorDiv(total, 12);
      const int nm = int(total - ny * 12) + 1;
      if (ny < 1 || ny > 9999) return QERR_TIME_VALUE;
      // A day the new month lacks becomes its last: 31 January plus one month is 28 or 29
      // February.
      const int nd = d > daysInMonth(int(ny), nm) ? daysInMonth(int(ny), nm) : d;
      // Only whole days of the duration move a date (truncated toward zero).
      const int64_t day = dayFromCivil(ny, nm, nd) + hundredths / int64_t(kTicksPerDay);
      if (day < 1 || day > int64_t(kMaxDay)) return QERR_TIME_VALUE;
      t = TIMEDATE{kNoTime, zone | uint32_t(day)};
      return NOERROR;
    }
    case Kind::Dated:
      break;
  }
  // Months and years move in the local calendar, before the duration is added, so the local time
  // of day is kept across a change to summer time. Without them the round trip through local time
  // is skipped.
  if (months != 0 || years != 0) {
    Fields f;
    if (!toLocal(v, f)) return QERR_TIME_VALUE;
    const int64_t total = int64_t(f.year) * 12 + (f.month - 1) + months + int64_t(years) * 12;
    const int64_t ny = floorDiv(total, 12);
    if (ny < 1 || ny > 9999) return QERR_TIME_VALUE;
    f.year = int(ny);
    f.month = int(total - ny * 12) + 1;
    if (f.day > daysInMonth(f.year, f.month)) f.day = daysInMonth(f.year, f.month);
    if (!fromLocal(f, v)) return QERR_TIME_VALUE;
  }
  const int64_t abs = absolute(v) + hundredths;
  // Below one full day the day number would be 0, and the result would read as a time without a
  // date.
  if (abs < int64_t(kTicksPerDay) || abs >= (int64_t(kMaxDay) + 1) * kTicksPerDay) return QERR_TIME_VALUE;
  t = TIMEDATE{uint32_t(abs % kTicksPerDay), zone | uint32_t(abs / kTicksPerDay)};
  return NOERROR;
}

// An unknown code gives the empty value, with neither date nor time.
TIMEDATE special(uint16_t code) {
  switch (code) {
    case QTIME_SPECIAL_LATEST:
      return TIMEDATE{kTicksPerDay - 1, kMaxDay};
    case QTIME_SPECIAL_EARLIEST:
      return TIMEDATE{0, 1};
    default:
      return TIMEDATE{kNoTime, 0};
  }
}

}  // namespace quillo::time
