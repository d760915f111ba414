// design: design definitions (JSON) applied to a database or template: forms, views, folders, special
// notes, access list, agents, replication formulas and seed documents.
#pragma once
#include <quillo/qtypes.h>

#include <string>

#include "base/private.h"

namespace quillo::store {

// Applies a definition to an open database. Design notes of the same class and name are replaced; documents
// stay. With `seed` the definition's documents are added too (a database newly made from it). Bad JSON: 266.
QUILLO_PRIVATE QSTATUS applyDesign(QDBHANDLE hDb, const std::string& definition, bool seed,
                                   std::string* error = nullptr);

// Creates a database or template (by its extension) from a definition.
QUILLO_PRIVATE QSTATUS createFromDesign(const std::string& path, const std::string& title,
                                        const std::string& definition);

// Path of one of the platform's own definitions ("names" gives .../designs/names.json).
QUILLO_PRIVATE std::string platformDesignPath(const std::string& name);

}  // namespace quillo::store
