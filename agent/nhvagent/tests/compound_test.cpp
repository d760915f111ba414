// Compound triggers: two conditions of other kinds each way round, fired only when both hold, the second
// evaluated also when the first is false, the required condition types, the wildcard rules, the path
// builders and the agent log's line form.
#include "evaluators/compound.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "eval_fixture.h"
#include "hvnrt/hvquillo.h"

namespace {
using agenttest::text;

// Leaves a database of three documents and a statistic of 80 behind for every test, so a condition
// is made true or false by its threshold alone.
class CompoundTrigger : public agenttest::EvaluatorTest {
 protected:
  void SetUp() override {
    EvaluatorTest::SetUp();
    // A failed ASSERT in the base SetUp returns only from that function, so without this check the
    // setup would go on with no working server.
    if (HasFatalFailure()) return;
    plainDb("pair.qsf");
    for (int i = 0; i < 3; ++i) addDoc("pair.qsf", {text("Subject", "x")});
    std::uint32_t load = 80;
    ASSERT_EQ(hvStatUpdate("Probe", "Load", 1, 0, &load), 0);
  }
  // The threshold is stored as text, since a statistic's record holds its value as a string;
  // docCount() below stores a number.
  void statistic(TRIGGER_CONDITION* c, int over) {
    os::text::copyTo(c->statistic.StatName, "Probe.Load");
    c->statistic.condition = HV_COND_GREATER;
    os::text::copyTo(c->statistic.StatValue, std::to_string(over));
  }
  void docCount(TRIGGER_CONDITION* c, int over) {
    os::text::copyTo(c->docCount.dbname, "pair.qsf");
    c->docCount.condition = HV_COND_GREATER;
    c->docCount.FieldValue = over;
  }
  // Calls the compound evaluator itself and not the dispatch table, so the checks see what this
  // one evaluation left in the record, the state and the log.
  void run(trigger_info* t) {
    EvalCall call{t, 0, "hvserver.qsf", nullptr, 1, &session_};
    EvaluateCompoundTrigger(call);
  }
  // Sets only the two kinds. The records condition1 and condition2 already exist when make()
  // returns, which is why the tests fill them without allocating anything.
  trigger_info* compound(const std::string& description, int kind1, int kind2) {
    trigger_info* t = make(COMPOUND_TRIGGER, description);
    t->condition.compound.conditionType1 = kind1;
    t->condition.compound.conditionType2 = kind2;
    return t;
  }
};

// The eight rows are every mix of true and false in both orders, so neither the position nor the
// kind of the failing condition can decide the result.
TEST_F(CompoundTrigger, BothConditionsMustHoldEachWayRound) {
  const struct {
    bool statisticFirst;
    bool statTrue, countTrue;
  } cases[] = {
      {true, true, true},  {true, true, false},  {true, false, true},  {true, false, false},
      {false, true, true}, {false, true, false}, {false, false, true}, {false, false, false},
  };
  // The number gives each case a description of its own; fires() looks up by description and would
  // otherwise add the cases together.
  int n = 0;
  for (const auto& c : cases) {
    const std::string description = "pair " + std::to_string(n++);
    trigger_info* t = c.statisticFirst ? compound(description, STATISTIC_TRIGGER, DOCCOUNT_TRIGGER)
                                       : compound(description, DOCCOUNT_TRIGGER, STATISTIC_TRIGGER);
    // The two pointers follow the order, so s is the statistic's record and d the document count's
    // in either case and the checks below serve both orders.
    TRIGGER_CONDITION* s =
        c.statisticFirst ? t->condition.compound.condition1 : t->condition.compound.condition2;
    TRIGGER_CONDITION* d =
        c.statisticFirst ? t->condition.compound.condition2 : t->condition.compound.condition1;
    // With the statistic at 80, over 50 holds and over 90 does not; with three documents, over 2
    // holds and over 5 does not.
    statistic(s, c.statTrue ? 50 : 90);
    docCount(d, c.countTrue ? 2 : 5);
    run(t);
    const bool both = c.statTrue && c.countTrue;
    EXPECT_EQ(fires(description), both ? 1 : 0) << description;
    EXPECT_EQ(t->currentState->trueThisCycle, both ? 1 : 0) << description;
    // Both were evaluated: what each found is in the Compound's own records.
    EXPECT_EQ(d->docCount.result, 3) << description;
    // docCount() fills in only the name, so the path found here was built during the evaluation.
    EXPECT_STREQ(d->docCount.fullPath, "pair.qsf");
    EXPECT_STREQ(s->statistic.currentName, "Probe.Load");
    // The found value is checked only where the statistic's condition holds; the 80 is expected as
    // text with one decimal.
    if (c.statTrue) {
      EXPECT_STREQ(s->statistic.foundValue, "80.0") << description;
    }
  }
}

TEST_F(CompoundTrigger, MissingConditionsAndWildcards) {
  // The kind -1 stands for a condition that was not chosen. The empty currentName below shows that
  // the first condition was not evaluated either, unlike a condition that is merely false.
  trigger_info* noType = compound("no type", STATISTIC_TRIGGER, -1);
  statistic(noType->condition.compound.condition1, 50);
  run(noType);
  EXPECT_TRUE(logHas("Halvern Monitor : ERROR - Compound Trigger no type, condition type required"));
  EXPECT_STREQ(noType->condition.compound.condition1->statistic.currentName, "");

  trigger_info* noRecord = compound("no record", STATISTIC_TRIGGER, DOCCOUNT_TRIGGER);
  // The record comes from the C allocator, so it is released with free; the null pointer is what
  // the evaluator must notice, and it keeps later cleanup away from freed memory.
  std::free(noRecord->condition.compound.condition2);
  noRecord->condition.compound.condition2 = nullptr;
  run(noRecord);
  EXPECT_TRUE(logHas("Halvern Monitor : ERROR - Compound Trigger no record, condition required"));

  // One side is a wildcard by its name pattern, the other by its subdirectory search. Either is
  // allowed alone, but a Compound can walk only one of its conditions.
  trigger_info* twoWild = compound("two wildcards", DOCCOUNT_TRIGGER, WHITESPACE_TRIGGER);
  os::text::copyTo(twoWild->condition.compound.condition1->docCount.dbname, "mail*.qsf");
  twoWild->condition.compound.condition2->whiteSpace.SubDirectorySearch = 1;
  run(twoWild);
  EXPECT_TRUE(logHas("Halvern Monitor : ERROR - Compound Trigger two wildcards, wildcard not allowed"));

  // A Database condition cannot be walked: its pattern is used as a name, with the message.
  trigger_info* db = compound("database pattern", DATABASE_TRIGGER, STATISTIC_TRIGGER);
  os::text::copyTo(db->condition.compound.condition1->database.dbname, "pa*.qsf");
  os::text::copyTo(db->condition.compound.condition1->database.fieldname, "Subject");
  statistic(db->condition.compound.condition2, 50);
  EXPECT_EQ(CompoundConditionIsWildcard(db, 0), 0);
  run(db);
  EXPECT_EQ(logCount("Halvern Monitor : ERROR - Compound Trigger database pattern, wildcard not allowed "),
            1);
  // The statistic holds at 80 over 50, so only the database side prevents the fire: pair.qsf would
  // match the pattern, but no database bears the pattern itself as its name.
  EXPECT_EQ(fires("database pattern"), 0);

  // A pattern in the name or a subdirectory search makes a wildcard. For Availability the name
  // counts only with type 1, the database check; with type 0 the same pattern is ignored.
  const struct {
    int kind;
    const char* name;
    int sub;
    int type;
    int wildcard;
  } kinds[] = {
      {FILE_TRIGGER, "*.log", 0, 0, 1},
      {FILE_TRIGGER, "a.log", 1, 0, 1},
      {FILE_TRIGGER, "a.log", 0, 0, 0},
      {STATISTIC_TRIGGER, "Probe.*", 0, 0, 1},
      {WHITESPACE_TRIGGER, "m*.qsf", 0, 0, 1},
      {ACLHISTORY_TRIGGER, "a.qsf", 1, 0, 1},
      {AVAILABILITY_TRIGGER, "m*.qsf", 0, 0, 0},
      {AVAILABILITY_TRIGGER, "m*.qsf", 0, 1, 1},
      {USER_TRIGGER, "*", 0, 0, 0},
  };
  // Each kind keeps its name in a different member, so a row of a further kind needs its own
  // branch here; without one the record stays as compound() made it.
  for (const auto& k : kinds) {
    trigger_info* t = compound("kinds", k.kind, STATISTIC_TRIGGER);
    TRIGGER_CONDITION* c = t->condition.compound.condition1;
    if (k.kind == FILE_TRIGGER) {
      os::text::copyTo(c->file.FileName, k.name);
      c->file.SubDirectorySearch = static_cast<std::int16_t>(k.sub);
    } else if (k.kind == STATISTIC_TRIGGER) {
      os::text::copyTo(c->statistic.StatName, k.name);
    } else if (k.kind == AVAILABILITY_TRIGGER) {
      os::text::copyTo(c->availability.dbname, k.name);
      c->availability.Type = k.type;
    } else if (k.kind == ACLHISTORY_TRIGGER) {
      os::text::copyTo(c->aclHistory.dbname, k.name);
      c->aclHistory.SubDirectorySearch = static_cast<std::int16_t>(k.sub);
    } else if (k.kind == WHITESPACE_TRIGGER) {
      os::text::copyTo(c->whiteSpace.dbname, k.name);
    }
    EXPECT_EQ(CompoundConditionIsWildcard(t, 0), k.wildcard) << k.kind << " " << k.name;
  }
}

// The wildcard is the second condition here, so the walk over the statistics has to take the
// result of the first condition into account for each of them.
TEST_F(CompoundTrigger, AWildcardStatisticFiresPerStatisticOnlyWhenTheOtherHolds) {
  for (const char* name : {"Queue.A", "Queue.B", "Queue.C"}) {
    // Queue.A and Queue.C stand at 100 and Queue.B at 1, so with the threshold of 50 two of the
    // three can fire.
    std::uint32_t v = std::string(name) == "Queue.B" ? 1 : 100;
    ASSERT_EQ(hvStatUpdate("Probe", name, 1, 0, &v), 0);
  }
  for (bool otherHolds : {false, true}) {
    const std::string description = otherHolds ? "queues, count holds" : "queues, count fails";
    trigger_info* t = compound(description, DOCCOUNT_TRIGGER, STATISTIC_TRIGGER);
    // Three documents are over 2 but not over 10, which switches the other condition without
    // touching the statistics.
    docCount(t->condition.compound.condition1, otherHolds ? 2 : 10);
    os::text::copyTo(t->condition.compound.condition2->statistic.StatName, "Probe.Queue.*");
    t->condition.compound.condition2->statistic.condition = HV_COND_GREATER;
    os::text::copyTo(t->condition.compound.condition2->statistic.StatValue, "50");
    run(t);
    EXPECT_EQ(fires(description), otherHolds ? 2 : 0) << description;
    // Every statistic was walked all the same, each on its own state.
    for (const char* key : {"Probe.Queue.A", "Probe.Queue.B", "Probe.Queue.C"})
      EXPECT_NE(FindTriggerStateInfo(key, t->stateList), nullptr) << description << " " << key;
    EXPECT_EQ(t->condition.compound.condition1->docCount.result, 3) << description;
  }
}

// An empty full path is joined from directory and name, without doubling a backslash. One already
// there is kept if it equals the name or lies under the directory, ignoring case; other\a.qsf does
// neither and is built anew.
TEST_F(CompoundTrigger, PathsOfTheConditionRecords) {
  const struct {
    const char* directory;
    const char* name;
    const char* fullPath;
    const char* expected;
  } cases[] = {
      {"mail", "a.qsf", "", "mail\\a.qsf"},
      {"", "a.qsf", "", "a.qsf"},
      {"mail\\", "a.qsf", "", "mail\\a.qsf"},
      {"mail", "a.qsf", "A.QSF", "A.QSF"},
      {"mail", "a.qsf", "MAIL\\b.qsf", "MAIL\\b.qsf"},
      {"mail", "a.qsf", "other\\a.qsf", "mail\\a.qsf"},
  };
  for (int kind : {WHITESPACE_TRIGGER, DOCTIMEOUT_TRIGGER, DBACTIVITY_TRIGGER, ACLHISTORY_TRIGGER,
                   AVAILABILITY_TRIGGER, REPINTEGRITY_TRIGGER, REPREADINESS_TRIGGER}) {
    for (const auto& c : cases) {
      TRIGGER_CONDITION cond{};
      char* directory = kind == DOCTIMEOUT_TRIGGER     ? cond.docTimeout.Directory
                        : kind == DBACTIVITY_TRIGGER   ? cond.dbActivity.Directory
                        : kind == ACLHISTORY_TRIGGER   ? cond.aclHistory.Directory
                        : kind == AVAILABILITY_TRIGGER ? cond.availability.Directory
                        : kind == REPINTEGRITY_TRIGGER ? cond.repIntegrity.Directory
                        : kind == REPREADINESS_TRIGGER ? cond.repReadiness.Directory
                                                       : cond.whiteSpace.Directory;
      // Every record keeps the location prefix in one layout behind its own leading fields.
      char* name = directory + 256 + 2;
      // Counted from the directory, the name starts at byte 258 and the full path at 514. A record
      // whose fields are moved would break this arithmetic without a compile error.
      char* full = name + 256;
      os::text::copyTo(directory, 256, c.directory);
      os::text::copyTo(name, 256, c.name);
      os::text::copyTo(full, 256, c.fullPath);
      BuildConditionPath(kind, &cond);
      EXPECT_STREQ(full, c.expected) << kind << " " << c.directory << " " << c.name << " " << c.fullPath;
    }
  }
  // A File condition gets two paths: one relative to the data directory, joined with a forward
  // slash, and one absolute for the file system.
  TRIGGER_CONDITION file{};
  ASSERT_EQ(::mkdir((data_ + "/logs").c_str(), 0700), 0);
  os::text::copyTo(file.file.Directory, "logs");
  os::text::copyTo(file.file.FileName, "a.log");
  BuildConditionPath(FILE_TRIGGER, &file);
  EXPECT_STREQ(file.file.fullPath, "logs/a.log");
  EXPECT_EQ(std::string(file.file.filePath), data_ + "/logs/a.log");
}

TEST_F(CompoundTrigger, AgentLogLines) {
  // The second text is cut to 25 characters and the first to 2300, so 40 and 3000 are long enough
  // to show both limits.
  AppendAgentLog("text of the line", std::string(40, 'd'));
  AppendAgentLog(std::string(3000, 't'));
  const std::vector<std::string> lines = agentLog();
  ASSERT_EQ(lines.size(), 2u);
  // The text begins at 27: an opening bracket, 24 characters of time, the closing bracket and a
  // space. Position 20, checked below, is the space before the year.
  EXPECT_EQ(lines[0].substr(27), "text of the line - " + std::string(25, 'd'));
  EXPECT_EQ(lines[1].substr(27), std::string(2300, 't'));
  // "[Tue Feb 09 08:51:53 2010] "
  EXPECT_EQ(lines[0][0], '[');
  EXPECT_EQ(lines[0].substr(25, 2), "] ");
  EXPECT_EQ(lines[0][20], ' ');
}
}  // namespace
