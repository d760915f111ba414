// View performance on records made up for it: the folding of response times, the transactions of the view
// with its states, keys and ends, and the collector around it with its start, publication and stop.
#include <gtest/gtest.h>
#include <hvnrt/qualifiers.h>
#include <hvrt/hvparam.h>

#include <memory>

#include "hvstatg/perfview.h"
#include "hvstatg/statistic.h"
#include "os/clock.h"
#include "testing/hive.h"
#include "testing/servers.h"
#include "unit_fixture.h"

namespace {
using statstest::record;

TEST(ViewTimes, FoldAndMerge) {
  ViewTimeStats s;
  s.Fold(100, 200);
  s.Fold(300, 200);
  EXPECT_EQ(s.maximum[0], 300);
  EXPECT_EQ(s.average[0], 200);
  EXPECT_EQ(s.count[0], 2u);
  EXPECT_EQ(s.under[0], 1u);
  ViewTimeStats t;
  t.Fold(500, 500);  // a time equal to the threshold is not under it
  t.Fold(499, 500);
  EXPECT_EQ(t.under[0], 1u);

  ViewTimeStats m;
  m.count[2] = 2;
  m.average[2] = 200;
  m.maximum[2] = 250;
  m.Fold(500, 1000);
  m.Merge();
  EXPECT_EQ(m.count[2], 3u);
  EXPECT_DOUBLE_EQ(m.average[2], 300);
  EXPECT_EQ(m.maximum[2], 500);
  EXPECT_EQ(m.under[2], 1u);
  EXPECT_EQ(m.count[1], 1u);
  EXPECT_EQ(m.average[1], 500);
  EXPECT_EQ(m.count[0], 0u);
  EXPECT_EQ(m.average[0], 0);
}

class Views : public statstest::StatsUnitTest {
 protected:
  void SetUp() override {
    statstest::StatsUnitTest::SetUp();
    if (HasFatalFailure()) return;
    CHookIDArray ids;
    for (int id : {5, 63, 2, 6}) ids.Add(CHookID(id, HVHOOK_AFTER, 0));
    statistic_ = std::make_unique<CStatPerfView>(ids, "Views", std::vector<std::string>{}, true);
    owner_ =
        static_cast<CCollectorPerfView*>(statistic_->CreateCollector(session_, nullptr, "Views", 1, 1, 300));
    owner_->SetThresholds(0, 0, 1000);
  }
  // A view whose matching thread has ended, so that the test runs its passes itself.
  std::unique_ptr<GenTransactionView> quietView(int border = 300000) {
    auto view = std::make_unique<GenTransactionView>(hvstatg_detail::moduleLog(), border, owner_);
    view->SetStop();
    EXPECT_TRUE(hvtest::waitFor([&] { return !view->Running(); }, 30000));
    return view;
  }
  // A record of the view's events at begin and end milliseconds of the second the test began (or of an
  // old one).
  CSpoolRec at(std::uint32_t hook, int begin, int end, const std::string& user = "Pat Admin/Test",
               bool old = false) const {
    CSpoolRec r = record(hook, true, "qserver", "apimn/work.qsf", user);
    const std::int64_t second = old ? 1000 : second_;
    r.beginTime = {second + begin / 1000, begin % 1000};
    r.callTime = {second + end / 1000, end % 1000};
    if (hook == 5 || hook == 6) {
      r.note.title = "BySubject";
      r.note.noteHandle = 11;
      r.note.database.handle = 10;
    }
    return r;
  }
  static void feed(GenTransactionView& v, std::vector<CSpoolRec> records) {
    for (auto& r : records) EXPECT_EQ(v.ProcessSpoolEntry(&r), 1);
  }
  static std::vector<std::uint32_t> states(GenTransactionView& v) {
    std::vector<std::uint32_t> out;
    for (const auto& [key, state] : v.Snapshot()) out.push_back(state);
    return out;
  }

