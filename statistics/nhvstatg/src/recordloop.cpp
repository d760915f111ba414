#include "recordloop.h"

#include <hvAPICtr/CSpool.h>

#include "os/clock.h"

namespace {
constexpr int kBatch = 20;

void pause(std::uint32_t ms) {
  os::clock::sleepMs(static_cast<std::uint32_t>(os::clock::scaled(ms)));
}
}  // namespace

std::uint64_t TakeRecords(CSpool& ring, void* consumer, HVHANDLE* lock, const std::atomic<int>& stop,
                          const std::function<void(const std::string&)>& handle) {
  std::uint64_t total = 0;
  std::string text;
  while (!stop.load()) {
    int taken = 0;
    bool idle = false;
    while (taken < kBatch && !stop.load()) {
      if (MutexBegin(lock, 1000) != 0) {
        idle = true;
        break;
      }
      // The text form takes a record of any size the ring holds.
      const spoolStat got = ring.getAPIdata(consumer, &text);
      MutexEnd(lock);
      if (got != spoolAdded) {
        idle = true;
        break;
      }
      handle(text);
      ++taken;
    }
    total += static_cast<std::uint64_t>(taken);
    if (stop.load()) break;
    pause(idle ? 200 : 5);
  }
  return total;
}
