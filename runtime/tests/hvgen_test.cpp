/*
 * Checks functions that split and run command lines, sleep, write the reboot log and create a
 * process record. The spawn tests start real programs such as sh and sleep and judge them by exit
 * code. The reboot tests fix the clock and the time zone so that log lines can be compared as
 * text, and a configured command stands in for the restart.
 */
#include "hvrt/hvgen.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "hvgen_split.h"
#include "os/clock.h"
#include "os/reg.h"
#include "os/thread.h"
#include "testing/fixture.h"
#include "testing/timezone.h"

namespace {
std::vector<std::string> split(const std::string& line) {
  // The split writes into the line, so the text goes into a buffer of its own with a NUL at the
  // end, and the parts are copied before that buffer goes.
  std::vector<char> buf(line.begin(), line.end());
  buf.push_back('\0');
  std::vector<std::string> out;
  for (char* a : hvrt_detail::splitSpawnLine(buf.data())) out.emplace_back(a);
  return out;
}

std::string readAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(SpawnSplit, Rules) {
  using V = std::vector<std::string>;
  // A blank parts arguments except between quotes, and the quotes stay in the argument. Two blanks
  // in a row give an empty argument, and so does one at the end.
  EXPECT_EQ(split("hvpage.exe /m:\"call me back\" /x:"), (V{"hvpage.exe", "/m:\"call me back\"", "/x:"}));
  EXPECT_EQ(split("prog a  b"), (V{"prog", "a", "", "b"}));
  EXPECT_EQ(split("prog a "), (V{"prog", "a", ""}));
  EXPECT_EQ(split("prog"), (V{"prog"}));
  EXPECT_EQ(split("prog \"unclosed run"), (V{"prog", "\"unclosed run"}));
  // At most 25 parts come back, the program included: prog, w1 to w23, and the rest of the line
  // uncut as the last.
  std::string line = "prog";
  for (int i = 1; i <= 30; ++i) line += " w" + std::to_string(i);
  V parts = split(line);
  ASSERT_EQ(parts.size(), 25u);
  EXPECT_EQ(parts[23], "w23");
  EXPECT_EQ(parts[24], "w24 w25 w26 w27 w28 w29 w30");
}

class Spawn : public hvtest::RootTest {};

TEST_F(Spawn, WaitGivesExitCodeAndQuotesReachTheProgram) {
  char line[] = "/bin/sh -c \"exit 3\"";
  // The second argument is the mode: 0 waits for the exit code, 1 returns at once with a positive
  // number, and 2 is refused with -1. With 1 as the third argument the program is given by its
  // bare name, like sh below.
  EXPECT_EQ(GenSpawnvp(line, 0, 0), 3);
  EXPECT_STREQ(line, "/bin/sh");  // split in place
  char searched[] = "sh -c \"exit 5\"";
  EXPECT_EQ(GenSpawnvp(searched, 0, 1), 5);
  char missing[] = "no-such-program-hv arg";
  EXPECT_EQ(GenSpawnvp(missing, 0, 1), -1);
  char noWait[] = "/bin/sh -c \"exit 0\"";
  EXPECT_GT(GenSpawnvp(noWait, 1, 0), 0);
  char unknownMode[] = "/bin/sh";
  EXPECT_EQ(GenSpawnvp(unknownMode, 2, 0), -1);
}

// Answers stopAsked() for the waits below. It has to go back to false, or a later wait would be
// told to stop from the beginning.
std::atomic<bool> g_stopAsked{false};
bool stopAsked() {
  return g_stopAsked.load();
}

// A program that ends in time gives its exit code; one that runs past its time-out, or past the wait after a
// stop request, is ended.
TEST_F(Spawn, ALimitedWaitEndsAProgramThatRunsOn) {
  // Starts true so that the false after a normal exit must come from the call.
  bool ended = true;
  char quick[] = "sh -c \"exit 4\"";
  EXPECT_EQ(GenSpawnWait(quick, 1, 60000, stopAsked, 100, &ended), 4);
  EXPECT_FALSE(ended);
  char missing[] = "no-such-program-hv";
  EXPECT_EQ(GenSpawnWait(missing, 1, 60000, stopAsked, 100, &ended), -1);
  const auto start = std::chrono::steady_clock::now();
  char slow[] = "sleep 60";
  // -2 marks a program that was ended, apart from -1 for one that could not be started.
  EXPECT_EQ(GenSpawnWait(slow, 1, 200, stopAsked, 100, &ended), -2);
  EXPECT_TRUE(ended);
  g_stopAsked = true;
  char stopped[] = "sleep 60";
  EXPECT_EQ(GenSpawnWait(stopped, 1, 0, stopAsked, 100, &ended), -2);
  EXPECT_TRUE(ended);
  g_stopAsked = false;
  // Either sleep alone would last 60 seconds, so staying under 30 for both shows that they were
  // cut short.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

TEST(GenSleep, ZeroFullAndAlerted) {
  EXPECT_EQ(GenSleep(0), 0u);
  os::clock::Fake fake({1000, 0});
  EXPECT_EQ(GenSleep(60000), 0u);
}

TEST(GenSleep, AlertEndsTheWaitEarly) {
  // Starts at 1, which is neither the 0 of a full sleep nor the 192 of an alerted one.
  std::atomic<std::uint32_t> result{1};
  os::thread::Thread t;
  ASSERT_EQ(os::thread::Thread::start([&](os::thread::StopToken) { result = GenSleep(600000); }, {}, t), 0u);
  // The alert may arrive before the thread has reached GenSleep. It has to stay pending, or the
  // thread would sleep for ten minutes and the join would time out.
  t.alert();
  ASSERT_TRUE(t.join(10000));
  EXPECT_EQ(result.load(), 192u);
}

class Reboot : public hvtest::RootTest {
 protected:
  void SetUp() override {
    hvtest::RootTest::SetUp();
    setenv("HALVERN_OS_VERSION", "2.6.1.0", 1);
    fake_ = std::make_unique<os::clock::Fake>(os::clock::WallTime{1265705513, 0});
  }
  void TearDown() override {
    fake_.reset();
    hvtest::RootTest::TearDown();
  }
  // In UTC the fake time 1265705513 reads Tue Feb 09 08:51:53 2010, the stamp the tests expect.
  hvtest::ScopedTimeZone zone_{"UTC"};
  std::unique_ptr<os::clock::Fake> fake_;
};

TEST_F(Reboot, LogLineFormat) {
  std::string path = rootPath() + "/r.log";
  EXPECT_EQ(LogRebootMessage("Step one", path.c_str()), 0);
  EXPECT_EQ(LogRebootMessage("Ends with a dot.", path.c_str()), 0);
  // A full stop is added whatever the text ends with, hence the two after "dot".
  EXPECT_EQ(readAll(path),
            "[Tue Feb 09 08:51:53 2010] Step one.\n[Tue Feb 09 08:51:53 2010] Ends with a dot..\n");
  // A missing directory is not created; the call fails.
  EXPECT_EQ(LogRebootMessage("x", (rootPath() + "/no/such/r.log").c_str()), -1);
}

TEST_F(Reboot, WithoutRestartCommandEveryStepIsLogged) {
  // With an empty directory argument reboot.log lands in the current directory, so the test moves
  // to one of its own and returns once the log is read.
  std::filesystem::path cwd = std::filesystem::current_path();
  std::filesystem::create_directories(rootPath() + "/cwd");
  std::filesystem::current_path(rootPath() + "/cwd");
  GenReboot("ignored", "");
  std::string content = readAll(rootPath() + "/cwd/reboot.log");
  std::filesystem::current_path(cwd);
  const std::string b = "[Tue Feb 09 08:51:53 2010] ";
  // A failed step does not end the sequence: after the first error the exit is still tried and
  // logs its own.
  EXPECT_EQ(content, b + "Shuting system down..\n" + b + "Setting token..\n" + b +
                         "OpenProcessToken successfully called..\n" + b +
                         "AdjustTokenPrivileges Error #1523.\n" + b + "Error ExitWindows Error #1523.\n");
}

TEST_F(Reboot, ConfiguredRestartCommandRuns) {
  std::string marker = rootPath() + "/restarted";
  os::reg::Key k;
  ASSERT_EQ(
      os::reg::Key::create(os::reg::Root::LocalMachine, "SYSTEM\\Platform\\Shutdown", os::reg::AllAccess, k),
      0u);
  // GenReboot runs this text as its restart command. The file made by touch proves that it ran.
  ASSERT_EQ(k.setText("Restart Command", "/usr/bin/touch " + marker), 0u);
  std::string dir = rootPath() + "/logs";
  std::filesystem::create_directories(dir);
  GenReboot(nullptr, dir.c_str());
  std::string content = readAll(dir + "/reboot.log");
  EXPECT_NE(content.find("] ExitWindowsEx called!.\n"), std::string::npos) << content;
  EXPECT_NE(content.find("] Server REBOOTED!.\n"), std::string::npos) << content;
  EXPECT_EQ(content.find("Error"), std::string::npos) << content;
  // The command runs detached; give it a moment of real time.
  fake_.reset();
  // 500 turns of 10 ms allow about five seconds before the check fails.
  for (int i = 0; i < 500 && !std::filesystem::exists(marker); ++i) os::clock::sleepMs(10);
  EXPECT_TRUE(std::filesystem::exists(marker));
}

TEST(PlaceProcInfo, NewRecord) {
  // The name is cut to 255 characters and both values start at 0. The caller owns the record and
  // releases it with free, not delete.
  hvProcInfo* p = PlaceProcInfo(std::string(300, 'n').c_str());
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(std::strlen(p->name), 255u);
  EXPECT_EQ(p->value1, 0u);
  EXPECT_EQ(p->value2, 0u);
  std::free(p);
}
}  // namespace
