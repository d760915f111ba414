// The settings document and its console record. A mistyped item reads as its default with a log line, so
// one bad document never stops the cycle.
#include "settingsdoc.h"

#include <cctype>
#include <climits>
#include <cmath>
#include <cstdio>
#include <vector>

#include "hvnrt/hvtext.h"
#include "hvrt/hvfunc.h"
#include "hvrt/hvunit.h"
#include "os/text.h"
#include "zlglobal.h"

namespace {
// NewSettingDoc stores one of these two numbers in EnableActivityLogging_icon, and
// ReadMonitoringParameters tests for exact equality with kTicked, so any other number reads as
// off.
constexpr double kTicked = 82;
constexpr double kUnticked = 81;
constexpr const char* kActivityOn = "Enable Activity Logging";
constexpr const char* kHousekeepingOn = "Enable Housekeeping";
constexpr const char* kAgentOn = "Enable HV Agent Monitoring";

// Truncates toward zero and saturates: 99.9 gives 99, 1e12 gives INT32_MAX. The tests come before
// the cast because converting NaN or an out-of-range double to an integer is undefined in C++.
std::int32_t toInt(double v) {
  if (std::isnan(v)) return 0;
  if (v >= 2147483647.0) return INT32_MAX;
  if (v <= -2147483648.0) return INT32_MIN;
  return static_cast<std::int32_t>(std::trunc(v));
}

// A number item's first value, or the fallback (with a log line when the item is there but unreadable).
double readNumber(OQDocument& doc, const char* item, double fallback) {
  if (!doc.HasItem(item)) return fallback;
  // A failure arrives either as a thrown status or as a nonzero return; both end in the fallback,
  // so callers need no error path of their own.
  try {
    double v = 0;
    if (doc.GetItemNumber(item, v) == 0) return v;
  } catch (std::uint32_t status) {
    LogError("Error: %s, in ReadMonitoringParameters, item %s", hvnrt_text::statusText(status).c_str(), item);
    return fallback;
  }
  LogError("Error: item %s is not a number, in ReadMonitoringParameters", item);
  return fallback;
}

// A text item's values joined with ";"; nullopt when it is missing or unreadable.
std::optional<std::string> readText(OQDocument& doc, const char* item) {
  // nullopt is not the same as an empty text: ReadActivityLoggingSettings takes an empty item as
  // "off", but on nullopt goes on to the next document.
  if (!doc.HasItem(item)) return std::nullopt;
  try {
    OQString out;
    if (doc.GetItemText(item, out) == 0) return out.str();
  } catch (std::uint32_t status) {
    LogError("Error: %s, in ReadMonitoringParameters, item %s", hvnrt_text::statusText(status).c_str(), item);
  }
  return std::nullopt;
}

// Reads one number the way "%d" does (blanks, a sign, digits; saturated); false when there is none.
bool scanInt(const char*& p, std::int32_t& out) {
  // Works on a copy, so p moves only on success and a failed scan leaves the caller's position
  // unchanged.
  const char* q = p;
  while (*q && std::isspace(static_cast<unsigned char>(*q))) ++q;
  bool negative = false;
  if (*q == '+' || *q == '-') negative = *q++ == '-';
  if (!std::isdigit(static_cast<unsigned char>(*q))) return false;
  long long v = 0;
  while (std::isdigit(static_cast<unsigned char>(*q))) {
    // v stops growing once it reaches 10000000000, which keeps it far inside long long, while the
    // remaining digits are still consumed so that p ends behind the whole number. "99999999999"
    // thus reaches the saturation below and gives INT32_MAX.
    if (v < 10000000000LL) v = v * 10 + (*q - '0');
    ++q;
  }
  if (negative) v = -v;
  out = v > INT32_MAX ? INT32_MAX : v < INT32_MIN ? INT32_MIN : static_cast<std::int32_t>(v);
  p = q;
  return true;
}

// The numbers of a record, each after one separator of any kind, up to `count` or the first that fails.
std::vector<std::int32_t> scanFields(const char* text, std::size_t count) {
  std::vector<std::int32_t> out;
  const char* p = text ? text : "";
  for (std::size_t i = 0; i < count; ++i) {
    // The separator is skipped without a look at what it is, so "12.5" gives 12 and 5. An empty
    // field ends the scan: of "7", "60", "", "1" joined by 0x1F only 7 and 60 are returned,
    // because the second separator in a row is no number.
    if (i > 0) {
      if (!*p) break;
      ++p;
    }
    std::int32_t v;
    if (!scanInt(p, v)) break;
    out.push_back(v);
  }
  return out;
}
}  // namespace

