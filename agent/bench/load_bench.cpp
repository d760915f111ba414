// The trigger table against the C interface in the same run: 10,000 trigger documents over 50 monitored
// databases loaded into the table, the same documents' items read through the C interface alone (a note
// open each, or all of a database from one summary-carrying search), and a refresh after one changed
// document.
#include <quillo/nquillo.h>
#include <quillo/qnames.h>
#include <unistd.h>

#include <strings.h>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "agent.h"
#include "bench_timing.h"
#include "docsearch.h"
#include "engine/triggercache.h"
#include "hvrt/hvparam.h"
#include "params.h"
#include "plugins.h"

namespace {
using agentbench::median;
// Together they make the 10,000 documents. main numbers them through, so the ids do not repeat:
// ma7.qsf holds T1400 to T1599.
constexpr int kDatabases = 50;
constexpr int kPerDatabase = 200;

std::string dbName(int i) {
  return "ma" + std::to_string(i) + ".qsf";
}

void text(QNOTEHANDLE n, const char* name, const std::string& value) {
  QSFItemSetText(n, name, value.c_str(), 0xFFFF);
}
// The item is set from an address, so the value is taken as a parameter of its own, which lives
// until the call returns.
void number(QNOTEHANDLE n, const char* name, double value) {
  QSFItemSetNumber(n, name, &value);
}

// A full Application trigger document as the console writes it.
void writeTrigger(QDBHANDLE db, int i) {
  // The items written here, their names and their order of size decide what all the timed reads
  // have to do. A new item that the baselines should read as well must also go into kTexts or
  // kNumbers, or into the separate calls for times and lists.
  QNOTEHANDLE n = 0;
  if (QSFNoteCreate(db, &n)) std::abort();
  std::string id = "T" + std::to_string(i);
  text(n, "Form", "Application Trigger");
  text(n, "UniqueID", id);
  text(n, "Description", "application trigger " + id);
  text(n, "Explanation", "watches a program");
  text(n, "comments", "");
  text(n, "Flag", "Yes");
  text(n, "Categories", "bench");
  number(n, "MonitorFrequency", i % 3);
  QSFItemCreateTextList(n, "DaysOfWeek", "Mon", 0xFFFF);
  QSFItemAppendTextList(n, "DaysOfWeek", "Wed", 0xFFFF, 1);
  TIMEDATE t{0, 0};
  QSFItemSetTime(n, "BeginTime", &t);
  t.lo = 8639900;
  QSFItemSetTime(n, "EndTime", &t);
  QSFItemCreateTextList(n, "Version", "All", 0xFFFF);
  text(n, "GenerateStatistic", "");
  number(n, "MaxFires", 3);
  // Each level adds its digit to four item names, such as SelectedIDs2 and MessageFailure2. The
  // temporary name lasts until the end of the statement, so its c_str() holds for the call.
  for (const char* level : {"1", "2", "3"}) {
    QSFItemCreateTextList(n, (std::string("SelectedIDs") + level).c_str(), "cmd1", 0xFFFF);
    text(n, (std::string("Message") + level).c_str(), "message of level " + std::string(level));
    text(n, (std::string("MessageSuccess") + level).c_str(), "cleared");
    text(n, (std::string("MessageFailure") + level).c_str(), "still");
  }
  text(n, "NextExecution1", "Next monitoring cycle");
  text(n, "NextExecution2", "Immediately");
  text(n, "AppName", "program" + std::to_string(i % 17));
  text(n, "QuilloPrefix", "0");
  text(n, "AppState", ">");
  number(n, "Instances", 1);
  if (QSFNoteUpdate(n, 0)) std::abort();
  QSFnoteClose(n);
}

// Both baselines go by this list. ServerList, ExcludeList and StatisticID are not written by
// writeTrigger: the note read still looks them up in each document, while the walk over a summary
// has nothing to take for them.
const char* const kTexts[] = {"Form",
                              "UniqueID",
                              "Description",
                              "Explanation",
                              "comments",
                              "Flag",
                              "Categories",
                              "ServerList",
                              "ExcludeList",
                              "GenerateStatistic",
                              "StatisticID",
                              "Message1",
                              "Message2",
                              "Message3",
                              "MessageSuccess1",
                              "MessageSuccess2",
                              "MessageSuccess3",
                              "MessageFailure1",
                              "MessageFailure2",
                              "MessageFailure3",
                              "NextExecution1",
                              "NextExecution2",
                              "AppName",
                              "QuilloPrefix",
                              "AppState",
                              "DaysOfWeek",
                              "SelectedIDs1",
                              "SelectedIDs2",
                              "SelectedIDs3"};
const char* const kNumbers[] = {"MonitorFrequency", "MaxFires", "Instances"};

// The baseline: the same search and the same items, read with the C interface into plain buffers.
std::size_t readThroughTheCInterface() {
  // The total mixes text lengths, low bits of numbers, return values and entry counts. It is a sum
  // over the work done, not a size to compare with the summary baseline.
  std::size_t bytes = 0;
  const std::string formula = DocumentFormula(kTriggerDocuments);
  for (int d = 0; d < kDatabases; ++d) {
    QDBHANDLE db = 0;
    if (QSFDbOpen(dbName(d).c_str(), &db)) std::abort();
    QMEMHANDLE f = 0;
    std::uint16_t len = 0, line = 0, col = 0, off = 0, flen = 0;
    QSTATUS err = 0;
    // The formula is compiled once per database here, 50 times in a run, whereas
    // readThroughOneSummarySearch compiles it once for all of them.
    QSFFormulaCompile(nullptr, 0, formula.c_str(), static_cast<std::uint16_t>(formula.size()), &f, &len, &err,
                      &line, &col, &off, &flen);
    std::vector<QNOTEID> ids;
    QSFSearch(
        db, f, nullptr, 0, QNOTE_CLASS_DOCUMENT, nullptr,
        [](void* ctx, const QSEARCHMATCH* m, const void*) -> QSTATUS {
          // The lambda captures nothing, so that it can serve as a plain C callback; the list of
          // ids reaches it through ctx. The notes are opened only after the search has ended.
          if (m->flags & QMATCH_SELECTED) static_cast<std::vector<QNOTEID>*>(ctx)->push_back(m->noteId);
          return 0;
        },
        &ids, nullptr);
    qcMemFree(f);
    for (QNOTEID id : ids) {
      QNOTEHANDLE n = 0;
      if (QSFNoteOpen(db, id, 0, &n)) std::abort();
      char buf[6000];
      for (const char* item : kTexts) bytes += QSFItemGetText(n, item, buf, sizeof buf);
      // A number adds only its lowest bit; the default of -1 for an item that cannot be read adds
      // 1.
      for (const char* item : kNumbers) bytes += static_cast<std::size_t>(QSFItemGetLong(n, item, -1) & 1);
      TIMEDATE t{};
      bytes += QSFItemGetTime(n, "BeginTime", &t) + QSFItemGetTime(n, "EndTime", &t);
      bytes += QSFItemGetTextListEntries(n, "Version");
      QOID oid{};
      qcNoteHeaderGet(n, 2, &oid);
      QSFnoteClose(n);
    }
    QSFDbClose(db);
  }
  return bytes;
}

// The other baseline: each database's documents of the same search with their items in the summary the
// search hands over, the same items taken from it in one walk over the buffer (u16 count, then per item u16
// name length, name, u16 type, u32 value length, value).
bool wanted(std::string_view name) {
  // The name in the summary has no terminator, so the lengths are compared first and then exactly
  // that many characters, ignoring case. "Message1" therefore does not match a shorter name such
  // as "Message".
  auto is = [&](const char* w) {
    return name.size() == std::strlen(w) && strncasecmp(name.data(), w, name.size()) == 0;
  };
  for (const char* item : kTexts)
    if (is(item)) return true;
  for (const char* item : kNumbers)
    if (is(item)) return true;
  // These three are in neither list because the note read fetches them with calls of their own;
  // they are named here so that both baselines take the same items.
  return is("BeginTime") || is("EndTime") || is("Version");
}

QSTATUS takeSummary(void* ctx, const QSEARCHMATCH* m, const void* summary) {
  if (!(m->flags & QMATCH_SELECTED) || !summary) return 0;
  auto p = static_cast<const unsigned char*>(summary);
  // Reads the low byte first and byte by byte, so the position need not be aligned: the bytes 0x34
  // 0x12 give 0x1234.
  auto u16 = [&](std::size_t at) { return static_cast<std::size_t>(p[at] | p[at + 1] << 8); };
  std::size_t count = u16(0), at = 2;
  char buf[6000];
  // ctx is the byte total of the caller, which goes on growing over all documents and databases.
  auto& n = *static_cast<std::size_t*>(ctx);
  for (std::size_t i = 0; i < count; ++i) {
    // For a first item "Form" with a value of 6 bytes, the name length is at 2 and the name at 4
    // to 7. Skipping the type leads to 10, where the value length stands; the value follows at 14
    // and the next item begins at 20.
    std::string_view name(reinterpret_cast<const char*>(p + at + 2), u16(at));
    at += 2 + name.size() + 2;
    std::size_t len = u16(at) | u16(at + 2) << 16;
    at += 4;
    if (wanted(name)) {
      // The copy stops at the 6,000 bytes of the buffer, but the total counts the full length.
      std::memcpy(buf, p + at, std::min(len, sizeof buf));
      n += len;
    }
    // Unwanted items are stepped over too, since the next item can only be found by way of this
    // one's length.
    at += len;
  }
  return 0;
}

// One compiled formula serves all 50 databases and is freed after the last. No note is opened;
// takeSummary reads everything during the search itself.
std::size_t readThroughOneSummarySearch() {
  std::size_t bytes = 0;
  const std::string formula = DocumentFormula(kTriggerDocuments);
  QMEMHANDLE f = 0;
  if (QSFFormulaCompile(nullptr, 0, formula.c_str(), static_cast<std::uint16_t>(formula.size()), &f, nullptr,
                        nullptr, nullptr, nullptr, nullptr, nullptr))
    std::abort();
  for (int d = 0; d < kDatabases; ++d) {
    QDBHANDLE db = 0;
    if (QSFDbOpen(dbName(d).c_str(), &db)) std::abort();
    QSFSearch(db, f, nullptr, QSEARCH_SUMMARY, QNOTE_CLASS_DOCUMENT, nullptr, takeSummary, &bytes, nullptr);
    QSFDbClose(db);
  }
  qcMemFree(f);
  return bytes;
}

// Whether every item of the document is a summary item, so that the summary search hands over all that a note
// open reads (the load reads every item a trigger may hold, summary or not); the summary baseline is a fair
// one only then.
bool everyItemInTheSummary(QDBHANDLE db, QNOTEID id) {
  // A note that cannot be opened gives false, so main stops in that case as well. A single item
  // without the 0x0004 flag is enough for false; nothing sets the result back to true.
  QNOTEHANDLE n = 0;
  if (QSFNoteOpen(db, id, 0, &n)) return false;
  bool all = true;
  QSFItemScan(
      n,
      [](std::uint16_t, std::uint16_t flags, const char*, std::uint16_t, const void*, std::uint32_t,
         void* ctx) -> QSTATUS {
        if (!(flags & 0x0004)) *static_cast<bool*>(ctx) = false;
        return 0;
      },
      &all);
  QSFnoteClose(n);
  return all;
}

// Adds up the cells of every slot, so it tells something only between a load and the next
// FreeCaches.
std::size_t triggersInTable() {
  std::size_t n = 0;
  for (auto& s : databaseSlots())
    for (auto& c : s.cells) n += c.size();
  return n;
}
}  // namespace

