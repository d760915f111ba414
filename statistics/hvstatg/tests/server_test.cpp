// The statistics against a real server that loads the API monitor's extension: an API counter over the
// records of a client program, arithmetic over the server's statistics set on its console, and view
// performance over a client's view opens that the server serves. Each case has its own server and shows
// several things of it.
#include <gtest/gtest.h>
#include <hvnrt/hvapiref.h>
#include <hvnrt/hvwritestats.h>
#include <hvnrt/qualifiers.h>
#include <quillo/nquillo.h>

#include <memory>
#include <string>
#include <vector>

#include "hvstatg/collectorlist.h"
#include "hvstatg/collectors.h"
#include "hvstatg/perfview.h"
#include "hvstatg/statistic.h"
#include "os/clock.h"
#include "stats_fixture.h"
#include "testing/quillo.h"
#include "testing/statistics.h"

namespace {

// Drives the collectors end to end: programs run against Alpha leave records in the ring, pump()
// hands them to Controls, Controls.Update() brings the collectors' values up to date, and Wakeup
// publishes them under hvStats while WakeupDb writes sample documents. Controls is shared by the
// whole process and is filled with raw collector pointers, so the statistics that own the
// collectors sit in fixture members or test locals and go before the base TearDown ends the API
// monitor and the session. Records arrive in their own time, so the tests poll with waitFor before
// they check exact values.
class StatsServer : public statstest::StatsServerTest {
 protected:
  void TearDown() override {
    stats_.clear();  // before the runtime goes
    statstest::StatsServerTest::TearDown();
  }
  // A statistic's collector filed and started as the application does it.
  template <class Stat>
  CCollector* activate(std::unique_ptr<Stat> statistic, CQualifierContainer* qualifiers, int writeDb = 1,
                       int threshold = 0) {
    // Taken before the move, which leaves the parameter empty; the object itself stays where it
    // is, so s remains good for the calls below.
    Stat* s = statistic.get();
    stats_.push_back(std::move(statistic));
    // The closing arguments are the database flag, the LS flag and the interval.
    CCollector* c = s->CreateCollector(session_, qualifiers, s->GetName(), writeDb, 1, 60);
    EXPECT_NE(c, nullptr);
    // Thresholds belong to CCollectorTimeEvent; for a collector of another class the cast gives
    // null and the threshold is ignored.
    if (auto* timed = dynamic_cast<CCollectorTimeEvent*>(c)) timed->SetThresholds(0, 0, threshold);
    Controls.GetCollList()->AddBack(c);
    // The table is keyed by event id, so a statistic with several hooks is filed once for each,
    // while the list above holds its collector once.
    for (int i = 0; i < s->GetHookIds().GetSize(); ++i)
      Controls.GetCollTable()->Add(s->GetHookIds().GetAt(i).GetEventId(), c);
    // Starting comes last, once thresholds and filing are in place; a counter already publishes
    // its 0 here.
    Controls.StartCollector(c);
    return c;
  }
  // A reference that Lookup does not know fails the test without stopping it, and the id is still
  // added as Lookup left it.
  static CHookIDArray hooks(std::vector<std::uint16_t> references) {
    CHookIDArray ids;
    CAPIRef2HookID table;
    for (std::uint16_t r : references) {
      CHookID id;
      EXPECT_EQ(table.Lookup(r, id), 1) << r;
      ids.Add(id);
    }
    return ids;
  }
  // An empty path list sets no limit: the arithmetic test passes one and still counts its three
  // opens by module alone.
  static CQualifierContainer* qualifiers(std::vector<std::string> paths, std::vector<std::string> modules) {
    return new CQualifierContainer(&paths, &modules, nullptr, nullptr, nullptr, &hvstatg_detail::moduleLog());
  }
  // The start value of -1 keeps a failed query from passing for a count of 0, since EXPECT_EQ lets
  // the test run on.
  static double number(const std::string& name) {
    double v = -1;
    EXPECT_EQ(CCollector::QueryServerStatNumber("hvStats." + name, v), 1) << name;
    return v;
  }
  // Empty text can also mean that the statistic is not there, because the query answers 1 in that
  // case too.
  static std::string text(const std::string& name) {
    std::string t;
    HVCLog log;
    EXPECT_EQ(CCollector::QueryServerStat("hvStats." + name, t, log), 1);
    return t;
  }
  std::vector<hvtest::SampleDoc> samples() {
    return hvtest::sampleDocs(alpha_->dataDir() + "/halvern/hvstats.qsf");
  }
  // Moves the collectors' due times past: the next wake-up publishes.
  static void wakeAll() {
    // The collectors here are made with an interval of 60, so a time 3600 seconds ahead is past
    // their due times without a real wait.
    std::int64_t later = os::clock::now().seconds + 3600;
    Controls.Wakeup(&later);
  }

