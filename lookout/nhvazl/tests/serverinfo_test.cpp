// The poll of one server on a ping of the test's own: the threshold, the answers it tells apart, the
// samples it adds and the state tests the notification step and the document update rely on.
#include "serverinfo.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "helpers.h"
#include "os/clock.h"
#include "responsetime.h"
#include "testing/fixture.h"
#include "zlglobal.h"

namespace {

// The ping the poll makes: takes `g_delayMs` on the fake clock and answers `g_status`.
QSTATUS g_status = 0;
std::uint32_t g_delayMs = 0;
// SetUp does not reset this one: the 42 that one test sets stays for later tests in the same
// process, so a test that checks the load index must set it first.
std::uint32_t g_load = 100;
// Counts the calls, so a test can prove that Check came back without a ping; its return value of 0
// alone would not show that.
int g_pings = 0;
QSTATUS fakePing(const char*, std::uint32_t* loadIndex, std::uint32_t*) {
  ++g_pings;
  // The sleep moves the fake clock, so the time Check measures is exactly g_delayMs. On a real
  // clock a case such as 100 against 101 ms could not be told apart reliably.
  os::clock::sleepMs(g_delayMs);
  if (loadIndex) *loadIndex = g_load;
  return g_status;
}

std::vector<std::string> g_console;
void captureConsole(const char* text) {
  g_console.emplace_back(text);
}

// Puts the fake ping and the console capture in place around each test. The hooks, the task
// parameters and the response-time logger are not members, so a test's changes to them outlive it
// unless they are reset here.
class ServerPoll : public hvtest::RootTest {
 protected:
  void SetUp() override {
    RootTest::SetUp();
    SetPingFunction(fakePing);
    SetConsoleLineSink(captureConsole);
    g_status = 0;
    g_delayMs = 0;
    g_pings = 0;
    g_console.clear();
    // ThresholdIsExclusive leaves 0 here after its last case; without the reset, a later 30 ms
    // answer would be over the threshold.
    taskParameters().responseThreshold = 100;
    // Samples are counted exactly below, so one left by an earlier test would turn an expected
    // count of 1 into 2 or more.
    responseTimeLogger().Clear();
    // The poll's lines are of level 2 and 3: the task log takes them at level 3.
    ASSERT_TRUE(ZLSetParamInt("Log Level", 3, "HVAZL"));
    std::string dir;
    InitLog(dir, "hvazl.log", 0);
  }
  void TearDown() override {
    // The hooks go before the base class tears down, so that the ServerState tests, which do not
    // use this fixture, find no ping or sink of this one.
    SetPingFunction(nullptr);
    SetConsoleLineSink(nullptr);
    responseTimeLogger().Clear();
    RootTest::TearDown();
  }
  // As a member it exists before SetUp runs and until after TearDown, and each test gets a new one
  // that starts at the same second.
  os::clock::Fake clock_{{1700000000, 0}};
};

// An answer that takes exactly the threshold is still in time: 100 ms against 100 is responding,
// 101 is exceeded. With a threshold of 0 only a 0 ms answer is in time.
TEST_F(ServerPoll, ThresholdIsExclusive) {
  struct Case {
    std::uint32_t delay, threshold, state;
  };
  const std::vector<Case> cases = {{100, 100, kStateResponding},
                                   {101, 100, kStateThresholdExceeded},
                                   {0, 0, kStateResponding},
                                   {1, 0, kStateThresholdExceeded}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.delay);
    g_delayMs = c.delay;
    taskParameters().responseThreshold = c.threshold;
    CServerInfo s("CN=Beta/O=Test", 10, true);
    EXPECT_EQ(s.Check(), 0u);
    EXPECT_EQ(s.checkedState, c.state);
    EXPECT_EQ(s.state, c.state);
    EXPECT_EQ(s.responseTime, c.delay);
    // A slow server keeps the same text as a quick one; the slowness shows in the two state fields
    // alone.
    EXPECT_STREQ(s.GetStatusText(), "RESPONDING");
  }
}

