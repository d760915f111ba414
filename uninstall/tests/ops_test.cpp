// The removal operations on a scratch machine root: files and trees, registry, settings file, Path, services,
// program starts and the performance data.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "ops.h"
#include "os/clock.h"
#include "os/env.h"
#include "os/fs.h"
#include "os/ini.h"
#include "os/proc.h"
#include "os/reg.h"
#include "os/svc.h"
#include "os/text.h"
#include "testing/fixture.h"
#include "testing/hive.h"

namespace fs = std::filesystem;

namespace {
// One second of the removals' waits is 50 ms here; the service table's own waits (30 s for a control to be
// handled) stay long enough for a loaded machine.
const bool kFast = hvtest::startFastClock("20");

// Gives the tests a place to work below /t of the scratch root. The helpers create what is missing
// on the way, so a test can name a nested path without making its parents first.
class OpsTest : public hvtest::RootTest {
 protected:
  // Creates the directory if needed and returns its path without a trailing slash, except for an
  // empty sub, where the result ends in "/t/". The settings file test relies on that and appends
  // its file name directly.
  std::string dir(const std::string& sub) {
    std::string d = rootPath() + "/t/" + sub;
    fs::create_directories(d);
    return d;
  }
  // A copy of the test program outside the build tree finds the build's libraries through this.
  static os::proc::StartOptions withLibraries() {
    // StartOptions keeps only a pointer to the block, so the block has to outlive this call. Being
    // static, it is built once, at the first use, from the environment as it stands then.
    static os::env::Block env = [] {
      os::env::Block b = os::env::Block::current();
      b.set("LD_LIBRARY_PATH", os::env::get("HALVERN_LIB").value_or(""));
      return b;
    }();
    os::proc::StartOptions o;
    o.environment = &env;
    return o;
  }
  static void touch(const std::string& path, bool readOnly = false) {
    fs::create_directories(fs::path(path).parent_path());
    // The stream is a temporary that closes at the end of the statement, so the byte is on disk
    // before the mode below takes write permission away.
    std::ofstream(path) << "x";
    if (readOnly) ::chmod(path.c_str(), 0444);
  }
};

TEST_F(OpsTest, DeleteMatchingFilesTakesWildcardsAndReadOnlyFilesButNoDirectories) {
  const std::string d = dir("db");
  for (const char* f : {"hvcmd.qsf", "hvcmd.qtf", "hvcmd.qsf.bak", "other.qsf"}) touch(d + "/" + f);
  touch(d + "/hvro.qsf", true);
  fs::create_directories(d + "/hvdir.qsf");
  // The pattern has to match the whole name: hvcmd.qsf.bak goes on after the "f" and other.qsf
  // lacks the "hv", so both stay. hvdir.qsf does match by name and survives only because it is a
  // directory.
  EXPECT_TRUE(DeleteMatchingFiles(d, "hv*.q?f"));
  EXPECT_FALSE(fs::exists(d + "/hvcmd.qsf"));
  EXPECT_FALSE(fs::exists(d + "/hvcmd.qtf"));
  EXPECT_FALSE(fs::exists(d + "/hvro.qsf"));
  EXPECT_TRUE(fs::exists(d + "/hvcmd.qsf.bak"));
  EXPECT_TRUE(fs::exists(d + "/other.qsf"));
  EXPECT_TRUE(fs::is_directory(d + "/hvdir.qsf"));
  // No match and an empty directory argument both give false, so true means that something was
  // there to delete.
  EXPECT_FALSE(DeleteMatchingFiles(d, "nothing*.x"));
  EXPECT_FALSE(DeleteMatchingFiles("", "*"));
}

TEST_F(OpsTest, RemoveDirectoryTreeKeepsDotDirectoriesAndNeverEntersLinks) {
  const std::string d = dir("prog");
  const std::string outside = dir("outside");
  touch(outside + "/keep.txt");
  touch(d + "/a/b/file.dll", true);
  touch(d + "/.hidden/inner.txt");
  // The link points out of the tree at a directory with a file in it. The removal has to drop the
  // link itself; following it would take keep.txt, which is checked below.
  fs::create_directory_symlink(outside, d + "/a/link");
  fs::create_symlink(outside + "/keep.txt", d + "/filelink");
  EXPECT_TRUE(RemoveDirectoryTree(d));
  EXPECT_FALSE(fs::exists(d + "/a"));
  EXPECT_FALSE(fs::exists(d + "/filelink"));
  EXPECT_TRUE(fs::exists(d + "/.hidden/inner.txt"));  // so the directory itself stays, quietly
  EXPECT_TRUE(fs::exists(outside + "/keep.txt"));
  // A link given as the tree is refused outright.
  fs::create_directory_symlink(outside, rootPath() + "/t/linked");
  EXPECT_FALSE(RemoveDirectoryTree(rootPath() + "/t/linked"));
  EXPECT_TRUE(fs::exists(outside + "/keep.txt"));
  EXPECT_FALSE(RemoveDirectoryTree(rootPath() + "/t/missing"));
}

// A count above 1 is lowered and the file kept (3 becomes 2). At 1 the file goes and the value
// stays with 0; a count already at 0 is not lowered further, which would wrap an unsigned number.
// A file that is not listed is deleted without a value being made for it.
TEST_F(OpsTest, RemoveDirectoryTreeHonoursSharedDllsCounts) {
  const std::string d = dir("shared");
  struct Case {
    const char* file;
    int count;  // -1: not listed
    bool kept;
    int after;
  } cases[] = {{"three.dll", 3, true, 2},
               {"one.dll", 1, false, 0},
               {"zero.dll", 0, false, 0},
               {"none.dll", -1, false, -1}};
  for (const Case& c : cases) {
    touch(d + "/" + c.file);
    // The unlisted case writes nothing. Casting its -1 would store 4294967295 as the count instead
    // of leaving the value out.
    if (c.count >= 0)
      hvtest::writeHiveNumber(kSharedDllsKey, d + "/" + c.file, static_cast<std::uint32_t>(c.count));
  }
  EXPECT_TRUE(RemoveDirectoryTree(d));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    EXPECT_EQ(fs::exists(d + "/" + c.file), c.kept);
    std::optional<std::uint32_t> n = hvtest::readHiveNumber(kSharedDllsKey, d + "/" + c.file);
    if (c.after < 0)
      EXPECT_FALSE(n);
    else
      EXPECT_EQ(n, std::optional<std::uint32_t>(static_cast<std::uint32_t>(c.after)));
  }
}

