// dispatch: the registrations as an immutable table that every change replaces whole, so a hooked call
// reads them without a lock or a reference count: one bit per event and side says whether anybody asks at
// all, the table is read under an epoch guard and freed once no call can still hold it. Each thread
// publishes the callbacks it is running (a short stack of frames); a deregistration turns its registration
// off and waits until no other thread's frames hold it, so that a callback never runs once its removal has
// returned and its library may go.
#include "runtime/dispatch.h"

#include <quillo/qstatus.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "os/epoch.h"

namespace quillo::rt {
namespace detail {
std::atomic<std::uint64_t> wantedEvents[2] = {0, 0};
std::atomic<bool> wantedHigh{false};
}  // namespace detail

namespace {
using detail::kDirectEvents;

// Callbacks nested on one thread (a callback's own hooked calls); the hooked calls of a deeper callback run
// without callbacks, which also ends a callback that would hook itself without end.
constexpr std::uint32_t kDepth = 16;

struct Registration {
  QHANDLE id;
  std::uint16_t event;
  std::uint16_t flags;
  std::uint16_t recursionId;
  QEXTCALLBACK callback;
  std::atomic<bool> on{true};
};

using List = std::vector<Registration*>;

// The registrations in order, and for each event and side its own in the same order, contiguous.
class Table {
 public:
  explicit Table(List all) : m_all(std::move(all)) {
    for (std::uint16_t e = 0; e < kDirectEvents; ++e)
      for (int side = 0; side < 2; ++side) m_direct[e][side] = collect(e, side);
    for (Registration* r : m_all)
      if (r->event >= kDirectEvents &&
          std::none_of(m_high.begin(), m_high.end(), [&](const auto& h) { return h.first == r->event; }))
        m_high.push_back({r->event, {collect(r->event, 0), collect(r->event, 1)}});
  }
  const List& all() const { return m_all; }
  std::span<Registration* const> of(std::uint16_t event, int side) const {
    Span s{};
    if (event < kDirectEvents) {
      s = m_direct[event][side];
    } else {
      for (const auto& [e, spans] : m_high)
        if (e == event) s = spans[static_cast<std::size_t>(side)];
    }
    return std::span<Registration* const>(m_lists.data() + s.first, s.count);
  }
  std::uint64_t wanted(int side) const {
    std::uint64_t bits = 0;
    for (std::uint16_t e = 0; e < kDirectEvents; ++e)
      if (m_direct[e][side].count) bits |= std::uint64_t{1} << e;
    return bits;
  }
  bool high() const { return !m_high.empty(); }

 private:
  struct Span {
    std::uint32_t first = 0, count = 0;
  };
  Span collect(std::uint16_t event, int side) {
    Span s{static_cast<std::uint32_t>(m_lists.size()), 0};
    const std::uint16_t flag = side == 0 ? QEXT_BEFORE : QEXT_AFTER;
    for (Registration* r : m_all)
      if (r->event == event && (r->flags & flag)) {
        m_lists.push_back(r);
        ++s.count;
      }
    return s;
  }

