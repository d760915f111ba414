// The monitor directory and database list from the settings.
#include "hvnrt/hvmonitordb.h"

#include "hvrt/hvparam.h"
#include "hvrt/hvunit.h"
#include "os/text.h"

// Reads the monitor's directory and database list from the HVAgent settings, and joins file paths
// and splits list text for callers. A missing directory setting becomes empty text, which
// hvMonitorFile turns into a bare file name.
HVNRT_API std::string hvMonitorDirectory() {
  HV_GUARD_BEGIN
  std::string dir = GetParamText("Monitor Database Directory", "HVAgent", HV_COMPONENT_MONITOR).value_or("");
  while (!dir.empty() && (dir.back() == '/' || dir.back() == '\\')) dir.pop_back();
  return dir;
  HV_GUARD_END
}

// "Halvern" and "a.qsf" give "Halvern/a.qsf"; a directory already ending in either separator gets
// no second one.
HVNRT_API std::string hvMonitorFile(const std::string& directory, const std::string& name) {
  if (directory.empty()) return name;
  if (directory.back() == '/' || directory.back() == '\\') return directory + name;
  return directory + "/" + name;
}

HVNRT_API std::optional<std::string> hvMonitorDatabaseSetting() {
  HV_GUARD_BEGIN
  return GetParamText("MA Database List", "HVAgent", HV_COMPONENT_MONITOR);
  HV_GUARD_END
}

HVNRT_API std::vector<std::string> hvMonitorDatabaseNames(std::string_view list) {
  return os::text::splitList(list, ",");
}
