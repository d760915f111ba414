// The trigger table against the C interface in the same run: 10,000 trigger documents over 50 monitored
// databases loaded into the table, the same documents' items read through the C interface alone, and a
// refresh after one changed document.
#include <quillo/nquillo.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "agent.h"
#include "docsearch.h"
#include "hvrt/hvparam.h"
#include "params.h"
#include "plugins.h"
#include "triggercache.h"

namespace {
constexpr int kDatabases = 50;
constexpr int kPerDatabase = 200;

std::string dbName(int i) {
  return "ma" + std::to_string(i) + ".qsf";
}

void text(QNOTEHANDLE n, const char* name, const std::string& value) {
  QSFItemSetText(n, name, value.c_str(), 0xFFFF);
}
void number(QNOTEHANDLE n, const char* name, double value) {
  QSFItemSetNumber(n, name, &value);
}

// A full Application trigger document as the console writes it.
void writeTrigger(QDBHANDLE db, int i) {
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
  std::size_t bytes = 0;
  const std::string formula = DocumentFormula(kTriggerDocuments);
  for (int d = 0; d < kDatabases; ++d) {
    QDBHANDLE db = 0;
    if (QSFDbOpen(dbName(d).c_str(), &db)) std::abort();
    QMEMHANDLE f = 0;
    std::uint16_t len = 0, line = 0, col = 0, off = 0, flen = 0;
    QSTATUS err = 0;
    QSFFormulaCompile(nullptr, 0, formula.c_str(), static_cast<std::uint16_t>(formula.size()), &f, &len, &err,
                      &line, &col, &off, &flen);
    std::vector<QNOTEID> ids;
    QSFSearch(
        db, f, nullptr, 0, QNOTE_CLASS_DOCUMENT, nullptr,
        [](void* ctx, const QSEARCHMATCH* m, const void*) -> QSTATUS {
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

double seconds(const std::function<void()>& f) {
  auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The median of runs, each after prepare (not timed).
double median(int runs, const std::function<void()>& prepare, const std::function<void()>& f) {
  std::vector<double> t;
  for (int i = 0; i < runs; ++i) {
    prepare();
    t.push_back(seconds(f));
  }
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

std::size_t triggersInTable() {
  std::size_t n = 0;
  for (auto& s : databaseSlots())
    for (auto& c : s.cells) n += c.size();
  return n;
}
}  // namespace

int main() {
  char tmpl[] = "/tmp/hvloadbenchXXXXXX";
  std::string dir = mkdtemp(tmpl);
  std::filesystem::create_directories(dir + "/data");
  setenv("HALVERN_ROOT", dir.c_str(), 1);
  setenv("QUILLO_NO_EXTENSIONS", "1", 1);
  setenv("HVQUILLOPARTITION", "0", 1);
  std::ofstream(dir + "/data/quillo.ini")
      << "[Quillo]\nDirectory=" << dir << "/data\nServerName=CN=Alpha/O=Acme\n";
  if (qcRuntimeInit((dir + "/data/quillo.ini").c_str())) std::abort();
  SetParamStringEx("Server Name", "Alpha/Acme", "Quillo", HV_COMPONENT_BREVANT);
  SetParamStringEx("Data Directory", (dir + "/data").c_str(), "Quillo", HV_COMPONENT_BREVANT);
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

  RegisterAgentPlugins();
  if (CreateAgentLocks() != 0 || ReadAgentParameters() != 0) std::abort();
  std::string list;
  for (int d = 0; d < kDatabases; ++d) list += (d ? "," : "") + dbName(d);
  updateAgentSettings([&](AgentSettings& s) { s.maDatabaseList = list; });

  readThroughTheCInterface();  // warm the file cache for both
  const int runs = std::getenv("HV_BENCH_RUNS") ? std::atoi(std::getenv("HV_BENCH_RUNS")) : 5;
  double baseline = median(
      runs, [] {}, [] { readThroughTheCInterface(); });
  double load = median(
      runs, [] { FreeCaches(); },
      [] {
        BuildDatabaseList();
        LoadTriggers(1);
      });
  std::size_t loaded = triggersInTable();
  int edit = 0;
  double refresh = median(
      runs,
      [&] {
        QDBHANDLE db = 0;
        QSFDbOpen("ma7.qsf", &db);
        QNOTEHANDLE n = 0;
        if (QSFNoteOpen(db, changed, 0, &n) == 0) {
          text(n, "Description", "changed " + std::to_string(++edit));
          QSFNoteUpdate(n, 0);
          QSFnoteClose(n);
        }
        QSFDbClose(db);
      },
      [] { LoadTriggers(0); });
  std::printf("triggers in the table: %zu\n", loaded);
  std::printf("C interface read:      %8.1f ms\n", baseline * 1000);
  std::printf("full load:             %8.1f ms   ratio %.2f (aim <= 2)\n", load * 1000, load / baseline);
  std::printf("refresh of one change: %8.1f ms   %.2f %% of the full load (aim <= 1 %%)\n", refresh * 1000,
              100 * refresh / load);
  FreeCaches();
  DestroyAgentLocks();
  qcRuntimeTerm();
  std::filesystem::remove_all(dir);
  return 0;
}
