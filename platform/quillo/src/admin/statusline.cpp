// statusline: the status lines of the processes of a data directory, rows of its state file; a handle is
// the row id, and a process changes only its own lines.
#include <errno.h>
#include <quillo/nquillo.h>
#include <quillo/qnames.h>
#include <unistd.h>

#include <string>

#include "admin/statefile.h"

using namespace quillo;

namespace {

bool run(sqlite3* db, const char* sql, int64_t a, int64_t b = 0, const char* text = nullptr) {
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) != SQLITE_OK) return false;
  sqlite3_bind_int64(s, 1, a);
  sqlite3_bind_int64(s, 2, b);
  if (text) sqlite3_bind_text(s, 3, text, -1, SQLITE_TRANSIENT);
  bool ok = sqlite3_step(s) == SQLITE_DONE;
  sqlite3_finalize(s);
  return ok;
}

QHANDLE createLine(sqlite3* db, const char* task) {
  int64_t pid = ::getpid();
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(db,
                         "INSERT INTO statusline(pid, task, text, isdefault) VALUES(?1, ?2, '', "
                         "NOT EXISTS (SELECT 1 FROM statusline WHERE pid = ?1))",
                         -1, &s, nullptr) != SQLITE_OK)
    return 0;
  sqlite3_bind_int64(s, 1, pid);
  sqlite3_bind_text(s, 2, task, -1, SQLITE_TRANSIENT);
  bool ok = sqlite3_step(s) == SQLITE_DONE;
  sqlite3_finalize(s);
  return ok ? static_cast<QHANDLE>(sqlite3_last_insert_rowid(db)) : 0;
}

}  // namespace

extern "C" {

QUILLO_API QHANDLE AddInCreateStatusLine(const char* taskName) {
  admin::StateFile sf;
  if (!sf) return 0;
  return createLine(sf.get(), taskName ? taskName : "");
}

QUILLO_API void AddInSetStatusLine(QHANDLE line, const char* text) {
  admin::StateFile sf;
  if (!sf || !line) return;
  run(sf.get(), "UPDATE statusline SET text = ?3 WHERE id = ?1 AND pid = ?2", line, ::getpid(),
      text ? text : "");
}

QUILLO_API void AddInSetStatusText(const char* text) {
  admin::StateFile sf;
  if (!sf) return;
  int64_t pid = ::getpid();
  QHANDLE line = 0;
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(sf.get(), "SELECT id FROM statusline WHERE pid = ? AND isdefault = 1", -1, &s,
                         nullptr) == SQLITE_OK) {
    sqlite3_bind_int64(s, 1, pid);
    if (sqlite3_step(s) == SQLITE_ROW) line = static_cast<QHANDLE>(sqlite3_column_int64(s, 0));
    sqlite3_finalize(s);
  }
  if (!line) {
    line = createLine(sf.get(), program_invocation_short_name);
    run(sf.get(), "UPDATE statusline SET isdefault = (id = ?1) WHERE pid = ?2", line, pid);
  }
  if (line)
    run(sf.get(), "UPDATE statusline SET text = ?3 WHERE id = ?1 AND pid = ?2", line, pid, text ? text : "");
}

QUILLO_API void qcStatusLineDelete(QHANDLE line) {
  admin::StateFile sf;
  if (!sf || !line) return;
  run(sf.get(), "DELETE FROM statusline WHERE id = ?1 AND pid = ?2", line, ::getpid());
}

QUILLO_API void AddInSetDefaultStatusLine(QHANDLE line) {
  admin::StateFile sf;
  if (!sf || !line) return;
  int64_t pid = ::getpid();
  // Only a line of this process can become its default.
  if (!run(sf.get(),
           "UPDATE statusline SET isdefault = (id = ?1) WHERE pid = ?2 AND EXISTS "
           "(SELECT 1 FROM statusline WHERE id = ?1 AND pid = ?2)",
           line, pid))
    return;
}

}  // extern "C"
