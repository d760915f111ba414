// The collector lists, the hook-id table and the application's cycles over them: the walks, the interval
// arithmetic, the database walk's batches and stop, the dispatch by hook id, cycles and dispatch run from
// several threads at once, and record batches that hold the collector list's mutex across their records.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include <hvnrt/qualifiers.h>

#include "hvstatg/collectorlist.h"
#include "hvstatg/collectors.h"
#include "hvstatg/statistic.h"
#include "testing/fixture.h"
#include "unit_fixture.h"

namespace {
using statstest::record;

// A collector that counts what the cycles ask of it; interested in every record of its hook ids.
class Probe : public CCollectorTimeEvent {
 public:
  Probe(OQQuilloSession& session, CStatistic* s, unsigned interval, const std::string& key)
      : CCollectorTimeEvent(session, s, interval, nullptr, key, {}, 1) {}
  void Wakeup(std::int64_t*) override { ++wakeups; }
  int IsInterested(CSpoolRec* r) override { return open && IsMyRecord(*r); }
  int ProcessSpoolEntry(CSpoolRec*) override {
    ++records;  // unguarded: a dispatch that let two threads in at once shows as a race
    return 0;
  }
  int Publish() override { return 0; }
  int WakeupDb(TIMEDATE, OQDatabase&) override {
    ++writes;
    return 0;
  }
  int Update() override {
    ++updates;
    return 0;
  }
  int wakeups = 0, records = 0, writes = 0, updates = 0;
  bool open = true;
};

// A probe that runs a step of the test with each record it takes, inside the dispatch.
class Hooked : public Probe {
 public:
  using Probe::Probe;
  int ProcessSpoolEntry(CSpoolRec* r) override {
    Probe::ProcessSpoolEntry(r);
    if (onRecord) onRecord();
    return 0;
  }
  std::function<void()> onRecord;
};

class Lists : public statstest::StatsUnitTest {
 protected:
  template <class P = Probe>
  P* probe(unsigned interval, const std::string& key, std::vector<int> hooks = {}) {
    CHookIDArray ids;
    for (int h : hooks) ids.Add(CHookID(h, HVHOOK_AFTER, 0));
    stats_.push_back(std::make_unique<CStatisticTimeEvent>(ids, key, std::vector<std::string>{}));
    auto* p = new P(session_, stats_.back().get(), interval, key);
    stats_.back()->SetCollector(p);
    Controls.GetCollList()->AddBack(p);
    for (int h : hooks) Controls.GetCollTable()->Add(h, p);
    return p;
  }
  std::vector<std::unique_ptr<CStatistic>> stats_;
};

TEST(GcdTest, EuclidsAlgorithm) {
  const struct {
    std::int64_t a, b, g;
  } cases[] = {{600, 0, 600},
               {0, 900, 900},
               {900, 600, 300},
               {120, 180, 60},
               {7, 5, 1},
               {0, 0, 0},
               {300, -60, 60},
               {-60, 300, 60},
               {-300, -120, 60},
               {-60, 0, 60},
               {-2147483647 - 1, 0, 2147483648}};
  for (const auto& c : cases) EXPECT_EQ(Gcd(c.a, c.b), c.g) << c.a << " " << c.b;
}

TEST_F(Lists, TheWakeupIntervalDividesEveryPublishInterval) {
  Controls.SetWakeUpInt();
  EXPECT_EQ(Controls.GetWakeUpInterval(), 300) << "no collectors";
  const struct {
    std::vector<unsigned> intervals;
    int gcd, wakeup;
  } cases[] = {{{600, 900, 0}, 300, 300}, {{120, 180}, 60, 60}, {{420}, 420, 60}, {{900, 600}, 300, 300}};
  for (const auto& c : cases) {
    stats_.clear();  // their collectors leave the lists
    for (unsigned i : c.intervals) probe(i, "P" + std::to_string(i));
    EXPECT_EQ(Controls.GetCollList()->GetIntervalGcd(), c.gcd);
    Controls.SetWakeUpInt();
    EXPECT_EQ(Controls.GetWakeUpInterval(), c.wakeup);
  }
}

TEST_F(Lists, FindTellsKeyNamesApartByCaseAndRemoveLeavesTheWalkIntact) {
  Probe* upper = probe(60, "Disk");
  Probe* lower = probe(60, "disk");
  Probe* last = probe(60, "Last");
  EXPECT_EQ(Controls.FindColl("Disk"), upper);
  EXPECT_EQ(Controls.FindColl("disk"), lower);
  EXPECT_EQ(Controls.FindColl("DISK"), nullptr);
  EXPECT_EQ(Controls.IsActive("Disk"), 0);
  Controls.StartCollector(upper);
  EXPECT_EQ(Controls.IsActive("Disk"), 1);

  CCollectorList& list = *Controls.GetCollList();
  list.Reset();
  EXPECT_EQ(list.GetNext(), upper);
  list.Remove(lower);  // the element under the cursor
  EXPECT_EQ(list.GetNext(), last);
  EXPECT_EQ(list.GetNext(), nullptr);
  list.AddFront(lower);
  EXPECT_EQ(list.GetNext(), lower) << "an insertion puts the cursor back on the first";
}

TEST_F(Lists, TheDatabaseWalkPausesAfterEvery11CollectorsAndEndsOnAStopRequest) {
  static int asked, paused;
  static bool stopAtFirst;
  asked = paused = 0;
  std::vector<Probe*> all;
  for (int i = 0; i < 30; ++i) all.push_back(probe(300, "W" + std::to_string(i)));
  hvstatg_detail::setWalkSeams({[] {
                                  ++asked;
                                  return stopAtFirst;
                                },
                                [](std::uint32_t ms) { paused += static_cast<int>(ms); }});
  stopAtFirst = false;
  EXPECT_EQ(Controls.WakeupDb(TIMEDATE{100, 739000}, session_), 0);
  EXPECT_EQ(asked, 2);
  EXPECT_EQ(paused, 10) << "5 ms after the 11th and after the 22nd";
  for (Probe* p : all) EXPECT_EQ(p->writes, 1);

  stats_.erase(stats_.begin() + 23, stats_.end());
  stopAtFirst = true;
  asked = paused = 0;
  EXPECT_EQ(Controls.WakeupDb(TIMEDATE{200, 739000}, session_), 0);
  int written = 0;
  for (int i = 0; i < 23; ++i) written += all[i]->writes - 1;
  EXPECT_EQ(written, 11);
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(paused, 0);
}

TEST_F(Lists, AStatisticsDatabaseThatCannotBeOpenedIsReported) {
  Probe* p = probe(300, "Unwritten");
  std::filesystem::remove(data_ + "/halvern/hvstats.qsf");
  EXPECT_NE(Controls.WakeupDb(TIMEDATE{100, 739000}, session_), 0);
  EXPECT_EQ(p->writes, 0);
}

TEST_F(Lists, ARecordReachesTheCollectorsOfItsHookIdOnly) {
  Probe* both = probe(300, "Both", {5, 320});
  Probe* one = probe(300, "One", {5});
  Probe* other = probe(300, "Other", {63});
  const struct {
    int hookId;
    int both, one, other;
  } cases[] = {{5, 1, 1, 0}, {320, 1, 0, 0}, {63, 0, 0, 1}, {0, 0, 0, 0}, {321, 0, 0, 0}, {-1, 0, 0, 0}};
  for (const auto& c : cases) {
    const int b = both->records, o = one->records, t = other->records;
    CSpoolRec r = record(static_cast<std::uint32_t>(c.hookId), true);
    Controls.ProcessSpoolEntry(c.hookId, &r);
    EXPECT_EQ(both->records - b, c.both) << c.hookId;
    EXPECT_EQ(one->records - o, c.one) << c.hookId;
    EXPECT_EQ(other->records - t, c.other) << c.hookId;
  }
  // Ids outside the table are refused when filed too.
  Controls.GetCollTable()->Add(321, other);
  Controls.GetCollTable()->Add(0, other);
  EXPECT_EQ(Controls.GetCollTable()->GetList(321), nullptr);
  // A deleted statistic's collector leaves every list it stood in.
  stats_.erase(stats_.begin());
  CSpoolRec r = record(320, true);
  Controls.ProcessSpoolEntry(320, &r);
  EXPECT_EQ(Controls.GetCollTable()->GetList(320)->GetCount(), 0u);
  EXPECT_EQ(Controls.FindColl("Both"), nullptr);
}

// The table keeps the answers of the collectors whose interest follows a record's values; what it keeps
// must follow the collectors filed, removed and started meanwhile, and the others are asked every time.
TEST_F(Lists, KeptInterestFollowsTheCollectorsFiledRemovedAndStarted) {
  auto counter = [&](const std::string& name) {
    CHookIDArray ids;
    ids.Add(CHookID(63, HVHOOK_AFTER, 0));
    std::vector<std::string> paths{"data/keep*.qsf"};
    auto* q =
        new CQualifierContainer(&paths, nullptr, nullptr, nullptr, nullptr, &hvstatg_detail::moduleLog());
    stats_.push_back(std::make_unique<CStatCounter>(ids, name, std::vector<std::string>{}));
    CCollector* c = stats_.back()->CreateCollector(session_, q, name, 0, 0, 300);
    Controls.StartCollector(c);
    return c;
  };
  auto taken = [](CCollector* c) {
    c->Update();
    return c->GetValue();
  };
  CCollectorTable& table = *Controls.GetCollTable();
  CCollector* a = counter("A");
  CCollector* b = counter("B");
  // Started only later: an event counter of its own.
  stats_.push_back(std::make_unique<CStatCntEvent>(CHookID(63, HVHOOK_AFTER, 0), "Late"));
  std::vector<std::string> paths{"data/keep*.qsf"};
  // An event counter's qualifiers belong to the counter that wraps it; here the test keeps them.
  auto lateQualifiers = std::make_unique<CQualifierContainer>(&paths, nullptr, nullptr, nullptr, nullptr,
                                                              &hvstatg_detail::moduleLog());
  CCollector* late = stats_.back()->CreateCollector(session_, lateQualifiers.get(), "Late", 0, 0, 300);
  Probe* asked = probe(300, "Asked", {63});
  table.Add(63, a);
  table.Add(63, late);
  auto offer = [&] {
    for (const char* path : {"data/keep1.qsf", "data/drop.qsf"}) {
      CSpoolRec r = record(63, true, "qserver", path);
      Controls.ProcessSpoolEntry(63, &r);
    }
  };
  const struct {
    const char* step;
    std::function<void()> change;
    double a, b, late;
    int asked;
  } steps[] = {
      {"A filed", [] {}, 1, 0, 0, 2},
      {"B filed", [&] { table.Add(63, b); }, 1, 1, 0, 2},
      {"A removed", [&] { table.Remove(63, a); }, 0, 1, 0, 2},
      {"late started", [&] { late->Start(); }, 0, 1, 1, 2},
      {"the probe closed", [&] { asked->open = false; }, 0, 1, 1, 0},
  };
  for (const auto& s : steps) {
    s.change();
    const int before = asked->records;
    offer();
    offer();  // the second time from what was kept
    EXPECT_EQ(taken(a), 2 * s.a) << s.step;
    EXPECT_EQ(taken(b), 2 * s.b) << s.step;
    EXPECT_EQ(taken(late), 2 * s.late) << s.step;
    EXPECT_EQ(asked->records - before, 2 * s.asked) << s.step;
  }
}

TEST_F(Lists, CyclesAndDispatchFromManyThreadsNeverOverlapOnACollector) {
  std::vector<Probe*> all;
  for (int i = 0; i < 8; ++i) all.push_back(probe(300, "T" + std::to_string(i), {5, 6}));
  constexpr int kRecords = 400;
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t)
    threads.emplace_back([&, t] {
      while (!go) std::this_thread::yield();
      for (int i = 0; i < kRecords; ++i) {
        CSpoolRec r = record(t % 2 ? 5 : 6, true);
        Controls.ProcessSpoolEntry(static_cast<int>(r.hookId), &r);
      }
    });
  threads.emplace_back([&] {
    while (!go) std::this_thread::yield();
    std::int64_t now = 0;
    for (int i = 0; i < 50; ++i) {
      Controls.Update();
      Controls.Wakeup(&now);
      Controls.SetWakeUpInt();
    }
  });
  go = true;
  for (auto& t : threads) t.join();
  for (Probe* p : all) {
    EXPECT_EQ(p->records, 3 * kRecords);
    EXPECT_EQ(p->updates, 50);
    EXPECT_EQ(p->wakeups, 50);
  }
}
// The record thread holds the collector list's mutex across a batch of records; a reload that files a
// collector meanwhile, or a cycle, waits for it and must get in between two records, not only once the
// batch is over, and every record is still counted once: by the collectors filed when it went out.
TEST_F(Lists, ABatchLetsAWaitingThreadInBetweenTwoRecordsAndCountsEachRecordOnce) {
  auto* first = probe<Hooked>(300, "First", {5});
  Probe* late = probe(300, "Late", {5});
  Controls.GetCollTable()->Remove(5, late);  // filed again by the reload
  constexpr int kRecords = 40;
  int filedAt = -1;
  std::thread reload;
  first->onRecord = [&] {
    if (first->records != 1) return;
    reload = std::thread([&] {
      CCollectorListLock hold(*Controls.GetCollList());
      Controls.GetCollTable()->Add(5, late);
      Controls.Update();
      filedAt = first->records;
    });
    // Back to the batch only once the reload waits for the mutex it holds.
    ASSERT_TRUE(hvtest::waitFor([] { return Controls.GetCollList()->Waiting() > 0; }));
  };
  {
    CCollectorTable::Batch batch(Controls.GetCollTable());
    for (int i = 0; i < kRecords; ++i) {
      CSpoolRec r = record(5, true);
      batch.ProcessSpoolEntry(5, &r);
    }
  }
  reload.join();
  EXPECT_EQ(first->records, kRecords);
  EXPECT_GE(filedAt, 1);
  EXPECT_LT(filedAt, kRecords) << "the reload waited for the whole batch";
  EXPECT_EQ(late->records, kRecords - filedAt);
  EXPECT_EQ(first->updates, 1);
  EXPECT_EQ(late->updates, 1);
}

// A thread that ended holding the collector list's mutex: the batch has it at its second try, counts every
// record, and leaves the mutex free behind it.
TEST_F(Lists, ABatchTakesOverTheCollectorListMutexFromAnOwnerThatEnded) {
  Probe* p = probe(300, "P", {5, 6});
  CCollectorList& all = *Controls.GetCollList();
  std::thread([&] { ASSERT_EQ(all.Lock(), 0u); }).join();
  {
    CCollectorTable::Batch batch(Controls.GetCollTable());
    for (int hook : {5, 6, 5}) {
      CSpoolRec r = record(static_cast<std::uint32_t>(hook), true);
      batch.ProcessSpoolEntry(hook, &r);
    }
  }
  EXPECT_EQ(p->records, 3);
  std::uint32_t got = 1;
  std::thread([&] {
    got = all.Lock(0);
    if (got == 0) all.Unlock();
  }).join();
  EXPECT_EQ(got, 0u) << "the batch kept the mutex";
}
}  // namespace