std::int32_t ClampFrequency(double seconds) {
  if (std::isnan(seconds)) return 300;
  // Truncation comes before the range test: 14.9 becomes 14 and gives 300, while 3000.7 becomes
  // 3000 and is kept. Infinities fail the test and give 300 too.
  double t = std::trunc(seconds);
  return t >= 15 && t <= 3000 ? static_cast<std::int32_t>(t) : 300;
}

// Writes 4 fields for versions 1 and 2, 6 for 3 and 4, and 10 for 5. ParseSettingsRecord reads by
// position, so a change of the order or number of fields must be made in both.
std::optional<std::string> FormatSettingsRecord(std::uint32_t noteId, const MonitoringSettings& s,
                                                int version) {
  const char sep = kFieldSeparator;
  // From version 3 on this flag fills both field 3 and field 4. With note id 10 and the default
  // settings, version 3 gives 10, 300, 100, 0, 0, 60.
  int flag = s.activityLogging ? 1 : 0;
  if (version == 1 || version == 2)
    return formatText("%u%c%d%c%d%c%d", noteId, sep, s.frequency, sep, s.threshold, sep, flag);
  if (version == 3 || version == 4)
    return formatText("%u%c%d%c%d%c%d%c%d%c%d", noteId, sep, s.frequency, sep, s.threshold, sep, flag, sep,
                      flag, sep, s.activityFrequency);
  if (version == 5)
    return formatText("%u%c%d%c%d%c%d%c%d%c%d%c%d%c%d%c%d%c%d", noteId, sep, s.frequency, sep, s.threshold,
                      sep, flag, sep, flag, sep, s.activityFrequency, sep, s.housekeeping ? 1 : 0, sep,
                      s.housekeepingAction, sep, s.agentMonitoring ? 1 : 0, sep, s.agentThreshold);
  return std::nullopt;
}

bool ParseSettingsRecord(const char* text, int version, MonitoringSettings& s) {
  if (version < 1 || version > 5) return false;
  // These counts match the fields FormatSettingsRecord writes for the same version; a longer
  // record's tail is not read.
  std::size_t count = version <= 2 ? 4 : version <= 4 ? 6 : 10;
  std::vector<std::int32_t> f = scanFields(text, count);
  // Field 0 (the note id) and field 3 are read and ignored.
  if (f.size() > 1) s.frequency = f[1];
  // Values are taken over without a range check; NewSettingDoc checks them after the call.
  if (f.size() > 2) s.threshold = f[2];
  if (version <= 2) {
    s.activityLogging = false;
    return true;
  }
  if (f.size() > 4) s.activityLogging = f[4] != 0;
  if (f.size() > 5) s.activityFrequency = f[5];
  if (version == 5) {
    if (f.size() > 6) s.housekeeping = f[6] != 0;
    if (f.size() > 7) s.housekeepingAction = f[7];
    if (f.size() > 8) s.agentMonitoring = f[8] != 0;
    if (f.size() > 9) s.agentThreshold = f[9];
  }
  return true;
}

// Assigns every field of s, from the item or from the fallback given here, so the struct's own
// initial values play no part. Numbers are saturated to 32 bits but not checked for their range.
bool ReadMonitoringParameters(OQDocument& doc, MonitoringSettings& s) {
  HV_GUARD_BEGIN
  s.frequency = toInt(readNumber(doc, "Monitoring_Frequency", 300));
  s.threshold = toInt(readNumber(doc, "Response_Threshold", 100));
  s.activityLogging = readNumber(doc, "EnableActivityLogging_icon", kUnticked) == kTicked;
  s.activityFrequency = toInt(readNumber(doc, "Activity_Logging_Frequency", 60));
  std::optional<std::string> t = readText(doc, "EnableHousekeeping");
  // Any non-empty text means on; the writer stores an empty text for off.
  s.housekeeping = t && !t->empty();
  t = readText(doc, "HousekeepingAction");
  // A missing item and "Archive" in any letter case give 1, every other text gives 2.
  s.housekeepingAction = !t || os::text::iequal(*t, "Archive") ? 1 : 2;
  t = readText(doc, "EnableAgentMonitoring");
  // A document without the item reads as off, although a new MonitoringSettings starts with agent
  // monitoring on.
  s.agentMonitoring = t && !t->empty();
  s.agentThreshold = toInt(readNumber(doc, "AgentMonitoringThreshold", 15));
  return true;
  HV_GUARD_END_PASS_STATUS
}

