// serverstate: the rows the server keeps in the state file of its data directory (tasks, status lines).
#include <signal.h>
#include <sqlite3.h>

#include <cerrno>

#include "admin/statefile.h"
#include "net/net.h"

namespace quillo::net {

namespace {

// Clears, records and lists rows about processes in an SQLite state file. Each public function
// opens the file for itself and quietly does nothing, or returns no rows, when that fails. Rows
// are tied to a pid: forgetProcess removes them on request, and statusLines drops those whose
// process no longer exists.
void exec1(sqlite3* db, const char* sql, int64_t a) {
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) != SQLITE_OK) return;
  sqlite3_bind_int64(s, 1, a);
  sqlite3_step(s);
  sqlite3_finalize(s);
}

// Zero and negative pids would address process groups, so they count as dead. errno is consulted
// only after kill failed; EPERM still means alive.
bool alive(int64_t pid) {
  return pid > 0 && (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH);
}

}  // namespace

// One transaction takes the write lock at its start, so others see the three tables either as they
// were or all emptied.
void resetState() {
  admin::StateFile sf;
  if (!sf) return;
  sqlite3_exec(sf.get(),
               "BEGIN IMMEDIATE; DELETE FROM stat; DELETE FROM statusline; DELETE FROM task; COMMIT;",
               nullptr, nullptr, nullptr);
}

void recordTask(uint32_t pid, const std::string& name, const std::string& program, int64_t started) {
  admin::StateFile sf;
  if (!sf) return;
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(sf.get(),
                         "INSERT OR REPLACE INTO task(pid, name, program, started) VALUES(?1, ?2, ?3, ?4)",
                         -1, &s, nullptr) != SQLITE_OK)
    return;
  sqlite3_bind_int64(s, 1, pid);
  sqlite3_bind_text(s, 2, name.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(s, 3, program.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_int64(s, 4, started);
  sqlite3_step(s);
  sqlite3_finalize(s);
}

void forgetProcess(uint32_t pid) {
  admin::StateFile sf;
  if (!sf) return;
  exec1(sf.get(), "DELETE FROM task WHERE pid = ?1", pid);
  exec1(sf.get(), "DELETE FROM statusline WHERE pid = ?1", pid);
}

std::vector<StatusRow> statusLines() {
  std::vector<StatusRow> rows;
  admin::StateFile sf;
  if (!sf) return rows;
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(sf.get(), "SELECT id, pid, task, text FROM statusline ORDER BY id", -1, &s,
                         nullptr) != SQLITE_OK)
    return rows;
  // Dead pids are gathered first and deleted once the SELECT is finalized, so the table is not
  // changed under the running query.
  std::vector<int64_t> dead;
  while (sqlite3_step(s) == SQLITE_ROW) {
    StatusRow r;
    r.id = sqlite3_column_int64(s, 0);
    int64_t pid = sqlite3_column_int64(s, 1);
    r.pid = static_cast<uint32_t>(pid);
    auto t = sqlite3_column_text(s, 2);
    auto x = sqlite3_column_text(s, 3);
    // Copied at once, because SQLite's text pointer is valid only until the next step; NULL
    // becomes an empty string.
    r.task = t ? reinterpret_cast<const char*>(t) : "";
    r.text = x ? reinterpret_cast<const char*>(x) : "";
    if (alive(pid))
      rows.push_back(std::move(r));
    else
      dead.push_back(pid);
  }
  sqlite3_finalize(s);
  // A pid with three rows is listed three times; the first delete removes them all and the others
  // find nothing.
  for (int64_t pid : dead) exec1(sf.get(), "DELETE FROM statusline WHERE pid = ?1", pid);
  return rows;
}

}  // namespace quillo::net