int main() {
  std::string dir = agentbench::startRoot("hvloadbench");
  SetParamStringEx("MA Database List", "ma0.qsf", "HVAgent", HV_COMPONENT_MONITOR);
  SetSolution(HV_COMPONENT_MONITOR, 1);

  std::fprintf(stderr, "writing %d trigger documents...\n", kDatabases * kPerDatabase);
  QNOTEID changed = 0;
  for (int d = 0; d < kDatabases; ++d) {
    if (QSFDbCreate(dbName(d).c_str(), 0xFF01, 0)) std::abort();
    QDBHANDLE db = 0;
    QSFDbOpen(dbName(d).c_str(), &db);
    for (int i = 0; i < kPerDatabase; ++i) writeTrigger(db, d * kPerDatabase + i);
    QSFDbClose(db);
  }
  changed = 0x100;  // some document of ma7.qsf
  {
    QDBHANDLE db = 0;
    QSFDbOpen("ma7.qsf", &db);
    // One document stands for all of them, because writeTrigger gives every document the same
    // items. The check also shows that the note id exists before the refresh rounds edit it.
    if (!everyItemInTheSummary(db, changed)) {
      std::fprintf(stderr,
                   "the documents hold items beyond the summary: the summary baseline would read less\n");
      std::abort();
    }
    QSFDbClose(db);
  }

  qcLogKeepOpen(1);  // as the agent's process does for its life
  RegisterAgentPlugins();
  if (CreateAgentLocks() != 0 || ReadAgentParameters() != 0) std::abort();
  std::string list;
  // Builds "ma0.qsf,ma1.qsf," and so on up to ma49.qsf. It is put into the settings after
  // ReadAgentParameters, so that the full list replaces the single database named in the parameter
  // above.
  for (int d = 0; d < kDatabases; ++d) list += (d ? "," : "") + dbName(d);
  updateAgentSettings([&](AgentSettings& s) { s.maDatabaseList = list; });

  readThroughTheCInterface();  // warm the file cache for both
  const int runs = std::getenv("HV_BENCH_RUNS") ? std::atoi(std::getenv("HV_BENCH_RUNS")) : 11;
  // The order of the cases fixes the order of the results: t[0] is the note read, t[1] the summary
  // search, t[2] the full load. FreeCaches runs untimed before each load, so that each one starts
  // from an empty table.
  const std::vector<agentbench::Timing> t =
      agentbench::interleaved(runs, {{nullptr, [] { readThroughTheCInterface(); }},
                                     {nullptr, [] { readThroughOneSummarySearch(); }},
                                     {[] { FreeCaches(); },
                                      [] {
                                        // The list of databases is built inside the timed part and
                                        // before the load, which works from it.
                                        BuildDatabaseList();
                                        LoadTriggers(1);
                                      }}});
  const double baseline = t[0].median, summaries = t[1].median, load = t[2].median;
  // The load is the last case of each round, so the table is still filled here; the refresh below
  // also starts from that table.
  std::size_t loaded = triggersInTable();
  int edit = 0;
  double refresh = median(
      runs,
      [&] {
        QDBHANDLE db = 0;
        QSFDbOpen("ma7.qsf", &db);
        QNOTEHANDLE n = 0;
        if (QSFNoteOpen(db, changed, 0, &n) == 0) {
          // The rising number gives each round a new description, so that the document differs
          // every time. Writing it is preparation and is not timed; only LoadTriggers(0) is.
          text(n, "Description", "changed " + std::to_string(++edit));
          QSFNoteUpdate(n, 0);
          QSFnoteClose(n);
        }
        QSFDbClose(db);
      },
      [] { LoadTriggers(0); });
  std::printf("triggers in the table: %zu\n", loaded);
  for (const auto& [name, timing] :
       {std::pair{"C interface read:  ", t[0]}, std::pair{"one summary search:", t[1]},
        std::pair{"full load:         ", t[2]}})
    std::printf("%s    %8.1f ms median, %8.1f ms min, %8.1f ms CPU\n", name, timing.median * 1000,
                timing.min * 1000, timing.cpu * 1000);
  // A load of 120 ms against a C interface read of 80 ms prints 1.50. The minimums are compared as
  // well, being less affected by other load on the machine than the medians.
  std::printf(
      "full load to the C interface read %.2f (aim <= 2), to the summary search %.2f (aim <= 1.5); "
      "minimums %.2f, %.2f\n",
      load / baseline, load / summaries, t[2].min / t[0].min, t[2].min / t[1].min);
  std::printf("refresh of one change: %8.1f ms   %.2f %% of the full load (aim <= 1 %%)\n", refresh * 1000,
              100 * refresh / load);
  // The caches go while the locks and the runtime still exist; the directory is removed once the
  // runtime has ended.
  FreeCaches();
  DestroyAgentLocks();
  qcLogKeepOpen(0);
  qcRuntimeTerm();
  std::filesystem::remove_all(dir);
  return 0;
}
