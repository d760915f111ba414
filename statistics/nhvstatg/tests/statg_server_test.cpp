// The statistics task nhvStatG under a real server that loads the API monitor's extension: loaded by the
// server, it turns the definitions of the statistic-definition database into published statistics and
// samples on aligned boundaries, follows changed, deleted, new, duplicate and cyclic definitions, refuses a
// second instance, ends after eleven failed reloads and quits when told. Every process of the test runs a
// hundred times fast on one shared time line, so the five-minute report cycle takes three real seconds.
// Under ctest each case is its own process with its own server, so each case shows several things of one.
#include <gtest/gtest.h>
#include <hvnrt/hvBPMStatDef.h>
#include <hvnrt/hvLog.h>
#include <hvnrt/hvpmstat.h>
#include <quillo/nquillo.h>
#include <quillo/ocppq801.h>
#include <quillo/qadmin.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "hvstatg/collector.h"
#include "os/clock.h"
#include "os/env.h"
#include "os/testing.h"
#include "statg_fixture.h"
#include "testing/fixture.h"
#include "testing/hive.h"
#include "testing/quillo.h"
#include "testing/servers.h"
#include "testing/statistics.h"

namespace {
constexpr const char* kAlpha = "CN=Alpha/O=Test";
constexpr const char* kBeta = "CN=Beta/O=Test";
const std::string kHalvern = "Software\\Tarnwell\\Halvern\\";

const bool kFastClock = hvtest::startFastClock("100");

using statgtest::definitionsDesign;

class StatGServer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(kFastClock);
    root_ = std::make_unique<os::testing::TempRoot>();
    const std::string root = root_->path();
    logs_ = root + "/logs";
    stall_ = root + "/stall";
    // The record thread's stop seam: while this file exists the thread ignores a stop request.
    os::env::set("HVSTATG_SPOOL_STALL_FILE", stall_);
    hvtest::writeStatisticsSettings(root);
    const std::string gen = kHalvern + "Performance Manager\\Stat Generator";
    ASSERT_TRUE(hvtest::writeHiveNumber(gen, "CheckForNewStats", 60));
    ASSERT_TRUE(hvtest::writeHiveText(gen, "LogLevel", "3"));
    // Network waits follow the time factor: two real seconds for a call; five for the tasks to stop.
    ini_ = hvtest::makeServer(root, kAlpha,
                              {{"EXTMGR_ADDINS", "nhvapimn"},
                               {"NetTimeout", "200000"},
                               {"ServerShutdownWait", "500"},
                               {"TaskIdleYield", "5"}});
    betaIni_ = hvtest::makeServer(root, kBeta, {{"EXTMGR_ADDINS", "othermn"}});
    data_ = std::filesystem::path(ini_).parent_path().string() + "/data";
    ASSERT_TRUE(hvtest::writeHiveText(kHalvern + "Brevant\\Quillo", "Data Directory", data_));
    std::filesystem::create_directories(data_ + "/apimn");
    std::filesystem::create_directories(data_ + "/halvern");
    namespace qa = quillo::admin;
    ASSERT_EQ(qa::CreateDatabase(data_ + "/apimn/work.qsf", "Work", "names"), 0u);
    ASSERT_EQ(qa::CreateDatabase(data_ + "/halvern/hvstats.qsf", "HV Statistics",
                                 hvtest::sourceFile("setup/designs/hvstats.json")),
              0u);
    ASSERT_EQ(
        qa::CreateDatabase(data_ + "/halvern/hvpmstat.qsf", "HV Statistic Definitions", definitionsDesign()),
        0u);
    ASSERT_EQ(qa::WriteDocument(data_ + "/halvern/hvpmstat.qsf", "API Counter Definition",
                                {{"APICntDesc", qa::ItemValue::text("Database Open")},
                                 {"APICntRef", qa::ItemValue::numberRange({17})}}),
              0u);
    server_ = std::make_unique<hvtest::Server>(root, kAlpha, ini_);
    ASSERT_TRUE(server_->start());
    os::env::set("QUILLO_NO_EXTENSIONS", "1");
    session_ = std::make_unique<OQQuilloSession>();
    ASSERT_EQ(session_->Initialize(801, 0, nullptr, 1, ini_.c_str()), 0u);
    os::env::unset("QUILLO_NO_EXTENSIONS");
  }
  static void TearDownTestSuite() {
    store_.reset();
    if (session_) session_->Term();
    session_.reset();
    server_.reset();
    root_.reset();
  }
  void SetUp() override { ASSERT_TRUE(server_ && server_->running()); }
  void TearDown() override {
    // Every case leaves the server without the task.
    if (running()) quit();
  }

  static CHvpmstat& store() {
    if (!store_) store_ = std::make_unique<CHvpmstat>(*session_);
    return *store_;
  }
  static std::string console(const std::string& command) {
    QSTATUS st = 1;
    std::string reply = server_->console(command, &st);
    EXPECT_EQ(st, 0u) << command;
    return reply;
  }
  static std::string taskLog() {
    std::ifstream in(logs_ + "/hvstatg.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // How often the text stands in the task log.
  static int logCount(const std::string& text) {
    const std::string log = taskLog();
    int n = 0;
    for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  }
  static bool logShows(const std::string& text, int times = 1) {
    return hvtest::waitFor([&] { return logCount(text) >= times; });
  }
  static bool running() { return console("show tasks").find("HV Perf Mgr 28.01") != std::string::npos; }
  static void load() {
    const int started = logCount("Initialization Complete");
    EXPECT_NE(console("load HVSTATG").find("loaded"), std::string::npos);
    ASSERT_TRUE(logShows("Initialization Complete", started + 1)) << taskLog();
    ASSERT_TRUE(server_->waitForTask("HV Perf Mgr 28.01"));
  }
  static void quit() {
    const int ended = logCount("shutdown complete.");
    EXPECT_NE(console("tell HVSTATG quit").find("Told"), std::string::npos);
    EXPECT_TRUE(logShows("shutdown complete.", ended + 1)) << taskLog();
    EXPECT_TRUE(hvtest::waitFor([] { return !running(); }));
  }
  // A published statistic of "hvStats" as a number; nullopt while it is not there.
  static std::optional<double> published(const std::string& name) {
    return hvtest::statNumber("hvStats", name);
  }
  static bool publishes(const std::string& name, const std::function<bool(double)>& what) {
    return hvtest::waitFor([&] {
      auto v = published(name);
      return v && what(*v);
    });
  }
  // The samples: per "User Statistics" document its stamp and its (statistic, value) pairs.
  struct SampleDoc {
    OQDatetime stamp;
    std::vector<std::pair<std::string, std::string>> values;
  };
  static void setWriteIntervalItem(double minutes) {
    OQDatabase db;
    ASSERT_EQ(session_->GetDatabase(db, "halvern/hvpmstat.qsf", ""), 0u);
    ASSERT_EQ(db.Open(), 0u);
    OQNoteArray found;
    ASSERT_EQ(db.Search("SELECT Form = \"GlobalStatParams\"", found), 0u);
    ASSERT_EQ(found.GetCount(), 1u);
    OQDocument doc;
    ASSERT_EQ(db.GetDocument(found[0].GetNoteID(), doc), 0u);
    ASSERT_EQ(doc.Open(), 0u);
    ASSERT_EQ(doc.CreateItem(OQString("DBWriteInterval"), OQNumbers(minutes), 4, 0x20000), 0u);
    ASSERT_EQ(doc.Save(0), 0u);
  }
  static std::vector<SampleDoc> samples() {
    std::vector<SampleDoc> out;
    OQDatabase db;
    EXPECT_EQ(session_->GetDatabase(db, "halvern/hvstats.qsf", ""), 0u);
    EXPECT_EQ(db.Open(), 0u);
    OQNoteArray notes;
    const OQSTATUS found = db.Search("SELECT Form = \"User Statistics\"", notes);
    EXPECT_TRUE(found == 0 || found == OQ_WARN_NO_MATCH) << found;
    for (DWORD i = 0; i < notes.GetCount(); ++i) {
      OQDocument doc;
      EXPECT_EQ(db.GetDocument(notes[i].GetNoteID(), doc), 0u);
      EXPECT_EQ(doc.Open(), 0u);
      SampleDoc s;
      doc.GetItemDatetime("STATS.Time.Current", s.stamp);
      OQItemArray items;
      doc.GetItems(0xFFFFFFFFu, items);
      for (DWORD k = 0; k < items.GetCount(); ++k) {
        if (items[k].GetType() != QTYPE_TEXT_LIST) continue;
        OQText t;
        items[k].GetValue(t);
        if (t.GetCount() != 2) continue;
        OQString name, value;
        t.GetEntry(0, name);
        t.GetEntry(1, value);
        s.values.emplace_back(name.str(), value.str());
      }
      out.push_back(s);
    }
    return out;
  }
  static std::vector<std::string> samplesOf(const std::string& statistic) {
    std::vector<std::string> values;
    for (const SampleDoc& d : samples())
      for (const auto& [name, value] : d.values)
        if (name == statistic) values.push_back(value);
    return values;
  }

  static hvBPMStatDef definition(const std::string& name, HVBPM_STAT_TYPE type) {
    return statgtest::definition(name, type);
  }
  static void add(const hvBPMStatDef& d) {
    std::vector<std::string> errors;
    ASSERT_EQ(store().addStatDef(d, errors, 0), 0) << (errors.empty() ? "" : errors.front());
  }
  static hvBPMStatDef stored(const std::string& name) {
    hvBPMStatDef d;
    std::vector<std::string> errors;
    EXPECT_EQ(store().getStatDef(name, d, errors), 0) << name;
    return d;
  }
  static void remove(const std::string& name) {
    std::vector<std::string> errors;
    ASSERT_EQ(store().removeStatDef(stored(name).getNoteID(), errors, 0), 0) << name;
  }
  static int runOnAlpha(const std::vector<std::string>& args) {
    std::vector<std::string> all = {"=" + ini_};
    all.insert(all.end(), args.begin(), args.end());
    return hvtest::runProgram(root_->path(), "qlquillo", all);
  }

  // A definition document written as people write them, with qadmin.
  static void writeWithQadmin(const std::vector<std::string>& items) {
    std::vector<std::string> args = {"=" + ini_, "document", data_ + "/halvern/hvpmstat.qsf", "StatDef"};
    args.insert(args.end(), items.begin(), items.end());
    ASSERT_EQ(hvtest::runProgram(root_->path(), "qadmin", args), 0);
  }
  // Seconds of the shared fast clock since the last boundary of `seconds` in local time, as the collectors
  // align their publications.
  static std::int64_t sinceBoundary(std::int64_t seconds) {
    const std::time_t now = static_cast<std::time_t>(os::clock::now().seconds);
    std::tm local{};
    localtime_r(&now, &local);
    return (now + local.tm_gmtoff) % seconds;
  }
  // Waits until the statistic's value differs from `before`; the fast clock's seconds since the boundary of
  // its interval then, or -1 when it never does within `minutes` and one more of the fast clock.
  static std::int64_t changedAt(const std::string& name, double before, int minutes) {
    const std::int64_t until = os::clock::now().seconds + 60 * (minutes + 1);
    while (os::clock::now().seconds < until) {
      auto v = published(name);
      if (v && *v != before) return sinceBoundary(60 * minutes);
      os::clock::sleepMs(5);
    }
    return -1;
  }

  static std::unique_ptr<os::testing::TempRoot> root_;
  static std::unique_ptr<hvtest::Server> server_;
  static std::unique_ptr<OQQuilloSession> session_;
  static std::unique_ptr<CHvpmstat> store_;
  static std::string ini_, betaIni_, data_, logs_, stall_;
};
std::unique_ptr<os::testing::TempRoot> StatGServer::root_;
std::unique_ptr<hvtest::Server> StatGServer::server_;
std::unique_ptr<OQQuilloSession> StatGServer::session_;
std::unique_ptr<CHvpmstat> StatGServer::store_;
std::string StatGServer::ini_, StatGServer::betaIni_, StatGServer::data_, StatGServer::logs_,
    StatGServer::stall_;

TEST_F(StatGServer, TheTaskPublishesAndStoresItsStatisticsOnBoundariesAndFollowsTheirDefinitions) {
  console("set statistic Test.Base number 40");
  hvBPMStatDef opens = definition("Work.Opens", HVBPM_SERVER_EVENT_COUNT);
  opens.setAPISubStatStr("Database Open");
  opens.setAPISubStat(17);
  opens.setDbQuals({"apimn/work.qsf"});
  opens.setAddinQuals({"<qlquillo>"});
  add(opens);
  hvBPMStatDef sum = definition("Base.Plus.Opens", HVBPM_SUMMATION);
  sum.setHVSubStats({"Work.Opens"});
  sum.setQuilloSubStats({"Test.Base"});
  add(sum);
  // The task's own process id, its program named by its add-in task name.
  hvBPMStatDef pid = definition("Task.Pid", HVBPM_NT_COUNTER);
  pid.setCtrObjName("Process");
  pid.setCtrInstName("hvStatG");
  pid.setCtrCtrName("ID Process");
  add(pid);

  // The log holds the earlier cases' runs too, and a stuck thread's run never tells its end.
  const int begun = logCount("Thread mainProcess has begun."),
            ended = logCount("Thread mainProcess has ended.");
  load();
  // The task's line shows before its first status text.
  EXPECT_TRUE(hvtest::waitFor([] { return console("show tasks").find("Idle") != std::string::npos; }));
  ASSERT_EQ(runOnAlpha({"open", "apimn/work.qsf"}), 0);
  ASSERT_EQ(runOnAlpha({"open", "apimn/work.qsf"}), 0);
  // Every record lands in one interval: the samples of the report cycles add up to the two opens.
  auto total = [](const std::vector<std::string>& values) {
    double total = 0;
    for (const std::string& v : values) total += std::stod(v);
    return total;
  };
  EXPECT_TRUE(publishes("Work.Opens", [](double v) { return v >= 1; })) << taskLog();
  EXPECT_TRUE(hvtest::waitFor([&] { return total(samplesOf("Work.Opens")) == 2; }, 60000)) << taskLog();
  // The sum follows its server statistic.
  EXPECT_TRUE(publishes("Base.Plus.Opens", [](double v) { return v >= 40; })) << taskLog();
  console("set statistic Test.Base number 50");
  EXPECT_TRUE(publishes("Base.Plus.Opens", [](double v) { return v == 50; })) << taskLog();
  EXPECT_TRUE(publishes("Task.Pid", [](double v) { return v > 1; }));

  // The report cycle writes samples stamped with its boundary, a multiple of five minutes of local time.
  ASSERT_FALSE(samplesOf("Base.Plus.Opens").empty());
  for (const SampleDoc& d : samples()) {
    EXPECT_EQ(d.stamp.GetMinute() % 5, 0);
    EXPECT_EQ(d.stamp.GetSecond(), 0);
  }
  EXPECT_NE(taskLog().find("Attempting to write statistics to database."), std::string::npos);

  // A changed definition gets a fresh statistic; a deleted one stops publishing.
  hvBPMStatDef changed = stored("Work.Opens");
  changed.setDbQuals({"apimn/none.qsf"});
  std::vector<std::string> errors;
  ASSERT_EQ(store().updateStatDef(changed, errors, 0), 0);
  ASSERT_TRUE(logShows("Modified statistic definitions in hvpmstat.qsf being updated.")) << taskLog();
  EXPECT_TRUE(publishes("Work.Opens", [](double v) { return v == 0; })) << "the new statistic counts afresh";
  remove("Task.Pid");
  EXPECT_TRUE(hvtest::waitFor([] { return !published("Task.Pid"); })) << taskLog();

  // A new one runs; two that need each other are refused, with one message while they stay so.
  hvBPMStatDef later = definition("Later.Sum", HVBPM_SUMMATION);
  later.setQuilloSubStats({"Test.Base"});
  add(later);
  EXPECT_TRUE(publishes("Later.Sum", [](double v) { return v == 50; })) << taskLog();
  hvBPMStatDef ring1 = definition("Ring.One", HVBPM_SUMMATION);
  ring1.setHVSubStats({"Ring.Two"});
  hvBPMStatDef ring2 = definition("Ring.Two", HVBPM_SUMMATION);
  ring2.setHVSubStats({"Ring.One"});
  add(ring1);
  add(ring2);
  const std::string cycle =
      "Error: Unable to enable statistic Ring.One because its dependencies form a cycle.";
  EXPECT_TRUE(logShows(cycle)) << taskLog();
  const int reloads = logCount("RunOnThisServer: Statistic Later.Sum");
  EXPECT_TRUE(logShows("RunOnThisServer: Statistic Later.Sum", reloads + 2));
  EXPECT_EQ(logCount(cycle), 1);
  EXPECT_FALSE(published("Ring.One").has_value());

  // A document edited to take the name another definition holds is refused; the holder publishes on.
  const QNOTEID laterId = stored("Later.Sum").getNoteID();
  hvtest::withDb(data_ + "/halvern/hvpmstat.qsf", [&](QDBHANDLE h) {
    QNOTEHANDLE n = 0;
    ASSERT_EQ(QSFNoteOpen(h, laterId, 0, &n), 0);
    QSFItemSetText(n, "Name", "Work.Opens", 10);
    EXPECT_EQ(QSFNoteUpdate(n, 0), 0);
    QSFnoteClose(n);
  });
  EXPECT_TRUE(
      logShows("Error: Unable to enable statistic Work.Opens because another statistic uses the same name."))
      << taskLog();
  EXPECT_TRUE(hvtest::waitFor([] { return !published("Later.Sum"); })) << taskLog();
  EXPECT_TRUE(published("Work.Opens").has_value());
  // The store ordered the whole set again: the cycle that lasts is not told twice.
  EXPECT_EQ(logCount(cycle), 1) << taskLog();
  quit();
  EXPECT_FALSE(published("Work.Opens").has_value()) << "a stopped task leaves no statistics behind";
  EXPECT_EQ(logCount("Thread mainProcess has ended.") - ended,
            logCount("Thread mainProcess has begun.") - begun);
  EXPECT_EQ(logCount("Thread mainProcess has begun.") - begun, 1);
}

TEST_F(StatGServer, OddPublishIntervalsAreRefusedAndTheSoundOnesPublishOnTheirBoundaries) {
  console("set statistic Odd.Base number 10");
  // The negative one first: it used to turn the wake-up interval negative for every statistic.
  const struct {
    const char* name;
    const char* minutes;
    bool sound;
  } cases[] = {
      {"Odd.Minus", "-5", false}, {"Odd.One", "1", true},           {"Odd.Five", "5", true},
      {"Odd.Zero", "0", false},   {"Odd.Wraps", "35791395", false}, {"Odd.Huge", "1e12", false},
  };
  for (const auto& c : cases)
    writeWithQadmin({std::string("Name=") + c.name, "Type=Summation", "QuilloSubstats[]=Odd.Base",
                     std::string("PublishInterval#[]=") + c.minutes, "WriteToDB=FALSE", "WriteToLS=TRUE"});
  load();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.sound) {
      EXPECT_TRUE(publishes(c.name, [](double v) { return v == 10; })) << taskLog();
    } else {
      EXPECT_TRUE(logShows(std::string("Error: Unable to enable statistic \"") + c.name +
                           "\" because it has an invalid publication interval."))
          << taskLog();
      EXPECT_FALSE(published(c.name).has_value());
    }
  }
  // The wake-up interval divides every sound interval and is never negative.
  EXPECT_TRUE(logShows("Statistics wakeup check interval was changed from 300 to 60 seconds.")) << taskLog();
  EXPECT_EQ(logCount("wakeup check interval was changed from 300 to -"), 0) << taskLog();
  EXPECT_EQ(logCount("uses the defaults of"), 0) << "number lists are what the reader takes";

  // Each sound statistic takes a new value on a boundary of its own interval (the observation lags a little
  // on a loaded machine), within one interval.
  console("set statistic Odd.Base number 20");
  const std::int64_t five = changedAt("Odd.Five", 10, 5);
  EXPECT_GE(five, 0) << "Odd.Five kept its value for more than one interval";
  EXPECT_LT(five, 150) << "Odd.Five changed " << five << " s after its five-minute boundary";
  EXPECT_GE(changedAt("Odd.One", 10, 1), 0) << "Odd.One kept its value for more than one interval";
  EXPECT_TRUE(running()) << "the task runs on";
  quit();
}

