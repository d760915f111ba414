// Date values: calendar parts, ranges, arithmetic across 30 December 1899, formatting and time parsing.
#include "datetime.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// One value with the calendar parts it must give. dayOfWeek runs from 1 for Sunday to 7 for
// Saturday: value 0.0, 30 December 1899, was a Saturday and has 7.
struct Parts {
  double value;
  int year, month, day, hour, minute, second, dayOfWeek;
};

TEST(DateTime, CalendarPartsOfValues) {
  // The whole part picks the day and the fraction, taken without its sign, the time, so -0.25 is
  // 06:00 on 30 December and -1.25 is 06:00 on the 29th. Seconds are rounded to the nearest:
  // 0.999988 of a day is 86398.96 seconds and reads 23:59:59. The last two rows are the ends of
  // the range, both still readable.
  const std::vector<Parts> cases = {
      {0.0, 1899, 12, 30, 0, 0, 0, 7},    {0.999988, 1899, 12, 30, 23, 59, 59, 7},
      {-0.25, 1899, 12, 30, 6, 0, 0, 7},  {-1.25, 1899, 12, 29, 6, 0, 0, 6},
      {1.5, 1899, 12, 31, 12, 0, 0, 1},   {45292.75, 2024, 1, 1, 18, 0, 0, 2},
      {-657434.0, 100, 1, 1, 0, 0, 0, 6}, {2958465.0, 9999, 12, 31, 0, 0, 0, 6},
  };
  for (const Parts& c : cases) {
    CDateTime d(c.value);
    SCOPED_TRACE(c.value);
    EXPECT_EQ(d.GetYear(), c.year);
    EXPECT_EQ(d.GetMonth(), c.month);
    EXPECT_EQ(d.GetDay(), c.day);
    EXPECT_EQ(d.GetHour(), c.hour);
    EXPECT_EQ(d.GetMinute(), c.minute);
    EXPECT_EQ(d.GetSecond(), c.second);
    EXPECT_EQ(d.GetDayOfWeek(), c.dayOfWeek);
    EXPECT_EQ(d.GetMinuteOfDay(), c.hour * 60 + c.minute);
  }
}

TEST(DateTime, ValuesOutsideTheRangeOrNotValidHaveNoParts) {
  // The first two lie one day past either end of the range. The third holds a value in range, so
  // its status alone must empty the parts.
  CDateTime past(2958466.0), early(-657435.0), bad(1.0);
  bad.SetStatus(CDateTime::invalid);
  for (const CDateTime& d : {past, early, bad}) {
    EXPECT_EQ(d.GetYear(), -1);
    EXPECT_EQ(d.GetMonth(), -1);
    EXPECT_EQ(d.GetDay(), -1);
    EXPECT_EQ(d.GetHour(), -1);
    EXPECT_EQ(d.GetDayOfWeek(), -1);
    EXPECT_EQ(d.GetMinuteOfDay(), -1);
    EXPECT_FALSE(d.IsLastDayOfMonth());
    EXPECT_EQ(d.Format(), "");
  }
}

TEST(DateTime, SetDateTimeChecksTheCalendar) {
  struct Case {
    int y, mo, d, h, mi, s;
    bool valid;
    double value;
  };
  // 1900 is no leap year but 2000 is, being divisible by 400. The value in a refused row is a
  // filler that is not compared. Hour 24 is refused here, although ParseTime takes "24:00".
  const std::vector<Case> cases = {
      {2024, 2, 29, 0, 0, 0, true, 45351.0}, {2023, 2, 29, 0, 0, 0, false, 0},
      {1900, 2, 29, 0, 0, 0, false, 0},      {2000, 2, 29, 0, 0, 0, true, 36585.0},
      {1899, 12, 30, 6, 0, 0, true, 0.25},   {1899, 12, 29, 6, 0, 0, true, -1.25},
      {2024, 13, 1, 0, 0, 0, false, 0},      {2024, 4, 31, 0, 0, 0, false, 0},
      {2024, 1, 0, 0, 0, 0, false, 0},       {2024, 1, 1, 24, 0, 0, false, 0},
      {2024, 1, 1, 0, 60, 0, false, 0},      {10000, 1, 1, 0, 0, 0, false, 0},
      {2024, 1, 1, -1, 0, 0, false, 0},
  };
  for (const Case& c : cases) {
    CDateTime d;
    SCOPED_TRACE(std::to_string(c.y) + "-" + std::to_string(c.mo) + "-" + std::to_string(c.d));
    EXPECT_EQ(d.SetDateTime(c.y, c.mo, c.d, c.h, c.mi, c.s), c.valid ? CDateTime::valid : CDateTime::invalid);
    if (c.valid) {
      EXPECT_DOUBLE_EQ(d.Value(), c.value);
    }
  }
}

