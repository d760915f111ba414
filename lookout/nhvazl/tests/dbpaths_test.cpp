// The paths of the Lookout's databases and the hub's port, from the settings or their defaults.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "serverlist.h"
#include "testing/fixture.h"
#include "testing/hive.h"
#include "zlglobal.h"

namespace {
const std::string kHalvern = "Software\\Tarnwell\\Halvern";

class DbPaths : public hvtest::RootTest {
 protected:
  void SetUp() override {
    RootTest::SetUp();
    lookout_detail::ResetLog();
    lookout_detail::ResetDatabaseDirectories();
    std::string dir = rootPath() + "/logs";
    std::filesystem::create_directories(dir);
    InitLog(dir, "hvazl.log", 0);
    log_ = dir;
  }
  void TearDown() override {
    lookout_detail::ResetDatabaseDirectories();
    lookout_detail::ResetLog();
    RootTest::TearDown();
  }
  std::string log() {
    std::ifstream in(log_);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::string log_;
};

TEST_F(DbPaths, MakeDatabasePathJoinsWithOneSeparator) {
  struct Case {
    const char *dbDir, *dataDir, *file;
    bool data;
    const char* path;
  };
  const std::vector<Case> cases = {
      {"halvern", "/d", "hvstats.qsf", false, "halvern/hvstats.qsf"},
      {"halvern/", "/d", "hvstats.qsf", false, "halvern/hvstats.qsf"},
      {"c:\\halvern\\", "/d", "x.qsf", false, "c:\\halvern\\x.qsf"},
      {"halvern", "/d", "names.qsf", true, "/d/names.qsf"},
      {"", "", "names.qsf", true, "names.qsf"},
      {"", "", "hvazl.qsf", false, "hvazl.qsf"},
  };
  for (const Case& c : cases) {
    lookout_detail::ResetDatabaseDirectories();
    SetDatabaseDirectories(c.dbDir, c.dataDir);
    EXPECT_EQ(MakeDatabasePath(c.file, c.data), c.path) << c.dbDir << " " << c.file;
  }
  // The first initialisation fixes the directories for the life of the task.
  SetDatabaseDirectories("other", "/other");
  EXPECT_EQ(MakeDatabasePath("a.qsf", false), "a.qsf");
}

TEST_F(DbPaths, HubPortAndDatabasePaths) {
  // No port: the default, written back.
  GetPrefsFromIni();
  EXPECT_EQ(hubSettings().port, 22576);
  EXPECT_EQ(hubSettings().statusText, "Listening on port 22576");
  EXPECT_EQ(hvtest::readHiveNumber(kHalvern + "\\Monitor\\HVAZL", "Port"), 22576u);
  ASSERT_TRUE(ZLSetParamInt("Port", 30000, "HVAZL"));
  GetPrefsFromIni();
  EXPECT_EQ(hubSettings().port, 30000);

  // No settings: both paths in the relative directory "halvern", and two error lines.
  GetDBPaths();
  EXPECT_EQ(hubSettings().databasePath, "halvern/hvazl.qsf");
  EXPECT_EQ(hubSettings().archivePath, "halvern/hvazlbk.qsf");
  std::string text = log();
  EXPECT_NE(text.find("Failed to get Database name from registry, using default."), std::string::npos)
      << text;
  EXPECT_NE(text.find("Failed to get Database path from registry, using default."), std::string::npos);

  // A directory ending in a separator loses it before the names are joined.
  ASSERT_TRUE(ZLSetParamString("Monitor Database Directory", "/srv/lookout\\", "HVAgent"));
  ASSERT_TRUE(ZLSetParamString("Database", "watch.qsf", "HVAZL"));
  GetDBPaths();
  EXPECT_EQ(hubSettings().databasePath, "/srv/lookout/watch.qsf");
  EXPECT_EQ(hubSettings().archivePath, "/srv/lookout/hvazlbk.qsf");
  // A database name over the 79 characters of its setting counts as missing.
  ASSERT_TRUE(ZLSetParamString("Database", (std::string(80, 'x') + ".qsf").c_str(), "HVAZL"));
  GetDBPaths();
  EXPECT_EQ(hubSettings().databasePath, "/srv/lookout/hvazl.qsf");
}

}  // namespace
