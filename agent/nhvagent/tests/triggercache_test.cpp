// The trigger table: rows by kind and frequency, cells by monitored database, the sorted insert with its
// replacement rules, the database list by whole names, and the refresh of changed and deleted documents.
#include "engine/triggercache.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "agentrun_fixture.h"
#include "hvnrt/hvtrigstate.h"

namespace {
using agenttest::number;
using agenttest::text;

class TriggerCache : public agenttest::AgentRunTest {
 protected:
  QNOTEID appTrigger(const std::string& db, const std::string& id, int frequency,
                     const std::string& description = "app", const std::string& app = "nosuchprog") {
    auto items = triggerItems("Application Trigger", id, frequency, description);
    append(items, {text("AppName", app), text("AppState", "<"), number("Instances", 1)});
    return addDoc(db, items);
  }
  // Evaluations of Application triggers, by description.
  static std::vector<std::string>& evaluated() {
    static std::vector<std::string> v;
    return v;
  }
  static int counting(const EvalCall& c) {
    evaluated().push_back(c.trigger->basic.Description);
    // An address book that cannot be read: the platform throws its status.
    if (std::string(c.trigger->basic.Description) == "thrower") throw static_cast<OQSTATUS>(0x0103);
    return kEvalFalse;
  }
  void SetUp() override {
    agenttest::AgentRunTest::SetUp();
    evaluated().clear();
    evaluatorTable().evaluate[APPLICATION_TRIGGER] = counting;
  }
  std::vector<std::string> slotNames() {
    std::vector<std::string> out;
    for (auto& s : databaseSlots()) out.push_back(s.name);
    return out;
  }
};

TEST_F(TriggerCache, RowsFollowKindAndFrequencyAndMoveWhenTheFrequencyChanges) {
  appTrigger(kMa, "B", 0, "every cycle");
  QNOTEID odd = appTrigger(kMa, "A", 3, "third cycle");
  auto availability = triggerItems("Availability Trigger", "C", 0, "port");
  append(availability, {text("Type", "TCP Application"), text("Port", "SMTP"), number("Timeout", 5)});
  addDoc(kMa, availability);
  load();
  ASSERT_EQ(row(0).size(), 1u);
  ASSERT_EQ(row(1).size(), 1u);
  ASSERT_EQ(row(2).size(), 1u);
  EXPECT_STREQ(row(1)[0]->basic.Description, "third cycle");
  EXPECT_STREQ(row(2)[0]->stateList->uniqueId, "SMTP");

  // Countdowns start at 0: evaluated in cycles 1 and 4 of thread 1.
  for (int cycle = 0; cycle < 6; ++cycle) RunCycleTriggers(1, session_);
  EXPECT_EQ(evaluated(), (std::vector<std::string>{"third cycle", "third cycle"}));

  updateDoc(kMa, odd, {number("MonitorFrequency", 0)});
  refresh();
  EXPECT_EQ(row(1).size(), 0u);
  ASSERT_EQ(row(0).size(), 2u);
  // Sorted by UniqueID without regard to case.
  EXPECT_STREQ(row(0)[0]->UniqueID, "A");
  EXPECT_STREQ(row(0)[1]->UniqueID, "B");
  EXPECT_TRUE(logHas("Halvern Monitor : Modified triggers in hvserver.qsf being updated."));
}

// A node read from a document holds what one read into zeroed memory holds, whatever its memory held before:
// an Application trigger's part of the condition record, and the whole record of any other kind.
TEST_F(TriggerCache, ANodeReadIntoUsedMemoryHoldsWhatAZeroedOneHolds) {
  const QNOTEID app = appTrigger(kMa, "A", 0, "app", "prog");
  auto availability = triggerItems("Availability Trigger", "C", 0, "port");
  append(availability, {text("Type", "TCP Application"), text("Port", "SMTP"), number("Timeout", 5)});
  const QNOTEID avail = addDoc(kMa, availability);
  struct Case {
    QNOTEID id;
    TRIGGER_KIND kind;
    std::size_t used;
  } cases[] = {{app, APPLICATION_TRIGGER, sizeof(APPLICATION_TRIGGER_INFO)},
               {avail, AVAILABILITY_TRIGGER, sizeof(TRIGGER_CONDITION)}};
  QDBHANDLE db = 0;
  ASSERT_EQ(QSFDbOpen(kMa, &db), 0);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.kind);
    auto build = [&](trigger_info* node) {
      QNOTEHANDLE n = 0;
      ASSERT_EQ(QSFNoteOpen(db, k.id, 0, &n), 0);
      bool replication = false;
      EXPECT_TRUE(BuildTriggerNode(n, node, k.id, kMa, &replication));
      QSFnoteClose(n);
    };
    auto* zeroed = static_cast<trigger_info*>(std::calloc(1, sizeof(trigger_info)));
    trigger_info* used = AllocateTriggerNode();
    ASSERT_TRUE(zeroed && used);
    std::memset(&used->condition, 0xA5, sizeof(TRIGGER_CONDITION));  // as a record freed before left it
    build(zeroed);
    build(used);
    EXPECT_EQ(used->basic.kind, k.kind);
    EXPECT_EQ(std::memcmp(&used->basic, &zeroed->basic, sizeof(BASIC_INFO)), 0);
    EXPECT_EQ(std::memcmp(&used->condition, &zeroed->condition, k.used), 0);
    EXPECT_EQ(used->compoundFlag, 0);
    EXPECT_STREQ(used->stateList->uniqueId, zeroed->stateList->uniqueId);
    FreeTriggerNode(zeroed);
    FreeTriggerNode(used);
  }
  QSFDbClose(db);
}

