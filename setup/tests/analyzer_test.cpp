// The analyzer conversion through the library's session: an old analyzer database built from its legacy
// design with statistics, charts and reports that lack values, clash or refer to statistics that were
// rejected, converted into a database of the suite's analyzer template.
#include <gtest/gtest.h>
#include <quillo/nquillo.h>
#include <quillo/ocppq801.h>
#include <quillo/qadmin.h>

#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "hvnsetup/hvnsetup.h"
#include "hvnsetup/statdb.h"
#include "testing/fixture.h"
#include "testing/quillo.h"

namespace {

namespace qa = quillo::admin;
using qa::ItemValue;

// Checks how an old analyzer database is converted into the suite's new design, and how the item
// readers underneath report their results. The fixture starts the library on the test's ini file
// and creates old.qsf from the legacy design and analyzer.qsf from the template. A conversion test
// writes documents into old.qsf, runs convert(), which captures the printed output, and compares
// that output and the documents of analyzer.qsf with what it expects. The last test leaves the
// conversion out and reads old.qsf through a CStatDatabase of its own.
class Analyzer : public hvtest::GroupwareRootTest {
 protected:
  // Set in the constructor because the base class's SetUp runs later and must find the option in
  // place.
  Analyzer() { options_.start = hvtest::GroupwareOptions::Start::Nothing; }
  void SetUp() override {
    GroupwareRootTest::SetUp();
    char error[kSetupErrorTextSize] = "";
    // A fatal failure in SetUp keeps googletest from running the test body, so no test works
    // without the library or its databases.
    ASSERT_EQ(InitQuilloIni(ini_.c_str(), error), 0) << error;
    ASSERT_EQ(
        qa::CreateDatabase(data_ + "/old.qsf", "Old", hvtest::sourceFile("testing/designs/oldanalyzer.json")),
        0);
    ASSERT_EQ(qa::CreateDatabase(data_ + "/analyzer.qsf", "HV Analyzer", hvtest::designFile("analyzer")), 0);
  }
  void TearDown() override {
    // Undone in reverse order of SetUp: the library ends before the base class clears up.
    TermQuilloIni();
    GroupwareRootTest::TearDown();
  }

