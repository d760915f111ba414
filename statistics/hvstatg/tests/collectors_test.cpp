// The collector bases and the simple collectors on their own: the server statistics they read back, the
// due times they align on local time, the wake-up rule, publication, the process-wide sample stamp, the
// counts of API records and the means of a performance counter.
#include <gtest/gtest.h>
#include <hvnrt/hvpmstat.h>
#include <hvnrt/hvwritestats.h>
#include <hvnrt/qualifiers.h>
#include <hvrt/hvparam.h>
#include <hvrt/ntcountr.h>
#include <quillo/nquillo.h>
#include <time.h>

#include <clocale>
#include <filesystem>
#include <memory>

#include "hvstatg/collectors.h"
#include "hvstatg/statistic.h"
#include "os/clock.h"
#include "os/env.h"
#include "os/proc.h"
#include "testing/hive.h"
#include "testing/servers.h"
#include "testing/timezone.h"
#include "unit_fixture.h"

namespace {
using statstest::record;

class Collectors : public statstest::StatsUnitTest {
 protected:
  // A statistic and its collector of the factory's kind, filed in the collector list.
  CCollectorTimeEvent* make(int kind, const std::string& name, std::vector<std::string> subs,
                            unsigned interval = 300) {
    struct Kind : CStatisticTimeEvent {
      int kind;
      Kind(int k, const std::string& n, const std::vector<std::string>& s)
          : CStatisticTimeEvent(CHookIDArray(), n, s), kind(k) {}
      int GetCollectorKind() const override { return kind; }
    };
    stats_.push_back(std::make_unique<Kind>(kind, name, subs));
    auto* c = static_cast<CCollectorTimeEvent*>(
        stats_.back()->CreateCollector(session_, nullptr, name, 1, 1, static_cast<int>(interval)));
    EXPECT_NE(c, nullptr);
    Controls.GetCollList()->AddBack(c);
    return c;
  }
  // A mirror of a server statistic, at the head of the list as the application files them.
  CCollector* mirror(const std::string& name) {
    stats_.push_back(std::make_unique<CStatOrmalaStat>(CHookIDArray(), name, std::vector<std::string>{}));
    CCollector* c = stats_.back()->CreateCollector(session_, nullptr, name, 0, 0, 300);
    Controls.GetCollList()->AddFront(c);
    return c;
  }
  std::vector<std::unique_ptr<CStatistic>> stats_;
};

TEST(RoundDown, TruncatesToThreeDecimalsAndDropsWhatIsBelowATenThousandth) {
  const struct {
    double in, out;
  } cases[] = {{2.71828, 2.718}, {0.00005, 0.0}, {-3.2, 0.0}, {12.0, 12.0}, {0.0019, 0.001}};
  for (const auto& c : cases) EXPECT_NEAR(CCollector::RoundDown(c.in), c.out, 1e-9) << c.in;
}

TEST(StatNumber, TheSeparatorsOfTheSettingsAndNothingOfTheLocale) {
  const struct {
    const char* text;
    const char* thousands;
    const char* decimal;
    bool read;
    double value;
  } cases[] = {{"12,345", ",", ".", true, 12345},
               {"1.234", ".", ",", true, 1234},
               {"1.234,5", ".", ",", true, 1234.5},
               {"7,5", ".", ",", true, 7.5},
               {"1,234.5\x1F"
                "99",
                ",", ".", true, 1234.5},
               {"-3", ",", ".", true, -3},
               {"1.2346E+15", ",", ".", true, 1.2346e15},
               {"ABC", ",", ".", false, 0},
               {"", ",", ".", false, 0},
               {" 42", ",", ".", true, 42}};
  for (const auto& c : cases) {
    double v = 0;
    EXPECT_EQ(hvstatg_detail::statNumber(c.text, c.thousands, c.decimal, v), c.read) << c.text;
    if (c.read) {
      EXPECT_EQ(v, c.value) << c.text;
    }
  }
  // Every line of the name whatever its case, none of a longer name, none without its end.
  const std::string dump =
      "\x18"
      "A.B\x19"
      "1\x1A\x18"
      "a.b\x19"
      "2\x1A\x18"
      "A.BC\x19"
      "3\x1A\x18"
      "A.B\x19"
      "4";
  EXPECT_EQ(hvstatg_detail::statValues(dump, "a.B"),
            "1\x1F"
            "2");
}

TEST_F(Collectors, ServerStatisticsAreReadWhateverTheCaseAndTheLocale) {
  setText("Aaa.First", "41");  // the first statistic of the dump
  setText("Test.Grouped", "12,345");
  setText("Test.Decimal", "1,234.5");
  setText("Test.Word", "abc");
  setNumber("Test.Number", 2.5);
  std::string text;
  HVCLog log;
  ASSERT_EQ(CCollector::QueryServerStat("test.word", text, log), 1);
  EXPECT_EQ(text, "ABC") << "found without regard to case, given back in upper case";
  ASSERT_EQ(CCollector::QueryServerStat("Test.Nothing", text, log), 1);
  EXPECT_EQ(text, "");

  // A decimal-comma locale (where the machine has one) changes nothing: the platform's separators count.
  const char* comma = std::setlocale(LC_NUMERIC, "de_DE.UTF-8");
  const struct {
    const char* name;
    int result;
    double value;
  } cases[] = {{"AAA.FIRST", 1, 41.0},  {"Test.Grouped", 1, 12345.0}, {"Test.Decimal", 1, 1234.5},
               {"Test.Number", 1, 2.5}, {"Test.Nothing", 1, 0.0},     {"Test.Word", 0, -1.0}};
  for (const auto& c : cases) {
    double v = -1.0;
    EXPECT_EQ(CCollector::QueryServerStatNumber(c.name, v), c.result) << c.name;
    EXPECT_EQ(v, c.value) << c.name;
  }
  std::setlocale(LC_NUMERIC, "C");
  (void)comma;
}

TEST_F(Collectors, ATimedCollectorIsDueTwoSecondsBeforeTheNextLocalBoundary) {
  // Adelaide keeps daylight saving time in January: UTC+10:30, so its hour boundaries are not UTC's.
  hvtest::ScopedTimeZone zone("Australia/Adelaide");
  struct tm local {};
  local.tm_year = 2026 - 1900;
  local.tm_mon = 0;
  local.tm_mday = 5;
  local.tm_hour = 10;
  local.tm_min = 17;
  local.tm_sec = 30;
  local.tm_isdst = -1;
  const std::int64_t now = mktime(&local);
  ASSERT_EQ(local.tm_isdst, 1);
  os::clock::Fake clock({now, 0});
  const struct {
    unsigned interval;
    unsigned publish;
    std::int64_t due;
  } cases[] = {{300, 1, now + 148},           // 10:19:58
               {3600, 1, now + 3600 - 1052},  // 10:59:58 local, 00:29:58 UTC
               {3600, 0, now + 28},           // publication off: every minute
               {0, 1, now + 28}};             // no interval: every minute
  for (const auto& c : cases) {
    CCollectorTimeEvent* sum =
        make(5, "Aligned" + std::to_string(c.interval) + "_" + std::to_string(c.publish), {}, c.interval);
    sum->SetWriteLS(c.publish);
    sum->Start();
    EXPECT_EQ(sum->GetDueTime(), c.due) << c.interval << " " << c.publish;
    EXPECT_EQ(sum->IsActive(), 1);
  }
}

TEST_F(Collectors, AWakeupPastTheDueTimePublishesAndMovesOnByOneInterval) {
  setNumber("Test.A", 7);
  mirror("Test.A");
  CCollectorTimeEvent* plus = make(4, "Plus", {"Test.A"}, 300);
  Controls.Update();
  std::int64_t now = 1000;
  plus->Start();
  const std::int64_t due = plus->GetDueTime();
  setNumber("Test.A", 9);
  Controls.Update();
  now = due;
  Controls.Wakeup(&now);
  EXPECT_EQ(published("Plus"), "7") << "not past the due time yet";
  now = due + 1000;  // far behind: one interval per wake-up
  Controls.Wakeup(&now);
  EXPECT_EQ(published("Plus"), "9");
  EXPECT_EQ(plus->GetDueTime(), due + 300);
  Controls.Wakeup(&now);
  EXPECT_EQ(plus->GetDueTime(), due + 600);
  // Publication off: nothing goes out, and the statistic goes with the collector.
  plus->SetWriteLS(0);
  setNumber("Test.A", 11);
  Controls.Update();
  EXPECT_EQ(plus->Publish(), 0);
  EXPECT_EQ(published("Plus"), "9");
  stats_.clear();
  EXPECT_EQ(published("Plus"), "");
}

TEST(SampleStamp, NeverGoesBackAndMovesOnBySecondAtEvery302ndWrite) {
  hvstatg_detail::resetSampleStamp();
  const TIMEDATE later{5000, 739000}, earlier{4000, 739000};
  EXPECT_EQ(hvstatg_detail::nextSampleStamp(later).lo, 5000u);
  EXPECT_EQ(hvstatg_detail::nextSampleStamp(later).lo, 5000u);
  const TIMEDATE kept = hvstatg_detail::nextSampleStamp(earlier);
  EXPECT_EQ(kept.lo, 5000u);
  EXPECT_EQ(kept.hi, 739000u);
  for (int i = 4; i <= 301; ++i) ASSERT_EQ(hvstatg_detail::nextSampleStamp(later).lo, 5000u) << i;
  EXPECT_EQ(hvstatg_detail::nextSampleStamp(later).lo, 5100u) << "the 302nd write";
  EXPECT_EQ(hvstatg_detail::nextSampleStamp(later).lo, 5100u);

  // Just before midnight the second carries into the next day.
  hvstatg_detail::resetSampleStamp();
  const TIMEDATE lastSecond{8639950, 0x80000000u | 739000};
  for (int i = 1; i <= 301; ++i) hvstatg_detail::nextSampleStamp(lastSecond);
  const TIMEDATE next = hvstatg_detail::nextSampleStamp(lastSecond);
  EXPECT_EQ(next.lo, 50u);
  EXPECT_EQ(next.hi, 0x80000000u | 739001u) << "the day moves on, the zone bits stay";
}

TEST_F(Collectors, ACounterCountsTheRecordsOfItsHookThatPassItsQualifiers) {
  CHookIDArray ids;
  ids.Add(CHookID(63, HVHOOK_AFTER, 17));
  std::vector<std::string> paths{"apimn/work.qsf"}, modules{"qserver"}, users{"Pat*"};
  auto* qualifiers =
      new CQualifierContainer(&paths, &modules, &users, nullptr, nullptr, &hvstatg_detail::moduleLog());
  CStatCounter counter(ids, "Opens", {});
  auto* count =
      static_cast<CCollectorCount*>(counter.CreateCollector(session_, qualifiers, "Opens", 1, 1, 300));
  ASSERT_NE(count->GetEventCollector(), nullptr);
  // The inner collector is named after its own statistic.
  EXPECT_EQ(count->GetEventCollector()->GetKeyName(), "API Counter Stat" + qualifiers->Container2Str('|'));
  const struct {
    CSpoolRec rec;
    int counted;
  } cases[] = {{record(63, true), 1},
               {record(63, false), 0},  // the other side
               {record(5, true), 0},    // another event
               {record(63, true, "qlquillo"), 0},
               {record(63, true, "qserver", "apimn/other.qsf"), 0},
               {record(63, true, "qserver", "apimn/work.qsf", "Carol Clark/Test"), 0}};
  Controls.StartCollector(count);
  for (int round = 0; round < 5; ++round)
    for (const auto& c : cases) {
      CSpoolRec r = c.rec;
      const int interested = count->IsInterested(&r);
      EXPECT_EQ(interested, c.counted)
          << r.hookId << " " << r.afterCall << " " << r.module << " " << r.db.path;
      if (interested) count->ProcessSpoolEntry(&r);
    }
  EXPECT_EQ(count->Update(), 0);
  EXPECT_EQ(count->GetValue(), 5.0) << "the count the update moved in";
  EXPECT_EQ(count->GetDbTotal(), 5.0);
  EXPECT_EQ(count->GetPublishTotal(), 5.0);
  EXPECT_EQ(count->Update(), 0);
  EXPECT_EQ(count->GetValue(), 0.0);
  EXPECT_EQ(count->Publish(), 0);
  EXPECT_EQ(published("Opens"), "5");
  EXPECT_EQ(count->GetPublishTotal(), 0.0);
  EXPECT_EQ(counter.GetUseCount(), 1);
}

TEST_F(Collectors, QualifierAnswersFollowEachRecordsValuesPastTheRenumbering) {
  CHookIDArray ids;
  ids.Add(CHookID(63, HVHOOK_AFTER, 17));
  std::vector<std::string> paths{"data/keep*.qsf"}, users{"Pat*"};
  auto* qualifiers =
      new CQualifierContainer(&paths, nullptr, &users, nullptr, nullptr, &hvstatg_detail::moduleLog());
  CStatCounter counter(ids, "Kept", {});
  auto* count = counter.CreateCollector(session_, qualifiers, "Kept", 0, 0, 300);
  Controls.StartCollector(count);
  Controls.GetCollTable()->Add(63, count);
  // More distinct values than are numbered at once, dispatched twice: an answer kept under a number that
  // meanwhile stands for other values would show as a wrong count in the second round. A collector asked
  // outside a dispatch answers too, from nothing kept.
  constexpr int kValues = 3 * static_cast<int>(hvstatg_detail::RecordValues::kKept) / 2;
  for (int round = 0; round < 2; ++round)
    for (int i = 0; i < kValues; ++i) {
      const bool keep = i % 3 != 0, pat = i % 4 != 0;
      CSpoolRec r =
          record(63, true, "qserver", (keep ? "data/keep" : "data/drop") + std::to_string(i) + ".qsf",
                 pat ? "Pat Admin/Test" : "Carol Clark/Test");
      Controls.ProcessSpoolEntry(63, &r);
      count->Update();
      ASSERT_EQ(count->GetValue(), keep && pat ? 1 : 0) << round << " " << i;
      ASSERT_EQ(count->IsInterested(&r), keep && pat ? 1 : 0) << round << " " << i;
    }
}

// A stand-in for the task that a performance counter follows: a program of the build under the program
// name of an add-in task of its own, which no other test runs (two processes of one name share it).
class ProcessCounter : public Collectors {
 protected:
  void SetUp() override {
    Collectors::SetUp();
    if (HasFatalFailure()) return;
    // A copy, not a link: the process table names a program by the file it runs.
    const std::string program = rootPath() + "/" + kProgram;
    std::filesystem::copy_file(hvtest::binDir() + "/os_testprog", program);
    const char* lib = std::getenv("HALVERN_LIB");
    os::env::set("LD_LIBRARY_PATH", lib ? lib : hvtest::binDir() + "/../lib");
    ASSERT_EQ(os::proc::start({program, "sleep", "60000"}, os::proc::StartOptions{}, &child_), 0u);
    os::env::unset("LD_LIBRARY_PATH");
    // Until its program runs, the child bears its parent's name.
    ASSERT_TRUE(hvtest::waitFor([&] {
      NTCounterErrors errors{};
      double pid = 0;
      return GetCounterValue("Process", kProgram, "ID Process", &pid, &errors) == 0 &&
             pid == static_cast<double>(child_.pid());
    }));
    store_ = std::make_unique<CHvpmstat>(session_);
    std::int32_t interval = 0;
    std::vector<std::string> errors, tasks;
    ASSERT_EQ(store_->getInMemUpdateInterval(interval, errors), 0) << (errors.empty() ? "" : errors[0]);
    ASSERT_EQ(store_->getAddinTaskNames(tasks, errors), 0);
    tasks.push_back(kTask);
    ASSERT_EQ(store_->setAddinTaskNames(tasks, errors), 0) << (errors.empty() ? "" : errors[0]);
  }
  static constexpr const char* kTask = "hvstprobe";
  static constexpr const char* kProgram = "nhvstprobe";
  void TearDown() override {
    child_.terminate(9);
    child_.wait(10000);
    store_.reset();
    Collectors::TearDown();
  }
  os::proc::Process child_;
  std::unique_ptr<CHvpmstat> store_;
};

TEST_F(ProcessCounter, ThePerformanceCounterOfAnAddinTaskNamesItsProgram) {
  const struct {
    const char* object;
    const char* instance;
    const char* stored;
  } names[] = {{"Process", "hvagent", "nhvagent"},
               {"PROCESS", "HVAgent", "nHVAgent"},
               {"Process", "qrouter", "qrouter"},
               {"Memory", "hvagent", "hvagent"}};
  for (const auto& n : names) {
    CStatNTCounter s(CHookIDArray(), "Pid", {}, n.object, n.instance, "ID Process", store_.get());
    EXPECT_EQ(s.GetInstanceName(), n.stored) << n.object << " " << n.instance;
  }

  CStatNTCounter pid(CHookIDArray(), "Agent.Pid", {}, "Process", kTask, "ID Process", store_.get());
  auto* c = static_cast<CCollectorNTCounter*>(pid.CreateCollector(session_, nullptr, "Agent.Pid", 1, 1, 300));
  c->Start();  // its first sample, and a publication
  ASSERT_EQ(c->IsActive(), 1);
  const double expected = static_cast<double>(child_.pid());
  double shown = 0.0;
  ASSERT_EQ(CCollector::QueryServerStatNumber("hvStats.Agent.Pid", shown), 1);
  EXPECT_EQ(shown, expected);
  EXPECT_EQ(c->GetSamples(2), 0u) << "a publication starts a new mean";
  EXPECT_EQ(c->GetSamples(1), 1u);
  EXPECT_EQ(c->Update(), 0);
  EXPECT_EQ(c->GetValue(), expected);
  EXPECT_EQ(c->GetMean(1), expected);
  EXPECT_EQ(c->GetSamples(1), 2u);
  EXPECT_EQ(c->GetSamples(2), 1u);
}

TEST_F(ProcessCounter, ACounterWithoutDataYetFailsItsUpdateSilently) {
  CStatNTCounter cpu(CHookIDArray(), "Agent.Cpu", {}, "Process", kTask, "% Processor Time", store_.get());
  auto* c = static_cast<CCollectorNTCounter*>(cpu.CreateCollector(session_, nullptr, "Agent.Cpu", 1, 1, 300));
  const std::string log = rootPath() + "/logs/hvstatg.log";
  HVCLog file;
  file.SetLogFile(log);
  Controls.SetLog(file);
  // A rate counter has no value before its second sample: the start's read gives 509, which changes no
  // mean and writes nothing; the next read has its value.
  c->Start();
  EXPECT_EQ(c->IsActive(), 1);
  EXPECT_EQ(c->GetSamples(1), 0u);
  EXPECT_FALSE(std::filesystem::exists(log) && std::filesystem::file_size(log) > 0);
  EXPECT_EQ(c->Update(), 0);
  EXPECT_EQ(c->GetSamples(1), 1u);
}

class CountersOff : public Collectors {
 protected:
  void prepareRoot() override {
    ASSERT_TRUE(hvtest::writeHiveNumber("Software\\Tarnwell\\Halvern\\Performance Manager\\Stat Generator",
                                        "NT Counters Enabled", 0));
  }
};

TEST_F(CountersOff, WithTheSwitchOffACounterNeitherStartsNorPublishes) {
  ASSERT_FALSE(Controls.areNtCountersEnabled());
  CStatNTCounter pid(CHookIDArray(), "Off.Pid", {}, "Process", "hvagent", "ID Process", nullptr);
  auto* c = static_cast<CCollectorNTCounter*>(pid.CreateCollector(session_, nullptr, "Off.Pid", 1, 1, 300));
  c->Start();
  EXPECT_EQ(c->IsActive(), 0);
  EXPECT_EQ(c->GetDueTime(), CCollectorTimeEvent::kNever);
  EXPECT_EQ(c->Update(), 0);
  EXPECT_EQ(c->Publish(), 0);
  std::int64_t now = 4102444800;  // never due
  c->Wakeup(&now);
  EXPECT_EQ(published("Off.Pid"), "");
  EXPECT_EQ(c->GetSamples(2), 0u);
}
}  // namespace
