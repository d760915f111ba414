// stats: the statistics of the state file as the server's statistics requests and console show them.
#pragma once
#include <string>

#include "base/private.h"

namespace quillo::admin {

// One line "<Facility>.<Name> = <value>\n" for each statistic whose facility and name match the patterns
// (null matches all), the values as StatToText gives them; the international settings are read once.
QUILLO_PRIVATE std::string statisticsText(const char* facility, const char* name);

}  // namespace quillo::admin
