// White Space, Document Count and Database Activity triggers: their operators, the size limit, sums over
// 4 GiB, invalid conditions, activity windows and "increases by", and the failures.
#include "evaluators/dbchecks.h"

#include <gtest/gtest.h>
#include <quillo/qadmin.h>

#include "eval_fixture.h"
#include "evaluators/compound.h"
#include "hvnrt/hvtext.h"

namespace {
using agenttest::text;

// Supplies invented space figures through spaceUsageCall(). They are static because the replaced
// call receives no object to read them from, so they also outlast a test and have to be set before
// a check uses them.
struct FakeSpace {
  static std::uint64_t allocated, freeBytes;
  // The handle is ignored and the status is 0, so a row's result depends on its two figures and
  // not on the real file.
  static QSTATUS call(QDBHANDLE, std::uint64_t* a, std::uint64_t* f) {
    *a = allocated;
    *f = freeBytes;
    return 0;
  }
};
std::uint64_t FakeSpace::allocated = 0, FakeSpace::freeBytes = 0;

class DatabaseChecks : public agenttest::EvaluatorTest {
 protected:
  // Puts the platform's call back even when a failed assertion ended the test early; otherwise the
  // next test would still read FakeSpace's last figures.
  void TearDown() override {
    spaceUsageCall() = qcDbSpaceUsage64;
    EvaluatorTest::TearDown();
  }
  // The name is written through whiteSpace for all three kinds, which relies on docCount and
  // dbActivity finding dbname at the same place in the condition. The copy comes before
  // BuildConditionPath, which works on the filled condition.
  trigger_info* onDb(TRIGGER_KIND kind, const std::string& description, const std::string& path) {
    trigger_info* t = make(kind, description);
    os::text::copyTo(t->condition.whiteSpace.dbname, path);
    BuildConditionPath(kind, &t->condition);
    return t;
  }
};

TEST_F(DatabaseChecks, WhiteSpaceShareAgainstItsThreshold) {
  plainDb("space.qsf");
  spaceUsageCall() = FakeSpace::call;
  const std::uint64_t GiB = 1ull << 30;
  // The share is free / (allocated + free) in percent: 400000 of 1000000 gives 40. The stored
  // result is cut to a whole number, but the comparison is not made on it: 25.5 is stored as 25
  // and still does not equal 25. With 3 GiB + 2 GiB, a 32-bit sum would wrap to 1 GiB and give 200
  // instead of 40.
  const struct {
    std::uint64_t allocated, freeBytes;
    int condition, value, from, to;
    int expected, result;
  } cases[] = {
      {600000, 400000, HV_COND_GREATER, 30, 0, 0, 1, 40},
      {500000, 400000, HV_COND_GREATER, 30, 0, 0, 0, -7},  // below the minimum size: result unchanged
      {745000, 255000, HV_COND_EQUAL, 25, 0, 0, 0, 25},    // 25.5 % is not 25
      {750000, 250000, HV_COND_EQUAL, 25, 0, 0, 1, 25},
      {750000, 250000, HV_COND_NOT_EQUAL, 25, 0, 0, 0, 25},
      {900000, 100000, HV_COND_LESS, 20, 0, 0, 1, 10},
      {800000, 200000, HV_COND_RANGE, 0, 10, 20, 0, 20},  // ends excluded
      {850000, 150000, HV_COND_RANGE, 0, 10, 20, 1, 15},
      {3 * GiB, 2 * GiB, HV_COND_EQUAL, 40, 0, 0, 1, 40},  // summed in 64 bits: no wrap at 4 GiB
      {600000, 400000, HV_COND_CONTAINS, 30, 0, 0, 0, 40},
  };
  for (const auto& c : cases) {
    trigger_info* t = onDb(WHITESPACE_TRIGGER, "space", "space.qsf");
    WHITESPACE_TRIGGER_INFO& w = t->condition.whiteSpace;
    // No share can be -7, so finding it afterwards proves that the check left the result alone.
    w.result = -7;
    w.condition = c.condition;
    w.FieldValue = c.value;
    w.from = c.from;
    w.to = c.to;
    FakeSpace::allocated = c.allocated;
    FakeSpace::freeBytes = c.freeBytes;
    EXPECT_EQ(CheckWhiteSpace(t), c.expected) << c.allocated << "/" << c.freeBytes << " " << c.condition;
    // The share is stored for a false or an invalid condition too; the size limit is the one case
    // here that stores nothing.
    EXPECT_EQ(w.result, c.result) << c.allocated << "/" << c.freeBytes;
  }
  // Logged by the last row, whose operator does not apply to a share.
  EXPECT_TRUE(logHas("Invalid condition : Trigger space, Database:space.qsf"));

  // The platform's own figures of a small database: below the default minimum, never true.
  spaceUsageCall() = qcDbSpaceUsage64;
  trigger_info* real = onDb(WHITESPACE_TRIGGER, "real", "space.qsf");
  real->condition.whiteSpace.condition = HV_COND_LESS;
  // A share is at most 100, so "less than 101" holds for any database and the size limit alone can
  // make this check false.
  real->condition.whiteSpace.FieldValue = 101;
  EXPECT_EQ(CheckWhiteSpace(real), 0);
  // The same trigger turns true without being rebuilt, so the limit is taken from the settings at
  // the time of the check.
  updateAgentSettings([](AgentSettings& s) { s.minDatabaseSizeToCompact = 0; });
  EXPECT_EQ(CheckWhiteSpace(real), 1);

  trigger_info* missing = onDb(WHITESPACE_TRIGGER, "gone", "gone.qsf");
  EXPECT_EQ(CheckWhiteSpace(missing), 0);
  EXPECT_TRUE(logHas(hvnrt_text::statusText(QSTATUS{259}) + ": Trigger gone, Database gone.qsf"));
}

TEST_F(DatabaseChecks, DocumentCountAgainstItsThresholdOrRange) {
  plainDb("count.qsf");
  trigger_info* empty = onDb(DOCCOUNT_TRIGGER, "empty", "count.qsf");
  empty->condition.docCount.condition = HV_COND_EQUAL;
  // Zero documents is a valid count that can satisfy a condition, not a failure.
  empty->condition.docCount.FieldValue = 0;
  EXPECT_EQ(CheckDocumentCount(empty), 1);
  for (int i = 0; i < 4; ++i) addDoc("count.qsf", {text("Subject", std::to_string(i))});
  // Five documents are added and one is deleted; the expected count of 4 shows that a deletion
  // leaves nothing behind in the count.
  QNOTEID gone = addDoc("count.qsf", {text("Subject", "deleted")});
  deleteDoc("count.qsf", gone);
  // With 4 documents, the range 2 to 4 is false and 2 to 5 is true, since the ends are excluded.
  // The unsupported operator gives false but still stores the count.
  const struct {
    int condition, value, from, to, expected;
  } cases[] = {
      {HV_COND_EQUAL, 4, 0, 0, 1},    {HV_COND_NOT_EQUAL, 4, 0, 0, 0}, {HV_COND_GREATER, 3, 0, 0, 1},
      {HV_COND_LESS, 4, 0, 0, 0},     {HV_COND_RANGE, 0, 2, 4, 0},     {HV_COND_RANGE, 0, 2, 5, 1},
      {HV_COND_CONTAINS, 4, 0, 0, 0},
  };
  for (const auto& c : cases) {
    trigger_info* t = onDb(DOCCOUNT_TRIGGER, "count", "count.qsf");
    DOCCOUNT_TRIGGER_INFO& d = t->condition.docCount;
    d.condition = c.condition;
    d.FieldValue = c.value;
    d.from = c.from;
    d.to = c.to;
    EXPECT_EQ(CheckDocumentCount(t), c.expected) << c.condition;
    EXPECT_EQ(d.result, 4);
  }
  trigger_info* missing = onDb(DOCCOUNT_TRIGGER, "missing", "nothere.qsf");
  // A database that cannot be opened must leave the previous result standing, hence a value that
  // no count in this test produces.
  missing->condition.docCount.result = 9;
  EXPECT_EQ(CheckDocumentCount(missing), 0);
  EXPECT_EQ(missing->condition.docCount.result, 9);
  EXPECT_TRUE(logHas("Trigger missing, Document Count nothere.qsf"));
}

TEST_F(DatabaseChecks, ActivityCountersWindowsAndIncreases) {
  plainDb("busy.qsf");
  std::vector<QNOTEID> ids;
  for (int i = 0; i < 3; ++i) ids.push_back(addDoc("busy.qsf", {text("Subject", "x")}));
  // Opens notes in turn, starting again at the first: read(4) opens notes 0, 1, 2 and 0. A failed
  // ASSERT in here leaves the lambda only, and the test goes on.
  auto read = [&](int times) {
    QDBHANDLE db = 0;
    ASSERT_EQ(QSFDbOpen("busy.qsf", &db), 0);
    for (int i = 0; i < times; ++i) {
      QNOTEHANDLE n = 0;
      ASSERT_EQ(QSFNoteOpen(db, ids[static_cast<std::size_t>(i) % ids.size()], 0, &n), 0);
      QSFnoteClose(n);
    }
    QSFDbClose(db);
  };
  read(3);
  trigger_info* week = onDb(DBACTIVITY_TRIGGER, "week reads", "busy.qsf");
  DBACTIVITY_TRIGGER_INFO& a = week->condition.dbActivity;
  a.ActivityScope = 1;
  a.ActivityType = 1;
  a.condition = HV_COND_GREATER;
  a.Value = 2;
  EXPECT_EQ(CheckDatabaseActivity(week, 0), 1);
  // Three opens give 3, so creating the three documents did not add to this counter.
  EXPECT_EQ(a.result, 3);
  a.condition = HV_COND_RANGE;
  a.from = 1;
  a.to = 3;
  EXPECT_EQ(CheckDatabaseActivity(week, 0), 0);  // ends excluded
  a.to = 4;
  EXPECT_EQ(CheckDatabaseActivity(week, 0), 1);

  trigger_info* rise = onDb(DBACTIVITY_TRIGGER, "rise", "busy.qsf");
  DBACTIVITY_TRIGGER_INFO& r = rise->condition.dbActivity;
  r.ActivityScope = 0;
  r.ActivityType = 1;
  r.condition = HV_COND_INCREASES_BY;
  r.Value = 5;
  // The first check has no earlier counter, so it is false whatever the value and only saves the
  // counter for the next one.
  EXPECT_EQ(CheckDatabaseActivity(rise, 0), 0);  // nothing to compare with yet
  EXPECT_EQ(rise->currentState->previousValue[0], r.result);
  read(4);
  // Four more opens fall short of the required rise of 5.
  EXPECT_EQ(CheckDatabaseActivity(rise, 0), 0);
  read(5);
  EXPECT_EQ(CheckDatabaseActivity(rise, 0), 1);

  // An invalid condition is logged and still stores the counter.
  r.condition = HV_COND_EQUAL;
  // A counter is never -1, so the equality below proves that the check wrote the value even though
  // it rejected the operator.
  rise->currentState->previousValue[0] = -1;
  EXPECT_EQ(CheckDatabaseActivity(rise, 0), 0);
  EXPECT_EQ(rise->currentState->previousValue[0], r.result);
  EXPECT_TRUE(logHas("Invalid condition : Trigger rise, Database:busy.qsf"));

  // A database that records no activity: false and, even in the first cycle, nothing logged.
  ASSERT_EQ(quillo::admin::SetActivityRecording(data_ + "/busy.qsf", false), 0u);
  // Counted right before the check, so that messages from the earlier steps do not matter.
  const std::size_t lines = logLines().size();
  EXPECT_EQ(CheckDatabaseActivity(week, 0), 0);
  EXPECT_EQ(logLines().size(), lines);
}
}  // namespace
