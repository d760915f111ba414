// The handle caches of the extension, local to the process: what the hooks learnt of note handles (the
// note's database, class and view title), database handles (path, server, user), threads (the user they
// last opened a database for) and the begin times of calls in progress. Each cache has its own lock, held
// for one map access and its copies only, waited for at most 2000 ms. The caches are bounded: at the limit,
// entries older than the age limit go first, then the oldest.
#pragma once
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

class CNhvCache {
 public:
  static constexpr std::size_t kDefaultLimit = 16384;
  static constexpr std::uint64_t kDefaultAgeMs = 10 * 60 * 1000;
  // Bounds of the copies, as the hooks write them.
  static constexpr std::size_t kGroupChars = 1011, kTitleChars = 999, kNameChars = 256, kTimeChars = 80;

  CNhvCache() = default;
  CNhvCache(const CNhvCache&) = delete;
  CNhvCache& operator=(const CNhvCache&) = delete;

  // Empties the four caches; 1.
  int CacheInit();
  // Key part of the begin times: the module of the process.
  void SetModule(std::string_view module) { m_module = module; }
  // Entries per cache before pruning, and the age from which an entry is pruned first.
  void SetLimits(std::size_t entries, std::uint64_t ageMs);

  // 1 done, 0 lock not had in time or key absent.
  int NoteCacheAdd(std::uint32_t note, std::uint32_t db, std::uint16_t noteClass, std::string_view dbGroup,
                   std::string_view title);
  // Any output may be null; with remove the entry goes.
  int NoteCacheLookup(std::uint32_t note, int remove, std::uint32_t* db, std::uint16_t* noteClass,
                      std::string* dbGroup, std::string* title);
  int DbCacheAdd(std::uint32_t db, std::string_view path, std::string_view user, std::string_view server);
  int DbCacheLookup(std::uint32_t db, std::string* path, std::string* user, std::string* server);
  // Hands path, user and server of the database to use (under the lock, so use only copies them); 1, or 0.
  template <class Use>
  int DbCacheWith(std::uint32_t db, Use&& use) {
    return found(m_dbLock, "DbLock", m_dbs, db,
                 [&](auto it) { use(it->second.path, it->second.user, it->second.server); });
  }
  // The handle was closed: whatever it named is forgotten, so that a reused handle is asked again.
  int DbCacheDrop(std::uint32_t db);
  int ThreadCacheAdd(std::string_view user);
  int ThreadCacheLookup(std::string* user);
  int BeforeTimeAdd(std::string_view call, std::int32_t handle, std::string_view time);
  // Copies the time out and removes the entry: each begin time serves one after-call record.
  int BeforeTimeTake(std::string_view call, std::int32_t handle, std::string* time);
  // Empties every cache (the caller has deregistered every hook).
  void CacheClose();

  // Entries held now, for the tests: 0 note, 1 database, 2 thread, 3 begin times.
  std::size_t Count(int cache);
  // Set while a database cache entry may exist: lets a close skip the lock when there is nothing to drop.
  bool MayHoldDatabases() const { return m_dbsHeld.load(std::memory_order_relaxed); }
  bool MayHoldNotes() const { return m_notesHeld.load(std::memory_order_relaxed); }

 private:
  struct NoteEntry {
    std::uint32_t db = 0;
    std::uint16_t noteClass = 0;
    std::string group, title;
    std::uint64_t at = 0;
  };
  struct DbEntry {
    std::string user, server, path;
    std::uint64_t at = 0;
  };
  struct ThreadEntry {
    std::string user;
    std::uint32_t thread = 0;
    std::uint64_t at = 0;
  };
  struct TimeEntry {
    std::string time;
    std::uint64_t at = 0;
  };
  bool lock(std::timed_mutex& m, const char* name, const char* operation);
  void clearAll();
  // Under the cache's lock, hands the key's entry to use; 1, or 0 (lock not had, key absent).
  template <class Map, class Key, class Use>
  int found(std::timed_mutex& m, const char* name, Map& map, const Key& key, Use&& use) {
    if (!lock(m, name, "Lookup")) return 0;
    std::lock_guard g(m, std::adopt_lock);
    auto it = map.find(key);
    if (it == map.end()) return 0;
    use(it);
    return 1;
  }
  // Thread, handle, call and module: "thread:handle:call;module", cut to the buffer.
  using KeyBuffer = std::array<char, 640>;
  std::string_view timeKey(std::string_view call, std::int32_t handle, KeyBuffer& buf) const;

  std::timed_mutex m_noteLock, m_dbLock, m_threadLock, m_timeLock;
  std::map<std::uint32_t, NoteEntry> m_notes;
  std::map<std::uint32_t, DbEntry> m_dbs;
  std::map<std::uint32_t, ThreadEntry> m_threads;
  std::map<std::string, TimeEntry, std::less<>> m_times;
  std::atomic<bool> m_dbsHeld{false};
  std::atomic<bool> m_notesHeld{false};
  std::string m_module;
  std::size_t m_limit = kDefaultLimit;
  std::uint64_t m_ageMs = kDefaultAgeMs;
};
