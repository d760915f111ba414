// Firing threads: escalation through the levels with re-evaluation between them, the wait rules, MaxFires,
// the cleared and failure messages, the thread limit, triggers changed or deleted while firing, and a
// shutdown that joins threads that wait in long calls.
#include "engine/firing.h"

#include <gtest/gtest.h>

#include <mutex>

#include "agentrun_fixture.h"
#include "engine/evaluate.h"
#include "hvnrt/hvtrigstate.h"

namespace {
using agenttest::list;
using agenttest::number;
using agenttest::text;
using agenttest::waitFor;

// What the controlled triggers and the recording action saw, in order.
struct Journal {
  std::mutex m;
  std::vector<std::string> events;
  void add(const std::string& e) {
    std::lock_guard<std::mutex> lock(m);
    events.push_back(e);
  }
  std::vector<std::string> all() {
    std::lock_guard<std::mutex> lock(m);
    return events;
  }
  int count(const std::string& e) {
    auto v = all();
    return static_cast<int>(std::count(v.begin(), v.end(), e));
  }
};
Journal& journal() {
  static Journal j;
  return j;
}
std::atomic<bool> g_holds{true};
std::atomic<int> g_actionDelayMs{0};

int controlled(const EvalCall&) {
  journal().add("eval");
  return g_holds ? kEvalTrue : kEvalFalse;
}
std::uint16_t recording(const ActionCall& call) {
  journal().add(std::string("cmd:") + agent().actionMessage.data());
  // A call that takes its time and does not look at the stop request.
  if (int ms = g_actionDelayMs.load()) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  return call.command->fields.ntLog.Message[0] == 'F' ? 3 : 0;
}

class Firing : public agenttest::AgentRunTest {
 protected:
  void SetUp() override {
    agenttest::AgentRunTest::SetUp();
    {
      std::lock_guard<std::mutex> lock(journal().m);
      journal().events.clear();
    }
    g_holds = true;
    g_actionDelayMs = 0;
    evaluatorTable().evaluate[APPLICATION_TRIGGER] = controlled;
    evaluatorTable().evaluate[DATABASE_TRIGGER] = controlled;
    actionTable().run[NTLOG_COMMAND] = recording;
    ntLogCommand("ok", "");
    ntLogCommand("bad", "F");
  }
  // A trigger of thread 1 (frequency 1: one interval is 40 ms here) with commands on every level.
  QNOTEID escalating(const std::string& form, int maxFires, const std::vector<agenttest::Item>& extra = {}) {
    auto items = triggerItems(form, "E", 1, "escalating");
    append(items,
           {text("AppName", "x"), text("dbname", "log.qsf"), text("fieldname", "Body"),
            list("SelectedIDs1", "ok"), list("SelectedIDs2", "ok"), list("SelectedIDs3", "ok"),
            text("Message1", "L1"), text("Message2", "L2"), text("Message3", "L3"),
            text("MessageFailure1", "F1"), text("MessageFailure2", "F2"), text("MessageFailure3", "F3"),
            text("MessageSuccess1", "S1"), text("MessageSuccess2", "S2"), text("MessageSuccess3", "S3")});
    if (maxFires != 99) append(items, {number("MaxFires", maxFires)});
    append(items, extra);
    return addDoc(kMa, items);
  }
  void cycle() { RunCycleTriggers(1, session_); }
  bool idle() {
    return waitFor([&] { return threadCountNow() == 0 && agent().threads.running() == 0; });
  }
  trigger_info* live() { return row(1).empty() ? nullptr : row(1)[0]; }
  std::vector<std::string> commands() {
    std::vector<std::string> out;
    for (auto& e : journal().all())
      if (e.rfind("cmd:", 0) == 0) out.push_back(e.substr(4));
    return out;
  }
};

TEST_F(Firing, APersistingConditionEscalatesThroughTheLevelsAndStopsAtMaxFires) {
  escalating("Application Trigger", 3);
  load();
  cycle();
  ASSERT_TRUE(waitFor([&] { return commands().size() >= 6; }));
  ASSERT_TRUE(idle());
  // Each level: its commands, the immediate re-evaluation with the failure message, a wait, the escalating
  // re-evaluation.
  EXPECT_EQ(commands(), (std::vector<std::string>{"L1", "F1", "L2", "F2", "L3", "F3"}));
  EXPECT_TRUE(logHas("Halvern Monitor : >>>>> Application trigger: escalating"));
  trigger_info* t = live();
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->firingThreads, 0);
  EXPECT_EQ(t->stateList->fires, 3);
  EXPECT_EQ(t->stateList->level, 0);
  EXPECT_EQ(t->stateList->lastLevel, 3);
  // Still true: MaxFires holds it back.
  cycle();
  EXPECT_TRUE(idle());
  EXPECT_EQ(commands().size(), 6u);
  // The first false evaluation sends the cleared message of the last level and resets the count.
  g_holds = false;
  cycle();
  EXPECT_EQ(commands().back(), "S3");
  EXPECT_EQ(t->stateList->fires, 0);
  // True again: a new escalation from level 1.
  g_holds = true;
  cycle();
  ASSERT_TRUE(waitFor([&] { return commands().size() >= 8; }));
  EXPECT_EQ(commands()[7], "L1");
}

