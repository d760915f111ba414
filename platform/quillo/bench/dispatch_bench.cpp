// The extension dispatch alone: what a hooked call pays for registrations that let it through at once (an
// extension in while nothing it keeps asks for records), against the hand-written floor of the same callbacks
// called straight through a pointer before and after the call, in the same run; and a call of an event that
// nobody hooks against the bare call. The dispatch's cost per hooked call is printed at the end.
#include <benchmark/benchmark.h>
#include <quillo/qstatus.h>

#include <cstdio>
#include <map>
#include <string>

#include "medians.h"
#include "runtime/dispatch.h"

namespace {
constexpr std::uint16_t kHookedEvent = 5;    // a note open: an event below 64, as the hooked calls are
constexpr std::uint16_t kUnhookedEvent = 9;  // nobody registers it
constexpr std::uint16_t kHighEvent = 310;    // above the per-event bits

std::uint64_t gCalls = 0;

QSTATUS passThrough(QEXTRECORD* r) {
  benchmark::DoNotOptimize(r);
  ++gCalls;
  return QERR_EM_CONTINUE;
}

QSTATUS work() {
  benchmark::ClobberMemory();
  return 0;
}

// Registrations of passThrough, before and after, on one event for the time of a run.
struct Registered {
  std::vector<QHANDLE> ids;
  Registered(std::uint16_t event, int count) {
    const std::uint16_t rid = quillo::rt::newRecursionId();
    for (int i = 0; i < count; ++i)
      ids.push_back(quillo::rt::addRegistration(event, QEXT_BEFORE | QEXT_AFTER, passThrough, rid));
  }
  ~Registered() {
    for (QHANDLE id : ids) quillo::rt::removeRegistration(id);
  }
};

void BM_Dispatch(benchmark::State& st) {
  const auto event = static_cast<std::uint16_t>(st.range(1));
  Registered r(event, static_cast<int>(st.range(0)));
  int note = 0;
  for (auto _ : st)
    benchmark::DoNotOptimize(quillo::rt::hooked(event, {quillo::rt::slot(&note), 0, 0, 0}, work));
  st.SetItemsProcessed(st.iterations());
}

// The floor: the same callbacks, each called through a pointer the compiler cannot see through, with the
// record a callback reads, before and after the call.
void BM_Direct(benchmark::State& st) {
  const int count = static_cast<int>(st.range(0));
  QEXTCALLBACK callback = passThrough;
  benchmark::DoNotOptimize(callback);
  int note = 0;
  for (auto _ : st) {
    const std::uint64_t slots[] = {quillo::rt::slot(&note), 0, 0, 0};
    for (int i = 0; i < count; ++i) {
      QEXTRECORD before{kHookedEvent, 0, 0, 0, slots};
      callback(&before);
    }
    QSTATUS s = work();
    for (int i = 0; i < count; ++i) {
      QEXTRECORD after{kHookedEvent, 1, s, 0, slots};
      callback(&after);
    }
    benchmark::DoNotOptimize(s);
  }
  st.SetItemsProcessed(st.iterations());
}

void BM_Unhooked(benchmark::State& st) {
  Registered other(kHookedEvent, 1);  // the dispatch has registrations, none of this event
  int note = 0;
  for (auto _ : st)
    benchmark::DoNotOptimize(quillo::rt::hooked(kUnhookedEvent, {quillo::rt::slot(&note), 0, 0, 0}, work));
  st.SetItemsProcessed(st.iterations());
}

void BM_Bare(benchmark::State& st) {
  for (auto _ : st) benchmark::DoNotOptimize(work());
  st.SetItemsProcessed(st.iterations());
}

BENCHMARK(BM_Dispatch)
    ->ArgNames({"callbacks", "event"})
    ->Args({1, kHookedEvent})
    ->Args({3, kHookedEvent})
    ->Args({1, kHighEvent});
BENCHMARK(BM_Direct)->ArgName("callbacks")->Arg(1)->Arg(3);
BENCHMARK(BM_Unhooked);
BENCHMARK(BM_Bare);

class DispatchReporter : public MedianReporter {
 public:
  void Finalize() override {
    ConsoleReporter::Finalize();
    auto at = [&](const std::string& name) { return timeOf(name); };
    std::printf("\ndispatch per hooked call, above the callbacks called directly (aim <= 50 ns):\n");
    for (int n : {1, 3}) {
      const double d = at("BM_Dispatch/callbacks:" + std::to_string(n) + "/event:5");
      const double f = at("BM_Direct/callbacks:" + std::to_string(n));
      if (d > 0 && f > 0)
        std::printf("  %d callback(s) each side: %.1f ns (dispatch %.1f ns, direct %.1f ns, ratio %.2f)\n", n,
                    d - f, d, f, d / f);
    }
    const double high = at("BM_Dispatch/callbacks:1/event:310"), direct = at("BM_Direct/callbacks:1");
    if (high > 0 && direct > 0) std::printf("  an event from 64 up: %.1f ns above direct\n", high - direct);
    const double unhooked = at("BM_Unhooked"), bare = at("BM_Bare");
    if (unhooked > 0 && bare > 0)
      std::printf("an event nobody hooks: %.1f ns above the bare call\n", unhooked - bare);
  }
};
}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  DispatchReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
