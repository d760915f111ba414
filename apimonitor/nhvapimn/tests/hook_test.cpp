// The process identity of the extension: database paths made relative to the data directory, the process's
// settings (partition, data directory), its module and user, and the two path checks.
#include <gtest/gtest.h>

#include "CNhvHook.h"
#include "hooks_fixture.h"
#include "hvnrt/hvLog.h"

namespace {
class HookTest : public apimntest::HooksTest {
 protected:
  std::string dir() const { return os::text::lower(data_); }
};

TEST_F(HookTest, PathsBecomeRelativeToTheDataDirectoryOnlyBelowIt) {
  CNhvHook& hook = *process().hook;
  EXPECT_EQ(hook.GetDataDirectory(), dir());
  struct Case {
    std::string path;
    bool addExtension;
    std::string server, fixed;
  } cases[] = {
      {std::string(apimntest::kAlpha) + "!!" + data_ + "/Sub/A.QSF", false, apimntest::kAlpha, "sub/a.qsf"},
      {data_ + "2/x.qsf", false, "", dir() + "2/x.qsf"},  // a sibling, not below
      {data_, false, "", "."},
      {data_ + "/", false, "", "."},
      {"/elsewhere/Y.QSF", false, "", "/elsewhere/y.qsf"},
      {"Names", true, "", "names.qsf"},
      {"Names", false, "", "names"},
      {"mail.box", true, "", "mail.box"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    std::string path = c.path, server = "stale";
    hook.FixDbName(path, server, c.addExtension);
    EXPECT_EQ(server, c.server);
    EXPECT_EQ(path, c.fixed);
  }
  // A path the platform cannot split stays as it was, without a server; only one without "!" in front is
  // logged.
  for (const char* bad : {"a!!b!!c!!d.qsf", "!!x.qsf"}) {
    char path[257], server[257] = "stale";
    std::snprintf(path, sizeof path, "%s", bad);
    hook.FixDbName(path, server, 1);
    EXPECT_STREQ(path, bad);
    EXPECT_STREQ(server, "");
  }
  EXPECT_TRUE(apimnLogged("Unable to parse network information from filename a!!b!!c!!d.qsf."));
  EXPECT_FALSE(apimnLogged("filename !!x.qsf"));
}

TEST_F(HookTest, ChecksOfPathsAndOpenOptions) {
  CNhvHook& hook = *process().hook;
  char canonical[] = "CN=Beta/O=Test!!x.qsf", lower[] = "cn=beta!!x.qsf", plain[] = "x.qsf";
  EXPECT_EQ(hook.chkDbRemote(canonical), 1);
  EXPECT_EQ(hook.chkDbRemote(lower), 0);
  EXPECT_EQ(hook.chkDbRemote(plain), 0);
  EXPECT_EQ(hook.chkOpenEncode(plain, 0x0010), 0);
  EXPECT_EQ(hook.chkOpenEncode(plain, 0x0001), 1);
}

TEST_F(HookTest, IdentityComesFromTheProcessAndItsSettings) {
  CNhvHook& hook = *process().hook;
  EXPECT_EQ(std::string(hook.GetModuleName()), module());
  EXPECT_EQ(std::string(hook.GetUserNameA()), "Alpha/Test");
  EXPECT_EQ(hook.Pre45(), 0);
  EXPECT_EQ(hook.AreServer(), 0);
  EXPECT_TRUE(apimnLogged(module() + ": Attempting to determine Quillo runtime version."));

  // The partition: the setting when there is one, else what the caller found for the data directory.
  CNhvHook other;
  int partition = 5;
  ASSERT_EQ(other.Init(&partition), 1);
  EXPECT_EQ(partition, 5);
  ASSERT_TRUE(hvtest::writeHiveNumber(apimntest::settingsKey(0, "Setup", "Setup"), "Partition Number", 3));
  ASSERT_EQ(other.Init(&partition), 1);
  EXPECT_EQ(partition, 3);
  // The setup's data directory, in lower case without its trailing separator; without it, the platform's.
  const std::string quillo = apimntest::settingsKey(0, "Brevant", "Quillo");
  ASSERT_TRUE(hvtest::writeHiveText(quillo, "Data Directory", "/Somewhere/Else/"));
  CNhvHook setup;
  ASSERT_EQ(setup.Init(&partition), 1);
  EXPECT_STREQ(setup.GetDataDirectory(), "/somewhere/else");
  ASSERT_TRUE(hvtest::writeHiveText(quillo, "Data Directory", ""));
  CNhvHook fallback;
  ASSERT_EQ(fallback.Init(&partition), 1);
  EXPECT_EQ(fallback.GetDataDirectory(), dir());

  other.SetModuleName("QServer");
  EXPECT_EQ(other.AreServer(), 1);
  other.SetModuleName("qlquillo");
  EXPECT_EQ(other.AreClient(), 1);
}
}  // namespace