TEST_F(Firing, WithoutALimitLevelThreeRepeatsUntilTheConditionClears) {
  escalating("Application Trigger", -1);
  load();
  cycle();
  ASSERT_TRUE(waitFor([&] {
    auto c = commands();
    return std::count(c.begin(), c.end(), "L3") >= 3;
  }));
  g_holds = false;
  ASSERT_TRUE(idle());
  auto c = commands();
  EXPECT_EQ(c.back(), "S3");
  EXPECT_EQ(live()->stateList->fires, 0);
  EXPECT_EQ(live()->stateList->level, 0);
  // The thread sent the cleared message; the monitor's next false evaluation sends nothing more.
  cycle();
  EXPECT_EQ(commands().size(), c.size());
}

TEST_F(Firing, ImmediatelyEscalatesWithoutTheInterval) {
  escalating("Application Trigger", 2, {text("NextExecution1", "Immediately")});
  load();
  cycle();
  ASSERT_TRUE(waitFor([&] { return commands().size() >= 4; }));
  ASSERT_TRUE(idle());
  // With "Immediately" the one re-evaluation after level 1 escalates and sends the failure message; without
  // it (level 2) an immediate re-evaluation comes first.
  EXPECT_EQ(journal().all(), (std::vector<std::string>{"eval", "cmd:L1", "eval", "cmd:F1", "cmd:L2", "eval",
                                                       "cmd:F2", "eval"}));
}

TEST_F(Firing, ADatabaseTriggerSendsSuccessOrFailureByItsCommandsResults) {
  auto extra = std::vector<agenttest::Item>{list("SelectedIDs2", "bad")};
  escalating("Database Trigger", 2, extra);
  load();
  cycle();
  ASSERT_TRUE(waitFor([&] { return commands().size() >= 4; }));
  ASSERT_TRUE(idle());
  // Level 1's command succeeds, level 2's fails; no re-evaluation between the passes but the escalating one.
  EXPECT_EQ(commands(), (std::vector<std::string>{"L1", "S1", "L2", "F2"}));
  EXPECT_EQ(live()->stateList->fires, 2);
}

TEST_F(Firing, ADatabaseTriggerClearsWithTheMessageOfTheLastLevelThatRan) {
  escalating("Database Trigger", 3);
  load();
  cycle();
  ASSERT_TRUE(waitFor([&] { return commands().size() >= 6; }));
  ASSERT_TRUE(idle());
  // Each pass sends its level's success message by the commands' result, the last one included.
  EXPECT_EQ(commands(), (std::vector<std::string>{"L1", "S1", "L2", "S2", "L3", "S3"}));
  EXPECT_EQ(live()->stateList->lastLevel, 3);
  // While it holds, MaxFires keeps it quiet; the first false evaluation clears it with level 3's message.
  cycle();
  EXPECT_EQ(commands().size(), 6u);
  g_holds = false;
  cycle();
  EXPECT_EQ(commands(), (std::vector<std::string>{"L1", "S1", "L2", "S2", "L3", "S3", "S3"}));
  EXPECT_EQ(live()->stateList->fires, 0);
}

TEST_F(Firing, ADatabaseTriggerWithOneFireEndsRightAfterItsPass) {
  escalating("Database Trigger", 99, {list("SelectedIDs2", ""), list("SelectedIDs3", "")});
  load();
  EXPECT_EQ(live()->action.MaxFires, 1);
  cycle();
  ASSERT_TRUE(idle());
  EXPECT_EQ(journal().all(), (std::vector<std::string>{"eval", "cmd:L1", "cmd:S1"}));
}

TEST_F(Firing, ATriggerOfTwoMonitoredDatabasesWritesBackIntoItsOwn) {
  // A copied monitor database: the same trigger, the same UniqueID, in both.
  ASSERT_EQ(QSFDbCreate("copy.qsf", 0xFF01, 0), 0);
  escalating("Application Trigger", 1);
  auto items = triggerItems("Application Trigger", "E", 1, "escalating");
  append(items,
         {text("AppName", "x"), list("SelectedIDs1", "ok"), text("Message1", "L1"), number("MaxFires", 1)});
  addDoc("copy.qsf", items);
  ASSERT_EQ(SetParamStringEx("MA Database List", "hvserver.qsf,copy.qsf", "HVAgent", HV_COMPONENT_MONITOR),
            1);
  load();
  ASSERT_EQ(row(1).size(), 2u);
  cycle();
  ASSERT_TRUE(waitFor([&] { return commands().size() >= 2; }));
  ASSERT_TRUE(idle());
  for (trigger_info* t : row(1)) {
    SCOPED_TRACE(t->slotDatabase);
    EXPECT_EQ(t->firingThreads, 0);
    EXPECT_EQ(t->stateList->level, 0);
    EXPECT_EQ(t->stateList->fires, 1);
  }
  // Both are evaluated again: true again once the condition cleared in between.
  g_holds = false;
  cycle();
  g_holds = true;
  cycle();
  ASSERT_TRUE(waitFor([&] { return commands().size() >= 4; }));
  ASSERT_TRUE(idle());
}

