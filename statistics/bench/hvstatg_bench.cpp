// The statistics library's two hot paths against hand-written baselines in the same run:
//  - API records decoded and dispatched to 200 API counter statistics over 20 hook ids (each with three
//    database and three user qualifiers) in the record loop's batches, against decoding alone;
//  - a database cycle over 500 collectors (the walk's 5 ms pauses left out), against the same samples
//    written by WriteStatEntryToDb in a bare loop.
// The ratios are printed after the runs, of the medians where a benchmark runs repetitions.
#include <benchmark/benchmark.h>
#include <hvAPICtr/CSpoolRec.h>
#include <hvAPICtr/CSpoolRecWriter.h>
#include <hvnrt/hvwritestats.h>
#include <hvnrt/qualifiers.h>
#include <quillo/ocppq801.h>
#include <quillo/qadmin.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "hvstatg/collectorlist.h"
#include "hvstatg/collectors.h"
#include "hvstatg/hvStatsApp.h"
#include "hvstatg/statistic.h"
#include "scratch.h"

namespace {
constexpr const char* kStats = "halvern/hvstats.qsf";
// Events whose before-call records hold a database group and at most eight plain fields after it.
constexpr int kHooks[20] = {1, 2, 8, 11, 12, 13, 22, 26, 29, 30, 32, 33, 34, 36, 39, 40, 41, 42, 45, 52};

struct Env {
  std::string dir;
  OQQuilloSession session;
  std::vector<std::unique_ptr<CStatistic>> counters;
  std::vector<std::unique_ptr<CStatistic>> writers;
  std::vector<std::string> records;

  Env() {
    dir = statbench::makeScratch("hvstatgbench", session);
    if (quillo::admin::CreateDatabase(dir + "/data/" + kStats, "HV Statistics",
                                      HALVERN_SOURCE_DIR "/setup/designs/hvstats.json"))
      std::abort();
    if (quillo::admin::CreateDatabase(dir + "/data/halvern/hvpmstat.qsf", "HV Statistic Definitions",
                                      HALVERN_SOURCE_DIR "/setup/designs/hvpmstat.json"))
      std::abort();
    if (Controls.Init(session) != CONTROL_OK) std::abort();
    makeCounters();
    makeRecords();
  }
  ~Env() {
    counters.clear();
    writers.clear();
    session.Term();
    std::filesystem::remove_all(dir);
  }

