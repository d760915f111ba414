// The system-side setup functions against the service layer and the hive of a test's machine root: services
// run by the layer's test program, the groupware server's service found in the service table, the selection
// list answered from the answers file, and the small helpers.
#include "hvsetup/hvsetup.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "os/env.h"
#include "os/root.h"
#include "os/svc.h"
#include "os/testing.h"
#include "testing/fixture.h"
#include "testing/hive.h"

namespace {
namespace fs = std::filesystem;
// The service layer's 30-second waits pass ten times faster.
const bool kFast = (os::env::set("HALVERN_TIME_FACTOR", "10"), true);

// Remembers the service names handed out by program() so that TearDown can end what a test leaves
// behind. Some tests finish with services still starting or running, so the cleanup cannot be left
// to their own steps.
class HvSetup : public hvtest::RootTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kFast);
    RootTest::SetUp();
  }
  void TearDown() override {
    // Must come before RootTest::TearDown, while the test's service table can still be queried for
    // pids. The s.pid check matters because kill() with pid 0 would signal the test program's own
    // process group.
    for (const auto& n : installed_) {  // leave no service program running
      os::svc::Status s;
      if (os::svc::query(n, s) == 0 && s.pid && s.state != os::svc::State::Stopped)
        ::kill(static_cast<pid_t>(s.pid), SIGKILL);
    }
    RootTest::TearDown();
  }
  // Builds the image command line that makes the test program act as the service: quoted program
  // path, the word service, the quoted name, then the flags. The name is recorded before the
  // install is tried, so cleanup covers a test that fails halfway. Calling it twice for one name
  // only repeats the entry.
  std::string program(const std::string& name, const std::string& flags = "") {
    installed_.push_back(name);
    return "\"" + os::testing::testProgramPath() + "\" service \"" + name + "\" " + flags;
  }
  std::vector<std::string> installed_;
};

TEST_F(HvSetup, ServiceLifeThroughTheExports) {
  const std::string name = "Halvern Paging Server";
  EXPECT_EQ(IsService(name.c_str()), 0);
  ASSERT_EQ(InstallNTService(name.c_str(), "Paging", program(name).c_str(), 3, 16), 0);
  // A second install under a taken name is refused with 1506 and leaves the first entry in place,
  // which the next check confirms.
  EXPECT_EQ(InstallNTService(name.c_str(), "Paging", program(name).c_str(), 3, 16), 1506);
  EXPECT_EQ(IsService(name.c_str()), 1);
  EXPECT_EQ(IsServiceRunning(name.c_str()), 0);
  ASSERT_EQ(ServiceStart(name.c_str()), 0);
  // 1502 is expected whether the service is still starting or already running, so this line does
  // not depend on timing.
  EXPECT_EQ(ServiceStart(name.c_str()), 1502);
  EXPECT_EQ(IsServiceRunning(name.c_str()), 1);
  // while it starts it takes no control
  ASSERT_EQ(os::svc::waitForState(name, os::svc::State::Running, 100000), 0u);
  // A return of 0 does not mean the service has ended; the wait for Stopped has to come before the
  // checks that follow.
  ASSERT_EQ(ServiceStop(name.c_str()), 0);
  ASSERT_EQ(os::svc::waitForState(name, os::svc::State::Stopped, 100000), 0u);
  EXPECT_EQ(IsServiceRunning(name.c_str()), 0);
  // A known but stopped service gives 1503, which keeps it apart from an unknown name, 1501 below.
  EXPECT_EQ(ServiceStop(name.c_str()), 1503);
  EXPECT_EQ(RemoveService(name.c_str()), 0);
  EXPECT_EQ(IsService(name.c_str()), 0);

  os::svc::Config c;
  ASSERT_EQ(InstallNTService("Auto One", "Auto One", program("Auto One").c_str(), 2, 32), 0);
  // Reads the stored configuration back to show how the two numbers are passed on: 2 becomes
  // StartType::Auto and 32 is kept as the type.
  ASSERT_EQ(os::svc::queryConfig("Auto One", c), 0u);
  EXPECT_EQ(c.startType, os::svc::StartType::Auto);
  EXPECT_EQ(c.type, 32u);
  // Start type 0 and service type 1 are each rejected with 87. No program() call is needed for
  // them, as nothing is installed that could run.
  EXPECT_EQ(InstallNTService("Boot One", "Boot One", "x", 0, 16), 87);
  EXPECT_EQ(InstallNTService("Odd Type", "Odd Type", "x", 3, 1), 87);

  // unknown services: the layer's codes, and nothing running
  for (const char* unknown : {"No Such Service", ""}) {
    // The result 0 covers both a stopped and an unknown service; only IsService tells the two
    // apart.
    EXPECT_EQ(IsServiceRunning(unknown), 0);
    EXPECT_EQ(IsService(unknown), 0);
  }
  EXPECT_EQ(ServiceStart("No Such Service"), 1501);
  EXPECT_EQ(ServiceStop("No Such Service"), 1501);
  EXPECT_EQ(RemoveService("No Such Service"), 1501);
}

