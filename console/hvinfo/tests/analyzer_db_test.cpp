// The report database on a real analyzer.qsf: definitions created, read back through their views, listed,
// rewritten by the typed item rule, the day's reports, the caches and what deleting refuses; and the analyzer
// handler's listing as it follows the changed documents, against what a handler made anew lists.
#include <gtest/gtest.h>
#include <quillo/nquillo.h>
#include <quillo/ocppq801.h>
#include <quillo/qadmin.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "handlers/analyzerhandler.h"
#include "hvrt/hvparam.h"
#include "os/clock.h"
#include "os/text.h"
#include "records/reportsdb.h"
#include "testing/quillo.h"
#include "testing/timezone.h"

namespace {
using namespace hvinfo;
namespace qa = quillo::admin;
using Value = qa::ItemValue;

// Gives each test an empty report database made from the analyzer design. Documents get in either
// through db(), the class under test, or through write(), which goes past it; item() reads the
// stored items back, so a test can compare what a record says with what the document holds.
class ReportsDb : public hvtest::GroupwareRootTest {
 protected:
  ReportsDb() { options_.start = hvtest::GroupwareOptions::Start::Session; }
  void SetUp() override {
    hvtest::GroupwareRootTest::SetUp();
    // A fatal failure in the base SetUp only returns from that function, so without this test the
    // fixture would go on with a root that was not set up.
    if (HasFatalFailure()) return;
    path_ = data_ + "/analyzer.qsf";
    ASSERT_EQ(qa::CreateDatabase(path_, "HV Analyzer", hvtest::designFile("analyzer")), 0u);
    // A process-wide switch: from here on the platform's errors are thrown. TearDown sets it back
    // to 0, so that it does not leak into other tests of the program.
    OQSetThrowAllErrorsGlobal(1);
  }
  void TearDown() override {
    // The database object goes first, while the session it was opened with still exists; the base
    // TearDown comes last.
    db_.reset();
    OQSetThrowAllErrorsGlobal(0);
    hvtest::GroupwareRootTest::TearDown();
  }
  // Opened on first use, after SetUp has made the file. A test that resets db_ gets a new object
  // here, attached to the same caches_, which are declared before db_ and so outlive it.
  CIReportsDb& db() {
    if (!db_) {
      db_ = std::make_unique<CIReportsDb>(session_, std::string("analyzer.qsf"), std::string(), 0);
      db_->SetCaches(&caches_);
    }
    return *db_;
  }
  // Writes the items with the types the test chooses, so that documents can hold numbers, odd
  // texts or missing items where CIReportsDb would write its own form.
  QNOTEID write(const std::string& form, const qa::Items& items) {
    QNOTEID id = 0;
    EXPECT_EQ(qa::WriteDocument(path_, form, items, &id), 0u);
    return id;
  }
  // The type and text of an item of a document; type 0 when missing.
  std::pair<WORD, std::string> item(QNOTEID id, const char* name) {
    // The document is fetched and opened on each call, so the answer is what was saved. The values
    // of a list come back joined by semicolons, as in "1;15".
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

  // Dates and the fake clock's noon must not depend on the zone of the machine that runs the
  // tests.
  hvtest::ScopedTimeZone zone_{"UTC"};
  std::string path_;
  ReportCaches caches_;
  std::unique_ptr<CIReportsDb> db_;
};

// SetDate takes month, day, year; this helper takes the year first, as the expected texts are
// written.
OQDatetime day(int year, int month, int d) {
  OQDatetime t;
  t.SetDate(month, d, year);
  return t;
}

// Saves one definition of each kind and checks it twice: the raw items, for how a field is stored,
// and then the record read back, for whether reading undoes that.
TEST_F(ReportsDb, CreatesAndReadsBackEachKind) {
  RptStatistic s;
  s.name = "Mail.Dead";
  s.title = "Dead mail";
  s.serverNames = {"Alpha/Acme", "LOCAL"};
  s.noDatabase = true;
  const QNOTEID sid = db().NewStatisticTemplate(s);
  ASSERT_NE(sid, 0u);
  // The item holds the opposite of the flag: noDatabase is true, so StatisticDatabase is "0".
  // StatisticSerialize holds its flag directly.
  EXPECT_EQ(item(sid, "StatisticDatabase").second, "0");
  EXPECT_EQ(item(sid, "StatisticSerialize").second, "0");

  RptChart c;
  c.name = "Mail chart";
  c.title = "Mail";
  c.period = 0;
  c.startDate = day(2026, 3, 1);
  c.endDate = day(2026, 3, 31);
  // This copy of s has no note id. The chart stores the statistic's title, and reading the chart
  // finds the document by it, which is why sid turns up in rc below.
  c.leftStatistics = {s};
  c.baseline = 4.5;
  c.xAxisScale = 7;
  const QNOTEID cid = db().NewChartTemplate(c);
  RptChart weekly = c;
  weekly.name = "Weekly chart";
  weekly.period = 3;
  const QNOTEID wid = db().NewChartTemplate(weekly);
  // Dates are kept only for period 0. With period 3 the item is still created as a time range, but
  // empty, although the record carried both dates.
  EXPECT_EQ(item(wid, "ChartStartDate"), (std::pair<WORD, std::string>{QTYPE_TIME_RANGE, ""}));
  EXPECT_EQ(item(cid, "ChartLeftStatisticsWeb").first, 0);  // the Web lists are not created

  RptReport r;
  r.name = "Monthly";
  r.scheduleOccurrence = 2;
  r.scheduleDays[1] = r.scheduleDays[15] = true;
  r.charts = {db().GetChart(cid)};
  r.emailAddresses = {"ann@acme.example"};
  // Work days count from 1 in the record and from 0 in the item, so day 2 is stored as "1" and
  // reads back as 2.
  r.workDays.AddWorkDay(2);
  r.period = 1;
  const QNOTEID rid = db().NewReportTemplate(r);
  // Occurrence 2 is the monthly schedule, so the flagged days are days of the month; they go into
  // both items.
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
  // The test sets no end time, yet the chart reads back with one in the last hour of the day.
  EXPECT_EQ(rc.endTime.GetHour(), 23);
  const RptReport rr = db().GetReport("MONTHLY");  // by name, whatever the case
  EXPECT_EQ(rr.noteId, rid);
  EXPECT_TRUE(rr.scheduleDays[1] && rr.scheduleDays[15]);
  ASSERT_EQ(rr.charts.size(), 1u);
  // The report stores the chart's name, "Mail chart", and reading turns it back into the chart's
  // document.
  EXPECT_EQ(rr.charts[0].noteId, cid);
  EXPECT_EQ(rr.workDays.days(), (std::set<int>{2}));
  EXPECT_EQ(rr.emailAddresses, (std::vector<std::string>{"ann@acme.example"}));

  EXPECT_EQ(db().GetStatistics().size(), 1u);
  EXPECT_EQ(db().GetCharts().size(), 2u);
  EXPECT_EQ(db().GetReports().size(), 1u);
  EXPECT_EQ(db().GetStatistic("dead mail").noteId, 0u);  // titles match exactly
  // A note id of 0 in the returned record means that nothing was found; an empty title finds
  // nothing either.
  EXPECT_EQ(db().GetStatistic("").noteId, 0u);
}

// The documents are written raw, with missing, oddly typed or out-of-range values, to pin down how
// each column is turned into a field.
TEST_F(ReportsDb, ColumnsReadByTheirRules) {
  // Only name and title are present. The missing items then read as no database, not serialized
  // and the server list "*".
  const QNOTEID empty =
      write("Statistic", {{"StatisticName", Value::text("a")}, {"StatisticTitle", Value::text("A")}});
  // Any number but 0 counts as set: "2" turns serialize on, and "5" in StatisticDatabase turns
  // noDatabase off, as that flag is the opposite of its item.
  const QNOTEID flags = write("Statistic", {{"StatisticName", Value::text("b")},
                                            {"StatisticTitle", Value::text("B")},
                                            {"StatisticSerialize", Value::text("2")},
                                            {"StatisticDatabase", Value::text("5")}});
  // The same text reads differently by column: "010" is octal 8 for ChartCreateCSV but decimal 10
  // for ChartType, and "0x10" is 16 for the range type. Of the two titles, "Gone" matches no
  // statistic and is dropped, while "B" finds the document written above.
  const QNOTEID octal = write("Chart", {{"ChartName", Value::text("c1")},
                                        {"ChartCreateCSV", Value::text("010")},
                                        {"ChartLeftRangeType", Value::text("0x10")},
                                        {"ChartType", Value::text("010")},
                                        {"ChartLeftStatistics", Value::textList({"Gone", "B"})},
                                        {"ChartStartTime", Value::time(TIMEDATE{0, 0})},
                                        {"ChartEndTime", Value::time(TIMEDATE{0, 0})}});
  // Only the start is given, as text with the month first, so 01/10 is 10 January. The missing end
  // becomes the start plus 30 days: 21 days reach 31 January, the other 9 reach 9 February.
  const QNOTEID dated = write("Chart", {{"ChartName", Value::text("c2")},
                                        {"ChartPeriod", Value::text("0")},
                                        {"ChartStartDate", Value::text("01/10/2026")},
                                        {"ChartStartTime", Value::time(TIMEDATE{0, 0})},
                                        {"ChartEndTime", Value::time(TIMEDATE{0, 0})}});
  // Of the work days only "3" survives, as day 4: "7" is past the last stored day, 6, and "x" is
  // no number.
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

// Updating rewrites the items a record covers as text lists, whatever their type was, and leaves
// other items alone. A statistic can be renamed this way; a chart and a report keep the name in
// their document.
TEST_F(ReportsDb, UpdatesByTheTypedRule) {
  // The name is stored as a number on purpose, so that the change of type shows after the update.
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

  // This chart already has a Web list and dates of period 0; the plain one below has neither.
  // Saving the same record to both shows which results depend on the items a document had before.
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
  // Only the note id differs between the two saves. It picks the document, while the record's
  // name, "another name", is ignored.
  for (QNOTEID id : {web, plain}) {
    c.noteId = id;
    ASSERT_EQ(db().SetChartTemplate(c), 0u);
  }
  EXPECT_EQ(item(web, "ChartCreateCSV"), (std::pair<WORD, std::string>{QTYPE_TEXT_LIST, "3"}));
  // The existing Web list follows the left statistics, "old" giving way to the title "T". On the
  // plain chart, which has none, the list is not created.
  EXPECT_EQ(item(web, "ChartLeftStatisticsWeb").second, "T");
  EXPECT_EQ(item(web, "ChartLeftStatistics").second, "T");
  // The period went from 0 to 2, so the stored dates are emptied but keep their item.
  EXPECT_EQ(item(web, "ChartStartDate"), (std::pair<WORD, std::string>{QTYPE_TIME_RANGE, ""}));
  EXPECT_EQ(item(plain, "ChartLeftStatisticsWeb").first, 0);
  EXPECT_EQ(item(web, "ChartName").second, "web");  // a chart keeps its name

  const QNOTEID gone = write("Chart", {{"ChartName", Value::text("gone")}});
  // ReportLocation belongs to the record and Untouched does not: the record's empty location
  // replaces "kept?", while Untouched stays "yes".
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
  // These charts carry a note id and no name. Saving the report has to look the names up, which
  // gives "web" for one and nothing for the chart deleted below.
  RptChart goneChart;
  goneChart.noteId = gone;
  RptChart webChart;
  webChart.noteId = web;
  r.charts = {webChart, goneChart};
  // Deleted after the record was filled and before it is saved, so that the save meets a reference
  // to a document that no longer exists.
  ASSERT_EQ(db().DeleteTemplate(gone), CIReportsDb::Deleted::Gone);
  ASSERT_EQ(db().SetReportTemplate(r), 0u);
  EXPECT_EQ(item(rid, "ScheduleOccurrance"), (std::pair<WORD, std::string>{QTYPE_TEXT_LIST, "1"}));
  // Days 1 and 3 are stored counting from 0, and the number 2 that was there is replaced rather
  // than added to.
  EXPECT_EQ(item(rid, "ReportWorkDays"), (std::pair<WORD, std::string>{QTYPE_TEXT_LIST, "0;2"}));
  EXPECT_EQ(item(rid, "ReportCharts").second, "web;");  // the gone chart as an empty value
  EXPECT_EQ(item(rid, "ScheduleDaySelect").first, 0);
  EXPECT_EQ(item(rid, "Untouched").second, "yes");
  EXPECT_EQ(item(rid, "ReportName").second, "rep");
  EXPECT_EQ(item(rid, "ReportLocation").second, "");
}

// The kinds seen here are 0 daily, 1 by weekday, 2 by day of the month, 3 once and 4 done.
// Weekdays count from 1 for Sunday, so this Tuesday is 3.
TEST_F(ReportsDb, TodaysReports) {
  os::clock::Fake clock({1797336000, 0});  // Tuesday 15 December 2026, noon
  // A null kind leaves the occurrence item out of the document, and an empty list leaves the days
  // out, so missing items are tested as well as wrong values.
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
  // Neither 5 nor 31 is today's 15; a list is due only when one of its days matches.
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
  // Listing has a side effect: the "once" report is returned and its document is set to kind 4.
  // The second call therefore leaves it out, so the order of these three checks matters.
  EXPECT_EQ(names(), (std::vector<std::string>{"a daily", "b tuesday", "d monthly", "g once"}));
  EXPECT_EQ(item(once, "ScheduleOccurrance").second, "4");
  EXPECT_EQ(names(), (std::vector<std::string>{"a daily", "b tuesday", "d monthly"}));
}

// The cache is keyed by title, and here two statistics share the title "T". The one cached first
// keeps its place, even after the other has been read.
TEST_F(ReportsDb, CachedRecordsStay) {
  const QNOTEID first =
      write("Statistic", {{"StatisticName", Value::text("first")}, {"StatisticTitle", Value::text("T")}});
  const QNOTEID second =
      write("Statistic", {{"StatisticName", Value::text("second")}, {"StatisticTitle", Value::text("T")}});
  EXPECT_EQ(db().GetStatistics().size(), 2u);
  EXPECT_EQ(caches_.statistics.at("T").noteId, first);
  // Reading by note id returns that very document, whatever the cache holds under its title;
  // reading by title returns the cached one.
  EXPECT_EQ(db().GetStatistic(second).name, "second");
  EXPECT_EQ(db().GetStatistic("T").name, "first");
  EXPECT_EQ(caches_.statistics.at("T").noteId, first);
}

// DeleteTemplate looks at what a note is before deleting it. A view and a document of another form
// are refused, so a wrong note id cannot take away a part of the design.
TEST_F(ReportsDb, DeletesOnlyDefinitions) {
  const QNOTEID sid =
      write("Statistic", {{"StatisticName", Value::text("s")}, {"StatisticTitle", Value::text("S")}});
  const QNOTEID other = write("Version", {{"Version", Value::number(2801)}});
  QNOTEID view = 0;
  // Gives the note id of a view, which is a design note and no document.
  ASSERT_EQ(QIFFindView(db().GetHandle(), "(apiSchedule)", &view), 0);
  EXPECT_EQ(db().DeleteTemplate(view), CIReportsDb::Deleted::NotADefinition);
  EXPECT_EQ(db().DeleteTemplate(other), CIReportsDb::Deleted::NotADefinition);
  EXPECT_EQ(db().DeleteTemplate(sid), CIReportsDb::Deleted::Gone);
  EXPECT_EQ(db().GetStatistic(sid).noteId, 0u);
  // Only this much is required of a second deletion: a note already deleted is not reported as
  // something other than a definition.
  EXPECT_NE(db().DeleteTemplate(sid), CIReportsDb::Deleted::NotADefinition);
  EXPECT_EQ(db().DeleteTemplate(0x7FFFFF), CIReportsDb::Deleted::Failed);
  OQViewFolder v;
  EXPECT_EQ(db().GetViewFolder("(apiSchedule)", v), 0u);  // the design is still there
}

// The handler over the same database: its listing kept up to date, against a new handler's.
class AnalyzerListing : public ReportsDb {
 protected:
  void SetUp() override {
    ReportsDb::SetUp();
    if (HasFatalFailure()) return;
    log_ = rootPath() + "/analyzer.log";
    // The handler finds the database through this parameter, so it must name the directory in
    // which the fixture made analyzer.qsf.
    ASSERT_EQ(
        SetParamStringEx("Database Directory", data_.c_str(), "Database Directory", HV_COMPONENT_BREVANT), 1);
  }
  void create() { ASSERT_EQ(qa::CreateDatabase(path_, "HV Analyzer", hvtest::designFile("analyzer")), 0u); }
  QNOTEID statistic(const std::string& name, const std::string& title) {
    RptStatistic s;
    s.name = name;
    s.title = title;
    s.serverNames = {"Alpha/Acme"};
    return db().NewStatisticTemplate(s);
  }
  // A chart over the statistics of these titles (none needs to exist).
  QNOTEID chart(const std::string& name, const std::vector<std::string>& titles, int period = 5) {
    // A chart stores the titles of its statistics, so "x" is a mere filler for the name, and a
    // title may be used before its statistic exists. Later cases depend on that.
    RptChart c;
    c.name = name;
    c.period = period;
    for (const std::string& t : titles) {
      RptStatistic s;
      s.name = "x";
      s.title = t;
      c.leftStatistics.push_back(s);
    }
    return db().NewChartTemplate(c);
  }
  QNOTEID report(const std::string& name, const std::vector<std::string>& charts) {
    RptReport r;
    r.name = name;
    // Charts are referred to by name alone, so a report can name a chart that has yet to be made
    // or renamed.
    for (const std::string& n : charts) {
      RptChart c;
      c.name = n;
      r.charts.push_back(c);
    }
    return db().NewReportTemplate(r);
  }
  // Changes one item of a document (its form included) and saves it.
  void set(QNOTEID id, const char* item, const std::string& value) {
    // Changes the document directly, without the update methods of CIReportsDb and without the
    // kept handler, which has to notice the change by itself at its next listing.
    OQDocument d;
    db().GetDocument(id, d);
    d.Open();
    d.ReplaceItemValue(item, OQText(OQString(value)));
    d.Save(0);
    d.Close();
  }
  void remove(QNOTEID id) { db().DeleteDocument(id); }
  // A column of a view shows another item: its design saved anew.
  void reshowColumn(const char* viewName, const std::string& from, const std::string& item, int column = -1) {
    QNOTEID view = 0;
    // The view is looked up through a handle of its own, opened on the file by path, and the
    // design note is then changed through db().
    hvtest::withDb(path_, [&](QDBHANDLE h) { ASSERT_EQ(QIFFindView(h, viewName, &view), 0); });
    OQNote note;
    db().GetNote(view, note);
    note.Open();
    OQItem columns;
    note.GetItem("$ViewColumns", columns);
    OQText was, now;
    columns.GetValue(was);
    for (DWORD i = 0; i < was.GetCount(); ++i) {
      OQString entry;
      was.GetEntry(i, entry);
      std::vector<std::string> parts = os::text::split(entry.str(), '\t');
      // An entry has four parts separated by tabs, the last being the item shown. With column at
      // -1 each entry that shows the item is changed; otherwise only the one at that position,
      // counted from 0.
      if (parts.size() == 4 && parts[3] == from && (column < 0 || static_cast<DWORD>(column) == i))
        parts[3] = item;
      now.Append(OQString(parts[0] + '\t' + parts[1] + '\t' + parts[2] + '\t' + parts[3]));
    }
    // The list is replaced as a whole with its entries in their old order, since an entry's
    // position is its column number.
    note.ReplaceItemValue("$ViewColumns", now);
    note.Save(0);
    note.Close();
  }
  // The reply to a request without failure; body empty for a listing.
  static std::string ask(HVAnalyzerMessage& h, std::uint8_t command, const std::string& body = "") {
    // Plays one request through its full cycle: set, read, process, serialize, end. The checks are
    // EXPECT because ASSERT cannot be used in a function that returns a value.
    std::string reply;
    EXPECT_EQ(h.SetRequest(5, command, 0, 0), 1);
    EXPECT_EQ(h.ReadRequest(body.empty() ? nullptr : body.data(), static_cast<std::uint32_t>(body.size())), 1)
        << h.GetErrorText();
    EXPECT_EQ(h.ProcessRequest(), 1) << h.GetErrorText();
    EXPECT_EQ(h.serialize(reply), 1);
    // Comes after the reply has been serialized and leaves the handler ready for the next request,
    // which is what the kept handler needs.
    h.EndRequest();
    return reply;
  }
  static std::string listing(HVAnalyzerMessage& h) { return ask(h, HVAnalyzerMessage::kGetDefinitions); }
  // A new statistic as a console sends it: kind, note id 0, its fields.
  static std::string newStatistic(const std::string& name, const std::string& title) {
    // The record's note id stays 0, which makes the handler create a document instead of updating
    // one. The leading "0" in the body is the kind, statistic, and not that id.
    RptStatistic s;
    s.name = name;
    s.title = title;
    std::string body = "0";
    body += '\x1d';
    WriteStatistic(body, s);
    return body;
  }
  // A handler that has listed nothing yet has to read the database as it is now, which makes its
  // listing the measure for the kept one.
  std::string fresh() {
    HVAnalyzerMessage h(session_, nullptr);
    EXPECT_EQ(h.Init(log_.c_str(), 0), 1) << h.GetErrorText();
    return listing(h);
  }

  std::string log_;
};

// Each change is followed by a listing of the kept handler, which must be what a new handler lists, and
// what a new handler lists must have changed with it (so no case passes by changing nothing).
TEST_F(AnalyzerListing, AKeptHandlerListsWhatANewOneLists) {
  os::clock::Fake clock({1797336000, 0});  // Tuesday 15 December 2026, noon
  // The titles and names are chosen for the cases below: "Waiting mail", "Zz late mail" and
  // "Nightly" are referred to here before anything bears them.
  const QNOTEID mail = statistic("Mail.Dead", "Dead mail"), users = statistic("Server.Users", "Users");
  const QNOTEID late = statistic("Mail.Late", "Late mail");
  const QNOTEID mailChart = chart("Mail", {"Dead mail", "Late mail", "Waiting mail"});
  // Period 1 has the current day as its window, so this chart's window moves when a later case
  // advances the clock by a day.
  const QNOTEID usersChart = chart("Users", {"Users"}, 1);  // today's window
  const QNOTEID lateChart = chart("Late", {"Zz late mail"});
  const QNOTEID daily = report("Daily", {"Mail", "Users"});
  report("Weekly", {"Nightly"});
  // Filled in by the cases and read by the checks of later ones, so they are declared outside the
  // table and captured by reference.
  QNOTEID second = 0, waiting = 0;
  HVAnalyzerMessage kept(session_, nullptr);
  ASSERT_EQ(kept.Init(log_.c_str(), 0), 1) << kept.GetErrorText();
  std::string before = listing(kept);
  // Both handlers must agree before the first change, or a later difference would prove nothing.
  ASSERT_EQ(before, fresh());

  // A chart's left statistics, as its record in a listing gives them.
  auto statisticsOf = [&](const std::string& all, QNOTEID id) {
    // A listing separates its records by 0x1C and their fields by 0x1D. The kind comes before the
    // record, so the left statistics, field 13 of a chart's own form, are at index 14 here.
    for (const std::string& record : os::text::split(all, '\x1c')) {
      const std::vector<std::string> fields = os::text::split(record, '\x1d');
      if (fields.size() > 14 && fields[0] == "1" && fields[1] == std::to_string(id)) return fields[14];
    }
    return std::string("none");
  };
  QNOTEID named = 0;
  // The cases run in this order over one database, each starting from what the one before left. An
  // entry without a check has an empty function there, which the loop skips.
  const struct {
    const char* name;
    std::function<void()> change;
    std::function<void(const std::string&)> check;
  } cases[] = {
      {"a statistic that a chart names is added",
       [&] { waiting = statistic("Mail.Waiting", "Waiting mail"); }},
      {"a chart's title is updated", [&] { set(mailChart, "ChartTitle", "All the mail"); }},
      {"a statistic's title moves it to the end of its view, out of one chart and into another",
       [&] { set(late, "StatisticTitle", "Zz late mail"); }},
      {"a chart is renamed: the report naming its old name loses it, the one naming the new name finds it",
       [&] { set(usersChart, "ChartName", "Nightly"); }},
      {"a second statistic of a title: the chart keeps the first",
       [&] { second = statistic("Mail.Dead2", "Dead mail"); },
       [&](const std::string& all) {
         // The second "Dead mail" does not displace the first. "Late mail" is missing because an
         // earlier case gave that statistic another title.
         EXPECT_EQ(statisticsOf(all, mailChart), std::to_string(mail) + '\x1e' + std::to_string(waiting));
       }},
      {"the first deleted: the chart finds the second", [&] { remove(mail); },
       [&](const std::string& all) {
         // The chart's references keep the order of its titles, so the second statistic takes the
         // place of the deleted one, ahead of the waiting mail.
         EXPECT_EQ(statisticsOf(all, mailChart), std::to_string(second) + '\x1e' + std::to_string(waiting));
       }},
      {"a statistic loses its name: the chart drops it", [&] { set(users, "StatisticName", ""); }},
      {"a chart becomes a report", [&] { set(lateChart, "Form", "Report"); }},
      {"a report is deleted", [&] { remove(daily); }},
      {"a statistic is no definition any more", [&] { set(second, "Form", "Memo"); }},
      {"the chart view's design shows another item as the title",
       [&] { reshowColumn("(apiChartDetails)", "ChartTitle", "ChartSummary"); }},
      {"the statistics view's key column shows their names: a chart naming a name finds its statistic",
       [&] {
         // Only column 5 is changed, the one by which statistics are looked up. Of the two names
         // the new chart uses, "Server.Users" was blanked by an earlier case, so just the
         // "Mail.Late" statistic is found.
         reshowColumn("(apiStatisticDetails)", "StatisticTitle", "StatisticName", 5);
         named = chart("Named", {"Server.Users", "Mail.Late"});
       },
       [&](const std::string& all) { EXPECT_EQ(statisticsOf(all, named), std::to_string(late)); }},
      {"the day changes", [&] { clock.advance(24 * 3600 * 1000); }},
      {"the database is deleted and made anew",
       [&] {
         // The test's own database object is closed before the file is deleted; the calls below
         // open a new one through db(). The kept handler lives on through the exchange.
         db_.reset();
         ASSERT_EQ(QSFDbDelete(path_.c_str()), 0);
         create();
         statistic("Disk.Free", "Free disk");
         chart("Disk", {"Free disk"});
       }},
  };
  for (const auto& c : cases) {
    c.change();
    // The new handler's listing must differ from the one before the change; otherwise the
    // comparison with the kept handler would pass without testing anything.
    const std::string now = fresh();
    EXPECT_NE(now, before) << c.name;
    EXPECT_EQ(listing(kept), now) << c.name;
    if (c.check) c.check(now);
    before = now;
  }
  // What the kept handler saves goes into the database made anew, not into the one deleted.
  const std::string saved = ask(kept, HVAnalyzerMessage::kSetDef, newStatistic("Mail.New", "New mail"));
  EXPECT_NE(saved.find("Mail.New"), std::string::npos);
  const std::string now = fresh();
  // The reply must appear whole in a new handler's listing, which shows that the document reached
  // the new file.
  EXPECT_NE(now.find(saved), std::string::npos) << saved;
  EXPECT_EQ(listing(kept), now);
}

// A definition saved through the kept handler is answered with its record as a new handler lists it.
TEST_F(AnalyzerListing, ASavedDefinitionIsAnsweredWithItsListedRecord) {
  statistic("Mail.Dead", "Dead mail");
  HVAnalyzerMessage kept(session_, nullptr);
  ASSERT_EQ(kept.Init(log_.c_str(), 0), 1) << kept.GetErrorText();
  // Listed once before saving, so that the save meets a handler that has already read the
  // definitions.
  listing(kept);
  // A new chart over the statistic, as a console sends it: kind, note id 0, name, title, summary, ...
  RptChart c;
  c.name = "Mail";
  // Fetched by title to get the note id, because a chart sent by a console refers to its
  // statistics by id.
  c.leftStatistics = {db().GetStatistic(std::string("Dead mail"))};
  std::string body = "1";
  body += '\x1d';
  WriteChart(body, c);
  const std::string reply = ask(kept, HVAnalyzerMessage::kSetDef, body);
  const std::string all = fresh();
  // Needed for the search below, since an empty text is found in any listing.
  ASSERT_FALSE(reply.empty());
  // With a start position of 0, rfind can match only at the beginning: the reply has to open with
  // the chart kind and its separator.
  EXPECT_EQ(reply.rfind("1\x1d", 0), 0u);
  EXPECT_NE(all.find(reply), std::string::npos) << reply;
  EXPECT_EQ(listing(kept), all);
}

}  // namespace