// Empty subdirectories do not count as content, and neither does a file below a dot directory, but
// an ordinary file is found two levels down. A directory that does not exist holds no files
// either, so the answer is true there.
TEST_F(OpsTest, HoldsNoFilesLooksThroughSubdirectoriesButNotDotOnes) {
  const std::string d = dir("h");
  fs::create_directories(d + "/a/b");
  EXPECT_TRUE(HoldsNoFiles(d));
  touch(d + "/.svn/entries");
  EXPECT_TRUE(HoldsNoFiles(d));
  touch(d + "/a/b/x");
  EXPECT_FALSE(HoldsNoFiles(d));
  EXPECT_TRUE(HoldsNoFiles(d + "/missing"));
}

// Entries are compared whole, without regard to case or to blanks around them: HVINFO does not
// touch NHVINFO, and "hvagent" removes HVAGENT. A successful removal writes the rest back in upper
// case; a failed one leaves the text as it was, case included. The last two cases hold values of
// 1023 characters, which have to come through uncut.
TEST_F(OpsTest, RemoveIniListEntryRemovesWholeEntries) {
  const std::string ini = dir("") + "quillo.ini";
  struct Case {
    std::string value, entry;
    bool result;
    // No value means that the key itself is gone, which is what the entry "*" asks for. Removing
    // the last entry by its name leaves the key with an empty text instead.
    std::optional<std::string> after;
  } cases[] = {
      {"Replica,Router,HVAGENT,AMgr", "HVAGENT", true, "REPLICA,ROUTER,AMGR"},
      {"Replica,HVAGENT", "hvagent", true, "REPLICA"},
      {"HVINFO", "HVINFO", true, ""},
      {"NHVINFO,Router", "HVINFO", false, "NHVINFO,Router"},
      {"Replica, HVINFO ,Router", "HVINFO", true, "REPLICA,ROUTER"},
      {"C:\\db\\hvcmd.qsf", "*", true, std::nullopt},
      {std::string(1023, 'A'), "A", false, std::string(1023, 'A')},
      {std::string(1022, 'B') + ",", "C", false, std::string(1022, 'B') + ","},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.substr(0, 40) + " / " + c.entry);
    // The file is rewritten for each case, so none sees the result of the one before. The second
    // key shows that the rest of the section survives the rewrite.
    std::ofstream(ini, std::ios::trunc) << "[Quillo]\nKey=" << c.value << "\nOther=1\n";
    EXPECT_EQ(RemoveIniListEntry(ini, "Quillo", "Key", c.entry), c.result);
    EXPECT_EQ(os::ini::getString(ini, "Quillo", "Key"), c.after);
    EXPECT_EQ(os::ini::getString(ini, "Quillo", "Other"), std::optional<std::string>("1"));
  }
  EXPECT_FALSE(RemoveIniListEntry(ini, "Quillo", "Missing", "X"));
}

