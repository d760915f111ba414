// The crash detector's settings in the hive.
#include "crdsettings.h"

#include <algorithm>

#include "hvrt/hvmain.h"
#include "hvrt/hvparam.h"
#include "os/text.h"

namespace {
constexpr int kMonitor = HV_COMPONENT_MONITOR;
constexpr int kBrevant = HV_COMPONENT_BREVANT;

void number(const char* name, const char* section, int component, int& field) {
  GetParamIntEx(name, &field, section, component);  // a missing value leaves the field
}
// A text; when it is missing, `keep` leaves what the field held, else it reads as empty.
void text(const char* name, const char* section, int component, std::string& field, bool keep) {
  char buf[257] = "";
  if (GetParamStringEx(name, buf, section, component))
    field = buf;
  else if (!keep)
    field.clear();
}
int levelCode(std::string_view t) {
  if (os::text::asciiEqual(t, "NONE")) return 0;
  if (os::text::asciiEqual(t, "VERBOSE")) return 2;
  return 1;
}
const char* levelText(int level) {
  return level == 0 ? "NONE" : level == 2 ? "VERBOSE" : "LIMITED";
}
}  // namespace

int CorrectiveActionCode(std::string_view t) {
  if (os::text::asciiEqual(t, "RECYCLE")) return kActionRecycle;
  if (os::text::asciiEqual(t, "RECYCLE_NOREBOOT")) return kActionRecycleNoReboot;
  if (os::text::asciiEqual(t, "REBOOT")) return kActionReboot;
  if (os::text::asciiEqual(t, "OFF")) return kActionOff;
  return kActionNotify;
}

const char* CorrectiveActionText(int code) {
  switch (code) {
    case kActionRecycle:
      return "RECYCLE";
    case kActionRecycleNoReboot:
      return "RECYCLE_NOREBOOT";
    case kActionReboot:
      return "REBOOT";
    case kActionOff:
      return "OFF";
    default:
      return "NOTIFY";
  }
}

void ReadCrashSettings(CrashSettings& s) {
  const char* cd = "Crash Detection";
  text("Base Directory", "HVAgent", kMonitor, s.baseDirectory, true);
  s.monitorDirectory = s.baseDirectory + "/Monitor/";
  text("Logs Directory", "Logs", kBrevant, s.logsDirectory, true);
  text("Server Name", "Quillo", kBrevant, s.serverName, true);
  text("Quillo Data Directory", "Quillo", kBrevant, s.dataDirectory, false);
  text("Quillo.ini Location", "Quillo", kBrevant, s.iniLocation, false);
  number("Debug Level", "Debug", kBrevant, s.debugLevel);

  int flag = s.useFullPath;
  number("Use Full Path to Monitor Application", cd, kMonitor, flag);
  s.useFullPath = flag ? 1 : 0;
  number("Server Load Adjustment Time", cd, kMonitor, s.loadAdjustment);
  if (s.loadAdjustment < 0) s.loadAdjustment = 60;
  s.loadAdjustment = std::min(s.loadAdjustment, kLoadAdjustmentMax);
  number("Initial Wait Time", cd, kMonitor, s.initialWait);
  s.initialWait = std::clamp(s.initialWait, kInitialWaitMin, kInitialWaitMax);
  text("Application to Monitor", cd, kMonitor, s.application, true);
  s.databasePath = s.application.empty() ? "log.qsf" : s.application;
  char action[257] = "";
  if (GetParamStringEx("Corrective Action", action, cd, kMonitor))
    s.correctiveAction = CorrectiveActionCode(action);
  number("Send Trap (1)", cd, kMonitor, s.sendTrap1);
  number("Send Trap (2)", cd, kMonitor, s.sendTrap2);
  number("Send Page (1)", cd, kMonitor, s.sendPage1);
  number("Send Page (2)", cd, kMonitor, s.sendPage2);
  number("Trap Priority (1)", cd, kMonitor, s.trapPriority1);
  number("Trap Priority (2)", cd, kMonitor, s.trapPriority2);
  number("Start Program (1)", cd, kMonitor, s.startProgram1);
  number("Start Program (2)", cd, kMonitor, s.startProgram2);
  text("Program (1)", cd, kMonitor, s.program1, false);
  text("Program (2)", cd, kMonitor, s.program2, false);
  number("Refresh Parameters Time (minutes)", cd, kMonitor, s.refreshMinutes);
  text("Program Start Options", cd, kMonitor, s.programStartOptions, false);

  number("Send Pages", "Recycle", kMonitor, s.recycleSendPages);
  number("Send Traps", "Recycle", kMonitor, s.recycleSendTraps);
  number("Trap Priority", "Recycle", kMonitor, s.recycleTrapPriority);
  number("Start Program", "Recycle", kMonitor, s.recycleStartProgram);
  text("Program", "Recycle", kMonitor, s.recycleProgram, false);
  std::string level = "LIMITED";
  text("Notification Level", "Recycle", kMonitor, level, true);
  s.notificationLevel = levelCode(level);
  number("Terminate Quillo Time (seconds)", "Recycle", kMonitor, s.terminateTime);
  number("Wait for Server to Restart (seconds)", "Recycle", kMonitor, s.restartWait);
  number("Program Timeout", "Recycle", kMonitor, s.programTimeout);

  int paging = s.pagingEnabled ? 1 : 0, snmp = s.snmpEnabled ? 1 : 0;
  number("Enabled", "Paging", kMonitor, paging);
  number("Enabled", "SNMP", kMonitor, snmp);
  s.pagingEnabled = paging != 0;
  s.snmpEnabled = snmp != 0;
  text("Begin Idle Time", "HVAgent", kMonitor, s.beginIdle, true);
  text("End Idle Time", "HVAgent", kMonitor, s.endIdle, true);
}

