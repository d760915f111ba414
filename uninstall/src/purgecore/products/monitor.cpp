// CMonitor: the monitor agent, the message center and the Lookout server, each removable alone, and the SNMP
// subagent, which goes with the last of the agent and the Lookout server.
#include <string>

#include "ops.h"
#include "os/clock.h"
#include "os/path.h"
#include "os/text.h"
#include "products.h"
#include "rtbind.h"

namespace {
// File names go to DeleteMatchingFiles one at a time, so they match in any case. Anything else
// found in the Monitor directory is left for RemoveOrAsk to deal with.
const char* const kMonitorFiles[] = {"crdet351.exe", "hvcrdet.exe",  "hvcrdmon.exe", "hvdstat.exe",
                                     "hvfstat.exe",  "hvpage.dll",   "hvrcycsv.exe", "hvreboot.exe",
                                     "hvrecycl.dll", "hvrecycl.exe", "hvrunagt.dll", "hvrunagt.exe",
                                     "hvsleep.exe",  "hvstart.exe",  "hvstats.dll",  "hvstval.exe"};
const char* const kMcgFiles[] = {"hvsvpage.dll", "hvmcg.exe", "msgqueue.dll", "vrxad_hv.vrxdef",
                                 "vrxad_hv.conf"};
const char* const kSnmpFiles[] = {"HVSNMP/hvmon.conf", "HVSNMP/hvmon.mib", "HVSNMP/hvmon.tdf",
                                  "HVSNMP/readme.txt"};
}  // namespace

CMonitor::CMonitor(const std::string& version, std::optional<std::string> partition)
    : CProduct("Monitor", version, std::move(partition)) {
  // The qualified name ties the call to this class's own LoadSettings, since a constructor cannot
  // dispatch to a further derived class.
  CMonitor::LoadSettings();
}

bool CMonitor::LoadSettings() {
  // LoadComponents fills the flags in the order of the ids in its list, so the list and the four
  // assignments below must change together.
  bool flags[4] = {};
  LoadComponents({kMonitorAgent, kPagingServer, kLookoutServer, kSnmp}, flags);
  monitor_ = flags[0];
  messageCenter_ = flags[1];
  lookout_ = flags[2];
  snmp_ = flags[3];
  std::string mail;
  // When the setting cannot be read, mailDatabase_ is left as it was, and an empty one makes
  // deleteMailDatabase do nothing.
  if (RtGetParamString(kCompMonitor, "Mail Database", "Mail", mail)) mailDatabase_ = os::path::toNative(mail);
  OnLoaded(installed_);
  return true;
}

// Reads the library-wide count at the moment of the call, so a product removed earlier in the same
// run no longer holds on to shared files.
bool CMonitor::counted(int type) const {
  return Lib().typeCount[type] > 0;
}

void CMonitor::deleteMailDatabase() {
  if (mailDatabase_.empty()) return;
  DeleteFile(os::path::dirName(mailDatabase_), os::path::baseName(mailDatabase_));
}

bool CMonitor::RemoveAll(ProgressFn progress) {
  return AllFrame(
      progress, true,
      [this] {
        int stages = 0;
        // These numbers follow the Step calls of RemoveMonitorAgent: five on every full run, two
        // more in its Sole() block and one more when the server runs, so 8 with both. A Step added
        // or dropped there has to be matched here and in RemoveComponent.
        if (monitor_) stages += (Sole() ? 7 : 5) + (serverRunning_ ? 1 : 0);
        if (messageCenter_) stages += 4 + (Sole() ? 1 : 0);
        if (lookout_) stages += 5 + (Sole() ? 2 : 0);
        return stages;
      },
      [this] {
        // The order matters, because each removal clears its own flag and the next one reads it.
        // With agent and Lookout both present, the agent leaves the Paging key and the SNMP
        // subagent behind, and RemoveLookoutServer, finding monitor_ false, takes them. If the
        // agent's removal is refused, monitor_ stays true and the shared items stay too.
        if (monitor_) RemoveMonitorAgent();
        if (messageCenter_) RemoveMessageCenter();
        if (lookout_) RemoveLookoutServer();
      },
      true);
}