TEST_F(StatGServer, DefinitionsWrittenWithQadminNumberListsCountAndOneNumberItemsAreWarnedOf) {
  writeWithQadmin({"Name=Listed.Opens", "Type=Server Event Count", "APISubStat=Database Open",
                   "DatabaseQualifiers[]=apimn/work.qsf", "PublishInterval#[]=1", "WriteToDB=TRUE",
                   "WriteToLS=TRUE"});
  writeWithQadmin({"Name=Single.Opens", "Type=Server Event Count", "APISubStat=Database Open",
                   "DatabaseQualifiers[]=apimn/work.qsf", "PublishInterval#=1", "CountThreshold#=3",
                   "WriteToDB=TRUE", "WriteToLS=TRUE"});
  // A counter that no API Counter Definition document gives a number (as one written with "#=" would not).
  writeWithQadmin({"Name=Nameless.Opens", "Type=Server Event Count", "APISubStat=Note Opened Twice",
                   "PublishInterval#[]=1", "WriteToDB=TRUE", "WriteToLS=TRUE"});
  load();
  ASSERT_TRUE(publishes("Listed.Opens", [](double v) { return v == 0; })) << taskLog();
  ASSERT_EQ(runOnAlpha({"open", "apimn/work.qsf"}), 0);
  ASSERT_EQ(runOnAlpha({"open", "apimn/work.qsf"}), 0);
  // Published on the next wake-up, every five minutes of the task's clock until its first look at the
  // intervals, every minute after it: not the hour that an unread interval would be.
  const std::int64_t until = os::clock::now().seconds + 6 * 60;
  bool counted = false;
  while (!counted && os::clock::now().seconds < until) {
    auto v = published("Listed.Opens");
    counted = v && *v >= 1;
    os::clock::sleepMs(5);
  }
  EXPECT_TRUE(counted) << taskLog();
  EXPECT_TRUE(
      logShows("Warning: statistic \"Single.Opens\" uses the defaults of CountThreshold, "
               "PublishInterval: a number item of a definition must be a number list."))
      << taskLog();
  // One warning per definition, not one per reload.
  const int reloads = logCount("RunOnThisServer: Statistic Single.Opens");
  EXPECT_TRUE(logShows("RunOnThisServer: Statistic Single.Opens", reloads + 2)) << taskLog();
  EXPECT_EQ(logCount("Warning: statistic \"Single.Opens\""), 1);
  EXPECT_EQ(
      logCount("Warning: statistic \"Nameless.Opens\" is not enabled: no API Counter Definition document "
               "gives the counter \"Note Opened Twice\" a number list as its APICntRef."),
      1)
      << taskLog();
  EXPECT_FALSE(published("Nameless.Opens").has_value());
  EXPECT_EQ(logCount("Warning: statistic \"Listed.Opens\""), 0);
  quit();
}

