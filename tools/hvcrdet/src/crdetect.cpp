// The crash detection utility: its front end, HvagentThread, the Lookout thread and QSFDbOpenThread.
//
// Divisions: shared state; the front end and its queue; settings; the action routine; HvagentThread;
// QSFDbOpenThread; the Lookout thread; start and end.
#include "crdetect.h"

#include <quillo/ocppq801.h>
#include <quillo/qstatus.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <iostream>
#include <mutex>
#include <thread>

#include "crdload.h"
#include "crdlog.h"
#include "crdnotify.h"
#include "crdsettings.h"
#include "crdsheet.h"
#include "hvnrt/hvquillo.h"
#include "hvnrt/hvtime.h"
#include "hvnrt/srvrcycl.h"
#include "hvrt/hvfunc.h"
#include "hvrt/hvmain.h"
#include "hvrt/killpc.h"
#include "os/clock.h"
#include "os/err.h"
#include "os/path.h"
#include "os/proc.h"
#include "os/sync.h"
#include "os/text.h"
#include "os/ui.h"

namespace {
using os::sync::Wait;
// The end never waits longer than this for the watchdog's acknowledgement or for a thread.
constexpr std::uint32_t kEndWaitMs = 30000;
constexpr std::uint32_t kProbeStepMs = 20000;
// The pause between two tries of a probe the server left unanswered.
constexpr std::uint32_t kProbeRetryMs = 1000;
constexpr std::size_t kStatusMax = 511, kDetailMax = 255, kTipMax = 127;

// ---- Shared state of the threads.
struct Shared {
  std::atomic<bool> quit{false}, ending{false}, isRunning{false}, probeStarted{false}, agentCrashed{false},
      inIdle{false};
  std::atomic<int> idleSeconds{0};
  std::atomic<int> threadsEnded{0};
  std::mutex settingsLock;
  CrashSettings record;  // the configuration record, read and written
  CrashSettings copy;    // what the action routine reads
  std::string openPath;  // the database the probes open (its network form with the full-path flag)
  os::sync::Mutex dbOpen, running, crashDetect, pause, instance;
  os::sync::Event wake;  // auto-reset: a wake given before the open thread parks is kept
  os::sync::Semaphore alive;
  std::atomic<bool> aliveCreated{false};
  std::mutex textLock;
  std::string status, detail;
  std::mutex queueLock;
  std::condition_variable queueCv;
  std::deque<std::tuple<CrashMessageKind, int, int>> queue;
};
Shared& g() {
  static Shared* s = new Shared;  // outlives threads that may still run while the process ends
  return *s;
}

std::string cut(std::string t, std::size_t n) {
  if (t.size() > n) t.resize(n);
  return t;
}
void setStatus(const std::string& text) {
  std::lock_guard lk(g().textLock);
  g().status = cut(text, kStatusMax);
}
void setDetail(const std::string& text) {
  std::lock_guard lk(g().textLock);
  g().detail = cut(text, kDetailMax);
}
CrashSettings settingsCopy() {
  std::lock_guard lk(g().settingsLock);
  return g().copy;
}

// ---- Settings: read into the record, then the copy; the probe's path is rebuilt every time.
std::string networkPath(const CrashSettings& s) {
  char ports[256] = "";
  std::string port;
  if (!hvOSGetEnvironmentString("Ports", ports, sizeof ports)) {
    os::ui::messageBox("\"Ports\" variable missing from quillo.ini.\nUsing default.", "Port Error",
                       os::ui::Buttons::Ok, os::ui::Icon::Warning, os::ui::Answer::Ok);
  } else {
    port = os::text::split(ports, ',').front();
  }
  char path[QMAXPATH] = "";
  if (hvOSPathNetConstruct(port.c_str(), s.serverName.c_str(), s.databasePath.c_str(), path) != 0)
    return s.databasePath;
  return path;
}
void readSettings(bool withSession) {
  std::lock_guard lk(g().settingsLock);
  ReadCrashSettings(g().record);
  g().copy = g().record;
  SetCrashLogDirectory(g().record.logsDirectory);
  g().openPath = withSession && g().record.useFullPath ? networkPath(g().record) : g().record.databasePath;
}

// ---- The action routine.
void runProgram(CrashNotifier& n, const CrashSettings& s, int startSwitch, const std::string& program,
                const std::string& message) {
  auto words = n.program(startSwitch, program, message, true);
  if (words.empty()) return;
  if (s.debugLevel) {
    std::string line;
    for (const auto& w : words) line += (line.empty() ? "" : " ") + w;
    CrashLog(formatText("Command: [%s]", line.c_str()));
  }
  CrashLog(formatText("Running batch file %s.  Waiting %d seconds..", program.c_str(), s.programTimeout));
  if (s.programTimeout > 0) os::clock::sleepMs(static_cast<std::uint32_t>(s.programTimeout) * 1000u);
}

void NotificationAction(int kind, int seconds) {
  if (g().agentCrashed) {
    CrashLog("NotificationAction:agent has crashed, notification and action will be performed by subtask.");
    return;
  }
  const CrashSettings s = settingsCopy();
  CrashNotifier n(s, [](const std::string& line) { CrashLog(line); });
  const std::string message = CrashMessage(kind, s.serverName, seconds);
  const char* server = s.serverName.c_str();
  switch (kind) {
    case kActionSuspect:
      n.page(s.sendPage1, message);
      n.trap(s.sendTrap1, message, s.trapPriority1);
      runProgram(n, s, s.startProgram1, s.program1, message);
      CrashLog(message);
      return;
    case kActionRecycle:
    case kActionRecycleNoReboot: {
      const bool paged = n.page(s.sendPage2, message);
      const int wait = paged ? CrashNotifier::pagingConnectionTimeout() : 0;
      n.trap(s.sendTrap2, message, s.trapPriority2);
      runProgram(n, s, s.startProgram2, s.program2, message);
      if (wait > 0) os::clock::sleepMs(static_cast<std::uint32_t>(wait) * 1000u);
      const std::string started =
          formatText("Halvern Monitor: WARNING - Server %s HAS crashed. Starting HVRecycle........", server);
      const unsigned rc = n.startRecycle(kind);
      CrashLog(started);
      if (rc != 0) {
        CrashLog(started);
        CrashLog(formatText("rc = %u", rc));
      }
      return;
    }
    case kActionReboot:
      n.page(s.sendPage2, message);
      n.trap(s.sendTrap2, message, s.trapPriority2);
      runProgram(n, s, s.startProgram2, s.program2, message);
      CrashLog(message);
      os::clock::sleepMs(60000);
      KillQuilloServer(2);
      n.reboot();
      std::fflush(nullptr);
      std::_Exit(2);
    default:
      n.page(s.sendPage2, message, {"/c:", "/p:", "/b:", "/n:", "/i:", "/t:"});
      n.trap(s.sendTrap2, message, s.trapPriority2);
      runProgram(n, s, s.startProgram2, s.program2, message);
      CrashLog(formatText("Halvern Monitor: WARNING - Server %s HAS crashed. Being notified only.", server));
  }
}

// Releases a recursive mutex as often as this thread holds it.
void releaseAll(const os::sync::Mutex& m) {
  for (int i = 0; i < 8 && m.release() == 0; ++i) {
  }
}

// ---- HvagentThread: the monitor agent's life through its mutexes.
void HvagentThread() {
  CrashLog("Crash Detection:Started successfully.");
  os::sync::Mutex agent, pause;
  os::sync::Mutex::create(CrashObjectName("hvcrdet_sem"), agent);
  os::sync::Mutex::create(CrashObjectName("hvcrdet_pause_sem"), pause);
  pause.wait(15000);
  bool off = false;
  for (;;) {
    const Wait w = agent.wait(15000);
    if (w == Wait::Signaled) break;
    if (w == Wait::Failed) os::clock::sleepMs(15000);
    if (g().ending) {
      releaseAll(agent);
      releaseAll(pause);
      ++g().threadsEnded;
      return;
    }
    // "OFF" ends the watch in order: the watchdog acknowledges and nothing is sent.
    if (settingsCopy().correctiveAction == kActionOff) {
      off = true;
      break;
    }
  }
  os::sync::Mutex quitMarker;
  if (off || os::sync::Mutex::open(CrashObjectName("quit_sem"), quitMarker) == 0) {
    quitMarker.close();
    CrashLog("Crash Detection:HVAgent thread setting g_QUIT to true.");
    g().quit = true;
    releaseAll(agent);
    releaseAll(pause);
    PostCrashMessage(CrashMessageKind::Quit);
    CrashLog("HvagentThread: post quit message., exiting");
  } else {
    g().agentCrashed = true;
    releaseAll(pause);
    CrashLog("Crash Detection:Halvern Agent has crashed, released mutexPause.");
    PostCrashMessage(CrashMessageKind::TrayRemove);
    releaseAll(agent);
  }
  ++g().threadsEnded;
}

// ---- QSFDbOpenThread: one open of the monitored database per probe.
bool startSession(OQQuilloSession& session) {
  char part[16] = "";
  if (IsPartitionedString(part) && hvGetPartition() <= 0) hvSetPartitionExt(std::atoi(part));
  const std::string ini = settingsCopy().iniLocation;
  if (ini.empty()) {
    os::ui::messageBox(
        "\"Quillo.ini Location\" variable not set.\nIf this is a partitioned server, make sure the "
        "environment "
        "variable \"QUILLOPARTITION\" is set to the appropriate value.",
        "Error", os::ui::Buttons::Ok, os::ui::Icon::Error, os::ui::Answer::Ok);
    return false;
  }
  OQSetThrowAllErrorsGlobal(1);
  bool ok = true;
  try {
    session.Initialize(801, 0, nullptr, 1, ini.c_str());
  } catch (OQSTATUS st) {
    char text[256] = "";
    OQGetErrorMessageText(st, text, sizeof text, 0);
    os::ui::messageBox(formatText("Could not initialize quillo.\nQuillo returned error %lx: %s",
                                  static_cast<unsigned long>(st), text),
                       "Error", os::ui::Buttons::Ok, os::ui::Icon::Error, os::ui::Answer::Ok);
    ok = false;
  }
  OQSetThrowAllErrorsGlobal(0);
  return ok;
}

// A status that says the server did not answer at all: unknown to the network, down, or silent for the whole
// of the platform's NetTimeout.
bool unanswered(QSTATUS st) {
  return st == QERR_NO_PATH_TO_SERVER || st == QERR_SERVER_NOT_RESPONDING || st == QERR_REMOTE_GONE;
}

// One try of the probe: the ping, then the open; 0 or the status of the step that failed.
QSTATUS probeTry(const std::string& path, const std::string& server, bool throughServer) {
  // The platform serves its own server's databases in this process; the server's answer is asked first,
  // so that a hung server holds the probe as an open through it would.
  if (throughServer) {
    const QSTATUS ping = hvNSPingServer(server.c_str(), nullptr, nullptr);
    if (unanswered(ping)) return ping;
  }
  QDBHANDLE db = 0;
  const QSTATUS st = hvQSFDbOpen(path.c_str(), &db);
  if (st == 0) qcDbClose(db);
  return st;
}

// A probe ends only when the server has answered: a try that the server left unanswered (the platform's
// NetTimeout may be shorter than the allowance) is made again until it answers or the utility ends, so
// that the Lookout thread's timed waits alone tell a hung server.
void probeOnce() {
  std::string path, server;
  bool throughServer = false;
  {
    std::lock_guard lk(g().settingsLock);
    path = g().openPath;
    server = g().record.serverName;
    throughServer = g().record.useFullPath != 0 && !server.empty();
  }
  QSTATUS st = probeTry(path, server, throughServer);
  if (unanswered(st)) {
    CrashLog(formatText("QSFDbOpenThread: %s did not answer the probe (rc = %d), trying again",
                        server.c_str(), static_cast<int>(st)));
    while (unanswered(st) && !g().quit) {
      os::clock::sleepMs(kProbeRetryMs);
      st = probeTry(path, server, throughServer);
    }
  }
  if (st == 0 || g().quit) return;
  char text[256] = "";
  hvOSLoadString(0, static_cast<QSTATUS>(st & 0x3FFF), text, sizeof text);
  CrashLog(text);
  CrashLog(formatText("QSFDbOpen (%s) rc = %d", path.c_str(), static_cast<int>(st)));
}

void QSFDbOpenThread() {
  Shared& s = g();
  s.running.wait(os::sync::kInfinite);
  s.isRunning = true;
  OQQuilloSession session;
  if (!startSession(session)) {
    CrashLog("Could not initialize Quillo thread");
    // The watchdog of this partition, found in its process map: a kill by name over the machine's process
    // list would end the watchdogs of other partitions and installations too.
    KillQuilloProcess("hvcrdmon");
    PostCrashMessage(CrashMessageKind::Quit);
    s.running.release();
    ++s.threadsEnded;
    return;
  }
  readSettings(true);
  while (!s.quit) {
    s.dbOpen.wait(os::sync::kInfinite);
    s.probeStarted = true;
    probeOnce();
    s.dbOpen.release();
    const CrashSettings c = settingsCopy();
    std::int32_t seconds = 0;
    s.inIdle = IdleTime(c.beginIdle.c_str(), c.endIdle.c_str(), &seconds) != 0;
    s.idleSeconds = seconds;
    if (s.quit) break;
    s.wake.wait(os::sync::kInfinite);
  }
  CrashLog("QSFDbOpenThread: past threadEnd label - thread is exiting.");
  session.Term();
  if (s.crashDetect.wait(kEndWaitMs) != Wait::Timeout) s.crashDetect.release();
  CrashLog("QSFDbOpenThread: after release mutexCrashDetect");
  if (s.aliveCreated) {
    CrashLog("QSFDbOpenThread: MutexCrashDetecAlive is not NULL");
    if (s.alive.wait(kEndWaitMs) == Wait::Signaled)
      CrashLog("QSFDbOpenThread: got mutexCrashDetectAlive");
    else
      CrashLog("QSFDbOpenThread: the watchdog did not acknowledge the end within 30 seconds");
    s.alive.close();
  }
  CrashLog("QSFDbOpenThread: before release running.");
  s.running.release();
  CrashLog("QSFDbOpenThread: after release running, exiting.");
  ++s.threadsEnded;
}

// ---- The Lookout thread: times each probe against the allowance and decides.
void statusPost(const std::string& text, int alert, int show) {
  setStatus(text);
  PostCrashMessage(CrashMessageKind::Status, alert, show);
}
void detailPost(const std::string& text) {
  setDetail(text);
  PostCrashMessage(CrashMessageKind::Detail);
}

std::uint32_t currentAllowance() {
  const CrashSettings c = settingsCopy();
  ServerLoad load;
  ReadServerLoad(load);
  return Allowance(LoadAdjustment(c.loadAdjustment, load), c.loadAdjustment);
}

void startWatchdog() {
  os::proc::StartOptions o;
  o.mode = os::proc::StartOptions::Mode::Detached;
  o.inheritHandles = false;
  o.newProcessGroup = true;
  o.searchPath = false;
  const std::string beside = os::path::join(os::path::dirName(os::proc::currentProgramPath()), "hvcrdmon");
  os::Result rc = os::proc::start({beside}, o, nullptr);
  if (rc != 0) {
    o.searchPath = true;
    rc = os::proc::start({"hvcrdmon"}, o, nullptr);
  }
  if (rc != 0) CrashLog(formatText("Unable to start hvcrdmon. %s", os::err::text(rc).c_str()));
}

// Ends the watch: with the semaphore that tells the watchdog the end was orderly, unless the agent died.
void endWatch() {
  Shared& s = g();
  if (!s.agentCrashed) {
    os::sync::Semaphore::create(CrashObjectName("hvcrdet_alive_sem"), 0, 1, s.alive);
    s.aliveCreated = s.alive.valid();
    s.crashDetect.release();
    CrashLog("Lookout thread getting ready to exit normally, closing mutexCrashDetectAlive.");
  } else {
    s.crashDetect.release();
    CrashLog("Lookoutthread getting ready to exit after crash, mutexCrashDetectAlive not created.Exiting");
    // With the agent gone nobody ends this instance, and it would turn the next agent's detector away.
    s.quit = true;
    PostCrashMessage(CrashMessageKind::Quit);
  }
}

void correctiveAction(const std::string& server, const std::string& database) {
  const int code = settingsCopy().correctiveAction;
  CrashLog(formatText("Lookout: main thread is inside if !isAlive, correctiveAction = %d", code));
  auto act = [&](const std::string& status) {
    statusPost(status, 1, 1);
    detailPost("");
    NotificationAction(code, 0);
  };
  if (code == kActionRecycle || code == kActionRecycleNoReboot) {
    act(formatText("%s IS NOT RESPONDING.  RECYCLING SERVER", server.c_str()));
    PostCrashMessage(CrashMessageKind::Quit);
  } else if (code == kActionReboot) {
    act(formatText("%s!!%s NOT RESPONDING.  REBOOTING", server.c_str(), database.c_str()));
  } else if (code == kActionNotify) {
    act(formatText("%s!!%s NOT RESPONDING.  NOTIFYING ONLY", server.c_str(), database.c_str()));
  }
  CrashLog("Lookout: main thread is setting g_QUIT to TRUE.");
  g().quit = true;
}

// Waits out an idle window; false when the utility is ending.
bool idleWindow(bool& responding) {
  Shared& s = g();
  bool idled = false;
  int waited = 0;
  while (s.inIdle && waited < s.idleSeconds) {
    if (!idled) {
      responding = false;
      const std::string text = formatText("Idling until %s.", settingsCopy().endIdle.c_str());
      statusPost(text, 0, 2);
      CrashLog(text);
      idled = true;
    }
    os::clock::sleepMs(10000);
    waited += 10;
    if (s.quit) return false;
  }
  s.inIdle = false;
  if (idled) {
    statusPost("Resuming monitoring.", 0, 2);
    CrashLog("Resuming monitoring.");
  }
  return true;
}

enum class Probe { Next, AgentQuit, Act };

// One probe: wake the open thread and time the open against T.
Probe timeProbe(std::uint32_t allowance, bool& responding, int& furtherWaits) {
  Shared& s = g();
  s.wake.set();
  while (!s.probeStarted) {
    if (s.quit) return Probe::Next;
    os::clock::sleepMs(100);
  }
  s.probeStarted = false;
  const CrashSettings c = settingsCopy();
  std::uint32_t elapsed = 0;
  furtherWaits = 0;
  for (;;) {
    const std::uint32_t ms =
        furtherWaits == 0 ? static_cast<std::uint32_t>(c.initialWait) * 1000u : kProbeStepMs;
    const Wait w = s.dbOpen.wait(ms);
    if (w == Wait::Signaled || w == Wait::Abandoned) break;
    const std::string suspect = formatText("%s MAY NOT BE RESPONDING.", c.serverName.c_str());
    if (responding) {
      NotificationAction(kActionSuspect, static_cast<int>(allowance / 1000));
      statusPost(suspect, 1, 1);
      const std::string d = formatText(" Waiting %d more seconds.", static_cast<int>(allowance / 1000));
      detailPost(d);
      CrashLog(d);
      responding = false;
    } else if (allowance > elapsed) {
      statusPost(suspect, 1, 1);
      const std::string d =
          formatText(" Waiting %d more seconds.", static_cast<int>((allowance - elapsed) / 1000));
      detailPost(d);
      CrashLog(d);
    }
    const bool more = elapsed < allowance;
    elapsed += kProbeStepMs;
    if (!more) return Probe::Act;
    if (s.quit) return Probe::Next;
    ++furtherWaits;
  }
  if (!responding) {
    responding = true;
    detailPost("");
    statusPost(formatText("%s is Responding.", c.serverName.c_str()), 0, 0);
  }
  Wait p = Wait::Signaled;
  if (!s.agentCrashed) {
    p = s.pause.wait(kProbeStepMs);
    if (p == Wait::Signaled || p == Wait::Abandoned) releaseAll(s.pause);
  }
  if (p == Wait::Timeout) {
    s.dbOpen.release();
    if (c.correctiveAction != kActionOff) PostCrashMessage(CrashMessageKind::Status);
    return Probe::Next;
  }
  CrashLog(formatText("Back from wait for pause mutex - rc != TIMEOUT, rc = %d", static_cast<int>(p)));
  s.dbOpen.release();
  if (s.agentCrashed) {
    CrashLog("Crash Detection Main Thread: Aquired  mutexPause - agent has died!.");
    return Probe::Act;
  }
  return Probe::AgentQuit;
}

void LookoutThread() {
  Shared& s = g();
  os::sync::Mutex::create(CrashObjectName("crash_detect_sem"), s.crashDetect);
  os::sync::Mutex::create(CrashObjectName("hvcrdet_pause_sem"), s.pause);
  s.crashDetect.wait(15000);
  readSettings(false);
  startWatchdog();
  std::thread(QSFDbOpenThread).detach();
  bool responding = false;
  int sinceRead = 0;
  std::uint32_t allowance = currentAllowance();
  // The allowance follows the load: again before the tenth probe, then before every ninth.
  std::uint32_t counter = 180;
  while (!s.quit) {
    const CrashSettings c = settingsCopy();
    if (sinceRead >= c.refreshMinutes * 60) {
      readSettings(true);
      sinceRead = 0;
    }
    if (!idleWindow(responding)) break;
    if (counter >= 180000) {
      allowance = currentAllowance();
      counter = 0;
    }
    counter += 20000;
    int furtherWaits = 0;
    const Probe r = timeProbe(allowance, responding, furtherWaits);
    if (r == Probe::AgentQuit) {
      os::sync::Semaphore::create(CrashObjectName("hvcrdet_alive_sem"), 0, 1, s.alive);
      s.aliveCreated = s.alive.valid();
      s.crashDetect.release();
      CrashLog("Crash Detection Lookout Thread: Aquired  mutexPause - agent has exited - returning.");
      ++s.threadsEnded;
      return;
    }
    if (r == Probe::Act) {
      correctiveAction(c.serverName, c.databasePath);
      break;
    }
    sinceRead += 20 * furtherWaits + 20;
  }
  endWatch();
  ++s.threadsEnded;
}

// ---- The front end.
void userRecycle() {
  const auto answer =
      os::ui::messageBox("Are you sure you want to run Recycle?\nThis will end all quillo processes!",
                         "Warning", os::ui::Buttons::YesNo, os::ui::Icon::Question, os::ui::Answer::No);
  if (answer != os::ui::Answer::Yes) return;
  const CrashSettings c = settingsCopy();
  CrashLog(formatText("WARNING: User initiated recycle on %s.", c.serverName.c_str()));
  const std::string program = RecycleProgram(c);
  os::proc::StartOptions o;
  o.mode = os::proc::StartOptions::Mode::Detached;
  o.newProcessGroup = true;
  os::proc::start({program}, o, nullptr);
  PostCrashMessage(CrashMessageKind::Quit);
}

// Menu commands typed on a terminal: "configure", "recycle", "about", "status". The sheet reads its own
// lines from the same terminal; once confirmed, its settings are stored and become those in effect.
void terminalMenu() {
  std::string line;
  while (std::getline(std::cin, line)) {
    const std::string word = os::text::asciiLower(os::text::trim(line));
    if (word == "recycle") PostCrashMessage(CrashMessageKind::UserRecycle);
    if (word == "configure") {
      CrashSettings record;
      {
        std::lock_guard lk(g().settingsLock);
        record = g().record;
      }
      ReadCrashSettings(record);
      if (RunCrashSheet(record, std::cin, std::cout)) {
        WriteCrashSettings(record);
        readSettings(true);
      }
    }
    if (word == "about") std::puts("Halvern Monitor Crash Detection\nVersion 6.0");
    if (word == "status") std::puts(CrashStatusText().c_str());
  }
}

// The end: the open thread is woken and waited for, then the other threads, all within one bound: a thread
// held by a server that does not answer is left behind with a log line, and the process ends.
void endUtility(std::thread& agentThread, std::thread& lookoutThread) {
  Shared& s = g();
  s.ending = true;
  s.quit = true;
  s.wake.set();
  const std::uint64_t until = os::clock::steadyMs() + kEndWaitMs;
  const auto left = [until] {
    const std::uint64_t now = os::clock::steadyMs();
    return static_cast<std::uint32_t>(now < until ? until - now : 0);
  };
  CrashLog("OnOk before while gisrunning.");
  while (!s.isRunning && left() > 0) os::clock::sleepMs(100);
  CrashLog("OnOk after while gisrunning before wait for running Mutex.");
  const Wait w = s.running.wait(left());
  const bool gotRunning = w == Wait::Signaled || w == Wait::Abandoned;
  if (gotRunning) CrashLog("  OnOk after get for running Mutex");
  while (gotRunning && s.threadsEnded < 3 && left() > 0) os::clock::sleepMs(20);
  if (!gotRunning || s.threadsEnded < 3) {
    CrashLog(gotRunning ? "Crash Detection: a thread did not end within 30 seconds, ending the process"
                        : "Did not get running mutex: the database-open thread did not end within 30 "
                          "seconds, ending the process");
    std::fflush(nullptr);
    std::_Exit(0);
  }
  agentThread.join();
  lookoutThread.join();
}
}  // namespace

