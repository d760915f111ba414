// The agent's waits, idle window, tips, busy count and crash detector guard.
#include "engine/agentmain.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <optional>
#include <string>
#include <thread>

#include "agentrun_fixture.h"
#include "engine/dispatcher.h"
#include "hvrt/hvsyncg.h"
#include "os/clock.h"
#include "os/env.h"
#include "os/fs.h"
#include "os/proc.h"
#include "os/root.h"
#include "testing/servers.h"

namespace {
std::string timeText(int hoursFromNow) {
  TIMEDATE now{};
  qcTimeNow(&now);
  qcTimeShift(&now, 0, 0, hoursFromNow, 0, 0, 0);
  char buf[81] = "";
  std::uint16_t len = 0;
  ConvertTIMEDATEToText(nullptr, nullptr, &now, buf, sizeof buf, &len);
  std::string s(buf, len);
  return s.substr(s.find(' ') + 1);  // the time of day
}

class AgentMainTest : public agenttest::AgentRunTest {};

TEST_F(AgentMainTest, TheWaitBetweenCyclesIsTheFrequencyLessTheCyclesMinutes) {
  const struct {
    std::uint32_t frequency;
    std::int64_t elapsed;
    std::uint64_t seconds;
  } cases[] = {{15, 3, 480}, {15, 20, 40}, {1, 0, 40}, {5, 5, 40}};
  for (const auto& c : cases) {
    os::clock::Fake fake({1700000000, 0});
    std::uint64_t start = os::clock::steadyMs();
    WaitForNextCycle(c.frequency, c.elapsed);
    EXPECT_EQ((os::clock::steadyMs() - start) / 1000, c.seconds) << c.frequency << " " << c.elapsed;
  }
  // A stop request ends the wait at its next check.
  requestAgentStop(true);
  os::clock::Fake fake({1700000000, 0});
  std::uint64_t start = os::clock::steadyMs();
  WaitForNextCycle(15, 0);
  EXPECT_EQ(os::clock::steadyMs(), start);
}

TEST_F(AgentMainTest, TheIdleWindowHoldsTheMonitorUntilItEndsOrTheTaskStops) {
  ASSERT_EQ(ReadAgentParameters(), 0);
  WaitOutIdleTime(1);  // no window
  EXPECT_FALSE(logHas("Idle until"));
  std::string end = timeText(1);
  updateAgentSettings([&](AgentSettings& s) {
    s.beginIdleTime = timeText(-1);
    s.endIdleTime = end;
  });
  // The window ends once the wait is in it: a fixed pause may end it before the wait has begun.
  std::thread later([&] {
    hvtest::waitFor([&] { return logHas("Halvern Monitor : Idle until"); });
    updateAgentSettings([](AgentSettings& s) { s.endIdleTime = s.beginIdleTime; });
  });
  WaitOutIdleTime(1);
  later.join();
  EXPECT_EQ(logCount("Halvern Monitor : Idle until " + end + " "), 1);
  EXPECT_EQ(logCount("Halvern Monitor : Resuming monitoring - idle time ended "), 1);
  updateAgentSettings([&](AgentSettings& s) { s.endIdleTime = end; });
  std::thread stop([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    requestAgentStop(true);
  });
  WaitOutIdleTime(0);  // without the announcement
  stop.join();
  EXPECT_EQ(logCount("Halvern Monitor : Idle until " + end + " "), 1);
}

std::vector<std::string>& memos() {
  static std::vector<std::string> m;
  return m;
}
std::uint16_t recordMemo(char*, const char* to, const char*, char* subject, const char* body, const char*,
                         const char*, const char*, const char*, const char*, std::int32_t, char*,
                         std::uint16_t) {
  memos().push_back(std::string(to) + "|" + subject + "|" + body);
  return 0;
}

TEST_F(AgentMainTest, TipsGoOutOncePerDayCountingDownToTheLast) {
  memos().clear();
  agentServices().sendMemo = recordMemo;
  ASSERT_EQ(SetParamIntEx("Send Tip of the Day", 1, "Mail", HV_COMPONENT_MONITOR), 1);
  ASSERT_EQ(SetParamStringEx("Send To", "Ann Archer/Acme", "Mail", HV_COMPONENT_MONITOR), 1);
  ASSERT_EQ(ReadAgentParameters(), 0);
  agent().lastTipTime = 0;
  SendTipOfTheDay();
  SendTipOfTheDay();  // within the day
  ASSERT_EQ(memos().size(), 1u);
  EXPECT_EQ(memos()[0], "Ann Archer/Acme|Halvern Monitor Tip of the Day|" + TipText(30));
  int tip = 0;
  ASSERT_EQ(GetParamIntEx("Tip Number", &tip, "Mail", HV_COMPONENT_MONITOR), 1);
  EXPECT_EQ(tip, 29);
  EXPECT_EQ(agentSettings()->tipNumber, 29u);
  // After the last tip the tips stop.
  ASSERT_EQ(SetParamIntEx("Tip Number", 1, "Mail", HV_COMPONENT_MONITOR), 1);
  ASSERT_EQ(ReadAgentParameters(), 0);
  agent().lastTipTime -= 25 * 3600;
  SendTipOfTheDay();
  ASSERT_EQ(memos().size(), 2u);
  EXPECT_EQ(memos()[1].substr(memos()[1].rfind('|') + 1), TipText(1));
  int send = 1;
  ASSERT_EQ(GetParamIntEx("Send Tip of the Day", &send, "Mail", HV_COMPONENT_MONITOR), 1);
  EXPECT_EQ(send, 0);
  agent().lastTipTime = 0;
  SendTipOfTheDay();
  EXPECT_EQ(memos().size(), 2u);
}

TEST_F(AgentMainTest, TheCrashDetectorGuardIsHeldAlsoWhenDetectionIsOff) {
  ASSERT_EQ(ReadAgentParameters(), 0);
  char name[64];
  agent().crashDetectorGuard = hvGlobalMutexCreate(PartitionedName("hvcrdet_sem", name, sizeof name));
  ASSERT_NE(agent().crashDetectorGuard, nullptr);
  StartCrashDetector();
  EXPECT_EQ(logCount("Halvern Monitor : crash detection turned off. "), 1);
  int taken = -1;
  std::thread other([&] {
    HVHANDLE h = hvGlobalMutexCreate("hvcrdet_sem");
    taken = hvGlobalMutexBegin(h, 20);
    if (taken == 0) hvGlobalMutexEnd(h);
    hvGlobalMutexDestroy(h);
  });
  other.join();
  EXPECT_EQ(taken, 1);
  // Switched on: the crash detector beside the agent starts with the agent's process id; it is ended here,
  // its work is tested with it.
  updateAgentSettings([](AgentSettings& s) { s.correctiveAction = "RECYCLE"; });
  // The detector quits at its first look at the stored action (OFF); on this test's fast clock that comes
  // within milliseconds of its start, too soon to be seen on a loaded machine. On the real clock it is
  // seconds away.
  const std::optional<std::string> factor = os::env::get("HALVERN_TIME_FACTOR");
  os::env::unset("HALVERN_TIME_FACTOR");
  StartCrashDetector(false);
  if (factor) os::env::set("HALVERN_TIME_FACTOR", *factor);
  const std::string pid = std::to_string(os::proc::currentPid());
  std::uint32_t detector = 0;
  EXPECT_TRUE(hvtest::waitFor([&] {
    for (const auto& p : os::proc::list()) {
      const auto args = os::fs::readFile("/proc/" + std::to_string(p.pid) + "/cmdline").value_or("");
      if (p.name == "hvcrdet" &&
          args.find(std::string(1, '\0') + pid + std::string(1, '\0')) != std::string::npos)
        detector = p.pid;
    }
    return detector != 0;
  }));
  EXPECT_FALSE(logHas("Halvern Monitor : ERROR - Unable to start the crash detector"));
  for (const char* program : {"hvcrdet", "hvcrdmon"})
    for (const auto& p : os::proc::list())
      if (p.name == program &&
          os::fs::readFile("/proc/" + std::to_string(p.pid) + "/environ")
                  .value_or("")
                  .find("HALVERN_ROOT=" + os::root::path() + std::string(1, '\0')) != std::string::npos)
        ::kill(static_cast<pid_t>(p.pid), SIGKILL);
  hvGlobalMutexEnd(agent().crashDetectorGuard);
  hvGlobalMutexDestroy(agent().crashDetectorGuard);
  agent().crashDetectorGuard = nullptr;
}

TEST_F(AgentMainTest, TheBusyCountFollowsEveryWorkingThread) {
  SetMonitoringBusy(1);
  SetMonitoringBusy(1);
  SetMonitoringBusy(0);
  EXPECT_EQ(agent().busyCount, 1);
  SetMonitoringBusy(0);
  EXPECT_EQ(agent().busyCount, 0);
}
}  // namespace