bool CMonitor::RemoveComponent(const char* component, ProgressFn progress) {
  // A null name becomes an empty string, which matches no component and ends in false. Names are
  // compared exactly, case included.
  const std::string c = component ? component : "";
  if (c == "Monitor" && monitor_) {
    // The server has to be looked up before the next statement, because the step size is worked
    // out from serverRunning_ before ComponentFrame is entered. Integer division gives 100 / 8 =
    // 12 for a sole installation with a running server and 100 / 5 = 20 at the other end.
    FindServer();
    return ComponentFrame(
        progress, false, 100 / ((Sole() ? 7 : 5) + (serverRunning_ ? 1 : 0)),
        [this] { return RemoveMonitorAgent(); }, true);
  }
  if (c == "Message Center" && messageCenter_)
    return ComponentFrame(
        progress, true, Sole() ? 20 : 25, [this] { return RemoveMessageCenter(); }, true);
  if (c == "Advanced Lookout Server" && lookout_)
    return ComponentFrame(
        progress, true, Sole() ? 14 : 20, [this] { return RemoveLookoutServer(); }, true);
  return false;
}

bool CMonitor::CleanUp() {
  // The result is kept aside because the Path is edited whether or not the product's clean-up
  // succeeded, and RemoveFromSystemPath reports nothing.
  const bool done = ProductCleanUp("Monitor", std::nullopt);
  RemoveFromSystemPath(paths_.program, "Monitor");
  return done;
}

bool CMonitor::RemoveMonitorAgent() {
  const Paths& p = paths_;
  // This test comes before any deletion, so a refusal leaves the agent complete and monitor_ set
  // for a retry. StopAndDeleteService also answers true for a service that is absent or inactive,
  // so only a failed stop ends here. When Sole() is false the service is not touched.
  if (Sole() && !StopAndDeleteService("Halvern Recycle Service")) {
    Ask("Cannot stop the Recycle Service.\nStop the service then retry uninstall!", 1);
    return false;
  }
  Step();
  if (serverRunning_) {
    // The task is only asked to quit and the outcome is not used, so removal goes on even if it
    // keeps running. The Step stands outside this test because the stage count adds one whenever
    // the server runs, with or without the task.
    if (Running(Exe("hvagent"))) {
      Report("Shutting down HV Agent...", 1);
      TellTaskToQuit(p.common, "hvagent", p.server);
    }
    Step();
  }
  bool clientGone = false;
  if (Sole()) {
    DeleteFiles(p.logs, {"hvagent.log", "hvrunagt.log", "hvrecycle.log", "hvcrdet.log", "reboot.log",
                         "hvException.log"});
    // Both logs are shared between components: each goes only when the other components that use
    // it are absent. RemoveLookoutServer makes the same tests with monitor_ in place of lookout_.
    if (!snmp_ && !lookout_) DeleteFile(p.logs, "hvsnmp.log");
    if (!messageCenter_ && !lookout_) DeleteFile(p.logs, "hvpage.log");
    Report("Removing Monitor directory...", 1);
    Step();
    const std::string dir = Sub(p.program, "Monitor");
    if (Usable(dir))
      for (const char* f : kMonitorFiles) DeleteMatchingFiles(dir, f);
    RemoveOrAsk(dir);
    Report("Removing HV Agent Program Files...", 1);
    Step();
    for (const char* f : {"hvagent.exe", "hvlog.exe", "hvrboot.exe", "hvrcycl.exe"})
      DeleteFile(p.quilloProgram, Exe(f));
    // The CLIENT tree is shared with the Brevant console and the Performance Manager, whose own
    // removal makes the matching test against Monitor.
    if (!counted(kBrevant) && !counted(kPerformanceManager)) {
      RemoveTree(Sub(p.program, "CLIENT"));
      clientGone = true;
    }
  }
  // Databases are deleted only on a positive answer; otherwise KeepManagedDatabases deals with
  // them and the rest of the removal goes on unchanged.
  if (Ask("Do you want to delete all HV Monitor Management Agents?", 2)) {
    if (Usable(p.database))
      for (const ManagedDb& db : ManagedDatabases()) {
        // Only a non-negative keptBy is used as an index into typeCount. The Lookout server is a
        // component of this product, not a counted product, so its marker is compared separately
        // against lookout_.
        if (db.keptBy >= 0 && counted(db.keptBy)) continue;
        if (db.keptBy == kByOwnLookout && lookout_) continue;
        DeleteFile(p.database, db.pattern);
      }
    if (!counted(kAnalyzer) && !lookout_) deleteMailDatabase();
    if (!clientGone) DeleteFile(p.database, "BrvWizrd.qsf");
    DeleteFiles(p.quilloData, {"hvmon.q?f", "hvcmd.qtf", "hvparam.qtf"});
    RemoveDatabaseDirectory(true);
  } else {
    KeepManagedDatabases();
  }
  Step();
  Report("Removing Folder Items...", 3);
  Step();
  if (Code3())
    for (const char* item :
         {"Halvern Recycle Utility", "Halvern Monitor Readme File", "Monitor On-line Help"})
      ProgmanDeleteItem(item, p.folder + " Monitor");
  Report("Updating the registry...", 4);
  Step();
  for (const char* sub :
       {"Crash Detection", "Availability Stats", "HVAGENT", "Recycle", "Current State", "User"})
    DeleteRegistryTree(ProductKey() + "\\" + sub);
  // The Lookout server uses these keys as well, so they stay while it is installed.
  if (!lookout_) {
    DeleteRegistryTree(ProductKey() + "\\Paging");
    DeleteRegistryTree(ProductKey() + "\\Mail");
  }
  DeleteRegistryTree("SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\Halvern Monitor");
  MarkComponentRemoved(kMonitorAgent);
  Report("Updating quillo.ini...", 4);
  Step();
  EditIni("SERVERTASKS", "HVAGENT");
  EditIni("$HVCommandDb", "*");
  Report("HV Agent successfully removed...", 0);
  ComponentGone("Monitor");
  monitor_ = false;
  // The flag above is cleared first, so a later RemoveLookoutServer sees the agent as gone. While
  // the Lookout server remains, the subagent stays and goes with that removal instead.
  if (!lookout_ && snmp_) RemoveSnmpSubagent();
  return true;
}

