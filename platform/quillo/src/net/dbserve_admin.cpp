// dbserve_admin: the database verbs of settings, activity, full text, agents.
#include "net/dbserve_verbs.h"

namespace quillo::server::dbserve {

std::span<const FileVerb> adminVerbs() {
  return {};
}

}  // namespace quillo::server::dbserve