void WriteCrashSettings(const CrashSettings& s) {
  const char* cd = "Crash Detection";
  SetParamIntEx("Use Full Path to Monitor Application", s.useFullPath ? 1 : 0, cd, kMonitor);
  SetParamIntEx("Server Load Adjustment Time", s.loadAdjustment, cd, kMonitor);
  SetParamIntEx("Initial Wait Time", s.initialWait, cd, kMonitor);
  SetParamStringEx("Application to Monitor", s.application.c_str(), cd, kMonitor);
  SetParamStringEx("Corrective Action", CorrectiveActionText(s.correctiveAction), cd, kMonitor);
  SetParamIntEx("Send Page (1)", s.sendPage1, cd, kMonitor);
  SetParamIntEx("Send Page (2)", s.sendPage2, cd, kMonitor);
  SetParamIntEx("Send Trap (1)", s.sendTrap1, cd, kMonitor);
  SetParamIntEx("Send Trap (2)", s.sendTrap2, cd, kMonitor);
  SetParamIntEx("Trap Priority (1)", s.trapPriority1, cd, kMonitor);
  SetParamIntEx("Trap Priority (2)", s.trapPriority2, cd, kMonitor);
  SetParamIntEx("Start Program (1)", s.startProgram1, cd, kMonitor);
  SetParamIntEx("Start Program (2)", s.startProgram2, cd, kMonitor);
  SetParamStringEx("Program (1)", s.program1.c_str(), cd, kMonitor);
  SetParamStringEx("Program (2)", s.program2.c_str(), cd, kMonitor);
  SetParamIntEx("Terminate Quillo Time (seconds)", s.terminateTime, "Recycle", kMonitor);
  SetParamStringEx("Program", s.recycleProgram.c_str(), "Recycle", kMonitor);
  SetParamStringEx("Notification Level", levelText(s.notificationLevel), "Recycle", kMonitor);
  SetParamIntEx("Wait for Server to Restart (seconds)", s.restartWait, "Recycle", kMonitor);
  SetParamIntEx("Send Pages", s.recycleSendPages, "Recycle", kMonitor);
  SetParamIntEx("Send Traps", s.recycleSendTraps, "Recycle", kMonitor);
  SetParamIntEx("Trap Priority", s.recycleTrapPriority, "Recycle", kMonitor);
  SetParamIntEx("Start Program", s.recycleStartProgram, "Recycle", kMonitor);
}

std::string CrashObjectName(std::string_view base) {
  std::string name(base);
  const int partition = hvGetPartition();
  if (partition > 0) name += std::to_string(partition);
  return name;
}
