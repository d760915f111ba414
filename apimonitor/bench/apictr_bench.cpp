// The record ring against a bare process-shared mutex in the same run: one record added (lock, copy, index
// update) against lock + memcpy of the same bytes + unlock, for 100- and 1,000-byte records with one and
// eight writers; and records consumed and decoded per second for 200-byte records, with the take and the
// decode of the same record also timed alone. Ratios and rates are printed at the end.
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <stdlib.h>
#include <sys/mman.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>

#include "hvAPICtr/CHookCont.h"
#include "hvAPICtr/CSpool.h"
#include "hvAPICtr/CSpoolRec.h"
#include "hvAPICtr/CSpoolRecWriter.h"
#include "hvrt/hvparam.h"
#include "medians.h"

namespace {
constexpr std::size_t kStorage = 5000000;

struct Env {
  std::string dir;
  CHookCont table;
  CSpool spool;
  void* consumer = nullptr;
  // The baseline: a process-shared mutex and a buffer in shared memory.
  pthread_mutex_t* mutex = nullptr;
  pthread_mutex_t* robust = nullptr;
  char* buffer = nullptr;
  std::size_t at = 0;

  Env() {
    char tmpl[] = "/tmp/apictrbenchXXXXXX";
    dir = mkdtemp(tmpl);
    setenv("HALVERN_ROOT", dir.c_str(), 1);
    std::filesystem::create_directories(dir + "/logs");
    SetParamStringEx("Logs Directory", (dir + "/logs").c_str(), "Logs", HV_COMPONENT_BREVANT);
    if (InitAPICtr(&table, &spool, 0) != 0) std::abort();
    void* m = mmap(nullptr, 2 * sizeof(pthread_mutex_t) + kStorage, PROT_READ | PROT_WRITE,
                   MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) std::abort();
    mutex = static_cast<pthread_mutex_t*>(m);
    robust = mutex + 1;
    buffer = reinterpret_cast<char*>(robust + 1);
    pthread_mutexattr_t a;
    pthread_mutexattr_init(&a);
    pthread_mutexattr_setpshared(&a, PTHREAD_PROCESS_SHARED);
    pthread_mutex_init(mutex, &a);
    pthread_mutexattr_setrobust(&a, PTHREAD_MUTEX_ROBUST);
    pthread_mutexattr_settype(&a, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(robust, &a);
    pthread_mutexattr_destroy(&a);
  }
  ~Env() {
    TermAPICtr(&table, &spool);
    std::filesystem::remove_all(dir);
  }
};

Env& env() {
  static Env e;
  return e;
}

std::string recordOf(std::size_t size) {
  std::string r =
      "5\x1E"
      "1\x1E"
      "0\x1E"
      "1700000000123\x1Eqserver\x1E"
      "42";
  while (r.size() < size) r.push_back('x');
  r.resize(size);
  return r;
}

void BM_Baseline(benchmark::State& st) {
  Env& e = env();
  const std::string r = recordOf(static_cast<std::size_t>(st.range(0)));
  for (auto _ : st) {
    pthread_mutex_lock(e.mutex);
    if (e.at + r.size() > kStorage) e.at = 0;
    std::memcpy(e.buffer + e.at, r.data(), r.size());
    e.at += r.size();
    pthread_mutex_unlock(e.mutex);
  }
  st.SetItemsProcessed(st.iterations());
}

// The same with the kind of mutex the block must use: robust (a writer that dies holding it does not stop
// the ring) and recursive, as every named mutex of the platform layer.
void BM_RobustBaseline(benchmark::State& st) {
  Env& e = env();
  const std::string r = recordOf(static_cast<std::size_t>(st.range(0)));
  for (auto _ : st) {
    pthread_mutex_lock(e.robust);
    if (e.at + r.size() > kStorage) e.at = 0;
    std::memcpy(e.buffer + e.at, r.data(), r.size());
    e.at += r.size();
    pthread_mutex_unlock(e.robust);
  }
  st.SetItemsProcessed(st.iterations());
}

void BM_Ring(benchmark::State& st) {
  Env& e = env();
  const std::string r = recordOf(static_cast<std::size_t>(st.range(0)));
  // A writer that waited the whole bound (a holder descheduled on a loaded machine) loses its record, as a
  // hooked call would: counted, not an error of the run.
  std::int64_t lost = 0;
  for (auto _ : st)
    if (e.spool.addAPIdata(r.data(), static_cast<int>(r.size())) != spoolAdded) ++lost;
  st.SetItemsProcessed(st.iterations());
  st.counters["lost"] = benchmark::Counter(static_cast<double>(lost), benchmark::Counter::kAvgThreads);
}

// A 200-byte record of a successful view open (event 5 after the call); the view title fills it up.
std::string viewOpenRecord(const std::string& title) {
  std::string text;
  CSpoolRecWriter w(text);
  w.Header(5, 1, 0, 1700000000, 123, "qserver", 4242);
  w.Db(17, "mail/jdoe.box", "Hub/Acme", "Jo Doe/Acme");
  w.Number(2310);
  w.Number(4);
  w.Number(99);
  w.Db(17, "mail/jdoe.box", "Hub/Acme", "Jo Doe/Acme");
  w.Number(8);
  w.Text(title);
  w.Time(1699999999, 998);
  return text;
}
std::string viewOpenRecord() {
  std::size_t bare = viewOpenRecord("($Inbox)").size();
  return viewOpenRecord("($Inbox)" + std::string(bare < 200 ? 200 - bare : 0, 'p'));
}

void BM_ConsumeDecode(benchmark::State& st) {
  Env& e = env();
  if (!e.consumer) e.consumer = e.spool.getConsumerID();
  const std::string r = viewOpenRecord();
  if (r.size() != 200) st.SkipWithError("record size");
  CSpoolRec rec;
  char buf[1024];
  for (auto _ : st) {
    int len = sizeof buf;
    spoolStat s = e.spool.getAPIdata(e.consumer, buf, &len);
    if (s == spoolEmpty) {
      st.PauseTiming();
      for (int i = 0; i < 20000; ++i) e.spool.addAPIdata(r.data(), static_cast<int>(r.size()));
      st.ResumeTiming();
      len = sizeof buf;
      s = e.spool.getAPIdata(e.consumer, buf, &len);
    }
    rec.DecodeSpoolRec(std::string_view(buf, static_cast<std::size_t>(len)), true);
    if (rec.hookId != 5 || rec.note.title.size() < 8) st.SkipWithError("decode failed");
  }
  st.SetItemsProcessed(st.iterations());
  e.spool.freeConsumerID(e.consumer);
  e.consumer = nullptr;
}

// The two halves of the figure above, for the same record: the consumer's take alone, and the decode alone
// (statistics/bench decodes shorter before-call records alone, so its rate is higher).
void BM_ConsumeOnly(benchmark::State& st) {
  Env& e = env();
  void* consumer = e.spool.getConsumerID();
  const std::string r = viewOpenRecord();
  char buf[1024];
  for (auto _ : st) {
    int len = sizeof buf;
    spoolStat s = e.spool.getAPIdata(consumer, buf, &len);
    if (s == spoolEmpty) {
      st.PauseTiming();
      for (int i = 0; i < 20000; ++i) e.spool.addAPIdata(r.data(), static_cast<int>(r.size()));
      st.ResumeTiming();
      len = sizeof buf;
      s = e.spool.getAPIdata(consumer, buf, &len);
    }
    if (s != spoolAdded || len != 200) st.SkipWithError("consume failed");
  }
  st.SetItemsProcessed(st.iterations());
  e.spool.freeConsumerID(consumer);
}

void BM_DecodeOnly(benchmark::State& st) {
  const std::string r = viewOpenRecord();
  CSpoolRec rec;
  for (auto _ : st) {
    rec.DecodeSpoolRec(std::string_view(r), true);
    if (rec.hookId != 5 || rec.note.title.size() < 8) st.SkipWithError("decode failed");
  }
  st.SetItemsProcessed(st.iterations());
}

BENCHMARK(BM_Baseline)->Arg(100)->Arg(1000)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_RobustBaseline)->Arg(100)->Arg(1000)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_Ring)->Arg(100)->Arg(1000)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_ConsumeDecode)->Threads(1);
BENCHMARK(BM_ConsumeOnly)->Threads(1);
BENCHMARK(BM_DecodeOnly)->Threads(1);

