// Start-up, monitor threads, cycle and shutdown of the agent.
#include "engine/agentmain.h"

#include <quillo/qnames.h>
#include <quillo/qnet.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "actions/actionenv.h"
#include "agent.h"
#include "engine/commandcache.h"
#include "engine/dispatcher.h"
#include "engine/evaluate.h"
#include "engine/triggercache.h"
#include "hvnrt/hvgroup.h"
#include "hvnrt/hvlib.h"
#include "hvnrt/hvquillo.h"
#include "hvnrt/hvtext.h"
#include "hvrt/hvgen.h"
#include "hvrt/hvmain.h"
#include "hvrt/hvparam.h"
#include "hvrt/hvservice.h"
#include "hvrt/hvsyncg.h"
#include "hvrt/hvunit.h"
#include "hvrt/killpc.h"
#include "os/clock.h"
#include "os/path.h"
#include "os/proc.h"
#include "os/svc.h"
#include "os/text.h"
#include "params.h"
#include "plugins.h"

namespace {
// The agent logs all its life (a line per refresh that took a change, per firing, per action): its log is
// kept open for that life, so that a line costs its commit rather than an open and a settling of the file.
// Each line is still committed when its call returns; the log is settled when the agent ends.
class KeptLog {
 public:
  // AgentMain declares its KeptLog before its other locals, so the destructor runs after the last
  // shutdown line has been written, on every return path.
  KeptLog() { qcLogKeepOpen(1); }
  ~KeptLog() { qcLogKeepOpen(0); }
  // A copy's destructor would end the kept-open state while the first object still relies on it.
  KeptLog(const KeptLog&) = delete;
  KeptLog& operator=(const KeptLog&) = delete;
};

// The server that started this task. A task sees its server's end as a stop request; when the server is no
// longer its parent at the stop, it was killed, and the crash detector must not be told of a normal quit.
const std::uint32_t g_startingParent = os::proc::parentPid(os::proc::currentPid()).value_or(0);

bool serverEndedUnasked() {
  // The control pipe tells at once; the parent's change comes only once the kernel has re-parented the task,
  // which can be after the task saw the pipe end.
  if (qcTaskServerGone()) return true;
  // A starting parent of 0 means the lookup failed, and 1 means the task had already been
  // re-parented at start, so neither can prove a change. If the lookup fails now, value_or(0)
  // differs from the recorded parent and counts as the server having ended.
  return g_startingParent > 1 && std::getenv("QUILLO_TASK_FD") &&
         os::proc::parentPid(os::proc::currentPid()).value_or(0) != g_startingParent;
}

// Indexed by the code given to SetAgentStatus, so the order of the texts is fixed by the callers:
// 0 and 1 come from SetMonitoringBusy, 2 and 3 from AgentMain and InitializeAgent.
const char* const kStatusTexts[] = {"Idle", "Monitoring", "Terminating", "Yielding processor to Quillo",
                                    "Initializing"};

std::int64_t wallSeconds() {
  return os::clock::now().seconds;
}

void shutdownLine() {
  logAgent("Halvern Monitor shutdown.");
}

void logOnce(std::atomic<bool>& said, const char* text) {
  // The exchange sets the flag and returns its old value in one step, so when several threads
  // arrive together just one of them logs.
  if (!said.exchange(true)) logAgent(text);
}
std::atomic<bool> g_noMailCleanup{false};
std::atomic<bool> g_noAvailability{false};
std::atomic<bool> g_noHub{false};
}  // namespace

// Appends the partition number so that agents of different partitions use different global names:
// "quit_sem" becomes "quit_sem2" in partition 2 and stays bare below partition 1. The result is
// the caller's buffer, cut to size, returned so that the call can stand inside another call's
// arguments.
const char* PartitionedName(const char* base, char* out, std::size_t size) {
  int partition = hvGetPartition();
  if (partition < 1)
    std::snprintf(out, size, "%s", base);
  else
    std::snprintf(out, size, "%s%d", base, partition);
  return out;
}

void SetAgentStatus(int code) {
  if (code < 0 || code > 4) return;
  hvAddInSetStatusText(kStatusTexts[code]);
}

