// The statistic-definition store against a hand-written loader in the same run: the first load of 5,000
// definitions that use one another, ordered for evaluation, against one summary search of the same database
// whose items are decoded by hand into the same records, followed by a topological sort of their names; and a
// refresh plus a new order after one changed definition, against the store's own first load.
//
// Repetitions are interleaved (five unless --benchmark_repetitions says otherwise); the ratios are given for
// the minimum and the median of each side, in wall time and in CPU time (steadier on a loaded machine).
#include <benchmark/benchmark.h>
#include <quillo/nquillo.h>
#include <quillo/ocppq801.h>
#include <quillo/qadmin.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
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

// What definition i uses: its predecessor and the one at half its number, except every fiftieth, which
// stands alone; with `more`, also the first definition.
std::vector<std::string> uses(int i, bool more = false) {
  std::vector<std::string> out;
  if (i % 50 == 0) return out;
  out.push_back(name(i - 1));
  if (i / 2 != i - 1) out.push_back(name(i / 2));
  if (more && i != 1) out.push_back(name(0));
  return out;
}

// Every tenth statistic also uses a statistic of the server.
hvBPMStatDef definition(int i) {
  hvBPMStatDef d(name(i).c_str());
  d.setDesc("A statistic of the benchmark, described in a sentence of ordinary length.");
  d.setPublishInterval(15);
  d.setServerList({"CN=Alpha/O=Acme", "CN=Beta/O=Acme"});
  d.setDbQuals({"mail/*.qsf"});
  d.setUserQuals({"*/Acme"});
  const std::vector<std::string> used = uses(i);
  if (used.empty()) {
    d.setType(HVBPM_SERVER_EVENT_COUNT);
  } else {
    d.setType(HVBPM_SUMMATION);
    d.setHVSubStats(used);
    if (i % 10 == 0) d.setQuilloSubStats({"Mem.Free"});
  }
  return d;
}

struct Env {
  std::string dir;
  OQQuilloSession session;
  std::vector<QNOTEID> ids;
  std::vector<bool> more;  // whether definition i uses the first one too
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
    more.assign(kDefinitions, false);
  }
  ~Env() {
    session.Term();
    std::filesystem::remove_all(dir);
  }
  void replace(int i, const char* item, const OQText& value) {
    OQDatabase defs;
    OQDocument doc;
    if (session.GetDatabase(defs, OQString(kPath)) || defs.Open() || defs.GetDocument(ids[i], doc) ||
        doc.Open() || doc.ReplaceItemValue(OQString(item), value) || doc.Save(0))
      std::abort();
  }
  // One definition document changed, as the console changes one: a new description.
  void touch(int i) { replace(i, "Description", OQText(OQString("changed " + name(i)))); }
  // One definition's sub-statistics changed: it uses the first definition too, or no longer.
  void touchUses(int i) {
    more[i] = !more[i];
    OQText list;
    for (const std::string& n : uses(i, more[i])) list.Append(OQString(n));
    if (list.GetCount() == 0) list.Append(OQString(""));
    replace(i, "SubStats", list);
  }
};

Env& env() {
  static Env e;
  return e;
}

// ---- The hand-written loader: one summary search, items decoded by hand, names sorted topologically.

std::uint16_t u16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
std::uint32_t u32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0] | (p[1] << 8) | (p[2] << 16)) |
         (static_cast<std::uint32_t>(p[3]) << 24);
}

std::vector<std::string> textList(std::uint16_t type, const std::uint8_t* p, std::uint32_t n) {
  if (type == QTYPE_TEXT) return {std::string(reinterpret_cast<const char*>(p), n)};
  std::vector<std::string> out;
  if (type != QTYPE_TEXT_LIST || n < 2) return out;
  const std::size_t count = u16(p);
  std::size_t offset = 2 + 2 * count;
  out.reserve(count);
  for (std::size_t i = 0; i < count && offset <= n; ++i) {
    const std::size_t length = u16(p + 2 + 2 * i);
    out.emplace_back(reinterpret_cast<const char*>(p + offset), std::min<std::size_t>(length, n - offset));
    offset += length;
  }
  if (out.size() == 1 && out[0].empty()) out.clear();
  return out;
}
std::string firstText(std::uint16_t type, const std::uint8_t* p, std::uint32_t n) {
  std::vector<std::string> all = textList(type, p, n);
  return all.empty() ? std::string() : std::move(all[0]);
}
std::int32_t number(std::uint16_t type, const std::uint8_t* p, std::uint32_t n) {
  if (type != QTYPE_NUMBER_RANGE || n < 10 || u16(p) == 0) return 0;
  double value = 0;
  std::memcpy(&value, p + 2, sizeof value);
  return static_cast<std::int32_t>(value);
}