  // Owns the statistics and through them their collectors, so a pointer from activate() holds
  // until TearDown clears this vector.
  std::vector<std::unique_ptr<CStatistic>> stats_;
};

TEST_F(StatsServer, AnApiCounterCountsItsRecordsPublishesThemAndWritesTheirSamples) {
  // Database opens (reference 17) of the client program on the work database only.
  CCollector* counter =
      activate(std::make_unique<CStatCounter>(hooks({17}), "Work.Opens", std::vector<std::string>{}),
               qualifiers({"apimn/work.qsf"}, {"qlquillo"}));
  EXPECT_EQ(text("Work.Opens"), "0") << "published at its start";
  ASSERT_EQ(runOnAlpha({"open", "apimn/work.qsf"}), 0);
  ASSERT_EQ(runOnAlpha({"open", "apimn/other.qsf"}), 0);
  ASSERT_EQ(runOnAlpha({"open", "apimn/work.qsf"}), 0);
  // This process's own open, without the extension, and the server's serving of another program are not
  // the client program's.
  ASSERT_EQ(viewClient("o", {}), 0);
  // The programs have ended before the polling starts and pump() drains whatever the ring holds,
  // so the wait need only see a nonzero value before the exact check of 2.
  ASSERT_TRUE(hvtest::waitFor([&] {
    pump();
    Controls.Update();
    return counter->GetValue() > 0;
  }));
  EXPECT_EQ(counter->GetValue(), 2.0);
  wakeAll();
  EXPECT_EQ(number("Work.Opens"), 2.0);

  // Fixed times instead of the clock let the second cycle be stamped five minutes before the
  // first, 10:00 after 10:05.
  OQDatetime t;
  t.SetDate(3, 1, 2026);
  t.SetTime(10, 5, 0, 0);
  const TIMEDATE first = t.GetTimeDate();
  ASSERT_EQ(Controls.WakeupDb(first, session_), 0);
  ASSERT_EQ(runOnAlpha({"open", "apimn/work.qsf"}), 0);
  // The counter has started a new interval, so this wait ends on the one new open and the value is
  // 1, not 3.
  ASSERT_TRUE(hvtest::waitFor([&] {
    pump();
    Controls.Update();
    return counter->GetValue() > 0;
  }));
  // A database cycle stamped earlier than one before it writes under the later stamp: the same document.
  t.SetTime(10, 0, 0, 0);
  ASSERT_EQ(Controls.WakeupDb(t.GetTimeDate(), session_), 0);
  const auto docs = samples();
  // Both cycles share one document, in which the same statistic name stands twice, each time with
  // the value of its own interval.
  ASSERT_EQ(docs.size(), 1u);
  EXPECT_EQ(docs[0],
            (std::vector<std::pair<std::string, std::string>>{{"Work.Opens", "2"}, {"Work.Opens", "1"}}));
  wakeAll();
  EXPECT_EQ(number("Work.Opens"), 1.0) << "each publication carries its own interval";
}

TEST_F(StatsServer, ArithmeticOverTheServersStatisticsAndACounter) {
  for (const char* command : {"set statistic Test.A number 10", "set statistic Test.B number 4",
                              "set statistic Test.C number 100", "set statistic Test.D number 1000.5"}) {
    // Starts at 1 so that a console call that leaves the status alone cannot look like success.
    QSTATUS st = 1;
    alpha_->console(command, &st);
    ASSERT_EQ(st, 0u) << command;
  }
  for (const char* name : {"Test.A", "Test.B", "Test.C", "Test.D"}) {
    // The statistic's own name says which server statistic it reads. Both write flags are 0, so
    // these collectors only supply operands.
    auto s = std::make_unique<CStatOrmalaStat>(CHookIDArray(), name, std::vector<std::string>{});
    CCollector* c = s->CreateCollector(session_, nullptr, name, 0, 0, 60);
    stats_.push_back(std::move(s));
    // AddFront puts the operands ahead of the counter and the rows, which go to the back of the
    // list.
    Controls.GetOrmalaCollList()->AddFront(c);
    Controls.GetCollList()->AddFront(c);
    Controls.StartCollector(c);
  }
  CCollector* counter =
      activate(std::make_unique<CStatCounter>(hooks({17}), "Opens", std::vector<std::string>{}),
               qualifiers({}, {"qlquillo"}));
  // A row refers to the counter by its key name, so the name is asked of the collector and not
  // spelled out as "Opens".
  const std::string counted = counter->GetKeyName();
  using Subs = std::vector<std::string>;
  struct Row {
    const char* name;
    std::unique_ptr<CStatistic> statistic;
    double value;
    int update;  // what the row's update answers
  };
  // The rows own their statistics as test locals, so these go at the end of the body, ahead of the
  // operands in stats_.
  std::vector<Row> rows;
  // 10 - 4 = 6; the next row lists the operands the other way round and gives 4 - 10 = -6, so
  // their order counts.
  rows.push_back(
      {"Diff", std::make_unique<CStatDiff>(CHookIDArray(), "Diff", Subs{"Test.A", "Test.B"}), 6, 0});
  // The server statistic first, as a definition ordered by its server statistic lists them.
  rows.push_back({"DiffFirst",
                  std::make_unique<CStatDiff>(CHookIDArray(), "DiffFirst", Subs{"Test.B", "Test.A"}), -6, 0});
  // A difference needs two operands: with one, the value stays 0 and the update answers 1.
  rows.push_back({"DiffOne", std::make_unique<CStatDiff>(CHookIDArray(), "DiffOne", Subs{"Test.A"}), 0, 1});
  // (10 + 4 + 1000.5) / 3 is about 338.1667, within the 0.001 that the check below allows.
  rows.push_back({"Avg",
                  std::make_unique<CStatAvg>(CHookIDArray(), "Avg", Subs{"Test.A", "Test.B", "Test.D"}),
                  338.1666, 0});
  rows.push_back(
      {"Plus", std::make_unique<CStatPlus>(CHookIDArray(), "Plus", Subs{"Test.A", "Test.B"}), 14, 0});
  // A sum passes over the missing operand and keeps the 10, yet its update answers 1; the average
  // in the next row gives 0 in the same case.
  rows.push_back({"PlusMissing",
                  std::make_unique<CStatPlus>(CHookIDArray(), "PlusMissing", Subs{"Test.Missing", "Test.A"}),
                  10, 1});
  rows.push_back({"AvgMissing",
                  std::make_unique<CStatAvg>(CHookIDArray(), "AvgMissing", Subs{"Test.A", "Test.Missing"}), 0,
                  1});
  // The three opens made below and Test.B give 3 + 4 = 7.
  rows.push_back({"SumCounter",
                  std::make_unique<CStatSum>(CHookIDArray(), "SumCounter", Subs{counted, "Test.B"}), 7, 0});
  // Has to stay the last row, because made.back() is taken for the delta further down.
  rows.push_back({"Delta", std::make_unique<CStatDelta>(CHookIDArray(), "Delta", Subs{"Test.C"}), 0, 0});
  std::vector<CCollector*> made;
  for (auto& r : rows) {
    CCollector* c = r.statistic->CreateCollector(session_, nullptr, r.name, 1, 1, 60);
    Controls.GetCollList()->AddBack(c);
    Controls.StartCollector(c);
    made.push_back(c);
  }
  ASSERT_EQ(runOnAlpha({"open", "apimn/work.qsf"}), 0);
  ASSERT_EQ(runOnAlpha({"open", "apimn/work.qsf"}), 0);
  ASSERT_EQ(runOnAlpha({"open", "apimn/work.qsf"}), 0);
  // The wait ends at the first batch of records and the second pump() takes what came in after it.
  // Update stays out of the loop so that the delta is not updated a varying number of times.
  ASSERT_TRUE(hvtest::waitFor([&] { return !pump().empty(); }));
  pump();
  Controls.Update();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // The value is read before the row's own Update, so it is the one Controls.Update() left. For
    // the delta the extra update sees 100 again and adds 0.
    EXPECT_NEAR(made[i]->GetValue(), rows[i].value, 1e-3) << rows[i].name;
    EXPECT_EQ(made[i]->Update(), rows[i].update) << rows[i].name;
  }
  // The delta primes on its first update, then accumulates what its statistic grew.
  auto* delta = made.back();
  for (const char* v : {"130", "175"}) {
    alpha_->console(std::string("set statistic Test.C number ") + v);
    Controls.Update();
  }
  wakeAll();
  // 100 to 130 adds 30 and 130 to 175 adds 45: the published value is the sum, 75, while GetValue
  // gives only the last step.
  EXPECT_EQ(number("Delta"), 75.0);
  EXPECT_EQ(delta->GetValue(), 45.0);
  EXPECT_EQ(number("Diff"), 6.0);
  EXPECT_EQ(number("DiffFirst"), -6.0);
}

