/*
 * Drives SendTrap with chosen arguments, then reads back the record file it leaves and compares
 * its fields, alongside the returned code. The tests play the other parties themselves: one
 * creates the agent's event, another holds the writers' mutex. GetSendTrapError is checked for the
 * text it gives to a code. The fixture shortens the waits, which are shared by the process, and
 * restores them afterwards.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <future>
#include <iterator>
#include <string>
#include <thread>

#include "hvrt/hvsnmp.h"
#include "os/env.h"
#include "os/sync.h"
#include "testing/fixture.h"

namespace {
class TrapTest : public hvtest::RootTest {
 protected:
  void SetUp() override {
    RootTest::SetUp();
    // With this variable set, the trap file goes into the folder it names; clearing it before and
    // after a test keeps an override from leaking into the next.
    os::env::unset("SystemRoot");
    SetSendTrapWaits(2000, 0);
  }
  void TearDown() override {
    os::env::unset("SystemRoot");
    SetSendTrapWaits(300000, 1000);
    RootTest::TearDown();
  }
  static std::string readFile() {
    char path[512];
    EXPECT_TRUE(SnmpTrapFilePath(path, sizeof path));
    std::ifstream in(path, std::ios::binary);
    // A file that cannot be opened reads as an empty string, which the mutex test uses to show
    // that nothing was written.
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static SnmpTrapRecord readRecord() {
    std::string bytes = readFile();
    SnmpTrapRecord r{};
    EXPECT_EQ(bytes.size(), sizeof r);
    // On a size mismatch the failure is already recorded and a zeroed record is returned, so the
    // copy cannot run past the bytes read.
    if (bytes.size() == sizeof r) std::memcpy(&r, bytes.data(), sizeof r);
    return r;
  }
  static bool allZero(const char* p, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i)
      if (p[i] != 0) return false;
    return true;
  }
};
}  // namespace

TEST_F(TrapTest, WritesTheRecordAndSignalsTheAgent) {
  os::sync::Event agent;
  // The event has to exist before the send; without it SendTrap returns 513.
  ASSERT_EQ(os::sync::Event::create(kSnmpTrapEvent, false, false, agent), 0u);
  EXPECT_EQ(SendTrap("host", "community", "disk full", 0, 7, "1.3.6.1.4.1.1", "server1"), 0);
  // A wait of 0 demands that the signal is already there when SendTrap returns.
  EXPECT_EQ(agent.wait(0), os::sync::Wait::Signaled);
  SnmpTrapRecord r = readRecord();
  EXPECT_EQ(r.socket, 0);
  // The 0 passed as fourth argument is stored as 4, while the next test's 2 is kept.
  EXPECT_EQ(r.priority, 4);
  EXPECT_STREQ(r.text, "disk full");
  EXPECT_STREQ(r.enterpriseId, "1.3.6.1.4.1.1");
  EXPECT_STREQ(r.origin, "server1");
  EXPECT_TRUE(allZero(r.communityName, sizeof r.communityName));
  EXPECT_TRUE(allZero(r.hostName, sizeof r.hostName));
  // "disk full" takes indexes 0 to 8 and its terminator index 9, so from 10 on there must be
  // nothing but zeros.
  EXPECT_TRUE(allZero(r.text + 10, sizeof r.text - 10));
}

TEST_F(TrapTest, LongAndMissingTextsAreCutOrEmpty) {
  os::sync::Event agent;
  ASSERT_EQ(os::sync::Event::create(kSnmpTrapEvent, false, false, agent), 0u);
  std::string longText(9000, 'x');
  EXPECT_EQ(SendTrap(nullptr, nullptr, longText.c_str(), 2, 0, nullptr, longText.c_str()), 0);
  SnmpTrapRecord r = readRecord();
  EXPECT_EQ(r.priority, 2);
  EXPECT_EQ(std::strlen(r.text), 7999u);
  EXPECT_EQ(std::strlen(r.origin), 255u);
  EXPECT_EQ(r.enterpriseId[0], '\0');
  EXPECT_EQ(SendTrap(nullptr, nullptr, nullptr, 1, 0, nullptr, nullptr), 0);
  // The size check in readRecord also shows that the second send replaced the first record rather
  // than adding to it.
  r = readRecord();
  EXPECT_EQ(r.text[0], '\0');
}

TEST_F(TrapTest, WithoutTheAgentTheFileIsStillWritten) {
  EXPECT_EQ(SendTrap(nullptr, nullptr, "t", 3, 0, nullptr, nullptr), 513);
  EXPECT_STREQ(readRecord().text, "t");
  char buf[kSendTrapErrorSize];
  GetSendTrapError(513, buf);
  EXPECT_STREQ(buf, "Halvern SNMPTrap : ERROR - Unable to signal agent - 2");
  GetSendTrapError(514, buf);
  EXPECT_STREQ(buf, "Halvern SNMPTrap : ERROR - Unable to communicate with agent - 2");
}

TEST_F(TrapTest, UnusableTrapFolderGives511) {
  os::env::set("SystemRoot", std::string(300, 'a'));
  EXPECT_EQ(SendTrap(nullptr, nullptr, "t", 3, 0, nullptr, nullptr), 511);
  os::env::set("SystemRoot", rootPath() + "/no/such/dir");
  EXPECT_EQ(SendTrap(nullptr, nullptr, "t", 3, 0, nullptr, nullptr), 511);
  char buf[kSendTrapErrorSize];
  GetSendTrapError(511, buf);
  EXPECT_EQ(std::string(buf), "Halvern SNMPTrap : ERROR - Unable to open datafile - " + rootPath() +
                                  "/no/such/dir/snmptrap.msg");
}

TEST_F(TrapTest, WriterWaitsForTheMutexAndGivesUp) {
  SetSendTrapWaits(50, 0);
  os::sync::Mutex held;
  ASSERT_EQ(os::sync::Mutex::create(kSnmpTrapMutex, held), 0u);
  // The other thread owns the mutex until the first send has given up; no timing guesses.
  std::promise<void> owned, gaveUp;
  // Locking and releasing both happen on this thread, so SendTrap on the test thread meets a mutex
  // owned by someone else.
  std::thread other([&] {
    EXPECT_EQ(held.wait(os::sync::kInfinite), os::sync::Wait::Signaled);
    owned.set_value();
    gaveUp.get_future().wait();
    held.release();
  });
  owned.get_future().wait();
  EXPECT_EQ(SendTrap(nullptr, nullptr, "late", 3, 0, nullptr, nullptr), 4001);
  EXPECT_EQ(readFile(), "");
  gaveUp.set_value();
  other.join();
  // The join guarantees the release; 513 now means the send got past the mutex and found no agent.
  EXPECT_EQ(SendTrap(nullptr, nullptr, "late", 3, 0, nullptr, nullptr), 513);
}

TEST(TrapErrors, Texts) {
  char buf[kSendTrapErrorSize] = "unchanged";
  GetSendTrapError(499, buf);
  EXPECT_STREQ(buf, "unchanged");
  GetSendTrapError(515, buf);
  EXPECT_STREQ(buf, "unchanged");
  struct Case {
    int code;
    const char* text;
  } cases[] = {
      {500, "Halvern SNMPTrap : ERROR - Unable to create parse tree"},
      {508, "Halvern SNMPTrap : ERROR - Invalid trap data"},
      {509, "Halvern SNMPTrap : ERROR - Invalid trap data"},
      {510, "Halvern SNMPTrap : ERROR - Invalid number of arguments"},
      {512, "Halvern SNMPTrap : ERROR - Invalid parameter - "},
  };
  for (const Case& c : cases) {
    GetSendTrapError(c.code, buf);
    EXPECT_STREQ(buf, c.text) << c.code;
  }
}