// Fills the settings, lays the console's record over them and checks the result before the first
// item is replaced, so a refused record leaves the document's items as they were.
bool NewSettingDoc(OQDocument& doc, CServerList& list, void* data, bool) {
  HV_GUARD_BEGIN
  MonitoringSettings s;
  const char* text = static_cast<const char*>(data);
  if (text) {
    int version = list.GetRequestVersion();
    if (version < 1 || version > 5) {
      LogError("Error: version# %d, is not supported in NewSettingDoc", version);
      list.RefuseWrite(formatText("Error: %d message version is not supported.", version));
      return false;
    }
    // Records before version 5 have no housekeeping or agent fields. Taking the running task's
    // values keeps a save from an older console from resetting them to the defaults.
    if (version < 5) {
      TaskParameters& task = taskParameters();
      s.housekeeping = task.housekeeping;
      s.housekeepingAction = task.housekeepingAction;
      s.agentMonitoring = task.agentMonitoring;
      s.agentThreshold = task.agentThreshold;
    }
    ParseSettingsRecord(text, version, s);
    // A console's value the task would not use as given is refused, not stored to be read otherwise.
    // The frequency alone is brought into its range, as every reader of the document does.
    s.frequency = ClampFrequency(s.frequency);
    // The first test that fails supplies the reason; an empty text afterwards means the record is
    // accepted.
    std::string why;
    if (s.threshold < 0)
      why = formatText("Error: a response threshold of %d ms is below 0.", s.threshold);
    else if (s.activityFrequency < 1)
      why = formatText("Error: an activity logging frequency of %d minutes is below 1.", s.activityFrequency);
    else if (s.housekeepingAction != 1 && s.housekeepingAction != 2)
      why = formatText("Error: %d is not a housekeeping action (1 or 2).", s.housekeepingAction);
    else if (s.agentThreshold < 0)
      why = formatText("Error: an agent monitoring threshold of %d minutes is below 0.", s.agentThreshold);
    if (!why.empty()) {
      list.RefuseWrite(why);
      return false;
    }
  }
  try {
    doc.ReplaceItemValue("Monitoring_Frequency", OQNumbers(s.frequency));
    doc.ReplaceItemValue("Response_Threshold", OQNumbers(s.threshold));
    // Activity logging is held in two items: ReadActivityLoggingSettings reads this text,
    // ReadMonitoringParameters the icon number. They must be written together, or the
    // response-time thread and the monitor would see different settings.
    doc.ReplaceItemValue("EnableActivityLogging", OQText(s.activityLogging ? kActivityOn : ""));
    doc.ReplaceItemValue("EnableActivityLogging_icon", OQNumbers(s.activityLogging ? kTicked : kUnticked));
    doc.ReplaceItemValue("Activity_Logging_Frequency", OQNumbers(s.activityFrequency));
    doc.ReplaceItemValue("EnableHousekeeping", OQText(s.housekeeping ? kHousekeepingOn : ""));
    doc.ReplaceItemValue("HousekeepingAction", OQText(s.housekeepingAction == 1 ? "Archive" : "Delete"));
    doc.ReplaceItemValue("EnableAgentMonitoring", OQText(s.agentMonitoring ? kAgentOn : ""));
    doc.ReplaceItemValue("AgentMonitoringThreshold", OQNumbers(s.agentThreshold));
  } catch (std::uint32_t status) {
    LogError("Error: %s, in NewSettingDoc", hvnrt_text::statusText(status).c_str());
  }
  return true;
  HV_GUARD_END_PASS_STATUS
}