// View opens of a client from elsewhere, served by Alpha: the server's calls make the transactions.
class ServedViews : public statstest::StatsServerTest {
 protected:
  void TearDown() override {
    views_.reset();
    typed_.reset();
    statstest::StatsServerTest::TearDown();
  }
  // The statistic goes into the caller's holder, a fixture member, so the returned collector lives
  // until TearDown resets it.
  CCollectorPerfView* start(std::unique_ptr<CStatPerfView>& holder, const char* name, bool summary) {
    CHookIDArray ids;
    CAPIRef2HookID table;
    // These are references, not event ids: Lookup turns each into a hook id, and the event id of
    // that files the collector in the table.
    for (std::uint16_t r : {6, 17, 2, 7}) {
      CHookID id;
      EXPECT_EQ(table.Lookup(r, id), 1);
      ids.Add(id);
    }
    holder = std::make_unique<CStatPerfView>(ids, name, std::vector<std::string>{}, summary);
    auto* c = static_cast<CCollectorPerfView*>(holder->CreateCollector(session_, nullptr, name, 1, 1, 60));
    // The threshold becomes part of a published name, PercentUnder60000, so the names checked
    // below change with it.
    c->SetThresholds(0, 0, 60000);
    Controls.GetCollList()->AddBack(c);
    for (int i = 0; i < ids.GetSize(); ++i) Controls.GetCollTable()->Add(ids.GetAt(i).GetEventId(), c);
    Controls.StartCollector(c);
    return c;
  }
  std::unique_ptr<CStatPerfView> views_, typed_;
};