// Counts the monitor cycles at work, since three of them share one status text. Each call with 1
// needs a matching call with 0. With two cycles busy the count goes 1, 2, 1, 0, and the text
// changes at the first and last of these steps. The status is set under the lock so that a late
// "Idle" cannot overwrite a newer "Monitoring".
void SetMonitoringBusy(int on) {
  Agent& a = agent();
  Hold hold(a.busyLock);
  if (on) {
    if (++a.busyCount == 1) SetAgentStatus(1);
  } else {
    if (--a.busyCount == 0) SetAgentStatus(0);
  }
}

void WaitForNextCycle(std::uint32_t frequency, std::int64_t elapsedMinutes) {
  // The time the cycle itself took is deducted from the wait. Frequency 5 with 2 minutes elapsed
  // gives 3, hence 60 passes of the loop below; a cycle that ran longer than its frequency still
  // waits for 1.
  std::int64_t n = static_cast<std::int64_t>(frequency) - elapsedMinutes;
  if (n < 1) n = 1;
  for (std::int64_t i = 0; i < 20 * n; ++i) {
    // Checked before every nap, so a stop request is noticed without sitting out the whole wait.
    if (agentIdle()) return;
    GenSleep(2000);
  }
}

// Blocks while the configured idle period lasts. It also returns when the agent is to stop,
// without telling the two cases apart, so a caller has to check for the stop itself, as
// MonitorCycle does.
void WaitOutIdleTime(int announce) {
  HV_GUARD_BEGIN
  bool announced = false;
  for (bool first = true;; first = false) {
    // Fetched anew on each pass, so that a change of the idle period takes effect while waiting.
    auto s = agentSettings();
    std::int32_t seconds = 0;
    if (!IdleTime(s->beginIdleTime.c_str(), s->endIdleTime.c_str(), &seconds)) {
      if (announced) logAgent("Halvern Monitor : Resuming monitoring - idle time ended");
      return;
    }
    // Just the first pass may announce, and the "Resuming" line depends on that announcement, so a
    // cycle that met no idle time logs neither.
    if (first && announce) {
      logAgent(formatText("Halvern Monitor : Idle until %s", s->endIdleTime.c_str()));
      announced = true;
    }
    if (agentIdle()) return;
  }
  HV_GUARD_END
}

void StartCrashDetector(bool takeGuard) {
  HV_GUARD_BEGIN
  Agent& a = agent();
  // Taken before the detector is launched and held until ShutdownAgent gives it up. It is taken
  // even when detection is turned off below, which keeps the release at shutdown matched.
  if (takeGuard && a.crashDetectorGuard) hvGlobalMutexBegin(a.crashDetectorGuard, HV_INFINITE);
  if (os::text::iequal(agentSettings()->correctiveAction, "OFF")) {
    logAgent("Halvern Monitor : crash detection turned off.");
    return;
  }
  // The crash detector lies next to the agent, else on the search path.
  std::string program = "hvcrdet";
  std::string beside = os::path::join(os::path::dirName(os::proc::currentProgramPath()), "hvcrdet");
  os::proc::StartOptions options;
  options.mode = os::proc::StartOptions::Mode::Detached;
  options.newConsole = true;
  options.newProcessGroup = true;
  // The detector gets the agent's process id as its one argument, which tells it what to watch.
  std::vector<std::string> argv = {beside, std::to_string(os::proc::currentPid())};
  // The first attempt uses the exact path beside the agent, without a search; the second falls
  // back to the bare name on the search path.
  options.searchPath = false;
  if (os::proc::start(argv, options, nullptr) == 0) return;
  argv[0] = program;
  options.searchPath = true;
  if (os::proc::start(argv, options, nullptr) == 0) return;
  logAgent(formatText("Halvern Monitor : ERROR - Unable to start the crash detector: hvcrdet %u",
                      static_cast<unsigned>(os::proc::currentPid())));
  HV_GUARD_END
}

void StartSnmpService() {
  HV_GUARD_BEGIN
  auto s = agentSettings();
  // Both a community and a host have to be configured; with either one empty nothing is started.
  if (s->community.empty() || s->snmpHost.empty()) return;
  std::uintptr_t pid = 0;
  if (GetAppPID("SNMP", &pid) != 0) return;
  os::proc::runCommand("net start snmp");
  // InitializeAgent may send its start-up trap as soon as this returns, so the service is given a
  // moment to come up.
  GenSleep(1000);
  HV_GUARD_END
}