// Follows one answer through Check into two fields: checkedState keeps what the ping said, while
// state reduces busy and restricted to responding or not responding by the step's flag.
TEST_F(ServerPoll, AnswersAndTheirSamples) {
  struct Case {
    QSTATUS status;
    bool busyUp;  // the flag of the one notification step (retries 0), when there is one
    bool withSteps;
    std::uint32_t checked, notified;
    const char* text;
    // A failed sample goes with the reduced state, not with the raw answer: busy with a flag of
    // false ends as not responding and adds one, busy counted as up adds none.
    bool failedSample;
  };
  const std::vector<Case> cases = {
      {kStatusBusy, true, false, kStateBusy, kStateResponding, "BUSY", false},
      {kStatusRestricted, true, false, kStateRestricted, kStateResponding, "RESTRICTED", false},
      {kStatusBusy, false, true, kStateBusy, kStateNotResponding, "BUSY", true},
      {kStatusRestricted, true, true, kStateRestricted, kStateResponding, "RESTRICTED", false},
      {2055, true, false, kStateNotResponding, kStateNotResponding, "NOT RESPONDING", true},
      // Only the low 14 bits of a status count.
      {0x8000 | kStatusBusy, true, false, kStateBusy, kStateResponding, "BUSY", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    responseTimeLogger().Clear();
    g_status = c.status;
    g_load = 42;
    CServerInfo s("Beta", 10, true);
    // A value no ping here could produce: the delay is 0, so a poll that wrongly stored its time
    // would leave 0 instead of 77.
    s.responseTime = 77;
    if (c.withSteps) lookouttest::addStep(s, 0, c.busyUp);
    EXPECT_EQ(s.Check(), c.status & 0x3FFF);
    EXPECT_EQ(s.checkedState, c.checked);
    EXPECT_EQ(s.state, c.notified);
    EXPECT_EQ(s.lastStatus, c.status & 0x3FFF);
    EXPECT_STREQ(s.GetStatusText(), c.text);
    EXPECT_EQ(s.responseTime, 77u);  // a poll without success keeps the last time
    // The load index is taken from failed answers too, unlike the response time.
    EXPECT_EQ(s.loadIndex, 42u);
    EXPECT_EQ(responseTimeLogger().GetCount(), c.failedSample ? 1u : 0u);
  }
}

// A failure becomes a sample once downCount reaches notifyThreshold: with a threshold of 2, a
// count of 1 adds nothing and a count of 2 adds one. The count is set by hand because Notify,
// which advances it, is not called here.
TEST_F(ServerPoll, FailedSampleWaitsForTheNotificationThreshold) {
  g_status = 2055;
  CServerInfo s("Beta", 10, true);
  s.notifyThreshold = 2;
  s.downCount = 1;
  s.Check();
  EXPECT_TRUE(responseTimeLogger().IsEmpty());
  s.downCount = 2;
  s.Check();
  EXPECT_EQ(responseTimeLogger().GetCount(), 1u);
}

// Check returns 0 for an inactive server too, so 0 does not prove that the server answered. The
// state and time set beforehand must come through unchanged.
TEST_F(ServerPoll, InactiveServerIsNotPolled) {
  CServerInfo s("Beta", 10, false);
  s.checkedState = kStateResponding;
  s.responseTime = 5;
  EXPECT_EQ(s.Check(), 0u);
  EXPECT_EQ(g_pings, 0);
  EXPECT_EQ(s.checkedState, kStateResponding);
  EXPECT_EQ(s.responseTime, 5u);
  EXPECT_TRUE(responseTimeLogger().IsEmpty());
}

// One matching profile is enough: 3 is refused and 7 accepted. Were the active flag tested first,
// this inactive server would never reach the scheduled state.
TEST_F(ServerPoll, MaintenanceComesBeforeTheActiveFlag) {
  PublishMaintenanceCheck([](std::uint32_t id) { return id == 7; });
  CServerInfo s("Beta", 10, false);
  s.maintenanceProfiles = {3, 7};
  EXPECT_EQ(s.Check(), 0u);
  EXPECT_EQ(g_pings, 0);
  EXPECT_EQ(s.checkedState, kStateScheduled);
  EXPECT_STREQ(s.GetStatusText(), "SCHEDULED FOR MAINTENANCE");
  // The check is shared by all servers, so it is withdrawn before the next test; without it the
  // server is not in maintenance, although its profiles are still set.
  PublishMaintenanceCheck(nullptr);
  EXPECT_FALSE(s.IsInMaintenance());
}

TEST_F(ServerPoll, SuccessAddsTheMeasuredSampleAndTellsTheConsole) {
  g_delayMs = 30;
  CServerInfo s("Beta", 10, true);
  s.Check();
  ASSERT_EQ(responseTimeLogger().GetCount(), 1u);
  bool told = false;
  // The sink may receive other lines as well, so one exact match among them is enough.
  for (const auto& line : g_console) told |= line == "HV AZL: Server Beta is responding, response time of 30";
  EXPECT_TRUE(told);
}

// The step in force is the last one whose retries downCount has reached: 4 picks the step at 3,
// while 5 and 7 pick the step at 5. A count of 1 is below both and takes the first step's flag,
// not the answer for a server without steps.
TEST(ServerState, BusyCountsAsUpPicksTheStepInForce) {
  CServerInfo s("Beta", 1, true);
  EXPECT_TRUE(s.BusyCountsAsUp());  // no steps
  lookouttest::addStep(s, 3, false);
  lookouttest::addStep(s, 5, true);
  struct Case {
    int downCount;
    bool up;
  };
  for (const Case& c : std::vector<Case>{{4, false}, {1, false}, {3, false}, {5, true}, {7, true}}) {
    s.downCount = c.downCount;
    EXPECT_EQ(s.BusyCountsAsUp(), c.up) << c.downCount;
  }
}

// StateChanged compares up with down, not state with state, so going from responding to threshold
// exceeded or to a busy that counts as up is no change. The current side comes from the latest
// poll, the previous side from notifiedState.
TEST(ServerState, IsUpAndStateChanged) {
  struct Case {
    std::uint32_t checked, state, notified;
    bool busyUp;  // the one step's flag (steps present)
    bool upNow, upBefore, changed;
  };
  const std::vector<Case> cases = {
      {kStateResponding, 1, kStateResponding, true, true, true, false},
      {kStateThresholdExceeded, 4, kStateResponding, true, true, true, false},  // both up: no change
      {kStateNotResponding, 2, kStateResponding, true, false, true, true},
      {kStateNotResponding, 2, kStateNotResponding, true, false, false, false},
      {kStateResponding, 1, kStateNotResponding, true, true, false, true},
      {kStateBusy, 1, kStateResponding, true, true, true, false},
      {kStateBusy, 2, kStateResponding, false, false, true, true},
      {kStateRestricted, 2, kStateNotResponding, false, false, false, false},
      {kStateScheduled, 3, kStateResponding, true, false, true, true},
      {kStateNone, 0, kStateNone, true, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.checked) + "/" + std::to_string(c.notified));
    CServerInfo s("Beta", 1, true);
    // With retries of 0 the step is already in force at the downCount of 0 that a new server has.
    lookouttest::addStep(s, 0, c.busyUp);
    s.checkedState = c.checked;
    s.state = c.state;
    s.notifiedState = c.notified;
    EXPECT_EQ(s.IsUp(CServerInfo::kCurrent), c.upNow);
    EXPECT_EQ(s.IsUp(CServerInfo::kPrevious), c.upBefore);
    EXPECT_EQ(s.StateChanged(), c.changed);
  }
}

