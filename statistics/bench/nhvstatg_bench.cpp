// The statistics task's two aims, with 500 definitions in the definitions database (200 API counters over
// the before-call records of a few events, each with three database and three user qualifiers, and 300 sums
// of them), loaded as the task loads them:
//  - the task's record loop with the 200 counters, reading a ring that a producer thread fills at full
//    speed: records taken per second against the loop's pacing limit (20 records per 5 ms pause, 4,000/s)
//    and against a bare consumer paced the same way in the same run, with the records the ring discarded;
//  - a reload after one changed definition against the first load of all 500.
// Each is the median of interleaved rounds; the ratios are printed at the end.
#include <hvAPICtr/CSpool.h>
#include <hvAPICtr/CSpoolRec.h>
#include <hvAPICtr/CSpoolRecWriter.h>
#include <hvAPICtr/hvAPICtr.h>
#include <hvnrt/hvBPMStatDef.h>
#include <hvnrt/hvpmstat.h>
#include <quillo/ocppq801.h>
#include <quillo/qadmin.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "hvstatg/collectorlist.h"
#include "hvstatg/hvStatsApp.h"
#include "os/clock.h"
#include "recordloop.h"
#include "scratch.h"

namespace {
namespace qa = quillo::admin;
constexpr int kCounters = 200, kSums = 300, kRounds = 7;
constexpr std::uint32_t kRoundMs = 1000;
constexpr double kPacingLimit = 4000;
// API counter references whose events are hooked before the call, with a database group in their records.
struct Ref {
  std::uint16_t ref;
  std::uint32_t event;
};
constexpr Ref kRefs[] = {{9, 8}, {10, 12}, {12, 13}};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct Env {
  std::string dir;
  OQQuilloSession session;
  std::unique_ptr<CHvpmstat> writer;  // the definitions as an administrator changes them
  std::vector<std::string> records;
  void* consumer = nullptr;

  Env() {
    dir = statbench::makeScratch("nhvstatgbench", session);
    if (qa::CreateDatabase(dir + "/data/halvern/hvstats.qsf", "HV Statistics",
                           HALVERN_SOURCE_DIR "/setup/designs/hvstats.json"))
      std::abort();
    const std::string definitions = dir + "/data/halvern/hvpmstat.qsf";
    if (qa::CreateDatabase(definitions, "HV Statistic Definitions",
                           HALVERN_SOURCE_DIR "/setup/designs/hvpmstat.json"))
      std::abort();
    for (const Ref& r : kRefs)
      if (qa::WriteDocument(definitions, "API Counter Definition",
                            {{"APICntDesc", qa::ItemValue::text("Event " + std::to_string(r.event))},
                             {"APICntRef", qa::ItemValue::number(r.ref)}}))
        std::abort();
    writer = std::make_unique<CHvpmstat>(session);
    for (int i = 0; i < kCounters; ++i) add(counter(i, i % 7));
    for (int i = 0; i < kSums; ++i) {
      hvBPMStatDef d = base("Sum." + std::to_string(i), HVBPM_SUMMATION);
      d.setHVSubStats(
          {"Counter." + std::to_string(i % kCounters), "Counter." + std::to_string((i + 1) % kCounters)});
      add(d);
    }
    if (InitAPICtr(&PmHookControl, &PmSpool, 0) != 0) std::abort();
    consumer = PmSpool.getConsumerID();
    if (!consumer) std::abort();
    makeRecords();
  }
  ~Env() {
    Controls.Shutdown();
    writer.reset();
    PmSpool.freeConsumerID(consumer);
    TermAPICtr(&PmHookControl, &PmSpool);
    session.Term();
    std::filesystem::remove_all(dir);
  }

  static hvBPMStatDef base(const std::string& name, HVBPM_STAT_TYPE type) {
    hvBPMStatDef d(name.c_str());
    d.setType(type);
    d.setPublishInterval(5);
    d.setWriteLS(1);
    d.setWriteDb(1);
    d.setKessraVersionMask(0xFFFF);
    return d;
  }
  static hvBPMStatDef counter(int i, int box) {
    const Ref& r = kRefs[i % std::size(kRefs)];
    hvBPMStatDef d = base("Counter." + std::to_string(i), HVBPM_SERVER_EVENT_COUNT);
    d.setAPISubStatStr("Event " + std::to_string(r.event));
    d.setAPISubStat(r.ref);
    d.setDbQuals({"mail/a" + std::to_string(box) + "*.box", "data/*.qsf", "apps/p*.qsf"});
    d.setUserQuals({"*/Acme", "Pat*", "Carol Clark/Test"});
    return d;
  }
  void add(const hvBPMStatDef& d) {
    std::vector<std::string> errors;
    if (writer->addStatDef(d, errors, 0) != 0) {
      std::fprintf(stderr, "definition %s refused: %s\n", d.getName().c_str(),
                   errors.empty() ? "" : errors.front().c_str());
      std::abort();
    }
  }
  // One counter's database qualifiers flip between two boxes: the definition changes on every call.
  void changeOne(int round) {
    hvBPMStatDef d;
    std::vector<std::string> errors;
    if (writer->getStatDef("Counter.7", d, errors) != 0) std::abort();
    d.setDbQuals({"mail/a" + std::to_string(round % 2 == 0 ? 3 : 0) + "*.box", "data/*.qsf"});
    if (writer->updateStatDef(d, errors, 0) != 0) std::abort();
  }
  void makeRecords() {
    const char* paths[] = {"mail/a3jd.box", "data/sales.qsf", "apps/other.nsx", "mail/b1.box"};
    const char* users[] = {"Jo Doe/Acme", "Pat Admin/Test", "Sam Smith/Else", "Carol Clark/Test"};
    std::string text;
    for (int i = 0; i < 1000; ++i) {
      const std::uint32_t event = kRefs[static_cast<std::size_t>(i) % std::size(kRefs)].event;
      CSpoolRecWriter w(text);
      w.Header(event, 0, 0, 1700000000 + i, 123, "/opt/quillo/qserver",
               4000 + static_cast<std::uint32_t>(i % 16));
      w.Db(17, paths[i % 4], "", users[(i / 4) % 4]);
      for (int f = 0; f < 8; ++f) w.Number(0);
      CSpoolRec check;
      check.DecodeSpoolRec(std::string_view(text), true);
      if (check.hookId != event) {
        std::fprintf(stderr, "record of event %u does not decode\n", event);
        std::abort();
      }
      records.push_back(text);
    }
  }
};

// A producer that fills the ring at full speed while it lives.
class Producer {
 public:
  explicit Producer(const std::vector<std::string>& records)
      : m_thread([this, &records] {
          for (std::size_t i = 0; !m_stop.load(std::memory_order_relaxed); ++i) {
            const std::string& r = records[i % records.size()];
            PmSpool.addAPIdata(r.data(), static_cast<int>(r.size()));
            m_added.fetch_add(1, std::memory_order_relaxed);
          }
        }) {}
  ~Producer() {
    m_stop = true;
    m_thread.join();
  }
  std::uint64_t added() const { return m_added.load(); }

