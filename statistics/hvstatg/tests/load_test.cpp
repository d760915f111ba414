// Turning definitions into statistics: where a definition runs, the limit of 500 statistics, one mirror of a
// groupware statistic shared by two definitions, the operands of a difference ordered by its server
// statistic, the module qualifiers, the tables, and the rule that decides when a cycle is due.
#include <gtest/gtest.h>
#include <hvnrt/hvBPMStatDef.h>
#include <hvnrt/hvpmstat.h>
#include <hvnrt/qualifiers.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "definitions.h"
#include "hvstatg/collectorlist.h"
#include "hvstatg/statistic.h"
#include "hvstatg/statstables.h"
#include "testing/timezone.h"
#include "unit_fixture.h"

namespace {

class LoadTest : public statstest::StatsUnitTest {
 protected:
  LoadTest() { options_.sharedBook = true; }
  void TearDown() override {
    Controls.Shutdown();
    statstest::StatsUnitTest::TearDown();
  }
  static hvBPMStatDef definition(const std::string& name, HVBPM_STAT_TYPE type, std::uint32_t noteId) {
    return statstest::definition(name, type, noteId);
  }
  static CStatisticTimeEvent* statistic(const std::string& name) {
    auto it = Controls.GetStatsTable()->find(name);
    return it == Controls.GetStatsTable()->end() ? nullptr : dynamic_cast<CStatisticTimeEvent*>(it->second);
  }
};

TEST_F(LoadTest, WhereADefinitionRuns) {
  ASSERT_EQ(Controls.GetServerName(), "Alpha/Acme");
  // One stored definition names "Used" as its sub-statistic.
  hvBPMStatDef user = definition("User", HVBPM_SUMMATION, 0);
  user.setHVSubStats({"Used"});
  std::vector<std::string> errors;
  hvBPMStatDef used = definition("Used", HVBPM_SUMMATION, 0);
  used.setQuilloSubStats({"Server.Tasks"});
  ASSERT_EQ(Controls.GetPMStatDb()->addStatDef(used, errors, 0), 0);
  ASSERT_EQ(Controls.GetPMStatDb()->addStatDef(user, errors, 0), 0);

  struct Row {
    const char* name;
    std::uint16_t mask;
    std::uint16_t version;
    int publish, store;
    std::vector<std::string> servers;
    int runs;
  };
  const Row rows[] = {
      {"all versions", 0xFFFF, 100, 1, 1, {}, 1},
      {"release 4 on 160", 1, 160, 1, 1, {}, 1},
      {"release 4 on 161", 1, 161, 1, 1, {}, 0},
      {"releases 5 and 6 on 161", 6, 161, 1, 1, {}, 1},
      {"releases 5 and 6 on 172", 6, 172, 1, 1, {}, 1},
      {"releases 5 and 6 on 160", 6, 160, 1, 1, {}, 0},
      {"release 6 on 173", 4, 173, 1, 1, {}, 1},
      {"no mask bit", 0, 190, 1, 1, {}, 0},
      {"stored only", 0xFFFF, 190, 0, 1, {}, 1},
      {"neither published nor stored", 0xFFFF, 190, 0, 0, {}, 0},
      {"listed by name", 0xFFFF, 190, 1, 1, {"Beta/Acme", "Alpha/Acme"}, 1},
      {"listed by canonical name", 0xFFFF, 190, 1, 1, {"CN=Alpha/O=Acme"}, 1},
      {"other servers", 0xFFFF, 190, 1, 1, {"Beta/Acme", "Gamma/Acme"}, 0},
      {"a group of it", 0xFFFF, 190, 1, 1, {"Gamma/Acme", "LocalDomainServers"}, 1},
      {"a group without it", 0xFFFF, 190, 1, 1, {"Admins"}, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Controls.SetServerVersion(r.version);
    hvBPMStatDef d = definition("Plain", HVBPM_SUMMATION, 0);
    d.setKessraVersionMask(r.mask);
    d.setWriteLS(r.publish);
    d.setWriteDb(r.store);
    d.setServerList(r.servers);
    EXPECT_EQ(Controls.RunOnThisServer(d), r.runs);
  }
  // A sub-statistic of another definition runs whatever its flags and its server list say, not whatever its
  // version mask says.
  Controls.SetServerVersion(190);
  used.setWriteLS(0);
  used.setWriteDb(0);
  used.setServerList({"Beta/Acme"});
  EXPECT_EQ(Controls.RunOnThisServer(used), 1);
  used.setKessraVersionMask(1);
  EXPECT_EQ(Controls.RunOnThisServer(used), 0);
}

TEST_F(LoadTest, FiveHundredStatisticsAtMostAndOneMirrorPerGroupwareStatistic) {
  const std::string log = rootPath() + "/logs/hvstatg.log";
  std::filesystem::create_directories(rootPath() + "/logs");
  HVCLog file;
  file.SetLogFile(log);
  Controls.SetLog(file);
  setNumber("Test.A", 10);
  setNumber("Test.B", 4);
  // A difference ordered by its server statistic takes that statistic as its first operand.
  hvBPMStatDef diff = definition("Diff", HVBPM_DIFFERENCE, 1);
  diff.setOrdering(FIRST_IN_QUILLOSUBSTATS);
  diff.setHVSubStats({"Test.B"});
  diff.setQuilloSubStats({"Test.A"});
  Controls.CreateStat(session_, diff);
  ASSERT_NE(statistic("Diff"), nullptr);
  EXPECT_EQ(statistic("Diff")->GetSubStats(), (std::vector<std::string>{"Test.A", "Test.B"}));
  hvBPMStatDef sum = definition("Sum", HVBPM_SUMMATION, 2);
  sum.setQuilloSubStats({"Test.A"});
  Controls.CreateStat(session_, sum);
  // Both share one mirror of Test.A, which counts towards the limit.
  EXPECT_EQ(Controls.GetOrmalaCollList()->GetCount(), 1u);
  EXPECT_EQ(Controls.GetStatsTable()->size(), 3u);
  EXPECT_NE(Controls.FindColl("Test.A"), nullptr);

  for (std::uint32_t id = 3; Controls.GetStatsTable()->size() < 499; ++id)
    Controls.CreateStat(session_, definition("Many" + std::to_string(id), HVBPM_SUMMATION, id));
  Controls.CreateStat(session_, definition("Last", HVBPM_SUMMATION, 1000));
  EXPECT_NE(statistic("Last"), nullptr) << "the 500th";
  Controls.CreateStat(session_, definition("Refused", HVBPM_SUMMATION, 1001));
  EXPECT_EQ(statistic("Refused"), nullptr);
  EXPECT_EQ(Controls.GetStatsTable()->size(), 500u);
  // The refusal says that the mirrors count: here one of the 500.
  std::ifstream in(log);
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(text.find("Unable to activate statistic Refused."), std::string::npos) << text;
  EXPECT_NE(text.find("1 of the 500 active statistics mirror the server statistics that definitions name"),
            std::string::npos)
      << text;

  // Deleting a definition deletes its statistic and its collector; the mirror stays.
  Controls.DeleteStat(sum);
  EXPECT_EQ(statistic("Sum"), nullptr);
  EXPECT_EQ(Controls.FindColl("Sum"), nullptr);
  EXPECT_NE(Controls.FindColl("Test.A"), nullptr);
  CStatistic* none = nullptr;
  EXPECT_EQ(Controls.GetNoteTable()->Find(2, none), 0);
  // Now there is room again.
  Controls.CreateStat(session_, definition("Refused", HVBPM_SUMMATION, 1001));
  EXPECT_NE(statistic("Refused"), nullptr);
}

TEST_F(LoadTest, AWriteIntervalPastAYearIsRefusedBeforeItCountsInSeconds) {
  const std::string log = rootPath() + "/logs/hvstatg.log";
  std::filesystem::create_directories(rootPath() + "/logs");
  HVCLog file;
  file.SetLogFile(log);
  Controls.SetLog(file);
  std::vector<std::string> errors;
  ASSERT_EQ(Controls.GetPMStatDb()->setdbWriteInterval(5, errors), 0);
  ASSERT_EQ(Controls.LoadColls(session_, true), 1);
  ASSERT_EQ(Controls.GetRptInt(), 300);
  // Its seconds do not fit 32 bits; the store takes it, a multiple of the update interval.
  ASSERT_EQ(Controls.GetPMStatDb()->setdbWriteInterval(35791395, errors), 0);
  EXPECT_EQ(Controls.LoadColls(session_, false), 0);
  EXPECT_EQ(Controls.GetRptInt(), 300) << "the interval in force stays";
  std::ifstream in(log);
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(text.find("database write interval 35791395 is not between 1 and 525600 minutes"),
            std::string::npos)
      << text;
}

TEST_F(LoadTest, ModuleQualifiersNameProgramsAndAddInTasksGetTheirLetter) {
  hvBPMStatDef d = definition("Opens", HVBPM_SERVER_EVENT_COUNT, 7);
  d.setAPISubStat(17);
  d.setAddinQuals({"hvagent", "<qrouter>", "<open", "close>"});
  Controls.CreateStat(session_, d);
  CCollector* c = Controls.FindColl("Opens");
  ASSERT_NE(c, nullptr);
  ASSERT_NE(c->GetQualifiers(), nullptr);
  // The container lists the last first.
  EXPECT_EQ(c->GetQualifiers()->Qual2Str("Module"), "nclose>\x1An<open\x1Aqrouter\x1Anhvagent");
  // Its hook id's table list holds it.
  EXPECT_EQ(Controls.GetCollTable()->GetList(63)->Find("Opens"), c);
  // A reference without a hook id, an add-in performance statistic and an unknown type make nothing.
  hvBPMStatDef unknownRef = definition("NoHook", HVBPM_SERVER_EVENT_COUNT, 8);
  unknownRef.setAPISubStat(50);
  Controls.CreateStat(session_, unknownRef);
  Controls.CreateStat(session_, definition("Addin", HVBPM_ADDIN_PERFORMANCE, 9));
  Controls.CreateStat(session_, definition("Bad", HVBPM_TYPE_14, 10));
  EXPECT_EQ(Controls.GetStatsTable()->size(), 1u);
}

TEST_F(LoadTest, TheTablesPointAndNeverDelete) {
  CStatisticsTable names;
  CStatOrmalaStat a(CHookIDArray(), "a", {}), upper(CHookIDArray(), "A", {});
  names["a"] = &a;
  names["A"] = &upper;
  EXPECT_EQ(names.size(), 2u) << "letter case makes two names";
  names["a"] = &upper;
  EXPECT_EQ(names["a"], &upper);
  CStatisticsNoteTable notes;
  CStatistic* out = &a;
  EXPECT_EQ(notes.Find(5, out), 0);
  EXPECT_EQ(out, &a) << "absent leaves the out parameter";
  notes.Erase(5);
  notes.Set(5, &a);
  notes.Set(5, &upper);
  EXPECT_EQ(notes.Find(5, out), 1);
  EXPECT_EQ(out, &upper);
  EXPECT_EQ(names.Lock(), 0u);
  names.Unlock();
}

TEST(ShouldRun, BoundariesOfLocalWallClockTimeOncePerBoundary) {
  hvtest::ScopedTimeZone zone("Europe/Berlin");
  auto at = [](int month, int day, int hour, int minute, int second) {
    std::tm t{};
    t.tm_year = 2026 - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    t.tm_isdst = -1;
    return static_cast<std::int64_t>(std::mktime(&t));
  };
  struct Step {
    long interval;
    std::int64_t now;
    std::int64_t lastBefore;  // -1: the last value of the step before
    int due;
    std::int64_t lastAfter;
  };
  const std::int64_t winter = at(1, 15, 10, 0, 0);
  const Step steps[] = {
      {0, at(1, 15, 10, 5, 0), 123, 0, 123},
      {300, at(1, 15, 10, 2, 30), 0, 0, winter},
      {300, at(1, 15, 10, 4, 59), -1, 0, winter},
      {300, at(1, 15, 10, 5, 0), -1, 1, at(1, 15, 10, 5, 0)},
      {300, at(1, 15, 10, 5, 0), -1, 0, at(1, 15, 10, 5, 0)},  // the loop passes a boundary many times
      {300, at(1, 15, 10, 7, 0), -1, 0, at(1, 15, 10, 5, 0)},
      {300, at(1, 15, 10, 12, 0), -1, 1, at(1, 15, 10, 10, 0)},
      // Summer time: full local hours, not full UTC hours.
      {3600, at(7, 1, 11, 0, 0), 0, 1, at(7, 1, 11, 0, 0)},
      {3600, at(7, 1, 11, 30, 0), -1, 0, at(7, 1, 11, 0, 0)},
      {3600, at(7, 1, 12, 20, 0), -1, 1, at(7, 1, 12, 0, 0)},
      {3600, at(1, 15, 11, 0, 0), 0, 1, at(1, 15, 11, 0, 0)},
  };
  std::int64_t last = 0;
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE(i);
    const Step& s = steps[i];
    if (s.lastBefore != -1) last = s.lastBefore;
    EXPECT_EQ(ShouldRun(s.interval, s.now, &last), s.due);
    EXPECT_EQ(last, s.lastAfter);
  }
}

}  // namespace
