// The work threads meet only through the task flags: each loop tests the stop request between short sleeps.
#include "workthreads.h"

#include <algorithm>
#include <atomic>

#include "hvnrt/hvtext.h"
#include "hvrt/hvgen.h"
#include "hvrt/hvunit.h"
#include "os/clock.h"
#include "responsetime.h"
#include "serverlist.h"
#include "settingsdoc.h"
#include "zlglobal.h"

namespace {
constexpr std::uint32_t kWaitStepMs = 500;
// Twelve steps of 5000 ms make one minute, and a stop request is noticed between two steps.
constexpr std::uint32_t kRtStepMs = 5000;
constexpr int kRtStepsPerMinute = 12;
std::atomic<HubBody> g_hubBody{nullptr};

std::int64_t nowMs() {
  os::clock::WallTime t = os::clock::now();
  return t.seconds * 1000 + t.millis;
}

// Returns on a stop request too, so a caller can't take the list as ready without testing
// g_bShutdown.
void waitForList() {
  while (!g_nListReady && !g_bShutdown) GenSleep(kWaitStepMs);
}
}  // namespace

void SetHubBody(HubBody body) {
  g_hubBody = body;
}

// The list lives on this thread's stack and ends with it. Monitor also returns after an exception
// (5050), and the loop then starts it again until shutdown.
void* LookoutThread(OQQuilloSession& session, void*, const int&) {
  HV_GUARD_BEGIN
  try {
    CServerList list(session, true);
    list.Init();
    // Set after Init because the other two threads wait for it, and RunRTThread asks for the
    // database path right afterwards.
    g_nListReady = 1;
    while (!g_bShutdown) list.Monitor();
  } catch (...) {
    LogMsg(0, "Exception encountered in LookoutThread()");
  }
  return nullptr;
  HV_GUARD_END_PASS_STATUS
}

void* RunHubThread(OQQuilloSession& session, void*, const int&) {
  HV_GUARD_BEGIN
  try {
    waitForList();
    // Read once, so a body set after this point is not run.
    if (HubBody body = g_hubBody.load())
      body(session);
    else
      while (!g_bShutdown) GenSleep(kWaitStepMs);
  } catch (...) {
    LogMsg(0, "Exception encountered in RunHubThread()");
  }
  return nullptr;
  HV_GUARD_END_PASS_STATUS
}

void* RunRTThread(OQQuilloSession& session, void*, const int&) {
  HV_GUARD_BEGIN
  bool on = false;
  int minutes = 5;
  waitForList();
  try {
    std::string path = LookoutDatabasePath();
    ReadActivityLoggingSettings(session, path, on, minutes);
    LogMsg(2, "Response time statistics from %s: %s, every %d minutes", path.c_str(), on ? "on" : "off",
           minutes);
    while (!g_bShutdown) {
      // A period below a minute would put the deadline at or before the start, and the wait never ends.
      int period = std::max(minutes, 1);
      // The period runs on the suite's clock, so that a test's time factor shortens it as every other wait.
      const std::int64_t start = nowMs(), deadline = start + static_cast<std::int64_t>(period) * 60000;
      for (;;) {
        for (int i = 0; i < kRtStepsPerMinute && !g_bShutdown; ++i) GenSleep(kRtStepMs);
        if (g_bShutdown) break;
        const std::int64_t now = nowMs();
        // The clock is tested once a minute. A time before start means it was set back; ending the
        // period there avoids waiting for a deadline that has moved far away.
        if (now < start || now > deadline) break;
      }
      if (g_bShutdown) break;
      // Read again after the wait, so a change made during the period already decides whether this
      // sample is written.
      ReadActivityLoggingSettings(session, path, on, minutes);
      LogMsg(3, "Response time statistics: %s, every %d minutes", on ? "on" : "off", minutes);
      if (on) {
        LogMsg(2, "Writing response time statistics of %zu servers", responseTimeLogger().GetCount());
        if (!responseTimeLogger().WriteToDb(session)) LogMsg(1, "A response time sample could not be stored");
      }
    }
    // Reached on an orderly stop; an exception skips both calls.
    responseTimeLogger().DeleteStatistics();
    responseTimeLogger().Clear();
  } catch (std::uint32_t status) {
    LogMsg(0, "Quillo Exception encountered in RunRTThread()");
    LogMsg(0, "%s", hvnrt_text::statusText(status).c_str());
  } catch (...) {
    LogMsg(0, "Exception encountered in RunRTThread()");
  }
  return nullptr;
  HV_GUARD_END_PASS_STATUS
}
