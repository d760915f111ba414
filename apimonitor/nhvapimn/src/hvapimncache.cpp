// hvapimncache: the four caches of the hooks. The note and database caches are shared maps without a lock;
// the begin times and the thread cache live in a part of the cache that belongs to the calling thread (their
// keys name the thread anyway), found through a per-thread memo, so a hooked call touches no shared state
// for them.
#include "hvapimncache.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "CNhvHook.h"
#include "hvnrt/hvLog.h"
#include "hvrt/hvunit.h"
#include "os/clock.h"

namespace {
std::atomic<std::uint64_t> gNextCache{1};

std::string_view bounded(std::string_view text, std::size_t chars) {
  return text.substr(0, chars);
}

// The length of a copy, hidden from the optimizer: knowing the bound of a short copy, GCC expands it in
// place as a string instruction whose start-up costs more than the copy a hook makes.
std::size_t opaque(std::size_t length) {
  asm("" : "+r"(length));
  return length;
}
void assignBounded(std::string& out, std::string_view text, std::size_t chars) {
  out.assign(text.data(), opaque(std::min(text.size(), chars)));
}

// The cache this thread used last and its part of it.
struct Memo {
  std::uint64_t cache = 0;
  void* state = nullptr;
};
thread_local Memo tMemo;
}  // namespace

struct CNhvCache::ThreadState {
  struct Time {
    std::string call;
    std::int32_t handle = 0;
    std::uint64_t at = 0;
    std::size_t length = 0;
    char time[kTimeChars];
  };
  std::vector<Time> times;  // [0, used) are entries; the rest keep their strings for the next ones
  std::size_t used = 0;
  std::string user;
  bool hasUser = false;
  Buffers buffers;

  Time* find(std::string_view call, std::int32_t handle) {
    // A call's begin time is taken soon after it is filed: look at the newest first.
    for (std::size_t i = used; i-- > 0;)
      if (times[i].handle == handle && times[i].call == call) return &times[i];
    return nullptr;
  }
  void remove(Time* t) {
    Time& last = times[--used];
    if (t != &last) std::swap(*t, last);
  }
  // At the limit: the entries older than the age limit, and when too few of them are, the oldest, down to
  // seven eighths of the limit.
  void prune(std::size_t limit, std::uint64_t ageMs, std::uint64_t now) {
    for (std::size_t i = used; i-- > 0;)
      if (hvapimn::older(now, times[i].at, ageMs)) remove(&times[i]);
    const std::size_t keep = limit - std::max<std::size_t>(1, limit / 8);
    if (used <= keep) return;
    std::sort(times.begin(), times.begin() + static_cast<std::ptrdiff_t>(used),
              [](const Time& a, const Time& b) { return a.at > b.at; });
    used = keep;
  }
};

CNhvCache::CNhvCache() : m_id(gNextCache.fetch_add(1)) {}
CNhvCache::~CNhvCache() = default;

CNhvCache::ThreadState& CNhvCache::mine() {
  if (tMemo.cache == m_id) return *static_cast<ThreadState*>(tMemo.state);
  return mineSlow();
}

CNhvCache::ThreadState& CNhvCache::mineSlow() {
  std::lock_guard g(m_registryMutex);
  auto& slot = m_threads[hvapimnThreadId()];
  if (!slot) slot = std::make_unique<ThreadState>();
  tMemo = Memo{m_id, slot.get()};
  return *slot;
}

CNhvCache::Buffers& CNhvCache::ThreadBuffers() {
  return mine().buffers;
}

void CNhvCache::clearAll() {
  m_notes.clear();
  m_dbs.clear();
  {
    std::lock_guard g(m_registryMutex);
    m_threads.clear();
    m_id = gNextCache.fetch_add(1);  // every thread's memo of the old parts is stale now
  }
  m_dbsHeld.store(false, std::memory_order_relaxed);
  m_notesHeld.store(false, std::memory_order_relaxed);
}

int CNhvCache::CacheInit() {
  HV_GUARD_BEGIN
  clearAll();
  return 1;
  HV_GUARD_END
}

void CNhvCache::SetLimits(std::size_t entries, std::uint64_t ageMs) {
  m_limit = std::max<std::size_t>(entries, 1);
  m_ageMs = ageMs;
}

std::uint64_t CNhvCache::NowMs() {
  const os::clock::WallTime t = os::clock::now();
  return static_cast<std::uint64_t>(t.seconds) * 1000 + static_cast<std::uint64_t>(t.millis);
}

