// epoch: one slot per reading thread in a list that only grows (a slot is reused once its thread ends), a
// global epoch, and per-thread lists of retired objects. A thread's collect closes the batch it retired so
// far by advancing the epoch (after its own unlinks, so every reader that sees the new epoch sees them), and
// a batch closed at f is due once no slot is inside with an epoch of f or less.
#include "os/epoch.h"

#include <linux/membarrier.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

namespace os::epoch {
namespace detail {
std::atomic<std::uint64_t> gEpoch{1};
std::atomic<bool> gFullFences{true};
thread_local Slot* tSlot = nullptr;
}  // namespace detail

namespace {
using detail::Slot;

struct Retired {
  void* object;
  void (*destroy)(void*);
  std::uint64_t closedAt;  // 0 while its batch is open
};

struct alignas(64) Record : Slot {
  std::atomic<bool> used{false};
  Record* next = nullptr;
  std::vector<Retired> limbo;  // the owner's
  std::uint32_t sinceCollect = 0;
};

constexpr std::uint32_t kCollectEvery = 32;

std::atomic<Record*> gRecords{nullptr};

// What ended threads left; freed by whichever thread collects next.
struct Orphans {
  std::mutex mutex;
  std::vector<Retired> items;
};
Orphans& orphans() {
  static auto* o = new Orphans;
  return *o;
}

// The expedited barrier of membarrier runs a full fence on every running thread of the process, so readers
// can make do with a compiler fence. Decided once, before the first guard of any thread.
bool processBarrier() {
  static const bool ok = [] {
    const long cmds = ::syscall(__NR_membarrier, MEMBARRIER_CMD_QUERY, 0, 0);
    if (cmds < 0 || !(cmds & MEMBARRIER_CMD_PRIVATE_EXPEDITED)) return false;
    if (::syscall(__NR_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0, 0) != 0) return false;
    detail::gFullFences.store(false, std::memory_order_seq_cst);
    return true;
  }();
  return ok;
}

std::uint64_t oldestInside() {
  std::uint64_t least = std::numeric_limits<std::uint64_t>::max();
  for (Record* r = gRecords.load(std::memory_order_acquire); r; r = r->next) {
    const std::uint64_t e = r->epoch.load(std::memory_order_acquire);
    if (e != 0) least = std::min(least, e);
  }
  return least;
}

// Frees the closed items that no reader inside can hold; keeps the rest in order.
void freeDue(std::vector<Retired>& items, std::uint64_t least) {
  auto keep = std::stable_partition(items.begin(), items.end(),
                                    [&](const Retired& r) { return r.closedAt == 0 || r.closedAt >= least; });
  std::vector<Retired> due(keep, items.end());
  items.erase(keep, items.end());
  for (const Retired& r : due) r.destroy(r.object);
}

void closeBatch(std::vector<Retired>& items, std::uint64_t at) {
  for (Retired& r : items)
    if (r.closedAt == 0) r.closedAt = at;
}

std::size_t collectOwn(Record& self) {
  self.sinceCollect = 0;
  closeBatch(self.limbo, detail::gEpoch.fetch_add(1, std::memory_order_acq_rel));
  barrier();
  const std::uint64_t least = oldestInside();
  freeDue(self.limbo, least);
  Orphans& o = orphans();
  std::unique_lock lk(o.mutex, std::try_to_lock);
  if (lk.owns_lock() && !o.items.empty()) freeDue(o.items, least);
  return self.limbo.size();
}

Record& own() {
  return *static_cast<Record*>(detail::tSlot ? detail::tSlot : detail::attach());
}

// Ends the thread's slot: what it retired and could not free yet goes to the orphans, closed.
struct Release {
  ~Release() {
    auto* r = static_cast<Record*>(detail::tSlot);
    if (!r) return;
    detail::tSlot = nullptr;
    if (!r->limbo.empty()) {
      collectOwn(*r);
      if (!r->limbo.empty()) {
        closeBatch(r->limbo, detail::gEpoch.fetch_add(1, std::memory_order_acq_rel));
        Orphans& o = orphans();
        std::lock_guard lk(o.mutex);
        o.items.insert(o.items.end(), r->limbo.begin(), r->limbo.end());
        r->limbo.clear();
      }
    }
    r->nest = 0;
    r->epoch.store(0, std::memory_order_release);
    r->used.store(false, std::memory_order_release);
  }
};
thread_local Release tRelease;
}  // namespace

namespace detail {
Slot* attach() noexcept {
  processBarrier();
  Record* r = nullptr;
  for (Record* c = gRecords.load(std::memory_order_acquire); c && !r; c = c->next) {
    bool free = false;
    if (c->used.compare_exchange_strong(free, true, std::memory_order_acq_rel)) r = c;
  }
  if (!r) {
    r = new Record;  // an allocation failure here ends the process, as in any other noexcept path
    r->used.store(true, std::memory_order_relaxed);
    Record* head = gRecords.load(std::memory_order_relaxed);
    do r->next = head;
    while (!gRecords.compare_exchange_weak(head, r, std::memory_order_release, std::memory_order_relaxed));
  }
  tSlot = r;
  (void)&tRelease;  // registers the slot's release at the thread's end
  return r;
}
}  // namespace detail

void barrier() noexcept {
  if (processBarrier())
    ::syscall(__NR_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0, 0);
  else
    std::atomic_thread_fence(std::memory_order_seq_cst);
}

void retire(void* object, void (*destroy)(void*)) {
  if (!object) return;
  Record& self = own();
  self.limbo.push_back({object, destroy, 0});
  if (++self.sinceCollect >= kCollectEvery) collectOwn(self);
}

std::size_t collect() {
  return collectOwn(own());
}

std::uint64_t ticket() noexcept {
  return detail::gEpoch.fetch_add(1, std::memory_order_acq_rel);
}

bool passed(std::uint64_t t) noexcept {
  barrier();
  return oldestInside() > t;
}

void synchronize() noexcept {
  const std::uint64_t t = ticket();
  while (!passed(t)) std::this_thread::yield();
}
}  // namespace os::epoch
