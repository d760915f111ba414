// dbserve: the database verbs a server serves for its callers (DBOPEN, DBNOTE, DBUPDATE, DBSEARCH, ...).
#pragma once
#include <string>
#include <vector>

#include "base/private.h"

namespace quillo::server {

// One database verb for `identity` (the caller the connection authenticated); `args` follow the verb. The
// reply's fields: the status, then the verb's results.
QUILLO_PRIVATE std::vector<std::string> serveDatabase(const std::string& identity, const std::string& verb,
                                                      const std::vector<std::string>& args);

}  // namespace quillo::server
