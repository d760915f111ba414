// remote: whether another server serves databases.
#include "net/net.h"

namespace quillo::net {

QSTATUS serverServes(std::string_view server) {
  if (server.empty()) return QERR_NO_PATH_TO_SERVER;
  std::vector<std::string> res;
  QSTATUS st = request(server, Verb::Ping, {}, 0, res);
  return st == QERR_SERVER_BUSY || st == QERR_SERVER_RESTRICTED ? 0 : st;
}

}  // namespace quillo::net
