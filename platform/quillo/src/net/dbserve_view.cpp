// dbserve_view: the database verbs of design lookup, collections, folders.
#include "net/dbserve_verbs.h"

namespace quillo::server::dbserve {

std::span<const FileVerb> viewVerbs() {
  return {};
}

}  // namespace quillo::server::dbserve