// The time of day plays no part, and 28 February counts in 2023 but not in 2024.
TEST(DateTime, LastDayOfMonth) {
  EXPECT_TRUE(CDateTime(2024, 2, 29, 0, 0, 0).IsLastDayOfMonth());
  EXPECT_TRUE(CDateTime(2023, 2, 28, 0, 0, 0).IsLastDayOfMonth());
  EXPECT_FALSE(CDateTime(2024, 2, 28, 0, 0, 0).IsLastDayOfMonth());
  EXPECT_TRUE(CDateTime(2024, 12, 31, 23, 0, 0).IsLastDayOfMonth());
  EXPECT_TRUE(CDateTime(2024, 4, 30, 0, 0, 0).IsLastDayOfMonth());
}

TEST(DateTime, ArithmeticAcrossTheEpochAndStatuses) {
  // 29 December 1899 06:00 plus twelve hours is the same day at 18:00, stored as -1.75.
  CDateTime d = CDateTime(-1.25) + CDateTimeSpan(0, 12, 0, 0);
  EXPECT_EQ(d.GetStatus(), CDateTime::valid);
  // Counted linearly, -1.25 is -0.75; half a day more gives -0.25, which is day -1 with fraction
  // 0.75. Adding to the stored value directly would give -0.75, which is 18:00 on the wrong day,
  // the 30th.
  EXPECT_DOUBLE_EQ(d.Value(), -1.75);
  EXPECT_EQ(d.GetHour(), 18);
  // A day later it crosses into the positive values.
  EXPECT_DOUBLE_EQ((CDateTime(-1.25) + CDateTimeSpan(1.5)).Value(), 0.75);
  // The difference is linear: 29 Dec 06:00 to 30 Dec 06:00 is one day, although the values differ by 1.5.
  EXPECT_DOUBLE_EQ((CDateTime(0.25) - CDateTime(-1.25)).Value(), 1.0);
  EXPECT_TRUE(CDateTime(-1.25) < CDateTime(-0.5));  // 29 December 06:00 before 30 December 12:00
  // -0.25 and 0.25 are the same moment, 06:00 on 30 December, so they must compare as equal;
  // comparing the stored numbers would fail here.
  EXPECT_TRUE(CDateTime(-0.25) >= CDateTime(0.25));
  EXPECT_TRUE(CDateTime(-0.25) <= CDateTime(0.25));

  // Both hold a value in range, so only the status can carry through the sum.
  CDateTime nullDate(1.0), badDate(1.0);
  nullDate.SetStatus(CDateTime::null);
  badDate.SetStatus(CDateTime::invalid);
  EXPECT_EQ((nullDate + CDateTimeSpan(1.0)).GetStatus(), CDateTime::null);
  EXPECT_EQ((badDate + CDateTimeSpan(1.0)).GetStatus(), CDateTime::invalid);
  CDateTimeSpan badSpan(1.0);
  badSpan.SetStatus(CDateTime::invalid);
  EXPECT_EQ((CDateTime(1.0) - badSpan).GetStatus(), CDateTime::invalid);
  // One day past 31 December 9999: the result is checked as well as the operands. Spans have a
  // limit of their own, which the next sum passes.
  EXPECT_EQ((CDateTime(2958465.0) + CDateTimeSpan(1.0)).GetStatus(), CDateTime::invalid);
  EXPECT_EQ((CDateTimeSpan(3615897.0) + CDateTimeSpan(1.0)).GetStatus(), CDateTime::invalid);
}

