// Document Timeout triggers: documents older than the time climb the escalation levels across evaluations,
// a firing thread's evaluation leaves their levels, changed documents start again, the item test's formula
// takes field values only as literals, and the level texts stop at their size.
#include "evaluators/doctimeout.h"

#include <gtest/gtest.h>

#include "eval_fixture.h"
#include "evaluators/compound.h"

namespace {
using agenttest::text;

// The platform's clock moved on by whole seconds, so that documents written now are old.
struct ClockOffset {
  ~ClockOffset() { ::unsetenv("QUILLO_CLOCK_OFFSET"); }
  void set(int seconds) { ::setenv("QUILLO_CLOCK_OFFSET", std::to_string(seconds).c_str(), 1); }
};

class DocumentTimeout : public agenttest::EvaluatorTest {
 protected:
  trigger_info* watch(const std::string& description, int value, const char* units,
                      int condition = HV_COND_GREATER) {
    trigger_info* t = make(DOCTIMEOUT_TRIGGER, description);
    DOCTIMEOUT_TRIGGER_INFO& d = t->condition.docTimeout;
    os::text::copyTo(d.dbname, "docs.qsf");
    BuildConditionPath(DOCTIMEOUT_TRIGGER, &t->condition);
    d.condition = condition;
    d.DocValue = value;
    os::text::copyTo(d.ValueUnits, units);
    t->action.MaxFires = -1;
    return t;
  }
  static std::string hex(QNOTEID id) { return formatText("%X", static_cast<unsigned>(id)); }
};

TEST_F(DocumentTimeout, OldDocumentsClimbTheLevels) {
  ClockOffset clock;
  plainDb("docs.qsf");
  const QNOTEID a = addDoc("docs.qsf", {text("Subject", "a")});
  const QNOTEID b = addDoc("docs.qsf", {text("Subject", "b")});
  clock.set(3 * 3600);
  const QNOTEID fresh = addDoc("docs.qsf", {text("Subject", "fresh")});
  trigger_info* t = watch("timeout", 2, "Hours");
  DOCTIMEOUT_TRIGGER_INFO& d = t->condition.docTimeout;
  const std::string both = hex(a) + "," + hex(b);
  EXPECT_EQ(CheckDocumentTimeouts(t, 0, 1), 1);
  EXPECT_EQ(std::string(d.levelTexts[0]), both);
  EXPECT_EQ(d.levelCounts[0], 2);
  EXPECT_EQ(CheckDocumentTimeouts(t, 0, 1), 1);
  EXPECT_EQ(std::string(d.levelTexts[1]), both);
  EXPECT_STREQ(d.levelTexts[0], "");
  // A firing thread's evaluation marks them and leaves their levels.
  EXPECT_EQ(CheckDocumentTimeouts(t, 0, 0), 1);
  EXPECT_EQ(std::string(d.levelTexts[1]), both);
  EXPECT_EQ(CheckDocumentTimeouts(t, 0, 1), 1);
  EXPECT_EQ(std::string(d.levelTexts[2]), both);
  EXPECT_EQ(CheckDocumentTimeouts(t, 0, 1), 1);
  EXPECT_EQ(std::string(d.levelTexts[2]), both);
  EXPECT_EQ(d.levelCounts[2], 2);

  // A changed document leaves the list; when it times out again it starts at level 1.
  updateDoc("docs.qsf", a, {text("Subject", "a again")});
  EXPECT_EQ(CheckDocumentTimeouts(t, 0, 1), 1);
  EXPECT_EQ(std::string(d.levelTexts[2]), hex(b));
  EXPECT_STREQ(d.levelTexts[0], "");
  clock.set(6 * 3600 + 60);
  EXPECT_EQ(CheckDocumentTimeouts(t, 0, 1), 1);
  EXPECT_EQ(std::string(d.levelTexts[0]), hex(a) + "," + hex(fresh));

  // The documents changed within the time, with any other condition; nothing found: result 0 and the list
  // starts empty next time.
  trigger_info* recent = watch("recent", 30, "Minutes", HV_COND_LESS);
  EXPECT_EQ(CheckDocumentTimeouts(recent, 0, 1), 0);
  EXPECT_EQ(recent->currentState->firstSearch[0], 1);
  addDoc("docs.qsf", {text("Subject", "now")});
  EXPECT_EQ(CheckDocumentTimeouts(recent, 0, 1), 1);
  EXPECT_EQ(recent->condition.docTimeout.levelCounts[0], 1);
}

TEST_F(DocumentTimeout, MaxFiresEndsTheReportsOfADocumentUntilItChanges) {
  ClockOffset clock;
  plainDb("docs.qsf");
  const QNOTEID a = addDoc("docs.qsf", {text("Subject", "a")});
  clock.set(2 * 86400);
  trigger_info* t = watch("limited", 1, "Days");
  DOCTIMEOUT_TRIGGER_INFO& d = t->condition.docTimeout;
  t->action.MaxFires = 3;
  for (int level = 1; level <= 3; ++level) {
    EXPECT_EQ(CheckDocumentTimeouts(t, 0, 1), 1) << level;
    EXPECT_EQ(d.levelCounts[level - 1], 1) << level;
  }
  // Fired as often as allowed: it stays quiet for as long as it stays stale, not only once.
  for (int again = 0; again < 3; ++again) {
    EXPECT_EQ(CheckDocumentTimeouts(t, 0, 1), 0) << again;
    EXPECT_EQ(d.levelCounts[0] + d.levelCounts[1] + d.levelCounts[2], 0) << again;
  }
  // Changed, it leaves the list; stale again, it starts at level 1.
  updateDoc("docs.qsf", a, {text("Subject", "a again")});
  EXPECT_EQ(CheckDocumentTimeouts(t, 0, 1), 0);
  clock.set(4 * 86400);
  EXPECT_EQ(CheckDocumentTimeouts(t, 0, 1), 1);
  EXPECT_EQ(std::string(d.levelTexts[0]), hex(a));
}

TEST_F(DocumentTimeout, TheItemTestTakesValuesAsLiteralsOnly) {
  ClockOffset clock;
  plainDb("docs.qsf");
  addDoc("docs.qsf", {text("Subject", "a"), text("Status", "Open")});
  addDoc("docs.qsf", {text("Subject", "b"), text("Status", "Closed")});
  addDoc("docs.qsf", {text("Subject", "c")});
  clock.set(7200);
  const struct {
    const char* field;
    int fieldCondition;
    const char* value;
    int count;
  } cases[] = {
      {"Status", 0, "Open", 1},
      {"Status", 1, "Open", 2},  // a missing item is not "Open" either
      {"Status", 2, "", 2},
      {"Status", 3, "", 1},
      {"Status", 4, "lose", 1},
      {"Status", 0, "x\" | @True | \"", 0},  // a value that closes the literal selects nothing
      {"", 0, "", 3},
  };
  for (const auto& c : cases) {
    trigger_info* t = watch("item test", 1, "Hours");
    DOCTIMEOUT_TRIGGER_INFO& d = t->condition.docTimeout;
    os::text::copyTo(d.fieldname, c.field);
    d.FieldCondition = c.fieldCondition;
    os::text::copyTo(d.FieldValue, c.value);
    CheckDocumentTimeouts(t, 0, 1);
    EXPECT_EQ(d.levelCounts[0], c.count) << c.field << " " << c.fieldCondition << " " << c.value;
  }
  trigger_info* bad = watch("bad name", 1, "Hours");
  os::text::copyTo(bad->condition.docTimeout.fieldname, "Status) | @True | (x");
  EXPECT_EQ(CheckDocumentTimeouts(bad, 0, 1), 0);
  EXPECT_EQ(bad->condition.docTimeout.levelCounts[0], 0);
  EXPECT_TRUE(logHas("Document Timeout Trigger bad name, invalid field name"));
}

TEST_F(DocumentTimeout, LevelTextsStopAtTheirSize) {
  ClockOffset clock;
  plainDb("docs.qsf");
  const int n = 300;
  QDBHANDLE db = 0;
  ASSERT_EQ(QSFDbOpen("docs.qsf", &db), 0);
  for (int i = 0; i < n; ++i) {
    QNOTEHANDLE note = 0;
    ASSERT_EQ(QSFNoteCreate(db, &note), 0);
    ASSERT_EQ(QSFNoteUpdate(note, 0), 0);
    QSFnoteClose(note);
  }
  QSFDbClose(db);
  clock.set(7200);
  trigger_info* t = watch("many", 1, "Hours");
  EXPECT_EQ(CheckDocumentTimeouts(t, 0, 1), 1);
  EXPECT_EQ(t->condition.docTimeout.levelCounts[0], n);
  const std::string listed = t->condition.docTimeout.levelTexts[0];
  EXPECT_LT(listed.size(), 1024u);
  EXPECT_GT(listed.size(), 1000u);
  EXPECT_NE(listed.back(), ',');
}
}  // namespace
