// The lists of running collectors and the hook-id table. A CCollectorList holds collector pointers (not
// owned) with its own mutex and one iteration cursor; the application keeps the collector list (every
// running collector, in the order the cycles visit them), the server-statistic list and, in the table, one
// list per API hook id 1 to 320. Lock order: the collector list's mutex, then a table list's.
#pragma once
#include <hvrt/hvsync.h>
#include <quillo/ocppq801.h>

#include "os/sync.h"

#include <array>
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

// Euclid: b = 0 gives a.
HVSTATG_API int Gcd(int a, int b);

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
  int GetIntervalGcd();
  // Offers the record to every collector of the list that is interested, in the list's order; the caller
  // holds the mutex. With the record's values, the collectors whose interest follows them are asked once
  // per set of values and the answers kept until a collector list changes or a collector starts; the
  // records of a kept answer go straight to the collector that takes them.
  void Dispatch(CSpoolRec* record, const hvstatg_detail::RecordValues* values);

  // The list's recursive mutex; HV_MUTEX_TIMEOUT when not had within ms.
  std::uint32_t Lock(std::uint32_t ms = HV_INFINITE);
  void Unlock();

 private:
  std::list<CCollector*> m_collectors;
  // The runtime's recursive mutex, held directly: the dispatch takes two lists' mutexes for every record,
  // and going through the runtime's handle table cost more than the walk over the collectors.
  os::sync::Mutex m_mutex;
  std::list<CCollector*>::iterator m_cursor;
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
  CCollectorTable();
  ~CCollectorTable();
  CCollectorTable(const CCollectorTable&) = delete;
  CCollectorTable& operator=(const CCollectorTable&) = delete;

  // Under the hook id's list mutex; an id outside 1 to 320 is refused (20095).
  void Add(int hookId, CCollector* collector);
  void Remove(int hookId, CCollector* collector);
  // Offers the record to every collector of the id that is interested, holding the application's collector
  // list mutex and then the id's; an id outside 1 to 320 is logged (20095) and dropped.
  void ProcessSpoolEntry(int hookId, CSpoolRec* record);
  // The list of an id, null outside 1 to 320.
  CCollectorList* GetList(int hookId);

 private:
  std::array<std::unique_ptr<CCollectorList>, kMaxHookId + 1> m_lists;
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
}  // namespace hvstatg_detail
