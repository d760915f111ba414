// Evaluation: the due check (days, window), the Application and User evaluators, the processing routines'
// required fields, kinds whose evaluators are not part of the agent, the fire decision and the cleared
// notification of the state maintenance.
#include "engine/evaluate.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "agentrun_fixture.h"
#include "evalutil.h"
#include "hvnrt/hvtrigstate.h"
#include "os/proc.h"
#include "os/text.h"

namespace {
using agenttest::eventLogTexts;
using agenttest::list;
using agenttest::number;
using agenttest::text;

// The spellings are those the trigger form stores: "Tues" and "Thurs", where "Tue" and "Thu" would
// not match.
const char* const kDayNames[] = {"Sun", "Mon", "Tues", "Wed", "Thurs", "Fri", "Sat"};

int todayIndex() {
  QTIME f{};
  qcTimeNow(&f.td);
  qcTimeDateToFields(&f);
  return f.weekday;
}

// A time of day the given number of hours from now, wrapped into one day. Ticks are hundredths of
// a second, 360000 an hour and 8640000 a day. At 00:30, -1 gives 180000 - 360000 = -180000, which
// wraps to 8460000, or 23:30.
TIMEDATE timeOfDayFromNow(int hours) {
  TIMEDATE now{};
  qcTimeNow(&now);
  qcTimeDateConvert(&now, 0);  // local wall-clock ticks
  std::int64_t ticks = static_cast<std::int64_t>(now.lo) + static_cast<std::int64_t>(hours) * 360000;
  // The remainder of a negative number is negative in C++, hence the added day and the second
  // remainder. The sum is signed and 64 bits wide so that it can go below zero first.
  ticks = ((ticks % 8640000) + 8640000) % 8640000;
  return TIMEDATE{static_cast<std::uint32_t>(ticks), 0};
}

class Evaluate : public agenttest::AgentRunTest {
 protected:
  // Loads the triggers and returns the first of row 0, or null when none was loaded; tests check
  // for null before they use it.
  trigger_info* loadOne() {
    load();
    return row(0).empty() ? nullptr : row(0)[0];
  }
  // Evaluates the first state of the trigger, which is why tests look for the outcome in
  // t->stateList. The results seen here are 1 for true, 0 for false and 9 for not due.
  std::int16_t evaluate(trigger_info* t) {
    t->currentState = t->stateList;
    return EvaluateTrigger(t, 0, kMa, nullptr, 1, session_);
  }
  // A copy of a program of the machine under a name of this test, so that counting its processes counts
  // only those the test starts.
  std::string uniqueProgram() {
    std::string name = "hvapp" + std::to_string(::getpid());
    std::string path = rootPath() + "/" + name;
    // The copy runs for as many seconds as its argument says. copy_file fails if the target
    // exists, so a test can call this once per root.
    std::filesystem::copy_file("/bin/sleep", path);
    return name;
  }
};

TEST_F(Evaluate, DaysOfTheWeekAreTheFullNamesOfTheForm) {
  const int today = todayIndex();
  const std::string name = kDayNames[today];
  // Three days on is never today, whatever day the test runs.
  const std::string other = kDayNames[(today + 3) % 7];
  const struct {
    std::string days;
    bool selected;
  } cases[] = {
      {"", true},
      {name, true},
      {other + "; " + name, true},
      {other + ";\t" + os::text::lower(name), true},
      {other, false},
      {"Tue;Thu", false},  // not names of the form
  };
  // An empty list selects every day. Names are separated by semicolons with blanks or tabs around
  // them, and their case does not matter.
  for (const auto& c : cases) EXPECT_EQ(IsTodaySelected(c.days.c_str()), c.selected) << c.days;
}

// Hours are relative to now, so the table holds at any time of day. At noon, {2, 1} is a window
// from 14:00 round to 13:00, which contains noon, while {1, -1} runs from 13:00 to 11:00 and
// leaves noon in its gap.
TEST_F(Evaluate, TheDailyWindowMayWrapMidnight) {
  const struct {
    int begin, end;
    bool inside;
  } cases[] = {{-1, 1, true}, {1, 2, false}, {2, 1, true}, {-1, -2, true}, {1, -1, false}};
  for (const auto& c : cases)
    EXPECT_EQ(IsInTimeWindow(timeOfDayFromNow(c.begin), timeOfDayFromNow(c.end)), c.inside)
        << c.begin << " " << c.end;
  TIMEDATE none{};
  qcTimeSetSpecial(&none, 0);
  // With neither end set there is no window, and every time is inside.
  EXPECT_TRUE(IsInTimeWindow(none, none));
}

TEST_F(Evaluate, ATriggerOutsideItsWindowIsNotDue) {
  auto items = triggerItems("Application Trigger", "A", 0, "night only");
  append(items, {text("AppName", "nosuchprog"), text("AppState", "<"), number("Instances", 1)});
  QNOTEID doc = addDoc(kMa, items);
  trigger_info* t = loadOne();
  ASSERT_NE(t, nullptr);
  // With no fires allowed, a true result starts no firing thread that could change the state
  // between evaluations.
  t->action.MaxFires = 0;
  EXPECT_EQ(evaluate(t), 1);  // no such program: fewer than one instance
  t->monitor.BeginTime = timeOfDayFromNow(1);
  t->monitor.EndTime = timeOfDayFromNow(2);
  // The condition still holds, as the evaluation above showed, so 9 comes from the window, which
  // opens in an hour.
  EXPECT_EQ(evaluate(t), 9);
  updateDoc(kMa, doc, {text("Flag", "No")});
  refresh();
  // The record is taken from the table again after the refresh instead of through t. Its document
  // now says Flag "No", and the answer is 9 again.
  EXPECT_EQ(evaluate(row(0)[0]), 9);
}

TEST_F(Evaluate, TheApplicationConditionCountsRunningProcesses) {
  std::string program = uniqueProgram();
  auto items = triggerItems("Application Trigger", "A", 0, "running app");
  // The form may name the program with ".exe"; loading drops the ending, as the check of AppName
  // below shows.
  append(items, {text("AppName", program + ".exe"), text("AppState", ">"), number("Instances", 0)});
  addDoc(kMa, items);
  trigger_info* t = loadOne();
  ASSERT_NE(t, nullptr);
  EXPECT_STREQ(t->condition.application.AppName, program.c_str());
  // The return value is the verdict of the condition, not the number of processes; that number is
  // left in appWork. No copy runs yet, and 0 > 0 is false.
  EXPECT_EQ(CountApplicationInstances(t), 0);
  os::proc::StartOptions options;
  options.searchPath = false;
  os::proc::Process p1, p2;
  ASSERT_EQ(os::proc::start({rootPath() + "/" + program, "30"}, options, &p1), 0u);
  ASSERT_EQ(os::proc::start({rootPath() + "/" + program, "30"}, options, &p2), 0u);
  ASSERT_TRUE(agenttest::waitFor([&] { return CountApplicationInstances(t) == 1; }));
  EXPECT_EQ(t->condition.application.appWork, 2);
  // "Not running" with two instances wanted: fewer than two hold.
  t->condition.application.AppState = 0;
  t->condition.application.Instances = 2;
  // Two running copies are not fewer than two, so the verdict is 0. With one ended, 1 < 2 holds
  // and it turns to 1.
  EXPECT_EQ(CountApplicationInstances(t), 0);
  p1.terminate(9);
  // A killed child stays in the process table until it is waited for, so the wait comes before the
  // next count.
  p1.wait(5000);
  EXPECT_EQ(CountApplicationInstances(t), 1);
  p2.terminate(9);
  p2.wait(5000);
}

TEST_F(Evaluate, TheUserConditionComparesTheProgramsExitCode) {
  std::string script = rootPath() + "/check";
  std::ofstream(script) << "#!/bin/sh\nexit 3\n";
  ::chmod(script.c_str(), 0755);
  auto items = triggerItems("User Trigger", "U", 0, "user check");
  append(items, {text("AppName", script), number("AppReturnState", 3)});
  addDoc(kMa, items);
  trigger_info* t = loadOne();
  ASSERT_NE(t, nullptr);
  // Evaluated, never fired, so every evaluation runs the program.
  t->action.MaxFires = 0;
  // RunUserProgram returns the exit code itself, while evaluate compares it with AppReturnState: 3
  // against 3 is true, 3 against 0 false.
  EXPECT_EQ(RunUserProgram(t, 0, 1), 3);
  EXPECT_EQ(evaluate(t), 1);
  t->condition.user.AppReturnState = 0;
  EXPECT_EQ(evaluate(t), 0);
  std::strcpy(t->condition.user.AppName, (rootPath() + "/missing").c_str());
  t->condition.user.AppReturnState = -1;
  // A program that cannot be found gives -1, and this is compared like an exit code, so a trigger
  // that expects -1 is true.
  EXPECT_EQ(RunUserProgram(t, 0, 1), -1);
  EXPECT_EQ(evaluate(t), 1);
  // One line from the direct run and one from the evaluation.
  EXPECT_EQ(logCount("Halvern Monitor : ERROR - User Trigger user check, user application not found "), 2);
}

// A User program runs before the trigger table is locked, within "User Program Timeout (seconds)", and the
// stop request ends it after the shutdown's wait.
TEST_F(Evaluate, AUserProgramRunsOutsideTheTableLockAndEndsAtItsTimeOutOrTheStop) {
  // Two files steer the script: it creates the first to show that it runs, and loops until the
  // test creates the second.
  const std::string started = rootPath() + "/started", go = rootPath() + "/go";
  const std::string script = rootPath() + "/waits";
  std::ofstream(script) << "#!/bin/sh\ntouch " << started << "\nwhile [ ! -f " << go
                        << " ]; do sleep 0.01; done\nsleep 0.05\nexit 3\n";
  ::chmod(script.c_str(), 0755);
  auto items = triggerItems("User Trigger", "U", 0, "slow check");
  append(items, {text("AppName", script), number("AppReturnState", 3)});
  addDoc(kMa, items);
  // 0 means no time-out, so the script waits for its go file however long the lock check takes.
  ASSERT_EQ(SetParamIntEx("User Program Timeout (seconds)", 0, "HVAgent", HV_COMPONENT_MONITOR), 1);
  load();
  row(0)[0]->action.MaxFires = 0;  // evaluated, never fired
  std::thread walk([&] { RunCycleTriggers(0, session_); });
  // From here until the go file is written the program is certain to be running, which is what
  // gives the lock check its meaning.
  ASSERT_TRUE(agenttest::waitFor([&] { return std::filesystem::exists(started); }));
  // The program runs; the table is free for the other threads and the refresh.
  EXPECT_TRUE(agent().tableLock.lockWithin(5000));
  // Released before the go file is written: the walk needs the table once the program has ended,
  // and the join below would otherwise wait for good.
  agent().tableLock.unlock();
  std::ofstream(go).flush();
  walk.join();
  EXPECT_EQ(row(0)[0]->stateList->trueThisCycle, 1) << "the result of the program run before the walk";

  // A time-out past the range of a wait in milliseconds waits as long as it can, not a wrapped remainder.
  ASSERT_EQ(SetParamIntEx("User Program Timeout (seconds)", 4294968, "HVAgent", HV_COMPONENT_MONITOR), 1);
  ASSERT_EQ(ReadAgentParameters(), 0);
  // The go file is still there, so the script ends by itself with 3. 4294968 seconds are
  // 4294968000 ms, 704 more than 2^32, so a count kept in 32 bits would wrap to 704.
  RunCycleTriggers(0, session_);
  EXPECT_EQ(row(0)[0]->stateList->trueThisCycle, 1);

  // A time-out (of 5 seconds, 5 ms here) ends the program; a program that never ends does not hold the cycle.
  std::filesystem::remove(go);
  ASSERT_EQ(SetParamIntEx("User Program Timeout (seconds)", 5, "HVAgent", HV_COMPONENT_MONITOR), 1);
  ASSERT_EQ(ReadAgentParameters(), 0);
  RunCycleTriggers(0, session_);
  // The script never got to its exit code, so the trigger is not true, and the 1 of the previous
  // run is overwritten.
  EXPECT_EQ(row(0)[0]->stateList->trueThisCycle, 0);
  EXPECT_TRUE(
      logHas("Halvern Monitor : ERROR - User Trigger slow check, user application ended after 5 seconds"));

  // Without a time-out the stop request ends it after the shutdown's wait.
  ASSERT_EQ(SetParamIntEx("User Program Timeout (seconds)", 0, "HVAgent", HV_COMPONENT_MONITOR), 1);
  ASSERT_EQ(ReadAgentParameters(), 0);
  // Left in place, the file of the earlier runs would satisfy the wait below before the new
  // program had started. The go file is gone too, so only the stop can end this run.
  std::filesystem::remove(started);
  std::atomic<bool> done{false};
  std::thread stopped([&] {
    RunCycleTriggers(0, session_);
    done = true;
  });
  ASSERT_TRUE(agenttest::waitFor([&] { return std::filesystem::exists(started); }));
  requestAgentStop(true);
  EXPECT_TRUE(agenttest::waitFor([&] { return done.load(); }));
  stopped.join();
  // The stop request is agent-wide state and is taken back so that it does not reach later tests.
  requestAgentStop(false);
}

TEST_F(Evaluate, MissingFieldsAndKindsWithoutTheirEvaluatorAreNeverTrue) {
  auto noApp = triggerItems("Application Trigger", "A", 0, "no app");
  addDoc(kMa, noApp);
  auto space = triggerItems("White Space Trigger", "W", 0, "space");
  append(space, {text("dbname", "names.qsf")});
  addDoc(kMa, space);
  auto noDb = triggerItems("Document Count Trigger", "D", 0, "count");
  addDoc(kMa, noDb);
  load();
  ASSERT_EQ(row(0).size(), 3u);
  // The White Space trigger logs two separate lines, one for its missing directory and one for the
  // missing evaluator, and is false all the same.
  evaluatorTable().evaluate[WHITESPACE_TRIGGER] = nullptr;  // a kind whose evaluator the agent lacks
  for (trigger_info* t : row(0)) EXPECT_EQ(evaluate(t), 0) << t->basic.Description;
  EXPECT_EQ(logCount("Halvern Monitor : ERROR - Application Trigger no app, Application Name required "), 1);
  EXPECT_EQ(logCount("Halvern Monitor : ERROR - White Space Trigger space, no directory given "), 1);
  EXPECT_EQ(
      logCount("Halvern Monitor : White Space trigger space not evaluated: its evaluator is not part of "
               "this agent. "),
      1);
  EXPECT_EQ(logCount("Halvern Monitor : ERROR - Document Count Trigger count, database name required "), 1);
}

// Replaces the Application evaluator with one that answers whatever holds() says, so that the fire
// decision is tested without real processes. The flag is static because the evaluator is a plain
// function without a test object, and atomic so that other threads may read it.
class Fire : public Evaluate {
 protected:
  static std::atomic<bool>& holds() {
    static std::atomic<bool> h{true};
    return h;
  }
  static int controlled(const EvalCall&) { return holds() ? kEvalTrue : kEvalFalse; }
  void SetUp() override {
    Evaluate::SetUp();
    // Set again for each test, since the static keeps the false that a test may have left.
    holds() = true;
    evaluatorTable().evaluate[APPLICATION_TRIGGER] = controlled;
  }
  // A trigger with the command c1 at all three levels and messages at the first two. The command
  // is written before the trigger that selects it. AppName is a required field, so it is filled
  // although the replaced evaluator ignores it.
  trigger_info* controlledTrigger(int maxFires) {
    ntLogCommand("c1", "");
    auto items = triggerItems("Application Trigger", "A", 0, "controlled");
    append(items, {text("AppName", "x"), number("MaxFires", maxFires), list("SelectedIDs1", "c1"),
                   list("SelectedIDs2", "c1"), list("SelectedIDs3", "c1"), text("Message1", "one"),
                   text("MessageSuccess1", "cleared one"), text("Message2", "two"),
                   text("MessageSuccess2", "cleared two")});
    addDoc(kMa, items);
    return loadOne();
  }
};

TEST_F(Fire, MaxFiresZeroIsLoggedTrueButNeverFires) {
  ASSERT_EQ(SetParamIntEx("Display Trigger Processing", 1, "HVAgent", HV_COMPONENT_MONITOR), 1);
  trigger_info* t = controlledTrigger(0);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(evaluate(t), 1);
  EXPECT_EQ(logCount("Halvern Monitor : evaluating Application trigger: controlled"), 1);
  EXPECT_EQ(logCount("Halvern Monitor : evaluated to true: Application trigger: controlled"), 1);
  EXPECT_NE(readLog("hvagent.log").find("] evaluated to true: controlled\n"), std::string::npos);
  // True was logged in both places, yet no firing thread was counted and the level did not move.
  EXPECT_EQ(t->firingThreads, 0);
  EXPECT_EQ(t->stateList->level, 0);
}

TEST_F(Fire, AnInstanceWhoseThreadWorksIsNotFiredAgain) {
  trigger_info* t = controlledTrigger(3);
  ASSERT_NE(t, nullptr);
  // A level other than 0 marks an instance that a firing thread is working on. TriggerFired still
  // answers 1 but starts no second thread.
  t->stateList->level = 2;
  EXPECT_EQ(TriggerFired(t, 0, kMa), 1);
  EXPECT_EQ(t->firingThreads, 0);
  // The monitor leaves a working instance alone.
  t->stateList->trueThisCycle = 0;
  // The condition itself still holds, so this 0 comes from the working level and not from the
  // evaluator.
  EXPECT_EQ(evaluate(t), 0);
}

TEST_F(Fire, AFalseEvaluationAfterFiringSendsTheClearedMessageOfTheLastLevel) {
  trigger_info* t = controlledTrigger(3);
  ASSERT_NE(t, nullptr);
  holds() = false;
  // As a firing thread leaves it: fired twice, last at level 2.
  t->stateList->fires = 2;
  t->stateList->passes = 2;
  t->stateList->lastLevel = 2;
  t->stateList->alertIds[0][0] = 7;
  EXPECT_EQ(evaluate(t), 0);
  // lastLevel picks the text: level 2 sends the success message of level 2, not that of level 1.
  EXPECT_EQ(eventLogTexts(), (std::vector<std::string>{"cleared two "}));
  // Firing state is reset along with the message; this is what keeps the second false evaluation
  // below from sending it again.
  EXPECT_EQ(t->stateList->fires, 0);
  EXPECT_EQ(t->stateList->passes, 0);
  EXPECT_EQ(t->stateList->lastLevel, 0);
  EXPECT_EQ(t->stateList->alertIds[0][0], 0u);
  // Once cleared, nothing more is sent.
  EXPECT_EQ(evaluate(t), 0);
  EXPECT_EQ(eventLogTexts().size(), 1u);
}

TEST(EvaluateUnits, SizesAndKindNames) {
  // Units are powers of 1024 in any letter case, and "Bytes" leaves the number as it is. Back
  // again, 3145728 / 1048576 = 3.
  EXPECT_EQ(SizeToBytes(2, "kb"), 2048.0);
  EXPECT_EQ(SizeToBytes(1, "MB"), 1048576.0);
  EXPECT_EQ(SizeToBytes(1, "Gb"), 1073741824.0);
  EXPECT_EQ(SizeToBytes(5, "Bytes"), 5.0);
  EXPECT_EQ(BytesToUnits(3145728, "MB"), 3.0);
  EXPECT_EQ(GetKindName(13), "Replication Readiness");
  // A number without a kind gives an empty name.
  EXPECT_EQ(GetKindName(14), "");
}

// The prefix is compared without regard to case or the direction of slashes, but the rest comes
// back as written. It must end at a separator, so /srv/data does not match /srv/data2. A path that
// is not below the directory is returned whole, as is every path when no directory is set.
TEST(EvaluateUnits, DatabasePathsBelowTheDataDirectory) {
  const struct {
    const char* data;
    const char* path;
    const char* below;
  } cases[] = {
      {"/srv/data", "/srv/data/x.qsf", "x.qsf"},
      {"/srv/data", "/SRV/Data\\sub\\x.qsf", "sub\\x.qsf"},
      {"/srv/data/", "/srv/data/sub/x.qsf", "sub/x.qsf"},
      {"/srv/data", "/srv/data2/x.qsf", "/srv/data2/x.qsf"},  // a sibling, not below it
      {"/srv/data", "/other/srv/data/x.qsf", "/other/srv/data/x.qsf"},
      {"/srv/data", "x.qsf", "x.qsf"},
      {"", "/srv/data/x.qsf", "/srv/data/x.qsf"},
  };
  for (const auto& c : cases) {
    updateAgentSettings([&](AgentSettings& s) { s.dataDirectory = c.data; });
    EXPECT_EQ(pathBelowDataDirectory(c.path), c.below) << c.data << " " << c.path;
  }
  // The settings are shared by the process and this test has no fixture to restore them, so it
  // publishes default ones at the end.
  publishAgentSettings(std::make_shared<const AgentSettings>());
}
}  // namespace