TEST_F(Firing, AThreadWhoseSessionCannotOpenLeavesItsTriggerAsBefore) {
  escalating("Application Trigger", 1);
  load();
  // The platform throws, as under the agent's task body, and no thread session opens without the settings
  // file's data directory.
  char directory[256] = "";
  ASSERT_TRUE(OSGetEnvironmentString("Directory", directory, sizeof directory));
  OQSetThrowAllErrorsGlobal(1);
  OSSetEnvironmentVariable("Directory", nullptr);
  cycle();
  ASSERT_TRUE(waitFor([&] { return agent().threads.running() == 0; }));
  OSSetEnvironmentVariable("Directory", directory);
  OQSetThrowAllErrorsGlobal(0);
  EXPECT_TRUE(commands().empty());
  EXPECT_EQ(live()->firingThreads, 0);
  EXPECT_EQ(live()->stateList->level, 0);
  // Not marked as firing: the next cycle fires it.
  cycle();
  ASSERT_TRUE(waitFor([&] { return commands().size() >= 1; }));
  ASSERT_TRUE(idle());
  EXPECT_EQ(live()->stateList->fires, 1);
}

TEST_F(Firing, TheThreadLimitIsWarnedOncePerCycleAndNothingRuns) {
  escalating("Application Trigger", 3);
  auto second = triggerItems("Application Trigger", "F", 1, "second");
  append(second, {text("AppName", "y"), list("SelectedIDs1", "ok")});
  addDoc(kMa, second);
  load();
  agent().threadCount = 10;  // "Max Threads" cannot be set below 10
  ASSERT_EQ(SetParamIntEx("Max Threads", 10, "HVAgent", HV_COMPONENT_MONITOR), 1);
  ASSERT_EQ(ReadAgentParameters(), 0);
  agent().maxThreadsWarned = false;
  cycle();
  EXPECT_EQ(logCount("Warning: The maximum number of simultaneous firing triggers has been reached. Some "
                     "notifications and/or corrective actions will not be performed. "),
            1);
  EXPECT_TRUE(commands().empty());
  for (trigger_info* t : row(1)) EXPECT_EQ(t->stateList->level, 0);
  // The instances stay as they were, so the next cycle tries again.
  agent().threadCount = 0;
  cycle();
  ASSERT_TRUE(waitFor([&] { return commands().size() >= 2; }));
}

TEST_F(Firing, ADeletedTriggerEndsItsThreadAfterTheWaitWithoutMessages) {
  // Frequency 20: the interval after level 1 takes about a second here.
  QNOTEID doc = escalating("Application Trigger", 3, {number("MonitorFrequency", 20)});
  load();
  cycle();
  ASSERT_TRUE(waitFor([&] { return commands().size() >= 2; }));
  deleteDoc(kMa, doc);
  refresh();
  EXPECT_TRUE(row(1).empty());
  ASSERT_TRUE(idle());
  EXPECT_EQ(commands(), (std::vector<std::string>{"L1", "F1"}));
}

TEST_F(Firing, AChangedTriggerEndsItsThreadAndTheNewVersionFiresAgain) {
  QNOTEID doc = escalating("Application Trigger", 3, {number("MonitorFrequency", 20)});
  load();
  cycle();
  ASSERT_TRUE(waitFor([&] { return commands().size() >= 2; }));
  updateDoc(kMa, doc, {text("Message1", "new L1")});
  refresh();
  ASSERT_EQ(live()->stateList->level, 4);
  ASSERT_TRUE(idle());
  EXPECT_EQ(live()->firingThreads, 0);
  EXPECT_EQ(live()->stateList->level, 0);
  for (int i = 0; i < 20; ++i) cycle();  // the countdown of frequency 20
  ASSERT_TRUE(waitFor([&] { return commands().size() >= 3; }));
  EXPECT_EQ(commands()[2], "new L1");
}

TEST_F(Firing, ShutdownJoinsThreadsThatWaitBeforeAnythingIsFreed) {
  escalating("Application Trigger", 3, {number("MonitorFrequency", 500)});
  auto second = triggerItems("Application Trigger", "G", 1, "slow command");
  append(second, {text("AppName", "y"), list("SelectedIDs1", "ok"), list("SelectedIDs2", "ok"),
                  text("Message1", "slow")});
  addDoc(kMa, second);
  load();
  cycle();
  // One thread waits in its interval of 20 seconds, the other is inside a command that ignores the stop.
  ASSERT_TRUE(waitFor([&] { return commands().size() >= 2; }));
  g_actionDelayMs = 400;
  ASSERT_TRUE(waitFor([&] { return journal().count("cmd:F1") >= 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  auto start = std::chrono::steady_clock::now();
  requestAgentStop(true);
  agent().threads.joinAll();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(agent().threads.running(), 0u);
  EXPECT_EQ(threadCountNow(), 0);
  // Freed only now; under the address sanitizer a thread still touching them would fail the test.
  FreeCaches();
  DestroyAgentLocks();
}
}  // namespace
