// The reboot add-in: the command it builds from the window-subsystem setting, and the task loaded on a real
// server, which writes its banner to the server log and ends in the configured restart command.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "hvrt/hvparam.h"
#include "os/env.h"
#include "os/fs.h"
#include "os/testing.h"
#include "rboot.h"
#include "testing/hive.h"
#include "testing/servers.h"

namespace {
// A file that does not exist yet reads as "", so the waits below can poll for it.
std::string slurp(const std::string& path) {
  return os::fs::readFile(path).value_or("");
}

TEST(RebootCommand, ThePrefixOfTheWindowSubsystemSetting) {
  // `text` has the doubled blank between prefix and program, while `words` has no trace of it.
  // "none" and "NONE" give the same result, so case does not count; any other value is taken as
  // the prefix itself.
  struct Case {
    std::optional<std::string> setting;
    const char* text;
    std::vector<std::string> words;
  } const cases[] = {
      {std::nullopt,
       "start /MIN  hvreboot REBOOT_GRACEFUL ",
       {"start", "/MIN", "hvreboot", "REBOOT_GRACEFUL"}},
      {"none", " hvreboot REBOOT_GRACEFUL ", {"hvreboot", "REBOOT_GRACEFUL"}},
      {"NONE", " hvreboot REBOOT_GRACEFUL ", {"hvreboot", "REBOOT_GRACEFUL"}},
      {"cmd /c", "cmd /c  hvreboot REBOOT_GRACEFUL ", {"cmd", "/c", "hvreboot", "REBOOT_GRACEFUL"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RebootCommandText(c.setting), c.text) << c.setting.value_or("(missing)");
    EXPECT_EQ(RebootCommandWords(c.setting), c.words) << c.setting.value_or("(missing)");
  }
  // The prefix alone is 300 characters, so the program name is cut off completely and only the
  // length is worth checking.
  EXPECT_EQ(RebootCommandText(std::string(300, 'x')).size(), 255u) << "cut, never written past";
}

class RebootTask : public hvtest::ServersTest {};

TEST_F(RebootTask, LoadedOnAServerItLogsItsBannerAndRestartsTheMachine) {
  os::env::set("HVQUILLOPARTITION", "0");
  const std::string record = rootPath() + "/restart.txt";
  // Replaces the restart command in the test's hive with the test program, which writes a record
  // file. The machine running the test is therefore not restarted.
  ASSERT_TRUE(hvtest::writeHiveText("SYSTEM\\Platform\\Shutdown", "Restart Command",
                                    "\"" + os::testing::testProgramPath() + "\" record \"" + record + "\""));
  hvtest::Server& server = startServer("CN=Alpha/O=Acme");
  ASSERT_TRUE(server.running());
  runAs(server);
  // The task must log exactly these five lines. The third is built from kRebootVersion, so a new
  // version number has to be changed here as well.
  const std::vector<std::string> banner = {"<<<<<<<<<<<<<<<<<<>>>>>>>>>>>>>>>>>>>",
                                           "Quillo Server reboot utility.", "NT   Version 28.01",
                                           "<<<<<<<<<<<<<<<<<<>>>>>>>>>>>>>>>>>>>", "Rebooting..."};
  // In the background (the default) and started directly.
  int loads = 0;
  // The missing setting must come first: the loop never removes "Window Subsystem" once it is
  // written, so the reverse order would test NONE twice.
  for (const std::optional<std::string>& setting :
       {std::optional<std::string>(), std::optional<std::string>("NONE")}) {
    ++loads;
    SCOPED_TRACE(setting.value_or("(missing)"));
    // Without this, the second round would find the first round's record and pass at once.
    std::filesystem::remove(record);
    if (setting) {
      ASSERT_EQ(SetParamStringEx("Window Subsystem", setting->c_str(), "Quillo", HV_COMPONENT_BREVANT), 1);
    }
    // Counts the log lines present before the load. The search below starts after them, so the
    // first round's banner cannot satisfy the second round.
    const std::size_t before = hvtest::serverLogTexts().size();
    EXPECT_EQ(server.console("load nhvrboot").rfind("Task nhvrboot loaded", 0), 0u);
    ASSERT_TRUE(hvtest::waitFor([&] { return slurp(record) == "force=1\n"; })) << slurp(record);
    ASSERT_TRUE(hvtest::waitFor([&] {
      auto lines = hvtest::serverLogTexts();
      // Looks for the five lines as one unbroken run in this order, not merely for each of them
      // somewhere.
      return std::search(lines.begin() + static_cast<long>(before), lines.end(), banner.begin(),
                         banner.end()) != lines.end();
    })) <<
        [] {
          std::string all;
          for (const auto& l : hvtest::serverLogTexts()) all += l + "\n";
          return all;
        }();
    // Counts over the whole log, where the end lines of earlier loads remain, so round one waits
    // for 1 and round two for 2. Waiting also ensures that one task has ended before the next
    // load.
    EXPECT_TRUE(hvtest::waitFor([&] {
      int ended = 0;
      for (const auto& l : hvtest::serverLogTexts()) ended += l.find("Task nhvrboot ended, exit code 0") == 0;
      return ended == loads;
    }));
  }
}
}  // namespace