 private:
  std::atomic<bool> m_stop{false};
  std::atomic<std::uint64_t> m_added{0};
  std::thread m_thread;
};

struct Intake {
  double perSecond = 0;
  std::uint64_t taken = 0, lost = 0, added = 0;
};

// One round of a consumer on its own thread against a fresh producer; skips what is left over first.
template <class Consume>
Intake round(Env& e, Consume consume) {
  PmSpool.setUnread(e.consumer, 0);
  Producer producer(e.records);
  const std::uint64_t lostBefore = PmSpool.getLostCount(e.consumer);
  std::atomic<int> stop{0};
  std::uint64_t taken = 0;
  const std::uint64_t start = os::clock::steadyMicros();
  std::thread consumer([&] { taken = consume(stop); });
  std::this_thread::sleep_for(std::chrono::milliseconds(kRoundMs));
  stop = 1;
  consumer.join();
  const double seconds = static_cast<double>(os::clock::steadyMicros() - start) / 1e6;
  Intake out;
  out.taken = taken;
  out.perSecond = static_cast<double>(taken) / seconds;
  out.lost = PmSpool.getLostCount(e.consumer) - lostBefore;
  out.added = producer.added();
  return out;
}

void ringRounds(Env& e) {
  HVHANDLE lock = nullptr;
  if (MutexCreate(nullptr, &lock, 0) != 0) std::abort();
  CSpoolRec record;
  auto task = [&](const std::atomic<int>& stop) {
    return TakeRecords(PmSpool, e.consumer, &lock, stop, [&](std::span<const std::string> texts) {
      CCollectorTable::Batch batch(Controls.GetCollTable());
      for (const std::string& text : texts) {
        record.DecodeSpoolRec(std::string_view(text), true);
        if (record.hookId != 0) batch.ProcessSpoolEntry(static_cast<int>(record.hookId), &record);
      }
    });
  };
  // The best a consumer paced the same way can take: 20 records, then the same pause.
  auto bare = [&](const std::atomic<int>& stop) {
    std::uint64_t taken = 0;
    std::string text;
    while (!stop.load()) {
      for (int i = 0; i < 20 && PmSpool.getAPIdata(e.consumer, &text) == spoolAdded; ++i) ++taken;
      os::clock::sleepMs(5);
    }
    return taken;
  };
  std::vector<double> taskRate, bareRate, lost, added;
  for (int r = 0; r < kRounds; ++r) {
    const Intake t = round(e, task), b = round(e, bare);
    taskRate.push_back(t.perSecond);
    bareRate.push_back(b.perSecond);
    lost.push_back(static_cast<double>(t.lost));
    added.push_back(static_cast<double>(t.added));
    std::printf(
        "round %d: task %.0f records/s (%llu lost of %llu added), bare paced consumer %.0f records/s\n", r,
        t.perSecond, static_cast<unsigned long long>(t.lost), static_cast<unsigned long long>(t.added),
        b.perSecond);
  }
  if (lock) MutexDestroy(nullptr, &lock);
  const double taskMedian = median(taskRate), bareMedian = median(bareRate);
  std::printf("\nrecord loop with 200 counters, full-speed producer (medians of %d rounds of %u ms):\n",
              kRounds, kRoundMs);
  std::printf("  records taken per second: %.0f; ring discarded %.0f of %.0f added a round (getLostCount)\n",
              taskMedian, median(lost), median(added));
  std::printf("  taken / pacing limit 4,000/s: %.3f (aim >= 0.9)\n", taskMedian / kPacingLimit);
  std::printf("  taken / bare consumer with the same pacing: %.3f\n",
              bareMedian == 0 ? 0.0 : taskMedian / bareMedian);
}

double timedLoad(Env& e, bool initial) {
  const std::uint64_t start = os::clock::steadyMicros();
  if (Controls.LoadColls(e.session, initial) != 1) std::abort();
  const double ms = static_cast<double>(os::clock::steadyMicros() - start) / 1000.0;
  if (Controls.GetCollList()->GetCount() < static_cast<std::size_t>(kCounters + kSums)) {
    std::fprintf(stderr, "the load made %zu collectors\n", Controls.GetCollList()->GetCount());
    std::abort();
  }
  return ms;
}

// A round: the first load after start, then the reloads of the task's later checks, each after one changed
// definition. The first reload after start also acknowledges the 500 new statuses, once; the aim is taken
// on the one after it, as changes come in a running task.
void reloadRounds(Env& e) {
  std::vector<double> first, afterStart, reload;
  for (int r = 0; r < kRounds; ++r) {
    Controls.Shutdown();
    if (Controls.Init(e.session) != CONTROL_OK) std::abort();
    first.push_back(timedLoad(e, true));
    e.changeOne(2 * r);
    afterStart.push_back(timedLoad(e, false));
    e.changeOne(2 * r + 1);
    reload.push_back(timedLoad(e, false));
    std::printf("round %d: first load %.1f ms, first reload after one change %.2f ms, next one %.2f ms\n", r,
                first.back(), afterStart.back(), reload.back());
  }
  const double a = median(reload), b = median(first), c = median(afterStart);
  std::printf(
      "\nreload after one changed definition among 500 / first load: %.2f ms / %.1f ms = %.3f (aim <= "
      "0.05)\n",
      a, b, a / b);
  std::printf(
      "  the first reload after start (with the acknowledgement of the 500 new ones): %.2f ms = %.3f\n", c,
      c / b);
}
}  // namespace

int main() {
  auto env = std::make_unique<Env>();
  if (Controls.Init(env->session) != CONTROL_OK) std::abort();
  timedLoad(*env, true);
  ringRounds(*env);
  reloadRounds(*env);
  env.reset();
  return 0;
}