struct Loaded {
  std::deque<hvBPMStatDef> records;
};

const std::unordered_map<std::string, HVBPM_STAT_TYPE>& typeTexts() {
  static const auto table = [] {
    std::unordered_map<std::string, HVBPM_STAT_TYPE> t;
    for (int type = HVBPM_SERVER_EVENT_COUNT; type < HVBPM_INVALID_TYPE; ++type) {
      const std::string text = CHvpmStatDocs::typeText(static_cast<HVBPM_STAT_TYPE>(type));
      if (!text.empty()) t.emplace(text, static_cast<HVBPM_STAT_TYPE>(type));
    }
    return t;
  }();
  return table;
}

void take(hvBPMStatDef& d, std::string_view item, std::uint16_t type, const std::uint8_t* p,
          std::uint32_t n) {
  if (item == "Name") {
    d.setName(firstText(type, p, n));
  } else if (item == "Type") {
    auto it = typeTexts().find(firstText(type, p, n));
    d.setType(it == typeTexts().end() ? HVBPM_INVALID_TYPE : it->second);
  } else if (item == "Description") {
    d.setDesc(firstText(type, p, n));
  } else if (item == "ServerList") {
    d.setServerList(textList(type, p, n));
  } else if (item == "SubStats") {
    d.setHVSubStats(textList(type, p, n));
  } else if (item == "QuilloSubstats") {
    d.setQuilloSubStats(textList(type, p, n));
  } else if (item == "APISubStat") {
    d.setAPISubStatStr(firstText(type, p, n));
  } else if (item == "APICountRef") {
    d.setAPISubStat(static_cast<std::uint16_t>(number(type, p, n)));
  } else if (item == "WriteToDB") {
    d.setWriteDb(firstText(type, p, n) == "TRUE");
  } else if (item == "WriteToLS") {
    d.setWriteLS(firstText(type, p, n) != "FALSE");
  } else if (item == "ViewType") {
    d.setViewType(static_cast<HVBPM_VP_TYPE>(std::atoi(firstText(type, p, n).c_str())));
  } else if (item == "DatabaseQualifiers") {
    d.setDbQuals(textList(type, p, n));
  } else if (item == "UserQualifiers") {
    d.setUserQuals(textList(type, p, n));
  } else if (item == "MiscQualifiers") {
    d.setMiscQuals(textList(type, p, n));
  } else if (item == "ViewQualifiers") {
    d.setViewQuals(textList(type, p, n));
  } else if (item == "AddinQualifiers") {
    d.setAddinQuals(textList(type, p, n));
  } else if (item == "Ordering") {
    d.setOrdering(BOTH_IN_HVSUBSTATS);
  } else if (item == "NTCtrObjName") {
    d.setCtrObjName(firstText(type, p, n));
  } else if (item == "NTCtrInstName") {
    d.setCtrInstName(firstText(type, p, n));
  } else if (item == "NTCtrCounterName") {
    d.setCtrCtrName(firstText(type, p, n));
  } else if (item == "Threshold") {
    d.setThreshold(number(type, p, n));
  } else if (item == "SizeThreshold") {
    d.setSizeThreshold(number(type, p, n));
  } else if (item == "CountThreshold") {
    d.setCntThreshold(number(type, p, n));
  } else if (item == "PublishInterval") {
    d.setPublishInterval(number(type, p, n));
  } else if (item == "KessraVersions") {
    d.setKessraVersionMask(HVBPM_VERSION_ALL);
  }
}

