// hvapimncache: the four caches of the hooks. No platform call is made under a cache lock except the
// thread-id function; a busy lock makes the operation give up (0) rather than hold the platform call.
#include "nhvapimn/hvapimncache.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "hvnrt/hvLog.h"
#include "hvrt/hvsyncg.h"
#include "hvrt/hvunit.h"
#include "nhvapimn/CNhvHook.h"
#include "os/clock.h"
#include "os/proc.h"

namespace {
constexpr std::uint32_t kLockMs = 2000;
constexpr std::uint32_t kMsgText = 20015;
constexpr std::uint32_t kErrorNoConsole = 0x801;

std::string bounded(std::string_view text, std::size_t chars) {
  return std::string(text.substr(0, chars));
}
}  // namespace

int CNhvCache::CacheInit() {
  HV_GUARD_BEGIN
  m_times.clear();
  m_notes.clear();
  m_dbs.clear();
  m_threads.clear();
  m_dbsHeld.store(false, std::memory_order_relaxed);
  m_notesHeld.store(false, std::memory_order_relaxed);
  return 1;
  HV_GUARD_END
}

void CNhvCache::SetLimits(std::size_t entries, std::uint64_t ageMs) {
  m_limit = std::max<std::size_t>(entries, 1);
  m_ageMs = ageMs;
}

bool CNhvCache::lock(std::timed_mutex& m, const char* name, const char* operation) {
  if (m.try_lock()) return true;
  if (m.try_lock_for(std::chrono::milliseconds(os::clock::scaled(kLockMs)))) return true;
  if (operation) {
    if (HVCLog* log = hvapimnLog()) {
      char text[128];
      std::snprintf(text, sizeof text, "Can't get %s Mutex in %s for %lu:%lu", name, operation,
                    static_cast<unsigned long>(os::proc::currentPid()),
                    static_cast<unsigned long>(hvGetThreadID()));
      log->LogMsg(kMsgText, kErrorNoConsole, text);
    }
  }
  return false;
}

// Entries whose other half never came would stay for ever: at the limit the old ones go, and when too few
// of them are old, the oldest, down to seven eighths of the limit, so that pruning is not paid on every add.
template <class Map>
void CNhvCache::prune(Map& map) {
  if (map.size() < m_limit) return;
  const std::uint64_t now = os::clock::steadyMs();
  for (auto it = map.begin(); it != map.end();)
    it = now - it->second.at > m_ageMs ? map.erase(it) : std::next(it);
  const std::size_t keep = m_limit - std::max<std::size_t>(1, m_limit / 8);
  if (map.size() <= keep) return;
  std::vector<std::uint64_t> ages;
  ages.reserve(map.size());
  for (const auto& e : map) ages.push_back(e.second.at);
  std::size_t drop = map.size() - keep;
  std::nth_element(ages.begin(), ages.begin() + static_cast<std::ptrdiff_t>(drop - 1), ages.end());
  const std::uint64_t cut = ages[drop - 1];
  for (auto it = map.begin(); it != map.end() && drop > 0;) {
    if (it->second.at <= cut) {
      it = map.erase(it);
      --drop;
    } else {
      ++it;
    }
  }
}

int CNhvCache::NoteCacheAdd(std::uint32_t note, std::uint32_t db, std::uint16_t noteClass,
                            std::string_view dbGroup, std::string_view title) {
  HV_GUARD_BEGIN
  NoteEntry e{db, noteClass, bounded(dbGroup, kGroupChars), bounded(title, kTitleChars),
              os::clock::steadyMs()};
  if (!lock(m_noteLock, "NoteLock", "Add")) return 0;
  std::lock_guard g(m_noteLock, std::adopt_lock);
  auto it = m_notes.find(note);
  if (it == m_notes.end()) {
    prune(m_notes);
    m_notes.emplace(note, std::move(e));
  } else {
    it->second = std::move(e);
  }
  m_notesHeld.store(true, std::memory_order_relaxed);
  return 1;
  HV_GUARD_END
}

int CNhvCache::NoteCacheLookup(std::uint32_t note, int remove, std::uint32_t* db, std::uint16_t* noteClass,
                               std::string* dbGroup, std::string* title) {
  HV_GUARD_BEGIN
  if (!lock(m_noteLock, "NoteLock", "Lookup")) return 0;
  std::lock_guard g(m_noteLock, std::adopt_lock);
  auto it = m_notes.find(note);
  if (it == m_notes.end()) return 0;
  if (db) *db = it->second.db;
  if (noteClass) *noteClass = it->second.noteClass;
  if (dbGroup) *dbGroup = it->second.group;
  if (title) *title = it->second.title;
  if (remove) {
    m_notes.erase(it);
    if (m_notes.empty()) m_notesHeld.store(false, std::memory_order_relaxed);
  }
  return 1;
  HV_GUARD_END
}

