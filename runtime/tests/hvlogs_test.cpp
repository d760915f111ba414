/*
 * Checks the log writers line by line: what reaches the file, what the console shows, where the
 * file lands when its directory is missing, and which event log entries result. The fixture fixes
 * the wall clock at kStamp and the zone at UTC, so expected lines are written out in full instead
 * of being matched by pattern. It also makes a scratch directory current, because that is where a
 * log falls back to. The file behind LogMessageVar is process state, so those cases run in child
 * processes that return their failures as text, empty when all checks held.
 */
#include "hvrt/hvlogs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "hvrt/hvparam.h"
#include "os/clock.h"
#include "os/env.h"
#include "os/evlog.h"
#include "os/root.h"
#include "rt_child.h"
#include "testing/fixture.h"
#include "testing/timezone.h"

namespace {
using rttest::Checks;
using rttest::inChild;

// Tue Feb 09 08:51:53 2010 UTC.
constexpr std::int64_t kStamp = 1265705513;
// kStamp in UTC, followed by the one blank LogMessage puts before the text. LogMessageVar puts two
// blanks there, so SimpleLog spells its prefix out.
const std::string kBracket = "[Tue Feb 09 08:51:53 2010] ";

// Binary mode keeps line ends as they were written. A file that cannot be opened also gives an
// empty string, so an empty result does not prove that the file exists.
std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class Logs : public hvtest::RootTest {
 protected:
  void SetUp() override {
    hvtest::RootTest::SetUp();
    // 0 stands for not partitioned. It is set before the test body runs because the runtime
    // remembers the first partition number it reads.
    os::env::set("HVQUILLOPARTITION", "0");
    fake_ = std::make_unique<os::clock::Fake>(os::clock::WallTime{kStamp, 0});
    dir_ = rootPath() + "/logs";
    std::filesystem::create_directories(dir_);
    // The current directory belongs to the whole process, so the old one is kept for TearDown
    // before the scratch directory replaces it.
    cwd_ = std::filesystem::current_path();
    std::filesystem::create_directories(rootPath() + "/cwd");
    std::filesystem::current_path(rootPath() + "/cwd");
  }
  void TearDown() override {
    // Undone in reverse order: the process leaves the directory below the root, and the fake clock
    // goes, before the base class ends its own set-up.
    std::filesystem::current_path(cwd_);
    fake_.reset();
    hvtest::RootTest::TearDown();
  }
  // As a member it is in force before SetUp and until after TearDown, so every time stamp of a
  // test is rendered in UTC.
  hvtest::ScopedTimeZone zone_{"UTC"};
  std::unique_ptr<os::clock::Fake> fake_;
  std::string dir_;
  std::filesystem::path cwd_;
};

TEST_F(Logs, ShortAndLongLines) {
  std::string path = dir_ + "/a.log";
  // The two lengths lie on either side of the console limit. 127 characters are shown whole; 128
  // are shown as the first 125 and three dots. The file gets the full text both times.
  std::string t127(127, 's'), t128(128, 'l');
  testing::internal::CaptureStdout();
  EXPECT_EQ(LogMessage(t127.c_str(), path.c_str()), 1);
  EXPECT_EQ(LogMessage(t128.c_str(), path.c_str()), 1);
  std::string console = testing::internal::GetCapturedStdout();
  EXPECT_EQ(readAll(path), kBracket + t127 + "\n" + kBracket + t128 + "\n");
  // A shortened text loses its line end with its tail, so the console output stops right after the
  // dots.
  EXPECT_EQ(console, kBracket + t127 + "\n" + kBracket + std::string(125, 'l') + "...");

  testing::internal::CaptureStdout();
  EXPECT_EQ(LogMessageS("short", path.c_str()), 1);
  EXPECT_EQ(LogMessageS(t128.c_str(), path.c_str()), 1);
  console = testing::internal::GetCapturedStdout();
  // LogMessageS prints one line end more than LogMessage: two after a whole text, one after a
  // shortened one.
  EXPECT_EQ(console, kBracket + "short\n\n" + kBracket + std::string(125, 'l') + "...\n");
  // The text is written as it is, never used as a format.
  EXPECT_EQ(LogMessage("100% %s %n", path.c_str()), 1);
  std::string content = readAll(path);
  EXPECT_NE(content.find(kBracket + "100% %s %n\n"), std::string::npos);
}

// If the directory of the log does not exist, the bare file name is opened in the current
// directory and the call still returns 1. It returns 0 only when that second attempt fails too.
TEST_F(Logs, MissingDirectoryFallsBackToCurrentDirectory) {
  testing::internal::CaptureStdout();
  EXPECT_EQ(LogMessage("moved", (rootPath() + "/no/such/dir/x.log").c_str()), 1);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(readAll(rootPath() + "/cwd/x.log"), kBracket + "moved\n");
  // The same for a drive letter or a leading backslash: the drive's root exists, the directory below it not.
  testing::internal::CaptureStdout();
  EXPECT_EQ(LogMessage("lettered", "D:\\no\\such\\d.log"), 1);
  EXPECT_EQ(LogMessage("rooted", "\\nowhere\\r.log"), 1);
  // The directory of this file is the drive's root itself, which exists, so no fallback happens. A
  // path without a drive letter belongs to drive c.
  EXPECT_EQ(LogMessage("at the root", "\\top.log"), 1);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(readAll(rootPath() + "/cwd/d.log"), kBracket + "lettered\n");
  EXPECT_EQ(readAll(rootPath() + "/cwd/r.log"), kBracket + "rooted\n");
  // The fallback must not create the missing directories on either drive.
  EXPECT_FALSE(std::filesystem::exists(rootPath() + "/drives/d/no"));
  EXPECT_FALSE(std::filesystem::exists(rootPath() + "/drives/c/nowhere"));
  EXPECT_EQ(readAll(rootPath() + "/drives/c/top.log"), kBracket + "at the root\n");
  // Neither the file nor its fallback can be opened.
  std::filesystem::create_directories(rootPath() + "/cwd/y.log");
  testing::internal::CaptureStdout();
  // The message on the console names the path the caller asked for, not the fallback that was
  // tried last.
  std::string missing = rootPath() + "/no/y.log";
  EXPECT_EQ(LogMessage("lost", missing.c_str()), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Couldn't open " + missing + "!\n");
}

// A log without write permission is made writable and appended to in place. The old line must
// survive, and the owner's write bit stays set afterwards.
TEST_F(Logs, ReadOnlyLogIsAppendedTo) {
  std::string path = dir_ + "/ro.log";
  std::ofstream(path) << "old\n";
  ASSERT_EQ(chmod(path.c_str(), 0444), 0);
  testing::internal::CaptureStdout();
  EXPECT_EQ(LogMessage("new", path.c_str()), 1);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(readAll(path), "old\n" + kBracket + "new\n");
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  if (geteuid() != 0) {
    EXPECT_NE(st.st_mode & S_IWUSR, 0u);  // root writes regardless of the mode
  }
}

TEST_F(Logs, LookUpLogDir) {
  testing::internal::CaptureStdout();
  EXPECT_EQ(LogMessageLookUpLogDir("here", "bare.log"), 1);
  // Without the setting: logs/ of the machine root, not the current directory.
  EXPECT_EQ(readAll(rootPath() + "/logs/bare.log"), kBracket + "here\n");
  EXPECT_FALSE(std::filesystem::exists(rootPath() + "/cwd/bare.log"));
  EXPECT_EQ(hvLogsDirectory(), rootPath() + "/logs");
  ASSERT_EQ(SetParamStringEx("Logs Directory", "c:\\logs", "Logs", 4), 1);
  // The setting comes back exactly as stored; it is not turned into a path below the machine root.
  EXPECT_EQ(hvLogsDirectory(), "c:\\logs");
  // The setting is looked up anew at each call. dir_ is also the default directory, so this step
  // shows that c:\\logs, stored just before, no longer counts.
  ASSERT_EQ(SetParamStringEx("Logs Directory", dir_.c_str(), "Logs", 4), 1);
  EXPECT_EQ(LogMessageLookUpLogDir("there", "named.log"), 1);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(readAll(dir_ + "/named.log"), kBracket + "there\n");
}

TEST_F(Logs, ExceptionReport) {
  ASSERT_EQ(SetParamStringEx("Logs Directory", dir_.c_str(), "Logs", 4), 1);
  char name[512] = "";
  ASSERT_EQ(hvGetCurProcName(name), 1);
  EXPECT_STREQ(name, "hvrt_hvlogs_test");
  testing::internal::CaptureStdout();
  ExceptionLogger(150, ".\\hvQuilloThreadInfoWrappers.cpp", "Tue Feb 09 08:00:00 2010");
  std::string console = testing::internal::GetCapturedStdout();
  std::string report = std::string("Exception caught:\n\tProcess: ") + name +
                       "\n\tFile: hvQuilloThreadInfoWrappers.cpp\n\tLine Number: 150\n\tLast Edited: Tue Feb "
                       "09 08:00:00 2010\n\n";
  EXPECT_EQ(readAll(dir_ + "/hvexcept.log"), kBracket + report + "\n");
  ASSERT_GE(report.size(), 128u);
  // With this process name the report has 141 characters, so the console copy is cut after the
  // 125th, right behind "Tue Feb 09".
  EXPECT_EQ(console, kBracket + report.substr(0, 125) + "...");
  // A compiler path with directories keeps only the file name.
  testing::internal::CaptureStdout();
  ExceptionLogger(7, "/src/runtime/src/hvsync.cpp", "stamp");
  testing::internal::GetCapturedStdout();
  EXPECT_NE(readAll(dir_ + "/hvexcept.log").find("\tFile: hvsync.cpp\n\tLine Number: 7\n"),
            std::string::npos);
}

// Unlike LogMessageLookUpLogDir, which falls back to logs/ of the machine root, the exception
// report goes to the root of drive c when no directory is set.
TEST_F(Logs, ExceptionReportWithoutLogsDirectoryGoesToDriveRoot) {
  testing::internal::CaptureStdout();
  ExceptionLogger(1, "x.cpp", "s");
  testing::internal::GetCapturedStdout();
  std::string content = readAll(rootPath() + "/drives/c/hvexcept.log");
  EXPECT_EQ(content.rfind(kBracket + "Exception caught:\n", 0), 0u) << content;
}

TEST_F(Logs, SimpleLog) {
  std::string defaultLog = rootPath() + "/drives/c/HVError.log";
  std::filesystem::create_directories(rootPath() + "/drives/c");
  std::ofstream(defaultLog) << "stale\n";
  // A failed EXPECT in a child process would not reach the parent's test result, so Checks gathers
  // the failures and the child hands them back as a string.
  EXPECT_EQ(inChild([&] {
              Checks c;
              c.eq(LogMessageVar("first %d", 1), 1, "first");
              c.eq(LogMessageVar("%s", "second"), 1, "second");
              c.eq(LogNewLine(), 1, "new line");
              c.eq(readAll(defaultLog),
                   "[Tue Feb 09 08:51:53 2010]  first 1\n[Tue Feb 09 08:51:53 2010]  second\n\n",
                   "emptied at the first call, appended afterwards");
              return c.failures;
            }),
            "");
  std::string mine = dir_ + "/simple.log";
  std::ofstream(mine) << "kept\n";
  EXPECT_EQ(inChild([&] {
              Checks c;
              // The second argument decides what happens to existing content: 1 keeps it and
              // appends, 0 empties the file at registration, before any line is written.
              c.eq(RegisterLogFile(mine.c_str(), 1), 1, "append");
              c.eq(LogMessageVar("a"), 1, "line");
              c.eq(readAll(mine), "kept\n[Tue Feb 09 08:51:53 2010]  a\n", "appended");
              c.eq(RegisterLogFile(mine.c_str(), 0), 1, "emptied");
              c.eq(readAll(mine), std::string(), "empty");
              c.eq(RegisterLogFile((dir_ + "/none/x.log").c_str(), 1), 0, "cannot open");
              c.eq(LogTruncate(), 1, "truncate does nothing");
              c.eq(RegisterLogFile(std::string(320, 'p').c_str(), 1), 0, "too long");
              return c.failures;
            }),
            "");
}

TEST_F(Logs, EventLogEntries) {
  // Types 1, 8 and 16 are stored unchanged, while 0 and 3 become 4. Categories 1, 7 and 15 are
  // kept with event id 256; 0 and 16 become 2 with id 257. So {16, 16} keeps its type but changes
  // its category.
  struct {
    std::uint16_t type, category;
    std::uint16_t wantType, wantCategory;
    std::uint32_t wantId;
  } cases[] = {
      {1, 1, 1, 1, 256}, {3, 15, 4, 15, 256}, {0, 0, 4, 2, 257}, {16, 16, 16, 2, 257}, {8, 7, 8, 7, 256}};
  for (auto& c : cases) EXPECT_EQ(WriteNTLog("entry text", nullptr, c.type, c.category), 1);
  // Empty text, null text and an unknown server give -1 and must leave no entry, which the count
  // below confirms.
  EXPECT_EQ(WriteNTLog("", nullptr, 1, 1), -1);
  EXPECT_EQ(WriteNTLog(nullptr, nullptr, 1, 1), -1);
  EXPECT_EQ(WriteNTLog("x", "NOSUCHSERVER", 1, 1), -1);
  std::vector<os::evlog::Entry> entries;
  ASSERT_EQ(os::evlog::read(os::root::path(), "Application", entries), 0u);
  // Has to stop the test on a mismatch, because the loop uses the same index for entries and
  // cases.
  ASSERT_EQ(entries.size(), std::size(cases));
  for (std::size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(entries[i].source, "Halvern Monitor");
    EXPECT_EQ(entries[i].type, cases[i].wantType) << i;
    EXPECT_EQ(entries[i].category, cases[i].wantCategory) << i;
    EXPECT_EQ(entries[i].eventId, cases[i].wantId) << i;
    EXPECT_EQ(entries[i].strings, std::vector<std::string>{"entry text"});
  }
}

// Only the beginning and the version line are compared; the text between them is left open.
TEST_F(Logs, VersionBanner) {
  testing::internal::CaptureStdout();
  int n = ShowVersionInfo("HVMAIL", "HV Mail Utility", "Sends a memo.");
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(n, 20);
  EXPECT_EQ(
      out.rfind(
          "\nHVMAIL: HV Mail Utility\n\n          Sends a memo.\n          If you have any questions, please "
          "visit ",
          0),
      0u);
  EXPECT_NE(out.find("NT   Version 28.00\n\n"), std::string::npos);
}
}  // namespace
