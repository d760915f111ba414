// The recycle's kill of registered processes, without a server. The clock is fast, but slow enough that a
// killed process has the time to end.
#include <gtest/gtest.h>

#include "hvrt/hvprocid.h"
#include "os/proc.h"
#include "srvrcycl_fixture.h"

namespace {
using namespace recycletest;

[[maybe_unused]] const bool kFastClock = [] { return ::setenv("HALVERN_TIME_FACTOR", "10", 1) == 0; }();

TEST_F(RecycleStepsTest, RegisteredProcessesAreKilledAndStoppedServersLeftAlone) {
  EXPECT_EQ(NoQuilloProcessesRunning(), 1);
  EXPECT_EQ(KillQuilloServer(20), 1);
  EXPECT_NE(log().find("Quillo server stopped."), std::string::npos);
  EXPECT_EQ(log().find("Trying to kill Quillo tasks"), std::string::npos) << "nothing to kill";

  // A process that ignores every request, registered as the server would be.
  os::proc::Process hung;
  os::proc::StartOptions o;
  o.searchPath = false;
  ASSERT_EQ(os::proc::start({os::testing::testProgramPath(), "sleep", "600000"}, o, &hung), 0u);
  HvProcessMap map;
  ASSERT_EQ(map.AddProcess(static_cast<int>(hung.pid()), "os_testprog"), 0);
  EXPECT_EQ(NoQuilloProcessesRunning(), 0);
  EXPECT_EQ(KillQuilloServer(20), 1);
  for (int i = 0; i < 500 && hung.running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(hung.running());
  const std::string text = log();
  EXPECT_NE(text.find("Halvern Monitor: Trying to kill the quillo server Alpha. . ."), std::string::npos);
  EXPECT_NE(text.find("Halvern Monitor: Trying to kill Quillo tasks. . ."), std::string::npos);
  EXPECT_NE(text.find("Halvern Monitor: Quillo server Alpha stopped."), std::string::npos) << text;
}

TEST_F(RecycleStepsTest, TheCrashDetectorsKillUsesItsOwnLogAndServices) {
  ASSERT_EQ(SetParamString("Services", "Halvern Paging Server", "Recycle"), 1);
  EXPECT_EQ(KillQuilloServer(2), 1);
  EXPECT_EQ(p().services, "Halvern Paging Server");
  EXPECT_NE(readLog("hvcrdet.log").find("Quillo server stopped."), std::string::npos);
}

}  // namespace
