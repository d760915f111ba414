// A monitor walk reads each database, search, note and the statistics once for all its triggers: two sets
// of the same triggers of every database kind on the same databases, one evaluated trigger by trigger as
// alone, the other with the walk's shared reads, judge every cycle alike (what is true, the server log's
// lines and the agent log's fires, in order), also when a database is replaced or cannot be read. The
// triggers of one database differ in scope, daily window, item, condition, form and value, so that what they
// share (the search, the notes, an item's text and its folded lines, a statistic's text) serves each alike.
#include <gtest/gtest.h>
#include <quillo/qnames.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>

#include "eval_fixture.h"
#include "evaluators/compound.h"
#include "evaluators/dbchecks.h"
#include "evaluators/statcheck.h"

namespace {
using agenttest::list;
using agenttest::number;
using agenttest::text;

// Builds the triggers, runs a whole set of them as one cycle and changes the data between cycles.
// What a cycle made true and logged is returned as an Outcome, so two ways of reading can be
// compared.
class CycleReads : public agenttest::EvaluatorTest {
 protected:
  void SetUp() override {
    EvaluatorTest::SetUp();
    if (HasFatalFailure()) return;
    // Naming events.qsf as the log database lets the triggers on it be gathered for the one shared
    // log scan that cycle() runs at its end.
    updateAgentSettings([](AgentSettings& s) {
      s.logDatabase = "events.qsf";
      s.minDatabaseSizeToCompact = 1;
    });
  }

  trigger_info* due(TRIGGER_KIND kind, const std::string& description) {
    trigger_info* t = make(kind, description);
    t->monitor.appliesToServer = 1;
    // With no begin and no end time the hour at which the test runs does not limit the trigger.
    t->monitor.BeginTime = t->monitor.EndTime = TIMEDATE{QTIME_NO_TIME, 0};
    return t;
  }
  // The callers use scope 0 for all documents, 1 for those changed since the last look and 2 for
  // the window in DocBeginTime and DocEndTime, which they set themselves.
  trigger_info* database(const std::string& d, const char* db, const char* field, int condition,
                         const char* value, int scope, const char* form = "") {
    trigger_info* t = due(DATABASE_TRIGGER, d);
    DATABASE_TRIGGER_INFO& x = t->condition.database;
    os::text::copyTo(x.dbname, db);
    os::text::copyTo(x.fieldname, field);
    os::text::copyTo(x.FieldValue, value);
    os::text::copyTo(x.FormName, form);
    x.condition = condition;
    x.Scope = scope;
    return t;
  }
  // White Space and Document Count share their record.
  trigger_info* counted(TRIGGER_KIND kind, const std::string& d, const char* db, int condition, int value) {
    trigger_info* t = due(kind, d);
    WHITESPACE_TRIGGER_INFO& x = t->condition.whiteSpace;
    os::text::copyTo(x.dbname, db);
    x.condition = condition;
    x.FieldValue = value;
    return t;
  }

  trigger_info* activity(const std::string& d, int scope, int type, int condition, int value) {
    trigger_info* t = due(DBACTIVITY_TRIGGER, d);
    DBACTIVITY_TRIGGER_INFO& a = t->condition.dbActivity;
    os::text::copyTo(a.dbname, "shared.qsf");
    a.ActivityScope = scope;
    a.ActivityType = type;
    a.condition = condition;
    a.Value = value;
    return t;
  }
  // Documents unchanged for more than the minutes.
  trigger_info* timeout(const std::string& d, int minutes) {
    // The documents are made during the test, so a limit of 60 minutes is not reached, while a
    // limit of 0 depends on their age at the cycle.
    trigger_info* t = due(DOCTIMEOUT_TRIGGER, d);
    DOCTIMEOUT_TRIGGER_INFO& o = t->condition.docTimeout;
    os::text::copyTo(o.dbname, "shared.qsf");
    o.condition = HV_COND_GREATER;
    o.DocValue = minutes;
    os::text::copyTo(o.ValueUnits, "Minutes");
    return t;
  }
  trigger_info* acl(const std::string& d) {
    trigger_info* t = due(ACLHISTORY_TRIGGER, d);
    os::text::copyTo(t->condition.aclHistory.dbname, "shared.qsf");
    return t;
  }
  trigger_info* statistic(const std::string& d, const char* name, int condition, const char* value) {
    trigger_info* t = due(STATISTIC_TRIGGER, d);
    os::text::copyTo(t->condition.statistic.StatName, name);
    os::text::copyTo(t->condition.statistic.StatValue, value);
    t->condition.statistic.condition = condition;
    return t;
  }

