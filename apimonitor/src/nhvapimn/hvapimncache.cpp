// hvapimncache: the four caches of the hooks. No platform call is made under a cache lock except the
// thread-id function; a busy lock makes the operation give up (0) rather than hold the platform call.
#include "nhvapimn/hvapimncache.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "hvnrt/hvLog.h"
#include "hvrt/hvsyncg.h"
#include "hvrt/hvunit.h"
#include "nhvapimn/CNhvHook.h"
#include "nhvapimn/hvapimnbound.h"
#include "os/clock.h"
#include "os/proc.h"

namespace {
constexpr std::uint32_t kLockMs = 2000;
constexpr std::uint32_t kMsgText = 20015;
constexpr std::uint32_t kErrorNoConsole = 0x801;

// Text shorter than the bound is kept whole, and longer text loses its tail: a title of 1200
// characters is stored as its first 999.
std::string bounded(std::string_view text, std::size_t chars) {
  return std::string(text.substr(0, chars));
}
}  // namespace

// Takes none of the four locks, so no hook may be using the caches while it runs. The module name
// and the limits stay as they were set.
void CNhvCache::clearAll() {
  m_times.clear();
  m_notes.clear();
  m_dbs.clear();
  m_threads.clear();
  m_dbsHeld.store(false, std::memory_order_relaxed);
  m_notesHeld.store(false, std::memory_order_relaxed);
}

int CNhvCache::CacheInit() {
  HV_GUARD_BEGIN
  clearAll();
  return 1;
  HV_GUARD_END
}

// A limit of 0 becomes 1, so a cache always has room for the entry being added. Nothing is pruned
// here; the new values are first used by the next add.
void CNhvCache::SetLimits(std::size_t entries, std::uint64_t ageMs) {
  m_limit = std::max<std::size_t>(entries, 1);
  m_ageMs = ageMs;
}

