// handles: the process's handle table. Every platform object a caller holds (database, note, memory block,
// ID table, compute context, collection) is a number in one table, allocated from one counter, so a stale
// handle fails with 267 instead of reaching another object.
#pragma once
#include <quillo/qtypes.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

namespace quillo::rt {

class Object {
 public:
  virtual ~Object() = default;
};

QHANDLE addObject(std::shared_ptr<Object> obj);
std::shared_ptr<Object> findObject(QHANDLE h);
// Removes the handle; the object lives on while callers still hold it.
std::shared_ptr<Object> removeObject(QHANDLE h);
// Drops every handle (runtime end).
void clearObjects();
// A count that moves whenever a handle is removed: a handle found while it stays the same still names the
// object it named then (numbers are never given twice while in the table).
uint64_t removals();

template <class T>
std::shared_ptr<T> find(QHANDLE h) {
  return std::dynamic_pointer_cast<T>(findObject(h));
}

// A memory block. Also the base of objects that the caller frees with qcMemFree (ID tables, names lists).
class MemBlock : public Object {
 public:
  std::vector<uint8_t> bytes;
  std::atomic<int> locks{0};
};

// A new block holding `data`; 0 when the handle cannot be made.
QMEMHANDLE newBlock(std::vector<uint8_t> data);

}  // namespace quillo::rt
