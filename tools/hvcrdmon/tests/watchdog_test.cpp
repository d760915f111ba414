// hvcrdmon as the utility starts it: blocked on "crash_detect_sem" until the utility lets it go, then an
// acknowledged orderly end, or the corrective action of the settings after the utility died (its owner
// thread ends holding the mutex, as a killed process does), unless the idle window holds it back.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "hvrt/hvparam.h"
#include "os/env.h"
#include "os/fs.h"
#include "os/proc.h"
#include "os/sync.h"
#include "os/testing.h"
#include "os/text.h"
#include "testing/hive.h"
#include "testing/servers.h"

namespace {
namespace fs = std::filesystem;
using os::sync::Wait;

std::string slurp(const std::string& path) {
  return os::fs::readFile(path).value_or("");
}

class WatchdogTest : public hvtest::RootTest {
 protected:
  void SetUp() override {
    RootTest::SetUp();
    os::env::set("HVQUILLOPARTITION", "0");
    logs_ = rootPath() + "/logs";
    fs::create_directories(logs_);
    ASSERT_EQ(SetParamStringEx("Logs Directory", logs_.c_str(), "Logs", HV_COMPONENT_BREVANT), 1);
    ASSERT_EQ(SetParamStringEx("Server Name", "Alpha/Acme", "Quillo", HV_COMPONENT_BREVANT), 1);
    ASSERT_EQ(SetParamInt("Start Program (2)", 1, "Crash Detection"), 1);
    ASSERT_EQ(
        SetParamString("Program (2)", (hvtest::binDir() + "/crdrecorderprog").c_str(), "Crash Detection"), 1);
  }
  void TearDown() override {
    if (holder_.joinable()) holder_.join();
    RootTest::TearDown();
  }
  // Starts the watchdog (its waits 100 times fast) and waits until it blocks on the utility's mutex, which
  // a thread of the test holds until `release` says how it lets go.
  void startWatchdog() {
    holder_ = std::thread([this] {
      os::sync::Mutex::create("crash_detect_sem", watched_);
      watched_.wait(0);
      held_ = true;
      while (!letGo_) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      if (orderly_) watched_.release();  // else the thread ends owning it: abandoned
    });
    ASSERT_TRUE(hvtest::waitFor([&] { return held_.load(); }));
    os::env::Block e = hvtest::rootEnvironment(rootPath());
    e.set("HALVERN_TIME_FACTOR", "100");
    os::proc::StartOptions o;
    o.searchPath = false;
    o.environment = &e;
    ASSERT_EQ(os::proc::start({hvtest::binDir() + "/hvcrdmon"}, o, &watchdog_), 0u);
    ASSERT_TRUE(hvtest::waitFor([&] { return log().find("monitoring crash detect.") != std::string::npos; }))
        << log();
  }
  // Lets the watchdog go and waits for its end; its exit code.
  int release(bool orderly) {
    orderly_ = orderly;
    letGo_ = true;
    EXPECT_EQ(watchdog_.wait(30000), Wait::Signaled);
    return static_cast<int>(watchdog_.exitCode());
  }
  std::string log() const { return slurp(logs_ + "/hvcrdmon.log"); }
  std::string programs() const { return slurp(rootPath() + "/programs.txt"); }

