// The agent's settings: read from the registry into one immutable snapshot that the threads share, and the
// parameter documents of hvparam.qsf that are copied into the registry first, the most specific one winning.
#pragma once
#include <quillo/nquillo.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

struct SearchContext;

struct AgentSettings {
  // Quillo (Brevant)
  std::string serverName;
  std::string logDatabase = "log.qsf";
  std::string dataDirectory;
  std::string databasesAlwaysOpen;  // lower case, comma-separated
  // HVAgent
  std::string monitorDatabaseDirectory;
  std::string beginIdleTime, endIdleTime;
  std::string maDatabaseList;
  std::uint32_t debug = 0;
  std::uint32_t monitoringFrequency = 15;
  std::uint32_t refreshCacheTime = 1;
  std::uint32_t maxProgramsPerCycle = 60;
  std::uint32_t maxThreads = 300;
  std::uint32_t serverInitTime = 4;
  std::uint32_t runSilent = 1;
  std::uint32_t startTimeAdjustment = 0;
  std::uint32_t displayTriggerProcessing = 0;
  std::uint32_t minDatabaseSizeToCompact = 1000000;
  std::uint32_t userProgramTimeout = 60;  // seconds a User trigger's program may run; 0 without limit
  // Availability Stats
  std::uint32_t availabilityEnabled = 1;
  std::uint32_t availabilityPrecision = 5;
  std::string calculationTime = "11:45 PM";
  std::uint32_t useStatusDb = 0;
  // HVAZL
  std::uint32_t hubEnabled = 0;
  std::uint32_t sendUpMessage = 0;
  std::uint32_t sendLastEvaluationMessage = 0;
  std::string hubServer;
  // Message Center Gateway
  std::uint32_t vrxEventEnabled = 0;
  // Crash Detection
  std::string correctiveAction = "RECYCLE";
  // Mail
  std::uint32_t saveMail = 0;
  std::string mailDatabase = "hvmail.qsf";
  std::string sendTo, copyTo, subject, attachFileName, importFileName;
  std::string mailServer;
  std::uint32_t sendTipOfTheDay = 0;
  std::uint32_t tipNumber = 30;
  // Paging
  std::string pagingServer = "localhost";
  std::string commPort = "~";
  std::string pagingNumber = "~", pagerId = "~", initString = "~", dialType = "~";
  std::uint32_t portSpeed = 0;
  std::uint32_t connectionTimeout = 300;
  std::uint32_t pagerTimeout = 120;
  std::uint32_t portNumber = 21370;
  std::uint32_t dialAttempts = 0;
  std::uint32_t maxPageLength = 0;
  std::uint32_t pagingEnabled = 0;
  // SNMP
  std::uint32_t snmpEnabled = 0;
  std::uint32_t sendTrapOnStartup = 0;
  std::string community = "public";
  std::string snmpHost = "localhost";
  std::string enterpriseId;
  std::uint32_t defaultPriority = 4;
  // Logs (Brevant): the setting, else logs/ of the machine root
  std::string logsDirectory;
};

// The snapshot in force; never null once the agent read its settings (a default one before).
std::shared_ptr<const AgentSettings> agentSettings();
void publishAgentSettings(std::shared_ptr<const AgentSettings> settings);
// Copies the snapshot, lets edit change the copy and publishes it, serialised with every other publisher.
void updateAgentSettings(const std::function<void(AgentSettings&)>& edit);

// 0, or -1 when a required setting is missing (its message logged).
int ReadAgentParameters();

// Parameter documents: mode 1 all, mode 0 those changed since the stamp, which moves forward.
void LoadParameterDocuments(int mode, TIMEDATE* since);
QSTATUS ReadParameters(SearchContext* context, QNOTEID noteId);
// 1 and the level (2 this server, 1 a group or list holding it, 0 "*") when the document applies.
int ParameterApplies(const char* documentServer, const char* thisServer, std::int16_t* level);
// 1 when a document of this level may set the value of the setting.
int RaiseParameterLevel(const std::string& component, const std::string& section, const std::string& name,
                        std::int16_t level);
void StoreParameter(const char* name, const char* value, std::int16_t level, const char* section,
                    const char* component);
int IsNumericSetting(const char* name, const char* section);
// 1 when a parameter document may set the setting.
int IsDocumentSetting(const char* name, const char* section);
// The flag a stored parameter sets; the refresh clears it before loading.
bool parametersChanged();
void clearParametersChanged();
// Forgets the precedence of earlier documents (a new agent run).
void resetParameterPrecedence();

// A path below the monitor database directory: the bare name when the directory is empty (or, with
// dataDirectoryToo, equal to the data directory), else directory, '/' and name.
std::string monitorPath(const AgentSettings& s, const std::string& name, bool dataDirectoryToo);
