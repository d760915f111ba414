// The crash detector's settings: where each lives in the hive, its default, the clamping that stands in for
// the ranges of a configuration sheet, and the corrective-action codes. The utility and its watchdog read
// them through this one unit.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

// Corrective actions of "Corrective Action"; 4 is the suspect notification of the action routine.
enum CrashAction : int {
  kActionRecycle = 0,
  kActionRecycleNoReboot = 1,
  kActionReboot = 2,
  kActionNotify = 3,
  kActionSuspect = 4,
  kActionOff = 5
};
// The code of a setting text, compared without regard to case; any text not listed (the empty one too) is
// notify only.
int CorrectiveActionCode(std::string_view text);
// The setting text of a code: 0, 1, 2 and 5 their own, every other code "NOTIFY".
const char* CorrectiveActionText(int code);

// Sheet ranges the reader applies in place of a dialog's checks.
inline constexpr int kInitialWaitMin = 20, kInitialWaitMax = 120;
inline constexpr int kLoadAdjustmentMax = 180;  // a negative value is taken as 60; 0 (unset) stays 0

// The settings in effect. A fresh record holds the values of a first reading; a later reading keeps what a
// missing number, and a missing text among those the utility remembers, held before.
struct CrashSettings {
  // Notification: "(1)" when the server is suspect, "(2)" when it is known to have crashed.
  int sendPage1 = 0, sendTrap1 = 0, startProgram1 = 0, sendPage2 = 0, sendTrap2 = 0, startProgram2 = 0;
  int trapPriority1 = 0, trapPriority2 = 0;
  std::string program1, program2;
  bool pagingEnabled = false, snmpEnabled = false;
  // Actions and monitoring.
  int correctiveAction = kActionNotify;
  int useFullPath = 1;
  std::string application;  // as stored; empty opens log.qsf
  std::string dataDirectory;
  int loadAdjustment = 0;             // seconds (S)
  int initialWait = kInitialWaitMin;  // seconds
  int refreshMinutes = 20;
  int programTimeout = 300;  // seconds
  std::string programStartOptions;
  // Recycle options (the recycle program reads them itself; kept for writing back).
  int notificationLevel = 1;  // 0 NONE, 1 LIMITED, 2 VERBOSE
  int recycleSendPages = 0, recycleSendTraps = 0, recycleTrapPriority = 0, recycleStartProgram = 0;
  int terminateTime = 0, restartWait = 0;
  std::string recycleProgram;
  // Process-wide values.
  std::string baseDirectory, serverName, monitorDirectory, logsDirectory, databasePath, iniLocation;
  std::string beginIdle, endIdle;
  int debugLevel = 0;
};

// Reads every setting into s (component Monitor unless the value is the platform's). databasePath becomes
// the database to open, without its network form.
void ReadCrashSettings(CrashSettings& s);
// Stores the values a configuration sheet edits, in its order; the corrective action as its text.
void WriteCrashSettings(const CrashSettings& s);

// The name of a named object of crash detection: the base with the partition number appended when the
// process works for a partition above 0.
std::string CrashObjectName(std::string_view base);
