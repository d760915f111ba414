/*
 * Classifies parameter names by fixed tables and checks whether a parameter's texts fit their
 * document fields. Two tables list names by section, one of numeric settings and one of further
 * settings held as document texts; a shared lookup compares section and name without regard to
 * case. The numeric question consults the first table, the document question both. The length
 * check is independent of the tables and names the first text that would be cut.
 */
#include "hvnrt/hvparamrules.h"

#include <cstring>
#include <vector>

#include "os/text.h"

namespace {
struct SectionNames {
  const char* section;
  std::vector<const char*> names;
};

// The table is built on the first call and shared from then on; callers get a reference to it and
// copy nothing.
const std::vector<SectionNames>& numericSettings() {
  static const std::vector<SectionNames> table = {
      {"HVAgent",
       {"Monitoring Frequency", "Max Programs Per Cycle", "Max Threads", "Max Fires Per Trigger", "Debug",
        "Refresh Cache Time", "Server Init Time (seconds)", "Run Silent", "Start Time Adjustment",
        "Display Trigger Processing", "Min Database Size to Compact", "User Program Timeout (seconds)"}},
      {"Paging",
       {"Enabled", "Port Speed", "Pager Timeout", "Connection Timeout", "Max Page Length", "Dial Attempts"}},
      {"Paging Server", {"Debug", "Port Speed", "Max Page Length", "Dial Attempts"}},
      {"SNMP", {"Enabled", "Default Priority", "Send trap on Startup"}},
      {"Mail", {"Save Mail"}},
      {"Crash Detection",
       {"Send Page (1)", "Send Page (2)", "Send Trap (1)", "Send Trap (2)", "Start Program (1)",
        "Start Program (2)", "Trap Priority (1)", "Trap Priority (2)", "Server Load Adjustment Time",
        "Initial Wait Time", "Refresh Parameters Time (minutes)", "Use Full Path to Monitor Application",
        "Run QSD", "QSD Wait Time"}},
      {"Recycle",
       {"How Often to Check", "Program Timeout", "Reboot", "Retries", "Run Action Program", "Send Pages",
        "Send Traps", "Start Program", "Trap Priority", "Terminate Quillo Time (seconds)",
        "Wait for Server to Restart (seconds)"}},
      {"HVAZL", {"Enabled", "Debug", "Send Up Message", "Send Last Evaluation Message"}},
      {"Availability Stats", {"Enabled", "Precision", "Use Status Db"}},
      {"Logs", {"Log Level"}},
      {"Preferences", {"EMail Report", "Save To Database", "Use Common Server Name", "Include Date Path"}},
  };
  return table;
}

// A name may stand in both tables, as "Enabled" of "Paging" does; it then counts as numeric and as
// a document setting.
const std::vector<SectionNames>& documentTexts() {
  static const std::vector<SectionNames> table = {
      {"HVAgent", {"Begin Idle Time", "End Idle Time"}},
      {"Availability Stats", {"Calculation Time"}},
      {"Crash Detection", {"Corrective Action"}},
      {"Mail", {"Send To", "Copy To", "Subject", "Send Tip of the Day", "Tip Number"}},
      {"Message Center Gateway", {"VRX Event Enabled"}},
      {"Paging", {"Paging Number", "Pager ID", "Init String", "Dial Type", "Enabled"}},
      {"SNMP", {"Community name", "Enterprise ID", "Default priority", "Send trap on startup"}},
  };
  return table;
}

// The name counts only within its own section: "debug" in "paging server" is found, while "Debug"
// in "Paging" is not. A null name or section gives false.
bool inTable(const std::vector<SectionNames>& table, const char* name, const char* section) {
  if (!name || !section) return false;
  for (const auto& s : table) {
    if (!os::text::iequal(s.section, section)) continue;
    for (const char* n : s.names)
      if (os::text::iequal(n, name)) return true;
  }
  return false;
}
}  // namespace

HVNRT_C int hvIsNumericSetting(const char* name, const char* section) {
  return inTable(numericSettings(), name, section) ? 1 : 0;
}

// The condition covers both lookups, since || binds tighter than the conditional operator.
HVNRT_C int hvIsDocumentSetting(const char* name, const char* section) {
  return inTable(numericSettings(), name, section) || inTable(documentTexts(), name, section) ? 1 : 0;
}

// Returns a literal that names the first text too long for its field, or an empty text when all
// fit. A null pointer counts as length 0.
HVNRT_C const char* hvParameterDocumentCut(const char* category, const char* parameter, const char* value) {
  const std::size_t c = category ? std::strlen(category) : 0, p = parameter ? std::strlen(parameter) : 0,
                    v = value ? std::strlen(value) : 0;
  if (c > HV_PARAMDOC_NAME_SIZE - 1u) return "the category";
  if (p > HV_PARAMDOC_TEXT_SIZE - 1u) return "the parameter";
  // Parameter and value share one field. With a size of 100, a parameter of 30 characters leaves
  // 69 for the value. The parameter must be checked first: a longer one would make this unsigned
  // subtraction wrap to a huge limit.
  if (v > HV_PARAMDOC_TEXT_SIZE - 1u - p) return "the value";
  return "";
}
