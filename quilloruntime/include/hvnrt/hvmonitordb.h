// Where the monitor keeps its databases, read the one way by every program that opens them (the agent, the
// console's handlers, the statistic rename): the directory of "Monitor Database Directory" and the names of
// "MA Database List", both in section HVAgent of the Monitor component. The directory also holds the
// parameter database hvparam.qsf that the agent reads.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hvnrt/export.h"

// The name of the database the agent copies its parameter documents from, in the monitor directory.
inline constexpr const char* HV_PARAMETER_DATABASE = "hvparam.qsf";
// The monitor database the agent falls back to when "MA Database List" is missing.
inline constexpr const char* HV_DEFAULT_MONITOR_DATABASE = "hvserver.qsf";

// The directory setting read whole, the separators at its end dropped; "" when it is missing or empty, which
// is the server's data directory (relative paths are resolved against it).
HVNRT_API std::string hvMonitorDirectory();
// A file of that directory: the name alone for "", else the directory, a '/' and the name (no second
// separator when the directory already ends in one). hvMonitorFile(dir, "") is the prefix of its files.
HVNRT_API std::string hvMonitorFile(const std::string& directory, const std::string& name);
// "MA Database List" read whole; nullopt when it is missing or empty.
HVNRT_API std::optional<std::string> hvMonitorDatabaseSetting();
// The database names of such a list: the pieces between commas with the blanks around them dropped, empty
// ones left out ("hvserver.qsf, hvsecond.qsf" gives both names, "a,,b," gives a and b).
HVNRT_API std::vector<std::string> hvMonitorDatabaseNames(std::string_view list);
