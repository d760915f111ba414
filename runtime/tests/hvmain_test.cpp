/*
 * Checks how a process learns its partition number at start-up. The environment variables are
 * asked first; without them hvMainInit finds quillo.ini, reads its Directory line and looks for
 * the partition whose settings name the same data directory. It returns a code, and
 * getHVMainErrorMessage gives the matching text. The number found is remembered and also published
 * in the environment, so cases that depend on it run in a child that calls prepareChild first.
 * Settings a child needs are written by the parent beforehand.
 */
#include "hvrt/hvmain.h"
#include "hvrt/hvparam.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <new>
#include <string>

#include "os/env.h"
#include "os/reg.h"
#include "rt_child.h"
#include "testing/fixture.h"

namespace {
using rttest::Checks;
using rttest::inChild;

const char* const kRoot = "Software\\Tarnwell\\Halvern";

// A failed ASSERT leaves only this helper, not the test that called it, which then goes on without
// the setting.
void setText(const std::string& key, const std::string& name, const std::string& value) {
  os::reg::Key k;
  ASSERT_EQ(os::reg::Key::create(os::reg::Root::LocalMachine, key, os::reg::AllAccess, k), 0u);
  ASSERT_EQ(k.setText(name, value), 0u);
}
void setNumber(const std::string& key, const std::string& name, std::uint32_t value) {
  os::reg::Key k;
  ASSERT_EQ(os::reg::Key::create(os::reg::Root::LocalMachine, key, os::reg::AllAccess, k), 0u);
  ASSERT_EQ(k.setNumber(name, value), 0u);
}
// Stores the link between a partition number and its data directory. This is the value that a
// Directory line of quillo.ini is matched against.
void partitionDir(int n, const std::string& dir) {
  setText(std::string(kRoot) + "\\Partition " + std::to_string(n) + "\\Setup\\Setup", "Quillo Data Directory",
          dir);
}
// The default text keeps a variable that is not set apart from one that is set to an empty string.
std::string envOr(const char* name, const char* otherwise = "<unset>") {
  auto v = os::env::get(name);
  return v ? *v : otherwise;
}

class StartUp : public hvtest::RootTest {
 protected:
  void SetUp() override {
    hvtest::RootTest::SetUp();
    work_ = rootPath() + "/work";
    empty_ = rootPath() + "/emptybin";
    std::filesystem::create_directories(work_);
    std::filesystem::create_directories(empty_);
  }
  // Every child starts from a clean environment: no partition variables, a PATH without quillo.ini, and the
  // work directory as current directory.
  void prepareChild() {
    os::env::unset("QUILLOPARTITION");
    os::env::unset("HVQUILLOPARTITION");
    os::env::unset("Quillo_SubprocessConfigFileName");
    os::env::set("PATH", empty_);
    // In any other directory a stray quillo.ini could be found, so the child ends here rather than
    // give a misleading result.
    if (chdir(work_.c_str()) != 0) std::abort();
  }
  void writeIni(const std::string& path, const std::string& content) { std::ofstream(path) << content; }
  // work_ becomes the child's current directory. empty_ stays without files, so it can stand on
  // PATH without offering a quillo.ini.
  std::string work_, empty_;
};

TEST_F(StartUp, PlatformVariableWinsOverSuiteVariable) {
  EXPECT_EQ(inChild([&] {
              prepareChild();
              os::env::set("QUILLOPARTITION", "3");
              os::env::set("HVQUILLOPARTITION", "5");
              Checks c;
              c.eq(hvGetPartition(), 3, "partition 3");
              // With a variable set, start-up succeeds although there is no quillo.ini anywhere.
              c.eq(hvMainInit(), 0, "code 0");
              c.eq(std::string(getHVMainErrorMessage()),
                   std::string("Initialization Error: No Error Occured."), "text 0");
              c.eq(GetPartition(), 3, "GetPartition 3");
              // Remembered: a later change of the variables does not move the process.
              os::env::set("QUILLOPARTITION", "7");
              c.eq(hvGetPartition(), 3, "remembered");
              return c.failures;
            }),
            "");
}

TEST_F(StartUp, ResetPartitionReadsTheVariablesAgain) {
  EXPECT_EQ(inChild([&] {
              prepareChild();
              os::env::set("HVQUILLOPARTITION", "2");
              // Each partition stores its own number as the value, so reading v tells which
              // partition's settings were used.
              setNumber(std::string(kRoot) + "\\Partition 2\\Monitor\\S", "v", 2);
              setNumber(std::string(kRoot) + "\\Partition 4\\Monitor\\S", "v", 4);
              Checks c;
              int v = 0;
              c.eq(GetParamIntEx("v", &v, "S", 0), 1, "read in 2");
              c.eq(v, 2, "partition 2's value");
              os::env::set("HVQUILLOPARTITION", "4");
              c.eq(GetPartition(), 2, "remembered before the reset");
              // Drops the remembered number only. The next hvGetPartition reads the variables
              // again, and the parameter calls follow it to partition 4.
              hvResetPartition();
              c.eq(hvGetPartition(), 4, "the variable read again");
              c.eq(GetParamIntEx("v", &v, "S", 0), 1, "read in 4");
              c.eq(v, 4, "partition 4's value");
              return c.failures;
            }),
            "");
}

TEST_F(StartUp, VariableValuesThatAreNotNumbers) {
  EXPECT_EQ(inChild([&] {
              prepareChild();
              os::env::set("HVQUILLOPARTITION", "abc");
              return hvGetPartition() == 0 ? "" : "text gives 0";
            }),
            "");
  EXPECT_EQ(inChild([&] {
              prepareChild();
              // "4" and 100 ones make 101 characters. The value is refused for its length and
              // gives 0; it is not shortened to its first digits.
              os::env::set("HVQUILLOPARTITION", "4" + std::string(100, '1'));
              return hvGetPartition() == 0 ? "" : "a value over 99 characters gives 0";
            }),
            "");
  EXPECT_EQ(inChild([&] {
              prepareChild();
              Checks c;
              // Unlike a number, the answer -1 is not remembered, so a variable set later in the
              // same process still counts.
              c.eq(hvGetPartition(), -1, "-1 while unset");
              os::env::set("HVQUILLOPARTITION", "2");
              c.eq(hvGetPartition(), 2, "read at the next call");
              return c.failures;
            }),
            "");
}

TEST_F(StartUp, IniInCurrentDirectoryNamesPartitionDirectory) {
  std::string data = rootPath() + "/Data/P2";
  // The stored directory and the one in quillo.ini differ in letter case, and both end in a slash.
  // They must still be taken for the same directory.
  partitionDir(2, rootPath() + "/data/p2/");
  // The platform key is written in the second round and not removed, so the round without it has
  // to come first.
  for (bool kessraInstalled : {false, true}) {
    if (kessraInstalled) setText("Software\\Ormala\\Kessra", "Version", "1");
    EXPECT_EQ(
        inChild([&] {
          prepareChild();
          writeIni(work_ + "/quillo.ini", "[Quillo]\nKitType=1\nDirectory = " + data + "/\nPorts=TCP\n");
          Checks c;
          c.eq(hvMainInit(), 0, "code 0");
          c.eq(hvGetPartition(), 2, "partition 2");
          c.eq(GetPartition(), 2, "GetPartition 2");
          // hvMainInit publishes the number it found. The suite variable is set in both rounds,
          // the platform variable only while the platform key is absent.
          c.eq(envOr("HVQUILLOPARTITION"), std::string("2"), "HVQUILLOPARTITION");
          c.eq(envOr("QUILLOPARTITION"), std::string(kessraInstalled ? "<unset>" : "2"), "QUILLOPARTITION");
          return c.failures;
        }),
        "")
        << "platform key present: " << kessraInstalled;
  }
}

TEST_F(StartUp, DirectoryOfNoPartitionMeansNotPartitioned) {
  // Some partition has to exist here. With no settings root at all the same search ends with code
  // 3 instead of success with partition 0.
  partitionDir(1, "/srv/other");
  EXPECT_EQ(inChild([&] {
              prepareChild();
              writeIni(work_ + "/quillo.ini", "Directory=/srv/quillo\n");
              Checks c;
              c.eq(hvMainInit(), 0, "code 0");
              c.eq(envOr("HVQUILLOPARTITION"), std::string("0"), "HVQUILLOPARTITION 0");
              c.eq(envOr("QUILLOPARTITION"), std::string("<unset>"), "QUILLOPARTITION not set");
              c.eq(GetPartition(), 0, "partition 0");
              return c.failures;
            }),
            "");
}

TEST_F(StartUp, PartitionKeyWithoutSetupIsPassedOver) {
  // The key of partition 1 exists but has no Setup below it. The search must go on to partition 2
  // instead of stopping there.
  setNumber(std::string(kRoot) + "\\Partition 1", "Something", 1);
  partitionDir(2, "/srv/p2");
  partitionDir(3, "/srv/p3");
  // A writable array is needed, because the trailing slash is removed in the caller's own buffer:
  // "/SRV/P2/" comes back as "/SRV/P2". The comparison with "/srv/p2" ignores case.
  char dir[64] = "/SRV/P2/";
  EXPECT_EQ(hvGetPartitionForDataDir(dir), 2);
  EXPECT_STREQ(dir, "/SRV/P2");
  char none[64] = "/srv/p9";
  EXPECT_EQ(hvGetPartitionForDataDir(none), 0);
}

// Walks the failure codes 1 to 3. No step may add partition settings, since the last one depends
// on the settings root being absent.
TEST_F(StartUp, FailureCodesAndTexts) {
  // 1: no settings file anywhere.
  EXPECT_EQ(
      inChild([&] {
        prepareChild();
        Checks c;
        c.eq(hvMainInit(), 1, "code 1");
        std::string text = getHVMainErrorMessage();
        c.check(text.rfind("Initialization Error: Unable to find the Quillo.ini.\nIf not partitioned:\n\t1) "
                           "Make sure the Quillo.ini is in the path\n",
                           0) == 0,
                "text 1 start");
        c.check(text.size() > 200 && text.back() == '\n', "text 1 end");
        // After the failed search the process counts as not partitioned: the answer is 0, not the
        // -1 of a process that has not searched.
        c.eq(GetPartition(), 0, "not partitioned after a failed search");
        return c.failures;
      }),
      "");
  // 2: a settings file, found on PATH, without a Directory line.
  std::string bin = rootPath() + "/bin";
  std::filesystem::create_directories(bin);
  // The key has to match as a whole, so DirectoryX must not pass for Directory.
  writeIni(bin + "/quillo.ini", "[Quillo]\nKitType=1\nDirectoryX=/srv\n");
  EXPECT_EQ(
      inChild([&] {
        prepareChild();
        // The first directory on PATH holds no quillo.ini, so the search must go on to the second.
        os::env::set("PATH", empty_ + ":" + bin);
        Checks c;
        c.eq(hvMainInit(), 2, "code 2");
        c.eq(std::string(getHVMainErrorMessage()),
             "Initialization Error: Unable to find Directory setting in:\n" + bin +
                 "/quillo.ini.\nThis quillo.ini does not appear to be valid.\n\t1) Try removing it from the "
                 "path statement\n\t2) Run the command line utility from the directory where the \n\tcorrect "
                 "quillo.ini resides\n",
             "text 2");
        return c.failures;
      }),
      "");
  // 2 as well: the platform names a file that does not exist; it is used untested.
  EXPECT_EQ(inChild([&] {
              prepareChild();
              os::env::set("Quillo_SubprocessConfigFileName", rootPath() + "/nowhere/quillo.ini");
              Checks c;
              char* ini = hvGetIniFile();
              c.eq(std::string(ini ? ini : ""), rootPath() + "/nowhere/quillo.ini", "configured path");
              // The caller owns the returned path and releases it with free. Null means that
              // nothing was found.
              std::free(ini);
              // Since the configured path is not tested for existence, the missing file shows only
              // when Directory cannot be read, hence code 2 and not 1.
              c.eq(hvMainInit(), 2, "code 2");
              return c.failures;
            }),
            "");
  // 3: a valid settings file but no settings root at all.
  EXPECT_EQ(
      inChild([&] {
        prepareChild();
        writeIni(work_ + "/quillo.ini", "Directory=/srv/quillo/p1\n");
        Checks c;
        c.eq(hvMainInit(), 3, "code 3");
        c.eq(std::string(getHVMainErrorMessage()),
             std::string("Initialization Error: Unable to find Quillo Partition information in the \nHalvern "
                         "settings for the partition using this data directory:\n/srv/quillo/p1.\n\nVerify "
                         "that Halvern is installed on the Kessra server that is using \nthe specified data "
                         "directory.\n"),
             "text 3");
        return c.failures;
      }),
      "");
}

TEST_F(StartUp, AllocationFailureHandlerThrowsBadAlloc) {
  EXPECT_EQ(inChild([&] {
              prepareChild();
              // With the partition given, hvMainInit needs no quillo.ini and gets through to
              // success.
              os::env::set("HVQUILLOPARTITION", "0");
              hvMainInit();
              // hvMainInit installs the handler for the whole process, which is why this runs in a
              // child. It is called directly, so no memory has to be exhausted.
              std::new_handler h = std::get_new_handler();
              if (!h) return std::string("no handler");
              try {
                h();
              } catch (HV_BAD_ALLOC&) {
                return std::string();
              } catch (...) {
              }
              return std::string("handler did not throw HV_BAD_ALLOC");
            }),
            "");
}

// expected is the return value of hvGetQuilloDatDir, 1 for a directory found and 0 for none; value
// is what the buffer must hold afterwards.
struct IniCase {
  const char* content;
  int expected;
  const char* value;
};

TEST_F(StartUp, DataDirectoryLineRules) {
  // The key matches in any letter case and after leading equals signs, and blanks or a tab before
  // the value are skipped. A tab ends the value, so "\t/srv/tab\tafter" gives "/srv/tab", while
  // trailing blanks and slashes stay. The first Directory line wins, and one without a value
  // counts as missing.
  const IniCase cases[] = {
      {"Directory = /srv/q/  \n", 1, "/srv/q/  "},
      {"directory=\t/srv/tab\tafter\n", 1, "/srv/tab"},
      {"==DIRECTORY=/srv/eq\n", 1, "/srv/eq"},
      {"[Quillo]\nOther=1\nDirectory=/srv/later\n", 1, "/srv/later"},
      {"Directory=\n", 0, ""},
      {"Other=1\n===", 0, ""},
      {"Other=1\n", 0, ""},
      {"Directory=/srv/first\nDirectory=/srv/second\n", 1, "/srv/first"},
  };
  std::string path = rootPath() + "/case.ini";
  for (const IniCase& c : cases) {
    writeIni(path, c.content);
    char out[64] = "";
    EXPECT_EQ(hvGetQuilloDatDir(path.c_str(), out, sizeof out), c.expected) << c.content;
    EXPECT_STREQ(out, c.value) << c.content;
  }
  writeIni(path, "Directory=/a/very/long/directory\n");
  // Eight bytes hold seven characters and the terminating zero, so the directory is cut to
  // "/a/very". The call still returns 1, so a caller cannot tell from the result that the value
  // was shortened.
  char small[8];
  EXPECT_EQ(hvGetQuilloDatDir(path.c_str(), small, sizeof small), 1);
  EXPECT_STREQ(small, "/a/very");
  EXPECT_EQ(hvGetQuilloDatDir((rootPath() + "/missing.ini").c_str(), small, sizeof small), 0);
}

TEST_F(StartUp, IniSearchOrder) {
  std::string bin = rootPath() + "/bin";
  std::filesystem::create_directories(bin);
  writeIni(bin + "/quillo.ini", "Directory=/srv\n");
  EXPECT_EQ(inChild([&] {
              prepareChild();
              Checks c;
              c.check(hvGetIniFile() == nullptr, "nothing found");
              // The empty entry between the two colons is passed over, and the slash at the end of
              // the last entry must not be doubled in the result.
              os::env::set("PATH", empty_ + "::" + bin + "/");
              char* found = hvGetIniFile();
              c.eq(std::string(found ? found : ""), bin + "/quillo.ini", "found on PATH");
              std::free(found);
              writeIni(work_ + "/quillo.ini", "Directory=/srv\n");
              found = hvGetIniFile();
              c.eq(std::string(found ? found : ""), work_ + "/quillo.ini", "current directory first");
              std::free(found);
              os::env::unset("PATH");
              // The file has to go as well; otherwise the current directory would still supply it
              // and the missing PATH would not be tested.
              std::filesystem::remove(work_ + "/quillo.ini");
              c.check(hvGetIniFile() == nullptr, "no PATH");
              return c.failures;
            }),
            "");
}

// Works in place and takes off at most one slash: "/srv//" becomes "/srv/", and "/" becomes empty.
// The result is 0 whether or not something was removed.
TEST(RemoveSlash, OneTrailingSlash) {
  struct {
    const char* in;
    const char* out;
  } cases[] = {{"", ""}, {"/srv/", "/srv"}, {"/srv//", "/srv/"}, {"/srv", "/srv"}, {"/", ""}};
  for (auto& c : cases) {
    char buf[16];
    std::strcpy(buf, c.in);
    EXPECT_EQ(removeSlash(buf), 0);
    EXPECT_STREQ(buf, c.out) << c.in;
  }
}

TEST_F(StartUp, PartitionCountAndDefault) {
  // An odd start value shows that IsPartitioned leaves the caller's variable alone when the
  // machine is not partitioned.
  int def = -5;
  EXPECT_EQ(IsPartitioned(&def), 0);
  EXPECT_EQ(def, -5);
  EXPECT_EQ(GetNumberOfPartitions(), 0u);
  EXPECT_EQ(SetNumberOfPartitions(2), 1);
  EXPECT_EQ(GetNumberOfPartitions(), 2u);
  // Setting the count alone is enough to make the machine partitioned, with partition 1 as the
  // default.
  EXPECT_EQ(IsPartitioned(&def), 1);
  EXPECT_EQ(def, 1);
  char text[16] = "";
  EXPECT_EQ(IsPartitionedString(text), 1);
  EXPECT_STREQ(text, "1");
  EXPECT_EQ(inChild([&] {
              prepareChild();
              os::env::set("HVQUILLOPARTITION", "0");
              Checks c;
              // Only a process whose own partition is 0 may change the default. The child below,
              // in partition 2, is refused with 0.
              c.eq(SetDefaultPartition(2), 1, "written, own partition 0");
              int d = 0;
              c.eq(IsPartitioned(&d), 1, "partitioned");
              c.eq(d, 2, "default 2");
              return c.failures;
            }),
            "");
  EXPECT_EQ(inChild([&] {
              prepareChild();
              os::env::set("HVQUILLOPARTITION", "2");
              return SetDefaultPartition(1) == 0 ? "" : "a partitioned process gets 0";
            }),
            "");
  EXPECT_EQ(SetNumberOfPartitions(0), 1);
  EXPECT_EQ(IsPartitioned(&def), 0);
}

TEST_F(StartUp, SetPartitionExtSetsPlatformVariableOnlyWithoutPlatformKey) {
  EXPECT_EQ(inChild([&] {
              prepareChild();
              Checks c;
              c.eq(hvShouldCreateEnv(), 1, "platform key absent");
              c.eq(hvSetPartitionExt(4), 1, "set both");
              c.eq(envOr("QUILLOPARTITION"), std::string("4"), "platform variable");
              c.eq(envOr("HVQUILLOPARTITION"), std::string("4"), "suite variable");
              c.eq(hvSetPartitionExt(0), 1, "0 sets only the suite variable");
              c.eq(envOr("QUILLOPARTITION"), std::string("4"), "platform variable kept");
              // The suite variable now says 0, but the platform variable still holds 4 and is
              // asked first.
              c.eq(hvGetPartition(), 4, "read from the platform variable");
              return c.failures;
            }),
            "");
  // Written only after the first child has finished, because that child needs the platform key to
  // be absent.
  setText("Software\\Ormala\\Kessra", "Version", "1");
  EXPECT_EQ(inChild([&] {
              prepareChild();
              Checks c;
              c.eq(hvShouldCreateEnv(), 0, "platform key present");
              // 0 does not mean that nothing was done: the suite variable is set all the same, as
              // the last check shows.
              c.eq(hvSetPartitionExt(4), 0, "0 when the platform owns its variable");
              c.eq(envOr("QUILLOPARTITION"), std::string("<unset>"), "platform variable untouched");
              c.eq(envOr("HVQUILLOPARTITION"), std::string("4"), "suite variable");
              return c.failures;
            }),
            "");
}
}  // namespace
