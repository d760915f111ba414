// The collector lists with their cycles, and the hook-id table that routes API records.
#include "hvstatg/collectorlist.h"

#include <hvAPICtr/CSpoolRec.h>
#include <hvnrt/hvLog.h>
#include <hvrt/hvgen.h>
#include <hvrt/hvunit.h>
#include <quillo/qnet.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "hvstatg/collector.h"
#include "hvstatg/hvStatsApp.h"
#include "os/clock.h"

namespace {
hvstatg_detail::WalkSeams g_seams;
bool platformShouldStop() {
  return qcTaskShouldStop() != 0;
}
void platformPause(std::uint32_t ms) {
  GenSleep(ms);
}
constexpr int kBatch = 11;
std::atomic<std::uint64_t> g_interestGeneration{1};
// How long a batch that let go waits for a waiter to have its turn.
constexpr std::uint64_t kHandOverMicros = 20000;
}  // namespace

namespace hvstatg_detail {
void setWalkSeams(const WalkSeams& seams) {
  g_seams = seams;
}
void interestChanged() {
  g_interestGeneration.fetch_add(1, std::memory_order_acq_rel);
}

}  // namespace hvstatg_detail

struct CCollectorList::Interest {
  struct Entry {
    CCollector* collector;
    CCollector* taker;  // null: a collector whose interest does not follow the values, asked every time
  };
  // The entries of one value number and side (before, after call): entries[begin] on.
  struct Kept {
    std::uint32_t begin = 0;
    std::uint32_t count = 0;
    bool known = false;
  };
  // What every record reads lies together, ahead of the table.
  std::uint64_t generation = 0;
  std::uint32_t epoch = 0;
  std::uint32_t hookId = 0;
  std::vector<Entry> entries;
  std::array<Kept, 2 * hvstatg_detail::RecordValues::kKept> kept;
};

std::int64_t Gcd(std::int64_t a, std::int64_t b) {
  // C++'s % keeps the dividend's sign; every interval passed here fits 32 bits, so the negation cannot
  // overflow.
  a = a < 0 ? -a : a;
  b = b < 0 ? -b : b;
  while (b != 0) {
    const std::int64_t r = a % b;
    a = b;
    b = r;
  }
  return a;
}

CCollectorList::CCollectorList() : m_cursor(m_collectors.end()) {
  os::sync::Mutex::create("", m_mutex);
}

CCollectorList::~CCollectorList() {
  hvstatg_detail::interestChanged();
  m_collectors.clear();
  m_mutex.close();
}

void CCollectorList::AddFront(CCollector* collector) {
  hvstatg_detail::interestChanged();
  m_collectors.push_front(collector);
  Reset();
}

void CCollectorList::AddBack(CCollector* collector) {
  hvstatg_detail::interestChanged();
  m_collectors.push_back(collector);
  Reset();
}

void CCollectorList::Remove(CCollector* collector) {
  hvstatg_detail::interestChanged();
  for (auto it = m_collectors.begin(); it != m_collectors.end(); ++it)
    if (*it == collector) {
      // A cursor on the erased element would dangle: it moves on with the walk.
      if (m_cursor == it) ++m_cursor;
      m_collectors.erase(it);
      return;
    }
}

void CCollectorList::RemoveAll() {
  hvstatg_detail::interestChanged();
  m_collectors.clear();
  Reset();
}

void CCollectorList::Append(const CCollectorList& other) {
  hvstatg_detail::interestChanged();
  for (CCollector* c : other.m_collectors) m_collectors.push_back(c);
  Reset();
}

void CCollectorList::Reset() {
  m_cursor = m_collectors.begin();
}

CCollector* CCollectorList::GetNext() {
  if (m_cursor == m_collectors.end()) return nullptr;
  return *m_cursor++;
}

CCollector* CCollectorList::Find(const std::string& keyName) const {
  for (CCollector* c : m_collectors)
    if (c->GetKeyName() == keyName) return c;
  return nullptr;
}

