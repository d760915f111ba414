// The migration of an earlier release over hive fixtures: the version found, the 4.61 settings carried over,
// the old trees removed (also partition by partition) and the old directories taken out of the search path.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hvsetup/hvsetup.h"
#include "os/reg.h"
#include "testing/fixture.h"
#include "testing/hive.h"

namespace {
constexpr const char* kPresent = "[SOFTWARE\\Tarnwell\\Halvern\\Setup\\Setup]\n\"Current Version\"=\"5.0\"\n";
constexpr const char* kEnv = "SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Environment";
constexpr const char* kAgents = "SYSTEM\\CurrentControlSet\\Services\\SNMP\\Parameters\\ExtensionAgents";

// Releases 4.60 and 4.61 share the key 4.6; only the "Last Update" text separates them, so tests
// choose the release through this argument.
std::string old46(const std::string& lastUpdate) {
  return "[SOFTWARE\\Tarnwell\\Halvern Monitor\\4.6\\Setup]\n\"Last Update\"=\"" + lastUpdate + "\"\n";
}
bool keyExists(const std::string& path) {
  os::reg::Key k;
  return os::reg::Key::open(os::reg::Root::LocalMachine, path, os::reg::Read, k) == 0;
}
// Exports the whole machine hive as text, so that one comparison before and after a call reveals a
// change anywhere in it.
std::string hive() {
  std::string out;
  os::reg::exportText(os::reg::Root::LocalMachine, "", out);
  return out;
}

// Empties the hive between the cases of one test, where SetUp does not run again and keys from the
// previous fixture would still be found. The handle is closed before the key itself is deleted;
// with no SOFTWARE key there is nothing to do.
void clearSoftware() {
  os::reg::Key soft;
  if (os::reg::Key::open(os::reg::Root::LocalMachine, "SOFTWARE", os::reg::AllAccess, soft) != 0) return;
  soft.deleteTree("");
  soft.close();
  os::reg::deleteKey(os::reg::Root::LocalMachine, "SOFTWARE");
}

class Migrate : public hvtest::RootTest {
 protected:
  void SetUp() override {
    RootTest::SetUp();
    // The partition form outlives a call, and CheckPriorVersion and UpdatePath take no partition
    // argument, so a form left by an earlier test would otherwise carry over.
    SynchronizeRegistry(0);  // back to the plain form for every case (no release: nothing is changed)
  }
};

TEST_F(Migrate, VersionOfTheLastKeyFound) {
  struct Case {
    std::string fixture;
    int code;
  } cases[] = {
      {"", 0},
      {kPresent, 500},
      {std::string(kPresent) + old46("4.61"), 461},
      {std::string(kPresent) + old46("4.6"), 460},
      {old46("4.60"), 460},
      {old46("4.62"), 460},
      {old46(" 4.619"), 461},
      {old46("4.61") + "[SOFTWARE\\Tarnwell\\Halvern Monitor\\4.52]\n", 450},
      {"[SOFTWARE\\Tarnwell\\Halvern Monitor\\4.5]\n[SOFTWARE\\Tarnwell\\Halvern Monitor\\4.1.3]\n", 413},
  };
  for (const auto& c : cases) {
    clearSoftware();
    if (!c.fixture.empty()) {
      ASSERT_TRUE(hvtest::importHive(c.fixture));
    }
    // Keys are looked up from newest to oldest and a later find replaces an earlier one: 5.0
    // together with 4.61 gives 461, not 500. Under 4.6, text beginning with 4.61 after blanks
    // gives 461, so " 4.619" does too, while "4.62" falls back to 460. For older releases the key
    // alone is enough.
    EXPECT_EQ(CheckPriorVersion(), c.code) << c.fixture;
  }
}

TEST_F(Migrate, PresentReleaseAndNoReleaseChangeNothing) {
  const std::string before = hive();
  EXPECT_EQ(SynchronizeRegistry(0), 1);
  EXPECT_EQ(hive(), before);
  ASSERT_TRUE(hvtest::importHive(std::string(kPresent) + "[SOFTWARE\\Tarnwell\\Halvern Brevant]\n"));
  // With the present release the result is 0, while an empty hive gives 1; neither touches the
  // hive. The "Halvern Brevant" tree survives here although a migration from 4.60 deletes it.
  EXPECT_EQ(SynchronizeRegistry(0), 0);
  EXPECT_TRUE(keyExists("SOFTWARE\\Tarnwell\\Halvern Brevant"));
}

TEST_F(Migrate, Release461SettingsCarriedOverAndOldTreesRemoved) {
  ASSERT_TRUE(hvtest::importHive(old46("4.61") + R"(
[SOFTWARE\Tarnwell\Halvern Monitor\4.6\Paging]
"Modem Port"="COM2"
"Retries"=dword:00000003
[SOFTWARE\Tarnwell\Halvern Monitor\4.6\Paging Server]
"Port"=dword:00000401
[SOFTWARE\Tarnwell\Halvern Monitor\4.6\Mail]
"Send To"="ops@example"
[SOFTWARE\Tarnwell\Halvern Monitor\4.6\HVHub]
"Hub Server"="CN=Hub/O=Test"
"Debug"=dword:00000001
[SOFTWARE\Tarnwell\Halvern Monitor\4.6\Lookout]
"Log Level"=dword:00000002
"Not Copied"="x"
[SOFTWARE\Tarnwell\Halvern Tracer]
[SOFTWARE\Tarnwell\Halvern Analyzer]
[SYSTEM\CurrentControlSet\Services\SNMP\Parameters\ExtensionAgents]
"1"="software\\tarnwell\\halvern monitor\\4.6\\snmp pathname"
"2"="SOFTWARE\\Other\\Agent"
)"));
  EXPECT_EQ(SynchronizeRegistry(0), 1);
  const std::string mon = "SOFTWARE\\Tarnwell\\Halvern\\Monitor\\";
  EXPECT_EQ(hvtest::readHiveText(mon + "Paging", "Modem Port"), "COM2");
  EXPECT_EQ(hvtest::readHiveNumber(mon + "Paging", "Retries"), 3u);
  // Paging Server settings move under Brevant, unlike the Paging settings, which stay under
  // Monitor.
  EXPECT_EQ(hvtest::readHiveNumber("SOFTWARE\\Tarnwell\\Halvern\\Brevant\\Paging Server", "Port"), 0x401u);
  EXPECT_EQ(hvtest::readHiveText(mon + "Mail", "Send To"), "ops@example");
  // HVHub and Lookout are merged into the single key HVAZL, so "Hub Server" and "Log Level" end up
  // side by side.
  EXPECT_EQ(hvtest::readHiveText(mon + "HVAZL", "Hub Server"), "CN=Hub/O=Test");
  EXPECT_EQ(hvtest::readHiveNumber(mon + "HVAZL", "Debug"), 1u);
  EXPECT_EQ(hvtest::readHiveNumber(mon + "HVAZL", "Log Level"), 2u);
  // Values are copied by a fixed choice of names, not by whole key; this one is lost together with
  // the old tree.
  EXPECT_EQ(hvtest::readHiveText(mon + "HVAZL", "Not Copied"), std::nullopt);
  for (const char* gone : {"SOFTWARE\\Tarnwell\\Halvern Monitor", "SOFTWARE\\Tarnwell\\Halvern Tracer",
                           "SOFTWARE\\Tarnwell\\Halvern Analyzer"})
    EXPECT_FALSE(keyExists(gone)) << gone;
  // The agent entry is matched without regard to case, as the fixture spells it in lower case.
  // Entry "2" points elsewhere and must stay.
  EXPECT_EQ(hvtest::readHiveText(kAgents, "1"), std::nullopt);
  EXPECT_EQ(hvtest::readHiveText(kAgents, "2"), "SOFTWARE\\Other\\Agent");
  // now the present release
  EXPECT_EQ(CheckPriorVersion(), 0);
}

TEST_F(Migrate, Release460LosesItsTreesWithoutAnyCopy) {
  ASSERT_TRUE(hvtest::importHive(old46("4.60") + R"(
[SOFTWARE\Tarnwell\Halvern Monitor\4.6\Paging]
"Modem Port"="COM2"
[SOFTWARE\Tarnwell\Halvern Brevant]
"x"="y"
)"));
  EXPECT_EQ(SynchronizeRegistry(0), 1);
  EXPECT_FALSE(keyExists("SOFTWARE\\Tarnwell\\Halvern Monitor"));
  EXPECT_FALSE(keyExists("SOFTWARE\\Tarnwell\\Halvern Brevant"));
  // The fixture holds the same "Modem Port" that 4.61 carries over, so the missing key shows that
  // the release alone decides about copying.
  EXPECT_FALSE(keyExists("SOFTWARE\\Tarnwell\\Halvern\\Monitor\\Paging"));
}

TEST_F(Migrate, PartitionedTreeSurvivesWhileAnotherPartitionRemains) {
  ASSERT_TRUE(hvtest::importHive(R"(
[SOFTWARE\Tarnwell\Halvern Monitor\4.6\Partition 1\Setup]
"Last Update"="4.6"
[SOFTWARE\Tarnwell\Halvern Monitor\4.6\Partition 2\Setup]
"Last Update"="4.6"
[SOFTWARE\Tarnwell\Halvern Monitor\4.6\Logs]
[SOFTWARE\Tarnwell\Halvern Tracer]
)"));
  // Removing partition 1 also takes the shared parts, Logs and the Tracer tree, but must leave the
  // parent keys because partition 2 still lives below them.
  EXPECT_EQ(SynchronizeRegistry(1), 1);
  EXPECT_FALSE(keyExists("SOFTWARE\\Tarnwell\\Halvern Monitor\\4.6\\Partition 1"));
  EXPECT_FALSE(keyExists("SOFTWARE\\Tarnwell\\Halvern Monitor\\4.6\\Logs"));
  EXPECT_FALSE(keyExists("SOFTWARE\\Tarnwell\\Halvern Tracer"));
  EXPECT_TRUE(keyExists("SOFTWARE\\Tarnwell\\Halvern Monitor\\4.6\\Partition 2\\Setup"));
  // With the last partition gone, nothing holds the parent any longer and the whole tree goes.
  EXPECT_EQ(SynchronizeRegistry(2), 1);
  EXPECT_FALSE(keyExists("SOFTWARE\\Tarnwell\\Halvern Monitor"));
}

TEST_F(Migrate, SearchPathLosesTheOldDirectoriesOnly) {
  struct Case {
    const char* path;
    const char* after;
  } cases[] = {
      {"c:\\old\\common;c:\\winnt", ";c:\\winnt"},  // a first element leaves its separator
      {"c:\\winnt;c:\\old\\monitor", "c:\\winnt"},
      {"C:\\WinNT;C:\\Old\\Paging;c:\\tools", "c:\\winnt;c:\\tools"},
      {"c:\\old\\commonx;c:\\winnt", "c:\\old\\commonx;c:\\winnt"},  // a neighbour of common is kept
      {"c:\\winnt;c:\\old\\common\\hvsnmp\\bin;c:\\old\\hvsnmp", "c:\\winnt"},
      {"c:\\winnt;c:\\old\\monitor;", "c:\\winnt"},
  };
  for (const auto& c : cases) {
    // The old and the new program directory must both be present and differ; the elements to drop
    // are found below the old one, C:\Old.
    ASSERT_TRUE(hvtest::importHive(R"(
[SOFTWARE\Tarnwell\Halvern Monitor\4.6\Setup]
"Program Directory"="C:\\Old"
[SOFTWARE\Tarnwell\Halvern\Setup\Setup]
"Program Directory"="C:\\New"
)"));
    ASSERT_TRUE(hvtest::writeHiveText(kEnv, "Path", c.path));
    EXPECT_EQ(UpdatePath(460), 1) << c.path;
    // An element goes together with the separator before it, so "c:\winnt;c:\old\monitor" leaves
    // "c:\winnt", and a first element leaves a leading ";". The rewritten path comes back in lower
    // case, even for elements that are kept, such as "C:\WinNT".
    EXPECT_EQ(hvtest::readHiveText(kEnv, "Path"), c.after) << c.path;
  }
  // Release 450 gets 0, whereas 460 and 461 get 1. The caller passes the release in; it is not
  // read from the hive here.
  EXPECT_EQ(UpdatePath(450), 0);
  ASSERT_TRUE(
      hvtest::writeHiveText("SOFTWARE\\Tarnwell\\Halvern\\Setup\\Setup", "Program Directory", "c:\\OLD"));
  ASSERT_TRUE(hvtest::writeHiveText(kEnv, "Path", "C:\\Old\\Common"));
  EXPECT_EQ(UpdatePath(461), 1);  // the same directory: nothing to change
  // The directories C:\Old and c:\OLD count as equal, so the old elements are still in use. The
  // value even keeps its capitals, which shows that it was not rewritten.
  EXPECT_EQ(hvtest::readHiveText(kEnv, "Path"), "C:\\Old\\Common");
}
}  // namespace