  void makeCounters() {
    for (int i = 0; i < 200; ++i) {
      CHookIDArray ids;
      ids.Add(CHookID(kHooks[i % 20], HVHOOK_BEFORE, 0));
      const std::string name = "Counter" + std::to_string(i);
      counters.push_back(std::make_unique<CStatCounter>(ids, name, std::vector<std::string>{}));
      std::vector<std::string> paths{"mail/a" + std::to_string(i % 7) + "*.box", "data/*.qsf", "apps/p*.qsf"};
      std::vector<std::string> users{"*/Acme", "Pat*", "Carol Clark/Test"};
      auto* q =
          new CQualifierContainer(&paths, nullptr, &users, nullptr, nullptr, &hvstatg_detail::moduleLog());
      CCollector* c = counters.back()->CreateCollector(session, q, name, 0, 0, 300);
      Controls.GetCollList()->AddBack(c);
      Controls.GetCollTable()->Add(kHooks[i % 20], c);
      Controls.StartCollector(c);
    }
  }
  void makeRecords() {
    const char* paths[] = {"mail/a3jd.box", "data/sales.qsf", "apps/other.nsx", "mail/b1.box"};
    const char* users[] = {"Jo Doe/Acme", "Pat Admin/Test", "Sam Smith/Else", "Carol Clark/Test"};
    std::string text;
    for (int i = 0; i < 1000; ++i) {
      CSpoolRecWriter w(text);
      w.Header(static_cast<std::uint32_t>(kHooks[i % 20]), 0, 0, 1700000000 + i, 123, "/opt/quillo/qserver",
               4000 + static_cast<std::uint32_t>(i % 16));
      w.Db(17, paths[i % 4], "", users[(i / 4) % 4]);
      for (int f = 0; f < 8; ++f) w.Number(0);
      CSpoolRec check;
      check.DecodeSpoolRec(std::string_view(text), true);
      if (check.hookId == 0) {
        std::fprintf(stderr, "record of event %d does not decode\n", kHooks[i % 20]);
        std::abort();
      }
      records.push_back(text);
    }
  }
  // The cycle's list holds the 500 writers alone.
  void makeWriters() {
    if (!writers.empty()) return;
    Controls.GetCollList()->RemoveAll();
    for (int i = 0; i < 500; ++i) {
      const std::string name = "Sample" + std::to_string(i);
      writers.push_back(std::make_unique<CStatPlus>(CHookIDArray(), name, std::vector<std::string>{}));
      CCollector* c = writers.back()->CreateCollector(session, nullptr, name, 1, 0, 300);
      Controls.GetCollList()->AddBack(c);
    }
  }
};

// Torn down by main while the platform's own state still lives: a static's destruction at exit came after
// the platform's and deleted statistics through freed memory.
std::unique_ptr<Env> g_env;
Env& env() {
  if (!g_env) g_env = std::make_unique<Env>();
  return *g_env;
}

void BM_Decode(benchmark::State& st) {
  Env& e = env();
  CSpoolRec rec;
  std::size_t i = 0;
  for (auto _ : st) {
    rec.DecodeSpoolRec(std::string_view(e.records[i++ % e.records.size()]), true);
    benchmark::DoNotOptimize(rec.hookId);
  }
  st.SetItemsProcessed(st.iterations());
}

// In batches of 20, as the task's record loop hands the records over.
void BM_DecodeDispatch(benchmark::State& st) {
  Env& e = env();
  CSpoolRec rec;
  std::size_t i = 0;
  std::optional<CCollectorTable::Batch> batch;
  for (auto _ : st) {
    if (i % 20 == 0) batch.emplace(Controls.GetCollTable());
    rec.DecodeSpoolRec(std::string_view(e.records[i++ % e.records.size()]), true);
    batch->ProcessSpoolEntry(static_cast<int>(rec.hookId), &rec);
    if (i % 20 == 0) batch.reset();
  }
  st.SetItemsProcessed(st.iterations());
}

TIMEDATE stamp(std::uint32_t n) {
  // One stamp per cycle, a second apart, so that every cycle writes documents of its own.
  return TIMEDATE{100u * (n % 86000u), 739000u + n / 86000u};
}

void BM_BareWrites(benchmark::State& st) {
  Env& e = env();
  static std::uint32_t cycle = 0;
  std::vector<std::string> names;
  for (int i = 0; i < 500; ++i) names.push_back("Bare" + std::to_string(i));
  const std::string server = Controls.GetServerName();
  std::string error;
  for (auto _ : st) {
    OQDatabase db;
    if (e.session.GetDatabase(db, OQString(kStats), OQString("")) || db.Open()) std::abort();
    TIMEDATE when = stamp(2 * cycle++);
    for (int i = 0; i < 500; ++i) {
      if (i == 302) when.lo += 100;  // as many documents as the library's cycle makes
      if (!WriteStatEntryToDb(e.session, i, when, db, server, names[static_cast<std::size_t>(i)], "", error))
        std::abort();
    }
    db.Close();
  }
  st.SetItemsProcessed(st.iterations() * 500);
}

void BM_DatabaseCycle(benchmark::State& st) {
  Env& e = env();
  e.makeWriters();
  static std::uint32_t cycle = 0;
  hvstatg_detail::setWalkSeams({[] { return false; }, [](std::uint32_t) {}});
  for (auto _ : st)
    if (Controls.WakeupDb(stamp(2 * cycle++ + 1), e.session) != 0) std::abort();
  st.SetItemsProcessed(st.iterations() * 500);
}

BENCHMARK(BM_Decode)->UseRealTime()->Repetitions(5);
BENCHMARK(BM_DecodeDispatch)->UseRealTime()->Repetitions(5);
// A cycle takes a second or so: each side runs repetitions of a few cycles, interleaved with the other's
// (main turns interleaving on) so that both write into a statistics database of the same size, and the
// ratio is taken of the medians.
constexpr int kCycleRepetitions = 7;
BENCHMARK(BM_BareWrites)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2)
    ->Repetitions(kCycleRepetitions);
BENCHMARK(BM_DatabaseCycle)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2)
    ->Repetitions(kCycleRepetitions);

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs)
      if (!r.error_occurred && (r.run_type != Run::RT_Aggregate || r.aggregate_name == "median")) {
        m_time[r.run_name.function_name] = r.GetAdjustedRealTime();
        m_cpu[r.run_name.function_name] = r.GetAdjustedCPUTime();
      }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    auto ratio = [](const std::map<std::string, double>& times, const char* measured, const char* baseline) {
      auto a = times.find(measured), b = times.find(baseline);
      return a == times.end() || b == times.end() || b->second == 0 ? 0.0 : a->second / b->second;
    };
    std::printf(
        "\ndecode and dispatch to 200 counters / decode alone (time per record), medians of 5: %.2f (aim <= "
        "2;"
        " CPU time %.2f)\n",
        ratio(m_time, "BM_DecodeDispatch", "BM_Decode"), ratio(m_cpu, "BM_DecodeDispatch", "BM_Decode"));
    std::printf(
        "database cycle over 500 collectors / bare writes of the same samples, medians of %d: %.2f (aim <= "
        "1.5;"
        " CPU time %.2f; the cycle's pauses, 5 ms after every 11 collectors, left out of both)\n",
        kCycleRepetitions, ratio(m_time, "BM_DatabaseCycle", "BM_BareWrites"),
        ratio(m_cpu, "BM_DatabaseCycle", "BM_BareWrites"));
  }

 private:
  std::map<std::string, double> m_time, m_cpu;
};
}  // namespace

int main(int argc, char** argv) {
  // Repetitions interleaved unless the caller says otherwise (see the database cycle's registration).
  std::vector<char*> args(argv, argv + argc);
  bool interleaving = false;
  for (int i = 1; i < argc; ++i)
    interleaving =
        interleaving || std::string(argv[i]).rfind("--benchmark_enable_random_interleaving", 0) == 0;
  char interleave[] = "--benchmark_enable_random_interleaving=true";
  if (!interleaving) args.insert(args.begin() + 1, interleave);
  int count = static_cast<int>(args.size());
  args.push_back(nullptr);
  benchmark::Initialize(&count, args.data());
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  g_env.reset();
  benchmark::Shutdown();
  return 0;
}
