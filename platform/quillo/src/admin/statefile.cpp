// statefile: opening and creating the shared state file of a data directory, and every statement on its
// tables.
#include "admin/statefile.h"

#include <quillo/qstatus.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include "base/sql.h"
#include "runtime/runtime.h"

namespace quillo::admin {
namespace {

const char* kSchema = R"(
CREATE TABLE IF NOT EXISTS stat (facility TEXT NOT NULL COLLATE QCASE, name TEXT NOT NULL COLLATE QCASE,
  type INTEGER NOT NULL, value BLOB NOT NULL, updated INTEGER NOT NULL, PRIMARY KEY (facility, name));
CREATE TABLE IF NOT EXISTS statusline (id INTEGER PRIMARY KEY, pid INTEGER NOT NULL, task TEXT NOT NULL,
  text TEXT NOT NULL, isdefault INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS task (pid INTEGER PRIMARY KEY, name TEXT NOT NULL, program TEXT NOT NULL,
  started INTEGER NOT NULL);
)";

bool alive(int64_t pid) {
  return pid > 0 && (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH);
}

}  // namespace

std::string stateDirectory() {
  return rt::dataDirectory() + "/.qserver";
}

StateFile::StateFile() {
  std::string dir = stateDirectory();
  std::error_code ec;
  if (std::filesystem::create_directories(dir, ec)) ::chmod(dir.c_str(), 0770);
  std::string path = dir + "/state.db";
  bool existed = std::filesystem::exists(path, ec);
  if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                      nullptr) != SQLITE_OK) {
    sqlite3_close_v2(db_);
    db_ = nullptr;
    return;
  }
  if (!existed) ::chmod(path.c_str(), 0660);
  sqlite3_busy_timeout(db_, 10000);
  sql::addFoldedCollation(db_);
  if (sqlite3_exec(db_, "PRAGMA journal_mode=WAL; PRAGMA synchronous=OFF;", nullptr, nullptr, nullptr) !=
          SQLITE_OK ||
      sqlite3_exec(db_, kSchema, nullptr, nullptr, nullptr) != SQLITE_OK) {
    sqlite3_close_v2(db_);
    db_ = nullptr;
  }
}

StateFile::~StateFile() {
  if (db_) sqlite3_close_v2(db_);
}

// ---- statistics ------------------------------------------------------------------------------------------

std::vector<StatRow> StateFile::stats() {
  std::vector<StatRow> out;
  // One statement reads one snapshot.
  sql::Statement q(db_, "SELECT facility, name, type, value FROM stat ORDER BY facility, name");
  while (q && q.step() == SQLITE_ROW)
    out.push_back({q.text(0), q.text(1), static_cast<uint16_t>(q.i64(2)), q.bytes(3)});
  return out;
}

QSTATUS StateFile::putStat(std::string_view facility, std::string_view name, uint16_t type,
                           const std::vector<uint8_t>& value, bool create, int64_t updatedMs) {
  if (!db_) return QERR_FILE_IO;
  sql::Statement q(
      db_, create ? "INSERT INTO stat(facility, name, type, value, updated) VALUES(?1, ?2, ?3, ?4, ?5) "
                    "ON CONFLICT(facility, name) DO UPDATE SET type = ?3, value = ?4, updated = ?5"
                  : "UPDATE stat SET type = ?3, value = ?4, updated = ?5 WHERE facility = ?1 AND name = ?2");
  if (!q) return QERR_INTERNAL;
  q.bind(1, facility).bind(2, name).bind(3, type).blob(4, value.data(), value.size()).bind(5, updatedMs);
  int rc = q.step();
  if (rc != SQLITE_DONE) return sql::statusOf(rc);
  if (!create && sqlite3_changes(db_) == 0) return QERR_ITEM_NOT_FOUND;
  return 0;
}

void StateFile::deleteStat(std::string_view facility, std::string_view name) {
  sql::Statement q(db_, "DELETE FROM stat WHERE facility = ? AND name = ?");
  if (q) q.bind(1, facility).bind(2, name).step();
}

// ---- status lines ----------------------------------------------------------------------------------------

QHANDLE StateFile::addStatusLine(int64_t pid, std::string_view task) {
  sql::Statement q(db_,
                   "INSERT INTO statusline(pid, task, text, isdefault) VALUES(?1, ?2, '', "
                   "NOT EXISTS (SELECT 1 FROM statusline WHERE pid = ?1))");
  if (!q || q.bind(1, pid).bind(2, task).step() != SQLITE_DONE) return 0;
  return static_cast<QHANDLE>(sqlite3_last_insert_rowid(db_));
}

void StateFile::setStatusText(QHANDLE line, int64_t pid, std::string_view text) {
  sql::Statement q(db_, "UPDATE statusline SET text = ?3 WHERE id = ?1 AND pid = ?2");
  if (q) q.bind(1, line).bind(2, pid).bind(3, text).step();
}

QHANDLE StateFile::defaultStatusLine(int64_t pid) {
  sql::Statement q(db_, "SELECT id FROM statusline WHERE pid = ? AND isdefault = 1");
  if (!q || q.bind(1, pid).step() != SQLITE_ROW) return 0;
  return static_cast<QHANDLE>(q.i64(0));
}

bool StateFile::makeDefault(QHANDLE line, int64_t pid) {
  sql::Statement q(db_,
                   "UPDATE statusline SET isdefault = (id = ?1) WHERE pid = ?2 AND EXISTS "
                   "(SELECT 1 FROM statusline WHERE id = ?1 AND pid = ?2)");
  return q && q.bind(1, line).bind(2, pid).step() == SQLITE_DONE;
}

void StateFile::deleteStatusLine(QHANDLE line, int64_t pid) {
  sql::Statement q(db_, "DELETE FROM statusline WHERE id = ?1 AND pid = ?2");
  if (q) q.bind(1, line).bind(2, pid).step();
}

void StateFile::deleteStatusLines(int64_t pid) {
  sql::Statement q(db_, "DELETE FROM statusline WHERE pid = ?1");
  if (q) q.bind(1, pid).step();
}

std::vector<StatusRow> StateFile::statusLines() {
  std::vector<StatusRow> rows;
  sql::Statement q(db_, "SELECT id, pid, task, text FROM statusline ORDER BY id");
  while (q && q.step() == SQLITE_ROW)
    rows.push_back({q.i64(0), static_cast<uint32_t>(q.i64(1)), q.text(2), q.text(3)});
  return rows;
}

// ---- tasks -----------------------------------------------------------------------------------------------

void StateFile::recordTask(uint32_t pid, const std::string& name, const std::string& program,
                           int64_t started) {
  sql::Statement q(db_, "INSERT OR REPLACE INTO task(pid, name, program, started) VALUES(?1, ?2, ?3, ?4)");
  if (q) q.bind(1, pid).bind(2, name).bind(3, program).bind(4, started).step();
}

void StateFile::forgetProcess(int64_t pid) {
  sql::Statement q(db_, "DELETE FROM task WHERE pid = ?1");
  if (q) q.bind(1, pid).step();
  deleteStatusLines(pid);
}

void StateFile::reset() {
  if (db_)
    sqlite3_exec(db_, "BEGIN IMMEDIATE; DELETE FROM stat; DELETE FROM statusline; DELETE FROM task; COMMIT;",
                 nullptr, nullptr, nullptr);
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