QSTATUS readDefinition(void* ctx, const QSEARCHMATCH* match, const void* summary) {
  const auto* p = static_cast<const std::uint8_t*>(summary);
  hvBPMStatDef d;
  d.setNoteID(match->noteId);
  bool definition = true;
  const std::uint16_t count = u16(p);
  p += 2;
  for (std::uint16_t i = 0; i < count; ++i) {
    const std::string_view item(reinterpret_cast<const char*>(p + 2), u16(p));
    p += 2 + item.size();
    const std::uint16_t type = u16(p);
    const std::uint32_t n = u32(p + 2);
    p += 6;
    if (item == "Form") {
      const std::string form = firstText(type, p, n);
      definition = form != HVPM_FORM_GLOBAL && form != HVPM_FORM_API_COUNTER && form != HVPM_FORM_PUBLISHER;
    }
    take(d, item, type, p, n);
    p += n;
  }
  if (definition) static_cast<Loaded*>(ctx)->records.push_back(std::move(d));
  return 0;
}

// Kahn's method over the names, statistics that use nothing first, in note-id order.
std::vector<std::string> sorted(const std::deque<hvBPMStatDef>& records) {
  std::unordered_map<std::string, std::size_t> index;
  index.reserve(records.size());
  for (std::size_t i = 0; i < records.size(); ++i) index.emplace(records[i].getName(), i);
  std::vector<std::vector<std::size_t>> users(records.size());
  std::vector<int> inDegree(records.size(), 0);
  for (std::size_t i = 0; i < records.size(); ++i) {
    for (const std::string& sub : records[i].getHVSubStats()) {
      auto it = index.find(sub);
      if (it == index.end()) continue;
      users[it->second].push_back(i);
      ++inDegree[i];
    }
  }
  std::vector<std::size_t> queue;
  queue.reserve(records.size());
  for (std::size_t i = 0; i < records.size(); ++i)
    if (inDegree[i] == 0) queue.push_back(i);
  std::vector<std::string> order;
  order.reserve(records.size());
  for (std::size_t head = 0; head < queue.size(); ++head) {
    order.push_back(records[queue[head]].getName());
    for (std::size_t user : users[queue[head]])
      if (--inDegree[user] == 0) queue.push_back(user);
  }
  return order;
}

void BM_HandWrittenSummaryReadAndSort(benchmark::State& state) {
  env();  // the database and its definitions
  std::size_t placed = 0;
  for (auto _ : state) {
    QDBHANDLE db = 0;
    if (QSFDbOpen(kPath, &db)) std::abort();
    Loaded loaded;
    if (QSFSearch(db, 0, nullptr, QSEARCH_SUMMARY, QNOTE_CLASS_DOCUMENT, nullptr, readDefinition, &loaded,
                  nullptr))
      std::abort();
    placed = sorted(loaded.records).size();
    QSFDbClose(db);
  }
  if (placed != kDefinitions) std::abort();
}
BENCHMARK(BM_HandWrittenSummaryReadAndSort)->Unit(benchmark::kMillisecond)->MinTime(1.0);

// ---- The store

