// remote: the data directory of another server of the machine root, for opening its databases as files.
#include "net/net.h"

namespace quillo::net {

QSTATUS remoteDataDirectory(std::string_view server, std::string& datadir) {
  datadir.clear();
  if (server.empty()) return QERR_NO_PATH_TO_SERVER;
  Registration reg;
  if (QSTATUS st = resolveServer(server, reg)) return st;
  std::vector<std::string> res;
  QSTATUS st = request(server, "PING", {}, 0, res);
  if (st && st != QERR_SERVER_BUSY && st != QERR_SERVER_RESTRICTED) return st;
  datadir = reg.datadir;
  return 0;
}

}  // namespace quillo::net