// On true the mutex is left locked, and the caller must adopt it in a guard at once so that every
// return path releases it. The plain try comes first so that a free lock costs no deadline
// computation.
bool CNhvCache::lock(std::timed_mutex& m, const char* name, const char* operation) {
  if (m.try_lock()) return true;
  if (m.try_lock_for(std::chrono::milliseconds(os::clock::scaled(kLockMs)))) return true;
  // A null operation makes the timeout silent; DbCacheAdd uses this.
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

int CNhvCache::NoteCacheAdd(std::uint32_t note, std::uint32_t db, std::uint16_t noteClass,
                            std::string_view dbGroup, std::string_view title) {
  HV_GUARD_BEGIN
  NoteEntry e{db, noteClass, bounded(dbGroup, kGroupChars), bounded(title, kTitleChars),
              os::clock::steadyMs()};
  // The entry, with its string copies and time stamp, is built before this point to keep the time
  // under the lock short.
  if (!lock(m_noteLock, "NoteLock", "Add")) return 0;
  std::lock_guard g(m_noteLock, std::adopt_lock);
  hvapimn::put(m_notes, note, std::move(e), m_limit, m_ageMs);
  // Set while the lock is still held, so it cannot cross with a removal that has just found the
  // map empty and is clearing the flag.
  m_notesHeld.store(true, std::memory_order_relaxed);
  return 1;
  HV_GUARD_END
}

int CNhvCache::NoteCacheLookup(std::uint32_t note, int remove, std::uint32_t* db, std::uint16_t* noteClass,
                               std::string* dbGroup, std::string* title) {
  HV_GUARD_BEGIN
  return found(m_noteLock, "NoteLock", m_notes, note, [&](auto it) {
    if (db) *db = it->second.db;
    if (noteClass) *noteClass = it->second.noteClass;
    if (dbGroup) *dbGroup = it->second.group;
    if (title) *title = it->second.title;
    // The outputs are copied before this point because the erase below invalidates the iterator.
    if (!remove) return;
    m_notes.erase(it);
    if (m_notes.empty()) m_notesHeld.store(false, std::memory_order_relaxed);
  });
  HV_GUARD_END
}

// DbEntry is filled by position as user, server, path, which is not the order of the parameters;
// keep the two in step when changing either.
int CNhvCache::DbCacheAdd(std::uint32_t db, std::string_view path, std::string_view user,
                          std::string_view server) {
  HV_GUARD_BEGIN
  DbEntry e{bounded(user, kNameChars), bounded(server, kNameChars), bounded(path, kNameChars),
            os::clock::steadyMs()};
  if (!lock(m_dbLock, "DbLock", nullptr)) return 0;
  std::lock_guard g(m_dbLock, std::adopt_lock);
  hvapimn::put(m_dbs, db, std::move(e), m_limit, m_ageMs);
  m_dbsHeld.store(true, std::memory_order_relaxed);
  return 1;
  HV_GUARD_END
}

// The age of an entry is not checked here: whatever the map still holds is returned, since the age
// limit is only passed on by the adds.
int CNhvCache::DbCacheLookup(std::uint32_t db, std::string* path, std::string* user, std::string* server) {
  HV_GUARD_BEGIN
  return found(m_dbLock, "DbLock", m_dbs, db, [&](auto it) {
    if (path) *path = it->second.path;
    if (user) *user = it->second.user;
    if (server) *server = it->second.server;
  });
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

// The entry is keyed by the calling thread, so only a ThreadCacheLookup made on that same thread
// finds it.
int CNhvCache::ThreadCacheAdd(std::string_view user) {
  HV_GUARD_BEGIN
  const std::uint32_t thread = hvapimnThreadId();
  ThreadEntry e{bounded(user, kNameChars), thread, os::clock::steadyMs()};
  if (!lock(m_threadLock, "ThLock", "Add")) return 0;
  std::lock_guard g(m_threadLock, std::adopt_lock);
  hvapimn::put(m_threads, thread, std::move(e), m_limit, m_ageMs);
  return 1;
  HV_GUARD_END
}

int CNhvCache::ThreadCacheLookup(std::string* user) {
  HV_GUARD_BEGIN
  const std::uint32_t thread = hvapimnThreadId();
  return found(m_threadLock, "ThLock", m_threads, thread, [&](auto it) {
    if (user) *user = it->second.user;
  });
  HV_GUARD_END
}

// Thread 7, handle 12, call Open and module srv give "7:12:Open;srv". The result points into buf,
// which must outlive it.
std::string_view CNhvCache::timeKey(std::string_view call, std::int32_t handle, KeyBuffer& buf) const {
  char* at = buf.data();
  char* const end = buf.data() + buf.size();
  at = std::to_chars(at, end, hvapimnThreadId()).ptr;
  *at++ = ':';
  at = std::to_chars(at, end, handle).ptr;
  *at++ = ':';
  for (std::string_view part : {call, std::string_view(";"), std::string_view(m_module)}) {
    // With a 32-bit thread id, the two numbers and their colons take at most 10 + 1 + 11 + 1 = 23
    // of the 640 characters, leaving at least 617. Once those are used up n is 0, so a very long
    // call name pushes out the module.
    const std::size_t n = std::min<std::size_t>(part.size(), static_cast<std::size_t>(end - at));
    std::memcpy(at, part.data(), n);
    at += n;
  }
  return std::string_view(buf.data(), static_cast<std::size_t>(at - buf.data()));
}

int CNhvCache::BeforeTimeAdd(std::string_view call, std::int32_t handle, std::string_view time) {
  HV_GUARD_BEGIN
  KeyBuffer buf;
  // The map must own its key, hence the string; BeforeTimeTake searches with the bare view, which
  // the map's transparent comparison allows.
  std::string key(timeKey(call, handle, buf));
  TimeEntry e{bounded(time, kTimeChars), os::clock::steadyMs()};
  if (!lock(m_timeLock, "BTLock", "Add")) return 0;
  std::lock_guard g(m_timeLock, std::adopt_lock);
  hvapimn::put(m_times, std::move(key), std::move(e), m_limit, m_ageMs);
  return 1;
  HV_GUARD_END
}

// Finds the time only on the thread that added it, with the same call, handle and module, since
// all four form the key.
int CNhvCache::BeforeTimeTake(std::string_view call, std::int32_t handle, std::string* time) {
  HV_GUARD_BEGIN
  KeyBuffer buf;
  const std::string_view key = timeKey(call, handle, buf);
  return found(m_timeLock, "BTLock", m_times, key, [&](auto it) {
    // Moving is fine as the entry is erased next, which happens even when time is null.
    if (time) *time = std::move(it->second.time);
    m_times.erase(it);
  });
  HV_GUARD_END
}

void CNhvCache::CacheClose() {
  HV_GUARD_BEGIN
  if (HVCLog* log = hvapimnLog()) log->LogMsg(28003, 4);
  clearAll();
  HV_GUARD_END
}

// Waits for the lock without a time limit, unlike the hooks' calls. Any number other than 0, 1 or
// 2 counts the begin times.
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
