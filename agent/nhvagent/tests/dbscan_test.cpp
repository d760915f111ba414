// The Database trigger: the scan by form and scope, the field examination of texts, numbers, times and
// lists, occurrences, "does not contain", the log database's event lines judged once, the shared scan of
// several triggers, the open failures and the Compound condition that is not fired by the scan.
#include "evaluators/dbscan.h"

#include <gtest/gtest.h>

#include "eval_fixture.h"
#include "hvnrt/hvtext.h"

namespace {
using agenttest::list;
using agenttest::number;
using agenttest::text;
using agenttest::timeItem;

class DatabaseTrigger : public agenttest::EvaluatorTest {
 protected:
  // The watched log database is not the platform's own server log, which the agent's lines go to.
  void SetUp() override {
    EvaluatorTest::SetUp();
    updateAgentSettings([](AgentSettings& s) { s.logDatabase = "events.qsf"; });
  }
  trigger_info* watch(const std::string& description, const std::string& db, const std::string& field,
                      int condition, const std::string& value, int scope = 0) {
    trigger_info* t = make(DATABASE_TRIGGER, description);
    DATABASE_TRIGGER_INFO& d = t->condition.database;
    os::text::copyTo(d.dbname, db);
    os::text::copyTo(d.currentDatabase, db);
    os::text::copyTo(d.fieldname, field);
    os::text::copyTo(d.FieldValue, value);
    d.condition = condition;
    d.Scope = scope;
    return t;
  }
  bool isTrue(const trigger_info* t) { return t->currentState->trueThisCycle != 0; }
  // A log line of the platform's form, stamped with the time given.
  static std::string line(const TIMEDATE& at, const std::string& message) {
    return timeText(at) + " " + message;
  }
  static TIMEDATE hoursFrom(TIMEDATE t, int hours) {
    qcTimeShift(&t, 0, 0, hours, 0, 0, 0);
    return t;
  }
  // Two activities on the log database: one finished now whose line is two hours old, one going on.
  void addSessions(const TIMEDATE& now) {
    addDoc("events.qsf", {text("Form", "Session"), list("Body", line(hoursFrom(now, -2), "session error")),
                          timeItem("FinishTime", timeText(now))});
    addDoc("events.qsf", {text("Form", "Session"), list("Body", line(now, "session error, going on"))});
  }
};

TEST_F(DatabaseTrigger, TextConditionsFormsAndOccurrences) {
  plainDb("docs.qsf");
  addDoc("docs.qsf", {text("Form", "Memo"), text("Subject", "Disk ERROR on drive C")});
  addDoc("docs.qsf", {text("Form", "Memo"), text("Subject", "all well")});
  addDoc("docs.qsf", {text("Form", "Report"), text("Subject", "error in report")});
  addDoc("docs.qsf", {text("Form", "Memo"), text("Subject", "Halvern Monitor : >>>>> error seen")});
  addDoc("docs.qsf", {text("Form", "Memo")});  // without the item: skipped
  const struct {
    const char* form;
    int condition;
    const char* value;
    int occurrences;
    bool isTrue;
    int matches;
  } cases[] = {
      {"", HV_COND_CONTAINS, "error", 0, true, 2},  // the agent's own line is no match
      {"Memo", HV_COND_CONTAINS, "error", 0, true, 1},
      {"Memo", HV_COND_CONTAINS, "error", 2, false, 1},
      {"", HV_COND_CONTAINS, "error", 2, true, 2},
      {"", HV_COND_CONTAINS, "error", 3, false, 2},
      {"", HV_COND_EQUAL, "ALL WELL", 0, true, 1},
      {"", HV_COND_NOT_EQUAL, "all well", 0, true, 3},
      {"", HV_COND_GREATER, "h", 0, true, 1},
      {"", HV_COND_LESS, "b", 0, true, 1},
      {"", HV_COND_RANGE, "a", 0, false, 0},  // texts are not examined for a range
      {"Report", HV_COND_EQUAL, "all well", 0, false, 0},
      // The form enters the formula as a literal: a form that closes it selects nothing.
      {"Memo\" | @True | \"", HV_COND_CONTAINS, "e", 0, false, 0},
  };
  for (const auto& c : cases) {
    trigger_info* t = watch("text", "docs.qsf", "Subject", c.condition, c.value);
    os::text::copyTo(t->condition.database.FormName, c.form);
    t->condition.database.occurrences = static_cast<std::int16_t>(c.occurrences);
    EXPECT_EQ(QuilloSearch(t, 0), 0u);
    EXPECT_EQ(isTrue(t), c.isTrue) << c.form << " " << c.condition << " " << c.value;
    EXPECT_EQ(t->condition.database.matchCount, c.matches) << c.form << " " << c.condition << " " << c.value;
  }
}

TEST_F(DatabaseTrigger, DoesNotContainIsDecidedAfterTheScan) {
  plainDb("dnc.qsf");
  const struct {
    int containing;
    int occurrences;
    bool isTrue;
  } cases[] = {{0, 0, true}, {0, 1, true}, {1, 0, false}, {2, 3, true}, {3, 3, false}};
  int have = 0;
  for (const auto& c : cases) {
    for (; have < c.containing; ++have) addDoc("dnc.qsf", {text("Subject", "a failure here")});
    if (have > c.containing) continue;
    trigger_info* t = watch("dnc", "dnc.qsf", "Subject", HV_COND_NOT_CONTAINS, "failure");
    t->condition.database.occurrences = static_cast<std::int16_t>(c.occurrences);
    QuilloSearch(t, 0);
    EXPECT_EQ(isTrue(t), c.isTrue) << c.containing << " of " << c.occurrences;
    EXPECT_EQ(t->scanCounter, c.containing);
  }
}

TEST_F(DatabaseTrigger, NumbersWithUnitsTimesAndLists) {
  plainDb("num.qsf");
  addDoc("num.qsf",
         {number("Size", 2048), timeItem("Due", "01/02/2025 10:00:00 AM"), list("Sizes", "5;50;500")});
  const struct {
    const char* field;
    int condition;
    const char* value;
    const char* units;
    const char* between;
    const char* and_;
    bool isTrue;
  } cases[] = {
      {"Size", HV_COND_EQUAL, "2", "KB", "", "", true},
      {"Size", HV_COND_EQUAL, "2", "", "", "", false},
      {"Size", HV_COND_GREATER, "", "", "", "", true},  // an empty value is numeric: threshold 0
      {"Size", HV_COND_LESS, "2k", "", "", "", false},  // not numeric: not compared
      {"Size", HV_COND_RANGE, "", "", "1", "2", false},
      {"Size", HV_COND_RANGE, "", "", "1", "2048", true},  // both ends included
      {"Size", HV_COND_CONTAINS, "2", "", "", "", false},
      {"Due", HV_COND_EQUAL, "*", "", "", "", true},
      {"Due", HV_COND_GREATER, "01/01/2025 10:00:00 AM", "", "", "", true},
      {"Due", HV_COND_LESS, "01/01/2025 10:00:00 AM", "", "", "", false},
      {"Due", HV_COND_RANGE, "", "", "01/01/2025 12:00:00 AM", "01/03/2025 12:00:00 AM", true},
      // A text list is compared as texts, entry by entry.
      {"Sizes", HV_COND_EQUAL, "50", "", "", "", true},
      {"Sizes", HV_COND_GREATER, "6", "", "", "", false},
  };
  for (const auto& c : cases) {
    trigger_info* t = watch("num", "num.qsf", c.field, c.condition, c.value);
    DATABASE_TRIGGER_INFO& d = t->condition.database;
    os::text::copyTo(d.ValueUnits, c.units);
    os::text::copyTo(d.Between, c.between);
    os::text::copyTo(d.And, c.and_);
    QuilloSearch(t, 0);
    EXPECT_EQ(isTrue(t), c.isTrue) << c.field << " " << c.condition << " " << c.value << c.units;
  }
}

TEST_F(DatabaseTrigger, NewDocumentsScopeMovesOnFromTheSearchEndTime) {
  plainDb("new.qsf");
  addDoc("new.qsf", {text("Subject", "old error")});
  trigger_info* t = watch("new", "new.qsf", "Subject", HV_COND_CONTAINS, "error", 1);
  // First scan: from the cycle's start moved back by "Start Time Adjustment" minutes.
  updateAgentSettings([](AgentSettings& s) { s.startTimeAdjustment = 30; });
  QuilloSearch(t, 0);
  EXPECT_TRUE(isTrue(t));
  EXPECT_EQ(t->currentState->firstSearch[0], 0);
  TIMEDATE stamp = t->currentState->eventStamp[0];
  t->currentState->trueThisCycle = 0;
  // The search starts a second before the last one's end, which is when the document changed: it is found
  // and not judged again.
  QuilloSearch(t, 0);
  EXPECT_FALSE(isTrue(t));
  EXPECT_EQ(t->condition.database.matchCount, 0);
  EXPECT_GE(qcTimeCompare(&t->currentState->eventStamp[0], &stamp), 0);
  addDoc("new.qsf", {text("Subject", "new error")});
  QuilloSearch(t, 0);
  EXPECT_TRUE(isTrue(t));
  EXPECT_STREQ(t->condition.database.foundValue, "new error");

  // A new state whose cycle began after the document: nothing before the adjusted start is seen.
  updateAgentSettings([](AgentSettings& s) { s.startTimeAdjustment = 0; });
  trigger_info* late = watch("late", "new.qsf", "Subject", HV_COND_CONTAINS, "error", 1);
  qcTimeNow(&agent().cycles[0].current);
  qcTimeShift(&agent().cycles[0].current, 0, 5, 0, 0, 0, 0);
  QuilloSearch(late, 0);
  EXPECT_FALSE(isTrue(late));
}

TEST_F(DatabaseTrigger, NewDocumentsScopeCountsAnActivityOnceFinishedWhateverTimeItsLinesCarry) {
  plainDb("events.qsf");
  TIMEDATE now{};
  qcTimeNow(&now);
  agent().cycles[0].current = now;
  qcTimeShift(&agent().cycles[0].current, 0, -1, 0, 0, 0, 0);
  addSessions(now);
  trigger_info* t = watch("activity", "events.qsf", "Body", HV_COND_CONTAINS, "error", 1);
  EXPECT_EQ(QuilloSearch(t, 0), 0u);
  EXPECT_TRUE(isTrue(t));
  EXPECT_EQ(t->condition.database.matchCount, 1);
  EXPECT_NE(std::string(t->condition.database.foundValue).find("session error"), std::string::npos);
  EXPECT_EQ(std::string(t->condition.database.foundValue).find("going on"), std::string::npos);
}

TEST_F(DatabaseTrigger, LogLinesSharingTheSavedTimeAreJudgedOnce) {
  // The platform's clock is moved on between the writes, so that each log document's lines lie between its
  // creation and its change, as the server's log writes them.
  struct ClockOffset {
    ~ClockOffset() { ::unsetenv("QUILLO_CLOCK_OFFSET"); }
    void set(int seconds) { ::setenv("QUILLO_CLOCK_OFFSET", std::to_string(seconds).c_str(), 1); }
  } clock;
  plainDb("events.qsf");
  TIMEDATE t0{};
  qcTimeNow(&t0);
  TIMEDATE first = t0, second = t0;
  qcTimeShift(&first, 70, 0, 0, 0, 0, 0);
  qcTimeShift(&second, 71, 0, 0, 0, 0, 0);
  // The platform keeps the times of one database ascending, so both documents are begun first.
  clock.set(60);
  const QNOTEID one = addDoc("events.qsf", {text("Form", "Events")});
  const QNOTEID two = addDoc("events.qsf", {text("Form", "Events")});
  clock.set(80);
  updateDoc("events.qsf", one,
            {list("EventList", line(first, "disk error one") + ";" + line(second, "disk error two"))});
  // Three triggers of the same stamps share the scan; each judges the lines as one alone would.
  std::vector<trigger_info*> ts;
  for (const char* d : {"events", "events too", "events three"})
    ts.push_back(watch(d, "events.qsf", "EventList", HV_COND_CONTAINS, "disk error", 1));
  for (std::size_t i = 1; i < ts.size(); ++i) ts[i - 1]->sharedNext = ts[i];
  trigger_info* const t = ts.front();
  updateAgentSettings([](AgentSettings& s) { s.startTimeAdjustment = 60; });
  const auto scan = [&] {
    for (trigger_info* x : ts) x->currentState->trueThisCycle = 0;
    QuilloSearch(t, 0);
  };
  scan();
  for (trigger_info* x : ts) {
    EXPECT_TRUE(isTrue(x)) << x->basic.Description;
    EXPECT_EQ(x->condition.database.matchCount, 2) << x->basic.Description;
    // The newest event's time and the one line carrying it become the stamps.
    EXPECT_EQ(timeText(x->currentState->eventStamp[0]), timeText(second)) << x->basic.Description;
    EXPECT_EQ(x->currentState->eventSameTime[0], 1) << x->basic.Description;
  }

  // A document with two more lines at the saved time: the first is taken as the one judged already.
  clock.set(90);
  updateDoc("events.qsf", two,
            {list("EventList", line(second, "disk error three") + ";" + line(second, "disk error four"))});
  scan();
  for (trigger_info* x : ts) {
    EXPECT_TRUE(isTrue(x)) << x->basic.Description;
    EXPECT_EQ(x->condition.database.matchCount, 1) << x->basic.Description;
    EXPECT_STREQ(x->condition.database.foundValue, line(second, "disk error four").c_str())
        << x->basic.Description;
    EXPECT_EQ(x->currentState->eventSameTime[0], 2) << x->basic.Description;
  }

  // Nothing new: no line is judged again.
  scan();
  for (trigger_info* x : ts) {
    EXPECT_FALSE(isTrue(x)) << x->basic.Description;
    EXPECT_EQ(x->condition.database.matchCount, 0) << x->basic.Description;
  }
}

// The platform's clock at a time of day of today, by whole seconds.
struct ClockAt {
  ~ClockAt() { ::unsetenv("QUILLO_CLOCK_OFFSET"); }
  void set(int hour) {
    int offset = 0;
    for (int pass = 0; pass < 2; ++pass) {  // twice: a change of daylight saving time moves it once more
      QTIME f{};
      qcTimeNow(&f.td);
      qcTimeDateToFields(&f);
      offset += (hour - f.hour) * 3600 - f.minute * 60 - f.second;
      ::setenv("QUILLO_CLOCK_OFFSET", std::to_string(offset).c_str(), 1);
    }
  }
};
TIMEDATE timeOfDay(const char* text) {
  TIMEDATE t{};
  EXPECT_EQ(textToTime(text, &t), 0u) << text;
  return t;
}
std::string dateOf(int days) {
  TIMEDATE t{};
  qcTimeNow(&t);
  qcTimeShift(&t, 0, 0, 0, days, 0, 0);
  const std::string s = timeText(t);
  return s.substr(0, s.find(' '));
}

TEST_F(DatabaseTrigger, TheDailyWindowCrossesMidnightFromEitherSide) {
  ClockAt clock;
  const TIMEDATE begin = timeOfDay("10:00:00 PM"), end = timeOfDay("06:00:00 AM");
  const struct {
    int hour;
    int startDay, endDay;
  } cases[] = {{23, 0, 1}, {5, -1, 0}};
  for (const auto& c : cases) {
    clock.set(c.hour);
    TIMEDATE start{}, stop{};
    GetDailySearchWindow(begin, &start, end, &stop);
    EXPECT_EQ(timeText(start), dateOf(c.startDay) + " 10:00:00 PM") << c.hour;
    EXPECT_EQ(timeText(stop), dateOf(c.endDay) + " 06:00:00 AM") << c.hour;
  }
}

TEST_F(DatabaseTrigger, TheDailyWindowJudgesLinesByTheirTimeAndDocumentsByTheirChange) {
  plainDb("events.qsf");
  TIMEDATE now{};
  qcTimeNow(&now);
  const std::string lines = line(hoursFrom(now, -2), "error early") + ";" + line(now, "error inside");
  addDoc("events.qsf", {text("Form", "Events"), list("EventList", lines)});
  // Activities count once finished, by when their document changed, whatever time their lines carry.
  addSessions(now);
  addDoc("events.qsf", {text("Form", "Memo"), text("Body", "memo error")});
  const TIMEDATE from = hoursFrom(now, -1), to = hoursFrom(now, 1);
  const struct {
    const char* field;
    int matches;
  } cases[] = {{"EventList", 1}, {"Body", 2}};
  for (const auto& c : cases) {
    trigger_info* t = watch("window", "events.qsf", c.field, HV_COND_CONTAINS, "error", 2);
    t->condition.database.DocBeginTime = from;
    t->condition.database.DocEndTime = to;
    EXPECT_EQ(QuilloSearch(t, 0), 0u);
    EXPECT_EQ(t->condition.database.matchCount, c.matches) << c.field;
  }
}

TEST_F(DatabaseTrigger, SharedScanReadsTheLogOnceAndJudgesEachTrigger) {
  plainDb("events.qsf");
  TIMEDATE now{};
  qcTimeNow(&now);
  addDoc("events.qsf", {text("Form", "Events"), list("EventList", line(now, "router: mail.box full") + ";" +
                                                                      line(now, "replicator: done"))});
  trigger_info* a = watch("shared a", "events.qsf", "EventList", HV_COND_CONTAINS, "mail.box", 1);
  trigger_info* b = watch("shared b", "events.qsf", "EventList", HV_COND_CONTAINS, "nothing like this", 1);
  trigger_info* c = watch("shared c", "events.qsf", "EventList", HV_COND_CONTAINS, "replicator", 1);
  updateAgentSettings([](AgentSettings& s) { s.startTimeAdjustment = 5; });
  trigger_info* list = nullptr;
  for (trigger_info* t : {a, b, c}) {
    ASSERT_EQ(CanShareLogScan(t, 0, 1, list), 1);
    t->sharedNext = list;
    list = t;
  }
  const std::uint64_t before = QuilloSearchCount();
  EXPECT_EQ(QuilloSearch(list, 0), 0u);
  EXPECT_EQ(QuilloSearchCount() - before, 1u);
  EXPECT_EQ(fires("shared a"), 1);
  EXPECT_EQ(fires("shared b"), 0);
  EXPECT_EQ(fires("shared c"), 1);
  EXPECT_EQ(a->condition.database.matchCount, 1);
  EXPECT_STREQ(c->condition.database.foundValue, line(now, "replicator: done").c_str());
  // All three leave with the same stamps, so they share again next cycle.
  agent().cycles[0].firstCycle = 0;
  for (trigger_info* t : {a, b, c}) t->sharedNext = nullptr;
  EXPECT_EQ(CanShareLogScan(b, 0, 1, a), 1);
}

TEST_F(DatabaseTrigger, ACompoundConditionIsMarkedNotFired) {
  plainDb("cmp.qsf");
  addDoc("cmp.qsf", {text("Subject", "error")});
  trigger_info* t = watch("compound part", "cmp.qsf", "Subject", HV_COND_CONTAINS, "error");
  t->compoundFlag = 1;
  QuilloSearch(t, 0);
  EXPECT_TRUE(isTrue(t));
  EXPECT_EQ(fires("compound part"), 0);
  t->compoundFlag = 0;
  QuilloSearch(t, 0);
  EXPECT_EQ(fires("compound part"), 1);
}

TEST_F(DatabaseTrigger, OpenFailuresAndTheLogDatabaseFallback) {
  plainDb("events.qsf");
  addDoc("events.qsf", {text("Subject", "from the log")});
  trigger_info* t = watch("fallback", "LOGcopy.qsf", "Subject", HV_COND_EQUAL, "from the log");
  EXPECT_EQ(QuilloSearch(t, 0), 0u);
  EXPECT_TRUE(isTrue(t));

  trigger_info* missing = watch("missing", "nosuch.qsf", "Subject", HV_COND_EQUAL, "x");
  EXPECT_EQ(QuilloSearch(missing, 0), 259u);
  EXPECT_FALSE(isTrue(missing));
  EXPECT_EQ(missing->currentState->firstSearch[0], 1);
  EXPECT_TRUE(logHas("QSFDbOpen/QuilloSearch."));
  EXPECT_TRUE(logHas(hvnrt_text::statusText(QSTATUS{259}) + ": Trigger missing, Database nosuch.qsf"));
}
}  // namespace
