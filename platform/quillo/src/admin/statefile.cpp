// statefile: opening and creating the shared state file of a data directory, and every statement on its
// tables.
#include "admin/statefile.h"

#include <quillo/qstatus.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <mutex>
#include <unordered_map>

#include "admin/groupcommit.h"
#include "base/sql.h"
#include "runtime/runtime.h"
#include "store/db.h"

namespace quillo::admin {
namespace {

// Keeps statistics, status lines and tasks in one SQLite database that several processes share. A
// StateFile borrows a connection from a per-process pool or opens one, and its destructor gives it
// back. Reads step a cached statement on the borrowed connection, while changes go as jobs to
// write, where one caller can commit the jobs of several threads in a single transaction. A job
// may therefore run on another caller's connection and must use only the Conn it is given. Process
// id and file identity are checked on borrowing and on return, so the pool does not lend a
// connection across a fork or a replaced file.
const char* kSchema = R"(
CREATE TABLE IF NOT EXISTS stat (facility TEXT NOT NULL COLLATE QCASE, name TEXT NOT NULL COLLATE QCASE,
  type INTEGER NOT NULL, value BLOB NOT NULL, updated INTEGER NOT NULL, PRIMARY KEY (facility, name));
CREATE TABLE IF NOT EXISTS statusline (id INTEGER PRIMARY KEY, pid INTEGER NOT NULL, task TEXT NOT NULL,
  text TEXT NOT NULL, isdefault INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS task (pid INTEGER PRIMARY KEY, name TEXT NOT NULL, program TEXT NOT NULL,
  started INTEGER NOT NULL);
)";

bool alive(int64_t pid) {
  // Signal 0 delivers nothing and only tests for the process. A failure other than ESRCH, such as
  // EPERM for another user's process, still means it exists. Ids of 0 or below are refused first
  // because kill would take them as process groups.
  return pid > 0 && (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH);
}

}  // namespace

std::string stateDirectory() {
  return rt::dataDirectory() + "/.qserver";
}

struct StateFile::Conn {
  sqlite3* db = nullptr;
  std::string path;
  uint64_t fileId = 0;
  pid_t pid = 0;
  // The key is the address of the SQL text, not its characters, so prepare must be given string
  // literals: a reused buffer could bring back the statement of a different text.
  std::unordered_map<const char*, sqlite3_stmt*> stmts;

  ~Conn() {
    // Finalized before the close, since sqlite3_close_v2 keeps a connection alive for as long as
    // it has unfinalized statements.
    for (auto& [sql, s] : stmts) sqlite3_finalize(s);
    sqlite3_close_v2(db);
  }
  // A statement of this connection's cache (keyed by the literal), reset when the Stmt ends.
  sql::Stmt prepare(const char* sql) {
    sqlite3_stmt*& s = stmts[sql];
    if (!s && sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr) != SQLITE_OK) {
      // A failed prepare leaves a null entry, so the next call with this literal tries again, and
      // the caller gets an empty Stmt that it must test before binding.
      sqlite3_finalize(s);
      s = nullptr;
    }
    return sql::Stmt(s);
  }
};

