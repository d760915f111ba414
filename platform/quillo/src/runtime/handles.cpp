// handles: the handle table and the memory-handle calls.
#include "runtime/handles.h"

#include <quillo/nquillo.h>

#include <cstring>
#include <mutex>
#include <unordered_map>

namespace quillo::rt {
namespace {
// Maps handle numbers to shared objects under one mutex, and builds the qcMem calls on top of that
// map. Lookups return their own shared_ptr, so an object removed by one thread lives on until
// other threads using it let go. Each removal that finds its handle also moves a counter, which
// lets a caller check a remembered lookup without taking the mutex.
struct Table {
  std::mutex mu;
  std::unordered_map<QHANDLE, std::shared_ptr<Object>> objects;
  uint32_t next = 1;
};
std::atomic<uint64_t> gRemovals{0};
Table& table() {
  static Table* t = new Table;  // outlives static destructors of callers that close late
  return *t;
}
}  // namespace

QHANDLE addObject(std::shared_ptr<Object> obj) {
  Table& t = table();
  std::lock_guard lk(t.mu);
  QHANDLE h = t.next++;
  // Handles run from 1 to 0x7fffffff: once that last one is given, next reaches 0x80000000 and
  // goes back to 1. Zero stays free to mean no handle.
  if (t.next >= 0x80000000u) t.next = 1;
  t.objects.emplace(h, std::move(obj));
  return h;
}

std::shared_ptr<Object> findObject(QHANDLE h) {
  if (h == 0) return nullptr;
  Table& t = table();
  std::lock_guard lk(t.mu);
  auto it = t.objects.find(h);
  return it == t.objects.end() ? nullptr : it->second;
}

std::shared_ptr<Object> removeObject(QHANDLE h) {
  Table& t = table();
  std::lock_guard lk(t.mu);
  auto it = t.objects.find(h);
  if (it == t.objects.end()) return nullptr;
  // Moved out and returned, so that if this was the last reference the destructor runs in the
  // caller, after the mutex is released.
  auto obj = std::move(it->second);
  t.objects.erase(it);
  gRemovals.fetch_add(1, std::memory_order_acq_rel);
  return obj;
}

void clearObjects() {
  std::unordered_map<QHANDLE, std::shared_ptr<Object>> gone;
  {
    Table& t = table();
    std::lock_guard lk(t.mu);
    gone.swap(t.objects);
    gRemovals.fetch_add(1, std::memory_order_acq_rel);
  }
  // destroyed outside the lock: a database's destructor may flush activity counts
}

uint64_t removals() {
  return gRemovals.load(std::memory_order_acquire);
}

QMEMHANDLE newBlock(std::vector<uint8_t> data) {
  auto b = std::make_shared<MemBlock>();
  b->bytes = std::move(data);
  return addObject(std::move(b));
}

}  // namespace quillo::rt

using namespace quillo;

extern "C" {

// The address is good only until the block is freed: the lock count does not keep the block alive,
// and qcMemFree does not consult it.
QUILLO_API void* qcMemLock(QMEMHANDLE h) {
  auto b = rt::find<rt::MemBlock>(h);
  if (!b) return nullptr;
  b->locks++;
  // a zero-sized block still yields a usable, distinct address
  if (b->bytes.empty()) b->bytes.reserve(1);
  return b->bytes.data();
}

QUILLO_API void qcMemUnlock(QMEMHANDLE h) {
  auto b = rt::find<rt::MemBlock>(h);
  if (b && b->locks > 0) b->locks--;
}

QUILLO_API void qcMemFree(QMEMHANDLE h) {
  // The typed lookup leaves handles of other kinds, such as one that is no MemBlock, in the table.
  if (rt::find<rt::MemBlock>(h)) rt::removeObject(h);
}

QUILLO_API QSTATUS qcMemAlloc(uint32_t size, QMEMHANDLE* h) {
  if (!h) return QERR_BAD_ARG;
  *h = 0;
  if (size > QMEM_MAX) return QERR_TOO_LARGE;
  try {
    *h = rt::newBlock(std::vector<uint8_t>(size, 0));
  } catch (const std::bad_alloc&) {
    // *h is still 0 here, as the assignment never took place.
    return QERR_MEMORY;
  }
  return 0;
}

QUILLO_API uint32_t qcMemSize(QMEMHANDLE h) {
  auto b = rt::find<rt::MemBlock>(h);
  // An unknown handle and an empty block both give 0.
  return b ? static_cast<uint32_t>(b->bytes.size()) : 0;
}
}
