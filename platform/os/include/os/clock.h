// Time: wall clock, monotonic clock and sleeps, with the seams that let tests run long waits in milliseconds.
#pragma once
#include <cstdint>

#include "os/err.h"

namespace os::clock {
struct WallTime {
  std::int64_t seconds;  // since 1970-01-01 UTC
  std::uint32_t millis;
};
OS_API WallTime now();
// Monotonic milliseconds.
OS_API std::uint64_t steadyMs();
// Monotonic microseconds of the real clock, neither faked nor scaled: for bounds of a few milliseconds that
// protect a hot path (a lock wait), which must hold whatever a test does with the time.
OS_API std::uint64_t steadyMicros();
// Plain sleep; under a Fake clock it advances the clock at once.
OS_API void sleepMs(std::uint32_t ms);
// $HALVERN_TIME_FACTOR (default 1): layer waits are divided by it and now() runs that many times fast from
// $HALVERN_TIME_EPOCH (unix ms), so that several processes agree on the fast time.
OS_API double factor();
// A layer wait of `ms` milliseconds in real milliseconds (divided by factor(), at least 1 when ms > 0).
OS_API std::uint64_t scaled(std::uint64_t ms);
// True while a Fake clock is installed in this process.
OS_API bool faked();

// In-process fake clock for unit tests: now() and steadyMs() read it, sleepMs advances it.
class OS_API Fake {
 public:
  explicit Fake(WallTime start);
  void advance(std::uint64_t ms);
  ~Fake();
  Fake(const Fake&) = delete;
  Fake& operator=(const Fake&) = delete;
};
}  // namespace os::clock
