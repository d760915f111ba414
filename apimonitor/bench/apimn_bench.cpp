// What a hooked platform call pays for the API monitor's extension: the same loop of note opens, item reads
// (and saves) through the C interface, without the extension, with the extension entered while no statistic
// asks for records, and while statistics ask for the records of the note opens, closes and saves; against
// one ring add of a record of the size these calls write, in the same run. The overhead per hooked call and
// its ratio to the ring add are printed at the end.
#include <benchmark/benchmark.h>
#include <quillo/nquillo.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <unordered_map>

#include "hvAPICtr/CHookCont.h"
#include "hvAPICtr/CSpool.h"
#include "hvAPICtr/CSpoolRecWriter.h"
#include "hvapimnhook.h"
#include "hvrt/hvfunc.h"
#include "hvrt/hvparam.h"
#include "medians.h"
#include "process.h"

extern "C" QSTATUS MainEntryPoint(void);

namespace {
enum Mode { kBare = 0, kIdle = 1, kRecording = 2 };
constexpr int kHookedPerRead = 2;  // note open, note close
constexpr int kHookedPerSave = 3;  // note open, note update, note close

struct Env {
  std::string dir;
  QDBHANDLE db = 0;
  QNOTEID id = 0;
  CHookCont table;
  CSpool ring;
  bool entered = false, recording = false;

  Env() {
    char tmpl[] = "/tmp/apimnbenchXXXXXX";
    dir = mkdtemp(tmpl);
    setenv("HALVERN_ROOT", dir.c_str(), 1);
    setenv("QUILLO_NO_EXTENSIONS", "1", 1);
    std::string data = dir + "/data";
    std::filesystem::create_directories(dir + "/logs");
    std::filesystem::create_directories(data);
    SetParamStringEx("Logs Directory", (dir + "/logs").c_str(), "Logs", HV_COMPONENT_BREVANT);
    SetParamStringEx("Data Directory", data.c_str(), "Quillo", HV_COMPONENT_BREVANT);
    const std::string ini = dir + "/quillo.ini";
    std::ofstream(ini) << "[Quillo]\nDirectory=" << data << "\nServerName=CN=Bench/O=Test\n";
    if (qcRuntimeInit(ini.c_str()) != 0 || InitAPICtr(&table, &ring, 0) != 0) std::abort();
    if (QSFDbCreate("bench.qsf", 0xFF01, 0) != 0 || QSFDbOpen("bench.qsf", &db) != 0) std::abort();
    QNOTEHANDLE n = 0;
    QSFNoteCreate(db, &n);
    QSFItemSetText(n, "Subject", "a subject to read", 0xFFFF);
    QSFNoteUpdate(n, 0);
    qcNoteHeaderGet(n, QHDR_ID, &id);
    QSFnoteClose(n);
  }
  ~Env() {
    mode(kBare);
    QSFDbClose(db);
    qcRuntimeTerm();
    TermAPICtr(&table, &ring);
    std::filesystem::remove_all(dir);
  }