  std::string logs_;
  os::sync::Mutex watched_;
  std::thread holder_;
  std::atomic<bool> held_{false}, letGo_{false}, orderly_{false};
  os::proc::Process watchdog_;
};

TEST_F(WatchdogTest, AnOrderlyEndIsAcknowledgedOnceAndNothingIsDone) {
  ASSERT_EQ(SetParamString("Corrective Action", "NOTIFY", "Crash Detection"), 1);
  startWatchdog();
  os::sync::Semaphore alive;
  ASSERT_EQ(os::sync::Semaphore::create("hvcrdet_alive_sem", 0, 1, alive), 0u);
  EXPECT_EQ(release(true), 0);
  EXPECT_EQ(alive.wait(0), Wait::Signaled) << "released once";
  EXPECT_EQ(alive.wait(0), Wait::Timeout);
  EXPECT_NE(log().find("Crash Detection Detection:crash detect exited normally."), std::string::npos)
      << log();
  EXPECT_EQ(log().find("has crashed"), std::string::npos);
  EXPECT_EQ(programs(), "");
}

TEST_F(WatchdogTest, AfterTheUtilityDiedTheActionOfTheSettingsIsTaken) {
  const std::string record = rootPath() + "/restart.txt";
  ASSERT_TRUE(hvtest::writeHiveText("SYSTEM\\Platform\\Shutdown", "Restart Command",
                                    "\"" + os::testing::testProgramPath() + "\" record \"" + record + "\""));
  // The monitor directory holds a recycle program of its own, which records its arguments through the
  // recorder, since both programs write the one record at the same time.
  const std::string base = rootPath() + "/base";
  fs::create_directories(base + "/Monitor");
  ASSERT_EQ(
      os::fs::writeFileAtomic(base + "/Monitor/hvrecycl",
                              "#!/bin/sh\nexec \"" + hvtest::binDir() + "/crdrecorderprog\" \"$@\"\n", 0755),
      0u);
  ASSERT_EQ(SetParamString("Base Directory", base.c_str(), "HVAgent"), 1);

  struct Case {
    const char* action;
    int exitCode;
    std::string program;  // what the notification program was given
    const char* logged;
    const char* recycle;  // the recycle program's arguments, "" none
    bool rebooted;
  } const cases[] = {
      {"NOTIFY", 0, "Halvern Monitor: WARNING - Server Alpha/Acme HAS crashed. Notifying only.",
       "Server Alpha/Acme HAS crashed. Being notified only.", "", false},
      {"OFF", 0, "Halvern Monitor: WARNING - Server Alpha/Acme HAS crashed. Notifying only.",
       "Server Alpha/Acme HAS crashed. Being notified only.", "", false},
      {"RECYCLE", 0, "Halvern Monitor: WARNING - Server Alpha/Acme HAS crashed. Starting HVRecycle.",
       "Server Alpha/Acme HAS crashed. Starting HVRecycle.", "/Z:1", false},
      {"RECYCLE_NOREBOOT", 0, "Halvern Monitor: WARNING - Server Alpha/Acme HAS crashed. Starting HVRecycle.",
       "Server Alpha/Acme HAS crashed. Starting HVRecycle.", "/Z:0", false},
      {"REBOOT", 2, "Halvern Monitor: WARNING - Server Alpha/Acme HAS crashed. Rebooting.",
       "Server Alpha/Acme HAS crashed. Rebooting.", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action);
    fs::remove(logs_ + "/hvcrdmon.log");
    fs::remove(rootPath() + "/programs.txt");
    fs::remove(record);
    ASSERT_EQ(SetParamString("Corrective Action", c.action, "Crash Detection"), 1);
    held_ = letGo_ = false;
    startWatchdog();
    EXPECT_EQ(release(false), c.exitCode);
    holder_.join();
    watched_.close();
    EXPECT_NE(log().find("Crash Detection Detection:Crash Detect or Agent has crashed."), std::string::npos);
    EXPECT_NE(log().find(c.logged), std::string::npos) << log();
    // The notification program and the recycle program both run detached: their lines come in any order.
    std::string expected = c.program + "\n";
    if (*c.recycle) expected += std::string(c.recycle) + "\n";
    ASSERT_TRUE(hvtest::waitFor([&] { return programs().size() >= expected.size(); })) << programs();
    const std::string seen = programs();
    std::vector<std::string> lines = os::text::lines(seen), want{c.program};
    if (*c.recycle) want.push_back(c.recycle);
    std::sort(lines.begin(), lines.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(lines, want) << seen;
    if (c.rebooted) {
      EXPECT_TRUE(hvtest::waitFor([&] { return slurp(record) == "force=1\n"; })) << slurp(record);
    } else {
      EXPECT_EQ(slurp(record), "");
    }
  }
}

TEST_F(WatchdogTest, TheIdleWindowHoldsTheActionBackAndAnIdleTimeThatDoesNotReadNothing) {
  ASSERT_EQ(SetParamString("Corrective Action", "NOTIFY", "Crash Detection"), 1);
  ASSERT_EQ(SetParamString("End Idle Time", "11:59:59 PM", "HVAgent"), 1);
  const struct {
    const char* begin;
    bool heldBack;
  } cases[] = {{"12:00:00 AM", true}, {"soon", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.begin);
    fs::remove(logs_ + "/hvcrdmon.log");
    fs::remove(rootPath() + "/programs.txt");
    ASSERT_EQ(SetParamString("Begin Idle Time", c.begin, "HVAgent"), 1);
    held_ = letGo_ = false;
    startWatchdog();
    EXPECT_EQ(release(false), 0);
    holder_.join();
    watched_.close();
    const bool said =
        log().find("Crash occurred during specified idle time - no action taken.") != std::string::npos;
    EXPECT_EQ(said, c.heldBack) << log();
    if (c.heldBack) {
      EXPECT_EQ(programs(), "");
    } else {
      ASSERT_TRUE(hvtest::waitFor([&] { return !programs().empty(); })) << log();
      EXPECT_EQ(programs(), "Halvern Monitor: WARNING - Server Alpha/Acme HAS crashed. Notifying only.\n");
    }
  }
}
}  // namespace
