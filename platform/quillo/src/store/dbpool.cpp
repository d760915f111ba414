// dbpool: idle connections of database files kept for their next handles, and the user activity counted
// until it is written.
#include "store/dbpool.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <tuple>
#include <utility>
#include <vector>

#include "runtime/runtime.h"

namespace quillo::store {

namespace {

struct Kept {
  Connection c;
  int64_t since = 0;  // modified key (hundredths) of the close that kept it
};

// Counts of one file not yet written: per (day, user) the uses, reads, writes.
struct Counts {
  uint64_t uses = 0, reads = 0, writes = 0;
};
struct FileCounts {
  int64_t since = 0;  // when the oldest of them was kept
  std::map<std::pair<int64_t, std::string>, Counts> rows;
};
using FileKey = std::pair<std::string, uint64_t>;

struct Pool {
  std::mutex mu;
  uint32_t generation = 0;  // of the process that keeps what is here
  std::deque<Kept> idle;    // the most recently kept last
  std::map<FileKey, FileCounts> activity;
};

// Moves on in a forked child: what it inherited is its parent's, which it neither uses nor closes nor writes.
std::atomic<uint32_t> gGeneration{0};

Pool& pool() {
  static auto* p = [] {
    auto* made = new Pool;  // lives as long as the process: handles may close while it exits
    ::pthread_atfork([] { pool().mu.lock(); }, [] { pool().mu.unlock(); },
                     [] {
                       gGeneration.fetch_add(1, std::memory_order_relaxed);
                       pool().mu.unlock();
                     });
    rt::atLastStop(closeKeptConnections);
    return made;
  }();
  return *p;
}

// The connections that read files' data versions, by path.
struct Watch {
  sqlite3* conn = nullptr;
  sqlite3_stmt* version = nullptr;
  uint64_t fileId = 0, stamp = 0, serial = 0;
};
struct Watches {
  std::mutex mu;
  uint32_t generation = 0;
  uint64_t lastSerial = 0;
  std::map<std::string, Watch> byPath;
};
constexpr size_t kMostWatches = 64;

Watches& watches() {
  static auto* w = new Watches;  // as the pool
  return *w;
}

void closeWatch(Watch& w) {
  sqlite3_finalize(w.version);
  sqlite3_close_v2(w.conn);
  w = Watch{};
}

// Closes the watches of `path` (all when empty); a forked child leaves its parent's open.
void closeWatches(const std::string& path) {
  Watches& ws = watches();
  std::lock_guard lk(ws.mu);
  if (ws.generation != processGeneration()) {
    ws.generation = processGeneration();
    ws.byPath.clear();
    return;
  }
  for (auto it = ws.byPath.begin(); it != ws.byPath.end();) {
    if (!path.empty() && it->first != path) {
      ++it;
      continue;
    }
    closeWatch(it->second);
    it = ws.byPath.erase(it);
  }
}

// Drops what a forked child inherited (leaving the parent's connections untouched); under the pool's lock.
void leaveParents(Pool& p) {
  uint32_t now = processGeneration();
  if (p.generation == now) return;
  p.generation = now;
  for (Kept& k : p.idle) leaveOpen(std::move(k.c));
  p.idle.clear();
  p.activity.clear();
}

// The connections kept of one file.
constexpr size_t kMostPerFile = 2;

int64_t now() {
  return modKeyOf(nowTime());
}

int64_t secondsSetting(const char* name, long fallback) {
  return std::max<long>(rt::settingLong(name, fallback), 0) * 100;
}

// Whether a kept connection is the last of its file that this process keeps; under the pool's lock.
bool lastOfFile(const Pool& p, const Connection& c) {
  return std::none_of(p.idle.begin(), p.idle.end(), [&](const Kept& k) {
    return &k.c != &c && k.c.fileId == c.fileId && k.c.path == c.path;
  });
}

// How many files the kept connections have open; under the pool's lock.
size_t filesKept(const Pool& p) {
  std::vector<std::pair<const std::string*, uint64_t>> files;
  for (const Kept& k : p.idle)
    if (std::none_of(files.begin(), files.end(),
                     [&](const auto& f) { return f.second == k.c.fileId && *f.first == k.c.path; }))
      files.emplace_back(&k.c.path, k.c.fileId);
  return files.size();
}

// A file keeps as many connections as a process uses of it at once (a handle held while another opens and
// closes), not more: beyond that its oldest is closed; under the pool's lock.
void dropOldestOfFile(Pool& p, const Connection& c, std::vector<std::pair<Connection, bool>>& out) {
  size_t n = 0;
  for (const Kept& k : p.idle) n += k.c.fileId == c.fileId && k.c.path == c.path;
  if (n <= kMostPerFile) return;
  for (auto it = p.idle.begin(); it != p.idle.end(); ++it)
    if (&it->c != &c && it->c.fileId == c.fileId && it->c.path == c.path) {
      out.emplace_back(std::move(it->c), false);  // a newer one of the file stays
      p.idle.erase(it);
      return;
    }
}

// Closes connections taken out of the pool, the activity of each file written through its last one.
void closeAll(std::vector<std::pair<Connection, bool>> out) {
  for (auto& [c, last] : out) {
    if (last) writeActivity(c.conn, c.path, c.fileId);
    c.close();
  }
}

}  // namespace

uint32_t processGeneration() {
  pool();  // the fork handlers are in place before anything can be kept
  return gGeneration.load(std::memory_order_relaxed);
}

void leaveOpen(Connection c) {
  static auto* parents = new std::vector<Connection>;  // never closed: they are another process's
  static auto* lock = new std::mutex;
  std::lock_guard lk(*lock);
  parents->push_back(std::move(c));
}

Connection::Connection(Connection&& o) noexcept {
  *this = std::move(o);
}

Connection& Connection::operator=(Connection&& o) noexcept {
  if (this == &o) return *this;
  close();
  conn = std::exchange(o.conn, nullptr);
  stmts = std::move(o.stmts);
  o.stmts.clear();
  reader = std::move(o.reader);
  path = std::move(o.path);
  fileId = std::exchange(o.fileId, 0);
  stamp = o.stamp;
  schemaVersion = o.schemaVersion;
  keyedItems = o.keyedItems;
  schemaChecked = o.schemaChecked;
  return *this;
}

Connection::~Connection() {
  close();
}

void Connection::close() {
  reader.reset();
  for (auto& [k, s] : stmts) sqlite3_finalize(s);
  stmts.clear();
  if (conn) sqlite3_close_v2(conn);
  conn = nullptr;
}

std::optional<Connection> takeConnection(const std::string& path, uint64_t fileId, uint64_t stamp) {
  if (!fileId) return std::nullopt;
  Pool& p = pool();
  std::vector<std::pair<Connection, bool>> stale;
  std::optional<Connection> out;
  {
    std::lock_guard lk(p.mu);
    leaveParents(p);
    for (auto it = p.idle.end(); it != p.idle.begin();) {
      --it;
      if (it->c.path != path) continue;
      if (it->c.fileId == fileId && it->c.stamp == stamp) {
        out = std::move(it->c);
        p.idle.erase(it);
        break;
      }
      // another file is at the path now (the one this connection has open is gone or moved), or the file
      // was written otherwise than through SQLite, behind what the connection keeps: nothing more is
      // written through it
      stale.emplace_back(std::move(it->c), false);
      it = p.idle.erase(it);
    }
  }
  closeAll(std::move(stale));
  return out;
}

void keepConnection(Connection c) {
  if (!c.conn) return;
  // a statement left stepping holds its snapshot; a transaction left open is the caller's to end
  for (auto& [k, s] : c.stmts)
    if (sqlite3_stmt_busy(s)) sqlite3_reset(s);
  if (!c.fileId || !sqlite3_get_autocommit(c.conn) || !rt::running()) {
    writeActivity(c.conn, c.path, c.fileId);
    return;
  }
  size_t limit = static_cast<size_t>(std::max<long>(rt::settingLong("DbPoolSize", 64), 0));
  int64_t idleFor = secondsSetting("DbPoolIdle", 60), at = now();
  Pool& p = pool();
  std::vector<std::pair<Connection, bool>> out;
  {
    std::lock_guard lk(p.mu);
    leaveParents(p);
    p.idle.push_back(Kept{std::move(c), at});
    dropOldestOfFile(p, p.idle.back().c, out);
    while (!p.idle.empty() && (filesKept(p) > limit || at - p.idle.front().since > idleFor)) {
      bool last = lastOfFile(p, p.idle.front().c);
      out.emplace_back(std::move(p.idle.front().c), last);
      p.idle.pop_front();
    }
  }
  closeAll(std::move(out));
}

void forgetConnections(const std::string& path) {
  closeWatches(path);
  Pool& p = pool();
  std::vector<std::pair<Connection, bool>> out;
  {
    std::lock_guard lk(p.mu);
    leaveParents(p);
    for (auto it = p.idle.begin(); it != p.idle.end();) {
      if (it->c.path != path) {
        ++it;
        continue;
      }
      bool last = lastOfFile(p, it->c);
      out.emplace_back(std::move(it->c), last);
      it = p.idle.erase(it);
    }
  }
  closeAll(std::move(out));
}

std::optional<DataVersion> dataVersion(const std::string& path, uint64_t fileId) {
  if (path.empty() || !fileId) return std::nullopt;
  const uint64_t stamp = fileStamp(path);
  Watches& ws = watches();
  std::lock_guard lk(ws.mu);
  if (ws.generation != processGeneration()) {
    ws.generation = processGeneration();
    ws.byPath.clear();
  }
  auto it = ws.byPath.find(path);
  // another file at the path, or this one written around SQLite (a copy over it): opened anew
  if (it != ws.byPath.end() && (it->second.fileId != fileId || it->second.stamp != stamp)) {
    closeWatch(it->second);
    ws.byPath.erase(it);
    it = ws.byPath.end();
  }
  if (it == ws.byPath.end()) {
    if (ws.byPath.size() >= kMostWatches) {
      for (auto& [p, w] : ws.byPath) closeWatch(w);
      ws.byPath.clear();
    }
    Watch w;
    if (openConnection(path, false, &w.conn) ||
        sqlite3_prepare_v3(w.conn, "PRAGMA data_version", -1, SQLITE_PREPARE_PERSISTENT, &w.version,
                           nullptr) != SQLITE_OK ||
        fileIdentity(path) != fileId) {  // the file opened is the one asked about
      closeWatch(w);
      return std::nullopt;
    }
    w.fileId = fileId;
    w.stamp = fileStamp(path);  // after whatever the open wrote
    w.serial = ++ws.lastSerial;
    it = ws.byPath.emplace(path, w).first;
  }
  Watch& w = it->second;
  int rc = sqlite3_step(w.version);
  std::optional<DataVersion> v;
  if (rc == SQLITE_ROW) v = DataVersion{w.serial, sqlite3_column_int64(w.version, 0)};
  sqlite3_reset(w.version);  // ends the read: a watch never holds the log back
  return v;
}

void closeKeptConnections() {
  closeWatches("");
  Pool& p = pool();
  std::vector<std::pair<Connection, bool>> out;
  std::vector<FileKey> unwritten;
  {
    std::lock_guard lk(p.mu);
    leaveParents(p);
    while (!p.idle.empty()) {
      bool last = lastOfFile(p, p.idle.front().c);
      out.emplace_back(std::move(p.idle.front().c), last);
      p.idle.pop_front();
    }
  }
  closeAll(std::move(out));
  {
    std::lock_guard lk(p.mu);
    for (const auto& [key, counts] : p.activity) unwritten.push_back(key);
  }
  // counts of files whose connections were all given up (their writes failed): through a connection of
  // their own, when the file at the path is still theirs
  for (const auto& [path, fileId] : unwritten) {
    sqlite3* c = nullptr;
    if (fileIdentity(path) == fileId && openConnection(path, false, &c) == 0) writeActivity(c, path, fileId);
    if (c) sqlite3_close_v2(c);
    std::lock_guard lk(p.mu);
    p.activity.erase(FileKey{path, fileId});
  }
}

size_t keptConnections() {
  Pool& p = pool();
  std::lock_guard lk(p.mu);
  leaveParents(p);
  return p.idle.size();
}

// ---- user activity ----

void keepActivity(const Database& db) {
  if (!(db.uses || db.reads || db.writes) || db.path.empty()) return;
  int64_t at = now();
  Pool& p = pool();
  std::lock_guard lk(p.mu);
  leaveParents(p);
  auto [file, made] = p.activity.try_emplace(FileKey{db.path, db.fileId});
  if (made) file->second.since = at;
  Counts& c = file->second.rows[{at / QTICKS_PER_DAY, db.user}];
  c.uses += db.uses;
  c.reads += db.reads;
  c.writes += db.writes;
}

bool activityDue(const Database& db) {
  int64_t interval = secondsSetting("DbActivityInterval", 60), at = now();
  Pool& p = pool();
  std::lock_guard lk(p.mu);
  leaveParents(p);
  auto file = p.activity.find(FileKey{db.path, db.fileId});
  return file != p.activity.end() && at - file->second.since >= interval;
}

int busyTimeoutMs() {
  return static_cast<int>(rt::settingLong("DbBusyTimeout", 10000));
}

void settleLog(sqlite3* conn) {
  if (!conn || !sqlite3_get_autocommit(conn)) return;
  sqlite3_busy_timeout(conn, 0);
  if (sqlite3_wal_checkpoint_v2(conn, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr) == SQLITE_BUSY)
    sqlite3_wal_checkpoint_v2(conn, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  sqlite3_busy_timeout(conn, busyTimeoutMs());
}

QSTATUS writeActivity(sqlite3* conn, const std::string& path, uint64_t fileId) {
  if (!conn || !sqlite3_get_autocommit(conn)) return 0;
  Pool& p = pool();
  FileCounts counts;
  {
    std::lock_guard lk(p.mu);
    leaveParents(p);
    auto file = p.activity.find(FileKey{path, fileId});
    if (file == p.activity.end()) return 0;
    counts = std::move(file->second);
    p.activity.erase(file);
  }
  int64_t options = 1;
  {
    sql::Statement q(conn, "SELECT value FROM dbinfo WHERE key = 'options'");
    if (q && q.step() == SQLITE_ROW) options = q.i64(0);
  }
  if (!(options & 1)) return 0;  // recording off: nothing is kept
  QSTATUS st = statusOf(sqlite3_exec(conn, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr));
  if (st == 0) {
    sql::Statement q(conn,
                     "INSERT INTO activity(day, user, uses, reads, writes) VALUES(?, ?, ?, ?, ?) ON "
                     "CONFLICT(day, user) DO UPDATE SET uses = uses + excluded.uses, reads = reads + "
                     "excluded.reads, writes = writes + excluded.writes");
    if (!q) st = QERR_INTERNAL;
    for (const auto& [key, c] : counts.rows) {
      if (st) break;
      q.bind(1, key.first).bind(2, key.second);
      q.bind(3, static_cast<int64_t>(c.uses)).bind(4, static_cast<int64_t>(c.reads));
      q.bind(5, static_cast<int64_t>(c.writes));
      st = statusOf(q.step());
      sqlite3_reset(q.get());
    }
    if (st == 0) st = statusOf(sqlite3_exec(conn, "COMMIT", nullptr, nullptr, nullptr));
    if (st) sqlite3_exec(conn, "ROLLBACK", nullptr, nullptr, nullptr);
    if (st == 0) settleLog(conn);
  }
  if (st) {
    // kept for the next time, added to what was counted meanwhile
    std::lock_guard lk(p.mu);
    FileCounts& now = p.activity[FileKey{path, fileId}];
    now.since = now.rows.empty() ? counts.since : std::min(now.since, counts.since);
    for (const auto& [key, c] : counts.rows) {
      Counts& to = now.rows[key];
      to.uses += c.uses;
      to.reads += c.reads;
      to.writes += c.writes;
    }
  }
  return st;
}

}  // namespace quillo::store
