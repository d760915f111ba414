// remote_file: the store's side of a database of another server of the machine root. The servers share the
// file system, so such a database is that server's file; the handle keeps the server so that writes can be
// held to the file's access list and failures carry the remote flag. Finding the server is the network
// layer's: it installs its locator.
#include <quillo/qstatus.h>

#include <atomic>

#include "store/db.h"

namespace quillo::store {

namespace {
constexpr int64_t kAuthorLevel = 3;

std::atomic<ServerLocator> gLocator{nullptr};
std::atomic<RemoteTransport> gTransport{nullptr};

// The level of `name` in the file's access list; -1 when it has no entry.
int64_t aclLevel(Database& db, std::string_view name) {
  sqlite3_stmt* s = db.prepare("SELECT level FROM acl WHERE name = ?");
  if (!s) return -1;
  Stmt q(s);
  q.bind(1, name);
  return q.step() == SQLITE_ROW ? q.i64(0) : -1;
}
}  // namespace

void setServerLocator(ServerLocator locate) {
  gLocator.store(locate);
}

void setRemoteTransport(RemoteTransport transport) {
  gTransport.store(transport);
}

QSTATUS remoteCall(std::string_view server, const std::string& verb, const std::vector<std::string>& args,
                   std::vector<std::string>& results) {
  results.clear();
  RemoteTransport t = gTransport.load();
  return t ? t(server, verb, args, results) : QERR_NO_PATH_TO_SERVER;
}

QSTATUS resolveRemoteServer(std::string_view server, RemoteServer& out) {
  out = RemoteServer{};
  ServerLocator locate = gLocator.load();
  return locate ? locate(server, out) : QERR_NO_PATH_TO_SERVER;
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