// Sends at most one tip per call and counts tipNumber down towards 0, where the feature switches
// itself off. MonitorCycle calls it after each run of cycle 0, so the time check below sets the
// pace.
void SendTipOfTheDay() {
  HV_GUARD_BEGIN
  auto s = agentSettings();
  if (!s->sendTipOfTheDay) return;
  Agent& a = agent();
  std::int64_t now = wallSeconds();
  // Tip 30 goes out without a time check. The others need more than 24 whole hours: 89,940 seconds
  // divide to 24 and still wait, 90,000 divide to 25 and send. As lastTipTime is 0 after a start,
  // the first call of a new run passes as well.
  if (s->tipNumber != 30 && (now - a.lastTipTime) / 3600 <= 24) return;
  SendTipMemo(static_cast<int>(s->tipNumber));
  // The guard keeps the unsigned number from wrapping below 0. Tip 1 leads to 0, which stores the
  // switch as off rather than storing a tip number.
  std::uint32_t next = s->tipNumber > 0 ? s->tipNumber - 1 : 0;
  if (next == 0)
    SetParamIntEx("Send Tip of the Day", 0, "Mail", HV_COMPONENT_MONITOR);
  else
    SetParamIntEx("Tip Number", static_cast<int>(next), "Mail", HV_COMPONENT_MONITOR);
  // The settings in memory are changed along with the stored parameter, so that the next call goes
  // on from the new number and does not send the same tip again.
  updateAgentSettings([next](AgentSettings& edit) {
    edit.tipNumber = next;
    if (next == 0) edit.sendTipOfTheDay = 0;
  });
  a.lastTipTime = now;
  HV_GUARD_END
}

// Gives the server its configured start-up time in steps of one second. Returns 0 when the time
// has passed, 1 when the server is not running, and 88 when the agent was told to stop; in the
// last case the shutdown line is already logged.
int WaitForServerStart(std::uint32_t seconds) {
  if (!IsQuilloServerRunning()) return 1;
  for (std::uint32_t i = 0; i < seconds; ++i) {
    GenSleep(1000);
    if (agentIdle()) {
      shutdownLine();
      return 88;
    }
  }
  return 0;
}

void* RunAvailabilityStats(OQQuilloSession&, void*, const int&) {
  HV_GUARD_BEGIN
  Agent& a = agent();
  addThreadCount(1);
  a.availabilityRunning = true;
  auto s = agentSettings();
  // The time and directory are passed from the agent's own buffers, filled by
  // StartAvailabilityThread before the thread starts, because that function's locals are gone by
  // the time this runs.
  agentServices().availabilityStats(static_cast<int>(s->availabilityPrecision), a.availabilityTime,
                                    a.availabilityDirectory);
  a.availabilityRunning = false;
  addThreadCount(-1);
  return nullptr;
  HV_GUARD_END
}

void StartAvailabilityThread(OQQuilloSession&) {
  HV_GUARD_BEGIN
  AgentServices& services = agentServices();
  // Both services are needed: one runs the statistics, the other hands over their parameters and
  // later lets ShutdownAgent switch them off.
  if (!services.availabilityStats || !services.updateAvailStatsParameters) {
    logOnce(g_noAvailability, "Halvern Monitor : availability statistics are not part of this agent.");
    return;
  }
  Agent& a = agent();
  auto s = agentSettings();
  std::snprintf(a.availabilityTime, sizeof a.availabilityTime, "%s", s->calculationTime.c_str());
  std::snprintf(a.availabilityDirectory, sizeof a.availabilityDirectory, "%s",
                s->monitorDatabaseDirectory.c_str());
  char calc[25], dir[257];
  // The copies take a fixed 25 and 257 bytes, so the agent's two buffers must be at least that
  // large; keep the sizes in step when changing either side.
  std::memcpy(calc, a.availabilityTime, sizeof calc);
  std::memcpy(dir, a.availabilityDirectory, sizeof dir);
  services.updateAvailStatsParameters(static_cast<int>(s->availabilityPrecision), calc,
                                      static_cast<int>(s->availabilityEnabled), dir,
                                      static_cast<int>(s->useStatusDb));
  // Set before the start, not just by the thread, so that a shutdown arriving before the thread
  // first runs still sees the statistics as running. A failed start takes it back.
  a.availabilityRunning = true;
  if (!a.threads.start("AvailabilityStatsThread", RunAvailabilityStats, nullptr))
    a.availabilityRunning = false;
  HV_GUARD_END
}