// Prints, after the runs, each ring figure over its baseline and the decode rate.
class RatioReporter : public MedianReporter {
 public:
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\nring / bare mutex + memcpy of the same bytes (time per record):\n");
    std::printf("  %-30s %10s %10s\n", "", "plain", "robust");
    const auto time = times();
    for (const auto& [name, t] : time) {
      if (name.rfind("BM_Ring/", 0) != 0) continue;
      std::string rest = name.substr(8);
      auto plain = time.find("BM_Baseline/" + rest);
      auto robust = time.find("BM_RobustBaseline/" + rest);
      if (plain == time.end() || robust == time.end()) continue;
      std::printf("  %-30s %10.2f %10.2f\n", rest.c_str(), t / plain->second, t / robust->second);
    }
    const struct {
      const char* run;
      const char* what;
    } kRates[] = {{"BM_ConsumeDecode", "consumed and decoded"},
                  {"BM_ConsumeOnly", "  of which consumed alone"},
                  {"BM_DecodeOnly", "  of which decoded alone"}};
    const auto rate = rates();
    for (const auto& k : kRates)
      for (const auto& [name, perSecond] : rate)
        if (name.rfind(std::string(k.run) + "/", 0) == 0)
          std::printf("%s, 200-byte records: %.0f records/s on one core\n", k.what, perSecond);
  }
};
}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
