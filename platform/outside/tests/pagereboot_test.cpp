// hvpage hands its page with the paging settings to a paging server on a loopback port; hvreboot ends in the
// configured restart command, recorded by the layer's test program.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "hvrt/hvparam.h"
#include "os/clock.h"
#include "os/env.h"
#include "os/fs.h"
#include "os/proc.h"
#include "os/testing.h"
#include "testing/fixture.h"
#include "testing/hive.h"
#include "testing/pagingpeer.h"

namespace {

// A missing or unreadable file reads as empty text, which lets the reboot test poll for a record
// that is not written yet.
std::string slurp(const std::string& path) {
  return os::fs::readFile(path).value_or("");
}

// The programs run as separate processes and take their settings from what the tests store, so a
// test has to write its settings before it calls run().
class OutsideTest : public hvtest::RootTest {
 protected:
  void SetUp() override {
    RootTest::SetUp();
    os::env::set("HVQUILLOPARTITION", "0");
    logs_ = rootPath() + "/logs";
    std::filesystem::create_directories(logs_);
    ASSERT_EQ(SetParamStringEx("Logs Directory", logs_.c_str(), "Logs", HV_COMPONENT_BREVANT), 1);
  }
  // Blocks until the program ends. The code starts at -1, so a program that never ran cannot match
  // the 0 or 1 the tests expect.
  static int run(const std::vector<std::string>& argv) {
    os::proc::StartOptions o;
    o.mode = os::proc::StartOptions::Mode::Wait;
    int code = -1;
    EXPECT_EQ(os::proc::start(argv, o, nullptr, &code), 0) << argv[0];
    return code;
  }
  // The first test compares several of these values with what the peer received. No init string is
  // stored here, and that test relies on its absence.
  void pagingSettings(std::uint16_t port) {
    ASSERT_EQ(SetParamString("Paging Server (TCP/IP Name)", "127.0.0.1", "Paging"), 1);
    ASSERT_EQ(SetParamInt("Port Number", port, "Paging"), 1);
    ASSERT_EQ(SetParamInt("Connection Timeout", 3, "Paging"), 1);
    ASSERT_EQ(SetParamInt("Pager Timeout", 3, "Paging"), 1);
    ASSERT_EQ(SetParamString("Comm Port", "COM3", "Paging"), 1);
    ASSERT_EQ(SetParamString("Pager ID", "4711", "Paging"), 1);
    ASSERT_EQ(SetParamString("Paging Number", "5550000", "Paging"), 1);
    ASSERT_EQ(SetParamInt("Dial Attempts", 3, "Paging"), 1);
  }
  std::string logs_;
};

TEST_F(OutsideTest, APageReachesThePagingServerWithTheSettingsAndItsSwitches) {
  hvtest::PagingPeer peer;
  pagingSettings(peer.port());
  // The joined message "Disk full on Alpha now" has 22 characters, so a limit of 20 drops the
  // final "ow". The quotes around the first part are removed before the length counts.
  ASSERT_EQ(SetParamInt("Max Page Length", 20, "Paging"), 1);
  // An empty switch keeps its setting; words after the message continue it.
  EXPECT_EQ(run({"hvpage", "/m:\"Disk full on\"", "Alpha now", "/n:5551234", "/c:"}), 0);
  auto seen = peer.waitFor(1);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].version, "~05");
  EXPECT_EQ(seen[0].message, "Disk full on Alpha n") << "cut to the page length";
  // The /n: switch replaces the stored 5550000, while the empty /c: below leaves COM3 in place.
  EXPECT_EQ(seen[0].pagingNumber, "5551234");
  EXPECT_EQ(seen[0].commPort, "COM3");
  EXPECT_EQ(seen[0].pagerId, "4711");
  EXPECT_EQ(seen[0].dialAttempts, "3");
  EXPECT_EQ(seen[0].initString, "~") << "a setting that is not given is sent as not set";
}

TEST_F(OutsideTest, APageTheServerRefusesOrNoMessageFails) {
  hvtest::PagingPeer peer("PAGE NOT ROUTED");
  pagingSettings(peer.port());
  // This 1 is the result of the paging call, passed on as the exit code; the two later runs return
  // 1 from the usage check instead.
  EXPECT_EQ(run({"hvpage", "/m:refused"}), 1);
  EXPECT_EQ(peer.waitFor(1).size(), 1u);
  EXPECT_EQ(run({"hvpage"}), 1);
  // The unknown switch comes first, so the program stops before it reads the message.
  EXPECT_EQ(run({"hvpage", "/x:unknown", "/m:text"}), 1);
  // Asks for a second page with a short wait; the one page still seen is the refused one.
  EXPECT_EQ(peer.waitFor(2, 300).size(), 1u) << "a usage error sends nothing";
}

TEST_F(OutsideTest, RebootRunsTheConfiguredRestartCommand) {
  const std::string record = rootPath() + "/restart.txt";
  ASSERT_TRUE(
      hvtest::writeHiveText("SYSTEM\\Platform\\Shutdown", "Restart Command",
                            "\"" + os::testing::testProgramPath() + "\" record \"" + record + "\" done"));
  // The empty text argument adds no parentheses to the logged request.
  EXPECT_EQ(run({"hvreboot", "REBOOT_IMMEDIATE", ""}), 0);
  // The restart command runs detached.
  for (int i = 0; i < 400 && slurp(record).empty(); ++i) os::clock::sleepMs(10);
  // The polling above gives up after 400 rounds of 10 ms, about 4 seconds, and an empty record
  // then fails here.
  EXPECT_EQ(slurp(record), "force=1 done\n");
  std::string log = slurp(logs_ + "/reboot.log");
  EXPECT_NE(log.find("Reboot requested: REBOOT_IMMEDIATE"), std::string::npos) << log;
  EXPECT_NE(log.find("Server REBOOTED!"), std::string::npos) << log;

  // The word is checked before the runtime starts, so neither the log nor the restart step is
  // reached.
  EXPECT_EQ(run({"hvreboot", "NOW"}), 1);
  EXPECT_EQ(slurp(record), "force=1 done\n") << "an unknown request restarts nothing";
}

}  // namespace
