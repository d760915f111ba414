// The "Monitoring Parameters" document, its console record by message version, and the "Server" document.
#pragma once
#include <quillo/ocppq801.h>

#include <cstdint>
#include <optional>
#include <string>

#include "serverlist.h"

constexpr char kFieldSeparator = '\x1f';
constexpr char kRecordSeparator = '\x1e';

struct MonitoringSettings {
  std::int32_t frequency = 300;  // seconds
  std::int32_t threshold = 100;  // milliseconds
  bool activityLogging = false;
  std::int32_t activityFrequency = 60;  // minutes
  bool housekeeping = false;
  std::int32_t housekeepingAction = 1;  // 1 archive, 2 delete
  bool agentMonitoring = true;
  std::int32_t agentThreshold = 15;  // minutes
};

// The console record of the settings for a message version (1 to 5); nullopt for another version.
std::optional<std::string> FormatSettingsRecord(std::uint32_t noteId, const MonitoringSettings& s,
                                                int version);
// Reads the fields of the version's record into s, stopping at the first field that does not match (the
// fields behind it keep their values). Versions 1 and 2 turn activity logging off. False for a version
// outside 1 to 5.
bool ParseSettingsRecord(const char* text, int version, MonitoringSettings& s);
// A frequency outside 15 to 3000 seconds gives 300.
std::int32_t ClampFrequency(double seconds);

// The items the document has, read into s; a document without Monitoring_Frequency or Response_Threshold
// reads 300 and 100.
bool ReadMonitoringParameters(OQDocument& doc, MonitoringSettings& s);
// The writer of a settings document: data is the console record (const char*, or null for the defaults).
// With an unsupported version it writes nothing and refuses the document.
bool NewSettingDoc(OQDocument& doc, CServerList& list, void* data, bool isNew);
void ApplyMonitoringParameters(OQDocument& doc, CServerList& list, void* data);
// data: the reply text (std::string).
void AppendMonitoringParametersText(OQDocument& doc, CServerList& list, void* data);

// The visitor of a "Server" document.
void ReadServerDoc(OQDocument& doc, CServerList& list, void* data);

// From the first "Monitoring Parameters" document with an EnableActivityLogging item: whether activity
// logging is on and its period in minutes (off: 5; on without a frequency: 60). False when there is none.
bool ReadActivityLoggingSettings(OQQuilloSession& session, const std::string& dbPath, bool& on, int& minutes);