// The directory and the optional part below it are joined before comparing, so C:\Halvern with
// Monitor removes both copies of C:\Halvern\Monitor. Case and a trailing slash do not matter, and
// a match has to end at a separator, which keeps C:\Halvern2. The value comes back in lower case
// even when nothing was removed, as the last case shows.
TEST_F(OpsTest, RemoveFromSystemPathRemovesEntriesAtOrBelowTheDirectory) {
  struct Case {
    std::string value, dir, sub, after;
  } cases[] = {
      {"C:\\WINNT;C:\\Halvern\\Monitor;C:\\Bin", "C:\\Halvern\\Monitor", "", "c:\\winnt;c:\\bin"},
      {"C:\\Halvern\\Monitor;C:\\X;C:\\Halvern\\Monitor", "C:\\Halvern", "Monitor", "c:\\x"},
      {"C:\\Halvern2;C:\\Halvern\\Common;C:\\Halvern", "C:\\Halvern", "", "c:\\halvern2"},
      {"/opt/halvern/client/;/usr/bin", "/opt/halvern", "Client", "/usr/bin"},
      {"C:\\Bin", "C:\\Halvern", "", "c:\\bin"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    os::reg::Key key;
    ASSERT_EQ(os::reg::Key::create(os::reg::Root::LocalMachine, kPathKey, os::reg::AllAccess, key), 0u);
    ASSERT_EQ(key.setText("Path", c.value, os::reg::ExpandText), 0u);
    key.close();
    RemoveFromSystemPath(c.dir, c.sub);
    ASSERT_EQ(os::reg::Key::open(os::reg::Root::LocalMachine, kPathKey, os::reg::Read, key), 0u);
    os::reg::Value v;
    ASSERT_EQ(key.get("Path", v), 0u);
    // The rewrite has to keep the expandable type. Windows does not expand variables such as
    // %SystemRoot% in a Path stored as plain text.
    EXPECT_EQ(v.type, static_cast<std::uint32_t>(os::reg::ExpandText));
    EXPECT_EQ(v.text(), c.after);
  }
}

TEST_F(OpsTest, RegistryTreesAndValues) {
  ASSERT_TRUE(
      hvtest::importHive("[SYSTEM\\CurrentControlSet\\Services\\SNMP\\Parameters\\ExtensionAgents]\n"
                         "\"1\"=\"SOFTWARE\\\\Other\"\n"
                         "\"2\"=\"software\\\\tarnwell\\\\halvern\\\\brevant\\\\snmp pathname\"\n"
                         "\"3\"=\"SOFTWARE\\\\Tarnwell\\\\Halvern\\\\Brevant\\\\SNMP PathName\"\n"
                         "\"4\"=\"SOFTWARE\\\\Last\"\n"
                         "[Software\\Tarnwell\\Halvern\\Monitor\\HVAGENT\\Deep]\n\"x\"=dword:00000001\n"
                         "[Software\\Tarnwell\\Keep]\n"));
  // With false as the last argument the text is looked for in the values' data, ignoring case. The
  // two matches stand next to each other, so a walk that skipped a value after each deletion would
  // leave "3" behind.
  EXPECT_TRUE(DeleteValuesContaining(kSnmpAgentsKey, "SNMP PathName", false));
  EXPECT_TRUE(hvtest::readHiveText(kSnmpAgentsKey, "1"));
  EXPECT_FALSE(hvtest::readHiveText(kSnmpAgentsKey, "2"));
  EXPECT_FALSE(hvtest::readHiveText(kSnmpAgentsKey, "3"));
  EXPECT_TRUE(hvtest::readHiveText(kSnmpAgentsKey, "4"));
  EXPECT_FALSE(DeleteValuesContaining(kSnmpAgentsKey, "SNMP PathName", false));
  // With true the text is compared with the values' names: the data of "4" contains no "4", yet
  // the value goes.
  EXPECT_TRUE(DeleteValuesContaining(kSnmpAgentsKey, "4", true));
  EXPECT_FALSE(hvtest::readHiveText(kSnmpAgentsKey, "4"));

  // Subkeys alone make a key count as not empty. Tarnwell holds no values here, and after the
  // Halvern tree is gone Keep still makes the answer false.
  EXPECT_FALSE(IsKeyEmpty("Software\\Tarnwell"));
  EXPECT_EQ(DeleteRegistryTree("Software\\Tarnwell\\Halvern"), 0u);
  os::reg::Key k;
  EXPECT_EQ(os::reg::Key::open(os::reg::Root::LocalMachine, "Software\\Tarnwell\\Halvern\\Monitor",
                               os::reg::Read, k),
            os::err::kNotFound);
  EXPECT_FALSE(IsKeyEmpty("Software\\Tarnwell"));
  EXPECT_TRUE(IsKeyEmpty("Software\\Tarnwell\\Keep"));
  // An empty path and a missing key give different errors, so a caller can tell a bad argument
  // from a tree that is already gone.
  EXPECT_EQ(DeleteRegistryTree(""), os::err::kBadKey);
  EXPECT_EQ(DeleteRegistryTree("Software\\Nothing"), os::err::kNotFound);
}

// One command is registered for the program and one for the library, each with its full path right
// behind -d, without a blank. Windows runs RunOnce commands once, at a later logon.
TEST_F(OpsTest, ScheduleSelfRemovalWritesTheTwoRunOnceValues) {
  ScheduleSelfRemoval();
  const std::string system = rootPath() + "/system/";
  EXPECT_EQ(hvtest::readHiveText(kRunOnceKey, "rem_hv_uninst1"),
            std::optional<std::string>("uninst.exe -a -d" + system + "hvuninstall.exe"));
  EXPECT_EQ(hvtest::readHiveText(kRunOnceKey, "rem_hv_uninst2"),
            std::optional<std::string>("uninst.exe -a -d" + system + "purgecore.dll"));
}

class ServiceOpsTest : public OpsTest {
 protected:
  // Registers the test program itself as the service's image, with its own path and the service
  // name quoted because either may contain blanks. A failed ASSERT leaves only this helper, not
  // the test that called it.
  void install(const std::string& name, const std::string& flags = "") {
    os::svc::Config c;
    c.name = c.displayName = name;
    c.imagePath = "\"" + os::testing::testProgramPath() + "\" service \"" + name + "\" " + flags;
    ASSERT_EQ(os::svc::install(c), os::err::kOk);
  }
  // The state within a real deadline, whatever the time factor.
  static bool stateSoon(const char* name, os::svc::State want) {
    // A query that fails counts as "not yet", so a service that is not installed runs into the
    // deadline and gives false.
    return hvtest::waitFor([&] {
      os::svc::Status st;
      return os::svc::query(name, st) == 0 && st.state == want;
    });
  }
  static bool runningSoon(const char* name) { return stateSoon(name, os::svc::State::Running); }
  // googletest calls this after a failed ASSERT as well, so a service left running does not
  // outlive its test. The stop is waited for before the entry is removed, and the base class
  // cleans up last.
  void TearDown() override {
    for (const char* n : {"Halvern Recycle Service", "SNMP"}) {
      os::svc::Status st;
      if (os::svc::query(n, st) != 0) continue;
      if (st.state != os::svc::State::Stopped) {
        os::svc::control(n, os::svc::Stop);
        stateSoon(n, os::svc::State::Stopped);
      }
      os::svc::remove(n);
    }
    OpsTest::TearDown();
  }
};

TEST_F(ServiceOpsTest, AServiceIsStoppedByPollingAndDeleted) {
  EXPECT_TRUE(StopAndDeleteService("Halvern Recycle Service"));  // not installed: nothing to do
  EXPECT_FALSE(ServiceExists("Halvern Recycle Service"));
  // The stop stays pending for several of the (fast) one-second polls.
  install("Halvern Recycle Service", "--stop-delay 6000");
  ASSERT_EQ(os::svc::start("Halvern Recycle Service"), os::err::kOk);
  ASSERT_TRUE(runningSoon("Halvern Recycle Service"));
  EXPECT_TRUE(ServiceExists("Halvern Recycle Service"));
  EXPECT_TRUE(IsServiceActive("Halvern Recycle Service"));
  EXPECT_TRUE(StopAndDeleteService("Halvern Recycle Service"));
  EXPECT_FALSE(ServiceExists("Halvern Recycle Service"));
  // A stopped service is not "stopped by this call"; a start waits for nothing but the start.
  install("SNMP");
  EXPECT_FALSE(StopServiceByName("SNMP"));
  EXPECT_EQ(StartServiceByName("SNMP"), os::err::kOk);
  // Asked before the wait for Running, so a service that is still starting has to count as active
  // too.
  EXPECT_TRUE(IsServiceActive("SNMP"));
  // The stop is sent only once the service runs, since one that is still starting may not accept
  // it.
  ASSERT_TRUE(runningSoon("SNMP"));
  EXPECT_TRUE(StopServiceByName("SNMP"));
  EXPECT_TRUE(ServiceExists("SNMP"));
}

TEST_F(OpsTest, RunAndWaitGivesUpAfterItsScaledWaitsWithoutKilling) {
  // The program ends with code 3 and the result is still kOk: it tells whether the program could
  // be started, not how it ended.
  EXPECT_EQ(RunAndWait({os::testing::testProgramPath(), "exit", "3"}), os::err::kOk);
  EXPECT_NE(RunAndWait({rootPath() + "/no-such-program"}), os::err::kOk);
  // 15 seconds of waits are 750 ms at the test's time factor; the program outlives them. A copy under its own
  // name in this root tells it from every other program on the machine.
  const std::string copy = rootPath() + "/t/hvrunwait";
  fs::create_directories(rootPath() + "/t");
  fs::copy_file(os::testing::testProgramPath(), copy);
  // RunAndWait gets no environment here, so the copy can find its libraries only through the one
  // it inherits from this process.
  os::env::set("LD_LIBRARY_PATH", os::env::get("HALVERN_LIB").value_or(""));
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(RunAndWait({copy, "sleep", "600000"}), os::err::kOk);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30));
  std::vector<std::uint32_t> left;
  // RunAndWait hands back no process id, so the survivor is looked up by its path. Finding exactly
  // one proves that giving up did not kill it, and makes left[0] below valid.
  for (const auto& p : os::proc::list())
    if (p.exePath == copy) left.push_back(p.pid);
  ASSERT_EQ(left.size(), 1u);
  os::proc::Process h;
  // Terminate is needed for the kill and Synchronize for the wait after it. The wait ensures that
  // the copy has ended before the test does.
  ASSERT_EQ(os::proc::Process::open(left[0], os::proc::Terminate | os::proc::Synchronize, h), 0u);
  h.terminate(1);
  h.wait(os::sync::kInfinite);
}