// As the runtime's MutexBegin and MutexEnd do with a handle.
std::uint32_t CCollectorList::Lock(std::uint32_t ms) {
  os::sync::Wait got = m_mutex.wait(0);
  if (got == os::sync::Wait::Timeout && ms != 0) {
    // Counted for a batch that holds the mutex across records; it lets go at its next record.
    m_waiting.fetch_add(1);
    got = m_mutex.wait(ms);
    m_waiting.fetch_sub(1);
    m_waitsEnded.fetch_add(1);
  }
  switch (got) {
    case os::sync::Wait::Signaled:
      return 0;
    case os::sync::Wait::Abandoned:
      m_mutex.release();
      return HV_MUTEX_TIMEOUT;
    default:
      return HV_MUTEX_TIMEOUT;
  }
}
void CCollectorList::Unlock() {
  m_mutex.release();
}

void CCollectorList::Wakeup(std::int64_t* now) {
  CCollectorListLock hold(*this);
  Reset();
  while (CCollector* c = GetNext()) c->Wakeup(now);
}

void CCollectorList::WakeupDb(TIMEDATE when, OQDatabase& database) {
  CCollectorListLock hold(*this);
  bool (*stop)() = g_seams.shouldStop ? g_seams.shouldStop : platformShouldStop;
  void (*pause)(std::uint32_t) = g_seams.pause ? g_seams.pause : platformPause;
  int done = 0;
  Reset();
  while (CCollector* c = GetNext()) {
    c->WakeupDb(when, database);
    if (++done == kBatch) {
      if (stop()) break;
      pause(5);
      done = 0;
    }
  }
}

void CCollectorList::Update() {
  Reset();
  while (CCollector* c = GetNext()) c->Update();
}

std::int64_t CCollectorList::GetIntervalGcd() {
  std::int64_t g = 0;
  Reset();
  while (CCollector* c = GetNext()) g = Gcd(c->GetInterval(), g);
  return g;
}

void CCollectorList::Dispatch(CSpoolRec* record, const hvstatg_detail::RecordValues* values) {
  if (!record || !values) {
    Reset();
    while (CCollector* c = GetNext())
      if (c->IsInterested(record)) c->ProcessSpoolEntry(record);
    return;
  }
  if (!m_interest) m_interest = std::make_unique<Interest>();
  Interest& in = *m_interest;
  const std::uint64_t generation = g_interestGeneration.load(std::memory_order_acquire);
  if (in.generation != generation || in.epoch != values->epoch || in.hookId != record->hookId) {
    in.generation = generation;
    in.epoch = values->epoch;
    in.hookId = record->hookId;
    in.kept.fill({});
    in.entries.clear();
  }
  Interest::Kept& kept = in.kept[2 * std::size_t{values->id} + (record->afterCall ? 1 : 0)];
  if (!kept.known) {
    kept.begin = static_cast<std::uint32_t>(in.entries.size());
    for (CCollector* c : m_collectors)
      if (CCollector* taker = c->TakerByValues(); !taker)
        in.entries.push_back({c, nullptr});
      else if (c->IsInterested(record))
        in.entries.push_back({c, taker});
    kept.count = static_cast<std::uint32_t>(in.entries.size()) - kept.begin;
    kept.known = true;
  }
  // Copied: a collector that changed the lists while it took the record would clear what the walk reads.
  constexpr std::size_t kOnStack = 16;
  Interest::Entry onStack[kOnStack];
  std::vector<Interest::Entry> spilled;
  const std::size_t n = kept.count;
  const Interest::Entry* from = in.entries.data() + kept.begin;
  const Interest::Entry* walk = onStack;
  if (n <= kOnStack)
    std::copy(from, from + n, onStack);
  else
    walk = (spilled = std::vector<Interest::Entry>(from, from + n)).data();
  for (std::size_t i = 0; i < n; ++i) {
    const Interest::Entry& e = walk[i];
    if (e.taker)
      e.taker->ProcessSpoolEntry(record);
    else if (e.collector->IsInterested(record))
      e.collector->ProcessSpoolEntry(record);
    if (g_interestGeneration.load(std::memory_order_acquire) == generation) continue;
    // The lists changed under the walk: the rest of the record goes the long way, to the collectors of the
    // list as it now stands that it has not reached yet.
    std::vector<CCollector*> reached;
    for (std::size_t j = 0; j <= i; ++j) reached.push_back(walk[j].collector);
    Reset();
    while (CCollector* c = GetNext()) {
      bool seen = false;
      for (CCollector* r : reached) seen = seen || r == c;
      if (!seen && c->IsInterested(record)) c->ProcessSpoolEntry(record);
    }
    return;
  }
}

