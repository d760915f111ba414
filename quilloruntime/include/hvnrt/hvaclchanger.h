// Gives a person, server or group a stated access level in the access list of a local database.
#pragma once
#include <quillo/ocppq801.h>

#include <cstdint>

#include "hvnrt/export.h"

// Changes the level and user type of the entry named entryName (names compared without regard to case), or
// adds the entry when the list has none, and saves the list; progress goes to standard output. 0 when the
// list was saved, else the platform status that stopped it. A failure while building, adding or changing the
// entry throws HVException with the failing step's name.
HVNRT_API std::uint32_t HVAclChanger(OQQuilloSession& session, const char* dbPath, const char* entryName,
                                     OQACLUSERTYPE userType, OQACLLEVEL level);