  // One set of the triggers; the same descriptions in both sets, so that their lines compare.
  std::vector<trigger_info*> makeSet() {
    std::vector<trigger_info*> s;
    s.push_back(database("errors", "shared.qsf", "Subject", HV_COND_CONTAINS, "error", 0));
    s.push_back(database("memo well", "shared.qsf", "Subject", HV_COND_EQUAL, "all well", 0, "Memo"));
    s.push_back(database("count high", "shared.qsf", "Count", HV_COND_GREATER, "5", 0));
    s.push_back(database("changed errors", "shared.qsf", "Subject", HV_COND_CONTAINS, "error", 1));
    // Differs from the first trigger only in the case of its value, so a folded text kept for one
    // must serve the other as well.
    s.push_back(database("ERRORS", "shared.qsf", "Subject", HV_COND_CONTAINS, "ERROR", 0));
    s.push_back(database("not well", "shared.qsf", "Subject", HV_COND_NOT_EQUAL, "All Well", 0));
    s.push_back(database("no failure", "shared.qsf", "Subject", HV_COND_NOT_CONTAINS, "failure", 0));
    s.push_back(database("after m", "shared.qsf", "Subject", HV_COND_GREATER, "M", 0));
    s.push_back(database("before b", "shared.qsf", "Subject", HV_COND_LESS, "b", 0));
    s.push_back(database("report well", "shared.qsf", "Subject", HV_COND_CONTAINS, "well", 0, "Report"));
    s.push_back(database("red tag", "shared.qsf", "Tags", HV_COND_EQUAL, "RED", 0));
    s.push_back(database("twice error", "shared.qsf", "Subject", HV_COND_CONTAINS, "error", 0));
    // The first cycle has one document with an error, Disk ERROR; the second adds two more, so the
    // number of matches passes two between them.
    s.back()->condition.database.occurrences = 2;
    trigger_info* window = database("window errors", "shared.qsf", "Subject", HV_COND_CONTAINS, "error", 2);
    TIMEDATE from{}, to{};
    qcTimeNow(&from);
    to = from;
    // The window opens before the present and closes after it, so that documents written by the
    // test fall inside.
    qcTimeShift(&from, 0, 0, -1, 0, 0, 0);
    qcTimeShift(&to, 0, 0, 1, 0, 0, 0);
    window->condition.database.DocBeginTime = from;
    window->condition.database.DocEndTime = to;
    s.push_back(window);
    // Three documents make both counts true in the first cycle. The five of the second leave only
    // the first true, and the single one of the replaced database only the second.
    s.push_back(counted(DOCCOUNT_TRIGGER, "many docs", "shared.qsf", HV_COND_GREATER, 2));
    s.push_back(counted(DOCCOUNT_TRIGGER, "few docs", "shared.qsf", HV_COND_LESS, 4));
    s.push_back(counted(WHITESPACE_TRIGGER, "space", "shared.qsf", HV_COND_LESS, 101));
    s.push_back(counted(WHITESPACE_TRIGGER, "much space", "shared.qsf", HV_COND_GREATER, 0));
    s.push_back(activity("written", 0, 2, HV_COND_GREATER, 0));  // writes: the agent's own reads are none
    s.push_back(activity("used", 2, 2, HV_COND_LESS, 100));
    s.push_back(timeout("stale", 0));
    s.push_back(timeout("stale long", 60));
    // Two triggers watch the same access list: a change read once for the walk must reach both,
    // and the first must not use it up for the second.
    s.push_back(acl("acl"));
    s.push_back(acl("acl again"));
    // These triggers read the log database, with different words, case, form and scope, so lines
    // read once are judged by each trigger's own rule.
    s.push_back(database("log a", "events.qsf", "EventList", HV_COND_CONTAINS, "disk", 1));
    s.push_back(database("log b", "events.qsf", "EventList", HV_COND_CONTAINS, "memory", 1));
    s.push_back(database("log DISK", "events.qsf", "EventList", HV_COND_CONTAINS, "DISK", 1));
    s.push_back(database("log no ok", "events.qsf", "EventList", HV_COND_NOT_CONTAINS, "ok", 1));
    s.push_back(
        database("log events form", "events.qsf", "EventList", HV_COND_CONTAINS, "disk", 1, "Events"));
    s.push_back(database("log all", "events.qsf", "EventList", HV_COND_CONTAINS, "low", 0));
    trigger_info* logWindow = database("log window", "events.qsf", "EventList", HV_COND_CONTAINS, "o", 2);
    logWindow->condition.database.DocBeginTime = window->condition.database.DocBeginTime;
    logWindow->condition.database.DocEndTime = window->condition.database.DocEndTime;
    s.push_back(logWindow);
    // Two kinds of trigger meet the file that is no database, so a failed open that is remembered
    // must still be reported for each of them.
    s.push_back(database("broken field", "broken.qsf", "Subject", HV_COND_CONTAINS, "x", 0));
    s.push_back(counted(DOCCOUNT_TRIGGER, "broken count", "broken.qsf", HV_COND_GREATER, 0));
    // A pattern, a plain name, a name in other case and a single-character pattern are all
    // answered from one reading. S1 goes from 2 to 9 in the second cycle, which turns "stat low"
    // from true to false.
    s.push_back(statistic("stats high", "Cyc.S*", HV_COND_GREATER, "5"));
    s.push_back(statistic("stat low", "Cyc.S1", HV_COND_LESS, "5"));
    s.push_back(statistic("stat folded", "cyc.s2", HV_COND_GREATER, "5"));
    s.push_back(statistic("stat single", "Cyc.S?", HV_COND_EQUAL, "1"));
    return s;
  }