TEST(DateTime, SpanPartsAreTruncated) {
  CDateTimeSpan s(1, 2, 3, 4);
  // Each part is what remains after the larger ones: 2 here, although the span holds 26 whole
  // hours.
  EXPECT_EQ(s.GetDays(), 1);
  EXPECT_EQ(s.GetHours(), 2);
  EXPECT_EQ(s.GetMinutes(), 3);
  EXPECT_EQ(s.GetSeconds(), 4);
  // 59.9 seconds reads as 59: the parts are cut, never rounded.
  CDateTimeSpan almost(59.9 / 86400);
  EXPECT_EQ(almost.GetSeconds(), 59);
  EXPECT_EQ(almost.GetMinutes(), 0);
  // The total covers the whole span, where GetMinutes would give only the 30 left after the hour.
  EXPECT_DOUBLE_EQ(CDateTimeSpan(0, 1, 30, 0).GetTotalMinutes(), 90.0);
  CDateTimeSpan negative = -CDateTimeSpan(0, 6, 0, 0);
  EXPECT_EQ(negative.GetHours(), -6);
}

TEST(DateTime, Format) {
  // The default format drops the 59 seconds and does not round up to the next minute.
  EXPECT_EQ(CDateTime(0.999988).Format(), " 23:59 ");
  EXPECT_EQ(CDateTime(2024, 3, 5, 7, 8, 9).Format("%Y-%m-%d %H:%M:%S %a"), "2024-03-05 07:08:09 Tue");
  // The text "12:00:00.." needs 11 bytes with its terminator.
  char small[8];
  CDateTime(0.5).Format(small, sizeof small, "%H:%M:%S..");
  EXPECT_STREQ(small, "");  // does not fit: nothing rather than a cut time
}

TEST(DateTime, ParseTime) {
  struct Case {
    const char* text;
    bool ok;
    int hour, minute, second;
  };
  // Digits without a colon are read from the right, the last two as minutes: "1230" is 12:30 but
  // "7" is 0:07. "24:00" wraps to midnight, and a trailing colon is refused.
  const std::vector<Case> cases = {
      {"12:30", true, 12, 30, 0},   {"12:30 am", true, 0, 30, 0}, {"12:30 pm", true, 12, 30, 0},
      {"1:15 PM", true, 13, 15, 0}, {"24:00", true, 0, 0, 0},     {"1:2:3", true, 1, 2, 3},
      {"1230", true, 12, 30, 0},    {"7", true, 0, 7, 0},         {"10", true, 0, 10, 0},
      {"noon", true, 0, 0, 0},      {"25:00", false, 0, 0, 0},    {"10:75", false, 0, 0, 0},
      {"10:", false, 0, 0, 0},      {"1:2:", false, 0, 0, 0},     {"", false, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Starts at noon on 4 January 1900, so the day check below shows that a parsed time replaces
    // the date too, with 30 December 1899.
    CDateTime d(5.5);
    EXPECT_EQ(d.ParseTime(c.text), c.ok);
    if (!c.ok) {
      EXPECT_EQ(d.GetStatus(), CDateTime::invalid);
      continue;
    }
    EXPECT_EQ(d.GetHour(), c.hour);
    EXPECT_EQ(d.GetMinute(), c.minute);
    EXPECT_EQ(d.GetSecond(), c.second);
    EXPECT_EQ(d.GetDay(), 30);
  }
  CDateTime none;
  EXPECT_FALSE(none.ParseTime(nullptr));
  EXPECT_EQ(none.GetStatus(), CDateTime::invalid);

  // Unlike a date, a span keeps its value when the text is refused. An accepted text replaces all
  // of it: 0.25, not 2.25.
  CDateTimeSpan span(2.0);
  EXPECT_FALSE(span.ParseTime("25:00"));
  EXPECT_DOUBLE_EQ(span.Value(), 2.0);
  EXPECT_TRUE(span.ParseTime("6:00"));
  EXPECT_DOUBLE_EQ(span.Value(), 0.25);
}

TEST(DateTime, FromSystemTimeIsLocalTime) {
  // 2024-01-01 12:00:00 UTC, read in the process's time zone.
  std::time_t t = 1704110400;
  // The expected parts come from the same time zone, so the test holds wherever it runs.
  std::tm local{};
  localtime_r(&t, &local);
  CDateTime d(t);
  EXPECT_EQ(d.GetYear(), local.tm_year + 1900);
  EXPECT_EQ(d.GetHour(), local.tm_hour);
  EXPECT_EQ(d.GetMinute(), local.tm_min);
}

}  // namespace