  List m_all;
  List m_lists;
  Span m_direct[kDirectEvents][2];
  std::vector<std::pair<std::uint16_t, std::array<Span, 2>>> m_high;
};

std::atomic<const Table*> gTable{new Table({})};

std::mutex& writerMutex() {
  static auto* m = new std::mutex;
  return *m;
}

// Under the writer mutex: the new table goes in, the old one is freed once no call holds it.
void publish(List all) {
  auto* next = new Table(std::move(all));
  const Table* old = gTable.exchange(next, std::memory_order_acq_rel);
  detail::wantedEvents[0].store(next->wanted(0), std::memory_order_release);
  detail::wantedEvents[1].store(next->wanted(1), std::memory_order_release);
  detail::wantedHigh.store(next->high(), std::memory_order_release);
  os::epoch::retire(const_cast<Table*>(old));
}

// A thread's running callbacks, innermost last. Only the owner writes; deregistrations read.
struct alignas(64) Caller {
  std::atomic<const Registration*> frames[kDepth] = {};
  std::atomic<std::uint32_t> depth{0};
  std::atomic<bool> used{false};
  Caller* next = nullptr;
};

std::atomic<Caller*> gCallers{nullptr};
thread_local Caller* tCaller __attribute__((tls_model("initial-exec"))) = nullptr;

struct CallerRelease {
  ~CallerRelease() {
    if (Caller* c = tCaller) {
      tCaller = nullptr;
      c->depth.store(0, std::memory_order_release);
      c->used.store(false, std::memory_order_release);
    }
  }
};
thread_local CallerRelease tCallerRelease;

Caller* attachCaller() {
  Caller* c = nullptr;
  for (Caller* k = gCallers.load(std::memory_order_acquire); k && !c; k = k->next) {
    bool free = false;
    if (k->used.compare_exchange_strong(free, true, std::memory_order_acq_rel)) c = k;
  }
  if (!c) {
    c = new Caller;
    c->used.store(true, std::memory_order_relaxed);
    Caller* head = gCallers.load(std::memory_order_relaxed);
    do c->next = head;
    while (!gCallers.compare_exchange_weak(head, c, std::memory_order_release, std::memory_order_relaxed));
  }
  tCaller = c;
  (void)&tCallerRelease;
  return c;
}

bool suppressed(const Caller& c, std::uint32_t depth, std::uint16_t rid) {
  for (std::uint32_t i = 0; i < depth; ++i)
    if (c.frames[i].load(std::memory_order_relaxed)->recursionId == rid) return true;
  return false;
}

// Runs the callbacks of one side; false when a before callback ended the call (its result in status).
bool run(std::uint16_t event, int side, const std::uint64_t* slots, QSTATUS& status) {
  Caller* c = tCaller ? tCaller : attachCaller();
  const std::uint32_t depth = c->depth.load(std::memory_order_relaxed);
  if (depth >= kDepth) return true;
  os::epoch::Guard guard;
  const Table* table = gTable.load(std::memory_order_acquire);
  for (Registration* r : table->of(event, side)) {
    if (!r->on.load(std::memory_order_relaxed) || (depth && suppressed(*c, depth, r->recursionId))) continue;
    // The frame is published before the flag is looked at again, so that a deregistration either sees this
    // thread inside the callback or this thread sees the callback off.
    c->frames[depth].store(r, std::memory_order_relaxed);
    c->depth.store(depth + 1, std::memory_order_relaxed);
    os::epoch::readerFence();
    QSTATUS s = QERR_EM_CONTINUE;
    if (r->on.load(std::memory_order_relaxed)) {
      QEXTRECORD rec{event, static_cast<std::uint16_t>(side), side ? status : QSTATUS(0), 0, slots};
      s = r->callback(&rec);
    }
    c->depth.store(depth, std::memory_order_release);
    if (side == 0 && s != QERR_EM_CONTINUE) {
      status = s;
      return false;
    }
  }
  return true;
}

bool holds(const Caller& c, const Registration* r) {
  const std::uint32_t depth = std::min(c.depth.load(std::memory_order_acquire), kDepth);
  for (std::uint32_t i = 0; i < depth; ++i)
    if (c.frames[i].load(std::memory_order_acquire) == r) return true;
  return false;
}

// Waits until no other thread runs one of these callbacks; the calling thread's own frames (a callback
// deregistering itself) are below it on the stack and cannot be waited for. The caller has turned them off.
void awaitIdle(const std::vector<Registration*>& gone) {
  if (gone.empty()) return;
  os::epoch::barrier();
  for (Caller* c = gCallers.load(std::memory_order_acquire); c; c = c->next) {
    if (c == tCaller) continue;
    for (const Registration* r : gone)
      for (int spins = 0; holds(*c, r); ++spins) {
        if (spins < 64)
          std::this_thread::yield();
        else
          std::this_thread::sleep_for(std::chrono::microseconds(50));
      }
  }
}
std::atomic<uint32_t> nextRegistration{1};
std::atomic<uint16_t> nextRecursion{1};
}  // namespace

bool runBefore(uint16_t event, const uint64_t* slots, QSTATUS& status) {
  return run(event, 0, slots, status);
}

void runAfter(uint16_t event, const uint64_t* slots, QSTATUS status) {
  run(event, 1, slots, status);
}

QHANDLE addRegistration(uint16_t event, uint16_t flags, QEXTCALLBACK callback, uint16_t recursionId) {
  if (!callback || !(flags & (QEXT_BEFORE | QEXT_AFTER))) return 0;
  std::lock_guard lk(writerMutex());
  List next = gTable.load(std::memory_order_relaxed)->all();
  const QHANDLE id = nextRegistration++;
  next.push_back(new Registration{id, event, flags, recursionId, callback});
  publish(std::move(next));
  return id;
}

bool removeRegistration(QHANDLE registration) {
  // The guard keeps the removed registration's memory (and so its address) ours until the wait is over.
  os::epoch::Guard guard;
  std::vector<Registration*> gone;
  {
    std::lock_guard lk(writerMutex());
    List next;
    for (Registration* r : gTable.load(std::memory_order_relaxed)->all()) {
      if (r->id == registration)
        gone.push_back(r);
      else
        next.push_back(r);
    }
    if (gone.empty()) return false;
    gone[0]->on.store(false, std::memory_order_relaxed);
    publish(std::move(next));
    os::epoch::retire(gone[0]);  // after the table that held it, which went first
  }
  awaitIdle(gone);
  return true;
}

std::vector<QHANDLE> suspendRegistrationsIf(bool (*owned)(QEXTCALLBACK callback, void* ctx), void* ctx) {
  os::epoch::Guard guard;
  std::vector<QHANDLE> ids;
  std::vector<Registration*> lives;
  {
    std::lock_guard lk(writerMutex());
    for (Registration* r : gTable.load(std::memory_order_relaxed)->all())
      if (owned(r->callback, ctx)) {
        r->on.store(false, std::memory_order_relaxed);
        ids.push_back(r->id);
        lives.push_back(r);
      }
  }
  awaitIdle(lives);
  return ids;
}

uint16_t newRecursionId() {
  return nextRecursion++;
}

}  // namespace quillo::rt
