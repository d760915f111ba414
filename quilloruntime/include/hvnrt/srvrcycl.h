// The server recycle: one process-wide parameter set filled from the settings, the command line and the
// parameter file recycle.msg, and the steps that stop the local groupware server (gracefully, else by
// killing its processes), have the recycle starter restart it as a program or a service, confirm that it
// answers, and report each step in the recycle log and, by the notification level, as traps, pages and an
// action program. Every program the steps start runs through the platform layer's command interpreter or
// from an argument vector, never through a shell.
#pragma once
#include <cstdint>
#include <string>

#include "hvnrt/export.h"
#include "hvrt/hvpage.h"
#include "hvrt/hvsnmp.h"

inline constexpr int kRecycleLevelNone = 1;
inline constexpr int kRecycleLevelLimited = 2;
inline constexpr int kRecycleLevelVerbose = 3;

// The parameter set. Texts that the switches and the parameter file set keep at most 255 characters.
struct RecycleParameters {
  int notificationLevel = kRecycleLevelVerbose;
  int pagingEnabled = 0;
  int snmpEnabled = 0;
  int sendPages = 0;
  int sendTraps = 0;
  int traceLines = 0;
  int trapPriority = 4;
  int reboot = 0;
  std::uint32_t checkInterval = 0;  // seconds between the looks at the restarted server
  int retries = 0;                  // looks after the first
  std::uint32_t programTimeout = 300;
  std::uint32_t stopWait = 60;
  std::uint32_t restartWait = 40;
  int runActionProgram = 0;
  std::string actionProgram;
  int startProgram = 0;
  std::string program;   // the batch program run before a restart and after a failed kill
  std::string services;  // comma-separated services stopped with a kill and started with a restart
  std::string serverName;
  std::string dataDirectory;
  std::string executableDirectory;
  std::string monitorExecutableDirectory;
  std::string logsDirectory;
  std::string logFile;
  std::string logDatabase;     // the database whose opening shows the server alive
  std::string commandPrefix;   // put before every command run through the command interpreter
  std::string quilloPrograms;  // carried by the parameter file, used by nothing
  SnmpTrapRecord snmp{};
  PageRequest paging{};
  std::int16_t serviceFlag = 0;     // nonzero: the server runs as a service
  std::int16_t restartLookout = 0;  // nonzero: start the Lookout service after a confirmed restart
};

// The record of recycle.msg: 812 bytes, little-endian, texts NUL-terminated within their fields.
#pragma pack(push, 1)
struct RecycleMessage {
  std::int32_t stopWait;
  std::int32_t programTimeout;
  std::int32_t restartWait;
  char quilloPrograms[256];
  char program[256];
  std::int16_t reboot;
  char notificationLevel[10];
  std::int32_t sendPages;
  std::int32_t sendTraps;
  std::int32_t trapPriority;
  char actionProgram[256];
  std::int32_t checkInterval;
  std::int32_t retries;
};
#pragma pack(pop)
static_assert(sizeof(RecycleMessage) == 812);

// The process's parameter set.
HVNRT_API RecycleParameters& GetRecycleParameters();

// Fills the set from the settings; 0, or -1 with nothing else read when "Notification Level" is missing.
HVNRT_C int GetParameters(void);
// Applies the switches of the arguments after the program name, then holds the values within their bounds;
// -1 at once, unbounded, when an argument begins with "/?"; else 0.
HVNRT_C int parseParameters(int argc, char** argv);
// Applies the parameter file recycle.msg of the logs directory once and deletes it; a file that another
// account owns or may write, or that is shorter than a record, is refused with a line in the recycle log.
HVNRT_C void ReadParametersFromFile(void);
// The banner of the recycle utility on standard output.
HVNRT_C void ShowVersionStuff(void);

// Stops the server (gracefully, else by killing it) and starts the recycle starter; reboots through the
// configured restart command when neither worked and the reboot parameter is set.
HVNRT_C void recycleServer(std::int16_t serviceFlag);
// 1 when no groupware process is left within the stop wait, else 0.
HVNRT_C int StopQuilloServerGraceful(int stopWait, int serviceFlag);
// 1 when no groupware process is left, else 0; mode 2 is the crash detector's (its own log, the services
// read again).
HVNRT_C int KillQuilloServer(int mode);
// The starter's part: starts the server and its services and waits for it to answer.
HVNRT_C void StartQuilloServer(void);
HVNRT_C void RunBatchFile(void);
// The last two texts are accepted and not used.
HVNRT_C void NotificationRoutine(const char* message, int trapPriority, std::int16_t sendPage,
                                 const char* eventSeverity, const char* eventStatus);
HVNRT_C std::int16_t NoQuilloProcessesRunning(void);
// 0 when the log database opens; 1 when the platform cannot be started.
HVNRT_C std::int16_t OpenQuilloLog(void);
HVNRT_C void CleanUpMemory(void);
// The alive check's thread: one look at the process map and the log database.
HVNRT_API void* IsQuilloAlive(void* params, const int& stopFlag);

// The command line that starts the recycle starter with the parameter set on it.
HVNRT_API std::string RecycleStarterCommandLine();