void PostCrashMessage(CrashMessageKind kind, int alert, int show) {
  std::lock_guard lk(g().queueLock);
  g().queue.emplace_back(kind, alert, show);
  g().queueCv.notify_one();
}

std::string CrashStatusText() {
  std::lock_guard lk(g().textLock);
  return g().status;
}

int CrashDetectorMain() {
  Shared& s = g();
  // One utility per server: the instance mutex is of this machine root, as every named object is, so that
  // two installations on one machine (two test roots) do not turn each other away.
  bool existed = false;
  os::sync::Mutex::create(CrashObjectName("hvcrdet_instance"), s.instance, &existed);
  const Wait mine = s.instance.wait(0);
  if (hvGetPartition() <= 0 && mine != Wait::Signaled && mine != Wait::Abandoned) {
    CrashLog("Crash Detection: Already running, exiting");
    return 0;
  }
  os::ui::StatusSink sink("hvcrdet");
  sink.setStatus("Initializing...", false);
  sink.setTrayTip("Initializing crash detection");
  os::sync::Mutex::create("", s.running);
  os::sync::Mutex::create("", s.dbOpen);
  os::sync::Event::create("", false, false, s.wake);
  PostCrashMessage(CrashMessageKind::Start);
  if (::isatty(0)) std::thread(terminalMenu).detach();
  std::thread agentThread, lookoutThread;
  for (;;) {
    std::tuple<CrashMessageKind, int, int> m;
    {
      std::unique_lock lk(s.queueLock);
      s.queueCv.wait(lk, [&] { return !s.queue.empty(); });
      m = s.queue.front();
      s.queue.pop_front();
    }
    const auto [kind, alert, show] = m;
    switch (kind) {
      case CrashMessageKind::Start: {
        agentThread = std::thread(HvagentThread);
        readSettings(false);
        lookoutThread = std::thread(LookoutThread);
        const std::string text = settingsCopy().serverName + " is Responding";
        setStatus(text);
        sink.setStatus(text, false);
        sink.setTrayTip(cut(text, kTipMax));
        break;
      }
      case CrashMessageKind::Status: {
        const std::string text = CrashStatusText();
        sink.setStatus(text, alert != 0);
        sink.setTrayTip(cut(text, kTipMax));
        if (show == 1) sink.showWindow(true);
        if (show == 2) sink.showWindow(false);
        break;
      }
      case CrashMessageKind::Detail: {
        std::lock_guard lk(s.textLock);
        sink.setDetail(s.detail);
        break;
      }
      case CrashMessageKind::TrayRemove:
        sink.remove();
        break;
      case CrashMessageKind::UserRecycle:
        userRecycle();
        break;
      case CrashMessageKind::Quit:
        sink.remove();
        endUtility(agentThread, lookoutThread);
        return 0;
    }
  }
}
