// Carrying a statistic's new name into the documents that name it: the analyzer's Statistic documents and the
// monitor's Statistic Trigger documents, on databases of the local server. A document names the statistic
// when the first value of the item begins with the old name followed by the end of the text or a "." and a
// sub-value ("<name>.Count"), letter case ignored: "Mail" never names "MailVolume". A trigger item names it
// under the suite's statistic facility ("hvStats.<name>", "hvStats.<name>.Max", "hvStats.<name>.*"), as
// triggers name server statistics, or by the bare name whole ("<a>.<b>" there is statistic <b> of the
// server's facility <a>). Only the name in that first value changes; the item's other values, the facility
// and the sub-value stay as written.
#pragma once
#include <quillo/ocppq801.h>

#include <optional>
#include <string>

#include "hvnrt/export.h"

// The facility under which the suite publishes its statistics.
inline constexpr const char* HVPM_STAT_FACILITY = "hvStats";

// Every Statistic document of analyzer.qsf (in the setting "Database Directory" of section "Setup",
// component Setup; default halvern) whose StatisticName names the old name. 0, or the platform status that
// stopped the walk (documents saved before it keep the new name).
HVNRT_API OQSTATUS UpdateAnalyzerStatName(const std::string& oldName, const std::string& newName,
                                          OQQuilloSession& session);
// Every Statistic Trigger document of the monitor databases the agent reads (hvmonitordb.h: "MA Database
// List", default hvserver.qsf, in "Monitor Database Directory", default the data directory): StatName, then
// ComStats. 0, or the platform status that stopped the walk; a database later in the list is then not
// opened.
HVNRT_API OQSTATUS UpdateMonitorStatName(const std::string& oldName, const std::string& newName,
                                         OQQuilloSession& session);
// The item's first value renamed and the document saved when it names the old name; nothing when the
// document has no such text item or it names another statistic. A platform failure is thrown as its status.
HVNRT_API void ReplaceStatNameInItem(OQDocument& document, const std::string& oldName,
                                     const std::string& newName, const std::string& item);

// The value renamed when it names the old name (the trigger forms when facilityForm is set), else nothing.
HVNRT_API std::optional<std::string> hvpmRenamedValue(const std::string& value, const std::string& oldName,
                                                      const std::string& newName, bool facilityForm);