  std::unique_ptr<CStatPerfView> statistic_;
  CCollectorPerfView* owner_ = nullptr;
  std::int64_t second_ = os::clock::now().seconds;
};

TEST_F(Views, ATransactionOfOpensAndAViewNoteIsMeasuredFromItsFirstBeginToItsLastEnd) {
  auto view = quietView();
  CSpoolRec client = at(63, 0, 1);
  client.module = "qlquillo";
  EXPECT_EQ(view->ProcessSpoolEntry(&client), 1);
  EXPECT_EQ(view->GetCounter(), 0u) << "only the server's own calls count";

  feed(*view, {at(63, 100, 150), at(63, 200, 240), at(5, 250, 300)});
  EXPECT_EQ(states(*view), (std::vector<std::uint32_t>{3}));
  CSpoolRec other = at(6, 390, 400);
  other.note.noteHandle = 12;  // the same title, another note
  feed(*view, {other});
  EXPECT_EQ(states(*view), (std::vector<std::uint32_t>{4}));
  feed(*view, {at(6, 400, 420)});
  const auto done = view->Snapshot();
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done.begin()->second, GenTransactionView::kComplete);
  EXPECT_EQ(done.begin()->first, GenTransactionView::Key(at(63, 0, 0)) + "1");

  EXPECT_TRUE(view->Pass());
  EXPECT_FALSE(view->Pass()) << "nothing left";
  EXPECT_EQ(owner_->GetTotals().count[0], 1u);
  EXPECT_EQ(owner_->GetTotals().maximum[0], 320);
  EXPECT_EQ(owner_->GetTotals().under[0], 1u);
}

TEST_F(Views, RecordsThatDoNotFitDropTheTransaction) {
  const struct {
    const char* what;
    std::vector<CSpoolRec> records;
  } cases[] = {
      {"a note open first", {at(5, 0, 1)}},
      {"one database open only", {at(63, 0, 1), at(5, 2, 3)}},
      {"a database close between", {at(63, 0, 1), at(63, 2, 3), at(2, 4, 5)}},
      {"a note of no view", {at(63, 0, 1), at(63, 2, 3), record(5, true)}},
      {"another view's close",
       {at(63, 0, 1), at(63, 2, 3), at(5, 4, 5),
        [this] {
          CSpoolRec r = at(6, 6, 7);
          r.note.title = "ByDate";
          return r;
        }()}},
  };
  auto view = quietView();
  std::uint32_t created = 0;
  for (const auto& c : cases) {
    feed(*view, c.records);
    ++created;
    EXPECT_TRUE(view->Snapshot().empty()) << c.what;
    EXPECT_EQ(view->GetCounter(), created) << c.what;
  }
  // The next database open of the key starts a new transaction with the next id.
  feed(*view, {at(63, 0, 1)});
  EXPECT_EQ(view->GetCounter(), created + 1);
  EXPECT_EQ(states(*view), (std::vector<std::uint32_t>{1}));
}

TEST_F(Views, CompletedTransactionsOfKeysThatOnlyDifferInWhereTheCounterBeginsStayApart) {
  auto view = quietView();
  auto bump = [&](std::uint32_t to) {
    while (view->GetCounter() < to) feed(*view, {at(5, 0, 1, "nobody")});  // created and dropped
  };
  auto complete = [&](const std::string& user, int ms) {
    feed(*view, {at(63, 0, 1, user), at(63, 2, 3, user), at(5, 4, 5, user), at(6, 6, ms, user)});
  };
  bump(6);
  complete("u1", 100);  // completes with the counter at 7
  bump(16);
  complete("u", 200);  // with the counter at 17
  EXPECT_EQ(states(*view), (std::vector<std::uint32_t>{7, 7}));
  // A completed one and a new one under the same key side by side.
  feed(*view, {at(63, 0, 1, "u")});
  EXPECT_EQ(view->Snapshot().size(), 3u);
  EXPECT_TRUE(view->Pass());
  EXPECT_TRUE(view->Pass());
  EXPECT_EQ(owner_->GetTotals().count[0], 2u);
  EXPECT_EQ(owner_->GetTotals().maximum[0], 200);
  EXPECT_EQ(states(*view), (std::vector<std::uint32_t>{1}));
}

TEST_F(Views, AnIdleTransactionIsDiscardedAndTheSameMillisecondCountsAsOne) {
  auto view = quietView(200);
  // End times of 1970: idle far longer than the border threshold.
  feed(*view, {at(63, 0, 1, "Pat Admin/Test", true), at(63, 2, 3, "Pat Admin/Test", true)});
  EXPECT_TRUE(view->Pass());
  EXPECT_TRUE(view->Snapshot().empty());
  EXPECT_EQ(owner_->GetTotals().count[0], 0u) << "discarded, not measured";

  feed(*view, {at(63, 5, 5), at(63, 5, 5), at(5, 5, 5), at(6, 5, 5)});
  EXPECT_TRUE(view->Pass());
  EXPECT_EQ(owner_->GetTotals().maximum[0], 1) << "begin and end in the same millisecond";
}

