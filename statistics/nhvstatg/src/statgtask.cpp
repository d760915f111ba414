// Start-up, the main loop with its five cycles, the record thread and the stop sequence of the statistics
// task.
#include "statgtask.h"

#include <hvAPICtr/CSpool.h>
#include <hvAPICtr/CSpoolRec.h>
#include <hvAPICtr/hvAPICtr.h>
#include <hvnrt/hvLog.h>
#include <hvnrt/hvsrvlog.h>
#include <hvnrt/hvtime.h>
#include <hvrt/hvgen.h>
#include <hvrt/hvmain.h>
#include <hvrt/hvparam.h>
#include <hvrt/hvsync.h>
#include <hvrt/hvsyncg.h>
#include <hvrt/hvunit.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <string>

#include "hvstatg/collectorlist.h"
#include "hvstatg/hvStatsApp.h"
#include "os/clock.h"
#include "os/env.h"
#include "os/text.h"
#include "recordloop.h"

namespace {
constexpr const char* kVersion = "28.01";
constexpr const char* kThreadTitle = "mainProcess";
constexpr int kMaxReloadFailures = 10;
constexpr int kJoinMs = 30000;

HVCLog g_log;
HVThreadInfo g_thread;
// Set by stopSequence and polled by TakeRecords, which still hands over what it has taken before
// it returns.
std::atomic<int> g_stopRequest{0};
// Raised by the record thread's handlers. mainLoop returns when it sees it, so the shutdown runs
// on the main thread and not on the failing one.
std::atomic<int> g_threadFailed{0};
bool g_threadStarted = false;
void* g_consumer = nullptr;
// mainLoop holds this through its cycles and TakeRecords for each single read, so no record leaves
// the ring while a cycle runs; a batch already taken may still be in processing then.
HVHANDLE g_loopLock = nullptr;
HVHANDLE g_instance = nullptr;

std::string taskName() {
  return std::string("HV Perf Mgr ") + kVersion;
}

// An entry that is present but empty counts as missing and gives the fallback.
std::string setting(const char* name, const char* fallback) {
  char value[256] = "";
  if (!GetParamStringEx(name, value, "Stat Generator", HV_COMPONENT_PERFMGR) || value[0] == 0)
    return fallback;
  return value;
}

void setupLog() {
  g_log.SetLogAddIn(1);
  g_log.SetLogFile("hvstatg.log");
  g_log.SetLogHeader(taskName());
  g_log.SetLogLevel(setting("LogLevel", "1").c_str());
  g_log.SetLogLevelAddin(setting("LogLevelConsole", "0").c_str());
  // Handed over last, so Controls gets a log whose file, header and levels are already set.
  Controls.SetLog(g_log);
}

void fatal(const char* what) {
  g_log.LogMsg(20076, 1, what);
}

void fatalStatus(OQSTATUS status) {
  char text[512] = "";
  OQGetErrorMessageText(status, text, sizeof text, 0);
  fatal(text);
}

// A pause that a test's time factor shortens.
void pause(std::uint32_t ms) {
  os::clock::sleepMs(static_cast<std::uint32_t>(os::clock::scaled(ms)));
}

// The caller's one record object is decoded into again for each text. A hook id of 0 after
// decoding means no collector can be addressed: the text is logged and dropped, split at 5,000, so
// 7,000 characters appear as 5,000 and 2,000.
void handleRecord(CCollectorTable::Batch& batch, CSpoolRec& record, const std::string& text) {
  record.DecodeSpoolRec(std::string_view(text), true);
  if (record.hookId == 0) {
    g_log.LogMsg(20096, 2);
    g_log.LogMsg(20015, 2, text.substr(0, 5000).c_str());
    if (text.size() > 5000) g_log.LogMsg(20015, 2, text.substr(5000).c_str());
    return;
  }
  batch.ProcessSpoolEntry(static_cast<int>(record.hookId), &record);
}

// Catches everything itself, since an exception must not leave a thread function; each handler
// logs and raises g_threadFailed.
void* spoolThread(void*, const int&) {
  try {
    g_log.LogMsg(20022, 4, kThreadTitle);
    CSpoolRec record;
    // The stop sequence's test seam: while the file it names exists, the thread ignores a stop request.
    const std::string stall = os::env::get("HVSTATG_SPOOL_STALL_FILE").value_or("");
    TakeRecords(PmSpool, g_consumer, &g_loopLock, g_stopRequest, [&](std::span<const std::string> texts) {
      // One Batch spans up to 20 records and is destroyed as the lambda returns, so it is not held
      // during the pause in TakeRecords.
      CCollectorTable::Batch batch(Controls.GetCollTable());
      for (const std::string& text : texts) handleRecord(batch, record, text);
    });
    while (!stall.empty() && std::filesystem::exists(stall)) pause(50);
    g_log.LogMsg(20023, 4, kThreadTitle);
  } catch (OQSTATUS status) {
    fatalStatus(status);
    g_threadFailed = 1;
  } catch (const HV_BAD_ALLOC&) {
    fatal("Bad Memory Allocation");
    g_threadFailed = 1;
  } catch (const std::bad_alloc&) {
    fatal("Bad Memory Allocation");
    g_threadFailed = 1;
  } catch (...) {
    fatal("Unknown exception");
    g_threadFailed = 1;
  }
  return nullptr;
}

// Also ends a start-up that failed halfway, hence the checks on thread, lock and consumer; the
// caller must hold the instance mutex. On the normal path the thread is joined before the lock and
// the consumer go, because it uses both for its reads.
void stopSequence(OQServerAddin& addin) {
  g_log.LogMsg(20021, 4);
  addin.SetDefaultStatusLineText("Terminating");
  g_stopRequest = 1;
  bool abort = false;
  if (g_threadStarted) {
    if (!g_thread.Join(kJoinMs)) {
      g_log.LogMsg(20008, 4, kThreadTitle);
      abort = true;
    }
  }
  if (g_loopLock) MutexDestroy(nullptr, &g_loopLock);
  if (g_consumer) PmSpool.freeConsumerID(g_consumer);
  g_consumer = nullptr;
  if (abort) {
    // The thread may still be inside the library: nothing it uses is taken down under it.
    hvGlobalMutexEnd(g_instance);
    hvGlobalMutexDestroy(g_instance);
    g_log.LogMsg(20006, 1);
    // std::_Exit runs no static destructors, so globals the thread may still use are not
    // destroyed; it need not write out stdio buffers either, hence the flush first.
    std::fflush(nullptr);
    std::_Exit(1);
  }
  Controls.Shutdown();
  hvGlobalMutexEnd(g_instance);
  hvGlobalMutexDestroy(g_instance);
  g_instance = nullptr;
  g_log.LogMsg(20006, 1);
  // Comes after Controls.Shutdown because a statistic deregisters its hook ids with PmHookControl
  // when it stops.
  TermAPICtr(&PmHookControl, &PmSpool);
}

struct Cycles {
  std::int64_t reload = 0, update = 0, wakeup = 0, report = 0, recompute = 0;
};

// Runs until the server asks the add-in to end, the record thread has failed or reloads keep
// failing. The cycles due in a pass run under one hold of the lock, definitions first, so that an
// update, wakeup or report after a reload works on the new set.
void mainLoop(OQQuilloSession& session, OQServerAddin& addin, int checkForNewStats) {
  Cycles last;
  int failures = 0;
  int reportInterval = Controls.GetRptInt();
  g_log.LogMsg(20020, 4);
  for (;;) {
    if (addin.Idle() || g_threadFailed.load()) return;
    const std::int64_t now = os::clock::now().seconds;
    // A failed wait goes back to Idle, so a stop is noticed even while the lock cannot be had.
    if (MutexBegin(&g_loopLock, 1000) != 0) continue;
    if (ShouldRun(checkForNewStats, now, &last.reload)) {
      addin.SetDefaultStatusLineText("Checking for new Statistics");
      if (Controls.LoadColls(session, false)) {
        failures = 0;
      } else if (++failures > kMaxReloadFailures) {
        g_log.LogMsg(22056, 1);
        MutexEnd(&g_loopLock);
        return;
      }
      addin.SetDefaultStatusLineText("Idle");
    }
    if (ShouldRun(Controls.GetInternalInterval(), now, &last.update)) {
      addin.SetDefaultStatusLineText("Updating internal statistic values");
      g_log.LogMsg(22095, 4);
      Controls.Update();
      addin.SetDefaultStatusLineText("Idle");
    }
    if (ShouldRun(Controls.GetWakeUpInterval(), now, &last.wakeup)) {
      addin.SetDefaultStatusLineText("Wakeup");
      // Read afresh, because a reload or update earlier in the pass may have taken long since now
      // was read.
      std::int64_t wakeTime = os::clock::now().seconds;
      g_log.LogMsg(22028, 4);
      Controls.Wakeup(&wakeTime);
      addin.SetDefaultStatusLineText("Idle");
    }
    if (const int interval = Controls.GetRptInt(); interval != reportInterval) {
      reportInterval = interval;
      // Keeps a time stored under the old interval from delaying the first report under the new
      // one.
      last.report = 0;
    }
    if (ShouldRun(reportInterval, now, &last.report)) {
      addin.SetDefaultStatusLineText("Reporting");
      g_log.LogMsg(22054, 4);
      TIMEDATE when{};
      ConvertTimeTToQuilloTime(&last.report, &when);
      Controls.WakeupDb(when, session);
      addin.SetDefaultStatusLineText("Idle");
    }
    if (ShouldRun(600, now, &last.recompute)) {
      addin.SetDefaultStatusLineText("Clean up");
      g_log.LogMsg(22053, 4);
      // The wakeup check of this pass is already done, so the recomputed interval counts from the
      // next pass.
      Controls.SetWakeUpInt();
      addin.SetDefaultStatusLineText("Idle");
    }
    MutexEnd(&g_loopLock);
  }
}
}  // namespace