TEST_F(TriggerCache, AFailedEvaluationIsLoggedAndTheWalkGoesOn) {
  appTrigger(kMa, "A", 0, "thrower");
  appTrigger(kMa, "B", 0, "after it");
  load();
  EXPECT_NO_THROW(RunCycleTriggers(0, session_));
  EXPECT_NO_THROW(RunCycleTriggers(0, session_));
  EXPECT_EQ(evaluated(), (std::vector<std::string>{"thrower", "after it", "thrower", "after it"}));
  EXPECT_EQ(logCount("Halvern Monitor : ERROR - Application trigger thrower not evaluated: its evaluation "
                     "failed. "),
            2);
}

TEST_F(TriggerCache, TheDocumentReadLaterReplacesOneWithTheSameUniqueId) {
  appTrigger(kMa, "Same", 0, "first");
  appTrigger(kMa, "same", 0, "second");
  load();
  ASSERT_EQ(row(0).size(), 1u);
  EXPECT_STREQ(row(0)[0]->basic.Description, "second");
}

TEST_F(TriggerCache, ChangedDeletedAndConflictDocumentsAtTheRefresh) {
  QNOTEID a = appTrigger(kMa, "A", 0, "a");
  QNOTEID b = appTrigger(kMa, "B", 0, "b");
  QNOTEID c = appTrigger(kMa, "C", 0, "c");
  load();
  ASSERT_EQ(row(0).size(), 3u);
  trigger_info* untouched = row(0)[2];
  updateDoc(kMa, a, {text("Description", "a changed")});
  deleteDoc(kMa, b);
  updateDoc(kMa, c, {text("$Conflict", "")});
  addDoc(kMa, {text("Form", "Parameters Form"), text("Parameter", "x")});
  refresh();
  ASSERT_EQ(row(0).size(), 2u);
  EXPECT_STREQ(row(0)[0]->basic.Description, "a changed");
  // A document in conflict is skipped; its cached version stays.
  EXPECT_EQ(row(0)[1], untouched);
  // A document that is no longer a trigger no longer counts as one.
  updateDoc(kMa, a, {text("Form", "Memo")});
  refresh();
  ASSERT_EQ(row(0).size(), 1u);
  EXPECT_STREQ(row(0)[0]->UniqueID, "C");
}

TEST_F(TriggerCache, TheDatabaseListComparesWholeNamesWithoutRegardToCase) {
  for (const char* db : {"a.qsf", "data.qsf", "c.qsf"}) ASSERT_EQ(QSFDbCreate(db, 0xFF01, 0), 0);
  appTrigger("a.qsf", "A", 0, "in a");
  appTrigger("data.qsf", "D", 0, "in data");
  appTrigger("c.qsf", "C", 0, "in c");
  ASSERT_EQ(SetParamStringEx("MA Database List", "a.qsf, data.qsf,\tc.qsf", "HVAgent", HV_COMPONENT_MONITOR),
            1);
  load();
  EXPECT_EQ(slotNames(), (std::vector<std::string>{"a.qsf", "data.qsf", "c.qsf"}));
  trigger_info* inData = databaseSlots()[1].cells[0][0];

  ASSERT_EQ(SetParamStringEx("MA Database List", "DATA.QSF, c.qsf", "HVAgent", HV_COMPONENT_MONITOR), 1);
  refresh();
  EXPECT_EQ(slotNames(), (std::vector<std::string>{"data.qsf", "c.qsf"}));
  // A change of letter case is no change: the slot keeps its triggers.
  EXPECT_EQ(databaseSlots()[0].cells[0][0], inData);
  ASSERT_EQ(databaseSlots()[1].cells[0].size(), 1u);
  EXPECT_STREQ(databaseSlots()[1].cells[0][0]->basic.Description, "in c");
  EXPECT_STREQ(databaseSlots()[1].cells[0][0]->slotDatabase, "c.qsf");
  // The per-cycle walk evaluates by slot, in list order.
  RunCycleTriggers(0, session_);
  EXPECT_EQ(evaluated(), (std::vector<std::string>{"in data", "in c"}));
}

