// Rename propagation: a statistic's new name carried into the analyzer's Statistic documents and the
// monitor's Statistic Trigger documents.
#include "hvnrt/hvpmrename.h"

#include <vector>

#include "hvnrt/hvmonitordb.h"
#include "hvnrt/hvtext.h"
#include "hvrt/hvunit.h"
#include "os/text.h"
#include "statdefs/hvpmsettings.h"

using hvnrt_text::nativeOf;
using hvnrt_text::platformOf;
using hvnrt_text::throwOnFailure;
using hvpm_settings::directory;
using hvpm_settings::setting;

namespace {

constexpr const char* kAnalyzerFile = "analyzer.qsf";
constexpr const char* kAnalyzerView = "StatisticDetails";
constexpr const char* kAnalyzerItem = "StatisticName";
constexpr const char* kTriggerFormula = "SELECT Form = \"Statistic Trigger\"";
// Navigation code: the next entry in view order.
constexpr WORD kNextEntry = 8;
constexpr WORD kFirstEntry = 1;

// Renames the first value of a text item of the open document and saves it; false when the item is absent,
// not text, or names another statistic.
bool renameInItem(OQDocument& doc, const std::string& oldName, const std::string& newName,
                  const std::string& itemName, bool facilityForm) {
  if (!doc.HasItem(OQString(itemName))) return false;
  OQItem item;
  throwOnFailure(doc.GetItem(OQString(itemName), item));
  if (item.GetType() != QTYPE_TEXT_LIST && item.GetType() != QTYPE_TEXT) return false;
  OQText values;
  throwOnFailure(item.GetValue(values));
  if (values.GetCount() == 0) return false;
  OQString first;
  throwOnFailure(values.GetEntry(0, first));
  const std::optional<std::string> renamed =
      hvpmRenamedValue(nativeOf(first), oldName, newName, facilityForm);
  if (!renamed) return false;
  // The other values of the item stay as they are.
  OQText written;
  for (DWORD i = 0; i < values.GetCount(); ++i) {
    OQString entry;
    throwOnFailure(values.GetEntry(i, entry));
    throwOnFailure(written.Append(i == 0 ? platformOf(*renamed) : entry));
  }
  throwOnFailure(item.SetValue(written));
  throwOnFailure(doc.Save(0));
  return true;
}

}  // namespace

namespace {
// Whether the name stands at `at` of the value as a whole: the end of the text or a "." follows it.
bool namesAt(const std::string& value, std::size_t at, const std::string& name) {
  if (name.empty() || value.size() < at + name.size()) return false;
  if (!os::text::iequal(std::string_view(value).substr(at, name.size()), name)) return false;
  return value.size() == at + name.size() || value[at + name.size()] == '.';
}
}  // namespace

std::optional<std::string> hvpmRenamedValue(const std::string& value, const std::string& oldName,
                                            const std::string& newName, bool facilityForm) {
  HV_GUARD_BEGIN
  // A trigger's bare "<a>.<b>" is statistic <b> of the server's facility <a>: only the whole name is ours.
  if (facilityForm ? os::text::iequal(value, oldName) : namesAt(value, 0, oldName))
    return newName + value.substr(oldName.size());
  if (!facilityForm) return std::nullopt;
  const std::string facility = std::string(HVPM_STAT_FACILITY) + ".";
  if (value.size() > facility.size() && os::text::iequal(value.substr(0, facility.size()), facility) &&
      namesAt(value, facility.size(), oldName))
    return value.substr(0, facility.size()) + newName + value.substr(facility.size() + oldName.size());
  return std::nullopt;
  HV_GUARD_END
}

void ReplaceStatNameInItem(OQDocument& document, const std::string& oldName, const std::string& newName,
                           const std::string& item) {
  HV_GUARD_BEGIN
  renameInItem(document, oldName, newName, item, true);
  HV_GUARD_END_PASS_STATUS
}

OQSTATUS UpdateAnalyzerStatName(const std::string& oldName, const std::string& newName,
                                OQQuilloSession& session) {
  HV_GUARD_BEGIN
  const std::string path = directory(setting("Database Directory", "Setup", HV_COMPONENT_SETUP,
                                             hvpm_settings::kDefaultDirectory)) +
                           kAnalyzerFile;
  OQDatabase db;
  try {
    throwOnFailure(session.GetDatabase(db, platformOf(path), OQString("")));
    throwOnFailure(db.Open());
    OQViewFolder view;
    throwOnFailure(db.GetViewFolder(OQString(kAnalyzerView), view));
    throwOnFailure(view.Open());
    OQVFEntry entry;
    for (OQSTATUS step = view.Goto(kFirstEntry, &entry); step == 0; step = view.Goto(kNextEntry, &entry)) {
      if (!entry.IsMainTopic()) continue;
      // Column 1 begins with StatisticName; it spares opening the documents of other statistics.
      OQItem column;
      if (entry.GetColumnItem(1, column) != 0) continue;
      OQString shown;
      if (column.GetFirstText(shown) != 0 || !hvpmRenamedValue(nativeOf(shown), oldName, newName, false))
        continue;
      OQDocument doc;
      throwOnFailure(entry.GetDocument(doc));
      throwOnFailure(doc.Open());
      renameInItem(doc, oldName, newName, kAnalyzerItem, false);
      doc.Close();
    }
    view.Close();
    db.Close();
    return 0;
  } catch (OQSTATUS status) {
    db.Close();
    return status;
  }
  HV_GUARD_END
}

OQSTATUS UpdateMonitorStatName(const std::string& oldName, const std::string& newName,
                               OQQuilloSession& session) {
  HV_GUARD_BEGIN
  // Where the agent finds the databases it monitors: the triggers renamed are the ones it runs.
  const std::string list = hvMonitorDatabaseSetting().value_or(HV_DEFAULT_MONITOR_DATABASE);
  const std::string folder = hvMonitorDirectory();
  for (const std::string& name : hvMonitorDatabaseNames(list)) {
    OQDatabase db;
    try {
      throwOnFailure(session.GetDatabase(db, platformOf(hvMonitorFile(folder, name)), OQString("")));
      throwOnFailure(db.Open());
      OQNoteArray found;
      throwOnFailure(db.Search(OQString(kTriggerFormula), found));
      for (DWORD i = 0; i < found.GetCount(); ++i) {
        OQDocument doc;
        throwOnFailure(db.GetDocument(found[i].GetNoteID(), doc));
        throwOnFailure(doc.Open());
        renameInItem(doc, oldName, newName, "StatName", true);
        renameInItem(doc, oldName, newName, "ComStats", true);
        doc.Close();
      }
      db.Close();
    } catch (OQSTATUS status) {
      db.Close();
      return status;
    }
  }
  return 0;
  HV_GUARD_END
}
