// The replication triggers inside the agent: an Integrity trigger of the replication monitor thread fires
// one level per cycle with the documents of that level in its commands' variables, the document-check
// threads are stopped and joined when the task stops, one check runs at a time, and the readiness problems
// nobody watches for are written to the server log. The replicas' lists come from a collector of this test
// (the collection itself is the replication check's, tested with it).
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "agentrun_fixture.h"
#include "engine/evaluate.h"
#include "evaluators/hvrepl.h"
#include "hvnrt/RepCheck.h"
#include "hvnrt/hvtext.h"
#include "hvnrt/hvtrigstate.h"

namespace {
using agenttest::list;
using agenttest::number;
using agenttest::text;
using agenttest::waitFor;

// The replicas as the fake collector hands them out, and what it saw.
struct Replicas {
  std::mutex m;
  hvRepIntList source, destination;
  std::atomic<int> calls{0};
  std::atomic<bool> holdUntilStopped{false};
  std::atomic<int> stopped{0};
};
Replicas& replicas() {
  static Replicas r;
  return r;
}

void* fakeCollector(OQQuilloSession&, void* params, const int& stopFlag) {
  auto* block = static_cast<RepDocThreadParams*>(params);
  Replicas& r = replicas();
  ++r.calls;
  if (r.holdUntilStopped) {
    while (!std::atomic_ref<int>(const_cast<int&>(stopFlag)).load())
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ++r.stopped;
    block->status = HV_COLLECT_STOPPED;
    return nullptr;
  }
  std::lock_guard<std::mutex> lock(r.m);
  block->list = block->side == 1 ? r.source : r.destination;
  block->status = 0;
  return nullptr;
}

hvRepIntStruct note(const char* unid, std::uint32_t sequence, std::uint32_t noteId) {
  return hvRepIntStruct{unid, sequence, TIMEDATE{100, 0x01000000u}, noteId};
}

class ReplicationInAgent : public agenttest::AgentRunTest {
 protected:
  void SetUp() override {
    AgentRunTest::SetUp();
    if (HasFatalFailure()) return;
    Replicas& r = replicas();
    r.calls = 0;
    r.stopped = 0;
    r.holdUntilStopped = false;
    setLists({}, {});
    repDocThreadBody() = fakeCollector;
    ASSERT_EQ(ReadAgentParameters(), 0);
  }
  void TearDown() override {
    for (trigger_info* t : records_) FreeTriggerInfo(t, 1, 1, 1);
    records_.clear();
    repDocThreadBody() = hvCheckRepDocThread;
    AgentRunTest::TearDown();
  }
  static void setLists(hvRepIntList source, hvRepIntList destination) {
    std::lock_guard<std::mutex> lock(replicas().m);
    replicas().source = std::move(source);
    replicas().destination = std::move(destination);
  }
  bool idle() {
    return waitFor([&] { return threadCountNow() == 0 && agent().threads.running() == 0; });
  }
  // A record in memory with one state, as the cache would hold it.
  trigger_info* record(TRIGGER_KIND kind, const char* replicaServer) {
    auto* t = static_cast<trigger_info*>(std::calloc(1, sizeof(trigger_info)));
    InitTriggerInfo(t);
    records_.push_back(t);
    t->basic.kind = kind;
    os::text::copyTo(t->basic.Description, "records");
    t->stateList = t->currentState = AllocateTriggerStateInfo();
    if (kind == REPINTEGRITY_TRIGGER) {
      os::text::copyTo(t->condition.repIntegrity.ReplicaServer, replicaServer);
      os::text::copyTo(t->condition.repIntegrity.fullPath, "orders.qsf");
      t->condition.repIntegrity.ReplicaThreshold = 1;
    } else {
      os::text::copyTo(t->condition.repReadiness.ReplicaServer, replicaServer);
      os::text::copyTo(t->condition.repReadiness.fullPath, "orders.qsf");
    }
    return t;
  }
  std::vector<trigger_info*> records_;
};

TEST_F(ReplicationInAgent, IntegrityFiresTheLevelEachDocumentHasReached) {
  ntLogCommand("ok", "!");
  auto items = triggerItems("Replication Integrity Trigger", "RI", 1, "orders intact");
  const std::string ids =
      " <SOURCE_ADDITIONAL_IDS> <SOURCE_MODIFIED_IDS> <DEST_ADDITIONAL_IDS> <DEST_MODIFIED_IDS>";
  append(items, {text("dbname", "orders.qsf"), text("ReplicaServer", "Beta/Acme"),
                 number("ReplicaThreshold", 1), list("CheckedDoc", "Documents"), number("MaxFires", 3),
                 list("SelectedIDs1", "ok"), list("SelectedIDs2", "ok"), list("SelectedIDs3", "ok"),
                 text("Message1", "L1" + ids), text("Message2", "L2" + ids), text("Message3", "L3" + ids)});
  addDoc(kMa, items);
  load();
  ASSERT_EQ(row(2).size(), 1u) << "replication triggers run on the replication thread";
  trigger_info* t = row(2)[0];
  const REPINTEGRITY_TRIGGER_INFO& r = t->condition.repIntegrity;

  // One document of each category: only here (0x10), older there (0x20 here, 0x120 there), only there
  // (0x130), newer there (0x40 here, 0x140 there).
  const hvRepIntList destination{note("O", 1, 0x120), note("D", 1, 0x130), note("N", 3, 0x140)};
  hvRepIntList source{note("S", 1, 0x10), note("O", 2, 0x20), note("N", 1, 0x40)};
  setLists(source, destination);
  auto cycle = [&] {
    RunCycleTriggers(2, session_);
    EXPECT_TRUE(idle());
  };
  cycle();
  EXPECT_EQ(agenttest::eventLogTexts(), (std::vector<std::string>{"L1 10 20 130 140 !"}));

  // A second document only here starts at level 1 while the others climb to 2, which fires.
  source.push_back(note("T", 1, 0x50));
  setLists(source, destination);
  cycle();
  EXPECT_EQ(agenttest::eventLogTexts().back(), "L2 10 20 130 140 !");
  EXPECT_STREQ(r.resultTexts[0][0], "50");
  EXPECT_STREQ(r.resultTexts[1][0], "10");
  EXPECT_EQ(r.results[0][0], 1);
  EXPECT_EQ(r.results[1][3], 1);

  cycle();
  EXPECT_EQ(agenttest::eventLogTexts().back(), "L3 10 20 130 140 !");
  EXPECT_STREQ(r.resultTexts[1][0], "50");
  EXPECT_EQ(t->stateList->fires, 3);

  // MaxFires reached: still different, no more commands.
  cycle();
  EXPECT_EQ(agenttest::eventLogTexts().size(), 3u);

  // The copies agree: the trigger starts afresh, and the next difference begins again at level 1.
  setLists(destination, destination);
  cycle();
  EXPECT_EQ(t->stateList->fires, 0);
  EXPECT_EQ(t->stateList->pendingResult[0], 0);
  setLists({note("O", 1, 0x120), note("D", 1, 0x130), note("N", 3, 0x140), note("S", 1, 0x10)}, destination);
  cycle();
  EXPECT_EQ(agenttest::eventLogTexts().size(), 4u);
  EXPECT_EQ(agenttest::eventLogTexts().back(), "L1 10       !");
  EXPECT_EQ(replicas().calls, 12) << "two collections per evaluation, none by the firing threads";
}

TEST_F(ReplicationInAgent, DifferencesBeyondTheTextStillCount) {
  trigger_info* t = record(REPINTEGRITY_TRIGGER, "Beta/Acme");
  // 300 documents only here: as many ids as fit into a level's 512-byte text, all of them counted.
  std::vector<std::int32_t> values{300, 0, 0, 0};
  for (int i = 0; i < 300; ++i) values.push_back(0x10000 + i);
  RecordIntegrityDifferences(values, t, 1);
  const std::string text = t->condition.repIntegrity.resultTexts[0][0];
  EXPECT_EQ(t->condition.repIntegrity.results[0][0], 300);
  EXPECT_LT(text.size(), 512u);
  EXPECT_EQ(text.size(), 85 * 6 - 1u) << "85 ids of five digits and their commas";
  EXPECT_EQ(text.substr(0, 12), "10000,10001,");
  // The firing thread's re-evaluation only marks: nothing climbs.
  std::memset(t->condition.repIntegrity.results, 0, sizeof t->condition.repIntegrity.results);
  t->stateList->level = 0;
  RecordIntegrityDifferences(values, t, 0);
  EXPECT_EQ(t->condition.repIntegrity.results[0][0], 300);
  EXPECT_EQ(t->stateList->level, 0);
  RecordIntegrityDifferences(values, t, 1);
  EXPECT_EQ(t->condition.repIntegrity.results[1][0], 300);
  EXPECT_EQ(t->stateList->level, 1);
}

TEST_F(ReplicationInAgent, AsACompoundConditionIntegrityKeepsItsResultsInTheCondition) {
  auto* t = static_cast<trigger_info*>(std::calloc(1, sizeof(trigger_info)));
  InitTriggerInfo(t);
  records_.push_back(t);
  t->basic.kind = COMPOUND_TRIGGER;
  t->basic.enabled = 1;
  os::text::copyTo(t->basic.Description, "compound");
  t->monitor.BeginTime = t->monitor.EndTime = TIMEDATE{QTIME_NO_TIME, 0};
  t->monitor.appliesToServer = 1;
  t->stateList = t->currentState = AllocateTriggerStateInfo();
  t->compoundFlag = 1;
  COMPOUND_TRIGGER_INFO& c = t->condition.compound;
  c.conditionType1 = APPLICATION_TRIGGER;
  c.conditionType2 = REPINTEGRITY_TRIGGER;
  c.condition1 = static_cast<TRIGGER_CONDITION*>(std::calloc(1, sizeof(TRIGGER_CONDITION)));
  c.condition2 = static_cast<TRIGGER_CONDITION*>(std::calloc(1, sizeof(TRIGGER_CONDITION)));
  os::text::copyTo(c.condition1->application.AppName, "hvnothere");
  c.condition1->application.Instances = 1;  // fewer than one running: true
  REPINTEGRITY_TRIGGER_INFO& r = c.condition2->repIntegrity;
  os::text::copyTo(r.dbname, "orders.qsf");
  os::text::copyTo(r.ReplicaServer, "Beta/Acme");
  r.ReplicaThreshold = 1;
  setLists({note("S", 1, 0x10)}, {});
  for (int cycle = 1; cycle <= 2; ++cycle) {
    EXPECT_EQ(EvaluateTrigger(t, 2, kMa, nullptr, 1, session_), 1) << cycle;
    // The second condition's slot of the state, its level, its texts in its own record.
    EXPECT_STREQ(r.resultTexts[cycle - 1][0], "10") << cycle;
    EXPECT_EQ(t->stateList->pendingResult[1], 1) << cycle;
    EXPECT_EQ(t->stateList->pendingResult[0], 0) << cycle;
    EXPECT_EQ(t->stateList->level, cycle - 1) << cycle;
    t->stateList->level = 0;
  }
}

TEST_F(ReplicationInAgent, TheReplicaServerBeingThisServerIsNoCheck) {
  for (const char* name : {"Alpha/Acme", "cn=alpha/o=acme"}) {
    trigger_info* integrity = record(REPINTEGRITY_TRIGGER, name);
    trigger_info* readiness = record(REPREADINESS_TRIGGER, name);
    readiness->condition.repReadiness.ReplConditions = 0xFFFFFFFF;
    EXPECT_EQ(CheckReplicationIntegrity(integrity, 2, 1, session_), 0) << name;
    EXPECT_EQ(CheckReplicationReadiness(readiness, 0, session_), 0) << name;
  }
  EXPECT_EQ(replicas().calls, 0);
}

TEST_F(ReplicationInAgent, AStopEndsTheDocumentChecksAndTheWaitForTheLock) {
  trigger_info* t = record(REPINTEGRITY_TRIGGER, "Beta/Acme");
  replicas().holdUntilStopped = true;
  std::atomic<int> result{-1};
  std::thread evaluation([&] { result = CheckReplicationIntegrity(t, 2, 1, session_); });
  ASSERT_TRUE(waitFor([] { return replicas().calls == 2; }));
  requestAgentStop(true);
  evaluation.join();
  EXPECT_EQ(result, 0);
  EXPECT_EQ(replicas().stopped, 2) << "both threads asked to stop and joined";
  // The lock was given back.
  ASSERT_TRUE(agent().replicationCheckLock.lockWithin(0));
  requestAgentStop(false);

  // While another check holds the lock, the evaluation waits; a stop ends the wait without a check.
  result = -1;
  std::thread other([&] { result = CheckReplicationIntegrity(t, 2, 1, session_); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // several of its 10-second (here 10 ms) waits
  EXPECT_EQ(result, -1);
  requestAgentStop(true);
  other.join();
  agent().replicationCheckLock.unlock();
  EXPECT_EQ(result, 0);
  EXPECT_EQ(replicas().calls, 2);
  requestAgentStop(false);
}

TEST_F(ReplicationInAgent, ReadinessFiresWithTheProblemsItWatchesFor) {
  // Beta/Acme is known nowhere: no connection document, no answer, no replica; only the last two are
  // watched.
  ASSERT_EQ(QSFDbCreate("orders.qsf", 0xFF01, 0), 0);
  ntLogCommand("ok", "!");
  auto items = triggerItems("Replication Readiness Trigger", "RR", 1, "orders ready");
  append(items,
         {text("dbname", "orders.qsf"), text("ReplicaServer", "Beta/Acme"),
          list("ReplConditions", "Replica server does not respond;Database has no replica on destination"),
          number("MaxFires", 1), list("SelectedIDs1", "ok"), text("Message1", "R <READINESS_CONDITIONS>")});
  addDoc(kMa, items);
  load();
  ASSERT_EQ(row(1).size(), 1u);
  RunCycleTriggers(1, session_);
  ASSERT_TRUE(idle());
  EXPECT_EQ(row(1)[0]->condition.repReadiness.readyWork1, 0x90);
  EXPECT_EQ(agenttest::eventLogTexts(),
            (std::vector<std::string>{
                "R Destination server does not respond;Database, orders.qsf, has no replica on "
                "destination server Beta/Acme !"}));
}

TEST_F(ReplicationInAgent, ReadinessProblemsAreMaskedAndTheUnwatchedOnesLogged) {
  trigger_info* t = record(REPREADINESS_TRIGGER, "Beta/Acme");
  os::text::copyTo(t->basic.Description, "orders ready");
  struct Case {
    std::uint32_t bits, status, watched, found;
    std::vector<std::string> lines;
  } cases[] = {
      {0x8000, 0, 0x1E000, 0x8000, {}},
      {0x8000 | 0x10, 0, 0x80, 0x10, {}},
      {0x10 | 0x80 | 0x8000 | 0x10000, 0, 0x1E000, 0x10 | 0x8000 | 0x10000, {}},
      {0x10 | 0x80, 0, 0x4 | 0x1000, 0, {}},
      {0x500, 0, 0x500, 0x500, {}},
      {0x1,
       0,
       0xFFFFFFFF,
       0,
       {"ERROR No such source server: Alpha/Acme",
        "Above errors apply to: Replication Readiness Trigger orders ready"}},
      {0x2 | 0x8 | 0x20 | 0x4,
       0,
       0x4,
       0x4,
       {"ERROR No such destination server: Beta/Acme", "ERROR Source server does not respond: Alpha/Acme",
        "No such file, orders.qsf, on source server, Alpha/Acme",
        "Above errors apply to: Replication Readiness Trigger orders ready"}},
      {0x20000,
       QERR_NOEXIST,
       0xFFFFFFFF,
       0,
       {hvnrt_text::statusText(OQSTATUS{QERR_NOEXIST}) + ": orders.qsf",
        "Above errors apply to: Replication Readiness Trigger orders ready"}},
  };
  for (const Case& c : cases) {
    const std::size_t before = logLines().size();
    t->condition.repReadiness.ReplConditions = c.watched;
    EXPECT_EQ(ReportReadinessProblems(c.bits, c.status, t, "Alpha/Acme", "Replication Readiness"), c.found)
        << std::hex << c.bits;
    std::vector<std::string> lines = logLines();
    lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(before));
    // A line of kind 0 is its text, a blank and the (empty) second text.
    std::vector<std::string> expected;
    for (const std::string& l : c.lines) expected.push_back(l + " ");
    EXPECT_EQ(lines, expected) << std::hex << c.bits;
  }
}
}  // namespace
