// The lists of running collectors and the hook-id table. A CCollectorList holds collector pointers (not
// owned) with its own mutex and one iteration cursor; the application keeps the collector list (every
// running collector, in the order the cycles visit them), the server-statistic list and, in the table, one
// list per API hook id 1 to 320. Lock order: the collector list's mutex, then a table list's.
// A table list's membership changes under both mutexes, so that a dispatch walks it under the collector
// list's alone (and under the table list's when it cannot have that one). A record batch holds the
// collector list's mutex across the records of one thread and lets go between two records when another
// thread waits; the lists count those waits for it.
#pragma once
#include <hvrt/hvsync.h>
#include <quillo/ocppq801.h>

#include "os/sync.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <string>

#include "hvstatg/export.h"

class CCollector;
class CSpoolRec;
namespace hvstatg_detail {
class RecordValues;
}

// Euclid on the absolute values, so that the result is never negative: b = 0 gives |a|.
HVSTATG_API std::int64_t Gcd(std::int64_t a, std::int64_t b);

class HVSTATG_API CCollectorList {
 public:
  CCollectorList();
  ~CCollectorList();
  CCollectorList(const CCollectorList&) = delete;
  CCollectorList& operator=(const CCollectorList&) = delete;

  // Both put the cursor back on the first element; neither takes the mutex.
  void AddFront(CCollector* collector);
  void AddBack(CCollector* collector);
  // The first element equal to it, if any; the cursor stays unless it stood on that element.
  void Remove(CCollector* collector);
  void RemoveAll();
  // Every entry of the other list, in its order, at the tail.
  void Append(const CCollectorList& other);
  void Reset();
  // The collector under the cursor, moving on; null at the end.
  CCollector* GetNext();
  // The first collector whose key name equals the name exactly; walks on its own, takes no mutex.
  CCollector* Find(const std::string& keyName) const;
  std::size_t GetCount() const { return m_collectors.size(); }

  // Each collector's Wakeup, under the list's mutex.
  void Wakeup(std::int64_t* now);
  // Each collector's WakeupDb under the list's mutex; after every 11 collectors the walk ends when the task
  // is asked to stop, else pauses 5 ms.
  void WakeupDb(TIMEDATE when, OQDatabase& database);
  // Each collector's Update; the caller holds the mutex.
  void Update();
  // The Gcd of every collector's interval; 0 for an empty list. The caller holds the mutex.
  std::int64_t GetIntervalGcd();
  // Offers the record to every collector of the list that is interested, in the list's order; for a table
  // list the caller holds the collector list's mutex, or when it could not have it this list's. With the
  // record's values, the collectors whose interest follows them are asked once per set of values and the
  // answers kept until a collector list changes or a collector starts; the records of a kept answer go
  // straight to the collector that takes them.
  void Dispatch(CSpoolRec* record, const hvstatg_detail::RecordValues* values);

  // The list's recursive mutex; HV_MUTEX_TIMEOUT when not had within ms, and when its owner had ended
  // holding it (then given back at once: what it guards may be torn).
  std::uint32_t Lock(std::uint32_t ms = HV_INFINITE);
  void Unlock();
  // The threads that wait in Lock now because another holds the mutex, and how many such waits have ended,
  // had or not: a holder across records reads WaitsEnded and then Waiting, lets go when one waits, and
  // knows the waiter has had its turn once WaitsEnded moves.
  std::uint32_t Waiting() const { return m_waiting.load(); }
  std::uint32_t WaitsEnded() const { return m_waitsEnded.load(); }

 private:
  std::list<CCollector*> m_collectors;
  // The runtime's recursive mutex, held directly: the dispatch takes two lists' mutexes for every record,
  // and going through the runtime's handle table cost more than the walk over the collectors.
  os::sync::Mutex m_mutex;
  std::list<CCollector*>::iterator m_cursor;
  std::atomic<std::uint32_t> m_waiting{0}, m_waitsEnded{0};
  struct Interest;
  std::unique_ptr<Interest> m_interest;
};

// Holds a list's mutex for a scope.
class HVSTATG_API CCollectorListLock {
 public:
  explicit CCollectorListLock(CCollectorList& list) : m_list(list) { m_list.Lock(); }
  ~CCollectorListLock() { m_list.Unlock(); }
  CCollectorListLock(const CCollectorListLock&) = delete;
  CCollectorListLock& operator=(const CCollectorListLock&) = delete;

 private:
  CCollectorList& m_list;
};

class HVSTATG_API CCollectorTable {
 public:
  static constexpr int kMaxHookId = 320;
  class Batch;
  CCollectorTable();
  ~CCollectorTable();
  CCollectorTable(const CCollectorTable&) = delete;
  CCollectorTable& operator=(const CCollectorTable&) = delete;

  // Under the collector list's mutex and then the hook id's list mutex; an id outside 1 to 320 is refused
  // (20095).
  void Add(int hookId, CCollector* collector);
  void Remove(int hookId, CCollector* collector);
  // Offers the record to every collector of the id that is interested, holding the application's collector
  // list mutex (or the id's list mutex when that one is not had); an id outside 1 to 320 is logged (20095)
  // and dropped.
  void ProcessSpoolEntry(int hookId, CSpoolRec* record);
  // The list of an id, null outside 1 to 320.
  CCollectorList* GetList(int hookId);

 private:
  std::array<std::unique_ptr<CCollectorList>, kMaxHookId + 1> m_lists;
};

// ProcessSpoolEntry for the records that one thread takes together, one by one in the order given: the
// collector list's mutex is taken at the first record and held across the records (a lock pair cost as
// much as the walk over the collectors). It is given back at the end (the destructor, also when a collector
// throws), after every 64 records, and between two records once another thread waits in Lock for it; the
// batch then waits until that thread has had its turn (at most 20 ms, for a waiter that yet another holder
// keeps out), so that a cycle or a reload waits for one record at most. A mutex not had is not given back;
// a record that the collector list's mutex was not had for goes out under its table list's mutex alone,
// without its values, as ProcessSpoolEntry does. On one thread's stack.
class HVSTATG_API CCollectorTable::Batch {
 public:
  // Null: every record is dropped, as by an application without a table.
  explicit Batch(CCollectorTable* table) : m_table(table) {}
  ~Batch() { letGo(); }
  Batch(const Batch&) = delete;
  Batch& operator=(const Batch&) = delete;

  // As CCollectorTable::ProcessSpoolEntry.
  void ProcessSpoolEntry(int hookId, CSpoolRec* record);

 private:
  static constexpr int kMaxRecords = 64;
  void letGo();
  void yieldToWaiters();

  CCollectorTable* m_table;
  CCollectorList* m_all = nullptr;  // the collector list, while its mutex is held
  int m_records = 0;                // since it was taken
};

namespace hvstatg_detail {
// What the database walk asks between its batches: whether the task must stop, and the pause. Tests and the
// benchmark put their own in; null restores the platform's.
struct WalkSeams {
  bool (*shouldStop)() = nullptr;
  void (*pause)(std::uint32_t ms) = nullptr;
};
HVSTATG_API void setWalkSeams(const WalkSeams& seams);
// What the kept answers of Dispatch rest on has changed: a collector started or took another collector.
HVSTATG_API void interestChanged();
// Lock, once more when the first was not had: an owner that ended holding the mutex makes the first give it
// up, and the second has it unless the mutex failed, as it then does for every thread. True when had.
HVSTATG_API bool lockOrRetry(CCollectorList& list);
}  // namespace hvstatg_detail