bool CMonitor::RemoveMessageCenter() {
  const Paths& p = paths_;
  Report("Removing Message Center...", 1);
  // The service must be down before its files are deleted. A failed stop returns before anything
  // is removed and leaves messageCenter_ set.
  if (!StopAndDeleteService("Halvern Messaging Center")) {
    Ask("Cannot stop the Message Center Service.\nStop the service then retry uninstall!", 1);
    return false;
  }
  Step();
  Report("Removing Message Center Directory...", 1);
  Step();
  // This pause and the five seconds after the file deletions block the caller, so this removal
  // takes at least six seconds.
  os::clock::sleepMs(1000);
  const std::string dir = Sub(p.program, "Mcg");
  if (Usable(dir))
    for (const char* f : kMcgFiles) DeleteMatchingFiles(dir, f);
  os::clock::sleepMs(5000);
  RemoveOrAsk(dir);
  if (!Sole()) Step();
  Report("Removing Message Center Databases...", 2);
  Step();
  Report("Removing Folder Items...", 3);
  Step();
  if (Code3()) {
    ProgmanDeleteItem("Paging Server Log", p.folder + " Monitor");
    ProgmanDeleteItem("Send Page", p.folder + " Monitor");
  } else {
    DeleteFile(Sub(p.folder, "Monitor"), "Paging Server Log.lnk");
  }
  Report("Updating the registry...", 4);
  Step();
  DeleteRegistryTree(std::string(kSuiteRoot) + "\\Brevant\\Paging Server");
  MarkComponentRemoved(kPagingServer);
  DeleteRegistryTree(std::string(kSuiteRoot) + "\\Mcg");
  RemoveFromSystemPath(p.program, "Paging");
  Report("HV Message Center successfully removed...", 0);
  ComponentGone("Message Center");
  messageCenter_ = false;
  return true;
}

