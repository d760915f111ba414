// remote: databases of another server of the machine root. The servers share the file system, so such a
// database is that server's file, opened once the server is known and answers; the handle keeps the server
// so that writes can be held to the access list and failures carry the remote flag.
#include <quillo/qstatus.h>

#include <filesystem>

#include "net/net.h"
#include "runtime/runtime.h"
#include "store/db.h"

namespace fs = std::filesystem;

namespace quillo::store {

namespace {
constexpr int64_t kAuthorLevel = 3;

bool sameDirectory(const std::string& a, const std::string& b) {
  std::error_code ec;
  if (fs::equivalent(a, b, ec)) return true;
  return fs::path(a).lexically_normal() == fs::path(b).lexically_normal();
}

// The level of `name` in the file's access list; -1 when it has no entry.
int64_t aclLevel(Database& db, std::string_view name) {
  sqlite3_stmt* s = db.prepare("SELECT level FROM acl WHERE name = ?");
  if (!s) return -1;
  Stmt q(s);
  q.bind(1, name);
  return q.step() == SQLITE_ROW ? q.i64(0) : -1;
}
}  // namespace

QSTATUS resolveRemoteServer(std::string_view server, std::string& canonical, std::string& datadir) {
  canonical.clear();
  datadir.clear();
  net::Registration reg;
  if (QSTATUS st = net::resolveServer(server, reg)) return st;
  // The registration of this process's own data directory is the local server, whatever name form was used.
  if (sameDirectory(reg.datadir, rt::dataDirectory())) return 0;
  std::string dir;
  if (QSTATUS st = net::remoteDataDirectory(server, dir)) return st;
  canonical = reg.name;
  datadir = dir;
  return 0;
}

QSTATUS remoteStatus(const Database& db, QSTATUS st) {
  if (db.server.empty() || st == 0 || (st & QSTS_REMOTE)) return st;
  return st | QSTS_REMOTE;
}

QSTATUS remoteWriteCheck(Database& db) {
  if (db.server.empty() || !db.conn) return 0;
  // Groups are not expanded: the writer's own entry decides, else "-Default-".
  int64_t level = aclLevel(db, db.user);
  if (level < 0) level = aclLevel(db, "-Default-");
  return level >= kAuthorLevel ? 0 : (QSTS_REMOTE | QERR_NOT_AUTHORIZED);
}

}  // namespace quillo::store