CCollectorTable::CCollectorTable() {
  for (int id = 1; id <= kMaxHookId; ++id) m_lists[id] = std::make_unique<CCollectorList>();
}

CCollectorTable::~CCollectorTable() = default;

CCollectorList* CCollectorTable::GetList(int hookId) {
  if (hookId < 1 || hookId > kMaxHookId) return nullptr;
  return m_lists[hookId].get();
}

namespace {
// The collector list's mutex, then the table list's, for a change of the table list's membership: a dispatch
// that holds the collector list's mutex walks the table list without taking its own. Neither is given back
// when it was not had.
class MembershipLock {
 public:
  explicit MembershipLock(CCollectorList& list) : m_all(Controls.GetCollList()), m_list(list) {
    if (m_all && !hvstatg_detail::lockOrRetry(*m_all)) m_all = nullptr;
    m_listHad = m_list.Lock() == 0;
  }
  ~MembershipLock() {
    if (m_listHad) m_list.Unlock();
    if (m_all) m_all->Unlock();
  }
  MembershipLock(const MembershipLock&) = delete;
  MembershipLock& operator=(const MembershipLock&) = delete;

 private:
  CCollectorList* m_all;
  CCollectorList& m_list;
  bool m_listHad = false;
};
}  // namespace

void CCollectorTable::Add(int hookId, CCollector* collector) {
  CCollectorList* list = GetList(hookId);
  if (!list) {
    hvstatg_detail::moduleLog().LogMsg(20095, 2);
    return;
  }
  MembershipLock hold(*list);
  list->AddFront(collector);
}

void CCollectorTable::Remove(int hookId, CCollector* collector) {
  CCollectorList* list = GetList(hookId);
  if (!list) {
    hvstatg_detail::moduleLog().LogMsg(20095, 2);
    return;
  }
  MembershipLock hold(*list);
  list->Remove(collector);
}

void CCollectorTable::ProcessSpoolEntry(int hookId, CSpoolRec* record) {
  Batch one(this);
  one.ProcessSpoolEntry(hookId, record);
}

void CCollectorTable::Batch::ProcessSpoolEntry(int hookId, CSpoolRec* record) {
  HV_GUARD_BEGIN
  if (!m_table) return;
  CCollectorList* list = m_table->GetList(hookId);
  if (!list) {
    hvstatg_detail::moduleLog().LogMsg(20095, 2);
    return;
  }
  if (m_records == kMaxRecords)
    letGo();
  else if (m_records > 0)
    yieldToWaiters();
  CCollectorList* all = Controls.GetCollList();
  if (all && !m_all && hvstatg_detail::lockOrRetry(*all)) m_all = all;
  ++m_records;
  if (!m_all) {
    // Only the table list's own mutex, as every thread that cannot have the collector list's does.
    const bool had = list->Lock() == 0;
    struct Release {
      CCollectorList* list;
      ~Release() {
        if (list) list->Unlock();
      }
    } release{had ? list : nullptr};
    list->Dispatch(record, nullptr);
    return;
  }
  if (!record) {
    list->Dispatch(record, nullptr);
    return;
  }
  // The values are numbered under the collector list's lock alone.
  const hvstatg_detail::RecordValues values(*record);
  list->Dispatch(record, &values);
  HV_GUARD_END
}

void CCollectorTable::Batch::letGo() {
  if (m_all) m_all->Unlock();
  m_all = nullptr;
  m_records = 0;
}

void CCollectorTable::Batch::yieldToWaiters() {
  if (!m_all) return;
  // Ended before waiting: a wait counted here has not ended yet, so its end moves the figure read.
  const std::uint32_t ended = m_all->WaitsEnded();
  if (m_all->Waiting() == 0) return;
  const CCollectorList* waited = m_all;
  letGo();
  const std::uint64_t until = os::clock::steadyMicros() + kHandOverMicros;
  while (waited->WaitsEnded() == ended && os::clock::steadyMicros() < until) std::this_thread::yield();
}

namespace hvstatg_detail {
bool lockOrRetry(CCollectorList& list) {
  return list.Lock() == 0 || list.Lock() == 0;
}
}  // namespace hvstatg_detail
