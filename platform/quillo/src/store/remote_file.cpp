// remote_file: the store's way to another server: the network layer above it installs the locator that finds
// a server and the transport that carries its database verbs; failures of that server's files carry the
// remote flag.
#include <quillo/qstatus.h>

#include <atomic>

#include "store/db.h"

namespace quillo::store {

namespace {
std::atomic<ServerLocator> gLocator{nullptr};
std::atomic<RemoteTransport> gTransport{nullptr};

}  // namespace

void setServerLocator(ServerLocator locate) {
  gLocator.store(locate);
}

void setRemoteTransport(RemoteTransport transport) {
  gTransport.store(transport);
}

QSTATUS remoteCall(std::string_view server, net::Verb verb, const std::vector<std::string>& args,
                   std::vector<std::string>& results) {
  results.clear();
  RemoteTransport t = gTransport.load();
  return t ? t(server, verb, args, results) : QERR_NO_PATH_TO_SERVER;
}

QSTATUS remoteServerInfo(std::string_view server, std::string& dataDir, std::string& books) {
  dataDir.clear();
  books.clear();
  std::vector<std::string> res;
  if (QSTATUS st = remoteCall(server, net::Verb::Info, {}, res)) return st;
  if (res.size() < 3) return QSTS_REMOTE | QERR_BAD_REPLY;
  dataDir = res[2];
  // a server of an older build names no books: its default
  books = res.size() > 3 && !res[3].empty() ? res[3] : "names";
  return 0;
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

}  // namespace quillo::store
