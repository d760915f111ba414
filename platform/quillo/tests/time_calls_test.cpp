// The platform's time stamps: carry, special values, order, differences, shifts, fields and text forms.
#include <gtest/gtest.h>
#include <quillo/nquillo.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "testing/fixture.h"
#include "testing/timezone.h"
#include "time/qtime.h"

namespace {
namespace qt = quillo::time;

// In `lo` this means that there is no time of day. With a day number in `hi` the value is a date
// only, and with `hi` zero it is no value at all.
constexpr uint32_t kNone = 0xFFFFFFFFu;
// Ticks per day in hundredths of a second: 24 * 3600 * 100. A time of day therefore runs from 0 to
// 8639999.
constexpr uint32_t kTpd = 8640000u;

// A dated value from day number and wall-clock UTC fields, zone bits 0.
TIMEDATE utc(uint32_t day, int h, int m, int s, int hh = 0) {
  // 13:05:03 becomes ((13 * 60 + 5) * 60 + 3) * 100 = 4710300 ticks. The fields are not checked,
  // so callers must pass a valid time of day.
  return TIMEDATE{uint32_t(((h * 60 + m) * 60 + s) * 100 + hh), day};
}
// The day is read as a local calendar day, unlike the UTC day of a dated value.
TIMEDATE dateOnly(uint32_t day) {
  return TIMEDATE{kNone, day};
}
// A zero `hi` marks the missing date, so the ticks are a local time of day and no zone shift
// applies to them.
TIMEDATE timeOnly(int h, int m, int s) {
  return TIMEDATE{uint32_t(((h * 60 + m) * 60 + s) * 100), 0};
}

// Null `intl` and `fmt` select the defaults, which follow the settings of a running runtime. Each
// use also checks that the reported length is that of the terminated string.
std::string text(const TIMEDATE& t, const QINTL* intl = nullptr, const QTFMT* fmt = nullptr) {
  char buf[80];
  uint16_t len = 0;
  EXPECT_EQ(ConvertTIMEDATEToText(intl, fmt, &t, buf, sizeof buf, &len), 0);
  EXPECT_EQ(len, std::strlen(buf));
  return buf;
}

class TimeTest : public hvtest::RootTest {
 protected:
  void useZone(const char* tz) { zone_.set(tz); }
  // gtest builds a new fixture for each test, so each one starts in UTC whatever the machine's
  // zone is. Tests that need local time different from UTC call `useZone` first.
  hvtest::ScopedTimeZone zone_{"UTC0"};
  static QINTL intl() {
    QINTL b = qt::intlDefaults();
    return b;
  }
};

// Day 1 is 1 January of year 1. Each row is converted in both directions, so the two functions
// must be exact inverses at leap days and at both ends of the range.
TEST_F(TimeTest, CalendarDayNumbers) {
  struct Case {
    int y, m, d;
    uint32_t day;
  } cases[] = {{1, 1, 1, 1},           {1970, 1, 1, 719163},  {2024, 2, 29, 738945},
               {2026, 12, 15, 739965}, {2000, 2, 29, 730179}, {9999, 12, 31, 3652059}};
  for (const auto& c : cases) {
    EXPECT_EQ(qt::dayFromCivil(c.y, c.m, c.d), c.day) << c.y << "-" << c.m << "-" << c.d;
    int y, m, d;
    qt::civilFromDay(c.day, y, m, d);
    // Packs the three fields into one number, 2024-02-29 as 20240229, so that one comparison
    // covers them all.
    EXPECT_EQ(y * 10000 + m * 100 + d, c.y * 10000 + c.m * 100 + c.d);
  }
  // 1900 is divisible by 100 but not by 400 and so has no leap day; 2000 has one.
  EXPECT_EQ(qt::daysInMonth(1900, 2), 28);
  EXPECT_EQ(qt::daysInMonth(2000, 2), 29);
}

TEST_F(TimeTest, CarryMovesWholeDaysIntoTheDayNumber) {
  // One second past the last second of a day, raised the raw way (lo + 100).
  TIMEDATE bumped{kTpd - 100 + 100 + 250, 739965};
  // `lo` is 8640250, one whole day and 250 ticks: the day goes up by one and 250 ticks stay.
  EXPECT_EQ(qcTimeDayNumber(&bumped), 739966u);
  EXPECT_EQ(qcTimeTicksPart(&bumped), 250u);
  TIMEDATE next = utc(739966, 0, 0, 2, 50);
  // The two values differ in both words but name the same instant, so the comparison has to carry
  // before it compares.
  EXPECT_EQ(qcTimeCompare(&bumped, &next), 0);
  // Several days at once, and no time is never treated as ticks.
  TIMEDATE many{3 * kTpd + 7, 10};
  EXPECT_EQ(qcTimeDayNumber(&many), 13u);
  TIMEDATE none{kNone, 10};
  // Taken as ticks, 0xFFFFFFFF would hold 497 whole days and turn day 10 into day 507.
  EXPECT_EQ(qcTimeDayNumber(&none), 10u);
  EXPECT_EQ(qcTimeTicksPart(&none), kNone);
}

// Code 0 gives no value, 1 the latest value (last tick of the largest 24-bit day number) and 2 the
// earliest (first tick of day 1).
TEST_F(TimeTest, SpecialValues) {
  struct Case {
    uint16_t code;
    uint32_t lo, hi;
  } cases[] = {{0, kNone, 0}, {1, 8639999, 0x00FFFFFF}, {2, 0, 1}};
  for (const auto& c : cases) {
    TIMEDATE t{123, 456};
    qcTimeSetSpecial(&t, c.code);
    EXPECT_EQ(t.lo, c.lo) << c.code;
    EXPECT_EQ(t.hi, c.hi) << c.code;
  }
  TIMEDATE t{123, 456};
  qcTimeSetSpecial(&t, 7);  // unknown code leaves the value alone
  EXPECT_EQ(t.lo, 123u);
  TIMEDATE none, earliest, latest, now;
  qcTimeSetSpecial(&none, 0);
  qcTimeSetSpecial(&earliest, 2);
  qcTimeSetSpecial(&latest, 1);
  qcTimeNow(&now);
  // No value sorts before even the earliest date, so the four values form one strict order: none,
  // earliest, now, latest.
  EXPECT_EQ(qcTimeCompare(&none, &earliest), -1);
  EXPECT_EQ(qcTimeCompare(&earliest, &now), -1);
  EXPECT_EQ(qcTimeCompare(&now, &latest), -1);
  EXPECT_EQ(qcTimeCompare(&none, &none), 0);
}

TEST_F(TimeTest, OrderOfTheKinds) {
  useZone("EST5EDT,M3.2.0,M11.1.0");
  const uint32_t d = 739965;  // 15 December 2026, EST (UTC-5)
  struct Case {
    const char* what;
    TIMEDATE a, b;
    // The sign of `a` against `b`: 1 when `a` is later, -1 when it is earlier.
    int expected;
  } cases[] = {
      {"dated by day", utc(d, 1, 0, 0), utc(d - 1, 23, 0, 0), 1},
      {"dated by ticks", utc(d, 1, 0, 0), utc(d, 1, 0, 1), -1},
      {"zone and dst bits ignored", TIMEDATE{500, d | 0xFF000000u}, TIMEDATE{500, d}, 0},
      // Local midnight of the 15th is 05:00 UTC.
      {"date only is local midnight", dateOnly(d), utc(d, 5, 0, 0), 0},
      {"date only before later instant", dateOnly(d), utc(d, 4, 59, 59), 1},
      {"date only against date only", dateOnly(d), dateOnly(d + 1), -1},
      // 18:00 UTC is 13:00 local.
      {"time only against local time of day", timeOnly(13, 0, 0), utc(d, 18, 0, 0), 0},
      {"time only earlier", timeOnly(12, 59, 0), utc(d, 18, 0, 0), -1},
      {"time only by ticks", timeOnly(1, 0, 0), timeOnly(0, 59, 59), 1},
      {"no value first", TIMEDATE{kNone, 0}, timeOnly(0, 0, 0), -1},
  };
  // Each pair is compared both ways round; a rule for mixed kinds that worked only with the
  // date-only or time-only value on one side would fail here.
  for (const auto& c : cases) {
    EXPECT_EQ(qcTimeCompare(&c.a, &c.b), c.expected) << c.what;
    EXPECT_EQ(qcTimeCompare(&c.b, &c.a), -c.expected) << c.what;
  }
}

TEST_F(TimeTest, Differences) {
  const uint32_t d = 739965;
  struct Case {
    TIMEDATE a, b;
    // `a` minus `b` in whole seconds, held within the 32-bit range. The span from earliest to
    // latest is about 1.4e12 seconds, far beyond it.
    int32_t seconds;
    // Zero means that the floating-point result is not checked, as in the two clamped rows.
    double exact;
  } cases[] = {
      {utc(d, 0, 0, 10), utc(d, 0, 0, 0), 10, 10.0},
      {utc(d, 0, 0, 0, 0), utc(d, 0, 0, 1, 50), -1, -1.5},  // truncated toward zero
      {utc(d + 1, 0, 0, 0), utc(d, 23, 59, 59, 1), 0, 0.99},
      {utc(d + 1, 0, 0, 0), utc(d, 0, 0, 0), 86400, 86400.0},
      {TIMEDATE{8639999, 0x00FFFFFF}, TIMEDATE{0, 1}, 2147483647, 0},  // clamped
      {TIMEDATE{0, 1}, TIMEDATE{8639999, 0x00FFFFFF}, -2147483647 - 1, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(qcTimeDiff(&c.a, &c.b), c.seconds);
    if (c.exact != 0) {
      EXPECT_NEAR(qcTimeDiffFloat(&c.a, &c.b), c.exact, 1e-9);
    }
  }
}

// Seconds to days are added as fixed durations, while months and years move the local calendar
// date and keep the local time. 10:00 EST on 9 March plus a month is 10:00 EDT on 9 April, which
// is 14:00 UTC instead of 15:00.
TEST_F(TimeTest, ShiftMovesDurationsExactlyAndMonthsByTheCalendar) {
  useZone("EST5EDT,M3.2.0,M11.1.0");
  // 2024-03-09 10:00 EST is 15:00 UTC; DST starts the next night.
  const uint32_t mar9 = 738954;
  struct Case {
    const char* what;
    TIMEDATE start;
    // Seconds, minutes, hours, days, months, years, in the order of the call's arguments. A
    // time-only value ignores the last three, and a value that is none ignores them all.
    int32_t s, mi, h, d, mo, y;
    TIMEDATE expected;
  } cases[] = {
      {"a day is 86400 s across the DST change", utc(mar9, 15, 0, 0), 0, 0, 0, 1, 0, 0,
       utc(mar9 + 1, 15, 0, 0)},
      {"a month keeps the wall clock", utc(mar9, 15, 0, 0), 0, 0, 0, 0, 1, 0, utc(mar9 + 31, 14, 0, 0)},
      // 2023-01-31 12:00 EST + 1 month: 28 February.
      {"month clamped", utc(738551, 17, 0, 0), 0, 0, 0, 0, 1, 0, utc(738551 + 28, 17, 0, 0)},
      // 2024-02-29 12:00 EST + 1 year: 28 February 2025.
      {"leap day plus a year", utc(738945, 17, 0, 0), 0, 0, 0, 0, 0, 1, utc(738945 + 365, 17, 0, 0)},
      {"months backwards across a year", utc(738551, 17, 0, 0), 0, 0, 0, 0, -2, 0,
       utc(738551 - 62, 17, 0, 0)},
      {"seconds minutes hours", utc(mar9, 15, 0, 0), 30, 2, 3, 0, 0, 0, utc(mar9, 18, 2, 30)},
      {"negative seconds borrow a day", utc(mar9, 0, 0, 0), -1, 0, 0, 0, 0, 0, utc(mar9 - 1, 23, 59, 59)},
      {"time only wraps", timeOnly(23, 0, 0), 0, 0, 2, 0, 0, 0, timeOnly(1, 0, 0)},
      {"time only wraps backwards", timeOnly(1, 0, 0), 0, 0, -2, 5, 3, 0, timeOnly(23, 0, 0)},
      {"date only by days and months", dateOnly(738551), 0, 0, 0, 1, 1, 0, dateOnly(738551 + 29)},
      {"no value stays", TIMEDATE{kNone, 0}, 5, 5, 5, 5, 5, 5, TIMEDATE{kNone, 0}},
  };
  for (const auto& c : cases) {
    TIMEDATE t = c.start;
    ASSERT_EQ(qcTimeShift(&t, c.s, c.mi, c.h, c.d, c.mo, c.y), 0) << c.what;
    EXPECT_EQ(t.lo, c.expected.lo) << c.what;
    // The top byte of `hi` holds zone and daylight saving bits, which the expected values leave at
    // zero, so only the 24-bit day number is compared.
    EXPECT_EQ(t.hi & 0x00FFFFFFu, c.expected.hi) << c.what;
  }
  // One second before the first tick of day 1 has no representation, so the shift is refused
  // instead of wrapping.
  TIMEDATE earliest{0, 1};
  EXPECT_EQ(qcTimeShift(&earliest, -1, 0, 0, 0, 0, 0), QERR_TIME_VALUE);
  EXPECT_EQ(earliest.hi, 1u);  // unchanged on failure
  EXPECT_EQ(qcTimeShift(nullptr, 1, 0, 0, 0, 0, 0), QERR_BAD_ARG);
}

TEST_F(TimeTest, AddTicksCarriesAndStopsAtTheEnds) {
  TIMEDATE t = utc(739965, 23, 59, 0);
  // 23:59:00 plus 12000 ticks passes midnight and lands on 00:01:00 of the next day, which is 6000
  // ticks.
  qcTimeAddTicks(&t, 2 * 6000);  // two minutes
  EXPECT_EQ(t.hi, 739966u);
  EXPECT_EQ(t.lo, 6000u);
  qcTimeAddTicks(&t, -12000);
  EXPECT_EQ(t.hi, 739965u);
  // An hour is 360000 ticks and a minute 6000, so this is 23:59:00 again.
  EXPECT_EQ(t.lo, uint32_t(23 * 360000 + 59 * 6000));
  TIMEDATE first{0, 1};
  // At the lower end the value stays where it is; neither the day nor the ticks may wrap below day
  // 1, tick 0.
  qcTimeAddTicks(&first, -1);
  EXPECT_EQ(first.lo, 0u);
  EXPECT_EQ(first.hi, 1u);
}

TEST_F(TimeTest, FieldsBothWays) {
  // Local time here is two hours ahead of UTC in summer.
  useZone("CET-1CEST,M3.5.0,M10.5.0/3");
  // 2026-07-01 12:30:15.25 UTC is 14:30:15.25 CEST, a Wednesday.
  const uint32_t jul1 = uint32_t(qt::dayFromCivil(2026, 7, 1));
  QTIME q{};
  q.td = utc(jul1, 12, 30, 15, 25);
  ASSERT_EQ(qcTimeDateToFields(&q), 0);
  EXPECT_EQ(q.year, 2026);
  EXPECT_EQ(q.month, 7);
  EXPECT_EQ(q.day, 1);
  EXPECT_EQ(q.weekday, 3);
  EXPECT_EQ(q.hour, 14);
  EXPECT_EQ(q.minute, 30);
  EXPECT_EQ(q.second, 15);
  EXPECT_EQ(q.hundredth, 25);
  EXPECT_EQ(q.dst, 1);
  // Minutes west of UTC, so zones east of it are negative. The field keeps the standard offset in
  // summer; the extra hour shows only in `dst`.
  EXPECT_EQ(q.zone, -60);
  // Clears the stamp so that the next call has to rebuild it from the fields alone.
  q.td = TIMEDATE{};
  ASSERT_EQ(qcTimeFieldsToTimeDate(&q), 0);
  EXPECT_EQ(q.td.lo, utc(jul1, 12, 30, 15, 25).lo);
  EXPECT_EQ(q.td.hi & 0x00FFFFFFu, jul1);
  // The top bit of `hi` records that daylight saving time was in force.
  EXPECT_TRUE(q.td.hi & 0x80000000u);

  QTIME timeOnlyFields{};
  timeOnlyFields.td = timeOnly(9, 5, 0);
  ASSERT_EQ(qcTimeDateToFields(&timeOnlyFields), 0);
  // Fields that the value lacks come back as -1, and the reverse call reads -1 as absent, which
  // makes `hi` zero again.
  EXPECT_EQ(timeOnlyFields.year, -1);
  EXPECT_EQ(timeOnlyFields.day, -1);
  EXPECT_EQ(timeOnlyFields.hour, 9);
  ASSERT_EQ(qcTimeFieldsToTimeDate(&timeOnlyFields), 0);
  EXPECT_EQ(timeOnlyFields.td.lo, timeOnly(9, 5, 0).lo);
  EXPECT_EQ(timeOnlyFields.td.hi, 0u);

  QTIME dateFields{};
  dateFields.year = 1999;
  dateFields.month = 9;
  dateFields.day = 9;
  // An hour of -1 asks for a date-only value, although minute and second are zero here.
  dateFields.hour = -1;
  ASSERT_EQ(qcTimeFieldsToTimeDate(&dateFields), 0);
  EXPECT_EQ(dateFields.td.lo, kNone);
  EXPECT_EQ(dateFields.td.hi & 0x00FFFFFFu, 730006u);

  // One broken field per row: month 13, 29 February in a common year, hour 25, minute 60 and year
  // 0. Out-of-range fields are refused, not carried into the next unit.
  struct Bad {
    int y, m, d, h, mi;
  } bad[] = {
      {2026, 13, 1, 0, 0}, {2026, 2, 29, 0, 0}, {2026, 1, 1, 25, 0}, {2026, 1, 1, 1, 60}, {0, 1, 1, 0, 0}};
  for (const auto& b : bad) {
    QTIME f{};
    f.year = b.y;
    f.month = b.m;
    f.day = b.d;
    f.hour = b.h;
    f.minute = b.mi;
    EXPECT_EQ(qcTimeFieldsToTimeDate(&f), QERR_TIME_VALUE) << b.y << "/" << b.m << "/" << b.d << " " << b.h;
  }
  // With neither date nor time there is nothing to split, so the call reports a status instead of
  // filling every field with -1.
  QTIME none{};
  none.td = TIMEDATE{kNone, 0};
  EXPECT_EQ(qcTimeDateToFields(&none), QERR_TIME_VALUE);
}

TEST_F(TimeTest, ZoneDatePartAndConvert) {
  useZone("EST5EDT,M3.2.0,M11.1.0");
  // Five hours west of UTC, in minutes.
  EXPECT_EQ(qcTimeZoneGet(nullptr), 300);
  // 2026-12-15 03:00 UTC is still the 14th in New York.
  TIMEDATE early = utc(739965, 3, 0, 0);
  // The date part is the local day, while `qcTimeDayNumber` gives the stored UTC day. In zones
  // west of UTC they differ late in the local evening.
  EXPECT_EQ(qcTimeDatePart(&early), 739964u);
  EXPECT_EQ(qcTimeDayNumber(&early), 739965u);

  TIMEDATE t = early;
  // Mode 0 rewrites the UTC words as local ones: 03:00 on the 15th becomes 22:00 on the 14th. Mode
  // 1 reverses that, and other modes are refused.
  ASSERT_EQ(qcTimeDateConvert(&t, 0), 0);
  EXPECT_EQ(t.hi & 0x00FFFFFFu, 739964u);
  EXPECT_EQ(t.lo, utc(0, 22, 0, 0).lo);
  ASSERT_EQ(qcTimeDateConvert(&t, 1), 0);
  EXPECT_EQ(t.hi & 0x00FFFFFFu, 739965u);
  EXPECT_EQ(t.lo, early.lo);
  EXPECT_EQ(qcTimeDateConvert(&t, 2), QERR_BAD_ARG);

  TIMEDATE parts;
  qcTimeFromParts(739965, 100, &parts);
  EXPECT_EQ(parts.lo, 100u);
  EXPECT_EQ(parts.hi & 0x00FFFFFFu, 739965u);
  // A stamp made from bare parts still gets the current zone in its top byte.
  EXPECT_EQ(qt::zoneMinutesOf(parts), 300);
}

// TZ changed without telling the C library (as a process's own setenv does) shows in the next conversion, on
// the thread that changed it and on a thread that converted in the old zone before.
TEST_F(TimeTest, AChangedTimeZoneShowsInTheNextConversion) {
  const TIMEDATE noon = utc(739965, 12, 0, 0);
  // Both threads convert the same UTC noon, so the hour they see depends only on the zone in
  // force.
  auto localHour = [&] {
    qt::Fields f;
    EXPECT_TRUE(qt::toLocal(noon, f));
    return f.hour;
  };
  // The zone strings count hours west as positive: EST5 is 300 minutes west and turns noon into
  // 7:00, while JST-9 is -540 and gives 21:00. An empty string means UTC.
  struct Zone {
    const char* tz;
    int minutesWest, hour;
  } zones[] = {{"EST5", 300, 7}, {"JST-9", -540, 21}, {"UTC0", 0, 12}, {"", 0, 12}, {"CET-1", -60, 13}};
  std::promise<void> go;
  std::promise<int> seenBefore, seenAfter;
  // The thread converts once in UTC, waits while the main thread goes through the zones, then
  // converts again. The second result shows whether it kept what it had learnt of the old zone.
  std::thread other([&] {
    seenBefore.set_value(localHour());
    go.get_future().wait();
    seenAfter.set_value(localHour());
  });
  // Waiting here puts the other thread's first conversion before the first change of TZ; otherwise
  // it could already see a new zone.
  EXPECT_EQ(seenBefore.get_future().get(), 12);
  for (const Zone& z : zones) {
    SCOPED_TRACE(z.tz);
    ::setenv("TZ", z.tz, 1);
    EXPECT_EQ(qcTimeZoneGet(nullptr), z.minutesWest);
    EXPECT_EQ(localHour(), z.hour);
    TIMEDATE now;
    qcTimeNow(&now);
    // A new stamp must also carry the changed zone in its own bits, not just be converted with it.
    EXPECT_EQ(qt::zoneMinutesOf(now), z.minutesWest);
  }
  go.set_value();
  // The last zone set was CET-1, one hour ahead of UTC, so noon reads 13.
  EXPECT_EQ(seenAfter.get_future().get(), 13);
  other.join();
}

TEST_F(TimeTest, NowFollowsTheClockOffset) {
  TIMEDATE before;
  qcTimeNow(&before);
  // The offset is in seconds, so the clock now runs one day behind.
  setenv("QUILLO_CLOCK_OFFSET", "-86400", 1);
  TIMEDATE shifted;
  qcTimeNow(&shifted);
  // Must be removed before the last check, which compares the unshifted clock with the system's.
  unsetenv("QUILLO_CLOCK_OFFSET");
  // The nominal result is 86400. The second on either side allows for the time between the two
  // readings and for truncation.
  const int32_t d = qcTimeDiff(&before, &shifted);
  EXPECT_GE(d, 86399);
  EXPECT_LE(d, 86401);
  const int64_t unixNow = int64_t(std::time(nullptr));
  EXPECT_LE(std::llabs(qt::unixSeconds(before) - unixNow), 2);
}

TEST_F(TimeTest, DefaultTextForms) {
  const uint32_t d = 739965;
  struct Case {
    TIMEDATE t;
    const char* expected;
  } cases[] = {
      {utc(d, 13, 5, 3), "12/15/2026 01:05:03 PM"}, {utc(d, 0, 0, 1), "12/15/2026 12:00:01 AM"},
      {utc(d, 12, 0, 0), "12/15/2026 12:00:00 PM"}, {dateOnly(d), "12/15/2026"},
      {timeOnly(23, 45, 0), "11:45:00 PM"},         {TIMEDATE{kNone, 0}, ""},
  };
  // The 12-hour clock writes hour 0 as 12 AM and hour 12 as 12 PM, and parts that the value lacks
  // leave no separator behind.
  for (const auto& c : cases) EXPECT_EQ(text(c.t), c.expected);
  // Local time, and the width of a dated text never changes.
  useZone("EST5EDT,M3.2.0,M11.1.0");
  EXPECT_EQ(text(utc(d, 13, 5, 3)), "12/15/2026 08:05:03 AM");
  TIMEDATE now;
  qcTimeNow(&now);
  // Ten characters of date, eight of time, two of AM or PM and two blanks, since month, day and
  // hour are padded to two digits.
  EXPECT_EQ(text(now).size(), 22u);
}

TEST_F(TimeTest, InternationalAndFormatVariants) {
  const TIMEDATE t = utc(739965, 13, 5, 3, 7);
  QINTL dmy24 = intl();
  // Order 1 puts the day first and 2 the year; the default 0 puts the month first.
  dmy24.dateOrder = 1;
  dmy24.flags = QINTL_24HOUR;
  std::strcpy(dmy24.dateSep, ".");
  QINTL ymd = intl();
  ymd.dateOrder = 2;
  std::strcpy(ymd.dateSep, "-");
  std::strcpy(ymd.amText, "vm");
  std::strcpy(ymd.pmText, "nm");
  struct Case {
    const QINTL* intl;
    // As the rows show, the first number picks a full, two-digit or missing year, the second
    // minutes, seconds or hundredths, the third the zone text, and the last date, time, date and
    // time, or time and date.
    QTFMT fmt;
    const char* expected;
  } cases[] = {
      {&dmy24, {0, 1, 0, 2}, "15.12.2026 13:05:03"},
      {&ymd, {0, 1, 0, 2}, "2026-12-15 01:05:03 nm"},
      {nullptr, {1, 0, 0, 2}, "12/15/26 01:05 PM"},
      {nullptr, {2, 2, 0, 2}, "12/15 01:05:03.07 PM"},
      {&dmy24, {2, 1, 0, 0}, "15.12"},
      {nullptr, {0, 1, 0, 1}, "01:05:03 PM"},
      {nullptr, {0, 1, 0, 3}, "01:05:03 PM 12/15/2026"},
      {nullptr, {0, 1, 2, 2}, "12/15/2026 01:05:03 PM UTC+00:00"},
      {nullptr, {0, 1, 1, 2}, "12/15/2026 01:05:03 PM"},
  };
  for (const auto& c : cases) EXPECT_EQ(text(t, c.intl, &c.fmt), c.expected);
  // A value made in another zone (quarter hours west: -4 is UTC+01:00) shows that zone with format zone 1.
  TIMEDATE other = t;
  // Writes -4 as seven bits, 0x7C, below the daylight saving bit. The value stays at 13:05:03 UTC,
  // but its own zone shows it as 14:05:03.
  other.hi |= (uint32_t(-4) & 0x7Fu) << 24;
  const QTFMT zone1{0, 1, 1, 2};
  EXPECT_EQ(text(other, nullptr, &zone1), "12/15/2026 02:05:03 PM UTC+01:00");
  // A time-only value asked for its date shows what it has.
  const QTFMT dateOnlyFmt{0, 1, 0, 0};
  EXPECT_EQ(text(timeOnly(6, 0, 0), nullptr, &dateOnlyFmt), "06:00:00 AM");
}

TEST_F(TimeTest, TextOutputIsBounded) {
  const TIMEDATE t = utc(739965, 13, 5, 3);
  // Ten characters and the terminator fit, so the 22-character text is cut right after the date.
  char small[11];
  std::memset(small, 'x', sizeof small);
  uint16_t len = 0;
  // Even when it reports the cut, the call leaves a terminated text and its true length in `len`.
  EXPECT_EQ(ConvertTIMEDATEToText(nullptr, nullptr, &t, small, sizeof small, &len), QERR_TOO_LARGE);
  EXPECT_STREQ(small, "12/15/2026");
  EXPECT_EQ(len, 10);
  // A size of zero leaves no room even for the terminator, so it counts as a bad argument, not as
  // a cut.
  EXPECT_EQ(ConvertTIMEDATEToText(nullptr, nullptr, &t, small, 0, &len), QERR_BAD_ARG);
  EXPECT_EQ(ConvertTIMEDATEToText(nullptr, nullptr, nullptr, small, sizeof small, &len), QERR_BAD_ARG);
}

TEST_F(TimeTest, ParsesTheFormsItWrites) {
  // Typed text is local time: 12:00:01 AM in EST is stored as 05:00:01 UTC. Two-digit years up to
  // 49 fall in the 2000s, and those from 50 in the 1900s.
  useZone("EST5EDT,M3.2.0,M11.1.0");
  struct Case {
    const char* in;
    TIMEDATE expected;  // hi: day number only
  } cases[] = {
      {"1/1/95 12:00:01 AM", utc(728294, 5, 0, 1)},
      {"  12/15/2026 01:05:03 PM  ", utc(739965, 18, 5, 3)},
      {"12-15-2026 13:05", utc(739965, 18, 5, 0)},
      {"7/4/2024 12:00 pm", utc(uint32_t(qt::dayFromCivil(2024, 7, 4)), 16, 0, 0)},  // EDT
      {"9/9/99", dateOnly(730006)},
      {"1/1/1999", dateOnly(uint32_t(qt::dayFromCivil(1999, 1, 1)))},
      {"12/12/2001", dateOnly(uint32_t(qt::dayFromCivil(2001, 12, 12)))},
      {"1/1/49", dateOnly(uint32_t(qt::dayFromCivil(2049, 1, 1)))},
      {"1/1/50", dateOnly(uint32_t(qt::dayFromCivil(1950, 1, 1)))},
      {"11:45 PM", timeOnly(23, 45, 0)},
      {"12:00 AM", timeOnly(0, 0, 0)},
      {"0:0:0", timeOnly(0, 0, 0)},
      {"11:59:59 PM", timeOnly(23, 59, 59)},
      {"10:20:30.5", TIMEDATE{timeOnly(10, 20, 30).lo + 50, 0}},
  };
  for (const auto& c : cases) {
    TIMEDATE t{};
    char* p = const_cast<char*>(c.in);
    ASSERT_EQ(ConvertTextToTIMEDATE(nullptr, nullptr, &p, 0xFFFF, &t), 0) << c.in;
    EXPECT_EQ(t.lo, c.expected.lo) << c.in;
    EXPECT_EQ(t.hi & 0x00FFFFFFu, c.expected.hi) << c.in;
    // The whole text must be consumed, trailing blanks included.
    EXPECT_EQ(*p, '\0') << c.in;
  }
  // Round trip through the default form.
  TIMEDATE now, back{};
  qcTimeNow(&now);
  // The default form has no hundredths, so they are dropped first; otherwise the value read back
  // would be up to 99 ticks earlier.
  now.lo -= now.lo % 100;
  std::string s = text(now);
  char* p = s.data();
  ASSERT_EQ(ConvertTextToTIMEDATE(nullptr, nullptr, &p, 0xFFFF, &back), 0);
  EXPECT_EQ(qcTimeCompare(&now, &back), 0) << s;
}

TEST_F(TimeTest, ParseStatusesAndTheAdvancedPointer) {
  struct Case {
    const char* in;
    QSTATUS status;
    // The pointer moves only when a value was read. In "12/12/2001 xyz" it passes ten characters
    // and the blank, 11 bytes, and stops at the x.
    size_t advance;  // bytes the pointer moves
  } cases[] = {
      {"", QERR_TIME_TEXT, 0},
      {"abc", QERR_TIME_TEXT, 0},
      {"   12", QERR_TIME_TEXT, 0},
      {"1.5", QERR_TIME_TEXT, 0},
      {"1/1/123", QERR_TIME_TEXT, 0},
      {"12/12/2001 xyz", QERR_TIME_EXTRA, 11},
      {"11:45 PM;next", QERR_TIME_EXTRA, 8},
      {"1/2/2003 4:05 junk", QERR_TIME_EXTRA, 14},
      {"13/1/2001", QERR_TIME_VALUE, 0},
      {"2/30/2001", QERR_TIME_VALUE, 0},
      {"25:00", QERR_TIME_VALUE, 0},
      {"13:00 PM", QERR_TIME_VALUE, 0},
      {"10:61", QERR_TIME_VALUE, 0},
  };
  for (const auto& c : cases) {
    std::string buf = c.in;
    char* p = buf.data();
    // Marker values that the failing rows must leave as they are.
    TIMEDATE t{1, 2};
    EXPECT_EQ(ConvertTextToTIMEDATE(nullptr, nullptr, &p, 0xFFFF, &t), c.status) << c.in;
    EXPECT_EQ(size_t(p - buf.data()), c.advance) << c.in;
    if (c.status != QERR_TIME_EXTRA) {
      EXPECT_EQ(t.lo, 1u) << c.in;  // untouched on failure
    }
  }
  // maxLen stops the reader: only "11:45" is seen.
  std::string buf = "11:45 PM";
  char* p = buf.data();
  TIMEDATE t{};
  // The PM lies beyond the five bytes, so the result is 11:45 in the morning, not 23:45.
  ASSERT_EQ(ConvertTextToTIMEDATE(nullptr, nullptr, &p, 5, &t), 0);
  EXPECT_EQ(t.lo, timeOnly(11, 45, 0).lo);
  EXPECT_EQ(p, buf.data() + 5);
  EXPECT_EQ(ConvertTextToTIMEDATE(nullptr, nullptr, nullptr, 0xFFFF, &t), QERR_BAD_ARG);
}

// The same digits give different days: 3/4/2020 is 3 April with the day first and 4 March with the
// default order.
TEST_F(TimeTest, ParsesInTheConfiguredOrder) {
  QINTL dmy = intl();
  dmy.dateOrder = 1;
  QINTL ymd = intl();
  ymd.dateOrder = 2;
  struct Case {
    const QINTL* intl;
    const char* in;
    int y, m, d;
  } cases[] = {
      {&dmy, "3/4/2020", 2020, 4, 3}, {&ymd, "2020-04-03", 2020, 4, 3}, {nullptr, "3/4/2020", 2020, 3, 4}};
  for (const auto& c : cases) {
    TIMEDATE t{};
    char* p = const_cast<char*>(c.in);
    ASSERT_EQ(ConvertTextToTIMEDATE(c.intl, nullptr, &p, 0xFFFF, &t), 0) << c.in;
    EXPECT_EQ(t.hi & 0x00FFFFFFu, uint32_t(qt::dayFromCivil(c.y, c.m, c.d))) << c.in;
  }
}

TEST_F(TimeTest, InternationalBlockFromTheSettingsFile) {
  QINTL b;
  // Fills the block with a non-zero byte, so that any byte the call fails to write shows up in the
  // checks below.
  std::memset(&b, 0x5A, sizeof b);
  ASSERT_EQ(qcIntlSettingsGet(&b), 0);  // no runtime: the defaults
  // Reads the block by byte offset, not by member, so a change of its layout fails here even if
  // the code still compiles.
  const unsigned char* raw = reinterpret_cast<const unsigned char*>(&b);
  // The flags are 16 bits, low byte first. The texts that follow sit in fixed fields, most of them
  // five bytes long.
  EXPECT_EQ(raw[0] | raw[1] << 8, 0);
  EXPECT_EQ(raw[2], 0);
  EXPECT_EQ(raw[3], 2);
  EXPECT_STREQ(reinterpret_cast<const char*>(raw + 4), "AM");
  EXPECT_STREQ(reinterpret_cast<const char*>(raw + 9), "PM");
  EXPECT_STREQ(reinterpret_cast<const char*>(raw + 14), "$");
  EXPECT_STREQ(reinterpret_cast<const char*>(raw + 23), ",");
  EXPECT_STREQ(reinterpret_cast<const char*>(raw + 28), ".");
  EXPECT_STREQ(reinterpret_cast<const char*>(raw + 33), "/");
  EXPECT_STREQ(reinterpret_cast<const char*>(raw + 38), ":");
  // The rest of the block, up to byte 140, must be zero.
  for (size_t i = 43; i < 140; ++i) ASSERT_EQ(raw[i], 0) << i;

  const std::string ini = rootPath() + "/quillo.ini";
  {
    // The inner block closes the stream, so the settings are on disk before the runtime reads
    // them.
    std::ofstream f(ini);
    f << "[Quillo]\nDirectory=" << rootPath() << "\nIntlDateOrder=DMY\nIntlClock24=1\nIntlThousandSep=.\n"
      << "IntlDecimalSep=,\nIntlDateSep=-\nIntlAM=vormittags\n";
  }
  ASSERT_EQ(qcRuntimeInit(ini.c_str()), 0);
  ASSERT_EQ(qcIntlSettingsGet(&b), 0);
  EXPECT_EQ(b.flags, QINTL_24HOUR);
  EXPECT_EQ(b.dateOrder, 1);
  EXPECT_STREQ(b.thousandSep, ".");
  EXPECT_STREQ(b.decimalSep, ",");
  // Five bytes hold four characters and the terminator, so "vormittags" keeps its first four
  // letters.
  EXPECT_STREQ(b.amText, "vorm");  // cut to its field
  // A null `intl` now follows the runtime's settings: day first, dashes and a 24-hour clock
  // without AM or PM.
  EXPECT_EQ(text(utc(739965, 13, 5, 3)), "15-12-2026 13:05:03");
  EXPECT_EQ(qcIntlSettingsGet(nullptr), QERR_BAD_ARG);
  qcRuntimeTerm();
}

}  // namespace
