// dispatch: registrations in a copy-on-write table, so a callback may register or deregister while others
// run.
#include "runtime/dispatch.h"

#include <quillo/qstatus.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace quillo::rt {
namespace {

// Shared by every snapshot of a registration: whether it is still registered and how many calls of it run.
struct Life {
  std::atomic<bool> on{true};
  std::atomic<int> running{0};
  bool load() const { return on.load(); }
};

struct Registration {
  QHANDLE id;
  uint16_t event;
  uint16_t flags;
  QEXTCALLBACK callback;
  uint16_t recursionId;
  std::shared_ptr<Life> live;
};

using List = std::vector<Registration>;

// The registrations in order, and for each event that has any, its own in the same order: a call looks at
// its event's few, not at every registration.
struct Table {
  List all;
  std::vector<std::pair<uint16_t, List>> byEvent;  // sorted by event

  const List* of(uint16_t event) const {
    auto it = std::lower_bound(byEvent.begin(), byEvent.end(), event,
                               [](const auto& e, uint16_t ev) { return e.first < ev; });
    return it != byEvent.end() && it->first == event ? &it->second : nullptr;
  }
  static std::shared_ptr<const Table> make(List all) {
    auto t = std::make_shared<Table>();
    t->all = std::move(all);
    for (const auto& r : t->all) {
      auto it = std::lower_bound(t->byEvent.begin(), t->byEvent.end(), r.event,
                                 [](const auto& e, uint16_t ev) { return e.first < ev; });
      if (it == t->byEvent.end() || it->first != r.event) it = t->byEvent.insert(it, {r.event, List{}});
      it->second.push_back(r);
    }
    return t;
  }
};

std::mutex& listMutex() {
  static std::mutex* m = new std::mutex;
  return *m;
}
std::shared_ptr<const Table>& tableRef() {
  static auto* t = new std::shared_ptr<const Table>(Table::make({}));
  return *t;
}
// Bumped after every change of the table: a thread keeps its own reference to the table and takes the lock
// only when the table changed since, so the calls of many threads share no lock and no reference count.
std::atomic<uint64_t> generation{1};

void publish(List all) {
  tableRef() = Table::make(std::move(all));
  generation.fetch_add(1, std::memory_order_release);
}

struct ThreadView {
  std::shared_ptr<const Table> table;
  uint64_t generation = 0;
  int depth = 0;  // dispatches running on this thread (a callback may make hooked calls)
  std::vector<std::shared_ptr<const Table>> retired;
};
thread_local ThreadView view;

// The registrations of `event` as of the latest change. A table replaced while a dispatch of this thread
// still walks it is kept until the outermost dispatch ends.
const List* current(uint16_t event) {
  if (view.generation != generation.load(std::memory_order_acquire)) {
    std::lock_guard lk(listMutex());
    if (view.depth > 0 && view.table) view.retired.push_back(std::move(view.table));
    view.table = tableRef();
    view.generation = generation.load(std::memory_order_relaxed);
  }
  return view.table->of(event);
}

struct DispatchScope {
  DispatchScope() { ++view.depth; }
  ~DispatchScope() {
    if (--view.depth == 0 && !view.retired.empty()) view.retired.clear();
  }
};

std::atomic<uint32_t> nextRegistration{1};
std::atomic<uint16_t> nextRecursion{1};
thread_local std::vector<uint16_t> activeRecursion;
thread_local std::vector<const Life*> activeLives;

bool suppressed(uint16_t rid) {
  for (auto r : activeRecursion)
    if (r == rid) return true;
  return false;
}

// Counts itself as running before it checks the flag, so a deregistration that cleared the flag either sees
// it running and waits, or is seen here and the callback is skipped.
QSTATUS invoke(const Registration& r, QEXTRECORD& rec) {
  r.live->running.fetch_add(1);
  if (!r.live->on.load()) {
    r.live->running.fetch_sub(1);
    return QERR_EM_CONTINUE;
  }
  activeRecursion.push_back(r.recursionId);
  activeLives.push_back(r.live.get());
  QSTATUS s = r.callback(&rec);
  activeLives.pop_back();
  activeRecursion.pop_back();
  r.live->running.fetch_sub(1);
  return s;
}

// Waits until no other thread runs the callback; calls of it on this thread (a callback deregistering
// itself) are below us on the stack and cannot be waited for.
void awaitIdle(const std::shared_ptr<Life>& life) {
  int own = 0;
  for (const Life* l : activeLives)
    if (l == life.get()) ++own;
  while (life->running.load() > own) std::this_thread::yield();
}

}  // namespace

bool runBefore(uint16_t event, const uint64_t* slots, QSTATUS& status) {
  const List* list = current(event);
  if (!list) return true;
  DispatchScope scope;
  for (const auto& r : *list) {
    if (!(r.flags & QEXT_BEFORE) || !r.live->load() || suppressed(r.recursionId)) continue;
    QEXTRECORD rec{event, 0, 0, 0, slots};
    QSTATUS s = invoke(r, rec);
    if (s != QERR_EM_CONTINUE) {
      status = s;
      return false;
    }
  }
  return true;
}

void runAfter(uint16_t event, const uint64_t* slots, QSTATUS status) {
  const List* list = current(event);
  if (!list) return;
  DispatchScope scope;
  for (const auto& r : *list) {
    if (!(r.flags & QEXT_AFTER) || !r.live->load() || suppressed(r.recursionId)) continue;
    QEXTRECORD rec{event, 1, status, 0, slots};
    invoke(r, rec);
  }
}

QHANDLE addRegistration(uint16_t event, uint16_t flags, QEXTCALLBACK callback, uint16_t recursionId) {
  if (!callback || !(flags & (QEXT_BEFORE | QEXT_AFTER))) return 0;
  std::lock_guard lk(listMutex());
  List next = tableRef()->all;
  QHANDLE id = nextRegistration++;
  next.push_back({id, event, flags, callback, recursionId, std::make_shared<Life>()});
  publish(std::move(next));
  return id;
}

bool removeRegistration(QHANDLE registration) {
  std::shared_ptr<Life> gone;
  {
    std::lock_guard lk(listMutex());
    List next;
    for (const auto& r : tableRef()->all) {
      if (r.id == registration) {
        r.live->on.store(false);  // tables taken before this still hold it, but will not call it
        gone = r.live;
      } else {
        next.push_back(r);
      }
    }
    if (gone) publish(std::move(next));
  }
  if (gone) awaitIdle(gone);
  return gone != nullptr;
}

std::vector<QHANDLE> suspendRegistrationsIf(bool (*owned)(QEXTCALLBACK callback, void* ctx), void* ctx) {
  std::vector<QHANDLE> ids;
  std::vector<std::shared_ptr<Life>> lives;
  {
    std::lock_guard lk(listMutex());
    for (const auto& r : tableRef()->all)
      if (owned(r.callback, ctx)) {
        r.live->on.store(false);
        ids.push_back(r.id);
        lives.push_back(r.live);
      }
  }
  for (const auto& l : lives) awaitIdle(l);
  return ids;
}

uint16_t newRecursionId() {
  return nextRecursion++;
}

}  // namespace quillo::rt
