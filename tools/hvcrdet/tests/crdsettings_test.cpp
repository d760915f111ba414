// The crash detector's settings, its corrective-action codes, and the allowance it grows from the load.
#include <gtest/gtest.h>

#include "crdload.h"
#include "crdsettings.h"
#include "hvrt/hvparam.h"
#include "os/env.h"
#include "os/reg.h"
#include "testing/fixture.h"
#include "testing/hive.h"

namespace {
// Both keys are needed because a single WriteCrashSettings call spreads its values over them: the
// corrective action lands under the first, the notification level under the second.
const std::string kCrash = "Software\\Tarnwell\\Halvern\\Monitor\\Crash Detection";
const std::string kRecycle = "Software\\Tarnwell\\Halvern\\Monitor\\Recycle";

// Tests that touch the hive derive from this fixture. The action code and allowance tables below
// call plain functions on their arguments and use TEST without it.
class CrashSettingsTest : public hvtest::RootTest {
 protected:
  void SetUp() override {
    RootTest::SetUp();
    os::env::set("HVQUILLOPARTITION", "0");
  }
};

// Matching ignores case but wants the whole text: "Reboot" gives 2, while "RECYCLE " with its
// trailing blank matches nothing and falls to 3, as the empty text does.
TEST(CrashActionCodes, TextsMapBothWaysAndEverythingElseIsNotifyOnly) {
  struct Case {
    const char* text;
    int code;
    const char* written;
  } const cases[] = {
      {"RECYCLE", 0, "RECYCLE"}, {"recycle_noreboot", 1, "RECYCLE_NOREBOOT"},
      {"Reboot", 2, "REBOOT"},   {"NOTIFY", 3, "NOTIFY"},
      {"off", 5, "OFF"},         {"", 3, "NOTIFY"},
      {"RECYCLE ", 3, "NOTIFY"}, {"shutdown", 3, "NOTIFY"},
  };
  // Each text goes to its code and back, so the third column is the normalised spelling:
  // "recycle_noreboot" becomes 1, which is written as "RECYCLE_NOREBOOT".
  for (const Case& c : cases) {
    EXPECT_EQ(CorrectiveActionCode(c.text), c.code) << c.text;
    EXPECT_STREQ(CorrectiveActionText(CorrectiveActionCode(c.text)), c.written) << c.text;
  }
  EXPECT_STREQ(CorrectiveActionText(4), "NOTIFY") << "the suspect kind is never stored";
}

// A peak below 100 leaves the load out altogether: at 99 a rate of 500 still gives S, while from
// 100 on the rate counts, is lifted to at least half the peak and scales S as a percentage. With S
// 60 and rate 500 that is 60 x 500 / 100 = 300, cut to 180.
TEST(CrashAllowance, TheLoadWidensTheAllowanceBetweenSAndThreeTimesS) {
  struct Case {
    int s, peak, rate;
    int adjustment;
    std::uint32_t allowance;
  } const cases[] = {
      {60, 99, 500, 60, 60000},     // a quiet server: S
      {60, 100, 30, 60, 60000},     // half the peak is 50, 60 x 50 / 100 = 30, raised to S
      {60, 600, 500, 180, 180000},  // 300 is above 3 x S
      {60, 400, 150, 120, 120000},  // the rate lifted to half the peak: 60 x 200 / 100
      {30, 0, 0, 30, 40000},        // 30 s: the remainder by 20 s rounds up to two further waits
      {70, 0, 0, 70, 80000},       {0, 0, 0, 0, 0},  // no settings: the action follows the initial wait
  };
  // The adjustment just computed, in seconds, is fed into Allowance, which answers in milliseconds
  // and in whole steps of 20 s: 70 s needs four steps and becomes 80000, while 120 s divides
  // evenly and stays 120000.
  for (const Case& c : cases) {
    const int adjustment = LoadAdjustment(c.s, ServerLoad{c.peak, c.rate});
    EXPECT_EQ(adjustment, c.adjustment) << c.s << " " << c.peak << " " << c.rate;
    EXPECT_EQ(Allowance(adjustment, c.s), c.allowance) << c.s << " " << c.peak << " " << c.rate;
  }
}

// A missing load adjustment reads as 0, below the 60 that a stored value is raised to, so the
// default does not pass through the clamp. Code that reads 0 here can tell that nothing was
// configured.
TEST_F(CrashSettingsTest, AnEmptyHiveGivesTheDefaults) {
  CrashSettings s;
  ReadCrashSettings(s);
  EXPECT_EQ(s.correctiveAction, kActionNotify);
  EXPECT_EQ(s.initialWait, 20);
  EXPECT_EQ(s.loadAdjustment, 0);
  EXPECT_EQ(s.useFullPath, 1);
  EXPECT_EQ(s.databasePath, "log.qsf");
  EXPECT_EQ(s.application, "");
  EXPECT_EQ(s.refreshMinutes, 20);
  EXPECT_EQ(s.programTimeout, 300);
  EXPECT_EQ(s.notificationLevel, 1);
  EXPECT_EQ(s.monitorDirectory, "/Monitor/");
  EXPECT_FALSE(s.pagingEnabled);
  EXPECT_FALSE(s.snmpEnabled);
}

TEST_F(CrashSettingsTest, OutOfRangeValuesAreClampedAndMissingOnesKeepWhatWasHeld) {
  struct Case {
    int stored;
    const char* name;
    // A pointer to member lets one loop check different fields, each row naming the field its hive
    // value should end up in.
    int CrashSettings::*field;
    int expected;
  } const cases[] = {
      {-5, "Server Load Adjustment Time", &CrashSettings::loadAdjustment, 60},
      {400, "Server Load Adjustment Time", &CrashSettings::loadAdjustment, 180},
      {90, "Server Load Adjustment Time", &CrashSettings::loadAdjustment, 90},
      {5, "Initial Wait Time", &CrashSettings::initialWait, 20},
      {500, "Initial Wait Time", &CrashSettings::initialWait, 120},
      {45, "Initial Wait Time", &CrashSettings::initialWait, 45},
      {7, "Use Full Path to Monitor Application", &CrashSettings::useFullPath, 1},
      {0, "Use Full Path to Monitor Application", &CrashSettings::useFullPath, 0},
  };
  // The hive holds unsigned numbers, so -5 is stored as 4294967291. Expecting the lower bound 60
  // instead of 180 pins down that the reader takes the value as signed before clamping it.
  for (const Case& c : cases) {
    ASSERT_TRUE(hvtest::writeHiveNumber(kCrash, c.name, static_cast<std::uint32_t>(c.stored)));
    // A fresh object for each row, since a reading can keep what the object held before and would
    // hide a value that was not read.
    CrashSettings s;
    ReadCrashSettings(s);
    EXPECT_EQ(s.*(c.field), c.expected) << c.name << " " << c.stored;
  }

  // A later reading without the remembered texts keeps them; other texts read as empty.
  ASSERT_TRUE(
      hvtest::importHive("[" + kCrash +
                         "]\n\"Corrective Action\"=\"REBOOT\"\n\"Application to Monitor\"=\"names.qsf\"\n"
                         "\"Program (2)\"=\"/bin/notify\"\n"));
  CrashSettings s;
  ReadCrashSettings(s);
  EXPECT_EQ(s.correctiveAction, kActionReboot);
  EXPECT_EQ(s.databasePath, "names.qsf");
  EXPECT_EQ(s.program2, "/bin/notify");
  // With the whole key gone, the second reading into the same object shows which fields survive:
  // the action and the database path stay, program2 is emptied.
  ASSERT_EQ(os::reg::deleteKey(os::reg::Root::LocalMachine, kCrash), 0u);
  ReadCrashSettings(s);
  EXPECT_EQ(s.correctiveAction, kActionReboot);
  EXPECT_EQ(s.databasePath, "names.qsf");
  EXPECT_EQ(s.program2, "");
}

TEST_F(CrashSettingsTest, WritingStoresTheSheetsValuesAndReadingGivesThemBack) {
  CrashSettings s;
  s.correctiveAction = kActionOff;
  s.useFullPath = 0;
  // 90 and 40 lie inside the ranges 60 to 180 and 20 to 120, so clamping on the way back cannot
  // alter them and the comparison stays exact.
  s.loadAdjustment = 90;
  s.initialWait = 40;
  // Written through application but read back through databasePath: the two fields are the writing
  // and the reading side of the same setting.
  s.application = "hvserver.qsf";
  s.sendPage2 = 1;
  s.sendTrap1 = 1;
  s.trapPriority2 = 7;
  s.startProgram2 = 1;
  s.program2 = "/usr/local/bin/alert";
  s.notificationLevel = 2;
  s.restartWait = 120;
  s.recycleSendTraps = 1;
  WriteCrashSettings(s);
  // The raw hive texts are checked before reading back, because a wrong text that writer and
  // reader agree on would pass the round trip unnoticed.
  EXPECT_EQ(hvtest::readHiveText(kCrash, "Corrective Action"), "OFF");
  EXPECT_EQ(hvtest::readHiveText(kRecycle, "Notification Level"), "VERBOSE");
  EXPECT_EQ(hvtest::readHiveNumber(kCrash, "Use Full Path to Monitor Application"), 0u);

  CrashSettings back;
  ReadCrashSettings(back);
  EXPECT_EQ(back.correctiveAction, kActionOff);
  EXPECT_EQ(back.useFullPath, 0);
  EXPECT_EQ(back.loadAdjustment, 90);
  EXPECT_EQ(back.initialWait, 40);
  EXPECT_EQ(back.databasePath, "hvserver.qsf");
  EXPECT_EQ(back.sendPage2, 1);
  EXPECT_EQ(back.sendTrap1, 1);
  EXPECT_EQ(back.trapPriority2, 7);
  EXPECT_EQ(back.program2, "/usr/local/bin/alert");
  EXPECT_EQ(back.notificationLevel, 2);
  EXPECT_EQ(back.restartWait, 120);
  EXPECT_EQ(back.recycleSendTraps, 1);

  // Any code without a text of its own is written as notify only, any level but 0 and 2 as "LIMITED".
  s.correctiveAction = 4;
  s.notificationLevel = 7;
  WriteCrashSettings(s);
  EXPECT_EQ(hvtest::readHiveText(kCrash, "Corrective Action"), "NOTIFY");
  EXPECT_EQ(hvtest::readHiveText(kRecycle, "Notification Level"), "LIMITED");
}
}  // namespace
