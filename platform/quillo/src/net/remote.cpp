// remote: whether another server serves databases, and what it says of itself.
#include "net/net.h"

namespace quillo::net {

QSTATUS serverServes(std::string_view server) {
  if (server.empty()) return QERR_NO_PATH_TO_SERVER;
  std::vector<std::string> res;
  QSTATUS st = request(server, "PING", {}, 0, res);
  return st == QERR_SERVER_BUSY || st == QERR_SERVER_RESTRICTED ? 0 : st;
}

QSTATUS serverInfo(std::string_view server, std::string& dataDir, std::string& books) {
  dataDir.clear();
  books.clear();
  std::vector<std::string> res;
  if (QSTATUS st = request(server, "INFO", {}, 0, res)) return st;
  if (res.size() < 3) return QSTS_REMOTE | QERR_BAD_REPLY;
  dataDir = res[2];
  // a server of an older build names no books: its default
  books = res.size() > 3 && !res[3].empty() ? res[3] : "names";
  return 0;
}

}  // namespace quillo::net