TEST_F(StatGServer, ASecondInstanceIsRefusedAndAServerWithoutTheExtensionLoadsNone) {
  load();
  EXPECT_NE(console("load HVSTATG").find("loaded"), std::string::npos);
  EXPECT_TRUE(logShows("Initialization Failed - Process already active.")) << taskLog();
  EXPECT_TRUE(running()) << "the first instance runs on";
  quit();

  // The program on a settings file that names another extension: 20001 and no statistics.
  const int before20001 = logCount("API event monitoring is not enabled.");
  // Started as a server starts its tasks, on Beta's settings file.
  os::env::set("Quillo_SubprocessConfigFileName", betaIni_);
  EXPECT_EQ(hvtest::runProgram(root_->path(), "nhvStatG", {}), 0);
  os::env::unset("Quillo_SubprocessConfigFileName");
  EXPECT_EQ(logCount("API event monitoring is not enabled.  To enable add NHVAPIMN to EXTMGR_ADDINS"),
            before20001 + 1)
      << taskLog();
}

TEST_F(StatGServer, ElevenFailedReloadsEndTheTaskAndAStuckRecordThreadEndsItWithCodeOne) {
  load();
  // A write interval of 0 (which the store refuses to write, so it goes into the document directly) fails
  // every reload; the eleventh failure in a row ends the task.
  std::vector<std::string> errors;
  setWriteIntervalItem(0);
  EXPECT_TRUE(logShows("Maximum error count reached. Terminating.")) << taskLog();
  EXPECT_GE(logCount("Failed in initialization database write interval is not a multiple"), 11);
  EXPECT_TRUE(hvtest::waitFor([] { return !running(); }));
  ASSERT_EQ(store().setdbWriteInterval(5, errors), 0);

  // A record thread that does not end within its wait: the task says so and ends with code 1.
  load();
  { std::ofstream(stall_) << "on"; }
  EXPECT_NE(console("tell HVSTATG quit").find("Told"), std::string::npos);
  EXPECT_TRUE(logShows("Error: Thread mainProcess did not exit. Aborting process.")) << taskLog();
  EXPECT_TRUE(hvtest::waitFor([] {
    for (const std::string& line : hvtest::serverLogTexts())
      if (line.find("ended, exit code 1") != std::string::npos) return true;
    return false;
  }));
  std::filesystem::remove(stall_);
  EXPECT_TRUE(hvtest::waitFor([] { return !running(); }));
}

}  // namespace
