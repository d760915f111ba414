// The configuration sheet of hvcrdet, run as "hvcrdet configure" on piped standard input over a settings
// hive: its pages and their fields, the enabling of a field by its page's choices, the range checks when a
// page is left or the sheet confirmed, the choosers, and what is stored (or not) at the end.

#include <string>

#include <gtest/gtest.h>

#include "os/env.h"
#include "testing/fixture.h"
#include "testing/hive.h"
#include "testing/program.h"

namespace {
const std::string kMonitor = "Software\\Tarnwell\\Halvern\\Monitor";
const std::string kCrash = kMonitor + "\\Crash Detection";
const std::string kRecycle = kMonitor + "\\Recycle";

class CrashSheet : public hvtest::RootTest {
 protected:
  void SetUp() override {
    RootTest::SetUp();
    os::env::set("HVQUILLOPARTITION", "0");
  }
  // Runs "hvcrdet configure" with `input` on its standard input: its output, its exit code in `code`.
  std::string run(const std::string& input, int* code = nullptr) {
    return hvtest::runWithInput("hvcrdet", {"configure"}, input, rootPath(), code);
  }
  static bool has(const std::string& text, const std::string& what) {
    return text.find(what) != std::string::npos;
  }
  static std::string crashText(const char* name) {
    return hvtest::readHiveText(kCrash, name).value_or("<none>");
  }
  static std::uint32_t crashNumber(const char* name) {
    return hvtest::readHiveNumber(kCrash, name).value_or(999999);
  }
};

TEST_F(CrashSheet, AnEmptyHiveShowsItsDefaultsAndConfirmsOnlyWithinTheRanges) {
  int code = -1;
  const std::string out =
      run("page 4\n"
          "ok\n"  // the load adjustment is 0: below its range
          "1 130\n"
          "2 45\n"
          "next\n"  // the initial wait is above its range: the page is not left
          "1 60\n"
          "ok\n",
          &code);
  EXPECT_EQ(code, 0) << out;
  EXPECT_TRUE(has(out, "Properties for Crash Detection - page 1 of 5: Notification")) << out;
  EXPECT_TRUE(has(out, "     ... suspects the Quillo Server has crashed:")) << out;
  EXPECT_TRUE(has(out, "   1 [ ] Send an SNMP Trap.  (disabled)")) << out;
  EXPECT_TRUE(has(out, "   2     Trap Priority: 0  (disabled)")) << out;
  EXPECT_TRUE(has(out, "   4 [ ] Start Program:\n")) << out;
  EXPECT_TRUE(has(out, "page 4 of 5: Server Load Adjustment\n")) << out;
  EXPECT_TRUE(has(out, "   1     Initial wait time (seconds). 20\n")) << out;
  EXPECT_TRUE(has(out, "   2     The minimum time to wait before taking corrective action (seconds). 0\n"))
      << out;
  EXPECT_TRUE(has(out, "Please enter an integer between 20 and 180.")) << out;
  EXPECT_TRUE(has(out, "Please enter an integer between 20 and 120.")) << out;
  EXPECT_FALSE(has(out, "page 5 of 5")) << out;
  EXPECT_TRUE(has(out, "The settings were stored.")) << out;
  EXPECT_EQ(crashNumber("Initial Wait Time"), 60u);
  EXPECT_EQ(crashNumber("Server Load Adjustment Time"), 45u);
  EXPECT_EQ(crashText("Corrective Action"), "NOTIFY");
  EXPECT_EQ(crashNumber("Use Full Path to Monitor Application"), 1u);
  EXPECT_EQ(crashText("Application to Monitor"), "");
  EXPECT_EQ(hvtest::readHiveText(kRecycle, "Notification Level").value_or(""), "LIMITED");
}

TEST_F(CrashSheet, FieldsAreEnabledByThePageChoicesAndTheChoosersFillThePaths) {
  ASSERT_TRUE(hvtest::writeHiveNumber(kMonitor + "\\SNMP", "Enabled", 1));
  ASSERT_TRUE(hvtest::writeHiveText(kCrash, "Program (2)", "/opt/old-notifier"));
  ASSERT_TRUE(hvtest::writeHiveNumber(kCrash, "Start Program (2)", 1));
  const std::string out =
      run("3\n"    // paging is off: the page box stays
          "2 7\n"  // the priority waits for its trap box
          "1\n"
          "2 7\n"
          "browse 5\n"  // the program path waits for its box
          "4\n"
          "browse 5\n"
          "/usr/local/bin/notify one\n"
          "browse 10\n"  // a cancelled chooser empties the path
          "\n"
          "page 3\n"
          "browse 1\n"
          "/srv/quillo/data/mail/hvserver.qsf\n"
          "2\n"
          "ok\n");
  EXPECT_TRUE(has(out, "Field 3 is disabled.")) << out;
  EXPECT_TRUE(has(out, "Field 2 is disabled.")) << out;
  EXPECT_TRUE(has(out, "Field 5 is disabled.")) << out;
  EXPECT_TRUE(has(out, "   1 [x] Send an SNMP Trap.\n")) << out;
  EXPECT_TRUE(has(out, "   5     Program: /usr/local/bin/notify one  (browse 5)\n")) << out;
  EXPECT_TRUE(has(out, "  10     Program: /opt/old-notifier  (browse 10)\n")) << out;
  EXPECT_TRUE(has(out, "The settings were stored.")) << out;
  EXPECT_EQ(crashNumber("Send Trap (1)"), 1u);
  EXPECT_EQ(crashNumber("Trap Priority (1)"), 7u);
  EXPECT_EQ(crashNumber("Send Page (1)"), 0u);
  EXPECT_EQ(crashNumber("Start Program (1)"), 1u);
  EXPECT_EQ(crashText("Program (1)"), "/usr/local/bin/notify one");
  EXPECT_EQ(crashText("Program (2)"), "");
  EXPECT_EQ(crashText("Application to Monitor"), "hvserver.qsf");
  EXPECT_EQ(crashNumber("Use Full Path to Monitor Application"), 0u);
}

TEST_F(CrashSheet, ActionsAndTheRecyclePageStoreTheirTexts) {
  struct Case {
    const char* action;  // stored before
    const char* level;
    const char* input;
    const char* shownAction;  // the radio line shown chosen, "" for none
    const char* shownLevel;
    const char* storedAction;
    const char* storedLevel;
  } const cases[] = {
      // "OFF" chooses no button; confirming without a choice is notify only.
      {"OFF", "VERBOSE", "page 2\nok\n", "", "Verbose", "NOTIFY", "VERBOSE"},
      {"REBOOT", "LIMITED", "page 2\n2\npage 5\n3 none\nok\n", "(*) Reboot the Quillo Server.", "Minimal",
       "RECYCLE_NOREBOOT", "NONE"},
      {"recycle", "loud", "page 2\npage 5\n3 VERBOSE\nok\n",
       "(*) Recycle Quillo (shutdown quillo and then restart it), rebooting if neccessary. ", "Minimal",
       "RECYCLE", "VERBOSE"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(hvtest::writeHiveText(kCrash, "Corrective Action", c.action));
    ASSERT_TRUE(hvtest::writeHiveText(kRecycle, "Notification Level", c.level));
    ASSERT_TRUE(hvtest::writeHiveNumber(kRecycle, "Wait for Server to Restart (seconds)", 60));
    const std::string out = run(c.input);
    EXPECT_TRUE(*c.shownAction ? has(out, c.shownAction) : !has(out, "(*)")) << c.action << "\n" << out;
    if (has(c.input, "page 5")) {
      EXPECT_TRUE(has(out, std::string("Notification Level: ") + c.shownLevel + " (None, Minimal, Verbose)"))
          << c.level << "\n"
          << out;
    }
    EXPECT_EQ(crashText("Corrective Action"), c.storedAction) << c.action;
    EXPECT_EQ(hvtest::readHiveText(kRecycle, "Notification Level").value_or(""), c.storedLevel) << c.level;
  }
}

TEST_F(CrashSheet, TheRecyclePageChecksItsRangesAndCancelStoresNothing) {
  ASSERT_TRUE(hvtest::writeHiveNumber(kMonitor + "\\SNMP", "Enabled", 1));
  ASSERT_TRUE(hvtest::writeHiveNumber(kRecycle, "Wait for Server to Restart (seconds)", 60));
  int code = -1;
  std::string out =
      run("page 5\n"
          "1 601\n"
          "ok\n"  // the terminate time is above 600
          "1 120\n"
          "6 5\n"  // the trap priority waits for its box
          "5\n"
          "ok\n"  // now enabled, 0 is below 1
          "6 1000\n"
          "ok\n"
          "6 12\n"
          "2 x\n"  // not a number: the field keeps its value
          "ok\n",
          &code);
  EXPECT_EQ(code, 0) << out;
  EXPECT_TRUE(has(out, "Please enter an integer between 0 and 600.")) << out;
  EXPECT_TRUE(has(out, "Field 6 is disabled.")) << out;
  EXPECT_TRUE(has(out, "Please enter an integer between 1 and 999.")) << out;
  EXPECT_TRUE(has(out, "Please enter an integer.\n")) << out;
  EXPECT_EQ(hvtest::readHiveNumber(kRecycle, "Terminate Quillo Time (seconds)").value_or(0), 120u);
  EXPECT_EQ(hvtest::readHiveNumber(kRecycle, "Send Traps").value_or(0), 1u);
  EXPECT_EQ(hvtest::readHiveNumber(kRecycle, "Trap Priority").value_or(0), 12u);
  EXPECT_EQ(hvtest::readHiveNumber(kRecycle, "Wait for Server to Restart (seconds)").value_or(0), 60u);

  // Cancelled, or the input ended: nothing is stored.
  for (const char* input : {"page 5\n1 300\ncancel\n", "page 5\n1 300\n"}) {
    out = run(input, &code);
    EXPECT_EQ(code, 1) << out;
    EXPECT_TRUE(has(out, "Nothing was changed.")) << out;
    EXPECT_EQ(hvtest::readHiveNumber(kRecycle, "Terminate Quillo Time (seconds)").value_or(0), 120u);
  }
}
}  // namespace
