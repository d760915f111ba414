// One monitor cycle of 1,000 and of 10,000 triggers against a grouped loop in the same run: Statistic
// triggers over the server's statistics and Database triggers over 50 databases, a fifth of all triggers on
// the log database. The grouped loop is the fair hand-written baseline: it reads the statistics once, and
// opens, searches and reads each database once for all its triggers, through the C interface.
#include <quillo/nquillo.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "agent.h"
#include "bench_timing.h"
#include "engine/evaluate.h"
#include "evaluators/dbscan.h"
#include "evaluators/statcheck.h"
#include "evalutil.h"
#include "hvnrt/hvquillo.h"
#include "hvnrt/hvtrigstate.h"
#include "hvrt/hvfunc.h"
#include "hvrt/hvparam.h"
#include "os/text.h"
#include "params.h"
#include "plugins.h"

namespace {
// The triggers take their targets modulo these counts and main writes exactly that many, so every
// trigger names a statistic, database, subject or log line that exists. More triggers only means
// more of them per name: of 10,000 triggers 3,000 share the 50 databases, 60 on each.
constexpr int kStatistics = 100;
constexpr int kDatabases = 50;
constexpr int kDocuments = 20;
constexpr int kLogDocuments = 20;
constexpr int kLinesPerLog = 10;

std::string dbName(int i) {
  return "db" + std::to_string(i) + ".qsf";
}

// The caller owns the result and must free it with FreeTriggerInfo, as Triggers does. The state
// list has to be allocated here because rewind writes through stateList without a null test.
trigger_info* newTrigger(TRIGGER_KIND kind, int i) {
  auto* t = static_cast<trigger_info*>(std::calloc(1, sizeof(trigger_info)));
  InitTriggerInfo(t);
  t->basic.kind = kind;
  t->basic.enabled = 1;
  std::snprintf(t->basic.Description, sizeof t->basic.Description, "trigger %d", i);
  t->monitor.appliesToServer = 1;
  t->monitor.BeginTime = t->monitor.EndTime = TIMEDATE{QTIME_NO_TIME, 0};
  t->stateList = AllocateTriggerStateInfo();
  return t;
}

// Owns the raw trigger pointers, so it is handed round by reference: a copy would free the same
// triggers a second time.
struct Triggers {
  std::vector<trigger_info*> all;
  ~Triggers() {
    for (trigger_info* t : all) FreeTriggerInfo(t, 1, 1, 1);
  }
};

// One index i runs on through all three loops, so their bounds are cumulative shares: a count of
// 1,000 gives 200 log triggers, 300 database triggers and 500 statistic triggers. The counter k
// starts again at 0 in the second and third loop and picks the target.
void makeTriggers(Triggers& out, int count) {
  int i = 0;
  for (; i < count / 5; ++i) {
    trigger_info* t = newTrigger(DATABASE_TRIGGER, i);
    DATABASE_TRIGGER_INFO& d = t->condition.database;
    os::text::copyTo(d.dbname, "events.qsf");
    os::text::copyTo(d.fieldname, "EventList");
    os::text::copyTo(d.FieldValue, "line " + std::to_string(i % kLinesPerLog) + " ");
    d.condition = HV_COND_CONTAINS;
    // groupedLoop tells the log triggers from the other database triggers by this value alone.
    d.Scope = 1;
    out.all.push_back(t);
  }
  for (int k = 0; i < count / 2; ++i, ++k) {
    trigger_info* t = newTrigger(DATABASE_TRIGGER, i);
    DATABASE_TRIGGER_INFO& d = t->condition.database;
    // Both remainders come from the same k, and 50 and 20 have 100 as least common multiple, so
    // there are 100 distinct pairs: k = 53 gives db3.qsf with "number 13", and so does k = 153.
    // Each database holds each subject once, so a trigger matches one document.
    os::text::copyTo(d.dbname, dbName(k % kDatabases));
    os::text::copyTo(d.fieldname, "Subject");
    os::text::copyTo(d.FieldValue, "number " + std::to_string(k % kDocuments));
    d.condition = HV_COND_EQUAL;
    out.all.push_back(t);
  }
  for (int k = 0; i < count; ++i, ++k) {
    trigger_info* t = newTrigger(STATISTIC_TRIGGER, i);
    STATISTIC_TRIGGER_INFO& s = t->condition.statistic;
    // Statistic S0 holds 0, S1 holds 1 and so on, so "greater than 50" is true for S51 to S99, 49
    // of every 100 triggers.
    os::text::copyTo(s.StatName, "Bench.S" + std::to_string(k % kStatistics));
    os::text::copyTo(s.StatValue, "50");
    s.condition = HV_COND_GREATER;
    out.all.push_back(t);
  }
}

// The agent's cycle as its walk runs it: the walk's shared reads, every trigger through the dispatch, then
// the shared scan of the log database.
std::size_t agentCycle(Triggers& triggers, OQQuilloSession& session) {
  agent().cycles[0].firstCycle = 0;
  trigger_info* shared = nullptr;
  std::size_t fired = 0;
  {
    // Both scopes last to the closing brace and so cover the shared search as well as the walk.
    // Each call opens them anew.
    StatisticsSnapshotScope statistics;
    CycleReadsScope reads;
    for (trigger_info* t : triggers.all) {
      t->currentState = t->stateList;
      EvaluateTrigger(t, 0, "hvserver.qsf", &shared, 1, session);
    }
    // shared stays null when no trigger was put aside for the shared search. The search has to
    // come before the count below, since it can still change what the log triggers report.
    if (shared) evaluatorTable().sharedSearch(shared, 0, session);
  }
  for (trigger_info* t : triggers.all) {
    fired += t->currentState && t->currentState->trueThisCycle;
    // The triggers are used again in the next round, so links left from this one are cut here.
    t->sharedNext = nullptr;
  }
  return fired;
}

QSTATUS collect(void* ctx, const QSEARCHMATCH* m, const void*) {
  // Only the note ids are kept during the search; readDocuments opens the notes after the search
  // has returned.
  if (m->flags & 0x0001) static_cast<std::vector<QNOTEID>*>(ctx)->push_back(m->noteId);
  return 0;
}

// Searches a database once and renders the items of every document, each once; each gets the item's index
// and its text.
template <typename Each>
void readDocuments(const std::string& path, const std::vector<std::string>& items, char separator,
                   const TIMEDATE* since, Each each) {
  QDBHANDLE db = 0;
  if (QSFDbOpen(path.c_str(), &db)) std::abort();
  std::vector<QNOTEID> ids;
  TIMEDATE until{};
  QSFSearch(db, 0, nullptr, 0, 1, since, collect, &ids, since ? &until : nullptr);
  // The buffer outlives the call and is overwritten by the next item, so a callback must copy
  // whatever it wants to keep. At most 59,999 bytes are asked for, which leaves the last byte for
  // the terminator set below.
  static std::vector<char> buf(60000);
  for (QNOTEID id : ids) {
    QNOTEHANDLE n = 0;
    if (QSFNoteOpen(db, id, 0, &n)) std::abort();
    char form[51] = "";
    QSFItemGetText(n, "Form", form, 50);
    for (std::size_t k = 0; k < items.size(); ++k) {
      std::uint16_t len = QSFItemConvertToText(n, items[k].c_str(), buf.data(), 59999, separator);
      buf[len] = 0;
      each(k, buf.data(), len);
    }
    QSFnoteClose(n);
  }
  QSFDbClose(db);
}

QSTATUS readStatistic(void* ctx, const char* facility, const char* name, std::uint16_t type,
                      const void* value) {
  // The key is built as facility, dot, name, the form a trigger's StatName has ("Bench.S7"). The
  // value goes through its text form; text that does not begin with a number becomes 0 and so
  // never exceeds the limit of 50.
  char n[99], v[99];
  StatToText(facility, name, type, value, n, sizeof n, v, sizeof v);
  (*static_cast<std::map<std::string, double>*>(ctx))[std::string(facility) + "." + name] =
      std::strtod(v, nullptr);
  return 0;
}

// The grouped loop: the statistics read once; each database opened, searched and read once, each item of a
// document rendered once and compared for every trigger that watches it; the log database read once for
// all its triggers, each line and each trigger's value folded to lower case once.
std::size_t groupedLoop(const Triggers& triggers, const TIMEDATE& since) {
  std::size_t hits = 0;
  std::map<std::string, double> statistics;
  StatTraverse(nullptr, nullptr, readStatistic, &statistics);
  std::vector<std::string> shared;
  std::map<std::string, std::map<std::string, std::vector<const trigger_info*>>> byDatabase;
  for (const trigger_info* t : triggers.all) {
    if (t->basic.kind == STATISTIC_TRIGGER) {
      // The 50 repeats the StatValue and the "greater" condition given in makeTriggers; the two
      // must change together. A statistic that is not in the map counts as no hit.
      auto found = statistics.find(t->condition.statistic.StatName);
      hits += found != statistics.end() && found->second > 50;
    } else if (t->condition.database.Scope == 1) {
      // One value is kept per trigger, duplicates included, so that the loop does a comparison for
      // each trigger and not just for the 10 distinct values.
      shared.push_back(os::text::lower(t->condition.database.FieldValue));
    } else {
      byDatabase[t->condition.database.dbname][t->condition.database.fieldname].push_back(t);
    }
  }
  for (const auto& [path, byItem] : byDatabase) {
    std::vector<std::string> items;
    // items and watchers run in parallel: the index k passed to the callback selects both. The
    // pointers lead into byDatabase, which must not change while they are in use.
    std::vector<const std::vector<const trigger_info*>*> watchers;
    for (const auto& [item, those] : byItem) {
      items.push_back(item);
      watchers.push_back(&those);
    }
    readDocuments(path, items, ' ', nullptr, [&](std::size_t k, const char* text, std::size_t) {
      for (const trigger_info* t : *watchers[k])
        hits += strcasecmp(text, t->condition.database.FieldValue) == 0;
    });
  }
  std::vector<std::string> lines;
  readDocuments("events.qsf", {"EventList"}, '\r', &since, [&](std::size_t, char* text, std::size_t len) {
    lines.clear();
    for (const std::string& line : os::text::split(std::string_view(text, len), '\r'))
      lines.push_back(os::text::lower(line));
    // Hits count matching lines, not triggers. With 200 log triggers, 20 documents and one
    // matching line in each, this adds 4,000, while agentCycle counts a trigger at most once; the
    // two printed totals are therefore not meant to be equal.
    for (const std::string& value : shared)
      for (const std::string& line : lines) hits += line.find(value) != std::string::npos;
  });
  return hits;
}

}  // namespace

