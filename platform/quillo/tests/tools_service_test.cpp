// qservice: qserver run as a service of the service table, stopped through a service control.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "os/svc.h"
#include "testing/servers.h"

namespace {
using namespace hvtest;

class ServiceTest : public hvtest::RootTest {
 protected:
  void TearDown() override {
    for (const auto& n : installed_) {
      os::svc::Status st;
      if (os::svc::query(n, st) == 0 && st.state != os::svc::State::Stopped) {
        os::svc::control(n, os::svc::Stop);
        os::svc::waitForState(n, os::svc::State::Stopped, 10000);
      }
      os::svc::remove(n);
    }
    hvtest::RootTest::TearDown();
  }
  void install(const std::string& name, const std::string& imagePath) {
    os::svc::Config c;
    c.name = name;
    c.displayName = name;
    c.imagePath = imagePath;
    ASSERT_EQ(os::svc::install(c), 0u);
    installed_.push_back(name);
  }
  std::vector<std::string> installed_;
};

TEST_F(ServiceTest, RunsTheServerUntilStopped) {
  const std::string server = "CN=Warden/O=Test";
  // The stop runs "qserver -q", whose request to the server is bounded by NetTimeout: a time-out there ends
  // the server by force and fails the service; on a loaded machine the fixture's 3 s are too short for that.
  std::string ini = makeServer(rootPath(), server, {{"NetTimeout", "60000"}});
  // Without --name the service answers to the default name.
  const std::string svc = "ormala kessra server";
  install(svc, "\"" + binDir() + "/qservice\" \"=" + ini + "\"");
  os::svc::Config cfg;
  ASSERT_EQ(os::svc::queryConfig(svc, cfg), 0u);
  EXPECT_NE(cfg.imagePath.find("qservice"), std::string::npos);

  ASSERT_EQ(os::svc::start(svc), 0u);
  // The waits are failure bounds only: each returns as soon as its state is reached.
  ASSERT_EQ(os::svc::waitForState(svc, os::svc::State::Running, 60000), 0u);
  ASSERT_TRUE(waitFor([&] { return registered(server); }));
  auto reg = registration(server);
  ASSERT_TRUE(reg);
  os::svc::Status st;
  ASSERT_EQ(os::svc::query(svc, st), 0u);
  EXPECT_NE(reg->pid, st.pid);  // the server is the service's child, not the service itself
  EXPECT_TRUE(st.controlsAccepted & os::svc::AcceptStop);

  os::svc::Status after;
  ASSERT_EQ(os::svc::control(svc, os::svc::Stop, &after), 0u);
  EXPECT_TRUE(after.state == os::svc::State::StopPending || after.state == os::svc::State::Stopped);
  ASSERT_EQ(os::svc::waitForState(svc, os::svc::State::Stopped, 60000), 0u);
  EXPECT_FALSE(registered(server));
  ASSERT_EQ(os::svc::query(svc, st), 0u);
  EXPECT_EQ(st.win32ExitCode, 0u);
}

TEST_F(ServiceTest, ReportsTheServersFailureAsItsExitCode) {
  // A settings file whose data directory is missing: qserver ends at once with 1.
  std::string ini = rootPath() + "/broken.ini";
  std::ofstream(ini) << "Directory=" << rootPath() << "/nowhere\nServerName=CN=Broken/O=Test\n";
  install("brokensvc", "\"" + binDir() + "/qservice\" \"=" + ini + "\" --name brokensvc");
  os::svc::start("brokensvc");
  ASSERT_EQ(os::svc::waitForState("brokensvc", os::svc::State::Stopped, 60000), 0u);
  os::svc::Status st;
  ASSERT_EQ(os::svc::query("brokensvc", st), 0u);
  EXPECT_EQ(st.serviceExitCode, 1u);
  EXPECT_EQ(st.win32ExitCode, 1066u);
}

TEST_F(ServiceTest, RefusesToRunOutsideTheServiceTable) {
  int code = runProgram(rootPath(), "qservice", {"--name", "nosuchsvc"});
  ASSERT_FALSE(HasFailure());
  EXPECT_NE(code, 0);
}

}  // namespace
