// Name matching against names lists whose entries may be groups of the address books, and a user's access
// level to a database.
#pragma once
#include <quillo/ocppq801.h>

#include <cstdint>
#include <string>
#include <vector>

#include "hvnrt/export.h"

// The platform's seven access levels reduced to four: no access (also depositor), reader, author (also editor
// and designer), manager.
enum ACCESS_TYPE : std::int32_t {
  HV_ACCESS_NONE = 0,
  HV_ACCESS_READER = 1,
  HV_ACCESS_AUTHOR = 2,
  HV_ACCESS_MANAGER = 3,
};

// 1 when the probe (useProbe nonzero) or this process's own name (useProbe 0) belongs to the names list
// (entries separated by ";" or ","), groups opened up through the local address books; else 0. Names compare
// whole, abbreviated and with letters folded, so a bare common name matches only a bare entry or member. A
// list over 4,095 characters, or an entry or probe over 511, is refused with 0. The fourth argument is not
// read.
HVNRT_API std::int32_t NameInList(const char* namesList, const char* probe, std::int32_t useProbe,
                                  std::int32_t unused);

// The access of the first of a user's name forms to a database: its own access-list entry, else the highest
// of its groups', else "anonymous" or "-Default-". 1 when a level was found; the database is closed
// afterwards.
HVNRT_API std::int32_t hvGetAccessLevel(OQDatabase& db, std::vector<std::string>& names, ACCESS_TYPE& type,
                                        std::string& errorText);

// Bracket a caller's lookups; no cache is kept.
HVNRT_API std::int16_t InitGroupCache(OQQuilloSession& session);
HVNRT_API void TermGroupCache();