// The collector around its view: which records it takes, its start with the border threshold, and a stop
// while the matching thread sleeps.
TEST_F(Views, TheCollectorTakesItsHooksAfterTheCallWithABeginTimeAndItsQualifiers) {
  std::vector<std::string> paths{"apimn/work.qsf"};
  CHookIDArray ids;
  for (int id : {5, 63, 2, 6}) ids.Add(CHookID(id, HVHOOK_AFTER, 0));
  CStatPerfView s(ids, "Qualified", {}, true);
  auto* c = static_cast<CCollectorPerfView*>(s.CreateCollector(
      session_,
      new CQualifierContainer(&paths, nullptr, nullptr, nullptr, nullptr, &hvstatg_detail::moduleLog()),
      "Qualified", 1, 1, 300));
  CSpoolRec taken = at(63, 0, 1);
  EXPECT_EQ(c->IsInterested(&taken), 0) << "not started";
  c->Start();
  CSpoolRec noBegin = at(63, 0, 1);
  noBegin.hasBeginTime = false;
  CSpoolRec before = record(63, false);
  CSpoolRec otherHook = at(7, 0, 1);
  CSpoolRec otherPath = record(63, true, "qserver", "apimn/other.qsf");
  EXPECT_EQ(c->IsInterested(&taken), 1);
  for (CSpoolRec* r : {&noBegin, &before, &otherHook, &otherPath})
    EXPECT_EQ(c->IsInterested(r), 0) << r->hookId;
  ASSERT_NE(c->GetTransactionView(), nullptr);
  EXPECT_EQ(c->GetTransactionView()->GetBorderThreshold(), 300000);
  c->Stop();
  EXPECT_EQ(c->GetTransactionView(), nullptr);
  EXPECT_EQ(c->IsInterested(&taken), 1) << "still active";
  CSpoolRec late = at(63, 0, 1);
  EXPECT_EQ(c->ProcessSpoolEntry(&late), 0) << "a record after the stop is ignored";

  const struct {
    const char* setting;
    int border;
  } borders[] = {{"90000ms", 90000}, {"abc", 60000}, {"250", 250}};
  for (const auto& b : borders) {
    ASSERT_EQ(
        SetParamStringEx("TransactionBorderThreshold", b.setting, "Stat Generator", HV_COMPONENT_PERFMGR), 1);
    c->Start();
    EXPECT_EQ(c->GetTransactionView()->GetBorderThreshold(), b.border) << b.setting;
    c->Stop();
  }
}

TEST_F(Views, ItsMatchingThreadMeasuresWhatTheRecordsCompleteAndItsStopEndsItWhileItWaits) {
  owner_->Start();  // publishes at once: nothing seen yet
  double v = -1;
  ASSERT_EQ(CCollector::QueryServerStatNumber("hvStats.Views.PercentUnder1000", v), 1);
  EXPECT_EQ(v, 100.0);
  ASSERT_EQ(CCollector::QueryServerStatNumber("hvStats.Views.Count", v), 1);
  EXPECT_EQ(v, 0.0);
  for (int round = 0; round < 2; ++round) {
    std::vector<CSpoolRec> records = {at(63, 0, 10), at(63, 20, 30), at(5, 40, 50),
                                      at(6, 60, round ? 1500 : 500)};
    for (auto& r : records) owner_->ProcessSpoolEntry(&r);
  }
  ASSERT_TRUE(hvtest::waitFor([&] {
    owner_->Update();
    return owner_->GetTotals().count[2] == 2;
  }));
  EXPECT_EQ(owner_->Publish(), 0);
  const struct {
    const char* name;
    double value;
  } values[] = {{"Views.Max", 1500}, {"Views.Avg", 1000}, {"Views.Count", 2}, {"Views.PercentUnder1000", 50}};
  for (const auto& e : values) {
    ASSERT_EQ(CCollector::QueryServerStatNumber(std::string("hvStats.") + e.name, v), 1);
    EXPECT_EQ(v, e.value) << e.name;
  }
  // The thread now sleeps between passes over an empty map: the stop ends it and the statistics go.
  owner_->Stop();
  EXPECT_EQ(owner_->GetTransactionView(), nullptr);
  std::string text;
  HVCLog log;
  ASSERT_EQ(CCollector::QueryServerStat("hvStats.Views.Count", text, log), 1);
  EXPECT_EQ(text, "");
}
}  // namespace
