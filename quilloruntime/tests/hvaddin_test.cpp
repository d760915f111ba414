// The add-in skeleton: the start-up code, the session around the task main, and the handlers that keep every
// exception from leaving the program unrecorded.
#include "hvnrt/hvaddin.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "hvnrt/hvQuilloThread.h"
#include "hvrt/hvmain.h"
#include "hvrt/hvparam.h"
#include "testing/nativeroot.h"

namespace {
// The task mains are plain functions handed over as pointers, so they report back through these
// two globals. SetUp zeroes both before each case.
int g_runs = 0;
int g_sessionsSeen = 0;

void countingTask(OQQuilloSession&, int, char**) {
  ++g_runs;
  // Counted while the task is running, so 1 shows that QuilloMain had its session open at that
  // moment.
  g_sessionsSeen = HVQuilloSession::GetSessionCount();
}
void statusTask(OQQuilloSession&, int, char**) {
  ++g_runs;
  // 0x1234 is 4660 in decimal, the number the log line of the exception case must carry.
  throw static_cast<OQSTATUS>(0x1234);
}
void allocationTask(OQQuilloSession&, int, char**) {
  throw HV_BAD_ALLOC();
}
void otherTask(OQQuilloSession&, int, char**) {
  throw std::runtime_error("anything");
}

class AddinSkeleton : public nrttest::QuilloRoot {
 protected:
  void SetUp() override {
    nrttest::QuilloRoot::SetUp();
    if (HasFatalFailure()) return;
    g_runs = g_sessionsSeen = 0;
    ASSERT_EQ(SetParamStringEx("Data Directory", data_.c_str(), "Quillo", HV_COMPONENT_BREVANT), 1);
  }
  void TearDown() override {
    // The switch holds for the whole process, so it is put back here and cannot carry over into a
    // later case.
    OQSetThrowAllErrorsGlobal(0);
    nrttest::QuilloRoot::TearDown();
  }
};

TEST_F(AddinSkeleton, ATaskMainRunsInAProcessSessionThatEndsWithIt) {
  EXPECT_EQ(QuilloMain(0, nullptr, 0, countingTask), 0);
  EXPECT_EQ(g_runs, 1);
  EXPECT_EQ(g_sessionsSeen, 1);
  EXPECT_EQ(HVQuilloSession::GetSessionCount(), 0);
  EXPECT_EQ(readLog("hvexcept.log"), "");
}

TEST_F(AddinSkeleton, AStartupFailurePrintsItsTextAndOpensNoSession) {
  testing::internal::CaptureStdout();
  // The third argument is the result of the start-up: 2 comes back unchanged as the exit code, and
  // the task main is not called.
  EXPECT_EQ(QuilloMain(0, nullptr, 2, countingTask), 2);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, std::string(getHVMainErrorMessage()) + "\n");
  EXPECT_EQ(g_runs, 0);
}

TEST_F(AddinSkeleton, ASessionThatCannotOpenNeverReachesTheTaskMain) {
  // An empty data directory keeps the session from opening, so the failure comes before the task
  // main.
  ASSERT_EQ(SetParamStringEx("Data Directory", "", "Quillo", HV_COMPONENT_BREVANT), 1);
  EXPECT_EQ(QuilloMain(0, nullptr, 0, countingTask), 1);
  EXPECT_EQ(g_runs, 0);
  // 4294967294 is 0xFFFFFFFE, which is -2 printed as an unsigned 32-bit number.
  EXPECT_EQ(occurrences(readLog("hvexcept.log"), "OQSTATUS Exception Caught in QuilloMain(): 4294967294"), 1);
}

TEST_F(AddinSkeleton, ExceptionsOfTheTaskAreRecordedAndEndTheProgramWithOne) {
  const struct {
    HVTASKMAIN task;
    const char* line;
  } cases[] = {{statusTask, "OQSTATUS Exception Caught in QuilloMain(): 4660"},
               {allocationTask, "Bad Memory Allocation Exception caught in QuilloMain()"},
               {otherTask, "UNKNOWN Exception Caught in QuilloMain()"}};
  for (const auto& c : cases) {
    // Whatever type is thrown, the exit code is 1; the text in the log is what tells the three
    // apart.
    EXPECT_EQ(QuilloMain(0, nullptr, 0, c.task), 1) << c.line;
    EXPECT_EQ(occurrences(readLog("hvexcept.log"), c.line), 1) << c.line;
    // The session object ended the session while the exception passed.
    EXPECT_EQ(HVQuilloSession::GetSessionCount(), 0) << c.line;
  }
}

TEST_F(AddinSkeleton, MainReturnsTheTaskResultAndAnAllocationFailureOfTheStartup) {
  EXPECT_EQ(hvAddinMain(0, nullptr, countingTask, [] { return 0; }), 0);
  EXPECT_EQ(g_runs, 1);
  // Here the start-up code throws instead of returning a code. The result is 1, and g_runs stays
  // at 1 from the call before, so the task main was not reached.
  EXPECT_EQ(hvAddinMain(0, nullptr, countingTask, []() -> int { throw HV_BAD_ALLOC(); }), 1);
  EXPECT_EQ(g_runs, 1);
  EXPECT_EQ(occurrences(readLog("hvmain.log"), "Failure allocating memory"), 1);
}
}  // namespace