TEST_F(HvSetup, StartingServiceCountsAsRunning) {
  const std::string name = "Halvern Lookout Server";
  // The long start delay holds the service in StartPending while the state is read. The test never
  // stops it; TearDown kills the process.
  ASSERT_EQ(InstallNTService(name.c_str(), name.c_str(), program(name, "--start-delay 20000").c_str(), 3, 16),
            0);
  ASSERT_EQ(ServiceStart(name.c_str()), 0);
  os::svc::Status s;
  ASSERT_EQ(os::svc::query(name, s), 0u);
  // Without this precondition the last check could pass on a service that is already Running and
  // would prove nothing about a starting one.
  ASSERT_EQ(s.state, os::svc::State::StartPending);
  EXPECT_EQ(IsServiceRunning(name.c_str()), 1);
}

TEST_F(HvSetup, ServiceListTakesEveryActiveServiceAcrossBatches) {
  // display names of 1,500 characters: a batch holds eight of them, the lines keep 255 characters
  std::vector<std::string> names;
  for (int i = 0; i < 10; ++i) {
    const std::string name = "svc" + std::to_string(i);
    // Each service gets its own letter, 'a' for svc0 up to 'j' for svc9, so the lines stay
    // distinct after the cut to 255 characters and an entry lost or repeated between batches shows
    // up.
    const std::string display = std::string(1500, static_cast<char>('a' + i));
    ASSERT_EQ(InstallNTService(name.c_str(), display.c_str(), program(name).c_str(), 3, 16), 0);
    ASSERT_EQ(ServiceStart(name.c_str()), 0);
    names.push_back(name);
  }
  ASSERT_EQ(InstallNTService("Same", "Same", program("Same").c_str(), 3, 16), 0);
  ASSERT_EQ(ServiceStart("Same"), 0);
  // Installed but not started, so it must be absent from the first list and appear in the second.
  ASSERT_EQ(InstallNTService("Idle", "Idle Display", program("Idle").c_str(), 3, 16), 0);

  const std::string out = rootPath() + "/services.txt";
  ASSERT_EQ(GetServiceList(out.c_str()), 0);
  std::ifstream in(out);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  // "Same" sorts before "svc0" because 'a' precedes 'v' once case is ignored. Its display name
  // equals its name, so no name in braces follows. The long lines show none either, since the 255
  // characters are used up by the display name.
  std::vector<std::string> want{"Same"};  // table order: names sorted, case aside
  for (int i = 0; i < 10; ++i) want.push_back(std::string(255, static_cast<char>('a' + i)));
  EXPECT_EQ(lines, want);

  // a display name that differs is followed by the name
  ASSERT_EQ(ServiceStart("Idle"), 0);
  // Writes to the same file again. Had the list been appended, the first line would still be
  // "Same" instead of the Idle entry, which sorts ahead of it.
  ASSERT_EQ(GetServiceList(out.c_str()), 0);
  std::ifstream again(out);
  std::string first;
  std::getline(again, first);
  EXPECT_EQ(first, "Idle Display {Idle}");
  EXPECT_EQ(GetServiceList((rootPath() + "/no/such/dir/list.txt").c_str()), -1);
}

TEST_F(HvSetup, GroupwareServiceFoundByItsImagePath) {
  const std::string key = "SYSTEM\\CurrentControlSet\\Services\\";
  // Lies in the same directory as the wanted service but runs another program, so a match on the
  // directory alone would be wrong.
  ASSERT_TRUE(hvtest::writeHiveText(key + "Other", "ImagePath", "/opt/quillo/bin/otherprog"));
  ASSERT_TRUE(hvtest::createHiveKey(key + "NoImage"));
  // Differs from the directory asked for in case, has a doubled slash and carries an argument
  // after the program, yet has to match "/opt/quillo".
  ASSERT_TRUE(hvtest::writeHiveText(key + "Q", "ImagePath", "/Opt/QUILLO//bin/qservice =/opt/quillo/q.ini"));
  ASSERT_TRUE(hvtest::writeHiveText(key + "Win", "ImagePath", "C:\\\\Kessra\\\\qservice.exe"));
  struct Case {
    const char* dir;
    std::uint32_t size;
    int result;
    const char* out;
    std::uint32_t sizeAfter;
  } cases[] = {
      {"/opt/Quillo", 64, 1, "Q", 64}, {"/opt/quillo/", 64, 1, "Q", 64}, {"c:\\KESSRA", 64, 1, "Win", 64},
      {"/opt/quillo", 1, -1, "", 2},  // a one-character name needs two bytes
      {"/srv/none", 64, -2, "", 64},
  };
  for (const auto& c : cases) {
    // The "junk" filling shows that a failed search also writes to the output: the expected "" can
    // only come from the function.
    char dir[64], out[64] = "junk";
    std::strcpy(dir, c.dir);
    // The size goes in as the buffer's capacity. It changes only when the buffer is too small,
    // then giving the bytes needed: for "Q", 1 becomes 2 with the terminator. On success it stays
    // 64 and is not the name's length.
    std::uint32_t size = c.size;
    EXPECT_EQ(GetNameOfQuilloService(dir, out, &size), c.result) << c.dir;
    EXPECT_STREQ(out, c.out) << c.dir;
    EXPECT_EQ(size, c.sizeAfter) << c.dir;
  }
  char dir[] = "/OPT/Quillo";
  std::uint32_t size = 64;
  EXPECT_EQ(GetNameOfQuilloService(dir, nullptr, &size), 0);
  EXPECT_STREQ(dir, "/OPT/Quillo");  // a null output returns before the directory is touched
  char out[64];
  // A real search lowers the case of the caller's directory buffer in place, so the argument must
  // be writable.
  EXPECT_EQ(GetNameOfQuilloService(dir, out, &size), 1);
  EXPECT_STREQ(dir, "/opt/quillo");
}