// Brings the agent up in dependency order and returns 1 when it is ready to monitor. On 0
// everything acquired here has been released and the shutdown line logged, so AgentMain has just
// its own single-instance mutex left to free.
int InitializeAgent(OQQuilloSession& session) {
  HV_GUARD_BEGIN
  Agent& a = agent();
  if (!IsQuilloServerRunning()) {
    logAgent(
        "Halvern Monitor : ERROR - Quillo server is not running or NHVAPIMN is not listed in the "
        "EXTMGR_ADDINS "
        "quillo.ini variable.");
    shutdownLine();
    return 0;
  }
  if (ReadAgentParameters() != 0) {
    shutdownLine();
    return 0;
  }
  std::uint32_t st = CreateAgentLocks();
  char name[64];
  if (st == 0) {
    // Held by this thread from here on; ShutdownAgent, called on the same thread, unlocks it.
    a.mailProbeLock.lock();
    a.crashDetectorGuard = hvGlobalMutexCreate(PartitionedName("hvcrdet_sem", name, sizeof name));
  }
  if (st != 0 || !a.crashDetectorGuard) {
    logAgent("Halvern Monitor : ERROR - Unable to allocate memory");
    shutdownLine();
    // The lock was taken only if the locks were created, and it has to be released before they are
    // destroyed.
    if (st == 0) a.mailProbeLock.unlock();
    DestroyAgentLocks();
    return 0;
  }
  a.eventItemName = HVGetQuilloVersion() < 173 ? "Events" : "EventList";
  a.threadCount = 0;
  a.busyCount = 0;
  a.lastTipTime = 0;
  InitGroupCache(session);
  resetParameterPrecedence();
  LoadParameterDocuments(1, &parameterStamp());
  // The first read came before the parameter documents were loaded, so the settings are read again
  // now.
  ReadAgentParameters();
  StartCrashDetector();
  // Marked before any monitor thread exists, so no cycle can start without its mark.
  for (CycleRecord& r : a.cycles) r.firstCycle = 1;
  auto s = agentSettings();
  ClearActionEnvironment(s->serverName.c_str(), s->dataDirectory.c_str());
  BuildDatabaseList();
  LoadTriggers(1);
  LoadCommands(1);
  std::string ring = std::string(24, '<') + std::string(25, '>');
  logAgent(ring);
  logAgent(formatText("Halvern Monitor : Version %s for %s", kAgentVersion, "NT"));
  logAgent(formatText("Server: %s", s->serverName.c_str()));
  logAgent(ring);
  SetAgentStatus(3);
  int wait = WaitForServerStart(s->serverInitTime);
  if (wait == 1) {
    logAgent(
        "Halvern Monitor : ERROR - Quillo server is not running or NHVAPIMN is not listed in the "
        "EXTMGR_ADDINS "
        "quillo.ini variable.");
    shutdownLine();
  }
  // 1 and 88 both end the start-up. From this point the locks, the guard and the caches exist, so
  // the full ShutdownAgent is used instead of the short exits above.
  if (wait != 0) {
    ShutdownAgent();
    return 0;
  }
  // The wait can be long, so the settings are fetched again before deciding on traps, hub alerts
  // and statistics.
  s = agentSettings();
  if (s->snmpEnabled) {
    StartSnmpService();
    if (s->sendTrapOnStartup) SendAgentTrap("Halvern Monitor successfully started.", 9, 0);
  }
  if (s->hubEnabled) {
    AgentServices& services = agentServices();
    if (!services.hvAlert || !services.sendStartAlert || !services.sendLastEvaluationAlert) {
      logOnce(g_noHub, "Halvern Monitor : alerts to the Lookout hub are not part of this agent.");
    } else {
      if (s->sendUpMessage) services.sendStartAlert(s->hubServer.c_str(), s->serverName.c_str(), session);
      char message[] = "Halvern Monitor successfully started.";
      std::uint32_t alertIds[4] = {0, 0, 0, 0};
      services.hvAlert(s->hubServer.c_str(), s->serverName.c_str(), message, 1, 1, nullptr, alertIds, session,
                       "", -1, 0);
      services.sendLastEvaluationAlert(s->hubServer.c_str(), s->serverName.c_str(), session,
                                       s->sendLastEvaluationMessage ? 1 : 0);
    }
  }
  // Started after the first loads of triggers and commands, so that the refresh does not run
  // against them.
  a.threads.start("RefreshCacheThread", RefreshCaches, nullptr);
  if (s->availabilityEnabled) StartAvailabilityThread(session);
  return 1;
  HV_GUARD_END
}