TEST_F(ServedViews, AClientsViewOpensAreTimedForAllViewsAndPerView) {
  // The two collectors are set up alike except for the summary flag, which decides between values
  // over all views and values for each view.
  CCollectorPerfView* all = start(views_, "Views", true);
  CCollectorPerfView* each = start(typed_, "PerView", false);
  ASSERT_EQ(viewClient("ov", {"BySubject"}), 0);
  ASSERT_EQ(viewClient("ov", {"BySubject"}), 0);
  ASSERT_EQ(viewClient("ov", {"ByDate"}), 0);
  ASSERT_EQ(viewClient("v", {"ByDate"}), 0) << "a single open is no view open";
  // The totals need all three view opens, two of BySubject and one of ByDate, and the other
  // collector needs both titles. The collectors work on threads of their own, so one pass may not
  // be enough.
  ASSERT_TRUE(hvtest::waitFor([&] {
    pump();
    Controls.Update();
    return all->GetTotals().count[1] == 3 && each->ViewTitles().size() == 2;
  }));
  std::int64_t later = os::clock::now().seconds + 3600;
  Controls.Wakeup(&later);
  auto number = [](const std::string& name) {
    double v = -1;
    EXPECT_EQ(CCollector::QueryServerStatNumber("hvStats." + name, v), 1) << name;
    return v;
  };
  EXPECT_EQ(number("Views.Count"), 3.0);
  EXPECT_EQ(number("Views.PercentUnder60000"), 100.0);
  // Times differ from run to run, so only their bounds can be checked.
  EXPECT_GT(number("Views.Max"), 0.0);
  EXPECT_GE(number("Views.Max"), number("Views.Avg"));
  EXPECT_EQ(number("PerView.BySubject.Count"), 2.0);
  EXPECT_EQ(number("PerView.ByDate.Count"), 1.0);
  std::string text;
  HVCLog log;
  ASSERT_EQ(CCollector::QueryServerStat("hvStats.PerView.Count", text, log), 1);
  EXPECT_EQ(text, "") << "a view statistic by view publishes no all-views values";

  OQDatetime t;
  t.SetDate(3, 2, 2026);
  t.SetTime(11, 0, 0, 0);
  ASSERT_EQ(Controls.WakeupDb(t.GetTimeDate(), session_), 0);
  std::vector<std::string> written;
  hvtest::forEachDoc(alpha_->dataDir() + "/halvern/hvstats.qsf", [&](QNOTEHANDLE n) {
    // The items are numbered on from 12960 and the first absent name ends the walk. Entry 0 of an
    // item's text list is the statistic's name.
    for (int i = 0;; ++i) {
      const std::string item = hvStatItemName(12960 + static_cast<std::uint32_t>(i));
      if (!hvtest::hasItem(n, item.c_str())) break;
      char name[256] = "";
      QSFItemGetTextListEntry(n, item.c_str(), 0, name, sizeof name);
      written.push_back(name);
    }
  });
  // Four values for the summary and four for each of two views make 12 names. ByDate comes before
  // BySubject although it was opened later, so the order is not that of the opens.
  EXPECT_EQ(written, (std::vector<std::string>{
                         "Views.Max", "Views.Avg", "Views.Count", "Views.PercentUnder60000",
                         "PerView.ByDate.Max", "PerView.ByDate.Avg", "PerView.ByDate.Count",
                         "PerView.ByDate.PercentUnder60000", "PerView.BySubject.Max", "PerView.BySubject.Avg",
                         "PerView.BySubject.Count", "PerView.BySubject.PercentUnder60000"}));
  // Stopped while their threads wait for work: the views end and their statistics go.
  Controls.StopCollector(all);
  Controls.StopCollector(each);
  // The query still answers 1 after the stop; it is the empty text that shows the value, 2 until
  // then, is gone.
  ASSERT_EQ(CCollector::QueryServerStat("hvStats.PerView.BySubject.Count", text, log), 1);
  EXPECT_EQ(text, "");
  ASSERT_EQ(CCollector::QueryServerStat("hvStats.Views.Count", text, log), 1);
  EXPECT_EQ(text, "");
}
}  // namespace