TEST_F(TriggerCache, MoreThanFiftyMonitoredDatabasesAreAllLoaded) {
  // Slots 1 to 49 name databases that do not exist; slots 0 and 50 hold a trigger each.
  std::string list;
  for (int i = 0; i <= 50; ++i) list += (i ? ",ma" : "ma") + std::to_string(i) + ".qsf";
  for (int i : {0, 50}) {
    std::string name = "ma" + std::to_string(i) + ".qsf";
    ASSERT_EQ(QSFDbCreate(name.c_str(), 0xFF01, 0), 0);
    appTrigger(name, "T" + std::to_string(i), 0, name);
  }
  // The list is longer than a fixed field of the settings: it is read whole, and the table has no limit.
  ASSERT_GT(list.size(), 255u);
  ASSERT_EQ(SetParamStringEx("MA Database List", list.c_str(), "HVAgent", HV_COMPONENT_MONITOR), 1);
  ASSERT_EQ(ReadAgentParameters(), 0);
  EXPECT_FALSE(logHas("No MA's specified"));
  BuildDatabaseList();
  ASSERT_EQ(databaseSlots().size(), 51u);
  // Only the two real databases are loaded whole; the others count as loaded and are skipped silently.
  for (std::size_t i = 1; i < 50; ++i) databaseSlots()[i].isNew = false;
  LoadTriggers(0);
  ASSERT_EQ(row(0).size(), 2u);
  ASSERT_EQ(databaseSlots()[50].cells[0].size(), 1u);
  EXPECT_STREQ(databaseSlots()[50].cells[0][0]->basic.Description, "ma50.qsf");
}

TEST_F(TriggerCache, AMonitoredDatabaseReplacedByAnotherFileIsLoadedAgain) {
  appTrigger(kMa, "A", 0, "in the old file");
  load();
  refresh();  // the refresh keeps its handle of the file from here on
  ASSERT_EQ(row(0).size(), 1u);
  ASSERT_EQ(QSFDbCreate("next.qsf", 0xFF01, 0), 0);
  appTrigger("next.qsf", "B", 0, "in the new file");
  std::filesystem::rename(data_ + "/next.qsf", data_ + "/" + kMa);
  refresh();
  ASSERT_EQ(row(0).size(), 1u);
  EXPECT_STREQ(row(0)[0]->basic.Description, "in the new file");
  EXPECT_TRUE(
      logHas("Halvern Monitor : hvserver.qsf was replaced by another file; its triggers are loaded again."));
  // The same file again: only its changes are read.
  appTrigger(kMa, "C", 0, "added later");
  refresh();
  EXPECT_EQ(row(0).size(), 2u);
  EXPECT_EQ(logCount("Halvern Monitor : hvserver.qsf was replaced by another file; its triggers are loaded "
                     "again. "),
            1);
}

TEST_F(TriggerCache, AnUnreadableDatabaseIsReportedAndTriedAgain) {
  ASSERT_EQ(SetParamStringEx("MA Database List", "missing.qsf", "HVAgent", HV_COMPONENT_MONITOR), 1);
  load();
  EXPECT_EQ(logCount("Halvern Monitor : ERROR - Unable to read database missing.qsf listed in \"MA Database "
                     "List\" in the \"HVAgent\" section. "),
            1);
  ASSERT_EQ(QSFDbCreate("missing.qsf", 0xFF01, 0), 0);
  appTrigger("missing.qsf", "M", 0, "late");
  refresh();
  ASSERT_EQ(row(0).size(), 1u);
  EXPECT_STREQ(row(0)[0]->basic.Description, "late");
}

TEST_F(TriggerCache, ATriggerReplacedWhileFiringTellsItsThreadsToStop) {
  QNOTEID a = appTrigger(kMa, "A", 0, "a");
  load();
  trigger_info* live = row(0)[0];
  live->firingThreads = 1;
  live->stateList->level = 2;
  updateDoc(kMa, a, {text("Description", "a again")});
  refresh();
  trigger_info* again = row(0)[0];
  EXPECT_STREQ(again->basic.Description, "a again");
  EXPECT_EQ(again->firingThreads, 1);
  EXPECT_EQ(again->stateList->level, 4);
}
}  // namespace
