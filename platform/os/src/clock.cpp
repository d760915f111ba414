/*
 * Wall time, steady time and sleeping, each of which a test clock can replace or a speed factor
 * can scale. While the shared gFake is on, now and steadyMs return its counters, which move only
 * through sleepMs and advance. Otherwise they read the system clocks and multiply by the factor,
 * and sleepMs divides by it. steadyMicros ignores both.
 */
#include "os/clock.h"

#include <time.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "os/env.h"

namespace os::clock {
namespace {
struct FakeState {
  std::atomic<bool> on{false};
  std::atomic<std::int64_t> wallMs{0};
  std::atomic<std::uint64_t> steady{0};
};
FakeState gFake;

double readFactor() {
  auto fv = env::get("HALVERN_TIME_FACTOR");
  if (!fv || fv->empty()) return 1.0;
  const char* f = fv->c_str();
  char* end = nullptr;
  double v = std::strtod(f, &end);
  // Written as !(v > 0) so that NaN is refused along with zero and negatives.
  if (end == f || !(v > 0) || !std::isfinite(v)) return 1.0;
  return v;
}

std::int64_t readEpochMs() {
  auto ev = env::get("HALVERN_TIME_EPOCH");
  if (!ev || ev->empty()) return -1;
  const char* e = ev->c_str();
  char* end = nullptr;
  long long v = std::strtoll(e, &end, 10);
  if (end == e || v < 0) return -1;
  return v;
}

std::int64_t realWallMs() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

std::uint64_t realSteadyMs() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000 + static_cast<std::uint64_t>(ts.tv_nsec) / 1000000;
}
}  // namespace

double factor() {
  // Read once: a later change of the variable has no effect in this process.
  static const double f = readFactor();
  return f;
}

std::uint64_t scaled(std::uint64_t ms) {
  double f = factor();
  if (f == 1.0 || ms == 0) return ms;
  double v = static_cast<double>(ms) / f;
  // A nonzero wait stays at least 1 ms: 5 ms at factor 10 gives 0.5, hence 1.
  if (v < 1) return 1;
  if (v > 1.8e19) return ms;
  return static_cast<std::uint64_t>(v);
}

bool faked() {
  return gFake.on.load();
}

WallTime now() {
  std::int64_t ms;
  if (gFake.on.load()) {
    ms = gFake.wallMs.load();
  } else {
    ms = realWallMs();
    double f = factor();
    static const std::int64_t epoch = readEpochMs();
    // Time runs faster or slower from the epoch on: epoch 1000, factor 10, real 1500 gives 6000.
    if (f != 1.0 && epoch >= 0 && ms >= epoch) ms = epoch + static_cast<std::int64_t>((ms - epoch) * f);
  }
  WallTime t;
  // Rounds down, keeping millis in 0 to 999 before 1970: -1 ms becomes second -1, millis 999.
  t.seconds = ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
  t.millis = static_cast<std::uint32_t>(ms - t.seconds * 1000);
  return t;
}

std::uint64_t steadyMs() {
  if (gFake.on.load()) return gFake.steady.load();
  std::uint64_t s = realSteadyMs();
  double f = factor();
  if (f != 1.0) s = static_cast<std::uint64_t>(static_cast<double>(s) * f);
  return s;
}

std::uint64_t steadyMicros() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000000 + static_cast<std::uint64_t>(ts.tv_nsec) / 1000;
}

void sleepMs(std::uint32_t ms) {
  if (gFake.on.load()) {
    gFake.wallMs += ms;
    gFake.steady += ms;
    return;
  }
  std::uint64_t real = scaled(ms);
  if (real == 0) {
    std::this_thread::yield();
    return;
  }
  timespec ts{static_cast<time_t>(real / 1000), static_cast<long>((real % 1000) * 1000000)};
  // A signal ends nanosleep early with the remainder in ts, so the loop sleeps the rest.
  while (::nanosleep(&ts, &ts) != 0) {
  }
}

Fake::Fake(WallTime start) {
  gFake.wallMs = start.seconds * 1000 + start.millis;
  gFake.steady = 1000000;
  // Switched on last, so readers that see it find both counters filled.
  gFake.on = true;
}

void Fake::advance(std::uint64_t ms) {
  gFake.wallMs += static_cast<std::int64_t>(ms);
  gFake.steady += ms;
}

Fake::~Fake() {
  gFake.on = false;
}
}  // namespace os::clock