void* MonitorThread(OQQuilloSession& session, void* params, const int&) {
  HV_GUARD_BEGIN
  int index = static_cast<int>(reinterpret_cast<std::intptr_t>(params));
  addThreadCount(1);
  // The frequency stays 1 for these threads, since MonitorCycle takes up the configured frequency
  // for index 0 alone.
  MonitorCycle(1, index, session);
  addThreadCount(-1);
  return nullptr;
  HV_GUARD_END
}

// Runs one of the three monitoring loops until the agent stops: index 0 on the main thread, 1 and
// 2 on threads of their own. Each pass waits out idle time, runs the cycle and then sleeps for
// what remains of its frequency. Index 0 also empties the mail database, sends tips and reports to
// the hub.
void MonitorCycle(std::uint32_t frequency, int i, OQQuilloSession& session) {
  HV_GUARD_BEGIN
  Agent& a = agent();
  {
    Hold row(a.rowLock[i]);
    qcTimeNow(&a.cycles[i].current);
    // The starting time is set back by the configured adjustment, under the row's lock.
    qcTimeShift(&a.cycles[i].current, 0, -static_cast<std::int32_t>(agentSettings()->startTimeAdjustment), 0,
                0, 0, 0);
  }
  std::uint32_t f = frequency;
  for (;;) {
    if (agentIdle()) return;
    auto s = agentSettings();
    if (i == 0 && s->saveMail == 0) {
      if (auto clean = agentServices().deleteAllMailDocuments)
        clean(s->mailDatabase.c_str(), 1);
      else
        logOnce(
            g_noMailCleanup,
            "Halvern Monitor : the agent's mail database is not emptied: memos are not part of this agent.");
    }
    WaitOutIdleTime(1);
    // The idle wait also returns on a stop, and no cycle may begin then.
    if (agentShouldStop()) return;
    if (agentSettings()->runSilent == 0) logAgent("Halvern Monitor : monitoring...");
    std::int64_t t0 = wallSeconds();
    SetMonitoringBusy(1);
    // Cleared at the start of each pass of any cycle, as the flag is shared by all three.
    a.maxThreadsWarned = false;
    RunCycle(i, session);
    if (i == 0) SendTipOfTheDay();
    SetMonitoringBusy(0);
    // Whole minutes, rounded down: a run of 119 seconds counts as 1.
    std::int64_t elapsed = (wallSeconds() - t0) / 60;
    if (i == 2) {
      ReduceCountdowns(elapsed, 2);
      WaitForNextCycle(f, elapsed);
    } else if (i == 1) {
      WaitForNextCycle(f, elapsed);
    } else {
      s = agentSettings();
      if (s->hubEnabled == 1 && s->sendLastEvaluationMessage == 1 &&
          agentServices().sendLastEvaluationAlert) {
        // The wait is cut into single units so that the hub hears from the agent after each one.
        // Frequency 5 with 2 minutes elapsed gives three waits, each followed by an alert.
        std::int64_t n = std::max<std::int64_t>(1, static_cast<std::int64_t>(f) - elapsed);
        for (std::int64_t k = 0; k < n; ++k) {
          WaitForNextCycle(1, 0);
          agentServices().sendLastEvaluationAlert(s->hubServer.c_str(), s->serverName.c_str(), session, 1);
          if (agentShouldStop()) break;
        }
      } else {
        WaitForNextCycle(f, elapsed);
      }
      // Picked up after each pass, so a changed monitoring frequency applies from the next wait
      // without a restart.
      f = agentSettings()->monitoringFrequency;
    }
  }
  HV_GUARD_END
}

