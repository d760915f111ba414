// The report database on a real analyzer.qsf: definitions created, read back through their views, listed,
// rewritten by the typed item rule, the day's reports, the caches and what deleting refuses.
#include <gtest/gtest.h>
#include <quillo/nquillo.h>
#include <quillo/ocppq801.h>
#include <quillo/qadmin.h>

#include <memory>
#include <string>
#include <vector>

#include "os/clock.h"
#include "records/reportsdb.h"
#include "testing/quillo.h"
#include "testing/timezone.h"

namespace {
using namespace hvinfo;
namespace qa = quillo::admin;
using Value = qa::ItemValue;

class ReportsDb : public hvtest::GroupwareRootTest {
 protected:
  ReportsDb() { options_.start = hvtest::GroupwareOptions::Start::Session; }
  void SetUp() override {
    hvtest::GroupwareRootTest::SetUp();
    if (HasFatalFailure()) return;
    path_ = data_ + "/analyzer.qsf";
    ASSERT_EQ(qa::CreateDatabase(path_, "HV Analyzer", hvtest::designFile("analyzer")), 0u);
    OQSetThrowAllErrorsGlobal(1);
  }
  void TearDown() override {
    db_.reset();
    OQSetThrowAllErrorsGlobal(0);
    hvtest::GroupwareRootTest::TearDown();
  }
  CIReportsDb& db() {
    if (!db_) {
      db_ = std::make_unique<CIReportsDb>(session_, std::string("analyzer.qsf"), std::string(), 0);
      db_->SetCaches(&caches_);
    }
    return *db_;
  }
  QNOTEID write(const std::string& form, const qa::Items& items) {
    QNOTEID id = 0;
    EXPECT_EQ(qa::WriteDocument(path_, form, items, &id), 0u);
    return id;
  }
  // The type and text of an item of a document; type 0 when missing.
  std::pair<WORD, std::string> item(QNOTEID id, const char* name) {
    OQDocument d;
    db().GetDocument(id, d);
    d.Open();
    if (!d.HasItem(name)) return {0, ""};
    OQItem it;
    d.GetItem(name, it);
    OQString s;
    it.GetText(s);
    return {it.GetType(), s.str()};
  }
  static std::string ymd(const OQDatetime& t) {
    char b[16];
    std::snprintf(b, sizeof b, "%04d-%02d-%02d", t.GetYear(), t.GetMonth(), t.GetDay());
    return t.IsSet() ? b : "unset";
  }