TEST_F(OpsTest, GetProcessIdByNameReadsThePerformanceBlock) {
  // A name of this run alone, so that no other program on the machine is listed under it.
  const std::string name = "nhvun" + std::to_string(::getpid());
  const std::string copy = rootPath() + "/t/" + name;
  fs::create_directories(rootPath() + "/t");
  fs::copy_file(os::testing::testProgramPath(), copy);
  os::proc::Process p;
  ASSERT_EQ(os::proc::start({copy, "sleep", "600000"}, withLibraries(), &p), os::err::kOk);
  std::uint32_t found = 0;
  // Polled, because a new process may not be in the performance data at once. The name is asked
  // for in upper case while the file's is in lower case, so the lookup has to ignore case. The
  // last id read stays in found for the comparison below.
  EXPECT_TRUE(hvtest::waitFor([&] { return (found = GetProcessIdByName(os::text::asciiUpper(name))) != 0; }));
  EXPECT_EQ(found, p.pid());
  // One more letter gives 0, the answer for no such process, so a listed name that is only the
  // beginning of the one asked for is no match.
  EXPECT_EQ(GetProcessIdByName(name + "x"), 0u);
  p.terminate(1);
  p.wait(os::sync::kInfinite);
  EXPECT_TRUE(hvtest::waitFor([&] { return GetProcessIdByName(name) == 0; }));
}
}  // namespace