// Must run on the thread that ran InitializeAgent, with the locks created and mailProbeLock held;
// the early failures there clean up for themselves instead.
void ShutdownAgent() {
  HV_GUARD_BEGIN
  Agent& a = agent();
  char name[64];
  if (serverEndedUnasked())
    logAgent("Halvern Monitor : the server ended without stopping its tasks.");
  else
    a.quitGuard = hvGlobalMutexCreate(PartitionedName("quit_sem", name, sizeof name));
  if (a.crashDetectorGuard) hvGlobalMutexEnd(a.crashDetectorGuard);
  a.mailProbeLock.unlock();
  GenSleep(2000);
  auto s = agentSettings();
  if (s->snmpEnabled && s->sendTrapOnStartup) SendAgentTrap("Halvern Monitor terminating.", 9, 0);
  // Every thread is asked to stop and joined before anything it uses is freed. The availability service
  // ends by itself (with its "Down") when the server stops the task; otherwise it is switched off.
  requestAgentStop(true);
  if (a.availabilityRunning.load() && agentServices().updateAvailStatsParameters && !qcTaskShouldStop()) {
    // Local copies are used because the service is given writable buffers.
    std::string calc = s->calculationTime, dir = s->monitorDatabaseDirectory;
    agentServices().updateAvailStatsParameters(static_cast<int>(s->availabilityPrecision), calc.data(), 0,
                                               dir.data(), static_cast<int>(s->useStatusDb));
  }
  a.threads.joinAll();
  FreeCaches();
  TermGroupCache();
  DestroyAgentLocks();
  if (a.crashDetectorGuard) hvGlobalMutexDestroy(a.crashDetectorGuard);
  a.crashDetectorGuard = nullptr;
  if (a.quitGuard) hvGlobalMutexDestroy(a.quitGuard);
  a.quitGuard = nullptr;
  HVSCHANDLE service = nullptr, manager = nullptr;
  if (ConnectToSCM(&service, &manager, "Halvern Recycle Service") == 0) {
    os::svc::Status status;
    // The recycle service is stopped only when found paused; in any other state it is left alone.
    // If the control request fails, the command line is tried.
    if (os::svc::query("Halvern Recycle Service", status) == 0 && status.state == os::svc::State::Paused &&
        SCMControlService(service, 1) != 0)
      os::proc::runCommand("net stop \"Halvern Recycle Service\"");
    CloseSCM(service, manager);
  }
  shutdownLine();
  HV_GUARD_END
}

void AgentMain(OQQuilloSession& session, int, char**) {
  HV_GUARD_BEGIN
  const KeptLog log;
  SetSolution(HV_COMPONENT_MONITOR, 1);
  OQServerAddin addin;
  session.GetServerAddin(addin, kAgentTaskName, "Initializing");
  char name[64];
  // The name carries the partition, so one agent may run in each partition.
  HVHANDLE single = hvGlobalMutexCreate(PartitionedName("HV Monitor", name, sizeof name));
  if (!single) return;
  if (hvGlobalMutexBegin(single, 2) != 0) {
    logAgent("Halvern Monitor already active.");
    shutdownLine();
    hvGlobalMutexDestroy(single);
    return;
  }
  char prefix[257] = "";
  std::optional<std::string> windowSubsystem;
  // The value is passed on only if the parameter exists, which keeps an unset parameter distinct
  // from an empty one.
  if (GetParamStringEx("Window Subsystem", prefix, "Quillo", HV_COMPONENT_BREVANT)) windowSubsystem = prefix;
  agent().programPrefix = os::proc::windowSubsystemPrefix(windowSubsystem);
  RegisterAgentPlugins();
  if (!InitializeAgent(session)) {
    hvGlobalMutexEnd(single);
    hvGlobalMutexDestroy(single);
    return;
  }
  logAgent("Halvern Monitor : initialization completed.");
  agent().threads.start("MonitorThread-Odd", MonitorThread, reinterpret_cast<void*>(std::intptr_t{1}));
  agent().threads.start("MonitorThread-Replication", MonitorThread,
                        reinterpret_cast<void*>(std::intptr_t{2}));
  // Occupies this thread until the agent is to stop; the shutdown below then joins the other
  // threads.
  MonitorCycle(agentSettings()->monitoringFrequency, 0, session);
  SetAgentStatus(2);
  ShutdownAgent();
  // Released after the shutdown is complete, so that a newly started agent cannot become active
  // while this one is still freeing its resources.
  hvGlobalMutexEnd(single);
  hvGlobalMutexDestroy(single);
  HV_GUARD_END
}
