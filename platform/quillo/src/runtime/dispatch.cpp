// dispatch: registrations in a copy-on-write list, so a callback may register or deregister while others run.
#include "runtime/dispatch.h"

#include <quillo/qstatus.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

namespace quillo::rt {
namespace {

struct Registration {
  QHANDLE id;
  uint16_t event;
  uint16_t flags;
  QEXTCALLBACK callback;
  uint16_t recursionId;
  std::shared_ptr<std::atomic<bool>> live;
};

using List = std::vector<Registration>;

std::mutex& listMutex() {
  static std::mutex* m = new std::mutex;
  return *m;
}
std::shared_ptr<const List>& listRef() {
  static auto* l = new std::shared_ptr<const List>(std::make_shared<List>());
  return *l;
}
std::shared_ptr<const List> snapshot() {
  std::lock_guard lk(listMutex());
  return listRef();
}

std::atomic<uint32_t> nextRegistration{1};
std::atomic<uint16_t> nextRecursion{1};
thread_local std::vector<uint16_t> activeRecursion;

bool suppressed(uint16_t rid) {
  for (auto r : activeRecursion)
    if (r == rid) return true;
  return false;
}

QSTATUS invoke(const Registration& r, QEXTRECORD& rec) {
  activeRecursion.push_back(r.recursionId);
  QSTATUS s = r.callback(&rec);
  activeRecursion.pop_back();
  return s;
}

}  // namespace

bool runBefore(uint16_t event, const uint64_t* slots, QSTATUS& status) {
  auto list = snapshot();
  for (const auto& r : *list) {
    if (r.event != event || !(r.flags & QEXT_BEFORE) || !r.live->load() || suppressed(r.recursionId))
      continue;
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
  auto list = snapshot();
  for (const auto& r : *list) {
    if (r.event != event || !(r.flags & QEXT_AFTER) || !r.live->load() || suppressed(r.recursionId)) continue;
    QEXTRECORD rec{event, 1, status, 0, slots};
    invoke(r, rec);
  }
}

QHANDLE addRegistration(uint16_t event, uint16_t flags, QEXTCALLBACK callback, uint16_t recursionId) {
  if (!callback || !(flags & (QEXT_BEFORE | QEXT_AFTER))) return 0;
  std::lock_guard lk(listMutex());
  auto next = std::make_shared<List>(*listRef());
  QHANDLE id = nextRegistration++;
  next->push_back({id, event, flags, callback, recursionId, std::make_shared<std::atomic<bool>>(true)});
  listRef() = std::move(next);
  return id;
}

bool removeRegistration(QHANDLE registration) {
  std::lock_guard lk(listMutex());
  auto next = std::make_shared<List>();
  bool found = false;
  for (const auto& r : *listRef()) {
    if (r.id == registration) {
      r.live->store(false);  // snapshots taken before this still hold it, but will not call it
      found = true;
    } else {
      next->push_back(r);
    }
  }
  listRef() = std::move(next);
  return found;
}

size_t removeRegistrationsIf(bool (*owned)(QEXTCALLBACK callback, void* ctx), void* ctx) {
  std::lock_guard lk(listMutex());
  auto next = std::make_shared<List>();
  size_t dropped = 0;
  for (const auto& r : *listRef()) {
    if (owned(r.callback, ctx)) {
      r.live->store(false);
      ++dropped;
    } else {
      next->push_back(r);
    }
  }
  listRef() = std::move(next);
  return dropped;
}

uint16_t newRecursionId() {
  return nextRecursion++;
}

}  // namespace quillo::rt