// Unlike the other two components there is no service to stop, so no path returns false. The
// databases are deleted without asking the user.
bool CMonitor::RemoveLookoutServer() {
  const Paths& p = paths_;
  Step();
  if (serverRunning_) {
    if (Running(Exe("hvazl"))) {
      Report("Shutting down Advanced Lookout...", 1);
      TellTaskToQuit(p.common, "hvazl", p.server);
    }
    Step();
  }
  if (Sole()) {
    if (!snmp_ && !monitor_) DeleteFile(p.logs, "hvsnmp.log");
    if (!messageCenter_ && !monitor_) DeleteFile(p.logs, "hvpage.log");
    Report("Removing Advanced Lookout directory...", 1);
    Step();
    Report("Removing Advanced Lookout Program Files...", 1);
    Step();
    DeleteFile(p.quilloProgram, Exe("hvazl.exe"));
  }
  // The mail database is shared with the monitor agent and the Analyzer product, and goes with the
  // last of them.
  if (!monitor_ && !counted(kAnalyzer)) deleteMailDatabase();
  DeleteFiles(p.database, {"hvazlbk.q?f", "hvazl.q?f"});
  DeleteFiles(p.quilloData, {"hvazlbk.q?f", "hvazl.q?f"});
  Step();
  Report("Removing Folder Items...", 3);
  Step();
  if (Code3())
    ProgmanDeleteItem("Advanced Lookout Readme File", p.folder + " Monitor");
  else
    DeleteFile(Sub(p.folder, "Monitor"), "Advanced Lookout Readme File.lnk");
  Report("Updating the registry...", 4);
  Step();
  DeleteRegistryTree(ProductKey() + "\\HVAZL");
  if (!monitor_) DeleteRegistryTree(ProductKey() + "\\Paging");
  MarkComponentRemoved(kLookoutServer);
  Report("Updating quillo.ini...", 4);
  Step();
  EditIni("SERVERTASKS", "HVAZL");
  Report("Advanced Lookout successfully removed...", 0);
  ComponentGone("Advanced Lookout Server");
  lookout_ = false;
  if (!monitor_ && snmp_) RemoveSnmpSubagent();
  return true;
}

// Called at the end of the agent's and the Lookout server's removals, by whichever goes last, and
// not offered by RemoveComponent.
bool CMonitor::RemoveSnmpSubagent() {
  const Paths& p = paths_;
  Report("Removing HVSNMP subagent...", 1);
  Step();
  bool snmpStopped = false;
  if (Sole()) {
    if (ServiceExists("SNMP") && IsServiceActive("SNMP")) {
      Report("Attempting to shut down the SNMP service...", 1);
      Step();
      // True only when this call stopped the service, so one that was already stopped is not
      // started at the end.
      snmpStopped = StopServiceByName("SNMP");
    }
    Report("Removing HVSNMP directory...", 1);
    Step();
    if (Usable(p.common))
      for (const char* f : kSnmpFiles) DeleteMatchingFiles(p.common, f);
    RemoveOrAsk(Sub(p.common, "hvsnmp"));
  }
  DeleteFile(p.logs, "hvsnmp.log");
  Report("Removing HVSNMP subagent databases...", 2);
  Step();
  Report("Removing Folder items...", 3);
  Step();
  if (Code3()) ProgmanDeleteItem("Send SNMP", p.folder + " Monitor");
  Report("Updating the registry...", 4);
  Step();
  DeleteRegistryTree(ProductKey() + "\\SNMP");
  DeleteRegistryTree(std::string(kSuiteRoot) + "\\Brevant\\SNMP PathName");
  MarkComponentRemoved(kSnmp);
  RtSetParamInt(kCompMonitor, "Send Traps", 0, "Recycle");
  RtSetParamInt(kCompMonitor, "Send Trap (1)", 0, "Crash Detection");
  RtSetParamInt(kCompMonitor, "Send Trap (2)", 0, "Crash Detection");
  // The false selects matching on the values' data instead of their names, in any case, which
  // drops the subagent from the SNMP service's list of extension agents.
  DeleteValuesContaining(kSnmpAgentsKey, "SNMP PathName", false);
  Report("HV SNMP subagent successfully removed...", 0);
  Step();
  // The restart waits until the registration is deleted, so that the service does not load the
  // subagent again. A failed start does not change the result.
  if (snmpStopped) {
    Report("Attempting to start SNMP service...", 0);
    StartServiceByName("SNMP");
    Step();
  }
  snmp_ = false;
  return true;
}
