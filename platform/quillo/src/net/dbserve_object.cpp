// dbserve_object: the database verbs of objects, attachments, copies.
#include "net/dbserve_verbs.h"

namespace quillo::server::dbserve {

std::span<const FileVerb> objectVerbs() {
  return {};
}

}  // namespace quillo::server::dbserve
