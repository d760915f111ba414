// The collector lists with their cycles, and the hook-id table that routes API records.
#include "hvstatg/collectorlist.h"

#include <hvAPICtr/CSpoolRec.h>
#include <hvnrt/hvLog.h>
#include <hvrt/hvgen.h>
#include <hvrt/hvunit.h>
#include <quillo/qnet.h>

#include <algorithm>
#include <atomic>
#include <vector>

#include "hvstatg/collector.h"
#include "hvstatg/hvStatsApp.h"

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

int Gcd(int a, int b) {
  while (b != 0) {
    const int r = a % b;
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
  switch (m_mutex.wait(ms)) {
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

int CCollectorList::GetIntervalGcd() {
  int g = 0;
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

void CCollectorTable::Add(int hookId, CCollector* collector) {
  CCollectorList* list = GetList(hookId);
  if (!list) {
    hvstatg_detail::moduleLog().LogMsg(20095, 2);
    return;
  }
  CCollectorListLock hold(*list);
  list->AddFront(collector);
}

void CCollectorTable::Remove(int hookId, CCollector* collector) {
  CCollectorList* list = GetList(hookId);
  if (!list) {
    hvstatg_detail::moduleLog().LogMsg(20095, 2);
    return;
  }
  CCollectorListLock hold(*list);
  list->Remove(collector);
}

void CCollectorTable::ProcessSpoolEntry(int hookId, CSpoolRec* record) {
  HV_GUARD_BEGIN
  CCollectorList* list = GetList(hookId);
  if (!list) {
    hvstatg_detail::moduleLog().LogMsg(20095, 2);
    return;
  }
  CCollectorList* all = Controls.GetCollList();
  // Not had only when the mutex failed, or its owner ended holding it (Lock gives it up then).
  if (all && all->Lock() != 0) all = nullptr;
  struct Release {
    CCollectorList* all;
    ~Release() {
      if (all) all->Unlock();
    }
  } release{all};
  CCollectorListLock hold(*list);
  // The values are numbered under the collector list's lock alone.
  if (!record || !all) {
    list->Dispatch(record, nullptr);
    return;
  }
  const hvstatg_detail::RecordValues values(*record);
  list->Dispatch(record, &values);
  HV_GUARD_END
}
