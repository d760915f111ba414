// The handle caches of the extension, local to the process: what the hooks learnt of note handles (the
// note's database, class and view title), database handles (path, server, user), threads (the user they
// last opened a database for) and the begin times of calls in progress. None takes a lock on a hooked
// call: the note and database caches are maps read and changed without one (hvapimnmap.h), and the thread
// cache and the begin times, whose keys name the calling thread, are that thread's own. The caches are
// bounded: at the limit, entries older than the age limit go first, then the oldest (the begin times and
// the thread cache per thread).
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "hvAPICtr/CSpoolRecWriter.h"
#include "hvapimnmap.h"

class CNhvCache {
 public:
  static constexpr std::size_t kDefaultLimit = 16384;
  static constexpr std::uint64_t kDefaultAgeMs = 10 * 60 * 1000;
  // Bounds of the copies, as the hooks write them.
  static constexpr std::size_t kGroupChars = 1011, kTitleChars = 999, kNameChars = 256, kTimeChars = 80;

  struct NoteEntry {
    std::uint32_t db = 0;
    std::uint16_t noteClass = 0;
    std::string group, title;
  };
  struct DbEntry {
    std::string user, server, path;
    std::string group;  // the four fields of the database group as records write them
  };
  // The calling thread's buffers for the record its hook builds and what the hook copies on the way; they
  // keep their capacity from hook to hook. busy while a hook of the thread uses them.
  struct Buffers {
    std::string text, time, group, title, dbGroup, path, server, user, arg, callPath, callServer;
    // The header's module and thread fields, as made for the thread and module version they name.
    std::string headerTail;
    std::uint32_t tailThread = 0, tailVersion = 0;
    bool tailMade = false;
    bool busy = false;
  };

  CNhvCache();
  ~CNhvCache();
  CNhvCache(const CNhvCache&) = delete;
  CNhvCache& operator=(const CNhvCache&) = delete;

  // Empties the four caches (while no hook runs); 1.
  int CacheInit();
  // Key part of the begin times: the module of the process.
  void SetModule(std::string_view module) { m_module = module; }
  // Entries per cache before pruning, and the age from which an entry is pruned first.
  void SetLimits(std::size_t entries, std::uint64_t ageMs);

  // The time entries are filed at (wall clock milliseconds); the adds take the caller's when it read it.
  static std::uint64_t NowMs();

  // 1 done, 0 key absent.
  int NoteCacheAdd(std::uint32_t note, std::uint32_t db, std::uint16_t noteClass, std::string_view dbGroup,
                   std::string_view title, std::uint64_t nowMs = 0);
  // Any output may be null; with remove the entry goes.
  int NoteCacheLookup(std::uint32_t note, int remove, std::uint32_t* db, std::uint16_t* noteClass,
                      std::string* dbGroup, std::string* title);
  // Hands the note's entry to use (which only copies out of it), and with remove takes it out; 1, or 0.
  template <class Use>
  int NoteCacheWith(std::uint32_t note, bool remove, Use&& use) {
    bool found = remove ? m_notes.erase(note, use) : m_notes.with(note, use);
    if (found && remove && m_notes.size() == 0) m_notesHeld.store(false, std::memory_order_relaxed);
    return found ? 1 : 0;
  }
  int DbCacheAdd(std::uint32_t db, std::string_view path, std::string_view user, std::string_view server,
                 std::uint64_t nowMs = 0);
  int DbCacheLookup(std::uint32_t db, std::string* path, std::string* user, std::string* server);
  // Hands path, user and server of the database to use (which only copies them); 1, or 0.
  template <class Use>
  int DbCacheWith(std::uint32_t db, Use&& use) {
    return m_dbs.with(db, [&](const DbEntry& e) { use(e.path, e.user, e.server); }) ? 1 : 0;
  }
  // Hands the database's group, as a record writes it, to use (which only copies it); 1, or 0.
  template <class Use>
  int DbCacheGroup(std::uint32_t db, Use&& use) {
    return m_dbs.with(db, [&](const DbEntry& e) { use(e.group); }) ? 1 : 0;
  }
  // The handle was closed: whatever it named is forgotten, so that a reused handle is asked again.
  int DbCacheDrop(std::uint32_t db);
  int ThreadCacheAdd(std::string_view user);
  int ThreadCacheLookup(std::string* user);
  int BeforeTimeAdd(std::string_view call, std::int32_t handle, std::string_view time,
                    std::uint64_t nowMs = 0);
  // Copies the time out and removes the entry: each begin time serves one after-call record.
  int BeforeTimeTake(std::string_view call, std::int32_t handle, std::string* time);
  // Empties every cache (the caller has deregistered every hook).
  void CacheClose();

  Buffers& ThreadBuffers();

  // Entries held now, for the tests (while no hook runs): 0 note, 1 database, 2 thread, 3 begin times.
  std::size_t Count(int cache);
  // Set while a database cache entry may exist: lets a close skip the map when there is nothing to drop.
  bool MayHoldDatabases() const { return m_dbsHeld.load(std::memory_order_relaxed); }
  bool MayHoldNotes() const { return m_notesHeld.load(std::memory_order_relaxed); }

 private:
  struct ThreadState;
  // The calling thread's own part: found through a per-thread memo of the cache last used, so that the
  // registry's lock is taken only on a thread's first use of a cache.
  ThreadState& mine();
  ThreadState& mineSlow();
  void clearAll();

  hvapimn::HandleMap<NoteEntry> m_notes;
  hvapimn::HandleMap<DbEntry> m_dbs;
  std::mutex m_registryMutex;
  std::map<std::uint32_t, std::unique_ptr<ThreadState>> m_threads;  // by the platform's thread id
  std::uint64_t m_id = 0;  // unique among caches; a new one after every emptying
  std::atomic<bool> m_dbsHeld{false};
  std::atomic<bool> m_notesHeld{false};
  std::string m_module;
  std::size_t m_limit = kDefaultLimit;
  std::uint64_t m_ageMs = kDefaultAgeMs;
};
