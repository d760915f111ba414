// The analyzer's definition records: their wire form both ways (field order, lists, times, the schedule days,
// the work-day tail, references, every cut request), and the period windows on a given day.
#include <gtest/gtest.h>
#include <quillo/ocppq801.h>

#include <string>
#include <vector>

#include "fields.h"
#include "records/reportsdb.h"
#include "records/rptconfig.h"
#include "testing/quillo.h"
#include "testing/timezone.h"

namespace {
using namespace hvinfo;
// GS separates the fields of a record and RS the items of a list within a field. FS separates
// records in a listing; here it mostly serves as the wrong separator.
constexpr char kGS = 0x1D, kRS = 0x1E, kFS = 0x1C;

// The session is started because the records use the platform's date and text classes; the fixed
// zone keeps their dates the same on each machine.
class AnalyzerRecords : public hvtest::GroupwareRootTest {
 protected:
  AnalyzerRecords() { options_.start = hvtest::GroupwareOptions::Start::Session; }
  hvtest::ScopedTimeZone zone_{"UTC"};
};

OQDatetime day(int year, int month, int d) {
  OQDatetime t;
  t.SetDate(month, d, year);
  return t;
}
std::string ymd(const OQDatetime& t) {
  if (!t.IsSet()) return "unset";
  char b[16];
  std::snprintf(b, sizeof b, "%04d-%02d-%02d", t.GetYear(), t.GetMonth(), t.GetDay());
  return b;
}
std::vector<int> flagged(const std::array<bool, 32>& days) {
  std::vector<int> out;
  for (int d = 0; d < 32; ++d)
    if (days[static_cast<std::size_t>(d)]) out.push_back(d);
  return out;
}

RptStatistic statistic(QNOTEID id) {
  RptStatistic s;
  s.noteId = id;
  s.name = "Mail.Dead";
  s.title = "Dead mail";
  s.serverNames = {"Alpha/Acme", "Beta/Acme"};
  s.noDatabase = true;
  return s;
}

TEST_F(AnalyzerRecords, StatisticWireForm) {
  std::string out;
  WriteStatistic(out, statistic(7));
  // noDatabase is written before serialize; the title ends the record without a separator.
  EXPECT_EQ(out, std::string("7") + kGS + "Mail.Dead" + kGS + "Alpha/Acme" + kRS + "Beta/Acme" + kGS + "1" +
                     kGS + "0" + kGS + "Dead mail");
  // A record with nothing set still writes its separators, so a field's position never depends on
  // the content.
  RptStatistic none;
  std::string empty;
  WriteStatistic(empty, none);
  EXPECT_EQ(empty, std::string("0") + kGS + kGS + kGS + "0" + kGS + "0" + kGS);

  // Also shows that a flag of "2" reads as true and that an empty list item is skipped.
  const std::string in =
      std::string("9") + kGS + "N" + kGS + "A" + kRS + kRS + "B" + kGS + "2" + kGS + "0" + kGS + "T";
  const char* pos = in.data();
  RptStatistic s;
  ReadStatistic(s, pos, in.data() + in.size());
  EXPECT_EQ(s.noteId, 9u);
  EXPECT_EQ(s.serverNames, (std::vector<std::string>{"A", "B"}));  // the empty item between them is dropped
  EXPECT_TRUE(s.noDatabase);
  EXPECT_FALSE(s.serialize);
  EXPECT_EQ(s.title, "T");
}

// Blanks are ignored, so "1 5" is 15. A letter discards the digits before it: "1a" gives nothing,
// "a1" gives 1. An empty text flags no day, but "0" flags day 0. Numbers above 31 are dropped,
// even 4294967297, which cut to 32 bits would be 1.
TEST_F(AnalyzerRecords, ScheduleDaysText) {
  const struct {
    const char* text;
    std::vector<int> days;
  } cases[] = {
      {"1,15,31", {1, 15, 31}},
      {"3 , 4", {3, 4}},
      {"1 5", {15}},
      {"32,7", {7}},
      {"a1,2", {1, 2}},
      {"1a,2", {2}},
      {"", {}},
      {"0", {0}},
      {"99999999999999999999999,5", {5}},
      {"4294967297", {}},
  };
  for (const auto& c : cases) {
    std::array<bool, 32> days{};
    ParseScheduleDays(c.text, days);
    EXPECT_EQ(flagged(days), c.days) << c.text;
  }
}

RptChart chart() {
  RptChart c;
  c.noteId = 12;
  c.name = "Mail";
  c.period = 0;
  c.startDate = day(2026, 3, 1);
  c.endDate = day(2026, 3, 31);
  c.leftStatistics = {statistic(7), statistic(8)};
  c.rightStatistics = {};
  c.endTime.SetTime(23, 59, 59, 0);
  c.rightRefMinValue = 2.5;
  return c;
}

// Keeps empty fields, so an index in the result is the position on the wire; n separators give n +
// 1 fields.
std::vector<std::string> fieldsOf(const std::string& text) {
  std::vector<std::string> out(1);
  for (char c : text) {
    if (c == kGS)
      out.emplace_back();
    else
      out.back() += c;
  }
  return out;
}

TEST_F(AnalyzerRecords, ChartWireFormTimesDatesAndReferences) {
  std::string out;
  WriteChart(out, chart());
  const std::vector<std::string> f = fieldsOf(out);
  ASSERT_EQ(f.size(), 31u);
  EXPECT_EQ(f[0], "12");
  EXPECT_EQ(f[5], "0.000000");
  EXPECT_FALSE(f[10].empty());  // period 0: the dates travel
  EXPECT_EQ(f[13], std::string("7") + kRS + "8");
  EXPECT_EQ(f[15], "");
  EXPECT_EQ(f[17], "2");
  EXPECT_EQ(f[18], "0");
  // Times travel as minutes since midnight: 23 * 60 + 59 = 1439, and the 59 seconds are lost.
  EXPECT_EQ(f[19], "1439");  // seconds dropped
  EXPECT_EQ(f[30], "2.500000");

  // Read back: the references through the lookup, a 0 skipped, one the lookup does not find dropped.
  std::string in = out;
  // Puts a 0 and an unknown id behind the 7. The lookup answers 99 with an empty record, whose
  // note id of 0 makes the reader drop the reference.
  in.replace(in.find(std::string("7") + kRS + "8"), 3, std::string("7") + kRS + "0" + kRS + "99");
  // Searched with its separators, so that the digits cannot match inside another field; 90 minutes
  // read back as 1:30.
  in.replace(in.find(std::string(1, kGS) + "1439" + kGS), 6, std::string(1, kGS) + "90" + kGS);
  const char* pos = in.data();
  RptChart c;
  ReadChart(c, pos, in.data() + in.size(),
            [](QNOTEID id) { return id == 7 ? statistic(7) : RptStatistic(); });
  ASSERT_EQ(c.leftStatistics.size(), 1u);
  EXPECT_EQ(c.leftStatistics[0].noteId, 7u);
  EXPECT_EQ(ymd(c.startDate), "2026-03-01");
  EXPECT_EQ(ymd(c.endDate), "2026-03-31");
  EXPECT_EQ(c.endTime.GetHour(), 1);
  EXPECT_EQ(c.endTime.GetMinute(), 30);
  EXPECT_EQ(c.endTime.GetSecond(), 0);
  EXPECT_DOUBLE_EQ(c.rightRefMinValue, 2.5);

  // Another period: the dates are written empty, and text in them is read and ignored.
  RptChart weekly = chart();
  // Only the period differs from the chart above, so the empty dates are due to it alone.
  weekly.period = 2;
  std::string w;
  WriteChart(w, weekly);
  EXPECT_EQ(fieldsOf(w)[10], "");
  EXPECT_EQ(fieldsOf(w)[11], "");
  std::vector<std::string> g = fieldsOf(w);
  g[10] = "not a date";
  std::string joined;
  for (std::size_t i = 0; i < g.size(); ++i) joined += (i ? std::string(1, kGS) : "") + g[i];
  pos = joined.data();
  RptChart read;
  ReadChart(read, pos, joined.data() + joined.size(), [](QNOTEID) { return RptStatistic(); });
  EXPECT_FALSE(read.startDate.IsSet());

  // A date text the platform cannot convert, for period 0, is the platform's failure.
  g[9] = "0";
  joined.clear();
  for (std::size_t i = 0; i < g.size(); ++i) joined += (i ? std::string(1, kGS) : "") + g[i];
  pos = joined.data();
  EXPECT_THROW(ReadChart(read, pos, joined.data() + joined.size(), [](QNOTEID) { return RptStatistic(); }),
               OQSTATUS);
}

RptReport report() {
  RptReport r;
  r.noteId = 30;
  r.name = "Weekly";
  r.scheduleOccurrence = 2;
  r.scheduleDays[1] = r.scheduleDays[15] = r.scheduleDays[31] = true;
  r.emailAddresses = {"ann@acme.example", "bob@acme.example"};
  r.period = 3;
  r.workDays.AddWorkDay(1);
  r.workDays.AddWorkDay(7);
  return r;
}

TEST_F(AnalyzerRecords, ReportWireFormAndWorkDayTail) {
  std::string out;
  WriteReport(out, report());
  std::vector<std::string> f = fieldsOf(out);
  ASSERT_EQ(f.size(), 19u);
  EXPECT_EQ(f[4], "1,15,31");
  EXPECT_EQ(f[7], std::string("ann@acme.example") + kRS + "bob@acme.example");
  EXPECT_EQ(f[14], "");
  EXPECT_EQ(f[16], "0");
  // Days 1 and 7 are written counting from 0, as items of the last field.
  EXPECT_EQ(f[18], std::string("0") + kRS + "6");  // Sunday and Saturday

  // Ends right after a separator, so each tail below can simply be appended to it.
  RptReport none;
  std::string bare;
  WriteReport(bare, none);
  EXPECT_EQ(bare.back(), kGS);  // no work days: field 18 and its separator end the record

  const struct {
    std::string tail;
    std::set<int> days;
  } tails[] = {
      {std::string("0") + kRS + "6" + kRS + "9", {1, 7}},
      {"", {}},
      {std::string("3") + kGS + "-1" + kFS + "5", {4, 6}},
  };
  // The tail takes any of the three separators between numbers and drops what is outside 0 to 6:
  // "3", "-1", "5" leave days 4 and 6, and the 9 after "0" and "6" is ignored.
  for (const auto& t : tails) {
    std::string in = bare + t.tail;
    const char* pos = in.data();
    RptReport r;
    r.workDays.AddWorkDay(2);  // replaced by what the tail marks
    ReadReport(r, pos, in.data() + in.size(), [](QNOTEID) { return RptChart(); });
    EXPECT_EQ(r.workDays.days(), t.days) << t.tail;
  }
}

// Cut anywhere before its last field, or with another separator after a field, a record is not valid.
TEST_F(AnalyzerRecords, CutOrMisseparatedRecordsAreRefused) {
  std::string s, c, r;
  WriteStatistic(s, statistic(7));
  WriteChart(c, chart());
  WriteReport(r, report());
  // Reads the text as one of three kinds: 0 statistic, 1 chart, 2 report. The lookups find
  // nothing, which drops references but is no error, so an exception comes from the form of the
  // text.
  auto readAll = [](int kind, const std::string& text) {
    const char* pos = text.data();
    const char* end = text.data() + text.size();
    if (kind == 0) {
      RptStatistic x;
      ReadStatistic(x, pos, end);
    } else if (kind == 1) {
      RptChart x;
      ReadChart(x, pos, end, [](QNOTEID) { return RptStatistic(); });
    } else {
      RptReport x;
      ReadReport(x, pos, end, [](QNOTEID) { return RptChart(); });
    }
  };
  const std::string texts[] = {s, c, r};
  for (int kind = 0; kind < 3; ++kind) {
    const std::string& full = texts[kind];
    // The whole text must be accepted first, or the refusals below could have another cause.
    EXPECT_NO_THROW(readAll(kind, full));
    // The statistic and the chart accept any ending of their last field; the report's tail follows field 18.
    const std::size_t lastStart = full.rfind(kGS) + 1;
    // The longest cut still removes the separator before the last field. One byte more would leave
    // that field empty, which is valid.
    for (std::size_t cut = 0; cut < lastStart; ++cut)
      EXPECT_THROW(readAll(kind, full.substr(0, cut)), BadParamError) << kind << " cut at " << cut;
    for (std::size_t at = full.find(kGS); at < lastStart - 1; at = full.find(kGS, at + 1)) {
      std::string wrong = full;
      wrong[at] = kFS;
      EXPECT_THROW(readAll(kind, wrong), BadParamError) << kind << " separator at " << at;
    }
  }
}

TEST_F(AnalyzerRecords, WorkDayTextsAndCalendar) {
  RptReport r;
  // Only a single digit from 0 to 6 is taken: a blank, a leading zero or a 7 makes the text
  // invalid, which leaves "0" and "6" as days 1 and 7.
  for (const char* t : {"0", "6", "7", " 1", "01", "x", ""}) r.AddWorkDayText(t);
  EXPECT_EQ(r.workDays.days(), (std::set<int>{1, 7}));
  OQText list;
  list.Append("keep");
  // The days are appended after what the list already holds, so "keep" stays first and "6" is at
  // index 2.
  r.workDays.WorkDaysToText(list);
  ASSERT_EQ(list.GetCount(), 3u);
  OQString t;
  list.GetEntry(2, t);
  EXPECT_EQ(t.str(), "6");
  RptReport copy = r;
  copy.workDays.AddWorkDay(3);
  EXPECT_EQ(r.workDays.days().size(), 2u);  // copies share nothing
}

// Weeks run from Sunday to Saturday. Period 2 is the week that holds yesterday, so on Sunday the
// 13th it is still the 6th to the 12th; period 5 is the last complete week. For period 0 a missing
// end is 30 days after the start, or today without a start, and a missing start is 30 days before
// the end. An unknown period such as 9 clears both dates.
TEST_F(AnalyzerRecords, PeriodWindowsOnAGivenDay) {
  const OQDatetime none;
  const struct {
    int period;
    OQDatetime today, start, end;
    const char* from;
    const char* to;
  } cases[] = {
      // 13 December 2026 is a Sunday, the 14th a Monday, the 19th a Saturday.
      {2, day(2026, 12, 13), none, none, "2026-12-06", "2026-12-12"},
      {2, day(2026, 12, 14), none, none, "2026-12-13", "2026-12-19"},
      {2, day(2026, 12, 19), none, none, "2026-12-13", "2026-12-19"},
      {5, day(2026, 12, 13), none, none, "2026-12-06", "2026-12-12"},
      {5, day(2026, 12, 14), none, none, "2026-12-06", "2026-12-12"},
      {5, day(2026, 12, 19), none, none, "2026-12-06", "2026-12-12"},
      {6, day(2027, 1, 15), none, none, "2026-12-01", "2026-12-31"},
      {6, day(2028, 3, 5), none, none, "2028-02-01", "2028-02-29"},
      {3, day(2028, 2, 10), none, none, "2028-02-01", "2028-02-29"},
      {3, day(2027, 2, 10), none, none, "2027-02-01", "2027-02-28"},
      {1, day(2027, 2, 10), none, none, "2027-02-10", "2027-02-10"},
      {7, day(2027, 2, 10), none, none, "2027-02-10", "2027-02-10"},
      {4, day(2027, 3, 1), none, none, "2027-02-28", "2027-02-28"},
      {0, day(2027, 3, 1), none, none, "2027-01-30", "2027-03-01"},
      {0, day(2027, 6, 1), none, day(2026, 3, 31), "2026-03-01", "2026-03-31"},
      {0, day(2027, 6, 1), day(2026, 1, 10), none, "2026-01-10", "2026-02-09"},
      {0, day(2027, 6, 1), day(2026, 1, 10), day(2026, 1, 12), "2026-01-10", "2026-01-12"},
      {9, day(2027, 6, 1), day(2026, 1, 10), none, "unset", "unset"},
  };
  for (const auto& c : cases) {
    // Copies, because PeriodWindow reads the given dates from these two and writes the window back
    // into them.
    OQDatetime start = c.start, end = c.end;
    PeriodWindow(c.period, c.today, start, end);
    EXPECT_EQ(ymd(start), c.from) << "period " << c.period << " on " << ymd(c.today);
    EXPECT_EQ(ymd(end), c.to) << "period " << c.period << " on " << ymd(c.today);
  }
  EXPECT_EQ(DaysInMonth(2, 2028), 29);
  // 2100 is divisible by 100 but not by 400 and so is no leap year, while 2000 is one.
  EXPECT_EQ(DaysInMonth(2, 2100), 28);
  EXPECT_EQ(DaysInMonth(2, 2000), 29);
  // A month outside 1 to 12 counts 30 days.
  EXPECT_EQ(DaysInMonth(0, 2027), 30);
  EXPECT_EQ(DaysInMonth(13, 2027), 30);
}

}  // namespace