int StatGAddinMain(OQQuilloSession& session) {
  OQServerAddin addin;
  // True once the instance mutex is held. An exception before that must not reach stopSequence,
  // which releases that mutex.
  bool running = false;
  try {
    HV_GUARD_BEGIN
    setupLog();
    g_log.LogMsg(20011, 4);
    session.GetServerAddin(addin, taskName().c_str(), "Initializing");
    g_log.LogMsg(20010, 4);
    const int partition = hvGetPartition();
    const std::string partitionText = partition >= 1 ? std::to_string(partition) : "";
    if (const int rc = InitAPICtr(&PmHookControl, &PmSpool, partition >= 1 ? partition : 0); rc != 0) {
      g_log.LogMsg(26004, 1, static_cast<unsigned long>(rc));
      return 0;
    }
    // The name carries the partition, so tasks of different partitions do not exclude each other:
    // partition 3 gives "HV Perf Mgr 3", while a value below 1 adds no number.
    g_instance = hvGlobalMutexCreate(("HV Perf Mgr " + partitionText).c_str());
    if (!g_instance) {
      g_log.LogMsg(20002, 1);
      return -1;
    }
    // Without the mutex this task must not call stopSequence, which would release what it does not
    // hold and shut down Controls before its Init; it undoes its own steps here instead.
    if (hvGlobalMutexBegin(g_instance, 2) != 0) {
      g_log.LogMsg(20007, 1);
      addin.SetDefaultStatusLineText("Terminating");
      hvGlobalMutexDestroy(g_instance);
      g_instance = nullptr;
      TermAPICtr(&PmHookControl, &PmSpool);
      return 0;
    }
    running = true;

    const std::string library = "NHVAPIMN";
    OQString addins;
    session.GetEnvironmentString("EXTMGR_ADDINS", addins);
    // Only the setting is upper-cased, so library must stay in capitals. The match is by
    // substring: an entry with a path or extension around the name also passes.
    if (os::text::asciiUpper(addins.str()).find(library) == std::string::npos) {
      g_log.LogMsg(20001, 1, library.c_str());
      stopSequence(addin);
      return 0;
    }
    int checkForNewStats = 120;
    if (!GetParamIntEx("CheckForNewStats", &checkForNewStats, "Stat Generator", HV_COMPONENT_PERFMGR))
      checkForNewStats = 120;

    g_log.LogMsg(20012, 4);
    g_consumer = PmSpool.getConsumerID();
    if (!g_consumer) {
      g_log.LogMsg(22021, 1);
      stopSequence(addin);
      return 0;
    }
    if (Controls.Init(session) != CONTROL_OK) {
      stopSequence(addin);
      return 0;
    }
    // A failed first load ends the task at once, unlike the reloads in mainLoop.
    if (!Controls.LoadColls(session, true)) {
      g_log.LogMsg(22022, 1);
      stopSequence(addin);
      return 0;
    }
    char banner[128];
    std::snprintf(banner, sizeof banner, "HV Performance Manager %s - %s", kVersion, "NT");
    LogQsfMessage(0, banner, "", 0);
    g_log.LogMsg(22118, 1);
    addin.SetDefaultStatusLineText("Idle");

    g_log.LogMsg(20019, 4, kThreadTitle);
    g_thread.SetFunction(spoolThread);
    g_thread.SetTitle(kThreadTitle);
    g_thread.SetStackSize(32768);
    g_thread.SetAutoCleanup(false);
    // The lock must exist before the thread, whose first read waits on it. The two calls report
    // success differently, MutexCreate with 0 and HVCreateThread with 1, and the message carries
    // the result of the one that failed.
    std::uint32_t created = MutexCreate(nullptr, &g_loopLock, 0);
    int started = created == 0 ? HVCreateThread(&g_thread) : 0;
    if (created != 0 || started != 1) {
      g_log.LogMsg(20063, 1, created != 0 ? static_cast<int>(created) : started, kThreadTitle);
      stopSequence(addin);
      return 0;
    }
    // Set only after a successful start, so stopSequence never joins a thread that was not
    // created.
    g_threadStarted = true;
    mainLoop(session, addin, checkForNewStats);
    stopSequence(addin);
    return 0;
    HV_GUARD_END_AS("nhvStats")
  } catch (OQSTATUS status) {
    fatalStatus(status);
  } catch (const HV_BAD_ALLOC&) {
    fatal("Bad Memory Allocation");
  } catch (const std::bad_alloc&) {
    fatal("Bad Memory Allocation");
  } catch (...) {
    fatal("Unknown exception");
  }
  if (running) stopSequence(addin);
  return 0;
}

void StatGTaskMain(OQQuilloSession& session, int, char**) {
  StatGAddinMain(session);
}
