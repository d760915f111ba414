/*
 * Checks what a log object writes, where it writes it and what it leaves out. Each test builds its
 * own HVCLog, gives it a file name and, where the console matters, turns on add-in mode; it then
 * logs and reads the result back from the file, the server log or the returned text. A message's
 * level is tested against two separate masks, one for the file and one for the console. The last
 * fixture covers the size cap, which comes from a stored setting.
 */
#include "hvnrt/hvLog.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "hvrt/hvparam.h"
#include "testing/nativeroot.h"
#include "testing/pattern.h"

namespace {
class Log : public nrttest::QuilloTest {
 protected:
  bool inServerLog(const std::string& text) {
    // The text must be the whole tail of an entry after a space, so a longer word that merely ends
    // in it does not match.
    for (const auto& e : serverLog())
      if (e.ends_with(" " + text)) return true;
    return false;
  }
};

TEST_F(Log, LevelsReachTheFileAndTheConsoleByTheirMasks) {
  const struct {
    const char* fileLevel;
    const char* consoleLevel;
    std::uint32_t level;
    bool file, console;
  } cases[] = {
      {nullptr, nullptr, 2, true, false},   // default masks 3 and 1
      {nullptr, nullptr, 1, true, true},    //
      {nullptr, nullptr, 4, false, false},  //
      {nullptr, nullptr, 0x801, true, false},
      {"0", "3", 8, true, true},  // passed through the console mask alone, the file gets it too
  };
  int n = 0;
  for (const auto& c : cases) {
    HVCLog log;
    log.SetLogFile("levels.log");
    log.SetLogAddIn(1);
    if (c.fileLevel) log.SetLogLevel(c.fileLevel);
    if (c.consoleLevel) log.SetLogLevelAddin(c.consoleLevel);
    // All cases write to the same levels.log, so each needs a marker of its own.
    std::string marker = "case-" + std::to_string(++n);
    EXPECT_EQ(log.LogMsg(20015, c.level, marker.c_str()), 1);
    EXPECT_EQ(readLog("levels.log").find(marker) != std::string::npos, c.file) << marker;
    EXPECT_EQ(inServerLog(marker), c.console) << marker;
  }
}

TEST_F(Log, WithoutAddInModeNothingGoesToTheConsole) {
  HVCLog log;
  log.SetLogFile("quiet.log");
  log.LogMsg(20015, 1, "quiet");
  EXPECT_NE(readLog("quiet.log").find("quiet"), std::string::npos);
  EXPECT_FALSE(inServerLog("quiet"));
}

TEST_F(Log, PercentSignsAndHeaderReachFileAndConsoleAsTheyStand) {
  HVCLog log;
  log.SetLogFile("pct.log");
  log.SetLogAddIn(1);
  log.SetLogHeader("nhv");
  log.AppendLogHeader("agent 5%");
  log.LogMsg(20019, 1, "100% %s");
  const std::string expected = "nhvagent 5%: Starting thread 100% %s.";
  EXPECT_TRUE(inServerLog(expected));
  std::string file = readLog("pct.log");
  EXPECT_TRUE(hvtest::regexSearch(file, R"(^\w{3} \w{3} \d{2} \d{2}:\d{2}:\d{2} \d{4} )")) << file;
  EXPECT_NE(file.find(" " + expected + "\n"), std::string::npos) << file;
}

// A level is an index, not a mask: 2 gives 7 and "3" gives 15. Refused values such as 4 or "12"
// leave the earlier mask in force.
TEST_F(Log, LevelTextsOutsideTheTableLeaveTheMasks) {
  HVCLog log;
  EXPECT_EQ(log.GetFileMask(), 3u);
  EXPECT_EQ(log.GetConsoleMask(), 1u);
  log.SetLogLevel("7");
  log.SetLogLevel(4u);
  log.SetLogLevel("12");
  log.SetLogLevelAddin("");
  log.SetLogLevelAddin(9u);
  EXPECT_EQ(log.GetFileMask(), 3u);
  EXPECT_EQ(log.GetConsoleMask(), 1u);
  log.SetLogLevel(2u);
  log.SetLogLevelAddin("3");
  EXPECT_EQ(log.GetFileMask(), 7u);
  EXPECT_EQ(log.GetConsoleMask(), 15u);
  log.Init();
  EXPECT_EQ(log.GetFileMask(), 3u);
}

TEST_F(Log, FilePlacement) {
  HVCLog log;
  // No file name yet: the text comes back, nothing is written.
  EXPECT_EQ(log.LogString("n=%d", 5), "n=5");
  log.SetLogFile("");
  EXPECT_EQ(log.LogString(std::string("m=%s"), "x"), "m=x");
  // Checked before the first real name is set, because plain.log would make the directory
  // non-empty.
  EXPECT_TRUE(std::filesystem::is_empty(logs_));
  log.SetLogFile("plain.log");
  EXPECT_EQ(log.GetFilePath(), logs_ + "/plain.log");
  log.LogString("into the logs directory");
  EXPECT_NE(readLog("plain.log").find("into the logs directory"), std::string::npos);
  // Nothing here creates a/b/c, so the log has to make the missing directories itself.
  std::string deep = rootPath() + "/a/b/c/deep.log";
  log.SetLogFile(deep);
  log.LogString("deep line");
  std::ifstream in(deep);
  std::string line;
  std::getline(in, line);
  EXPECT_TRUE(line.ends_with(" deep line")) << line;
}

TEST_F(Log, TextsAreCutAndTheirControlBytesReplaced) {
  HVCLog log;
  // The literal is split because a hex escape takes in every hex digit after it: "\x1eb" would be
  // one escape, not 0x1e and a b.
  EXPECT_EQ(log.LogString("a\x1e"
                          "b\x1f"
                          "c\x1a"),
            "a!b^c_");
  EXPECT_EQ(log.LogString("%s", std::string(6000, 'z').c_str()).size(), 5000u);
  EXPECT_EQ(HVCLog::GetMsg(20019, "t\x1e"), "Starting thread t!.");
  // Room for the longest text, 5000 characters, and its terminator. Unlike GetMsg, pstrGetMsg
  // leaves control bytes as they are.
  char buf[5001];
  EXPECT_EQ(HVCLog::pstrGetMsg(20019, buf, "t\x1e"), buf);
  EXPECT_STREQ(buf, "Starting thread t\x1e.");
  HVCLog::pstrGetMsg(20015, buf, std::string(6000, 'y').c_str());
  EXPECT_EQ(std::string(buf).size(), 5000u);
}

class LogSize : public nrttest::QuilloTest {};

TEST_F(LogSize, CapFromTheSettingsEmptiesTheFile) {
  // The cap is the setting times 1024, so 64 gives 65536; zero, empty and non-numeric settings
  // fall back to 512000.
  const struct {
    const char* setting;
    std::int32_t cap;
  } cases[] = {{"1", 1024}, {"0", 512000}, {"abc", 512000}, {"", 512000}, {"64", 65536}};
  for (const auto& c : cases) {
    ASSERT_EQ(SetParamStringEx("MaxLogSizeInKB", c.setting, "Logs", 4), 1);
    HVCLog log;
    EXPECT_EQ(log.GetMaxSize(), c.cap) << c.setting;
  }
  ASSERT_EQ(SetParamStringEx("MaxLogSizeInKB", "1", "Logs", 4), 1);
  HVCLog log;
  log.SetLogFile("capped.log");
  const std::string filler(100, 'f');
  // The first line creates the file, since file_size throws on a missing one. Once the loop has
  // reached 1024 bytes, the next write empties the file before adding its own line.
  log.LogString("%s", filler.c_str());
  while (std::filesystem::file_size(logs_ + "/capped.log") < 1024) log.LogString("%s", filler.c_str());
  log.LogString("after the cap");
  std::string all = readLog("capped.log");
  EXPECT_EQ(all.find(filler), std::string::npos);
  EXPECT_TRUE(all.ends_with(" after the cap\n")) << all;
  EXPECT_EQ(occurrences(all, "\n"), 1);
}
}  // namespace