int CNhvCache::DbCacheAdd(std::uint32_t db, std::string_view path, std::string_view user,
                          std::string_view server) {
  HV_GUARD_BEGIN
  DbEntry e{bounded(user, kNameChars), bounded(server, kNameChars), bounded(path, kNameChars),
            os::clock::steadyMs()};
  if (!lock(m_dbLock, "DbLock", nullptr)) return 0;
  std::lock_guard g(m_dbLock, std::adopt_lock);
  auto it = m_dbs.find(db);
  if (it == m_dbs.end()) {
    prune(m_dbs);
    m_dbs.emplace(db, std::move(e));
  } else {
    it->second = std::move(e);
  }
  m_dbsHeld.store(true, std::memory_order_relaxed);
  return 1;
  HV_GUARD_END
}

int CNhvCache::DbCacheLookup(std::uint32_t db, std::string* path, std::string* user, std::string* server) {
  HV_GUARD_BEGIN
  if (!lock(m_dbLock, "DbLock", "Lookup")) return 0;
  std::lock_guard g(m_dbLock, std::adopt_lock);
  auto it = m_dbs.find(db);
  if (it == m_dbs.end()) return 0;
  if (path) *path = it->second.path;
  if (user) *user = it->second.user;
  if (server) *server = it->second.server;
  return 1;
  HV_GUARD_END
}

int CNhvCache::DbCacheDrop(std::uint32_t db) {
  HV_GUARD_BEGIN
  if (!lock(m_dbLock, "DbLock", "Lookup")) return 0;
  std::lock_guard g(m_dbLock, std::adopt_lock);
  int found = m_dbs.erase(db) ? 1 : 0;
  if (m_dbs.empty()) m_dbsHeld.store(false, std::memory_order_relaxed);
  return found;
  HV_GUARD_END
}

int CNhvCache::ThreadCacheAdd(std::string_view user) {
  HV_GUARD_BEGIN
  const std::uint32_t thread = hvapimnThreadId();
  ThreadEntry e{bounded(user, kNameChars), thread, os::clock::steadyMs()};
  if (!lock(m_threadLock, "ThLock", "Add")) return 0;
  std::lock_guard g(m_threadLock, std::adopt_lock);
  auto it = m_threads.find(thread);
  if (it == m_threads.end()) {
    prune(m_threads);
    m_threads.emplace(thread, std::move(e));
  } else {
    it->second = std::move(e);
  }
  return 1;
  HV_GUARD_END
}

int CNhvCache::ThreadCacheLookup(std::string* user) {
  HV_GUARD_BEGIN
  const std::uint32_t thread = hvapimnThreadId();
  if (!lock(m_threadLock, "ThLock", "Lookup")) return 0;
  std::lock_guard g(m_threadLock, std::adopt_lock);
  auto it = m_threads.find(thread);
  if (it == m_threads.end()) return 0;
  if (user) *user = it->second.user;
  return 1;
  HV_GUARD_END
}

std::string CNhvCache::timeKey(std::string_view call, std::int32_t handle) const {
  std::string key = std::to_string(hvapimnThreadId());
  key += ':';
  key += std::to_string(handle);
  key += ':';
  key += call;
  key += ';';
  key += m_module;
  return key;
}

int CNhvCache::BeforeTimeAdd(std::string_view call, std::int32_t handle, std::string_view time) {
  HV_GUARD_BEGIN
  std::string key = timeKey(call, handle);
  TimeEntry e{bounded(time, kTimeChars), os::clock::steadyMs()};
  if (!lock(m_timeLock, "BTLock", "Add")) return 0;
  std::lock_guard g(m_timeLock, std::adopt_lock);
  auto it = m_times.find(key);
  if (it == m_times.end()) {
    prune(m_times);
    m_times.emplace(std::move(key), std::move(e));
  } else {
    it->second = std::move(e);
  }
  return 1;
  HV_GUARD_END
}

int CNhvCache::BeforeTimeTake(std::string_view call, std::int32_t handle, std::string* time) {
  HV_GUARD_BEGIN
  std::string key = timeKey(call, handle);
  if (!lock(m_timeLock, "BTLock", "Lookup")) return 0;
  std::lock_guard g(m_timeLock, std::adopt_lock);
  auto it = m_times.find(key);
  if (it == m_times.end()) return 0;
  if (time) *time = std::move(it->second.time);
  m_times.erase(it);
  return 1;
  HV_GUARD_END
}

void CNhvCache::CacheClose() {
  HV_GUARD_BEGIN
  if (HVCLog* log = hvapimnLog()) log->LogMsg(28003, 4);
  m_times.clear();
  m_notes.clear();
  m_dbs.clear();
  m_threads.clear();
  m_dbsHeld.store(false, std::memory_order_relaxed);
  m_notesHeld.store(false, std::memory_order_relaxed);
  HV_GUARD_END
}

std::size_t CNhvCache::Count(int cache) {
  switch (cache) {
    case 0: {
      std::lock_guard g(m_noteLock);
      return m_notes.size();
    }
    case 1: {
      std::lock_guard g(m_dbLock);
      return m_dbs.size();
    }
    case 2: {
      std::lock_guard g(m_threadLock);
      return m_threads.size();
    }
    default: {
      std::lock_guard g(m_timeLock);
      return m_times.size();
    }
  }
}