namespace {

using Conn = StateFile::Conn;

// The idle connections of this process to the state file it used last, and its one writer.
struct Pool {
  static constexpr size_t kKeep = 8;
  std::mutex mu;
  std::string path;
  // 0 stands for a file that did not exist when the pool was last pointed at this path; the
  // destructor of StateFile fills in the identity once a connection has created it.
  uint64_t fileId = 0;
  pid_t pid = 0;
  std::vector<std::unique_ptr<Conn>> idle;
  GroupCommit writes;
};

Pool& pool() {
  static Pool* p = new Pool;  // lives as long as the process: threads may still write while it exits
  return *p;
}

// Forgets what belongs to another process or file; the caller holds the pool's lock.
void retarget(Pool& p, const std::string& path, uint64_t fileId) {
  if (p.pid != ::getpid()) {
    // A forked child must not touch (not even close) its parent's connections.
    for (auto& c : p.idle) (void)c.release();
    p.idle.clear();
    p.pid = ::getpid();
  }
  if (p.path != path || p.fileId != fileId) {
    // Idle connections to a replaced file would go on reading and writing the old one, so a change
    // of identity closes them even when the path is the same.
    p.idle.clear();
    p.path = path;
    p.fileId = fileId;
  }
}

std::unique_ptr<Conn> openConn(const std::string& dir, const std::string& path) {
  std::error_code ec;
  // The mode is set only by the call that created the directory, and with chmod because the umask
  // would cut a mode given at creation. The database file below is treated the same way.
  if (std::filesystem::create_directories(dir, ec)) ::chmod(dir.c_str(), 0770);
  bool existed = std::filesystem::exists(path, ec);
  auto c = std::make_unique<Conn>();
  c->path = path;
  c->pid = ::getpid();
  if (sqlite3_open_v2(path.c_str(), &c->db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                      nullptr) != SQLITE_OK)
    return nullptr;
  if (!existed) ::chmod(path.c_str(), 0660);
  // Set before the first statement, so that switching to WAL and creating the tables also wait up
  // to 10 seconds for another process's lock instead of failing at once.
  sqlite3_busy_timeout(c->db, 10000);
  // Must come before the schema and every query: the key columns of stat are declared with QCASE,
  // and SQLite cannot compare them on a connection that lacks the collation.
  sql::addFoldedCollation(c->db);
  // With synchronous off a commit does not wait for the disk: what is committed survives a crash
  // of the process, but not necessarily a power failure.
  if (sqlite3_exec(c->db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=OFF;", nullptr, nullptr, nullptr) !=
          SQLITE_OK ||
      sqlite3_exec(c->db, kSchema, nullptr, nullptr, nullptr) != SQLITE_OK)
    return nullptr;
  c->fileId = store::fileIdentity(path);
  return c;
}

// The connection of the burst being committed by this thread.
thread_local Conn* tCommitting = nullptr;

}  // namespace

StateFile::StateFile() {
  std::string dir = stateDirectory(), path = dir + "/state.db";
  uint64_t id = store::fileIdentity(path);
  Pool& p = pool();
  {
    std::lock_guard lk(p.mu);
    retarget(p, path, id);
    // The lock is released before openConn runs, so a slow open or a wait on a busy database does
    // not hold up other threads borrowing from the pool.
    if (id && !p.idle.empty()) {
      conn_ = std::move(p.idle.back());
      p.idle.pop_back();
      return;
    }
  }
  conn_ = openConn(dir, path);
}

StateFile::~StateFile() {
  if (!conn_) return;
  Pool& p = pool();
  std::lock_guard lk(p.mu);
  // This object was alive across a fork and the connection belongs to the parent. Releasing the
  // pointer without deleting it keeps the child from closing it.
  if (conn_->pid != ::getpid()) {
    (void)conn_.release();
    return;
  }
  // On first use the constructor sees identity 0 and openConn then creates the file. Taking over
  // its identity here lets the check below keep the connection; otherwise the first one would be
  // closed instead of pooled.
  if (p.path == conn_->path && p.fileId == 0) p.fileId = conn_->fileId;  // the file this one created
  // A connection that fails this test, or finds 8 already idle, stays in conn_ and is closed when
  // the member is destroyed, after the lock is released.
  if (p.pid == conn_->pid && p.path == conn_->path && p.fileId == conn_->fileId &&
      p.idle.size() < Pool::kKeep)
    p.idle.push_back(std::move(conn_));
}

QSTATUS StateFile::write(const std::function<QSTATUS(Conn&)>& fn) {
  if (!conn_) return QERR_FILE_IO;
  Conn& mine = *conn_;
  // A job runs on the connection of the caller that commits its burst; one for another file runs alone.
  GroupCommit::Job job = [&]() -> QSTATUS {
    Conn* c = tCommitting;
    // Inside a burst this picks the committing caller's connection, which holds the write lock.
    // Using mine for the same file there would wait on that very lock until the busy timeout.
    return fn(c && c->path == mine.path && c->fileId == mine.fileId ? *c : mine);
  };
  return pool().writes.submit(
      job, [&](const std::vector<const GroupCommit::Job*>& jobs, std::vector<QSTATUS>& status) {
        // IMMEDIATE takes the write lock at the start, so waiting for another process happens here
        // and not halfway through the jobs. If it fails, no job runs and every caller gets the
        // same error.
        int rc = sqlite3_exec(mine.db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
        if (rc != SQLITE_OK) {
          std::fill(status.begin(), status.end(), sql::statusOf(rc));
          return;
        }
        tCommitting = &mine;
        // A job that returns an error does not stop the burst: the remaining jobs still run and
        // the transaction is still committed, each caller getting its own status.
        for (size_t i = 0; i < jobs.size(); ++i) status[i] = (*jobs[i])();
        tCommitting = nullptr;
        // A failed commit undoes the work of all the jobs, so even those that had succeeded have
        // their status overwritten with the error.
        if ((rc = sqlite3_exec(mine.db, "COMMIT", nullptr, nullptr, nullptr)) != SQLITE_OK) {
          sqlite3_exec(mine.db, "ROLLBACK", nullptr, nullptr, nullptr);
          std::fill(status.begin(), status.end(), sql::statusOf(rc));
        }
      });
}

// ---- statistics ------------------------------------------------------------------------------------------

std::vector<StatRow> StateFile::stats() {
  std::vector<StatRow> out;
  if (!conn_) return out;
  // One statement reads one snapshot.
  sql::Stmt q = conn_->prepare("SELECT facility, name, type, value FROM stat ORDER BY facility, name");
  while (q && q.step() == SQLITE_ROW)
    out.push_back({q.text(0), q.text(1), static_cast<uint16_t>(q.i64(2)), q.bytes(3)});
  return out;
}

QSTATUS StateFile::putStat(std::string_view facility, std::string_view name, uint16_t type,
                           const std::vector<uint8_t>& value, bool create, int64_t updatedMs) {
  return write([&](Conn& c) -> QSTATUS {
    // Both statements number their parameters alike, so one bind chain serves either. On a
    // conflict the stored facility and name are left alone, so a statistic keeps the spelling it
    // was first added with.
    sql::Stmt q = c.prepare(
        create ? "INSERT INTO stat(facility, name, type, value, updated) VALUES(?1, ?2, ?3, ?4, ?5) "
                 "ON CONFLICT(facility, name) DO UPDATE SET type = ?3, value = ?4, updated = ?5"
               : "UPDATE stat SET type = ?3, value = ?4, updated = ?5 WHERE facility = ?1 AND name = ?2");
    if (!q) return QERR_INTERNAL;
    q.bind(1, facility).bind(2, name).bind(3, type).blob(4, value.data(), value.size()).bind(5, updatedMs);
    int rc = q.step();
    if (rc != SQLITE_DONE) return sql::statusOf(rc);
    // An UPDATE that matches no row still ends in SQLITE_DONE, so only the change count shows that
    // the statistic is missing. It has to be read before the next job changes it.
    if (!create && sqlite3_changes(c.db) == 0) return QERR_ITEM_NOT_FOUND;
    return 0;
  });
}

namespace {
// Steps a write statement; its status.
QSTATUS done(sql::Stmt& q) {
  if (!q) return QERR_INTERNAL;
  int rc = q.step();
  return rc == SQLITE_DONE ? 0 : sql::statusOf(rc);
}
}  // namespace

void StateFile::deleteStat(std::string_view facility, std::string_view name) {
  write([&](Conn& c) {
    sql::Stmt q = c.prepare("DELETE FROM stat WHERE facility = ? AND name = ?");
    if (q) q.bind(1, facility).bind(2, name);
    return done(q);
  });
}

// ---- status lines ----------------------------------------------------------------------------------------

QHANDLE StateFile::addStatusLine(int64_t pid, std::string_view task) {
  QHANDLE line = 0;
  write([&](Conn& c) {
    // The subquery and the insert are one statement under the write lock, so two threads adding
    // the first lines of a process cannot both get the default flag.
    sql::Stmt q = c.prepare(
        "INSERT INTO statusline(pid, task, text, isdefault) VALUES(?1, ?2, '', "
        "NOT EXISTS (SELECT 1 FROM statusline WHERE pid = ?1))");
    if (q) q.bind(1, pid).bind(2, task);
    QSTATUS st = done(q);
    // Read inside the job, because the next job's insert on this shared connection would replace
    // the id.
    if (!st) line = static_cast<QHANDLE>(sqlite3_last_insert_rowid(c.db));
    return st;
  });
  return line;
}

void StateFile::setStatusText(QHANDLE line, int64_t pid, std::string_view text) {
  write([&](Conn& c) {
    sql::Stmt q = c.prepare("UPDATE statusline SET text = ?3 WHERE id = ?1 AND pid = ?2");
    if (q) q.bind(1, line).bind(2, pid).bind(3, text);
    return done(q);
  });
}

QHANDLE StateFile::defaultStatusLine(int64_t pid) {
  if (!conn_) return 0;
  sql::Stmt q = conn_->prepare("SELECT id FROM statusline WHERE pid = ? AND isdefault = 1");
  if (!q || q.bind(1, pid).step() != SQLITE_ROW) return 0;
  return static_cast<QHANDLE>(q.i64(0));
}

bool StateFile::makeDefault(QHANDLE line, int64_t pid) {
  return write([&](Conn& c) {
           sql::Stmt q = c.prepare(
               "UPDATE statusline SET isdefault = (id = ?1) WHERE pid = ?2 AND EXISTS "
               "(SELECT 1 FROM statusline WHERE id = ?1 AND pid = ?2)");
           if (q) q.bind(1, line).bind(2, pid);
           return done(q);
         }) == 0;
}

// Deleting the default line promotes no other, so defaultStatusLine then returns 0 until
// makeDefault picks one or a line is added when none is left.
void StateFile::deleteStatusLine(QHANDLE line, int64_t pid) {
  write([&](Conn& c) {
    sql::Stmt q = c.prepare("DELETE FROM statusline WHERE id = ?1 AND pid = ?2");
    if (q) q.bind(1, line).bind(2, pid);
    return done(q);
  });
}

void StateFile::deleteStatusLines(int64_t pid) {
  write([&](Conn& c) {
    sql::Stmt q = c.prepare("DELETE FROM statusline WHERE pid = ?1");
    if (q) q.bind(1, pid);
    return done(q);
  });
}

std::vector<StatusRow> StateFile::statusLines() {
  std::vector<StatusRow> rows;
  if (!conn_) return rows;
  sql::Stmt q = conn_->prepare("SELECT id, pid, task, text FROM statusline ORDER BY id");
  while (q && q.step() == SQLITE_ROW)
    rows.push_back({q.i64(0), static_cast<uint32_t>(q.i64(1)), q.text(2), q.text(3)});
  return rows;
}

// ---- tasks -----------------------------------------------------------------------------------------------

void StateFile::recordTask(uint32_t pid, const std::string& name, const std::string& program,
                           int64_t started) {
  write([&](Conn& c) {
    // The system reuses process ids, so a row left by an earlier process with this pid is replaced
    // instead of making the insert fail.
    sql::Stmt q =
        c.prepare("INSERT OR REPLACE INTO task(pid, name, program, started) VALUES(?1, ?2, ?3, ?4)");
    if (q) q.bind(1, pid).bind(2, name).bind(3, program).bind(4, started);
    return done(q);
  });
}

void StateFile::forgetProcess(int64_t pid) {
  write([&](Conn& c) {
    sql::Stmt q = c.prepare("DELETE FROM task WHERE pid = ?1");
    if (q) q.bind(1, pid);
    sql::Stmt l = c.prepare("DELETE FROM statusline WHERE pid = ?1");
    if (l) l.bind(1, pid);
    QSTATUS st = done(q);
    // The status lines are deleted only if the task row's delete succeeded, and the first error is
    // the one returned.
    return st ? st : done(l);
  });
}

void StateFile::reset() {
  write([&](Conn& c) {
    // Empties the tables instead of removing the file, so connections other processes hold open
    // stay valid. sqlite3_exec is used because a prepared statement holds just one of the three
    // commands.
    return sqlite3_exec(c.db, "DELETE FROM stat; DELETE FROM statusline; DELETE FROM task;", nullptr, nullptr,
                        nullptr) == SQLITE_OK
               ? QSTATUS{0}
               : QSTATUS{QERR_FILE_IO};
  });
}

// ---- the server's view -----------------------------------------------------------------------------------

void resetState() {
  StateFile().reset();
}

void recordTask(uint32_t pid, const std::string& name, const std::string& program, int64_t started) {
  StateFile().recordTask(pid, name, program, started);
}

void forgetProcess(uint32_t pid) {
  StateFile().forgetProcess(pid);
}

std::vector<StatusRow> liveStatusLines() {
  StateFile sf;
  // All rows are read before any delete. A dead process with two lines is deleted twice, and the
  // second delete simply matches nothing.
  std::vector<StatusRow> rows = sf.statusLines(), live;
  for (auto& r : rows) {
    if (alive(r.pid))
      live.push_back(std::move(r));
    else
      sf.deleteStatusLines(r.pid);
  }
  return live;
}

}  // namespace quillo::admin
