// The statistic-definition store against the platform's C interface on the same database in the same run:
// the first load of 5,000 definitions that use one another, ordered for evaluation, against reading every
// item of the same documents through the C calls alone; and a refresh after one changed definition.
#include <benchmark/benchmark.h>
#include <quillo/nquillo.h>
#include <quillo/ocppq801.h>
#include <quillo/qadmin.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "hvnrt/hvpmstat.h"
#include "hvnrt/hvpmstatdoc.h"

namespace {

constexpr int kDefinitions = 5000;
constexpr const char* kPath = "halvern/hvpmstat.qsf";

std::string name(int i) {
  char text[32];
  std::snprintf(text, sizeof text, "Statistic %04d", i);
  return text;
}

// Each definition uses up to three earlier ones (its predecessor, the one at half its number, and every
// tenth one a statistic of the server); a few stand alone.
hvBPMStatDef definition(int i) {
  hvBPMStatDef d(name(i).c_str());
  d.setDesc("A statistic of the benchmark, described in a sentence of ordinary length.");
  d.setPublishInterval(15);
  d.setServerList({"CN=Alpha/O=Acme", "CN=Beta/O=Acme"});
  d.setDbQuals({"mail/*.qsf"});
  d.setUserQuals({"*/Acme"});
  std::vector<std::string> uses;
  if (i % 50 != 0) {
    uses.push_back(name(i - 1));
    if (i / 2 != i - 1) uses.push_back(name(i / 2));
  }
  if (uses.empty()) {
    d.setType(HVBPM_SERVER_EVENT_COUNT);
  } else {
    d.setType(HVBPM_SUMMATION);
    d.setHVSubStats(uses);
    if (i % 10 == 0) d.setQuilloSubStats({"Mem.Free"});
  }
  return d;
}

struct Env {
  std::string dir;
  OQQuilloSession session;
  QDBHANDLE db = 0;
  std::vector<QNOTEID> ids;
  Env() {
    char tmpl[] = "/tmp/hvpmbenchXXXXXX";
    dir = mkdtemp(tmpl);
    setenv("HALVERN_ROOT", (dir + "/root").c_str(), 1);
    setenv("QUILLO_NO_EXTENSIONS", "1", 1);
    std::filesystem::create_directories(dir + "/data/halvern");
    std::filesystem::create_directories(dir + "/root");
    std::ofstream(dir + "/quillo.ini") << "[Quillo]\nDirectory=" << dir << "/data\n";
    if (session.Initialize(801, 0, nullptr, 1, (dir + "/quillo.ini").c_str())) std::abort();
    if (quillo::admin::CreateDatabase(dir + "/data/" + kPath, "HV Statistic Definitions",
                                      HALVERN_SOURCE_DIR "/setup/designs/hvpmstat.json"))
      std::abort();
    OQDatabase defs;
    if (session.GetDatabase(defs, OQString(kPath)) || defs.Open()) std::abort();
    CHvpmLang messages;
    CAPIStr2Ref counters;
    CHvpmStatDocs docs(messages, counters);
    std::vector<std::string> errors;
    for (int i = 0; i < kDefinitions; ++i) {
      OQDocument doc;
      if (docs.createStatInDatabase(defs, definition(i), doc, errors)) std::abort();
      ids.push_back(doc.GetNoteID());
    }
    if (QSFDbOpen(kPath, &db)) std::abort();
  }
  ~Env() {
    QSFDbClose(db);
    session.Term();
    std::filesystem::remove_all(dir);
  }
  // One definition document changed, as the console changes one: a new description.
  void touch(int i) {
    OQDatabase defs;
    OQDocument doc;
    if (session.GetDatabase(defs, OQString(kPath)) || defs.Open() || defs.GetDocument(ids[i], doc) ||
        doc.Open() || doc.ReplaceItemValue(OQString("Description"), OQText(OQString("changed " + name(i)))) ||
        doc.Save(0))
      std::abort();
  }
};

Env& env() {
  static Env e;
  return e;
}

QSTATUS collect(void* ctx, const QSEARCHMATCH* match, const void*) {
  static_cast<std::vector<QNOTEID>*>(ctx)->push_back(match->noteId);
  return 0;
}

QSTATUS copyItem(uint16_t, uint16_t, const char* itemName, uint16_t nameLength, const void* value,
                 uint32_t valueLength, void* ctx) {
  auto& items = *static_cast<std::map<std::string, std::string>*>(ctx);
  items[std::string(itemName, nameLength)].assign(static_cast<const char*>(value), valueLength);
  return 0;
}

// Every item of every definition document read through the C interface alone.
void BM_CInterfaceReadsEveryItem(benchmark::State& state) {
  Env& e = env();
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::vector<QNOTEID> found;
    if (QSFSearch(e.db, 0, nullptr, 0, QNOTE_CLASS_DOCUMENT, nullptr, collect, &found, nullptr)) std::abort();
    bytes = 0;
    for (QNOTEID id : found) {
      QNOTEHANDLE note = 0;
      if (QSFNoteOpen(e.db, id, 0, &note)) std::abort();
      std::map<std::string, std::string> items;
      QSFItemScan(note, copyItem, &items);
      for (const auto& [n, v] : items) bytes += v.size();
      QSFnoteClose(note);
    }
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_CInterfaceReadsEveryItem)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// A new store's first evaluation order: open, load every definition, order them.
void BM_StoreFirstLoadAndOrder(benchmark::State& state) {
  Env& e = env();
  int touched = 0;
  std::size_t placed = 0;
  for (auto _ : state) {
    // A change before each load, so that no view computed by an earlier load is reused.
    state.PauseTiming();
    e.touch(touched++ % kDefinitions);
    state.ResumeTiming();
    CHvpmstat store(e.session);
    std::vector<std::string> order, errors;
    if (store.SafeOrdering(order, errors, nullptr)) std::abort();
    placed = order.size();
  }
  if (placed != kDefinitions) std::abort();
}
BENCHMARK(BM_StoreFirstLoadAndOrder)->Unit(benchmark::kMillisecond)->MinTime(2.0);

std::unique_ptr<CHvpmstat>& loadedStore() {
  static std::unique_ptr<CHvpmstat> store = [] {
    auto s = std::make_unique<CHvpmstat>(env().session);
    std::vector<std::string> order, errors;
    if (s->SafeOrdering(order, errors, nullptr)) std::abort();
    return s;
  }();
  return store;
}

// A loaded store's refresh after one definition changed (the cheapest operation that refreshes).
void BM_StoreRefreshAfterOneChange(benchmark::State& state) {
  Env& e = env();
  CHvpmstat& store = *loadedStore();
  int touched = 0;
  hvBPMStatDef found;
  for (auto _ : state) {
    state.PauseTiming();
    e.touch(touched++ % kDefinitions);
    state.ResumeTiming();
    std::vector<std::string> errors;
    if (store.getStatDef(name(0), found, errors)) std::abort();
  }
}
BENCHMARK(BM_StoreRefreshAfterOneChange)->Unit(benchmark::kMillisecond)->MinTime(1.0);

// The same, as the statistics task asks after a change: refresh and order again.
void BM_StoreOrderAfterOneChange(benchmark::State& state) {
  Env& e = env();
  CHvpmstat& store = *loadedStore();
  int touched = 0;
  for (auto _ : state) {
    state.PauseTiming();
    e.touch(touched++ % kDefinitions);
    state.ResumeTiming();
    std::vector<std::string> order, errors;
    if (store.SafeOrdering(order, errors, nullptr)) std::abort();
  }
}
BENCHMARK(BM_StoreOrderAfterOneChange)->Unit(benchmark::kMillisecond)->MinTime(1.0);

// The console reporter, and the ratios of the aims at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) times_[run.benchmark_name()] = run.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    const double base = times_["BM_CInterfaceReadsEveryItem/min_time:2.000"];
    const double load = times_["BM_StoreFirstLoadAndOrder/min_time:2.000"];
    const double refresh = times_["BM_StoreRefreshAfterOneChange/min_time:1.000"];
    const double reorder = times_["BM_StoreOrderAfterOneChange/min_time:1.000"];
    if (base > 0 && load > 0)
      std::printf("first load and order / C interface reading: %.2f (aim <= 2)\n", load / base);
    if (load > 0 && refresh > 0)
      std::printf("refresh after one change / first load: %.2f %% (aim <= 1 %%)\n", 100 * refresh / load);
    if (load > 0 && reorder > 0)
      std::printf("refresh and order after one change / first load: %.2f %%\n", 100 * reorder / load);
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
