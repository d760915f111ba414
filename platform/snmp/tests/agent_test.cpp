/*
 * Tests the trap agent from both ends: records handed over by SendTrap() must reach a real
 * snmptrapd, first through an Agent in this process and then through the installed program.
 * Damaged trap files are written directly and signalled by hand, and the two text parsers are
 * called without any fixture. The tests that need snmptrapd are skipped where it is missing or
 * does not start.
 */
#include "snmpagent/agent.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "testing/fixture.h"
#include "testing/hive.h"
#include "testing/trapreceiver.h"

namespace {
// As the agent program does: no MIB modules (set before main, while no other thread exists).
const int kNoMibs = ::setenv("MIBS", "", 0);

// The SendTrap() waits are not held by the fixture and outlast a test, so TearDown() sets them
// again.
class AgentTest : public hvtest::RootTest {
 protected:
  void SetUp() override {
    RootTest::SetUp();
    SetSendTrapWaits(5000, 0);
  }
  void TearDown() override {
    SetSendTrapWaits(300000, 1000);
    RootTest::TearDown();
  }
};
}  // namespace

TEST_F(AgentTest, SignalledRecordArrivesAsARealTrap) {
  if (!hvtest::TrapReceiver::available()) GTEST_SKIP() << "snmptrapd is not installed";
  hvtest::TrapReceiver receiver(rootPath());
  if (!receiver.ready()) GTEST_SKIP() << "snmptrapd did not start: " << receiver.output();
  ASSERT_TRUE(receiver.running()) << receiver.output();
  ASSERT_TRUE(hvtest::writeHiveText(snmpagent::kSettingsKey, "Trap Destinations", receiver.destination()));

  snmpagent::Agent agent;
  // The event has to exist before SendTrap() is called below, so start() runs here and not in the
  // thread.
  ASSERT_TRUE(agent.start());
  int result = 0;
  // runOnce() blocks until the signal, so it needs its own thread; result is read only after
  // join().
  std::thread t([&] { result = agent.runOnce(5000); });
  // A failed EXPECT carries on to join(); an ASSERT would return with the thread still joinable,
  // which ends the process.
  EXPECT_EQ(
      SendTrap(nullptr, nullptr, "disk almost full on mail1", 3, 0, "1.3.6.1.4.1.55555.7", "mail1/Tarnwell"),
      0);
  t.join();
  EXPECT_EQ(result, 1) << agent.lastError();
  ASSERT_TRUE(receiver.waitFor("disk almost full on mail1", 5000)) << receiver.output();
  std::string out = receiver.output();
  EXPECT_NE(out.find("mail1/Tarnwell"), std::string::npos) << out;
  // The arc 7 comes from the record's own enterprise; the default one ends at 55555.
  EXPECT_NE(out.find("55555.7"), std::string::npos) << out;
}

TEST_F(AgentTest, AgentProgramSendsTrapsUntilTerminated) {
  if (!hvtest::TrapReceiver::available()) GTEST_SKIP() << "snmptrapd is not installed";
  const char* bin = std::getenv("HALVERN_BIN");
  ASSERT_NE(bin, nullptr);
  const std::string program = std::string(bin) + "/hvsnmpagent";
  ASSERT_EQ(::access(program.c_str(), X_OK), 0) << program;
  hvtest::TrapReceiver receiver(rootPath());
  if (!receiver.ready()) GTEST_SKIP() << "snmptrapd did not start: " << receiver.output();
  ASSERT_TRUE(hvtest::writeHiveText(snmpagent::kSettingsKey, "Trap Destinations", receiver.destination()));
  ::setenv("HALVERN_ROOT", rootPath().c_str(), 1);
  pid_t agent = ::fork();
  if (agent == 0) {
    ::execl(program.c_str(), "hvsnmpagent", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_GT(agent, 0);
  bool ready = false;
  // The event appears once the child's start() has succeeded; 250 tries of 20 ms give it about
  // five seconds.
  for (int i = 0; i < 250 && !ready; ++i) {
    ready = os::sync::exists(os::sync::Kind::Event, kSnmpTrapEvent);
    if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Checks from here to waitpid() do not return early, so the child is still stopped and reaped
  // when one fails.
  EXPECT_TRUE(ready);
  EXPECT_EQ(SendTrap(nullptr, nullptr, "queue backlog on hub2", 5, 0, nullptr, "hub2"), 0);
  EXPECT_TRUE(receiver.waitFor("queue backlog on hub2", 5000)) << receiver.output();
  ::kill(agent, SIGTERM);
  int status = 0;
  ASSERT_EQ(::waitpid(agent, &status, 0), agent);
  // A normal exit with 0 shows that the handler ended the loop and main() returned, not that
  // SIGTERM killed the process.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST_F(AgentTest, BadTrapFilesAreRefused) {
  snmpagent::Agent agent;
  ASSERT_TRUE(agent.start());
  char path[512];
  ASSERT_TRUE(SnmpTrapFilePath(path, sizeof path));
  struct Case {
    std::string bytes;
    const char* why;
  } cases[] = {
      {"short", "not one record"},
      {std::string(sizeof(SnmpTrapRecord) + 10, 'x'), "not one record"},
      {std::string(sizeof(SnmpTrapRecord), 'x'), "not terminated"},
  };
  os::sync::Event ev;
  ASSERT_EQ(os::sync::Event::open(kSnmpTrapEvent, ev), 0u);
  // No destinations are configured here, so getting these messages also shows that the record is
  // checked before the settings.
  for (const Case& c : cases) {
    // The temporary stream closes at the end of this statement, so the bytes are in the file
    // before the event is set.
    std::ofstream(path, std::ios::binary) << c.bytes;
    ev.set();
    EXPECT_EQ(agent.runOnce(1000), -1);
    EXPECT_NE(agent.lastError().find(c.why), std::string::npos) << agent.lastError();
  }
  // Each signal was used up by one wait, so nothing is left to read.
  EXPECT_EQ(agent.runOnce(0), 0);
}

TEST(AgentSettings, Destinations) {
  // Two of the entries survive: "bad host" has a space, 99999 passes the digit count but exceeds
  // 65535, "y:" has an empty port, and the last entry is empty.
  auto d = snmpagent::parseDestinations(" 127.0.0.1:1162; traphost ;bad host:1;x:99999;y:;");
  ASSERT_EQ(d.size(), 2u);
  EXPECT_EQ(d[0].host, "127.0.0.1");
  EXPECT_EQ(d[0].port, 1162);
  EXPECT_EQ(d[1].host, "traphost");
  EXPECT_EQ(d[1].port, 162);
  // A tab or line end beside an entry is a blank like the space, not part of the host.
  d = snmpagent::parseDestinations("\ttraphost:1162\r\n");
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].host, "traphost");
}

TEST(AgentSettings, Oids) {
  std::vector<unsigned long> o;
  EXPECT_TRUE(snmpagent::parseOid(".1.3.6.1.4.1.55555", o));
  EXPECT_EQ(o.size(), 7u);
  // In order: no arcs, fewer than two arcs, an empty arc, a character that is no digit, and a
  // first arc of eleven characters, over the limit of nine.
  for (const char* bad : {"", "1", "1..3", "1.3.x", "enterprises.1"})
    EXPECT_FALSE(snmpagent::parseOid(bad, o)) << bad;
}