TEST(ServerState, SetStateAndUpdate) {
  CServerInfo s("CN=Beta/O=Test", 9, true);
  EXPECT_EQ(s.SetState(kStateResponding, 0), 0u);
  // SetState returns the state held before the call, here the one set on the line above; the
  // status 5 is dropped together with the state.
  EXPECT_EQ(s.SetState(kStateNone, 5), kStateResponding);  // state 0 writes nothing
  EXPECT_EQ(s.checkedState, kStateResponding);
  EXPECT_EQ(s.lastStatus, 0u);
  s.responseTime = 12;
  s.downCount = 3;
  // A rename that only changes case keeps the stored name; a real rename takes the new one.
  s.Update("cn=beta/o=test", true);
  EXPECT_EQ(s.name, "CN=Beta/O=Test");
  EXPECT_EQ(s.responseTime, 12u);
  // This call renames and deactivates at once, and the poll results and the down count start again
  // from zero.
  s.Update("CN=Gamma/O=Test", false);
  EXPECT_EQ(s.name, "CN=Gamma/O=Test");
  EXPECT_FALSE(s.active);
  EXPECT_EQ(s.checkedState, 0u);
  EXPECT_EQ(s.state, 0u);
  EXPECT_EQ(s.responseTime, 0u);
  EXPECT_EQ(s.downCount, 0);
  EXPECT_STREQ(s.GetStatusText(), "");
  // An over-long name is cut to the 255 characters a record holds.
  CServerInfo longName(std::string(300, 'x'), 1, true);
  EXPECT_EQ(longName.name.size(), 255u);
}

// Notify compares the poll's result with notifiedState and returns whether there is something to
// tell. Down, down, up gives true each time, with downCount going 1, 2, 0.
TEST(ServerState, NotifyCountsDownStepsAndResetsWhenUp) {
  CServerInfo s("Beta", 1, true);
  // Both fields are set by hand, as Check would leave them after a plain answer, so Notify runs
  // without a ping.
  s.state = s.checkedState = kStateResponding;
  EXPECT_FALSE(s.Notify());  // first step after a poll: nothing to tell
  EXPECT_EQ(s.notifiedState, kStateResponding);
  s.state = s.checkedState = kStateNotResponding;
  EXPECT_TRUE(s.Notify());
  EXPECT_EQ(s.downCount, 1);
  EXPECT_TRUE(s.Notify());  // still down: the count goes on
  EXPECT_EQ(s.downCount, 2);
  s.state = s.checkedState = kStateResponding;
  EXPECT_TRUE(s.Notify());
  EXPECT_EQ(s.downCount, 0);
  EXPECT_EQ(s.notifiedState, kStateResponding);
}

}  // namespace
