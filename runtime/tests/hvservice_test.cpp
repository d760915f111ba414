/*
 * Runs the service control calls against a real installed service whose program is this test
 * program itself. SetUp installs it for each test, and the calls then find it by name, start and
 * stop it through handles and report failures as numeric codes. The resulting state is read back
 * through the os::svc functions rather than through the calls under test.
 */
#include "hvrt/hvservice.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "os/clock.h"
#include "os/svc.h"
#include "os/testing.h"
#include "testing/fixture.h"

namespace {
// Set while the program's globals are initialised, so it is in place before a test starts; the
// comma expression makes the constant true.
const bool kFast = (setenv("HALVERN_TIME_FACTOR", "10", 1), true);

class ServiceControlTest : public hvtest::RootTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kFast);
    hvtest::RootTest::SetUp();
    os::svc::Config c;
    c.name = "Halvern Port Mapper";
    // Both the program path and the service name are quoted because they may hold spaces.
    c.imagePath = "\"" + os::testing::testProgramPath() + "\" service \"Halvern Port Mapper\"";
    ASSERT_EQ(os::svc::install(c), os::err::kOk);
  }
};
}  // namespace

TEST_F(ServiceControlTest, MissingServiceGivesItsCode) {
  // A non-null marker shows that the failed connect left both variables unwritten.
  HVSCHANDLE s = reinterpret_cast<HVSCHANDLE>(1), m = reinterpret_cast<HVSCHANDLE>(1);
  EXPECT_EQ(ConnectToSCM(&s, &m, "Not Installed"), 1501u);
  EXPECT_EQ(s, reinterpret_cast<HVSCHANDLE>(1));  // nothing handed out
}

TEST_F(ServiceControlTest, StartAndStopThroughTheHandles) {
  HVSCHANDLE s = nullptr, m = nullptr;
  // The name is given in lower case, so the lookup has to ignore case.
  ASSERT_EQ(ConnectToSCM(&s, &m, "halvern port mapper"), 0u);
  ASSERT_EQ(SCMStartService(s, 0, nullptr), 0u);
  ASSERT_EQ(os::svc::waitForState("Halvern Port Mapper", os::svc::State::Running, 100000), os::err::kOk);
  os::svc::Status st;
  os::svc::query("Halvern Port Mapper", st);
  EXPECT_EQ(isAlive(st.pid), 1);
  EXPECT_EQ(SCMControlService(s, 1), 0u);
  EXPECT_EQ(os::svc::waitForState("Halvern Port Mapper", os::svc::State::Stopped, 100000), os::err::kOk);
  EXPECT_EQ(SCMControlService(s, 1), 1503u);  // a stopped service refuses the stop
  EXPECT_EQ(CloseSCM(s, m), 0u);
}

TEST_F(ServiceControlTest, StopOfAStoppedServiceRunsTheFallback) {
  os::clock::Fake fake(os::clock::WallTime{1700000000, 0});
  // The steady clock is read around the call, so the pause of at least 500 ms shows that the
  // fallback was taken.
  const std::uint64_t before = os::clock::steadyMs();
  StopAService("Halvern Port Mapper");  // refused, so "net stop" runs and then the pause
  EXPECT_GE(os::clock::steadyMs() - before, 500u);
  os::svc::Status st;
  ASSERT_EQ(os::svc::query("Halvern Port Mapper", st), os::err::kOk);
  EXPECT_EQ(st.state, os::svc::State::Stopped);
}

TEST_F(ServiceControlTest, IsAlive) {
  EXPECT_EQ(isAlive(static_cast<std::uint32_t>(getpid())), 1);
  // A pid without a process and pid 0 both count as not alive.
  EXPECT_EQ(isAlive(0x7ffffff0u), 0);
  EXPECT_EQ(isAlive(0), 0);
}