int main() {
  // The root has to come first: it starts the runtime that every call below needs.
  std::string dir = agentbench::startRoot("hvcyclebench");
  SetSolution(HV_COMPONENT_MONITOR, 1);

  std::fprintf(stderr, "writing %d databases, %d statistics...\n", kDatabases + 1, kStatistics);
  for (int s = 0; s < kStatistics; ++s) {
    std::uint32_t v = static_cast<std::uint32_t>(s);
    StatUpdate("Bench", ("S" + std::to_string(s)).c_str(), 1, 0, &v);
  }
  for (int d = 0; d < kDatabases; ++d) {
    if (QSFDbCreate(dbName(d).c_str(), 0xFF01, 0)) std::abort();
    QDBHANDLE db = 0;
    QSFDbOpen(dbName(d).c_str(), &db);
    for (int i = 0; i < kDocuments; ++i) {
      QNOTEHANDLE n = 0;
      QSFNoteCreate(db, &n);
      QSFItemSetText(n, "Form", "Memo", 0xFFFF);
      QSFItemSetText(n, "Subject", ("number " + std::to_string(i)).c_str(), 0xFFFF);
      QSFNoteUpdate(n, 0);
      QSFnoteClose(n);
    }
    QSFDbClose(db);
  }
  // The stamp is taken before the log database is written and moved back as well, so that all log
  // documents are newer than it and fall within the search.
  TIMEDATE start{};
  qcTimeNow(&start);
  qcTimeShift(&start, 0, -1, 0, 0, 0, 0);
  if (QSFDbCreate("events.qsf", 0xFF01, 0)) std::abort();
  {
    QDBHANDLE db = 0;
    QSFDbOpen("events.qsf", &db);
    TIMEDATE now{};
    qcTimeNow(&now);
    for (int i = 0; i < kLogDocuments; ++i) {
      QNOTEHANDLE n = 0;
      QSFNoteCreate(db, &n);
      QSFItemSetText(n, "Form", "Events", 0xFFFF);
      for (int l = 0; l < kLinesPerLog; ++l) {
        const std::string line =
            timeText(now) + " line " + std::to_string(l) + " of document " + std::to_string(i);
        // The first line creates the list item and the other nine are appended to it.
        if (l == 0)
          QSFItemCreateTextList(n, "EventList", line.c_str(), 0xFFFF);
        else
          QSFItemAppendTextList(n, "EventList", line.c_str(), 0xFFFF, 1);
      }
      QSFNoteUpdate(n, 0);
      QSFnoteClose(n);
    }
    QSFDbClose(db);
  }

  RegisterAgentPlugins();
  if (CreateAgentLocks() != 0) std::abort();
  updateAgentSettings([&](AgentSettings& s) {
    s.dataDirectory = dir + "/data";
    s.logsDirectory = dir;
    s.logDatabase = "events.qsf";
  });
  HVQuilloSession process;
  process.Init(0, nullptr);
  // The number of rounds must be at least 1, because the medians index into the sorted times and
  // the search count is divided by it.
  const int runs = std::getenv("HV_BENCH_RUNS") ? std::atoi(std::getenv("HV_BENCH_RUNS")) : 5;
  for (int count : {1000, 10000}) {
    Triggers triggers;
    makeTriggers(triggers, count);
    // Every state starts from the same stamps; the shared scan and the grouped loop read the log from them.
    auto rewind = [&] {
      for (trigger_info* t : triggers.all) {
        t->stateList->firstSearch[0] = 0;
        t->stateList->eventStamp[0] = t->stateList->mailStamp[0] = start;
        t->stateList->eventSameTime[0] = t->stateList->mailSameTime[0] = 0;
      }
    };
    // Each round overwrites both totals, so the values printed are those of the last round.
    std::size_t fired = 0, hits = 0;
    const std::uint64_t scansBefore = CycleSearchCount();
    const std::vector<agentbench::Timing> t =
        agentbench::interleaved(runs, {{rewind, [&] { fired = agentCycle(triggers, process.GetSession()); }},
                                       {nullptr, [&] { hits = groupedLoop(triggers, start); }}});
    // The counter runs on over the whole process, hence the difference. The division gives the
    // average per round, rounded down.
    const std::uint64_t scans = (CycleSearchCount() - scansBefore) / static_cast<std::uint64_t>(runs);
    const agentbench::Timing& agentTime = t[0];
    const agentbench::Timing& grouped = t[1];
    std::printf("%d triggers (%d on the log database): true in the cycle %zu, grouped-loop hits %zu\n", count,
                count / 5, fired, hits);
    std::printf("  database searches per cycle: %llu\n", static_cast<unsigned long long>(scans));
    std::printf("  grouped loop: %8.1f ms median, %8.1f ms min, %8.1f ms CPU\n", grouped.median * 1000,
                grouped.min * 1000, grouped.cpu * 1000);
    std::printf(
        "  agent cycle:  %8.1f ms median, %8.1f ms min, %8.1f ms CPU   ratio %.2f (aim <= 3), min %.2f, "
        "%.1f us per trigger\n",
        agentTime.median * 1000, agentTime.min * 1000, agentTime.cpu * 1000,
        agentTime.median / grouped.median, agentTime.min / grouped.min, agentTime.median * 1e6 / count);
  }
  // Taken down in reverse order: the session, the locks, the runtime, and only then the directory
  // they worked in. The triggers are already freed at the end of each pass of the loop.
  process.Term();
  DestroyAgentLocks();
  qcRuntimeTerm();
  std::filesystem::remove_all(dir);
  return 0;
}
