// dbpool: the connections of database files this process used lately, kept open after their handles closed so
// that the next open of the same file costs neither an open, a schema read nor a new memory map, and what
// handles counted of the files' user activity until it is written. Bounded by `DbPoolSize` files (64), each
// keeping at most the two connections a process uses of it at once, and `DbPoolIdle` seconds unused (60); a
// connection is handed out again only for the file it has open (device and inode as the open found them at
// the path) and only when nothing wrote to that file but SQLite connections since (a file copied over in
// place is opened anew). A forked child never takes its parent's.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "base/private.h"
#include "store/db.h"

namespace quillo::store {

// A number that changes in a forked child: a connection opened under another one is its parent's, which the
// child must neither use nor close.
uint32_t processGeneration();
// Leaves such a connection as it is, for good.
void leaveOpen(Connection c);

// An idle connection of the file at `path` whose identity is `fileId`, unchanged since (`stamp`, fileStamp);
// nullopt when none is kept.
std::optional<Connection> takeConnection(const std::string& path, uint64_t fileId, uint64_t stamp);
// Keeps a connection whose handle closed (one inside a transaction or of no known file is closed). The oldest
// beyond the bound and those unused too long are closed, their file's activity written first.
void keepConnection(Connection c);
// Closes the kept connections of the file at `path`, its activity written first: before the file is compacted
// (which takes it alone) or removed.
QUILLO_PRIVATE void forgetConnections(const std::string& path);
// Writes every file's activity and closes every kept connection (the runtime's last stop does this).
QUILLO_PRIVATE void closeKeptConnections();
// What tells whether the file at `path` whose identity is `fileId` changed: a number that moves whenever any
// connection, of this process or another, commits to it, read on a connection kept for that alone (which
// never writes, so that a look costs neither an open nor a read of the file's tables), and that connection's
// serial (never given twice: the numbers of one connection compare only with its own). The connection is
// opened anew when the file was written otherwise than through SQLite (fileStamp moved) and closed with the
// file's kept connections. nullopt when it cannot be read.
struct DataVersion {
  uint64_t watch = 0;
  int64_t version = 0;
  bool operator==(const DataVersion&) const = default;
};
QUILLO_PRIVATE std::optional<DataVersion> dataVersion(const std::string& path, uint64_t fileId);
// How many connections are kept (for tests).
QUILLO_PRIVATE size_t keptConnections();

// User activity: a handle's counts go, when it closes, to the counts this process keeps for
// its file by day of the close and user. They are written to the file in one transaction at the first close
// `DbActivityInterval` seconds (60; 0: at every close) after the oldest of them was kept, when this process
// reads the file's activity, when the file's last kept connection is closed, and when the runtime stops.
void keepActivity(const Database& db);
// Whether the kept counts of the handle's file are due to be written at its close.
bool activityDue(const Database& db);
// Writes the kept counts of the file that `conn` has open (path and identity), in one transaction, unless the
// file records no activity; counts that could not be written (the file busy) stay kept.
QSTATUS writeActivity(sqlite3* conn, const std::string& path, uint64_t fileId);
// After a connection wrote, its file is made whole by itself: the log moved in and emptied, so that the file
// copied or renamed alone carries every write, and a file put in its place is never read with this one's
// log. A reader in a transaction keeps the log; then the checkpoint moves what it can without waiting.
void settleLog(sqlite3* conn);
// How long a connection waits for a file another holds (DbBusyTimeout, milliseconds).
int busyTimeoutMs();

}  // namespace quillo::store
