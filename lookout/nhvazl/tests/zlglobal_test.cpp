// The task log and the settings wrappers: where the log goes, which lines it takes, what goes to the
// console, and which registry component a section lives under.
#include "zlglobal.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "hvrt/hvlogs.h"
#include "hvrt/hvparam.h"
#include "testing/fixture.h"
#include "testing/hive.h"

namespace {
const std::string kHalvern = "Software\\Tarnwell\\Halvern";

// A global because the sink is a plain function pointer and can carry no state of its own; SetUp
// empties it so that each test sees only its own lines.
std::vector<std::string> g_console;
void captureConsole(const char* text) {
  g_console.emplace_back(text);
}

// A file that cannot be opened gives an empty vector, the same as an empty file. Line ends are
// dropped, so a blank line comes back as "".
std::vector<std::string> lines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> out;
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}
// A line without its "[stamp] " head.
std::string text(const std::string& line) {
  // The head ends at the first "] ", so a later one in the message stays. A line that does not
  // start with "[" comes back whole, which keeps blank lines comparable.
  std::size_t p = line.find("] ");
  return line.rfind("[", 0) == 0 && p != std::string::npos ? line.substr(p + 2) : line;
}

// The log state and the console sink belong to the process and not to the fixture, so both are
// reset before and after each test. A test calls InitLog itself, since some need the state before
// it.
class TaskLog : public hvtest::RootTest {
 protected:
  void SetUp() override {
    RootTest::SetUp();
    lookout_detail::ResetLog();
    SetConsoleLineSink(captureConsole);
    g_console.clear();
    logs_ = rootPath() + "/mylogs";
    std::filesystem::create_directories(logs_);
  }
  void TearDown() override {
    SetConsoleLineSink(nullptr);
    lookout_detail::ResetLog();
    RootTest::TearDown();
  }
  std::string logs_;
};

TEST(LogPath, PartitionNamesTheFile) {
  struct Case {
    const char* dir;
    int partition;
    const char* path;
  };
  // Partition 0 adds no number to the name. A separator is added only when the directory does not
  // already end in a slash or a backslash, and an empty directory gives the bare file name.
  const std::vector<Case> cases = {
      {"/d/logs", 0, "/d/logs/hvazl.log"},    {"/d/logs/", 2, "/d/logs/hvazl2.log"},
      {"/d/logs\\", 0, "/d/logs\\hvazl.log"}, {"", 3, "hvazl3.log"},
      {"/d/logs", 12, "/d/logs/hvazl12.log"},
  };
  for (const Case& c : cases) EXPECT_EQ(LogPathFor(c.dir, "hvazl.log", c.partition), c.path) << c.dir;
  // A path too long is cut to 255 characters, here losing the file name altogether.
  EXPECT_EQ(LogPathFor(std::string(300, 'd'), "hvazl.log", 0).size(), 255u);
}

TEST_F(TaskLog, InitLogReadsTheDirectoryAndWritesTheLevelBack) {
  ASSERT_TRUE(hvtest::writeHiveText(kHalvern + "\\Brevant\\Logs", "Logs Directory", logs_));
  std::string dir = "/nowhere";
  // The first argument works both ways: the default directory goes in, the full path of the log
  // file comes out. Here the registry's directory wins over "/nowhere".
  EXPECT_TRUE(InitLog(dir, "hvazl.log", 2));
  EXPECT_EQ(dir, logs_ + "/hvazl.log");
  EXPECT_EQ(LogFilePath(), dir);
  EXPECT_EQ(LogLevel(), 2);
  EXPECT_EQ(hvtest::readHiveNumber(kHalvern + "\\Monitor\\HVAZL", "Log Level"), 2u);

  // A level already set is kept; a missing directory leaves the caller's default.
  ASSERT_TRUE(hvtest::writeHiveNumber(kHalvern + "\\Monitor\\HVAZL", "Log Level", 16));
  // Storing an empty text counts as having no directory.
  ASSERT_TRUE(SetParamStringEx("Logs Directory", "", "Logs", HV_COMPONENT_BREVANT));
  dir = logs_ + "/other";
  // False tells that the directory was not found in the registry, yet the path is still built from
  // the default. The stored level 16 wins over the 0 passed in.
  EXPECT_FALSE(InitLog(dir, "hvazl.log", 0));
  EXPECT_EQ(dir, logs_ + "/other/hvazl.log");
  EXPECT_EQ(LogLevel(), 16);
}