  // Returns the new document's ID, from which ref() builds the references charts hold. The check
  // is an EXPECT because googletest's ASSERT macros need a function returning void.
  QNOTEID write(const std::string& form, const qa::Items& items) {
    QNOTEID id = 0;
    EXPECT_EQ(qa::WriteDocument(data_ + "/old.qsf", form, items, &id), 0);
    return id;
  }
  // The defaults describe a statistic the conversion accepts, so a test changes just the value it
  // wants rejected. An empty server list leaves the item out altogether instead of writing an
  // empty one.
  QNOTEID statistic(const char* name, const char* database, std::vector<std::string> servers = {"Alpha/Acme"},
                    const char* serialize = "1") {
    qa::Items items = {{"StatisticName", ItemValue::text(name)},
                       {"StatisticDatabase", ItemValue::text(database)},
                       {"StatisticSerialize", ItemValue::text(serialize)}};
    if (!servers.empty()) items.push_back({"StatisticServerNames", ItemValue::textList(servers)});
    return write("Statistic", items);
  }
  // The format sets the case of the prefix and of the hex digits; the cast gives the unsigned
  // argument that %x and %X require.
  static std::string ref(const char* format, QNOTEID id) {
    char text[32] = "";
    std::snprintf(text, sizeof text, format, static_cast<unsigned>(id));
    return text;
  }
  std::string convert() {
    ::testing::internal::CaptureStdout();
    // An EXPECT, so that a failure still reaches the next line, which ends the capture.
    EXPECT_EQ(ConvertAnalyzerDb("old.qsf", "analyzer.qsf"), 0);
    return ::testing::internal::GetCapturedStdout();
  }
  // The new documents of a form, by their first item, each opened for `f`.
  void eachNew(const std::string& form, const std::function<void(QNOTEHANDLE)>& f) {
    hvtest::forEachDoc(data_ + "/analyzer.qsf", [&](QNOTEHANDLE n) {
      if (hvtest::itemText(n, "Form") == form) f(n);
    });
  }
  static std::vector<std::string> list(QNOTEHANDLE n, const char* item) {
    std::vector<std::string> out;
    for (uint16_t i = 0, count = QSFItemGetTextListEntries(n, item); i < count; ++i) {
      char text[512] = "";
      const uint16_t len = QSFItemGetTextListEntry(n, item, i, text, sizeof text);
      // Built from the returned length, not from a terminator.
      out.emplace_back(text, len);
    }
    return out;
  }
  static TIMEDATE timeOf(const char* text) { return OQDatetime(OQString(text)).GetTimeDate(); }
  // False both for a different value and for an item that yields no time, so one check covers
  // presence and value.
  static bool hasTime(QNOTEHANDLE n, const char* item, const TIMEDATE& expected) {
    TIMEDATE t{};
    return QSFItemGetTime(n, item, &t) && t.lo == expected.lo && t.hi == expected.hi;
  }
  size_t newDocuments() {
    size_t n = 0;
    hvtest::forEachDoc(data_ + "/analyzer.qsf", [&](QNOTEHANDLE) { ++n; });
    return n;
  }
};

TEST_F(Analyzer, StatisticsChartsAndReportsAreConvertedWithDefaultsAndUniqueTitles) {
  // Two accepted statistics share the name CPU on purpose: titles must be unique, so the second
  // one is expected as CPU_01.
  const QNOTEID cpu1 = statistic("CPU", "0"), cpu2 = statistic("CPU", "1", {"Alpha/Acme", "Beta/Acme"}, "0");
  const QNOTEID disk = statistic("Disk", "2");    // rejected: no such database flag
  statistic("Memory", "1", {});                   // rejected: no server
  statistic("Network", "1", {"Alpha/Acme"}, "");  // rejected: no serialize flag
  // References are tried in several spellings. On the left, cpu1 with an upper-case prefix is
  // found and cpu2 with a lower-case one is not; on the right, cpu2 is found with "NT", while disk
  // is missing because its statistic was rejected. The type " 7 bars" must come out as "7".
  write("Chart", {{"ChartName", ItemValue::text("Load")},
                  {"ChartType", ItemValue::text(" 7 bars")},
                  {"ChartPeriod", ItemValue::text("5")},
                  {"ChartStartTime", ItemValue::text("1:00:00 AM")},
                  {"ChartEndTime", ItemValue::text("2:00:00 AM")},
                  {"ChartLeftStatistics", ItemValue::textList({ref("NT%08X", cpu1), ref("nt%08x", cpu2)})},
                  {"ChartRightStatistics", ItemValue::textList({ref("NT%08x", cpu2), ref("NT%08x", disk)})}});
  // Leaves out the type, the end date, the start time and the statistics, so their defaults show
  // in the result.
  write("Chart", {{"ChartName", ItemValue::text("Window")},
                  {"ChartPeriod", ItemValue::text("0")},
                  {"ChartStartDate", ItemValue::text("1/2/2003")},
                  {"ChartBaseline", ItemValue::number(2.5)},
                  {"ChartEndTime", ItemValue::text("3:00:00 PM")}});
  // Without a ChartName the chart is reported as unknown and gives no new document.
  write("Chart", {{"ChartTitle", ItemValue::text("nameless")}});
  // Two values must change on the way: occurrence "3" becomes "2", and day 4.7 loses its fraction
  // and becomes 4.
  write("Report", {{"ReportName", ItemValue::text("Weekly")},
                   {"ScheduleOccurrance", ItemValue::text("3")},
                   {"ScheduleDay", ItemValue::number(4.7)},
                   {"ReportCharts", ItemValue::textList({"Load", "Window"})}});
  write("Report", {{"ReportName", ItemValue::text("Daily")}, {"ScheduleOccurrance", ItemValue::text("2")}});

  const std::string out = convert();
  // Each piece is searched for on its own, so the order of the messages is not checked, except
  // inside the piece that spans two lines.
  for (const std::string& line : std::vector<std::string>{
           "Adding Statistic Title: CPU To Statistic CPU\n",
           "Adding Statistic Title: CPU_01 To Statistic CPU\n",
           "Adding Statistic: CPU to ChartLoad\n",
           "Can not find Statistic: " + ref("nt%08x", cpu2) +
               " for Chart: Load\nCan not find Statistic: " + ref("nt%08x", cpu2) + "\n",
           "Adding Statistic: CPU_01 to ChartLoad\n",
           "Can not find Statistic: " + ref("NT%08x", disk) + " for Chart: Load\n",
           "Missing required Start Time for Chart: Window\n",
           "Unknown Chart Name\n",
           std::string("Adding Chart: Window to report : Weekly\n"),
       })
    EXPECT_NE(out.find(line), std::string::npos) << line << "\nin:\n" << out;
  // Both named charts have an end time, so this message would be wrong for either.
  EXPECT_EQ(out.find("Missing required End Time"), std::string::npos) << out;

  // Keyed by title, and compared as a whole below, so a rejected statistic that slipped through
  // would fail the test as surely as a missing one.
  std::map<std::string, std::vector<std::string>> statistics;  // title: name, database, serialize, servers
  eachNew("Statistic", [&](QNOTEHANDLE n) {
    std::vector<std::string> v = {hvtest::itemText(n, "StatisticName"),
                                  hvtest::itemText(n, "StatisticDatabase"),
                                  hvtest::itemText(n, "StatisticSerialize")};
    for (const std::string& s : list(n, "StatisticServerNames")) v.push_back(s);
    statistics[hvtest::itemText(n, "StatisticTitle")] = v;
  });
  const std::map<std::string, std::vector<std::string>> expectedStatistics = {
      {"CPU", {"CPU", "0", "1", "Alpha/Acme"}}, {"CPU_01", {"CPU", "1", "0", "Alpha/Acme", "Beta/Acme"}}};
  EXPECT_EQ(statistics, expectedStatistics);

  // Counted because the checks sit in a callback: with no charts converted, none of them would run
  // and the test would pass unnoticed.
  int charts = 0;
  eachNew("Chart", [&](QNOTEHANDLE n) {
    ++charts;
    const std::string name = hvtest::itemText(n, "ChartName");
    SCOPED_TRACE(name);
    // Neither old chart sets the items checked from here to the range value, so these are the
    // conversion's defaults.
    EXPECT_EQ(hvtest::itemText(n, "ChartTitle"), "None");
    EXPECT_EQ(hvtest::itemText(n, "ChartLabelXAxis"), "None");
    EXPECT_EQ(hvtest::itemText(n, "ChartXAxisScale"), "2");
    EXPECT_EQ(hvtest::itemText(n, "ChartLeftDefaultDecimal"), "2");
    EXPECT_EQ(hvtest::itemText(n, "ChartRightRangeValue"), "1");
    // Both lists must exist as items even for Window, which has no statistics.
    EXPECT_TRUE(hvtest::hasItem(n, "ChartLeftStatistics"));
    EXPECT_TRUE(hvtest::hasItem(n, "ChartRightStatistics"));
    TIMEDATE t{};
    if (name == "Load") {
      EXPECT_EQ(hvtest::itemText(n, "ChartType"), "7");
      EXPECT_EQ(list(n, "ChartLeftStatistics"), std::vector<std::string>{"CPU"});
      EXPECT_EQ(list(n, "ChartRightStatistics"), std::vector<std::string>{"CPU_01"});
      // period 5: the date items are there, without a value
      EXPECT_TRUE(hvtest::hasItem(n, "ChartStartDate"));
      // The item exists but yields no time, which tells an empty date from a missing one.
      EXPECT_FALSE(QSFItemGetTime(n, "ChartStartDate", &t));
      EXPECT_FALSE(QSFItemGetTime(n, "ChartEndDate", &t));
      EXPECT_TRUE(hasTime(n, "ChartStartTime", timeOf("1:00:00 AM")));
    } else {
      EXPECT_EQ(name, "Window");
      EXPECT_EQ(hvtest::itemText(n, "ChartType"), "1");
      EXPECT_TRUE(hasTime(n, "ChartStartDate", timeOf("1/2/2003")));
      EXPECT_TRUE(hasTime(n, "ChartEndDate", timeOf("9/9/99")));
      EXPECT_TRUE(hasTime(n, "ChartStartTime", timeOf("0:0:0")));
      EXPECT_TRUE(hasTime(n, "ChartEndTime", timeOf("3:00:00 PM")));
      double baseline = 0;
      EXPECT_TRUE(QSFItemGetNumber(n, "ChartBaseline", &baseline));
      EXPECT_EQ(baseline, 2.5);
      EXPECT_TRUE(list(n, "ChartLeftStatistics").empty());
    }
  });
  EXPECT_EQ(charts, 2);

  std::map<std::string, std::string> occurrence;
  eachNew("Report", [&](QNOTEHANDLE n) {
    const std::string name = hvtest::itemText(n, "ReportName");
    occurrence[name] = hvtest::itemText(n, "ScheduleOccurrance");
    // No report in the old database has dates or times, so both reports must show the defaults.
    EXPECT_TRUE(hasTime(n, "ReportStartDate", timeOf("1/1/1999")));
    EXPECT_TRUE(hasTime(n, "ReportEndTime", timeOf("11:59:59 PM")));
    if (name == "Weekly") {
      EXPECT_EQ(list(n, "ReportCharts"), (std::vector<std::string>{"Load", "Window"}));
      double day = 0;
      EXPECT_TRUE(QSFItemGetNumber(n, "ScheduleDay", &day));
      EXPECT_EQ(day, 4.0);
    }
  });
  // Weekly's "3" arrives as "2", and Daily's "2" is unchanged.
  EXPECT_EQ(occurrence, (std::map<std::string, std::string>{{"Weekly", "2"}, {"Daily", "2"}}));
}

TEST_F(Analyzer, AnEmptyOrMissingOldDatabaseConvertsNothingAndPrintsNothing) {
  // Compared with a count taken beforehand, not with zero, so documents already in the new
  // database do not matter.
  const size_t before = newDocuments();
  EXPECT_EQ(convert(), "");
  EXPECT_EQ(newDocuments(), before);
  ::testing::internal::CaptureStdout();
  // A missing database on either side also returns 0 and prints nothing. One capture covers both
  // calls.
  EXPECT_EQ(ConvertAnalyzerDb("missing.qsf", "analyzer.qsf"), 0);
  EXPECT_EQ(ConvertAnalyzerDb("old.qsf", "missing.qsf"), 0);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(newDocuments(), before);
}

TEST_F(Analyzer, TheReadersTellAMissingItemFromOneOfAnotherTypeOrTooFewEntries) {
  // One document with an item for each case the readers must tell apart: single text, list,
  // number, text that is no time, and empty text.
  write("Statistic", {{"StatisticName", ItemValue::text("Only")},
                      {"StatisticServerNames", ItemValue::textList({"a", "b"})},
                      {"Weight", ItemValue::number(3)},
                      {"When", ItemValue::text("not a time")},
                      {"Empty", ItemValue::text("")}});
  OQQuilloSession session;
  ASSERT_EQ(session.Initialize(801, 0, nullptr, 1, ini_.c_str()), 0u);
  {
    // The inner block destroys the databases and notes before session.Term() ends the session they
    // depend on.
    CStatDatabase db(session, "old.qsf", nullptr);
    ASSERT_TRUE(db.IsOpen());
    EXPECT_EQ(db.select("form = \"Statistic\""), 1);
    ASSERT_EQ(db.search(), 1);
    EXPECT_EQ(db.count(), 1);
    OQNote note;
    // Documents are opened by their position in the search result, from 0; with one match,
    // position 1 further down must fail.
    ASSERT_TRUE(db.openDocument(0, note));
    std::string text;
    double number = 0;
    OQDatetime time;
    EXPECT_EQ(db.readText(note, "StatisticName", 0, text), CStatDatabase::kRead);
    EXPECT_EQ(text, "Only");
    EXPECT_EQ(db.readText(note, "StatisticServerNames", 1, text), CStatDatabase::kRead);
    EXPECT_EQ(text, "b");
    // Entries count from 0, so in the list "a", "b" index 1 is "b" and index 2 is past the end.
    EXPECT_EQ(db.readText(note, "StatisticServerNames", 2, text), CStatDatabase::kNoEntry);
    EXPECT_EQ(db.readText(note, "Missing", 0, text), CStatDatabase::kNoItem);
    // A number is not turned into text: the item exists, but the answer is the type.
    EXPECT_EQ(db.readText(note, "Weight", 0, text), CStatDatabase::kOtherType);
    EXPECT_EQ(db.readNumber(note, "Weight", 0, number), CStatDatabase::kRead);
    EXPECT_EQ(number, 3.0);
    // A plain number behaves like a list with one entry.
    EXPECT_EQ(db.readNumber(note, "Weight", 1, number), CStatDatabase::kNoEntry);
    EXPECT_EQ(db.readNumber(note, "StatisticName", 0, number), CStatDatabase::kOtherType);
    // Three different answers for a time that cannot be had: text that is no time is another type,
    // empty text has no entry, and an absent item is no item.
    EXPECT_EQ(db.readDatetime(note, "When", time), CStatDatabase::kOtherType);
    EXPECT_EQ(db.readDatetime(note, "Empty", time), CStatDatabase::kNoEntry);
    EXPECT_EQ(db.readDatetime(note, "Missing", time), CStatDatabase::kNoItem);
    OQNote past;
    EXPECT_FALSE(db.openDocument(1, past));

    CStatDatabase missing(session, "missing.qsf", nullptr);
    EXPECT_FALSE(missing.IsOpen());
    EXPECT_EQ(missing.select("form = \"Statistic\""), 0);
    EXPECT_EQ(missing.search(), -1);
    EXPECT_EQ(missing.count(), 0);
    // The same note and item gave kRead above, so the failure comes from the database that is not
    // open.
    EXPECT_EQ(missing.readText(note, "StatisticName", 0, text), CStatDatabase::kFailed);
  }
  session.Term();
}

}  // namespace
