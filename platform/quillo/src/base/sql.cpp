// sql: statuses of SQLite results, time columns and the folded collation.
#include "base/sql.h"

#include <quillo/qlecode.h>
#include "base/fold.h"

namespace quillo::sql {

// Translates between SQLite and the platform: result codes become statuses, 8-byte blobs become
// times, and SQLite calls back into the shared folding to order text.
QSTATUS statusOf(int rc) {
  // The low byte is the primary code, so extended codes join their family: 517
  // (SQLITE_BUSY_SNAPSHOT) & 0xFF = 5, SQLITE_BUSY.
  switch (rc & 0xFF) {
    case SQLITE_OK:
    case SQLITE_DONE:
    case SQLITE_ROW:
      return 0;
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return QERR_BUSY;
    case SQLITE_FULL:
      return QERR_DISK_FULL;
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
      return QERR_DAMAGED;
    case SQLITE_NOMEM:
      return QERR_MEMORY;
    case SQLITE_READONLY:
      return QERR_READONLY;
    case SQLITE_CANTOPEN:
      return QERR_NOEXIST;
    case SQLITE_PERM:
    case SQLITE_AUTH:
      return QERR_ACCESS;
    case SQLITE_TOOBIG:
      return QERR_TOO_LARGE;
    default:
      return QERR_FILE_IO;
  }
}

namespace {
// SQLite passes lengths in bytes and no terminating NUL, so the views must be built from la and
// lb.
int foldedCollation(void*, int la, const void* a, int lb, const void* b) {
  return compareFolded(std::string_view(static_cast<const char*>(a), static_cast<size_t>(la)),
                       std::string_view(static_cast<const char*>(b), static_cast<size_t>(lb)));
}
}  // namespace

void addFoldedCollation(sqlite3* db) {
  sqlite3_create_collation(db, "QCASE", SQLITE_UTF8, nullptr, foldedCollation);
}

TIMEDATE Query::td(int c) const {
  auto p = static_cast<const uint8_t*>(sqlite3_column_blob(s_, c));
  if (!p || sqlite3_column_bytes(s_, c) != 8) return TIMEDATE{QTIME_NO_TIME, 0};
  return TIMEDATE{getU32(p), getU32(p + 4)};
}

}  // namespace quillo::sql
