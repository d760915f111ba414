// dbserve: the database verbs a server serves for its callers (DBOPEN, DBNOTE, DBUPDATE, DBSEARCH, ...).
#pragma once
#include <string>
#include <vector>

#include "base/private.h"
#include "net/verbs.h"

namespace quillo::serve {

// One database verb (a verb of QUILLO_DATABASE_VERBS or QUILLO_FILE_VERBS) for `identity`, the caller the
// connection authenticated; `args` follow the verb. The reply's fields: the status, then the verb's results.
QUILLO_PRIVATE std::vector<std::string> serveDatabase(const std::string& identity, net::Verb verb,
                                                      const std::vector<std::string>& args);

}  // namespace quillo::serve
