// Wildcard expansion: a tree of databases and files walked with and without its sub-directories, one state
// per match keyed by its absolute path, directories and links that are not evaluated, the start directory,
// the File reference moved once after a walk, the White Space exclusions, a Compound with a wildcard
// condition, and the Database kind's matches.
#include "evaluators/wildcard.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <set>

#include "agentrun_fixture.h"
#include "engine/triggercache.h"
#include "eval_fixture.h"
#include "evaluators/dbchecks.h"
#include "hvnrt/hvquillo.h"
#include "hvrt/hvparam.h"
#include "os/path.h"

namespace {
using agenttest::text;
namespace fs = std::filesystem;

// A plain database at a path below the data directory, with its directories, and n documents; their ids.
std::vector<QNOTEID> treeDb(const std::string& data, const std::string& path, int documents) {
  fs::create_directories(fs::path(data + "/" + path).parent_path());
  EXPECT_EQ(QSFDbCreate(path.c_str(), 0xFF01, 0), 0) << path;
  std::vector<QNOTEID> ids;
  for (int i = 0; i < documents; ++i)
    ids.push_back(agenttest::addDoc(path, {text("Subject", "doc " + std::to_string(i))}));
  return ids;
}

class Wildcard : public agenttest::EvaluatorTest {
 protected:
  void db(const std::string& path, int documents) { treeDb(data_, path, documents); }
  void file(const std::string& path, std::size_t bytes) {
    fs::create_directories(fs::path(data_ + "/" + path).parent_path());
    std::ofstream(data_ + "/" + path) << std::string(bytes, 'x');
  }
  trigger_info* docCount(const std::string& description, const char* directory, const char* pattern,
                         int subDirectories, int over) {
    trigger_info* t = make(DOCCOUNT_TRIGGER, description);
    os::text::copyTo(t->condition.docCount.Directory, directory);
    os::text::copyTo(t->condition.docCount.dbname, pattern);
    t->condition.docCount.SubDirectorySearch = static_cast<std::int16_t>(subDirectories);
    t->condition.docCount.condition = HV_COND_GREATER;
    t->condition.docCount.FieldValue = over;
    return t;
  }
  // Through the dispatch of the cycle, due all day.
  std::int16_t evaluate(trigger_info* t) {
    t->monitor.appliesToServer = 1;
    t->monitor.BeginTime = t->monitor.EndTime = TIMEDATE{QTIME_NO_TIME, 0};
    t->currentState = t->stateList;
    return EvaluateTrigger(t, 0, "hvserver.qsf", nullptr, 1, session_);
  }
  // The states of the matches (the primary one has no key): key -> true this cycle.
  static std::map<std::string, int> states(const trigger_info* t) {
    std::map<std::string, int> out;
    for (const trigState* s = t->stateList; s; s = s->next)
      if (s->uniqueId[0]) out[s->uniqueId] = s->trueThisCycle;
    return out;
  }
  std::string at(const std::string& relative) { return data_ + "/" + relative; }
};

TEST_F(Wildcard, ATreeOfDatabasesGivesOneStatePerMatch) {
  db("tree/a.qsf", 3);
  db("tree/b.qsf", 0);
  db("tree/sub/c.qsf", 5);
  db("tree/sub/deeper/d.qsf", 4);
  // A directory whose name matches is walked into, never evaluated itself.
  db("tree/box.qsf/e.qsf", 3);
  file("tree/notes.txt", 10);
  // A link back up the tree is not entered.
  fs::create_directory_symlink(at("tree"), at("tree/sub/loop"));
  const struct {
    int recursive;
    std::map<std::string, int> expected;
  } cases[] = {
      {0, {{at("tree/a.qsf"), 1}, {at("tree/b.qsf"), 0}}},
      {1,
       {{at("tree/a.qsf"), 1},
        {at("tree/b.qsf"), 0},
        {at("tree/box.qsf/e.qsf"), 1},
        {at("tree/sub/c.qsf"), 1},
        {at("tree/sub/deeper/d.qsf"), 1}}},
  };
  for (const auto& c : cases) {
    const std::string description = "tree " + std::to_string(c.recursive);
    trigger_info* t = docCount(description, "tree", "*.qsf", c.recursive, 2);
    evaluate(t);
    EXPECT_EQ(states(t), c.expected) << description;
    int trueOnes = 0;
    for (const auto& [key, isTrue] : c.expected) trueOnes += isTrue;
    EXPECT_EQ(fires(description), trueOnes) << description;
    // A second cycle finds the same matches and makes no new states.
    evaluate(t);
    EXPECT_EQ(states(t), c.expected) << description;
    EXPECT_EQ(fires(description), 2 * trueOnes) << description;
  }
}

TEST_F(Wildcard, MatchesAppearAndDisappearBetweenCycles) {
  db("tree/a.qsf", 3);
  db("tree/b.qsf", 1);
  trigger_info* t = docCount("moving", "tree", "*.qsf", 0, 2);
  evaluate(t);
  EXPECT_EQ(states(t), (std::map<std::string, int>{{at("tree/a.qsf"), 1}, {at("tree/b.qsf"), 0}}));
  EXPECT_EQ(fires("moving"), 1);

  // a goes, c comes, b grows: the new and the grown fire, the gone one keeps its state unevaluated.
  fs::remove(at("tree/a.qsf"));
  db("tree/c.qsf", 4);
  addDoc("tree/b.qsf", {text("Subject", "more")});
  addDoc("tree/b.qsf", {text("Subject", "more")});
  trigState* gone = FindTriggerStateInfo(at("tree/a.qsf").c_str(), t->stateList);
  ASSERT_NE(gone, nullptr);
  gone->trueThisCycle = 7;  // untouched when not evaluated
  evaluate(t);
  EXPECT_EQ(states(t), (std::map<std::string, int>{
                           {at("tree/a.qsf"), 7}, {at("tree/b.qsf"), 1}, {at("tree/c.qsf"), 1}}));
  EXPECT_EQ(fires("moving"), 3);
  EXPECT_FALSE(logHas(at("tree/a.qsf")));  // no failed open of the gone database
  EXPECT_STREQ(t->condition.docCount.fullPath, at("tree/c.qsf").c_str());
}

TEST_F(Wildcard, FilesBelowTheLogsDirectoryAndTheReferenceMovedOnce) {
  file("logs/a.log", 10);
  file("logs/b.log", 2000);
  file("logs/a/c.log", 3000);
  file("logs/a/d.txt", 5000);
  trigger_info* t = make(FILE_TRIGGER, "logs");
  FILE_TRIGGER_INFO& f = t->condition.file;
  os::text::copyTo(f.Directory, "logs");
  os::text::copyTo(f.FileName, "*.log");
  f.SubDirectorySearch = 1;
  f.WatchType = 1;
  f.condition = HV_COND_GREATER;
  os::text::copyTo(f.FieldValue, "1");
  os::text::copyTo(f.ValueUnits, "KB");
  f.ChangeFieldValue = 1;
  os::text::copyTo(f.fieldValueVariable, "LogLimit");
  evaluate(t);
  EXPECT_EQ(states(t), (std::map<std::string, int>{
                           {at("logs/a.log"), 0}, {at("logs/a/c.log"), 1}, {at("logs/b.log"), 1}}));
  EXPECT_EQ(fires("logs"), 2);
  // The last match walked is the sub-directory's: its path below Directory, and its own absolute path.
  EXPECT_STREQ(f.fullPath, "logs/a/c.log");
  EXPECT_EQ(std::string(f.filePath), at("logs/a/c.log"));
  // The reference moved once, to the value of the last true file (c.log: 3,000 bytes).
  EXPECT_STREQ(f.FieldValue, "2.9");
  char stored[256] = "";
  ASSERT_EQ(GetParamString("LogLimit", stored, "User"), 1);
  EXPECT_STREQ(stored, "2.9");
}

TEST_F(Wildcard, TheStartDirectory) {
  const struct {
    const char* directory;
    std::string expected;
  } cases[] = {
      {"tree", data_ + "/tree"},
      {"tree\\sub", data_ + "/tree/sub"},
      {"\\tree", data_ + "/tree"},
      {"", data_},
      {"/elsewhere/dbs", "/elsewhere/dbs"},
  };
  for (const auto& c : cases) EXPECT_EQ(WildcardStartDirectory(c.directory), c.expected) << c.directory;

  // A drive letter is not below the data directory.
  const std::string drive = os::path::toNative("X:\\dbs");
  ASSERT_EQ(drive.find(data_), std::string::npos);
  EXPECT_EQ(WildcardStartDirectory("X:\\dbs"), drive);
  fs::create_directories(drive);
  ASSERT_EQ(QSFDbCreate((drive + "/far.qsf").c_str(), 0xFF01, 0), 0);
  addDoc(drive + "/far.qsf", {text("Subject", "x")});
  db("dbs/near.qsf", 1);
  trigger_info* t = docCount("drive", "X:\\dbs", "*.qsf", 0, 0);
  evaluate(t);
  EXPECT_EQ(states(t), (std::map<std::string, int>{{drive + "/far.qsf", 1}}));

  // A directory that cannot be entered evaluates nothing and makes no state.
  trigger_info* none = docCount("none", "missing", "*.qsf", 1, 0);
  evaluate(none);
  EXPECT_TRUE(states(none).empty());
}

TEST_F(Wildcard, WhiteSpaceExclusionsAreWholeEntries) {
  updateAgentSettings([](AgentSettings& s) {
    s.databasesAlwaysOpen = "hvmail.qsf,mail.box,mailobj.qsf,busytime.qsf,names.qsf,log.qsf,mail/special.qsf";
  });
  databaseSlots().push_back(DatabaseSlot{});
  databaseSlots().back().name = "hvserver.qsf";
  const struct {
    const char* entry;
    const char* relative;
    bool excluded;
  } cases[] = {
      {"hvmail.qsf", "hvmail.qsf", true},
      {"HVMail.QSF", "HVMail.QSF", true},
      {"mail.qsf", "mail.qsf", false},
      {"mail.box", "mail.box", true},
      {"names.qsf", "names.qsf", true},
      {"special.qsf", "mail/special.qsf", true},
      {"special.qsf", "special.qsf", false},
      {"hvserver.qsf", "hvserver.qsf", true},
      {"HVSERVER.qsf", "sub/HVSERVER.qsf", true},
      {"server.qsf", "server.qsf", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsWhiteSpaceExcluded(c.entry, c.relative), c.excluded) << c.relative;
  databaseSlots().clear();
}

TEST_F(Wildcard, ACompoundWithAWildcardConditionFiresPerNameOnlyWhenTheOtherHolds) {
  db("tree/a.qsf", 3);
  db("tree/b.qsf", 0);
  db("tree/c.qsf", 4);
  std::uint32_t load = 80;
  ASSERT_EQ(hvStatUpdate("Probe", "Load", 1, 0, &load), 0);
  for (bool otherHolds : {true, false}) {
    const std::string description = std::string("compound ") + (otherHolds ? "both" : "one");
    trigger_info* t = make(COMPOUND_TRIGGER, description);
    t->condition.compound.conditionType1 = STATISTIC_TRIGGER;
    t->condition.compound.conditionType2 = DOCCOUNT_TRIGGER;
    STATISTIC_TRIGGER_INFO& s = t->condition.compound.condition1->statistic;
    os::text::copyTo(s.StatName, "Probe.Load");
    s.condition = HV_COND_GREATER;
    os::text::copyTo(s.StatValue, otherHolds ? "50" : "90");
    WHITESPACE_TRIGGER_INFO& d = t->condition.compound.condition2->docCount;
    os::text::copyTo(d.Directory, "tree");
    os::text::copyTo(d.dbname, "*.qsf");
    d.condition = HV_COND_GREATER;
    d.FieldValue = 2;
    evaluate(t);
    const int expect = otherHolds ? 1 : 0;
    EXPECT_EQ(states(t), (std::map<std::string, int>{
                             {at("tree/a.qsf"), expect}, {at("tree/b.qsf"), 0}, {at("tree/c.qsf"), expect}}))
        << description;
    EXPECT_EQ(fires(description), 2 * expect) << description;
    // Each name was evaluated all the same: the last one's count is in the Compound's record.
    EXPECT_EQ(d.result, 4) << description;
    EXPECT_STREQ(d.fullPath, at("tree/c.qsf").c_str());
  }
}

TEST_F(Wildcard, DatabaseMatchesSearchEachDatabaseAndFireInTheirScan) {
  db("tree/quiet.qsf", 0);
  addDoc("tree/quiet.qsf", {text("Subject", "all well")});
  db("tree/loud.qsf", 0);
  addDoc("tree/loud.qsf", {text("Subject", "disk alarm")});
  trigger_info* t = make(DATABASE_TRIGGER, "scan");
  DATABASE_TRIGGER_INFO& d = t->condition.database;
  os::text::copyTo(d.dbname, "*.qsf");
  os::text::copyTo(d.fieldname, "Subject");
  d.condition = HV_COND_CONTAINS;
  os::text::copyTo(d.FieldValue, "alarm");
  d.Scope = 0;
  EvalCall call{t, 0, "hvserver.qsf", nullptr, 1, &session_};
  ASSERT_NE(evaluatorTable().expandWildcard, nullptr);
  evaluatorTable().expandWildcard(call, "tree", d.dbname, 0);
  EXPECT_EQ(states(t), (std::map<std::string, int>{{at("tree/loud.qsf"), 1}, {at("tree/quiet.qsf"), 0}}));
  EXPECT_EQ(fires("scan"), 1);
  EXPECT_STREQ(t->slotDatabase, "hvserver.qsf");
}
}  // namespace

// Loaded trigger documents run by the cycle of their monitor thread: each match fires, escalates and clears
// on its own state, and a White Space walk takes on a bounded number of firing databases.
namespace {
using agenttest::list;
using agenttest::number;
using agenttest::waitFor;

std::mutex g_journalLock;
std::vector<std::string> g_journal;

// Which instance ran which message: the firing copy's state is the instance's.
std::uint16_t recordInstance(const ActionCall& call) {
  std::lock_guard<std::mutex> lock(g_journalLock);
  g_journal.push_back(os::path::baseName(call.trigger->currentState->uniqueId) + ":" +
                      agent().actionMessage.data());
  return 0;
}

QSTATUS halfFree(QDBHANDLE, std::uint64_t* allocated, std::uint64_t* freeBytes) {
  *allocated = *freeBytes = 1 << 20;
  return 0;
}

class WildcardCycle : public agenttest::AgentRunTest {
 protected:
  void SetUp() override {
    agenttest::AgentRunTest::SetUp();
    if (HasFatalFailure()) return;
    {
      std::lock_guard<std::mutex> lock(g_journalLock);
      g_journal.clear();
    }
    actionTable().run[NTLOG_COMMAND] = recordInstance;
    ntLogCommand("rec", "");
  }
  void TearDown() override {
    spaceUsageCall() = qcDbSpaceUsage64;
    agenttest::AgentRunTest::TearDown();
  }
  void db(const std::string& path, int documents) { ids_[path] = treeDb(data_, path, documents); }
  // Frequency 1: thread 1, one interval is 40 ms here.
  void trigger(const std::string& form, const std::vector<agenttest::Item>& condition) {
    auto items = triggerItems(form, "W", 1, "walked");
    append(items, {text("Directory", "tree"), text("dbname", "*.qsf"), number("MaxFires", 1),
                   list("SelectedIDs1", "rec"), text("Message1", "L1"), text("MessageFailure1", "F1"),
                   text("MessageSuccess1", "S1")});
    append(items, condition);
    addDoc(kMa, items);
  }
  void cycle() { RunCycleTriggers(1, session_); }
  bool idle() {
    return waitFor([&] { return threadCountNow() == 0 && agent().threads.running() == 0; });
  }
  std::multiset<std::string> journal() {
    std::lock_guard<std::mutex> lock(g_journalLock);
    return {g_journal.begin(), g_journal.end()};
  }
  std::map<std::string, std::vector<QNOTEID>> ids_;
};

TEST_F(WildcardCycle, EachMatchFiresAndClearsOnItsOwnState) {
  db("tree/a.qsf", 3);
  db("tree/b.qsf", 1);
  trigger("Document Count Trigger", {text("condition", ">"), number("FieldValue", 2)});
  load();
  cycle();
  ASSERT_TRUE(idle());
  // a fires; its thread's re-evaluation looks at a alone (still true: the failure message).
  EXPECT_EQ(journal(), (std::multiset<std::string>{"a.qsf:L1", "a.qsf:F1"}));

  // b grows and fires on its own; a still holds, and MaxFires keeps it quiet.
  for (int i = 0; i < 2; ++i) addDoc("tree/b.qsf", {text("Subject", "y")});
  cycle();
  ASSERT_TRUE(idle());
  EXPECT_EQ(journal(), (std::multiset<std::string>{"a.qsf:L1", "a.qsf:F1", "b.qsf:L1", "b.qsf:F1"}));

  // a drops below the limit: only a clears. A new database that holds fires in the same cycle.
  deleteDoc("tree/a.qsf", ids_["tree/a.qsf"][0]);
  deleteDoc("tree/a.qsf", ids_["tree/a.qsf"][1]);
  db("tree/c.qsf", 5);
  cycle();
  ASSERT_TRUE(idle());
  EXPECT_EQ(journal(), (std::multiset<std::string>{"a.qsf:L1", "a.qsf:F1", "b.qsf:L1", "b.qsf:F1", "a.qsf:S1",
                                                   "c.qsf:L1", "c.qsf:F1"}));
  trigger_info* t = row(1).at(0);
  EXPECT_EQ(FindTriggerStateInfo((data_ + "/tree/a.qsf").c_str(), t->stateList)->fires, 0);
  EXPECT_EQ(FindTriggerStateInfo((data_ + "/tree/b.qsf").c_str(), t->stateList)->fires, 1);
}

TEST_F(WildcardCycle, AWhiteSpaceWalkTakesOnAtMostMaxProgramsPlusOneFiringDatabases) {
  ASSERT_EQ(SetParamIntEx("Max Programs Per Cycle", 2, "HVAgent", HV_COMPONENT_MONITOR), 1);
  ASSERT_EQ(SetParamIntEx("Min Database Size to Compact", 0, "HVAgent", HV_COMPONENT_MONITOR), 1);
  spaceUsageCall() = halfFree;
  for (const char* name : {"a", "b", "c", "d", "hvmail", "mail"}) db(std::string("tree/") + name + ".qsf", 0);
  trigger("White Space Trigger", {text("condition", ">"), number("FieldValue", 10)});
  load();
  cycle();
  ASSERT_TRUE(idle());
  // Three databases fire; the always-open hvmail.qsf is skipped without counting; d and mail wait.
  EXPECT_EQ(journal(), (std::multiset<std::string>{"a.qsf:L1", "a.qsf:F1", "b.qsf:L1", "b.qsf:F1", "c.qsf:L1",
                                                   "c.qsf:F1"}));
  trigger_info* t = row(1).at(0);
  EXPECT_EQ(FindTriggerStateInfo((data_ + "/tree/d.qsf").c_str(), t->stateList), nullptr);
  // Once those have fired their MaxFires, they no longer count, and the others get their turn.
  cycle();
  ASSERT_TRUE(idle());
  EXPECT_EQ(journal().count("d.qsf:L1"), 1u);
  EXPECT_EQ(journal().count("mail.qsf:L1"), 1u);
  EXPECT_EQ(journal().count("hvmail.qsf:L1"), 0u);
  EXPECT_EQ(journal().count("a.qsf:L1"), 1u);
}
}  // namespace