  hvtest::ScopedTimeZone zone_{"UTC"};
  std::string path_;
  ReportCaches caches_;
  std::unique_ptr<CIReportsDb> db_;
};

OQDatetime day(int year, int month, int d) {
  OQDatetime t;
  t.SetDate(month, d, year);
  return t;
}

TEST_F(ReportsDb, CreatesAndReadsBackEachKind) {
  RptStatistic s;
  s.name = "Mail.Dead";
  s.title = "Dead mail";
  s.serverNames = {"Alpha/Acme", "LOCAL"};
  s.noDatabase = true;
  const QNOTEID sid = db().NewStatisticTemplate(s);
  ASSERT_NE(sid, 0u);
  EXPECT_EQ(item(sid, "StatisticDatabase").second, "0");
  EXPECT_EQ(item(sid, "StatisticSerialize").second, "0");

  RptChart c;
  c.name = "Mail chart";
  c.title = "Mail";
  c.period = 0;
  c.startDate = day(2026, 3, 1);
  c.endDate = day(2026, 3, 31);
  c.leftStatistics = {s};
  c.baseline = 4.5;
  c.xAxisScale = 7;
  const QNOTEID cid = db().NewChartTemplate(c);
  RptChart weekly = c;
  weekly.name = "Weekly chart";
  weekly.period = 3;
  const QNOTEID wid = db().NewChartTemplate(weekly);
  EXPECT_EQ(item(wid, "ChartStartDate"), (std::pair<WORD, std::string>{QTYPE_TIME_RANGE, ""}));
  EXPECT_EQ(item(cid, "ChartLeftStatisticsWeb").first, 0);  // the Web lists are not created

  RptReport r;
  r.name = "Monthly";
  r.scheduleOccurrence = 2;
  r.scheduleDays[1] = r.scheduleDays[15] = true;
  r.charts = {db().GetChart(cid)};
  r.emailAddresses = {"ann@acme.example"};
  r.workDays.AddWorkDay(2);
  r.period = 1;
  const QNOTEID rid = db().NewReportTemplate(r);
  EXPECT_EQ(item(rid, "ScheduleDay").second, "1;15");
  EXPECT_EQ(item(rid, "ScheduleDaySelectMulti").second, "1;15");
  EXPECT_EQ(item(rid, "ReportWorkDays").second, "1");
  EXPECT_EQ(item(rid, "ReportCharts").second, "Mail chart");

  const RptStatistic rs = db().GetStatistic(sid);
  EXPECT_EQ(rs.noteId, sid);
  EXPECT_EQ(rs.name, "Mail.Dead");
  EXPECT_EQ(rs.serverNames, (std::vector<std::string>{"Alpha/Acme", "LOCAL"}));
  EXPECT_TRUE(rs.noDatabase);
  EXPECT_FALSE(rs.serialize);
  const RptChart rc = db().GetChart(cid);
  ASSERT_EQ(rc.leftStatistics.size(), 1u);
  EXPECT_EQ(rc.leftStatistics[0].noteId, sid);
  EXPECT_EQ(ymd(rc.startDate), "2026-03-01");
  EXPECT_EQ(ymd(rc.endDate), "2026-03-31");
  EXPECT_DOUBLE_EQ(rc.baseline, 4.5);
  EXPECT_EQ(rc.xAxisScale, 7);
  EXPECT_EQ(rc.endTime.GetHour(), 23);
  const RptReport rr = db().GetReport("MONTHLY");  // by name, whatever the case
  EXPECT_EQ(rr.noteId, rid);
  EXPECT_TRUE(rr.scheduleDays[1] && rr.scheduleDays[15]);
  ASSERT_EQ(rr.charts.size(), 1u);
  EXPECT_EQ(rr.charts[0].noteId, cid);
  EXPECT_EQ(rr.workDays.days(), (std::set<int>{2}));
  EXPECT_EQ(rr.emailAddresses, (std::vector<std::string>{"ann@acme.example"}));

  EXPECT_EQ(db().GetStatistics().size(), 1u);
  EXPECT_EQ(db().GetCharts().size(), 2u);
  EXPECT_EQ(db().GetReports().size(), 1u);
  EXPECT_EQ(db().GetStatistic("dead mail").noteId, 0u);  // titles match exactly
  EXPECT_EQ(db().GetStatistic("").noteId, 0u);
}

TEST_F(ReportsDb, ColumnsReadByTheirRules) {
  const QNOTEID empty =
      write("Statistic", {{"StatisticName", Value::text("a")}, {"StatisticTitle", Value::text("A")}});
  const QNOTEID flags = write("Statistic", {{"StatisticName", Value::text("b")},
                                            {"StatisticTitle", Value::text("B")},
                                            {"StatisticSerialize", Value::text("2")},
                                            {"StatisticDatabase", Value::text("5")}});
  const QNOTEID octal = write("Chart", {{"ChartName", Value::text("c1")},
                                        {"ChartCreateCSV", Value::text("010")},
                                        {"ChartLeftRangeType", Value::text("0x10")},
                                        {"ChartType", Value::text("010")},
                                        {"ChartLeftStatistics", Value::textList({"Gone", "B"})},
                                        {"ChartStartTime", Value::time(TIMEDATE{0, 0})},
                                        {"ChartEndTime", Value::time(TIMEDATE{0, 0})}});
  const QNOTEID dated = write("Chart", {{"ChartName", Value::text("c2")},
                                        {"ChartPeriod", Value::text("0")},
                                        {"ChartStartDate", Value::text("01/10/2026")},
                                        {"ChartStartTime", Value::time(TIMEDATE{0, 0})},
                                        {"ChartEndTime", Value::time(TIMEDATE{0, 0})}});
  const QNOTEID days = write("Report", {{"ReportName", Value::text("r1")},
                                        {"ScheduleOccurrance", Value::text("1")},
                                        {"ScheduleDay", Value::numberList({40})},
                                        {"ReportWorkDays", Value::textList({"7", "x", "3"})}});
  const RptStatistic e = db().GetStatistic(empty);
  EXPECT_TRUE(e.noDatabase);
  EXPECT_FALSE(e.serialize);
  EXPECT_EQ(e.serverNames, (std::vector<std::string>{"*"}));
  const RptStatistic f = db().GetStatistic(flags);
  EXPECT_FALSE(f.noDatabase);
  EXPECT_TRUE(f.serialize);
  const RptChart c = db().GetChart(octal);
  EXPECT_EQ(c.createCSV, 8);
  EXPECT_EQ(c.leftRangeType, 16);
  EXPECT_EQ(c.chartType, 10);
  EXPECT_EQ(c.period, 5);  // no period column
  ASSERT_EQ(c.leftStatistics.size(), 1u);
  EXPECT_EQ(c.leftStatistics[0].noteId, flags);
  const RptChart d = db().GetChart(dated);
  EXPECT_EQ(ymd(d.startDate), "2026-01-10");
  EXPECT_EQ(ymd(d.endDate), "2026-02-09");
  const RptReport r = db().GetReport(days);
  EXPECT_TRUE(r.scheduleDays[1]);  // a weekday of 40 flags day 1
  EXPECT_EQ(r.workDays.days(), (std::set<int>{4}));
}

TEST_F(ReportsDb, UpdatesByTheTypedRule) {
  const QNOTEID sid = write("Statistic", {{"StatisticName", Value::number(3)},
                                          {"StatisticTitle", Value::text("T")},
                                          {"StatisticServerNames", Value::textList({"X"})}});
  RptStatistic s = db().GetStatistic(sid);
  s.noteId = sid;
  s.name = "Renamed";
  s.serverNames = {"Y", "Z"};
  ASSERT_EQ(db().SetStatisticTemplate(s), 0u);
  EXPECT_EQ(item(sid, "StatisticName"), (std::pair<WORD, std::string>{QTYPE_TEXT_LIST, "Renamed"}));
  EXPECT_EQ(item(sid, "StatisticServerNames").second, "Y;Z");

  const QNOTEID web = write("Chart", {{"ChartName", Value::text("web")},
                                      {"ChartCreateCSV", Value::number(1)},
                                      {"ChartLeftStatisticsWeb", Value::textList({"old"})},
                                      {"ChartPeriod", Value::text("0")},
                                      {"ChartStartDate", Value::time(day(2026, 1, 1).GetTimeDate())},
                                      {"ChartEndDate", Value::time(day(2026, 1, 2).GetTimeDate())}});
  const QNOTEID plain = write("Chart", {{"ChartName", Value::text("plain")}});
  RptChart c;
  c.name = "another name";
  c.createCSV = 3;
  c.period = 2;
  c.leftStatistics = {s};
  for (QNOTEID id : {web, plain}) {
    c.noteId = id;
    ASSERT_EQ(db().SetChartTemplate(c), 0u);
  }
  EXPECT_EQ(item(web, "ChartCreateCSV"), (std::pair<WORD, std::string>{QTYPE_TEXT_LIST, "3"}));
  EXPECT_EQ(item(web, "ChartLeftStatisticsWeb").second, "T");
  EXPECT_EQ(item(web, "ChartLeftStatistics").second, "T");
  EXPECT_EQ(item(web, "ChartStartDate"), (std::pair<WORD, std::string>{QTYPE_TIME_RANGE, ""}));
  EXPECT_EQ(item(plain, "ChartLeftStatisticsWeb").first, 0);
  EXPECT_EQ(item(web, "ChartName").second, "web");  // a chart keeps its name

  const QNOTEID gone = write("Chart", {{"ChartName", Value::text("gone")}});
  const QNOTEID rid = write("Report", {{"ReportName", Value::text("rep")},
                                       {"ScheduleOccurrance", Value::number(1)},
                                       {"ReportWorkDays", Value::number(2)},
                                       {"ReportLocation", Value::text("kept?")},
                                       {"Untouched", Value::text("yes")}});
  RptReport r;
  r.noteId = rid;
  r.name = "other";
  r.scheduleOccurrence = 1;
  r.scheduleDays[9] = true;  // no weekday: ScheduleDaySelect is left alone
  r.workDays.AddWorkDay(1);
  r.workDays.AddWorkDay(3);
  RptChart goneChart;
  goneChart.noteId = gone;
  RptChart webChart;
  webChart.noteId = web;
  r.charts = {webChart, goneChart};
  ASSERT_EQ(db().DeleteTemplate(gone), CIReportsDb::Deleted::Gone);
  ASSERT_EQ(db().SetReportTemplate(r), 0u);
  EXPECT_EQ(item(rid, "ScheduleOccurrance"), (std::pair<WORD, std::string>{QTYPE_TEXT_LIST, "1"}));
  EXPECT_EQ(item(rid, "ReportWorkDays"), (std::pair<WORD, std::string>{QTYPE_TEXT_LIST, "0;2"}));
  EXPECT_EQ(item(rid, "ReportCharts").second, "web;");  // the gone chart as an empty value
  EXPECT_EQ(item(rid, "ScheduleDaySelect").first, 0);
  EXPECT_EQ(item(rid, "Untouched").second, "yes");
  EXPECT_EQ(item(rid, "ReportName").second, "rep");
  EXPECT_EQ(item(rid, "ReportLocation").second, "");
}

TEST_F(ReportsDb, TodaysReports) {
  os::clock::Fake clock({1797336000, 0});  // Tuesday 15 December 2026, noon
  auto report = [&](const char* name, const char* kind, std::vector<double> days) {
    qa::Items items{{"ReportName", Value::text(name)}};
    if (kind) items.push_back({"ScheduleOccurrance", Value::text(kind)});
    if (!days.empty()) items.push_back({"ScheduleDay", Value::numberList(days)});
    return write("Report", items);
  };
  report("a daily", "0", {});
  report("b tuesday", "1", {3});
  report("c sunday", "1", {1});
  report("d monthly", "2", {5, 15});
  report("e monthly no day", "2", {});  // compares day 1, not the 15 of the entry before
  report("f month end", "2", {5, 31});
  const QNOTEID once = report("g once", "3", {});
  report("h done", "4", {});
  report("i no kind", nullptr, {});
  auto names = [&] {
    std::vector<std::string> out;
    for (const RptReport& r : db().GetTodaysReports()) out.push_back(r.name);
    return out;
  };
  EXPECT_EQ(db().todaysWeekday(), 3);
  EXPECT_EQ(db().todaysDay(), 15);
  EXPECT_EQ(names(), (std::vector<std::string>{"a daily", "b tuesday", "d monthly", "g once"}));
  EXPECT_EQ(item(once, "ScheduleOccurrance").second, "4");
  EXPECT_EQ(names(), (std::vector<std::string>{"a daily", "b tuesday", "d monthly"}));
}

TEST_F(ReportsDb, CachedRecordsStay) {
  const QNOTEID first =
      write("Statistic", {{"StatisticName", Value::text("first")}, {"StatisticTitle", Value::text("T")}});
  const QNOTEID second =
      write("Statistic", {{"StatisticName", Value::text("second")}, {"StatisticTitle", Value::text("T")}});
  EXPECT_EQ(db().GetStatistics().size(), 2u);
  EXPECT_EQ(caches_.statistics.at("T").noteId, first);
  EXPECT_EQ(db().GetStatistic(second).name, "second");
  EXPECT_EQ(db().GetStatistic("T").name, "first");
  EXPECT_EQ(caches_.statistics.at("T").noteId, first);
}

TEST_F(ReportsDb, DeletesOnlyDefinitions) {
  const QNOTEID sid =
      write("Statistic", {{"StatisticName", Value::text("s")}, {"StatisticTitle", Value::text("S")}});
  const QNOTEID other = write("Version", {{"Version", Value::number(2801)}});
  QNOTEID view = 0;
  ASSERT_EQ(QIFFindView(db().GetHandle(), "(apiSchedule)", &view), 0);
  EXPECT_EQ(db().DeleteTemplate(view), CIReportsDb::Deleted::NotADefinition);
  EXPECT_EQ(db().DeleteTemplate(other), CIReportsDb::Deleted::NotADefinition);
  EXPECT_EQ(db().DeleteTemplate(sid), CIReportsDb::Deleted::Gone);
  EXPECT_EQ(db().GetStatistic(sid).noteId, 0u);
  EXPECT_NE(db().DeleteTemplate(sid), CIReportsDb::Deleted::NotADefinition);
  EXPECT_EQ(db().DeleteTemplate(0x7FFFFF), CIReportsDb::Deleted::Failed);
  OQViewFolder v;
  EXPECT_EQ(db().GetViewFolder("(apiSchedule)", v), 0u);  // the design is still there
}

}  // namespace
