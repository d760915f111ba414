/*
 * Drains a spool ring for one consumer in batches and paces itself by whether a batch filled up,
 * holding the lock just for each single read.
 */
#include "recordloop.h"

#include <hvAPICtr/CSpool.h>

#include <vector>

#include "os/clock.h"

namespace {
constexpr std::size_t kBatch = 20;

void pause(std::uint32_t ms) {
  os::clock::sleepMs(static_cast<std::uint32_t>(os::clock::scaled(ms)));
}
}  // namespace

std::uint64_t TakeRecords(CSpool& ring, void* consumer, HVHANDLE* lock, const std::atomic<int>& stop,
                          const std::function<void(std::span<const std::string>)>& handle) {
  std::uint64_t total = 0;
  std::vector<std::string> texts(kBatch);
  while (!stop.load()) {
    std::size_t taken = 0;
    bool idle = false;
    while (taken < kBatch && !stop.load()) {
      // A failed wait counts as an empty ring: the records taken so far are still handed over
      // before the long pause.
      if (MutexBegin(lock, 1000) != 0) {
        idle = true;
        break;
      }
      // The text form takes a record of any size the ring holds.
      const spoolStat got = ring.getAPIdata(consumer, &texts[taken]);
      MutexEnd(lock);
      if (got != spoolAdded) {
        idle = true;
        break;
      }
      ++taken;
    }
    // The strings are reused, so slots past taken may still hold texts of an earlier batch.
    if (taken > 0) handle(std::span<const std::string>(texts.data(), taken));
    total += taken;
    if (stop.load()) break;
    pause(idle ? 200 : 5);
  }
  return total;
}