// A new store's first evaluation order: open, load every definition, order them.
void BM_StoreFirstLoadAndOrder(benchmark::State& state) {
  Env& e = env();
  int touched = 0;
  std::size_t placed = 0;
  for (auto _ : state) {
    // A change before each load, so that nothing an earlier load computed is reused.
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
BENCHMARK(BM_StoreFirstLoadAndOrder)->Unit(benchmark::kMillisecond)->MinTime(1.0);

CHvpmstat& loadedStore() {
  static std::unique_ptr<CHvpmstat> store = [] {
    auto s = std::make_unique<CHvpmstat>(env().session);
    std::vector<std::string> order, errors;
    if (s->SafeOrdering(order, errors, nullptr)) std::abort();
    return s;
  }();
  return *store;
}

// A loaded store's refresh after one definition changed (the cheapest operation that refreshes).
void BM_StoreRefreshAfterOneChange(benchmark::State& state) {
  Env& e = env();
  CHvpmstat& store = loadedStore();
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
BENCHMARK(BM_StoreRefreshAfterOneChange)->Unit(benchmark::kMillisecond)->MinTime(0.5);

// A loaded store's refresh and new order after each change that `change` makes to the n-th document.
template <class Change>
void orderAfter(benchmark::State& state, Change change) {
  CHvpmstat& store = loadedStore();
  int touched = 0;
  for (auto _ : state) {
    state.PauseTiming();
    change(env(), touched++);
    state.ResumeTiming();
    std::vector<std::string> order, errors;
    if (store.SafeOrdering(order, errors, nullptr)) std::abort();
  }
}

// As the statistics task asks after a change: a refresh and a new order.
void BM_StoreOrderAfterOneChange(benchmark::State& state) {
  orderAfter(state, [](Env& e, int n) { e.touch(n % kDefinitions); });
}
BENCHMARK(BM_StoreOrderAfterOneChange)->Unit(benchmark::kMillisecond)->MinTime(0.5);

// A change that moves statistics in the order: one definition starts or stops using the first one.
void BM_StoreOrderAfterOneDependencyChange(benchmark::State& state) {
  // Spread over the whole range, so that the statistics behind the changed one are many and few.
  orderAfter(state, [](Env& e, int n) { e.touchUses(1 + (n * 997) % (kDefinitions - 1)); });
}
BENCHMARK(BM_StoreOrderAfterOneDependencyChange)->Unit(benchmark::kMillisecond)->MinTime(0.5);

// The console reporter, and the ratios of the aims at the end, over the minimum and the median of the
// repetitions of each benchmark.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration) continue;
      std::string key = run.run_name.function_name;
      times_[key].push_back(run.GetAdjustedRealTime());
      cpu_[key].push_back(run.GetAdjustedCPUTime());
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    for (const auto& [name, times] : times_)
      std::printf("%s: min %.3f ms, median %.3f ms (CPU time: min %.3f ms, median %.3f ms)\n", name.c_str(),
                  quantile(times, false), quantile(times, true), quantile(cpu_[name], false),
                  quantile(cpu_[name], true));
    ratio("first load and order / hand-written summary read and sort", "BM_StoreFirstLoadAndOrder",
          "BM_HandWrittenSummaryReadAndSort", 1, "(aim <= 2)");
    ratio("refresh after one change / first load", "BM_StoreRefreshAfterOneChange",
          "BM_StoreFirstLoadAndOrder", 100, "%");
    ratio("refresh and order after one change / first load", "BM_StoreOrderAfterOneChange",
          "BM_StoreFirstLoadAndOrder", 100, "% (aim <= 2 %)");
    ratio("refresh and order after one dependency change / first load",
          "BM_StoreOrderAfterOneDependencyChange", "BM_StoreFirstLoadAndOrder", 100, "%");
  }

 private:
  static double quantile(std::vector<double> v, bool median) {
    std::sort(v.begin(), v.end());
    return median ? v[v.size() / 2] : v.front();
  }
  void ratio(const char* what, const char* measured, const char* base, double scale, const char* unit) {
    auto m = times_.find(measured);
    auto b = times_.find(base);
    if (m == times_.end() || b == times_.end()) return;
    const std::vector<double>&mc = cpu_[measured], &bc = cpu_[base];
    std::printf("%s: min %.2f, median %.2f %s; CPU time: min %.2f, median %.2f\n", what,
                scale * quantile(m->second, false) / quantile(b->second, false),
                scale * quantile(m->second, true) / quantile(b->second, true), unit,
                scale * quantile(mc, false) / quantile(bc, false),
                scale * quantile(mc, true) / quantile(bc, true));
  }
  std::map<std::string, std::vector<double>> times_, cpu_;
};

}  // namespace

int main(int argc, char** argv) {
  // Interleaved repetitions unless the caller chose otherwise.
  std::vector<char*> args(argv, argv + argc);
  bool repetitions = false;
  for (int i = 1; i < argc; ++i)
    if (std::strncmp(argv[i], "--benchmark_repetitions", 23) == 0) repetitions = true;
  char reps[] = "--benchmark_repetitions=5";
  char interleave[] = "--benchmark_enable_random_interleaving=true";
  if (!repetitions) {
    args.push_back(reps);
    args.push_back(interleave);
  }
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
