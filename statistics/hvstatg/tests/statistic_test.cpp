// The statistic classes: hook-id lists, the side rule of IsMyHook, registration with the API monitor's hook
// table, the collectors each class builds, and what deleting a statistic takes with it.
#include <gtest/gtest.h>
#include <hvAPICtr/CHookCont.h>
#include <hvAPICtr/hvAPICtr.h>

#include <memory>
#include <typeinfo>

#include "hvstatg/collectors.h"
#include "hvstatg/perfview.h"
#include "hvstatg/statistic.h"
#include "unit_fixture.h"

namespace {

// Checks the statistics by their traces in shared state: starting one raises the per-event counts
// in PmHookControl, stopping or deleting it lowers them, and Controls' list and table show which
// collectors are still filed. The HookIds tests need none of this and run without the fixture. The
// others take a session and an initialised Controls from the base class, and the fixture adds the
// hook table on top. A statistic owns its collector, so the raw collector pointers in these tests
// end with the statistic.
class Statistics : public statstest::StatsUnitTest {
 protected:
  void SetUp() override {
    statstest::StatsUnitTest::SetUp();
    // A fatal failure in the base's SetUp returns only from that function, so it has to be asked
    // for here before the hook table is set up.
    if (HasFatalFailure()) return;
    ASSERT_EQ(InitAPICtr(&PmHookControl, &PmSpool, 0), 0);
  }
  // Undoes SetUp in reverse: the hook table goes while the base's session is still there.
  void TearDown() override {
    TermAPICtr(&PmHookControl, &PmSpool);
    statstest::StatsUnitTest::TearDown();
  }
  // Counts registrations for the after-call side only, which is the side the fixture's tests hook.
  static unsigned afterCount(int eventId) {
    return PmHookControl.GetCounter(CHookCont::AfterEncode, eventId);
  }
};

// Event, side and sub-id together make an entry, so of the four added only the exact repeat is
// dropped.
TEST(HookIds, AListKeepsEachHookIdOnceWithItsSubId) {
  CHookIDArray ids;
  ids.Add(CHookID(5, HVHOOK_AFTER, 0));
  ids.Add(CHookID(5, HVHOOK_AFTER, 0));
  ids.Add(CHookID(5, HVHOOK_AFTER, 6));  // another sub-id
  ids.Add(CHookID(5, HVHOOK_BEFORE, 0));
  ASSERT_EQ(ids.GetSize(), 3);
  // Index 1 is the entry with sub-id 6, so the dropped repeat left no gap. The sub-id is given
  // back as text.
  EXPECT_EQ(ids.GetAt(1).GetSubId(), "6");
}

// Event 5 is listed for both sides and 63 for the after side only, so a before record of 63 is
// refused, and so is a record of 5 with no side bit at all.
TEST(HookIds, ARecordIsTheStatisticsWhenItsEventMatchesAndASideBitIsShared) {
  CHookIDArray ids;
  ids.Add(CHookID(5, HVHOOK_BEFORE | HVHOOK_AFTER, 0));
  ids.Add(CHookID(63, HVHOOK_AFTER, 0));
  CStatSum s(ids, "Sides", {});
  const struct {
    int event;
    std::uint32_t flags;
    int mine;
  } cases[] = {{5, HVHOOK_BEFORE, 1},  {5, HVHOOK_AFTER, 1}, {63, HVHOOK_AFTER, 1},
               {63, HVHOOK_BEFORE, 0}, {6, HVHOOK_AFTER, 0}, {5, 0, 0}};
  // Sub-id 99 is in neither listed hook, so the matches show that the sub-id plays no part.
  for (const auto& c : cases)
    EXPECT_EQ(s.IsMyHook(CHookID(c.event, c.flags, 99)), c.mine) << c.event << " " << c.flags;
}

TEST_F(Statistics, HookIdsAreRegisteredOnceWhileTheCollectorRuns) {
  CHookIDArray ids;
  ids.Add(CHookID(12, HVHOOK_AFTER, 0));
  ids.Add(CHookID(13, HVHOOK_AFTER, 0));
  auto s = std::make_unique<CStatPlus>(ids, "Registered", std::vector<std::string>{});
  // A stop before any start has to leave the unsigned count at 0.
  s->Stop();
  EXPECT_EQ(afterCount(12), 0u) << "nothing to deregister";
  CCollector* c = s->CreateCollector(session_, nullptr, "Registered", 0, 0, 60);
  // Three starts, two through the collector and one on the statistic itself, still make a single
  // registration.
  c->Start();
  c->Start();
  s->Start();
  EXPECT_EQ(afterCount(12), 1u);
  EXPECT_EQ(afterCount(13), 1u);
  // A second statistic of the same event registers beside it.
  CStatPlus other(ids, "Other", {});
  other.Start();
  EXPECT_EQ(afterCount(12), 2u);
  // The stop takes back only this statistic's registration, from 2 to 1; the one of the other
  // statistic stays.
  c->Stop();
  EXPECT_EQ(afterCount(12), 1u);
  EXPECT_EQ(c->IsActive(), 1) << "a stop keeps the active mark";
  c->Start();
  EXPECT_EQ(afterCount(12), 1u) << "an active collector's start registers nothing";
  // The collector still counts as active, so only the statistic's own Start brings the
  // registration back.
  s->Start();
  EXPECT_EQ(afterCount(12), 2u);
  // The collector goes with its statistic, so c must not be used from here on.
  s.reset();  // the statistic deregisters on its way out
  EXPECT_EQ(afterCount(12), 1u);
  other.Stop();
  EXPECT_EQ(afterCount(12), 0u);
}

TEST_F(Statistics, EachClassBuildsItsCollector) {
  const std::vector<std::string> subs{"A", "B"};
  CHookIDArray view;
  for (int id : {5, 63, 2, 6}) view.Add(CHookID(id, HVHOOK_AFTER, 0));
  struct Case {
    std::unique_ptr<CStatistic> statistic;
    // Null marks a class whose CreateCollector gives no timed collector.
    const std::type_info* collector;
  };
  std::vector<Case> cases;
  cases.push_back({std::make_unique<CStatDelta>(CHookIDArray(), "Delta", subs), &typeid(CCollectorDelta)});
  cases.push_back({std::make_unique<CStatDiff>(CHookIDArray(), "Diff", subs), &typeid(CCollectorDifference)});
  cases.push_back({std::make_unique<CStatAvg>(CHookIDArray(), "Avg", subs), &typeid(CCollectorAvg)});
  cases.push_back({std::make_unique<CStatPlus>(CHookIDArray(), "Plus", subs), &typeid(CCollectorPlus)});
  cases.push_back({std::make_unique<CStatSum>(CHookIDArray(), "Sum", subs), &typeid(CCollectorSum)});
  cases.push_back({std::make_unique<CStatFSInfo>(CHookIDArray(), "FS", subs), &typeid(CCollectorFSInfo)});
  cases.push_back(
      {std::make_unique<CStatOrmalaStat>(CHookIDArray(), "Server.Users", std::vector<std::string>{}),
       &typeid(CCollectorOrmalaStat)});
  cases.push_back({std::make_unique<CStatPerfView>(view, "Views", std::vector<std::string>{}, false),
                   &typeid(CCollectorPerfView)});
  cases.push_back({std::make_unique<CStatisticTimeEvent>(CHookIDArray(), "Kind0", subs), nullptr});
  for (auto& c : cases) {
    // The cast gives null both for no collector and for one of another family, which is what the
    // null case expects.
    auto* made = dynamic_cast<CCollectorTimeEvent*>(
        c.statistic->CreateCollector(session_, nullptr, c.statistic->GetName(), 1, 0, 600));
    if (!c.collector) {
      EXPECT_EQ(made, nullptr) << c.statistic->GetName();
      continue;
    }
    ASSERT_NE(made, nullptr) << c.statistic->GetName();
    // typeid of the object compares the exact class; the cast above would also accept a class
    // derived from the expected one.
    EXPECT_EQ(typeid(*made), *c.collector) << c.statistic->GetName();
    EXPECT_EQ(c.statistic->GetCollector(), made);
    EXPECT_EQ(made->GetName(), c.statistic->GetName());
    EXPECT_EQ(made->GetInterval(), 600);
    EXPECT_EQ(made->GetWriteLS(), 0u);
    EXPECT_EQ(made->GetWriteDb(), 1u);
    // Refused with 0 even though it is the collector the statistic already has.
    EXPECT_EQ(c.statistic->SetCollector(made), 0) << "one collector per statistic";
  }
  // The view statistic's summary flag and its own, empty list of sub-statistics.
  auto* views = static_cast<CCollectorPerfView*>(cases[7].statistic->GetCollector());
  EXPECT_EQ(views->GetPublishTotals(), 0);
  EXPECT_TRUE(views->GetSubStats().empty());
  EXPECT_EQ(cases[0].statistic->GetUseCount(), 1);
}

// Starting the counter also starts an inner statistic with a collector of its own, which nothing
// in the test deletes; it has to go with the counter.
TEST_F(Statistics, DeletingACounterTakesItsInnerStatisticAndBothCollectorsAlong) {
  CHookIDArray ids;
  ids.Add(CHookID(63, HVHOOK_AFTER, 17));
  ids.Add(CHookID(2, HVHOOK_AFTER, 7));
  auto counter = std::make_unique<CStatCounter>(ids, "Counted", std::vector<std::string>{});
  auto* count =
      static_cast<CCollectorCount*>(counter->CreateCollector(session_, nullptr, "Counted", 1, 1, 300));
  Controls.GetCollList()->AddBack(count);
  for (int i = 0; i < ids.GetSize(); ++i) Controls.GetCollTable()->Add(ids.GetAt(i).GetEventId(), count);
  Controls.StartCollector(count);
  // The counter registers 63 and 2, the inner statistic only 63, which makes 2 and 1.
  EXPECT_EQ(afterCount(63), 2u) << "the counter's and its inner statistic's";
  EXPECT_EQ(afterCount(2), 1u);
  CStatistic* inner = count->GetEventCollector()->GetStatistic();
  EXPECT_EQ(inner->GetName(), "API Counter Stat");
  EXPECT_EQ(inner->GetHookIdCount(), 1) << "only the first hook id counts";
  EXPECT_EQ(inner->IsMyHook(CHookID(2, HVHOOK_AFTER, 0)), 0);
  // This ends count and inner as well, so the checks after it ask only the hook table and
  // Controls.
  counter.reset();
  EXPECT_EQ(afterCount(63), 0u);
  EXPECT_EQ(afterCount(2), 0u);
  EXPECT_EQ(Controls.GetCollList()->GetCount(), 0u);
  EXPECT_EQ(Controls.GetCollTable()->GetList(63)->GetCount(), 0u);
}
}  // namespace