TEST_F(HvSetup, SelectionListsThePiecesEndedByACommaAndTakesTheAnswer) {
  fs::create_directories(rootPath() + "/ui");
  // One line per dialog: the title, a tab, the answer. A title without a line gets the first entry
  // of the sorted list.
  std::ofstream(rootPath() + "/ui/answers") << "Pick Server\tc\n";
  struct Case {
    const char* title;
    const char* items;
    int outSize;
    int result;
    const char* out;
  } cases[] = {
      {"Other", "b,a,c", 8, 1, "a"},         // c is no entry; the first of the sorted list is taken
      {"Pick Server", "b,a,c,", 8, 1, "c"},  // the answers file names c
      {"Pick Server", "b,a,c", 8, 1, "a"},   // the answer is not among the entries
      {"Other", "alpha,b,", 5, 0, ""},       // the output must be longer than the longest entry
      {"Other", "alpha,b,", 6, 1, "alpha"}, {"Other", "no comma", 8, 0, ""},
  };
  for (const auto& c : cases) {
    char items[64], out[16] = "junk";
    std::strcpy(items, c.items);
    // Only pieces closed by a comma count: "b,a,c" offers a and b, so the answer c cannot be met
    // and a is returned. The size must leave room for the terminator: "alpha" fails with 5 and
    // fits with 6.
    EXPECT_EQ(SelectSingleStringItem(c.title, "Choose one", items, out, c.outSize), c.result) << c.items;
    EXPECT_STREQ(out, c.out) << c.items;
  }
  char items[] = "a,";
  char out[8];
  EXPECT_EQ(SelectSingleStringItem(nullptr, "p", items, out, 8), 0);
  EXPECT_EQ(SelectSingleStringItem("t", "p", items, nullptr, 8), 0);
}

TEST_F(HvSetup, Helpers) {
  // StringCat takes the source first and the target second, and gets no size, so the caller must
  // provide the room: "abcdef" needs 7 of these 16 bytes.
  char target[16] = "abc";
  const char text[] = "def";
  EXPECT_EQ(StringCat(text, target), 1);
  EXPECT_STREQ(target, "abcdef");
  EXPECT_STREQ(text, "def");
  EXPECT_EQ(StringCat(nullptr, target), 0);
  EXPECT_EQ(StringCat(text, nullptr), 0);

  EXPECT_EQ(SetEnvironmentString("HV_SETUP_VAR", "on"), 0);
  // The variable must be visible both through the os layer and through the C library's
  // environment.
  EXPECT_EQ(os::env::get("HV_SETUP_VAR"), "on");
  EXPECT_STREQ(std::getenv("HV_SETUP_VAR"), "on");
  EXPECT_EQ(SetEnvironmentString("BAD=NAME", "x"), -1);

  auto* block = static_cast<unsigned char*>(AllocMem(64));
  ASSERT_NE(block, nullptr);
  // AllocMem hands out zeroed memory, and callers may rely on that.
  for (int i = 0; i < 64; ++i) EXPECT_EQ(block[i], 0) << i;
  FreeMem(block);
  FreeMem(nullptr);
  EXPECT_EQ(AllocMem(-1), nullptr);

  // The host name is taken from the hive, so the result does not depend on the machine that runs
  // the test.
  ASSERT_TRUE(hvtest::writeHiveText("SYSTEM\\CurrentControlSet\\Control\\ComputerName\\ComputerName",
                                    "ComputerName", "SETUPHOST"));
  char name[256], error[256];
  EXPECT_EQ(GetHostName(name, error), 0);
  EXPECT_STREQ(name, "SETUPHOST");
}
}  // namespace
