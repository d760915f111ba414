// dbserve_repl: the database verbs of the replicator's transfers.
#include "net/dbserve_verbs.h"

namespace quillo::server::dbserve {

std::span<const FileVerb> replVerbs() {
  return {};
}

}  // namespace quillo::server::dbserve