TEST_F(TaskLog, LevelsFlagsAndConsoleCopies) {
  ASSERT_TRUE(hvtest::writeHiveText(kHalvern + "\\Brevant\\Logs", "Logs Directory", logs_));
  ASSERT_TRUE(hvtest::writeHiveNumber(kHalvern + "\\Monitor\\HVAZL", "Log Level", 2));
  std::string dir;
  InitLog(dir, "hvazl.log", 0);
  struct Case {
    int level;
    const char* message;
    bool written, console;
  };
  // With the level at 2, the console flag does not lift a line of level 3 over the limit: it
  // reaches neither place. Marker lines pass even though 0x120 is a larger number than 2. The
  // percent sign in the last case must come through both outputs without being formatted again.
  const std::vector<Case> cases = {
      {3, "three", false, false},
      {3 | kLogConsole, "three console", false, false},
      {2, "two", true, false},
      {kLogMarker, "marker", true, false},
      {0x120, "marker console", true, true},
      {1 | kLogConsole, "100% up", true, true},
  };
  // The result is 1 for dropped lines too, so it does not tell whether a line was written.
  for (const Case& c : cases) EXPECT_EQ(LogMsg(c.level, "%s", c.message), 1);
  std::vector<std::string> got;
  for (const auto& l : lines(dir)) got.push_back(text(l));
  std::vector<std::string> want, console;
  for (const Case& c : cases) {
    if (c.written) want.push_back(c.message);
    if (c.console) console.push_back(std::string("HV AZL: ") + c.message);
  }
  EXPECT_EQ(got, want);
  EXPECT_EQ(g_console, console);
  // Every line carries the stamp in brackets.
  for (const auto& l : lines(dir)) EXPECT_EQ(l.rfind("[", 0), 0u) << l;

  // An error line is written whatever the level; a leading line feed gives an empty line first.
  LogError("\nStarting%s", "28.01");
  std::vector<std::string> all = lines(dir);
  // Stops the test on a short log, where size() - 2 would wrap around and index out of bounds.
  ASSERT_GE(all.size(), 2u);
  EXPECT_EQ(all[all.size() - 2], "");
  EXPECT_EQ(text(all.back()), "Starting28.01");
}

TEST_F(TaskLog, LineBeforeInitGoesToTheLogsDirectory) {
  LogError("early %d", 1);
  std::string expected = hvLogsDirectory();
  if (expected.back() != '/') expected += '/';
  expected += "HVError.log";
  EXPECT_EQ(LogFilePath(), expected);
  std::vector<std::string> got = lines(expected);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(text(got[0]), "early 1");
  // The fallback must not be a relative path, which would leave the file in the working directory.
  EXPECT_FALSE(std::filesystem::exists("HVError.log"));
}

TEST_F(TaskLog, ConsoleLineIsCut) {
  ZLConsoleMessage("%s", std::string(2000, 'x').c_str());
  ASSERT_EQ(g_console.size(), 1u);
  // The prefix counts towards the limit: its 8 characters and 1015 of the 2000 x's make 1023.
  EXPECT_EQ(g_console[0].size(), 1023u);
  EXPECT_EQ(g_console[0].rfind("HV AZL: xxx", 0), 0u);
}

TEST_F(TaskLog, SettingsLiveUnderTheirComponent) {
  EXPECT_EQ(ZLSolutionForSection("HVAZL"), HV_COMPONENT_MONITOR);
  EXPECT_EQ(ZLSolutionForSection("hvagent"), HV_COMPONENT_MONITOR);
  EXPECT_EQ(ZLSolutionForSection("Logs"), HV_COMPONENT_BREVANT);
  EXPECT_EQ(ZLSolutionForSection("Quillo"), HV_COMPONENT_BREVANT);

  EXPECT_TRUE(ZLSetParamInt("Port", 30000, "HVAZL"));
  // Read straight from the hive, so that a wrapper that writes and reads under the same wrong
  // component would still fail.
  EXPECT_EQ(hvtest::readHiveNumber(kHalvern + "\\Monitor\\HVAZL", "Port"), 30000u);
  EXPECT_TRUE(ZLSetParamString("Mail Server", "Alpha", "Mail"));
  EXPECT_EQ(hvtest::readHiveText(kHalvern + "\\Brevant\\Mail", "Mail Server"), "Alpha");

  int port = 0;
  EXPECT_TRUE(ZLGetParamInt("Port", &port, "HVAZL"));
  EXPECT_EQ(port, 30000);
  // The 7 shows that a failed lookup leaves the caller's value alone.
  int missing = 7;
  EXPECT_FALSE(ZLGetParamInt("Nothing", &missing, "HVAZL"));
  EXPECT_EQ(missing, 7);

  // A text is refused when missing, empty or longer than the buffer takes; the buffer stays as it was.
  char buffer[8] = "keep";
  EXPECT_FALSE(ZLGetParamString("Nothing", buffer, sizeof buffer, "HVAZL"));
  // Asserted, because if the store failed the next lookup would be refused as missing and prove
  // nothing about empty texts.
  ASSERT_TRUE(ZLSetParamString("Database", "", "HVAZL"));
  EXPECT_FALSE(ZLGetParamString("Database", buffer, sizeof buffer, "HVAZL"));
  // Eleven characters against room for seven and the terminator: the text is refused whole, not
  // cut. "a.qsf" below fits.
  ASSERT_TRUE(ZLSetParamString("Database", "toolong.qsf", "HVAZL"));
  EXPECT_FALSE(ZLGetParamString("Database", buffer, sizeof buffer, "HVAZL"));
  EXPECT_STREQ(buffer, "keep");
  ASSERT_TRUE(ZLSetParamString("Database", "a.qsf", "HVAZL"));
  EXPECT_TRUE(ZLGetParamString("Database", buffer, sizeof buffer, "HVAZL"));
  EXPECT_STREQ(buffer, "a.qsf");
}

}  // namespace
