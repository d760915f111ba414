// hvcrdmon's body: the wait, the decision and the corrective action.
#include "watchdog.h"

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "crdnotify.h"
#include "crdsettings.h"
#include "hvnrt/hvtime.h"
#include "hvrt/hvfunc.h"
#include "hvrt/hvlogs.h"
#include "hvrt/hvprocid.h"
#include "os/clock.h"
#include "os/sync.h"

namespace {
// Empty until WatchdogMain has read the settings, so nothing may call log before that assignment.
std::string g_log;

void log(const std::string& text) {
  LogMessage(text.c_str(), g_log.c_str());
}

// Words are joined by single blanks without quoting, so "a" and "b c" give "a b c": good for a log
// line, not for running the command again.
std::string commandLine(const std::vector<std::string>& words) {
  std::string line;
  for (const auto& w : words) line += (line.empty() ? "" : " ") + w;
  return line;
}

// Page, trap and program of a known crash, in this order; the page's command and the program's go to the
// log. True when a page went out.
bool notifyAll(CrashNotifier& n, const CrashSettings& s, const std::string& message, const char* trapLine) {
  const bool paged = n.page(s.sendPage2, message);
  if (n.trap(s.sendTrap2, message, s.trapPriority2)) log(trapLine);
  auto words = n.program(s.startProgram2, s.program2, message, false);
  if (!words.empty()) log(commandLine(words));
  return paged;
}

// The result becomes the exit code of the process: 2 after a reboot request, otherwise 0. Codes
// other than the two recycles and the reboot, "off" included, reach the last branch and still
// notify.
int correctiveAction(const CrashSettings& s) {
  CrashNotifier n(s, log);
  const int code = s.correctiveAction;
  const std::string message = CrashMessage(code, s.serverName);
  if (code == kActionRecycle || code == kActionRecycleNoReboot) {
    log(message);
    const bool paged = notifyAll(n, s, message, "SNMP trap is send");
    // Recycling is held back only when a page went out, to give it time to connect. A timeout of
    // 30 sleeps 30000 ms; zero or a negative value skips the sleep, which also keeps the unsigned
    // cast from turning it into a huge wait.
    const int wait = paged ? CrashNotifier::pagingConnectionTimeout() : 0;
    if (wait > 0) os::clock::sleepMs(static_cast<std::uint32_t>(wait) * 1000u);
    n.startRecycle(code);
    return 0;
  }
  if (code == kActionReboot) {
    log(message);
    notifyAll(n, s, message, "SNMP trap is sent");
    // Unlike the recycle branch, this waits a full minute whether or not a page was sent.
    os::clock::sleepMs(60000);
    n.reboot();
    return 2;
  }
  log(formatText("Halvern Monitor: WARNING - Server %s HAS crashed. Being notified only.",
                 s.serverName.c_str()));
  notifyAll(n, s, message, "SNMP trap is sent");
  return 0;
}
}  // namespace

int WatchdogMain() {
  std::setlocale(LC_ALL, "");
  CrashSettings s;
  ReadCrashSettings(s);
  g_log = (s.logsDirectory.empty() ? hvLogsDirectory() : s.logsDirectory) + "/hvcrdmon.log";
  HvProcessMap map;
  map.AddCurProcess();

  os::sync::Mutex watch;
  os::sync::Mutex::create(CrashObjectName("crash_detect_sem"), watch);
  log("Crash Detection Detection:Initialization complete, monitoring crash detect.\n");
  // Blocks for as long as another process holds the mutex. The result is only logged; getting past
  // this line says that the holder is gone, not why.
  const os::sync::Wait w = watch.wait(os::sync::kInfinite);
  watch.release();
  log(formatText("Crash Detection Detection:Back from wait on mutexCrashDetect, rc = %d.\n",
                 static_cast<int>(w)));

  int code = 0;
  os::sync::Semaphore alive;
  // The cause is told by whether this named semaphore can be opened: if so, the exit was normal
  // and the semaphore is posted once; if not, it counts as a crash.
  if (os::sync::Semaphore::open(CrashObjectName("hvcrdet_alive_sem"), alive) == 0) {
    alive.release(1);
    alive.close();
    log("Crash Detection Detection:crash detect exited normally.\n");
  } else {
    log("Crash Detection Detection:Crash Detect or Agent has crashed.\n");
    std::int32_t seconds = 0;
    const bool idle = IdleTime(s.beginIdle.c_str(), s.endIdle.c_str(), &seconds) != 0;
    log("Back from idleTime.\n");
    // Inside the idle window even the notifications are left out, and the exit code stays 0.
    if (!idle)
      code = correctiveAction(s);
    else
      log("Crash occurred during specified idle time - no action taken.\n");
  }
  map.RemoveCurProcess();
  map.CleanUp();
  return code;
}