int CNhvCache::NoteCacheAdd(std::uint32_t note, std::uint32_t db, std::uint16_t noteClass,
                            std::string_view dbGroup, std::string_view title, std::uint64_t nowMs) {
  HV_GUARD_BEGIN
  m_notes.put(
      note, nowMs ? nowMs : NowMs(),
      [&](NoteEntry& e) {
        e.db = db;
        e.noteClass = noteClass;
        assignBounded(e.group, dbGroup, kGroupChars);
        assignBounded(e.title, title, kTitleChars);
      },
      m_limit, m_ageMs);
  m_notesHeld.store(true, std::memory_order_relaxed);
  return 1;
  HV_GUARD_END
}

int CNhvCache::NoteCacheLookup(std::uint32_t note, int remove, std::uint32_t* db, std::uint16_t* noteClass,
                               std::string* dbGroup, std::string* title) {
  HV_GUARD_BEGIN
  return NoteCacheWith(note, remove != 0, [&](const NoteEntry& e) {
    if (db) *db = e.db;
    if (noteClass) *noteClass = e.noteClass;
    if (dbGroup) *dbGroup = e.group;
    if (title) *title = e.title;
  });
  HV_GUARD_END
}

int CNhvCache::DbCacheAdd(std::uint32_t db, std::string_view path, std::string_view user,
                          std::string_view server, std::uint64_t nowMs) {
  HV_GUARD_BEGIN
  m_dbs.put(
      db, nowMs ? nowMs : NowMs(),
      [&](DbEntry& e) {
        e.user.assign(bounded(user, kNameChars));
        e.server.assign(bounded(server, kNameChars));
        e.path.assign(bounded(path, kNameChars));
        CSpoolRecWriter(e.group).Db(static_cast<std::int32_t>(db), e.path, e.server, e.user);
      },
      m_limit, m_ageMs);
  m_dbsHeld.store(true, std::memory_order_relaxed);
  return 1;
  HV_GUARD_END
}

int CNhvCache::DbCacheLookup(std::uint32_t db, std::string* path, std::string* user, std::string* server) {
  HV_GUARD_BEGIN
  return DbCacheWith(db, [&](const std::string& p, const std::string& u, const std::string& s) {
    if (path) *path = p;
    if (user) *user = u;
    if (server) *server = s;
  });
  HV_GUARD_END
}

int CNhvCache::DbCacheDrop(std::uint32_t db) {
  HV_GUARD_BEGIN
  const int found = m_dbs.erase(db) ? 1 : 0;
  if (m_dbs.size() == 0) m_dbsHeld.store(false, std::memory_order_relaxed);
  return found;
  HV_GUARD_END
}

int CNhvCache::ThreadCacheAdd(std::string_view user) {
  HV_GUARD_BEGIN
  ThreadState& t = mine();
  t.user.assign(bounded(user, kNameChars));
  t.hasUser = true;
  return 1;
  HV_GUARD_END
}

int CNhvCache::ThreadCacheLookup(std::string* user) {
  HV_GUARD_BEGIN
  ThreadState& t = mine();
  if (!t.hasUser) return 0;
  if (user) *user = t.user;
  return 1;
  HV_GUARD_END
}

int CNhvCache::BeforeTimeAdd(std::string_view call, std::int32_t handle, std::string_view time,
                             std::uint64_t nowMs) {
  HV_GUARD_BEGIN
  ThreadState& t = mine();
  const std::uint64_t now = nowMs ? nowMs : NowMs();
  ThreadState::Time* e = t.find(call, handle);
  if (!e) {
    if (t.used >= m_limit) t.prune(m_limit, m_ageMs, now);
    if (t.used == t.times.size()) t.times.emplace_back();
    e = &t.times[t.used++];
    e->call.assign(call);
    e->handle = handle;
  }
  e->at = now;
  e->length = std::min(time.size(), kTimeChars);
  std::memcpy(e->time, time.data(), opaque(e->length));
  return 1;
  HV_GUARD_END
}

int CNhvCache::BeforeTimeTake(std::string_view call, std::int32_t handle, std::string* time) {
  HV_GUARD_BEGIN
  ThreadState& t = mine();
  ThreadState::Time* e = t.find(call, handle);
  if (!e) return 0;
  if (time) time->assign(e->time, e->length);
  t.remove(e);
  return 1;
  HV_GUARD_END
}

void CNhvCache::CacheClose() {
  HV_GUARD_BEGIN
  if (HVCLog* log = hvapimnLog()) log->LogMsg(28003, 4);
  clearAll();
  HV_GUARD_END
}

std::size_t CNhvCache::Count(int cache) {
  switch (cache) {
    case 0:
      return m_notes.size();
    case 1:
      return m_dbs.size();
    default: {
      std::lock_guard g(m_registryMutex);
      std::size_t n = 0;
      for (const auto& [id, t] : m_threads) n += cache == 2 ? (t->hasUser ? 1 : 0) : t->used;
      return n;
    }
  }
}