  // What a cycle left behind, in order; two runs judged alike if the three lists are equal. The
  // count of statistics readings is kept apart, because there the two ways must differ.
  struct Outcome {
    std::vector<std::string> trueOnes, serverLines, agentLines;
    std::uint64_t statisticReads = 0;
  };
  // One cycle of a set: every trigger in order, then the shared log scan, as the walk does.
  Outcome cycle(const std::vector<trigger_info*>& set, bool sharedReads) {
    // Both logs keep growing over the test, so their lengths are noted first and only the lines
    // after them belong to this cycle.
    const std::size_t server = logLines().size(), own = agentLog().size();
    const std::uint64_t reads = StatisticsSnapshotReads();
    {
      // The shared reads last as long as these two objects. They are created only on request and
      // end with the block, after the log scan, so nothing read is carried into the next cycle.
      std::optional<StatisticsSnapshotScope> statistics;
      std::optional<CycleReadsScope> databases;
      if (sharedReads) {
        statistics.emplace();
        databases.emplace();
      }
      // One pointer is passed through the whole set, so that triggers on the log database can be
      // collected in it; it stays null if there are none, and then no scan is run.
      trigger_info* shared = nullptr;
      for (trigger_info* t : set) {
        // A wildcard trigger has several states and its evaluation may leave currentState on any
        // of them, so each cycle starts again at the head of the list.
        t->currentState = t->stateList;
        EvaluateTrigger(t, 0, "hvserver.qsf", &shared, 1, session_);
      }
      if (shared) evaluatorTable().sharedSearch(shared, 0, session_);
    }
    Outcome o;
    // Every state is looked at, not just the current one, because a wildcard trigger can be true
    // for several statistics. The entry is description, slash and id, so a state without an id
    // gives "errors/".
    for (trigger_info* t : set)
      for (trigState* st = t->stateList; st; st = st->next)
        if (st->trueThisCycle) o.trueOnes.push_back(std::string(t->basic.Description) + "/" + st->uniqueId);
    const std::vector<std::string> lines = logLines();
    o.serverLines.assign(lines.begin() + static_cast<std::ptrdiff_t>(server), lines.end());
    const std::vector<std::string> mine = agentLog();
    for (std::size_t i = own; i < mine.size(); ++i) {
      // The time stamp is cut off, since the two sets run one after the other and the same line
      // may carry different seconds.
      const std::size_t stamp = mine[i].find("] ");
      o.agentLines.push_back(stamp == std::string::npos ? mine[i] : mine[i].substr(stamp + 2));
    }
    o.statisticReads = StatisticsSnapshotReads() - reads;
    return o;
  }

