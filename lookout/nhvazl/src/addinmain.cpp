// Start-up and shutdown of the task. Each thread is joined with a limit of its own; one that does not end
// makes the process end with code 1 at once, without waiting for it or running the exit handlers it might
// still use.
#include "addinmain.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "hvnrt/hvQuilloThread.h"
#include "hvrt/hvfunc.h"
#include "hvrt/hvgen.h"
#include "hvrt/hvlogs.h"
#include "hvrt/hvmain.h"
#include "hvrt/hvsyncg.h"
#include "responsetime.h"
#include "serverlist.h"
#include "workthreads.h"
#include "zlglobal.h"

namespace {
constexpr std::uint32_t kIdleStepMs = 500;
constexpr int kJoinLimitMs = 60000;
constexpr std::uint32_t kInstanceWaitMs = 2;

struct WorkThread {
  const char* title;
  HVQUILLOTHREADFUNC body;
  const char* exited;
  const char* notExited;
};
// The position in this table is also the index into AddInMain's threads and started arrays, and
// the threads are started and joined in this order.
const WorkThread kThreads[] = {
    {"LookoutThread", LookoutThread, "Monitoring Thread exited", "Monitoring Thread has NOT exited"},
    {"RunHubThread", RunHubThread, "Communication Thread exited", "Communication Thread has NOT exited"},
    {"RunRTThread", RunRTThread, "Response Time Thread exited", "Response Time Thread has NOT exited"},
};
// Must equal the number of rows in kThreads. AddInMain also names the indices 0, 1 and 2 one by
// one, so a further thread needs changes there too.
constexpr int kThreadCount = 3;

// std::_Exit need not write out buffered streams, so all of them are flushed by hand first;
// otherwise the last buffered output could be lost.
[[noreturn]] void endProcess() {
  std::fflush(nullptr);
  std::_Exit(1);
}

// Does not return. The session is terminated only after the last use of the status line and the
// server log.
void forcedEnd(OQQuilloSession& session, OQServerAddin& addin) {
  addin.SetDefaultStatusLineText("shutdown complete");
  LogMsg(0, "Exiting Process");
  addin.AppendLogMessage(formatText("%s shutdown forced", kLookoutTaskWord).c_str());
  session.Term(0);
  endProcess();
}

// Reached only when no started thread is left unjoined, so the log mutex can go, and it goes after
// the last LogMsg.
void normalEnd(OQServerAddin& addin) {
  addin.SetDefaultStatusLineText("shutdown complete");
  addin.AppendLogMessage(formatText("%s shutdown complete", kLookoutTaskWord).c_str());
  LogMsg(0, "Shutdown Complete - Normal Termination");
  DestroyLogMutex();
}
}  // namespace

// Partition 2 gives "HVAZL2" and partition 0 gives "HVAZL", so tasks in different partitions do
// not shut each other out.
std::string InstanceMutexName() {
  int partition = GetPartition();
  return partition != 0 ? formatText("HVAZL%d", partition) : std::string("HVAZL");
}

// AddInMain calls this after its idle loop even if the shutdown flag ended that loop, so it must
// bear being run twice.
void LookoutShutdown() {
  LogMsg(2, "Broadcasting Shutdown message");
  StopMonitor();
  g_bShutdown = true;
}

int AddInMain(OQQuilloSession& session) {
  HVQuilloThreadInfo threads[kThreadCount];
  // True means created and not yet joined. What is still true at the end decides between the
  // forced and the normal end.
  bool started[kThreadCount] = {false, false, false};
  for (int i = 0; i < kThreadCount; ++i) {
    threads[i].SetTitle(kThreads[i].title);
    threads[i].SetFunction(kThreads[i].body);
    threads[i].SetAutoCleanup(false);
  }
  std::string dir = hvLogsDirectory();
  InitLog(dir, "hvazl.log", 0);
  LogMsg(0, "\nStarting HVAZL%s", kLookoutVersion);
  std::string banner = formatText("HV Advanced Lookout %s - %s", kLookoutVersion, "NT");
  std::string taskName = formatText("%s %s", kLookoutTaskWord, kLookoutVersion);
  OQServerAddin addin;
  auto anyStarted = [&] { return started[0] || started[1] || started[2]; };
  try {
    session.GetServerAddin(addin, taskName.c_str(), "loading...");
    // The task's line is the default one from the start: the hub sets it from its own thread.
    addin.SetDefaultStatusLineText("loading...");
    HVHANDLE instance = hvGlobalMutexCreate(InstanceMutexName().c_str());
    if (!instance) {
      LogMsg(0 | kLogConsole, "Initialization Failed - Unable to determine if process is already active.\n");
      endProcess();
    }
    // A non-zero result, also after the short wait, is taken as another running instance; the task
    // then leaves before any thread exists.
    if (hvGlobalMutexBegin(instance, kInstanceWaitMs) != 0) {
      LogMsg(0 | kLogConsole, "Initialization Failed - Process already active.\n");
      hvGlobalMutexDestroy(instance);
      return 0;
    }
    addin.AppendLogMessage(banner.c_str());
    LogMsg(2, "Starting work threads");
    // All three creations are tried even if one fails. After a partial start the idle loop is
    // skipped and the shutdown below joins just the threads that did start.
    for (int i = 0; i < kThreadCount; ++i) started[i] = HVCreateQuilloThread(&threads[i]) == 1;
    if (started[0] && started[1] && started[2]) {
      addin.AppendLogMessage(formatText("%s: Initialization complete.", kLookoutTaskWord).c_str());
      addin.SetDefaultStatusLineText(hubSettings().statusText.c_str());
      while (!addin.Idle() && !g_bShutdown) GenSleep(kIdleStepMs);
    }
    LookoutShutdown();
    addin.SetDefaultStatusLineText("shutting down...");
    addin.AppendLogMessage(formatText("%s shutting down...", kLookoutTaskWord).c_str());
    // The limits add up: three threads that do not end hold the shutdown for 3 x 60000 ms, or
    // three minutes.
    for (int i = 0; i < kThreadCount; ++i) {
      if (!started[i]) continue;
      if (threads[i].Join(kJoinLimitMs)) {
        LogMsg(kLogMarker, "%s", kThreads[i].exited);
        started[i] = false;
      } else {
        LogMsg(kLogMarker, "%s", kThreads[i].notExited);
      }
    }
  } catch (std::uint32_t) {
    // A platform error skips to the end: forced while a thread may still run.
  } catch (...) {
    LogMsg(0, "Exception encountered in Main()");
    return 0;
  }
  // Also covers a platform error thrown after the threads were started, since that jumps past the
  // joins and leaves their entries true.
  if (anyStarted()) forcedEnd(session, addin);
  normalEnd(addin);
  return 0;
}

void LookoutTaskMain(OQQuilloSession& session, int, char**) {
  AddInMain(session);
}