  // The extension's entry, as the extension manager calls it in every process, and its unload; between them
  // its hooks are registered. The database stays open throughout, so that no mode starts on a cold file.
  void extension(bool on) {
    if (on == entered) return;
    if (on && MainEntryPoint() != 0) std::abort();
    if (!on) hvapimn::Detach();
    entered = on;
  }
  // As statistics of note opens, closes and saves ask the hooks for their records.
  void record(bool on) {
    if (on == recording) return;
    for (int event : {5, 6, 47}) {
      if (on)
        table.Register(event, CHookCont::Both);
      else
        table.Deregister(event, CHookCont::Both);
    }
    recording = on;
  }
  void mode(int m) {
    extension(m != kBare);
    record(m == kRecording);
  }
};

Env& env() {
  static Env e;
  return e;
}

// One pass of the loop: a note opened, an item read (and, when saving, an item set and the note saved), the
// note closed.
void loop(Env& e, bool save, long count) {
  char buf[64];
  for (long i = 0; i < count; ++i) {
    QNOTEHANDLE n = 0;
    if (QSFNoteOpen(e.db, e.id, 0, &n) != 0) std::abort();
    QSFItemGetText(n, "Subject", buf, sizeof buf);
    if (save) {
      std::string c = std::to_string(i);
      QSFItemSetText(n, "Count", c.c_str(), 0xFFFF);
      QSFNoteUpdate(n, 0);
    }
    QSFnoteClose(n);
  }
}

// A record the size of a save's after-call record.
std::string saveRecord() {
  std::string text;
  CSpoolRecWriter w(text);
  w.Header(47, 1, 0, 1700000000, 123, "apimn_bench", 4242);
  w.Db(17, "bench.qsf", "", "Bench/Test");
  w.Number(1018);
  w.Db(17, "bench.qsf", "", "Bench/Test");
  w.Number(1);
  w.Text("");
  w.Number(0);
  w.Time(1699999999, 998);
  return text;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// The machine is shared and its load moves: each round times a block of the loop in each mode and a block of
// ring adds of that record (full, no reader: the oldest goes) one after the other, and the medians over the
// rounds are compared.
void BM_Loop(benchmark::State& st) {
  Env& e = env();
  const bool save = st.range(0) != 0;
  const long block = save ? 400 : 3000;
  const std::string record = saveRecord();
  std::vector<double> perLoop[3], ring;
  using Clock = std::chrono::steady_clock;
  int round = 0;
  for (auto _ : st) {
    // Each round starts with another mode, so that no mode always comes first.
    for (int k = 0; k < 3; ++k) {
      const int m = (round + k) % 3;
      e.mode(m);
      loop(e, save, block / 10);
      const auto t0 = Clock::now();
      loop(e, save, block);
      perLoop[m].push_back(std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / block);
    }
    ++round;
    const auto t0 = Clock::now();
    for (int i = 0; i < 100000; ++i) e.ring.addAPIdata(record.data(), static_cast<int>(record.size()));
    ring.push_back(std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / 100000);
  }
  const int calls = save ? kHookedPerSave : kHookedPerRead;
  const double bare = median(perLoop[kBare]), add = median(ring);
  st.counters["loop_ns"] = bare;
  st.counters["ring_add_ns"] = add;
  for (int m : {kIdle, kRecording}) {
    const std::string label = m == kIdle ? "idle" : "recording";
    const double perCall = (median(perLoop[m]) - bare) / calls;
    st.counters[label + "_ns_per_call"] = perCall;
    st.counters[label + "_per_ring_add"] = perCall / add;
  }
}

// The hooks alone, as the dispatch calls them for one pass of the save loop while statistics record, or
// while none asks (the note's open and close before and after the call, its save before and after): what is
// left of the loop's difference once the platform's own work, and the load of the machine with it, is taken
// out.
void BM_Hooks(benchmark::State& st) {
  Env& e = env();
  e.mode(static_cast<int>(st.range(0)));
  QNOTEHANDLE n = 0;
  if (QSFNoteOpen(e.db, e.id, 0, &n) != 0) std::abort();
  const std::uint64_t open[] = {e.db, e.id, 0, reinterpret_cast<std::uintptr_t>(&n)};
  const std::uint64_t note[] = {n, 0};
  QEXTRECORD records[] = {{5, 0, 0, 0, open},  {5, 1, 0, 0, open}, {47, 0, 0, 0, note},
                          {47, 1, 0, 0, note}, {6, 0, 0, 0, note}, {6, 1, 0, 0, note}};
  using Hook = QSTATUS (*)(QEXTRECORD*);
  const Hook hooks[] = {hvapimn::onNoteOpen,   hvapimn::onNoteOpen,  hvapimn::onNoteUpdate,
                        hvapimn::onNoteUpdate, hvapimn::onNoteClose, hvapimn::onNoteClose};
  for (auto _ : st)
    for (int i = 0; i < 6; ++i) hooks[i](&records[i]);
  st.SetItemsProcessed(st.iterations() * 6);
  QSFnoteClose(n);
  e.mode(kBare);
}

// The hand-written floor for what BM_Hooks does: the same three hooked calls, each recorded by the least a
// recording hook must do. Before the call: the clock read and the time kept. After it: the clock read again,
// the database's group taken from a hash map, the record (the size of a save's) encoded with the same writer
// and added to the ring once.
void BM_MinimalHook(benchmark::State& st) {
  Env& e = env();
  std::unordered_map<std::uint32_t, std::string> groups;
  {
    std::string g;
    CSpoolRecWriter w(g);
    w.Db(17, "bench.qsf", "", "Bench/Test");
    groups.emplace(17u, g);
  }
  std::string text;
  hvcurtime begin[3] = {};
  const std::uint32_t ids[] = {5, 47, 6};
  for (auto _ : st)
    for (int c = 0; c < 3; ++c) {
      HVGetCurrentTime(&begin[c]);
      benchmark::ClobberMemory();
      hvcurtime now{};
      HVGetCurrentTime(&now);
      CSpoolRecWriter w(text);
      w.Header(ids[c], 1, 0, now.seconds, now.millis, "apimn_bench", 4242);
      w.Raw(groups.find(17u)->second);
      w.Number(1018);
      w.Number(1);
      w.Time(begin[c].seconds, begin[c].millis);
      e.ring.addAPIdata(text.data(), static_cast<int>(text.size()));
    }
  st.SetItemsProcessed(st.iterations() * 6);
}

BENCHMARK(BM_Hooks)->ArgName("recording")->Arg(kRecording)->Arg(kIdle)->UseRealTime();
BENCHMARK(BM_MinimalHook)->UseRealTime();
BENCHMARK(BM_Loop)->ArgName("save")->Arg(0)->Arg(1)->Iterations(15)->Unit(benchmark::kMillisecond);

// After the runs, the figures of each loop as a table.
class OverheadReporter : public MedianReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    MedianReporter::ReportRuns(runs);
    for (const Run& r : runs)
      if (!r.error_occurred && r.counters.count("loop_ns")) m_runs.push_back(r);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    const auto time = times();
    const auto idle = time.find("BM_Hooks/recording:1/real_time");
    if (idle != time.end())
      std::printf("\nthe same hooks while no statistic asks: %.1f ns a hook\n", idle->second / 6);
    const auto hooks = time.find("BM_Hooks/recording:2/real_time"),
               floor = time.find("BM_MinimalHook/real_time");
    if (hooks != time.end() && floor != time.end() && floor->second > 0)
      std::printf(
          "\nthe hooks of three recorded calls: %.0f ns, the hand-written minimal hooks %.0f ns, ratio "
          "%.2f\n",
          hooks->second, floor->second, hooks->second / floor->second);
    std::printf(
        "\nring add of a %zu-byte record, then the extension's cost per hooked call (medians of 15 "
        "rounds):\n",
        saveRecord().size());
    std::printf("%-10s %10s %10s %14s %10s %16s %10s\n", "loop", "loop ns", "add ns", "idle ns/call", "/ add",
                "recording ns/call", "/ add");
    for (const Run& r : m_runs) {
      auto c = [&](const char* name) {
        auto it = r.counters.find(name);
        return it == r.counters.end() ? 0.0 : static_cast<double>(it->second);
      };
      std::printf("%-10s %10.0f %10.1f %14.0f %10.1f %16.0f %10.1f\n",
                  r.run_name.str().find("save:1") != std::string::npos ? "save" : "read", c("loop_ns"),
                  c("ring_add_ns"), c("idle_ns_per_call"), c("idle_per_ring_add"), c("recording_ns_per_call"),
                  c("recording_per_ring_add"));
    }
  }

 private:
  std::vector<Run> m_runs;
};
}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  OverheadReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
