// The collector lists with their cycles, and the hook-id table that routes API records.
#include "hvstatg/collectorlist.h"

#include <hvnrt/hvLog.h>
#include <hvrt/hvgen.h>
#include <hvrt/hvunit.h>
#include <quillo/qnet.h>

#include <optional>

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
}  // namespace

namespace hvstatg_detail {
void setWalkSeams(const WalkSeams& seams) {
  g_seams = seams;
}
}  // namespace hvstatg_detail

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
  m_collectors.clear();
  m_mutex.close();
}

void CCollectorList::AddFront(CCollector* collector) {
  m_collectors.push_front(collector);
  Reset();
}

void CCollectorList::AddBack(CCollector* collector) {
  m_collectors.push_back(collector);
  Reset();
}

void CCollectorList::Remove(CCollector* collector) {
  for (auto it = m_collectors.begin(); it != m_collectors.end(); ++it)
    if (*it == collector) {
      // A cursor on the erased element would dangle: it moves on with the walk.
      if (m_cursor == it) ++m_cursor;
      m_collectors.erase(it);
      return;
    }
}

void CCollectorList::RemoveAll() {
  m_collectors.clear();
  Reset();
}

void CCollectorList::Append(const CCollectorList& other) {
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
  if (all) all->Lock();
  struct Release {
    CCollectorList* all;
    ~Release() {
      if (all) all->Unlock();
    }
  } release{all};
  CCollectorListLock hold(*list);
  std::optional<hvstatg_detail::RecordValues> values;
  if (record) values.emplace(*record);
  list->Reset();
  while (CCollector* c = list->GetNext())
    if (c->IsInterested(record)) c->ProcessSpoolEntry(record);
  HV_GUARD_END
}