  // Sets a statistic of the facility Cyc, so S1 is read as Cyc.S1. The overload above, with four
  // arguments, builds a trigger instead.
  void statistic(const char* name, std::uint32_t value) {
    ASSERT_EQ(StatUpdate("Cyc", name, STAT_CREATE, STAT_TYPE_NUMBER, &value), 0);
  }
  // Adds one entry to the access list and stores it back, which is the change the access triggers
  // are to see. The list read belongs to the caller and is freed here after storing.
  void aclChange(const std::string& path, const char* name) {
    QDBHANDLE db = 0;
    ASSERT_EQ(QSFDbOpen(path.c_str(), &db), 0);
    QHANDLE acl = 0;
    ASSERT_EQ(DbReadACL(db, &acl), 0);
    const std::uint8_t privileges[10] = {};
    ASSERT_EQ(ACLAddEntry(acl, name, 3, privileges, 0), 0);
    ASSERT_EQ(DbStoreACL(db, acl, 0, 0), 0);
    qcMemFree(acl);
    QSFDbClose(db);
  }
  // A log entry starts with its time, and the present time makes it newer than the last look of
  // the triggers that judge only new lines.
  std::string logLine(const std::string& message) {
    TIMEDATE now{};
    qcTimeNow(&now);
    return timeText(now) + " " + message;
  }
};

TEST_F(CycleReads, SharedReadsJudgeEveryCycleAsEachTriggerAlone) {
  plainDb("shared.qsf");
  addDoc("shared.qsf",
         {text("Form", "Memo"), text("Subject", "Disk ERROR"), number("Count", 3), list("Tags", "red;blue")});
  addDoc("shared.qsf", {text("Form", "Memo"), text("Subject", "all well"), number("Count", 9)});
  addDoc("shared.qsf", {text("Form", "Report"), text("Subject", "all well"), list("Tags", "Red")});
  plainDb("events.qsf");
  addDoc("events.qsf",
         {text("Form", "Events"), list("EventList", logLine("Disk full") + ";" + logLine("ok"))});
  {
    // The block closes the stream, so the text is on disk before the first cycle tries to open the
    // file.
    std::ofstream broken(data_ + "/broken.qsf");
    broken << "this is no database";
  }
  statistic("S1", 2);
  statistic("S2", 8);
  // Both sets are made once and kept for all cycles, because their states carry over what was seen
  // before; new sets in each cycle would not test what changed since the last look.
  const std::vector<trigger_info*> alone = makeSet(), together = makeSet();

  // Between the cycles: nothing; new documents, statistics, log lines and access; nothing, so that only what
  // changed since the last look counts; the database replaced by another file whose documents differ;
  // nothing again.
  const std::vector<std::function<void()>> between = {
      [] {},
      [&] {
        addDoc("shared.qsf", {text("Form", "Memo"), text("Subject", "new error"), number("Count", 7)});
        addDoc("shared.qsf", {text("Form", "Memo"), text("Subject", "A failure, an error")});
        addDoc("events.qsf", {text("Form", "Events"), list("EventList", logLine("memory low"))});
        statistic("S1", 9);
        statistic("S3", 1);
        aclChange("shared.qsf", "CN=Ann/O=Acme");
      },
      [] {},
      [&] {
        plainDb("other.qsf");
        addDoc("other.qsf", {text("Form", "Memo"), text("Subject", "all well"), number("Count", 1)});
        // The rename puts another file under the same path, so anything remembered by path alone
        // would still show the old documents.
        std::filesystem::rename(data_ + "/other.qsf", data_ + "/shared.qsf");
      },
      [] {},
  };
  int cycleNo = 0;
  for (const auto& change : between) {
    change();
    ++cycleNo;
    // The change is made once before both runs, so the two sets meet the same data in every cycle.
    const Outcome a = cycle(alone, false);
    const Outcome b = cycle(together, true);
    EXPECT_EQ(b.trueOnes, a.trueOnes) << "cycle " << cycleNo;
    // The replaced database is read anew: its documents hold no error.
    const bool errors = std::find(b.trueOnes.begin(), b.trueOnes.end(), "errors/") != b.trueOnes.end();
    // Scope 0 looks at all documents, so the error counts in cycle 3 too, where nothing changed;
    // from cycle 4 the only document is "all well".
    EXPECT_EQ(errors, cycleNo <= 3) << "cycle " << cycleNo;
    EXPECT_EQ(b.serverLines, a.serverLines) << "cycle " << cycleNo;
    EXPECT_EQ(b.agentLines, a.agentLines) << "cycle " << cycleNo;
    // One reading serves every statistic trigger of the walk. The counter sees only such shared
    // readings, so the set evaluated alone leaves it at 0.
    EXPECT_EQ(b.statisticReads, 1u) << "cycle " << cycleNo;
    EXPECT_EQ(a.statisticReads, 0u) << "cycle " << cycleNo;
    // The unreadable database is reported for each of its triggers, in both.
    for (const char* d : {"broken field", "broken count"}) {
      int n = 0;
      for (const std::string& l : b.serverLines)
        if (l.find(std::string("Trigger ") + d + ", ") != std::string::npos &&
            l.find("broken.qsf") != std::string::npos)
          ++n;
      EXPECT_EQ(n, 1) << d << " in cycle " << cycleNo;
    }
  }
}

TEST_F(CycleReads, AWalkOpensAndSearchesADatabaseOnceForAllItsTriggers) {
  plainDb("shared.qsf");
  addDoc("shared.qsf", {text("Form", "Memo"), text("Subject", "disk error"), number("Count", 3)});
  std::vector<trigger_info*> set;
  // Three triggers read Subject and two read Count. They differ in item but not in form, so a
  // single search can serve all five.
  for (int i = 0; i < 5; ++i)
    set.push_back(database("t" + std::to_string(i), "shared.qsf", i % 2 ? "Count" : "Subject",
                           HV_COND_GREATER, "2", 0));
  set.push_back(database("form", "shared.qsf", "Subject", HV_COND_CONTAINS, "disk", 0, "Memo"));
  const std::uint64_t before = CycleSearchCount();
  cycle(set, true);
  EXPECT_EQ(CycleSearchCount() - before, 2u);  // one search without a formula, one with the form's
  cycle(set, false);
  // Outside a walk each of the six triggers searches for itself: 2 + 6 = 8 since the start.
  EXPECT_EQ(CycleSearchCount() - before, 2u + set.size());
}

// The replacement is a plain function and can hold no state, so the count is a global that the
// test resets before use.
int g_spaceReads = 0;
QSTATUS countedSpace(QDBHANDLE db, std::uint64_t* allocated, std::uint64_t* freeBytes) {
  ++g_spaceReads;
  return qcDbSpaceUsage64(db, allocated, freeBytes);
}

TEST_F(CycleReads, AWalkReadsADatabasesSpaceOnceForAllItsTriggers) {
  plainDb("shared.qsf");
  std::vector<trigger_info*> set;
  for (int i = 0; i < 3; ++i)
    set.push_back(counted(WHITESPACE_TRIGGER, "space " + std::to_string(i), "shared.qsf", HV_COND_LESS, 101));
  spaceUsageCall() = countedSpace;
  g_spaceReads = 0;
  cycle(set, true);
  EXPECT_EQ(g_spaceReads, 1);
  cycle(set, false);
  // The count runs on: 1 from the walk and 3 from the triggers evaluated alone.
  EXPECT_EQ(g_spaceReads, 4);
  // The call is replaced for the whole process, so the platform's own function is put back for the
  // tests that follow.
  spaceUsageCall() = qcDbSpaceUsage64;
}
}  // namespace