// Runs once for each document visited, so with several settings documents the last one read wins.
// The activity logging frequency is not taken over here; RunRTThread reads it from the document
// itself.
void ApplyMonitoringParameters(OQDocument& doc, CServerList& list, void*) {
  HV_GUARD_BEGIN
  MonitoringSettings s;
  ReadMonitoringParameters(doc, s);
  list.SetMonitoringFrequency(s.frequency);
  TaskParameters& task = taskParameters();
  // The task's threshold is unsigned, and without the test a stored -1 would turn into 4294967295.
  task.responseThreshold = s.threshold < 0 ? 0u : static_cast<std::uint32_t>(s.threshold);
  list.SetActivityLogging(s.activityLogging);
  task.housekeeping = s.housekeeping;
  task.housekeepingAction = s.housekeepingAction;
  task.agentMonitoring = s.agentMonitoring;
  task.agentThreshold = s.agentThreshold;
  HV_GUARD_END_PASS_STATUS
}

// Adds one record per visited document to the same reply. data must point to a std::string, as it
// is dereferenced without a null test.
void AppendMonitoringParametersText(OQDocument& doc, CServerList& list, void* data) {
  HV_GUARD_BEGIN
  std::string& reply = *static_cast<std::string*>(data);
  MonitoringSettings s;
  ReadMonitoringParameters(doc, s);
  // Answering a console also brings the list's activity flag in line with the document, without
  // waiting for the next ApplyMonitoringParameters.
  if (list.GetActivityLogging() != s.activityLogging) list.SetActivityLogging(s.activityLogging);
  int version = list.GetRequestVersion();
  std::optional<std::string> record = FormatSettingsRecord(doc.GetNoteID(), s, version);
  // The separator goes in front of each record but the first, so the reply never ends with one.
  if (!reply.empty()) reply += kRecordSeparator;
  reply += record ? *record : formatText("Error: %d message version is not supported.", version);
  HV_GUARD_END_PASS_STATUS
}

// Gathers name and active flag first and passes them on in a single SetServer call. A document
// with a missing or empty name is skipped, and a status thrown on the way is logged here, so that
// the pass can go on to the next document.
void ReadServerDoc(OQDocument& doc, CServerList& list, void*) {
  HV_GUARD_BEGIN
  try {
    if (!doc.HasItem("Server_Name")) return;
    OQItem item;
    OQString name, active;
    doc.GetItem("Server_Name", item);
    item.GetFirstText(name);
    bool isActive = false;
    // A document without IsActive is not watched: documents of this system always carry it.
    if (doc.HasItem("IsActive")) {
      OQItem flag;
      doc.GetItem("IsActive", flag);
      flag.GetFirstText(active);
      isActive = os::text::iequal(active.str(), "Active");
    }
    if (name.str().empty()) return;
    list.SetServer(name.str(), doc.GetNoteID(), isActive);
  } catch (std::uint32_t status) {
    LogError("Error: %s, in ReadServerDoc", hvnrt_text::statusText(status).c_str());
  }
  HV_GUARD_END_PASS_STATUS
}

// on and minutes are assigned only once an item is found. When the result is false they keep the
// caller's values, which lets RunRTThread carry on with its last known settings. The database is
// opened through an object of its own, apart from the list's.
bool ReadActivityLoggingSettings(OQQuilloSession& session, const std::string& dbPath, bool& on,
                                 int& minutes) {
  HV_GUARD_BEGIN
  OQDatabase db;
  bool found = false;
  try {
    session.GetDatabase(db, dbPath.c_str(), "");
    db.Open();
    OQNoteArray notes;
    db.Search(FormFormula(kFormSettings), notes);
    for (DWORD i = 0; i < notes.GetCount() && !found; ++i) {
      OQDocument doc;
      // The assignment goes through the base class, so just the OQNote part of doc is set from the
      // array's entry; Open then follows before an item is read.
      static_cast<OQNote&>(doc) = notes[i];
      doc.Open();
      std::optional<std::string> text = readText(doc, "EnableActivityLogging");
      if (text) {
        found = true;
        if (text->empty()) {
          on = false;
          // With logging off this is still the period after which RunRTThread looks at the
          // document again, so switching it on is noticed after about five minutes.
          minutes = 5;
        } else {
          on = true;
          minutes = toInt(readNumber(doc, "Activity_Logging_Frequency", 60));
        }
      }
      doc.Close();
    }
  } catch (std::uint32_t status) {
    LogError("Error: %s, in ReadActivityLoggingSettings", hvnrt_text::statusText(status).c_str());
  }
  // Stands behind the catch so that the database is closed after a failed search or document as
  // well.
  if (db.IsOpen()) db.Close();
  return found;
  HV_GUARD_END_PASS_STATUS
}
