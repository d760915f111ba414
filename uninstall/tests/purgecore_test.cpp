// The uninstall library through its interface, over fixture installations in a scratch machine root: the
// product lists of every partition, selection, the percentages of the removals, what each removal keeps and
// takes, and the suite and partition clean-ups.
#include "purgecore/purgecore.h"

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "installation.h"
#include "os/env.h"
#include "os/ini.h"
#include "os/reg.h"
#include "testing/fixture.h"
#include "testing/hive.h"

namespace fs = std::filesystem;

namespace {
// The removals' fixed waits (seconds) are milliseconds here.
const bool kFast = hvtest::startFastClock("1000");

const std::string kRoot = kSuiteKey;

// One call of the removal's callback, kept in the order of arrival. Kind 1 carries a percentage
// and kind 2 is a question, whose answer is the callback's return value.
struct Call {
  std::string text;
  int percent, stage;
  unsigned kind;
};
// The callbacks have no parameter for a context of their own, so what they record and how they
// answer is held in globals. SetUp resets them for each test.
std::vector<Call> g_calls;
bool g_answer = true;
std::string g_noTo;  // questions that begin with it are answered no

// Records the call before answering, so questions answered no are in the list as well. Anything
// but a question gets true.
bool record(const char* text, std::int32_t percent, std::int32_t stage, std::uint32_t kind) {
  g_calls.push_back({text ? text : "", percent, stage, kind});
  if (kind != 2) return true;
  // rfind with position 0 is a test for a prefix. The check for an empty g_noTo has to come first,
  // since the empty text is a prefix of every question and would turn each answer into no.
  return g_answer && (g_noTo.empty() || std::string(text ? text : "").rfind(g_noTo, 0) != 0);
}

// The defaulted comparison lets a test check a whole list, order included, with one EXPECT_EQ.
struct Listed {
  std::string name, version, partition, components;
  bool operator==(const Listed&) const = default;
};
std::vector<Listed> g_listed;
bool g_continue = true;

bool collect(const char* name, const char* version, const char* partition, const char* components) {
  // A null partition is stored as "(none)", which keeps it apart from an empty text. The other
  // arguments go straight into strings and must not be null.
  g_listed.push_back({name, version, partition ? partition : "(none)", components});
  return g_continue;
}

class PurgecoreTest : public hvtest::RootTest {
 protected:
  // The globals outlive a test, and so does an environment variable set by one, so both are put
  // back here before anything is installed.
  void SetUp() override {
    RootTest::SetUp();
    g_calls.clear();
    g_listed.clear();
    g_answer = true;
    g_noTo.clear();
    g_continue = true;
    os::env::unset("HALVERN_RUNNING_IMAGES");
  }

  std::string path(const std::string& sub) const { return rootPath() + "/" + sub; }
  static void touch(const std::string& p) {
    fs::create_directories(fs::path(p).parent_path());
    std::ofstream(p) << "x";
  }

  // An empty partition makes an unpartitioned installation, whose record is directly below the
  // suite's key and whose data is in data0. Partition "1" has its record below "Partition 1" and
  // its data in data1. The last two arguments give the program directory as recorded and where it
  // lies on disk.
  void install(const std::string& partition, const std::vector<std::string>& components,
               const std::string& programDir = "", const std::string& programNative = "") {
    ASSERT_TRUE(writeInstallation(rootPath(), partition, components, programDir, programNative));
  }
  // Writes the count separately from the installations, so that a test can make it disagree with
  // the partitions that are there.
  void partitions(std::uint32_t n) { hvtest::writeHiveNumber(kSuiteKey, "Number of Partitions", n); }

  // Whatever error the open gives counts as "not there", not only a missing key.
  bool exists(const std::string& key) const {
    os::reg::Key k;
    return os::reg::Key::open(os::reg::Root::LocalMachine, key, os::reg::Read, k) == os::err::kOk;
  }
  // Keeps repeated values, so a percentage reported twice in a row appears twice in the result.
  std::vector<int> percents() const {
    std::vector<int> out;
    for (const Call& c : g_calls)
      if (c.kind == 1) out.push_back(c.percent);
    return out;
  }
  // Looks for the text anywhere in a call, whether a message or a question.
  bool reported(const std::string& text) const {
    for (const Call& c : g_calls)
      if (c.text.find(text) != std::string::npos) return true;
    return false;
  }
  // No value means that the key is gone, while an empty text means that the key is still there
  // with nothing left in it. The tests tell these two apart.
  std::optional<std::string> ini(const std::string& n, const char* key) const {
    return os::ini::getString(path("data" + n + "/quillo.ini"), "Quillo", key);
  }
  // Starts from an empty list, so the result holds this walk alone. It is false if the callback
  // stopped the walk or there was nothing to walk.
  bool enumerate() {
    g_listed.clear();
    return EnumInstalledApps(collect);
  }
};

TEST_F(PurgecoreTest, ListsTheProductsOfAnUnpartitionedInstallation) {
  install("", {"Monitor", "Paging Server", "HVSNMP", "Analyzer Server"});
  hvtest::writeHiveText(kRoot + "\\Setup\\Setup", "Current Version", "5.1");
  ASSERT_TRUE(InitInstalledApps());
  EXPECT_TRUE(enumerate());
  // Components are listed under their product, not one by one: the Paging Server appears as the
  // Monitor's Message Center, and HVSNMP is not shown at all. The version is the one written into
  // the record above.
  EXPECT_EQ(g_listed, (std::vector<Listed>{{"Monitor", "5.1", "(none)", "Monitor,Message Center"},
                                           {"Analyzer", "5.1", "(none)", "Analyzer Server"}}));
  // A callback that says stop ends the walk at once.
  g_continue = false;
  EXPECT_FALSE(enumerate());
  EXPECT_EQ(g_listed.size(), 1u);
}

// The recorded number limits the walk and is corrected to the partitions found. With 3 recorded
// and 1 and 3 present, both are listed and 2 is stored; with 1 recorded and 2 and 5 present, the
// walk ends after partition 2. Partitions come in numeric order, so 2 precedes 10, which sorting
// as text would reverse.
TEST_F(PurgecoreTest, PartitionsAreReadUpToTheNumberFoundAndTheNumberRepaired) {
  struct Case {
    std::uint32_t registered;
    std::vector<std::string> keys;
    bool result;
    std::vector<std::string> listed;
    std::uint32_t after;
  } cases[] = {
      {3, {"1", "3"}, true, {"1", "3"}, 2},
      {2, {}, false, {}, 0},
      {1, {"2", "5"}, true, {"2"}, 1},
      {2, {"10", "2"}, true, {"2", "10"}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.registered);
    // Each case begins without the suite's key. In the case with no partitions it is then the
    // number alone that brings the key back.
    os::reg::Transaction t(os::reg::Root::LocalMachine);
    t.deleteTree(kRoot);
    t.commit();
    for (const auto& k : c.keys) install(k, {"Monitor"});
    partitions(c.registered);
    EXPECT_EQ(InitInstalledApps(), c.result);
    // The result is not checked, because it is false in the case that finds no partition; the list
    // is what counts here.
    enumerate();
    std::vector<std::string> got;
    for (const auto& l : g_listed) got.push_back(l.partition);
    EXPECT_EQ(got, c.listed);
    EXPECT_EQ(hvtest::readHiveNumber(kRoot, "Number of Partitions"), std::optional<std::uint32_t>(c.after));
  }
}

TEST_F(PurgecoreTest, WithoutTheSettingsRootOrAUsableSystemNothingIsListedOrRemoved) {
  // Nothing is installed yet. The calls after the failed start have to refuse by themselves,
  // without reaching the callback.
  EXPECT_FALSE(InitInstalledApps());
  EXPECT_FALSE(enumerate());
  EXPECT_FALSE(UninstallProduct("Monitor", "5.0", nullptr, nullptr, record, 0));
  EXPECT_TRUE(g_calls.empty());
  install("", {"Monitor"});
  ASSERT_TRUE(InitInstalledApps());
  for (const char* version : {"2.2.0.0", "7.5.0.0"}) {  // NT before 3, another platform: code 18
    SCOPED_TRACE(version);
    // The variable replaces the system version that the library sees, and the start is repeated
    // because it is the step that checks it. The earlier successful start must not remain in
    // effect afterwards.
    os::env::set("HALVERN_OS_VERSION", version);
    EXPECT_FALSE(InitInstalledApps());
    EXPECT_FALSE(enumerate());
    EXPECT_FALSE(UninstallProduct("Monitor", "5.0", nullptr, nullptr, record, 0));
  }
  os::env::unset("HALVERN_OS_VERSION");
  // The Monitor's entry is still in the record, so the refused removals changed nothing there.
  EXPECT_TRUE(hvtest::readHiveNumber(kRoot + "\\Setup\\Setup", "Monitor"));
}

// Name and version have to match exactly: "monitor" and "5.0 " with a blank are refused. With
// partitions present, a null or empty partition is no selection. A component has to belong to the
// product and be one that can be chosen, which HVSNMP is not.
TEST_F(PurgecoreTest, SelectionByNameVersionAndPartition) {
  install("1", {"Monitor", "Advanced Lookout Server"});
  install("2", {"Monitor", "Advanced Lookout Server"});
  partitions(2);
  ASSERT_TRUE(InitInstalledApps());
  struct Case {
    const char *name, *version, *partition, *component;
  } refused[] = {
      {"Monitor", "5.0", "", nullptr},          {"Monitor", "5.0", nullptr, nullptr},
      {"Monitor", "5.0 ", "2", nullptr},        {"monitor", "5.0", "2", nullptr},
      {"Monitor", "5.0", "3", nullptr},         {"Monitor", "5.0", "2", "HVSNMP"},
      {"Monitor", "5.0", "2", "Tracer Server"}, {nullptr, "5.0", "2", nullptr},
      {"Monitor", nullptr, "2", nullptr},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(std::string(c.name ? c.name : "null") + "/" + (c.version ? c.version : "null") + "/" +
                 (c.partition ? c.partition : "null") + "/" + (c.component ? c.component : "null"));
    EXPECT_FALSE(UninstallProduct(c.name, c.version, c.partition, c.component, record, 0));
    // The list is not cleared within the loop, so it also shows that none of the earlier refusals
    // made a call.
    EXPECT_TRUE(g_calls.empty());
  }
  EXPECT_TRUE(UninstallProduct("Monitor", "5.0", "2", "Advanced Lookout Server", record, 0));
  ASSERT_FALSE(g_calls.empty());
  EXPECT_EQ(g_calls.front().text,
            "Removing Monitor 5.0 Advanced Lookout Server - Partition 2 from your computer...");
  // The component's entry is set to 0, not deleted; a missing value would not compare equal to 0.
  // The same entry in partition 1 keeps its 1.
  EXPECT_EQ(hvtest::readHiveNumber(kRoot + "\\Partition 2\\Setup\\Setup", "Advanced Lookout Server"), 0u);
  EXPECT_EQ(hvtest::readHiveNumber(kRoot + "\\Partition 1\\Setup\\Setup", "Advanced Lookout Server"), 1u);
  // The product, once gone, is refused without a call.
  EXPECT_TRUE(UninstallProduct("Monitor", "5.0", "2", nullptr, record, 0));
  g_calls.clear();
  // InitInstalledApps is not called again in between, so the removal itself has to take the
  // product off the loaded list. The listing below relies on the same.
  EXPECT_FALSE(UninstallProduct("Monitor", "5.0", "2", nullptr, record, 0));
  EXPECT_TRUE(g_calls.empty());
  enumerate();
  ASSERT_EQ(g_listed.size(), 1u);
  EXPECT_EQ(g_listed[0].partition, "1");
}

TEST_F(PurgecoreTest, RemovalsReportTheirPercentages) {
  // Steps are whole numbers: a sixth of 100 counts as 16, so the Performance Manager goes 16, 32,
  // 48, 64, 80 and then 100. A list need not end at 100, as Brevant at 48 and the Monitor alone at
  // 98 show. A null component stands for the whole product.
  struct Case {
    std::vector<std::string> components;
    const char *product, *component;
    std::vector<int> percents;
  } cases[] = {
      {{"Paging Server", "Monitor"}, "Monitor", "Message Center", {0, 0, 20, 40, 60, 80, 100}},
      {{"Performance Manager Server"}, "Performance Manager", nullptr, {0, 0, 0, 16, 32, 48, 64, 80, 100}},
      {{"Brevant Console"}, "Brevant", nullptr, {0, 0, 16, 32, 48}},
      {{"Analyzer Server"}, "Analyzer", "Analyzer Server", {0, 0, 20, 40, 60, 80, 100}},
      {{"Tracer Client", "Tracer Server"}, "Tracer", "Tracer Client", {0, 0, 0, 25, 50, 75, 100}},
      // Monitor alone, sole, no server: 100 / 7 = 14 a step; the databases kept are reported at 42.
      {{"Monitor"}, "Monitor", nullptr, {0, 14, 28, 42, 56, 70, 84, 98}},
  };
  // No groupware server runs here, whatever other tests on the machine start and stop meanwhile.
  os::env::set("HALVERN_RUNNING_IMAGES", "");
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.product) + "/" + (c.component ? c.component : "all"));
    os::reg::Transaction t(os::reg::Root::LocalMachine);
    t.deleteTree(kRoot);
    t.commit();
    install("", c.components);
    ASSERT_TRUE(InitInstalledApps());
    g_calls.clear();
    // All questions are answered no, so the expected lists are those of removals that keep the
    // databases.
    g_answer = false;
    EXPECT_TRUE(UninstallProduct(c.product, "5.0", "", c.component, record, 0));
    EXPECT_EQ(percents(), c.percents);
  }
}

TEST_F(PurgecoreTest, RemovingTheAnalyzerLowersInstalledAndKeepsTheSuite) {
  install("", {"Monitor", "Analyzer Server", "Performance Manager Server", "Advanced Lookout Server"});
  EXPECT_EQ(hvtest::readHiveNumber(kRoot + "\\Setup\\Setup", "Installed"), 27u);
  ASSERT_TRUE(InitInstalledApps());
  EXPECT_TRUE(UninstallProduct("Analyzer", "5.0", nullptr, nullptr, record, 0));
  // The Analyzer's share of the sum is 2, so 27 becomes 25 while the other three components stay
  // counted.
  EXPECT_EQ(hvtest::readHiveNumber(kRoot + "\\Setup\\Setup", "Installed"), 25u);
  EXPECT_FALSE(fs::exists(path("data0/halvern/analyzer.qsf")));
  // The Monitor still counted keeps the mail database and the mail key; the suite is still installed.
  EXPECT_TRUE(fs::exists(path("data0/halvern/hvmail.box")));
  EXPECT_FALSE(exists(kRoot + "\\Analyzer"));
  EXPECT_TRUE(fs::exists(path("opt/Tarnwell/Halvern/Monitor/hvcrdet.exe")));
  EXPECT_FALSE(fs::exists(path("opt/Tarnwell/Halvern/Analyzer")));
  // The Analyzer's task was the only one at this hour, so the key stays with an empty text. The
  // list for hour 1 is not touched.
  EXPECT_EQ(ini("0", "ServerTasksAt3"), std::optional<std::string>(""));
  EXPECT_EQ(ini("0", "ServerTasksAt1"), std::optional<std::string>("Catalog"));
  // The uninstaller schedules its own removal only with the last product, and three are still
  // installed.
  EXPECT_FALSE(
      hvtest::readHiveText("SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\RunOnce", "rem_hv_uninst1"));
}

TEST_F(PurgecoreTest, TheMonitorKeepsWhatTheAnalyzerAndTheLookoutStillUse) {
  install("", {"Monitor", "Advanced Lookout Server", "Analyzer Server"});
  ASSERT_TRUE(InitInstalledApps());
  // Only the question about leftover files gets a no. The ones about the databases are still
  // answered yes, so the files checked below are kept by the removal's own rules.
  g_noTo = "There are still files in";
  EXPECT_TRUE(UninstallProduct("Monitor", "5.0", nullptr, "Monitor", record, 0));
  EXPECT_TRUE(reported("There are still files in " + path("data0/halvern") + "."));
  EXPECT_TRUE(reported("Do you want to delete all HV Monitor Management Agents?"));
  const std::string db = path("data0/halvern/");
  EXPECT_FALSE(fs::exists(db + "hvcmd.qsf"));
  EXPECT_FALSE(fs::exists(db + "hvcmd.qsf.bak1"));
  for (const char* kept : {"analyzer.qsf", "hvreport.qsf", "hvmail.box", "hvazl.qsf"}) {
    SCOPED_TRACE(kept);
    EXPECT_TRUE(fs::exists(db + kept));
  }
  // The component's own key goes, while Paging and HVAZL, which lie beside it below the same
  // Monitor key, stay.
  EXPECT_FALSE(exists(kRoot + "\\Monitor\\HVAGENT"));
  EXPECT_TRUE(exists(kRoot + "\\Monitor\\Paging"));
  EXPECT_TRUE(exists(kRoot + "\\Monitor\\HVAZL"));
  // The list is only trimmed, and it is in upper case because removing an entry rewrites it that
  // way. HVINFO is still in it, unlike in the partition test, where no other product is left to
  // use it.
  EXPECT_EQ(ini("0", "SERVERTASKS"), std::optional<std::string>("REPLICA,ROUTER,HVAZL,HVINFO,HVSTATG"));
  EXPECT_FALSE(ini("0", "$HVCommandDb"));
}

TEST_F(PurgecoreTest, AnsweringNoKeepsTheDatabasesButNotTheSettings) {
  install("", {"Monitor", "Analyzer Server"});
  ASSERT_TRUE(InitInstalledApps());
  g_answer = false;
  EXPECT_TRUE(UninstallProduct("Monitor", "5.0", nullptr, nullptr, record, 0));
  EXPECT_TRUE(fs::exists(path("data0/halvern/hvcmd.qsf")));
  EXPECT_TRUE(fs::exists(path("data0/halvern/hvmail.box")));
  // The answers decide about files only. The Monitor's key and its settings entry go all the same,
  // and the Analyzer's key stays.
  EXPECT_FALSE(exists(kRoot + "\\Monitor"));
  EXPECT_FALSE(ini("0", "$HVCommandDb"));
  EXPECT_TRUE(exists(kRoot + "\\Analyzer"));
}

TEST_F(PurgecoreTest, NoAnswerTakesADirectoryThatHoldsThePlatformsData) {
  // The database directory above the platform's data directory: every question answered yes.
  install("", {"Monitor", "Brevant Console"});
  const std::string srv = path("srv"), data = srv + "/data";
  touch(data + "/names.qsf");
  touch(srv + "/hvcmd.qsf");
  // Begins with "hv" like the suite's databases but is not one of them, so it has to survive
  // although hvcmd.qsf beside it is deleted.
  touch(srv + "/hvmine.qsf");
  // These replace the directories that install recorded. They are written before
  // InitInstalledApps, which loads the installation that the removals work on.
  hvtest::writeHiveText(kRoot + "\\Setup\\Setup", "Database Directory", srv);
  hvtest::writeHiveText(kRoot + "\\Setup\\Setup", "Quillo Data Directory", data);
  ASSERT_TRUE(InitInstalledApps());
  EXPECT_TRUE(UninstallProduct("Monitor", "5.0", nullptr, nullptr, record, 0));
  EXPECT_TRUE(UninstallProduct("Brevant", "5.0", nullptr, nullptr, record, 0));
  EXPECT_FALSE(fs::exists(srv + "/hvcmd.qsf"));
  EXPECT_TRUE(fs::exists(data + "/names.qsf"));
  EXPECT_TRUE(fs::exists(srv + "/hvmine.qsf"));
  // For such a directory the question about leftover files is never put, so a yes cannot take it;
  // a message says why it is skipped.
  EXPECT_FALSE(reported("There are still files in " + srv + "."));
  EXPECT_TRUE(reported("Skipping " + srv + ": it holds " + data + "."));
  // A skipped directory does not hold up the rest: with the last product gone, the suite's key is
  // deleted.
  EXPECT_FALSE(exists(kRoot));
}

TEST_F(PurgecoreTest, PartitionCleanUpThenSuiteCleanUp) {
  install("1", {"Monitor"});
  install("2", {"Monitor"});
  partitions(2);
  // The suite's entry in the Windows list of installed programs. It has to go with the last
  // partition.
  ASSERT_TRUE(hvtest::writeHiveText(
      "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Halvern Brevant Enterprise", "DisplayName",
      "Halvern"));
  ASSERT_TRUE(InitInstalledApps());
  // The Monitor is all that partition 1 holds, so its removal also takes the partition's record,
  // its server key Alpha1 and its database directory. The recorded number drops from 2 to 1.
  EXPECT_TRUE(UninstallProduct("Monitor", "5.0", "1", nullptr, record, 0));
  EXPECT_FALSE(exists(kRoot + "\\Partition 1"));
  EXPECT_FALSE(exists(kRoot + "\\Alpha1"));
  EXPECT_TRUE(exists(kRoot + "\\Alpha2"));
  EXPECT_EQ(hvtest::readHiveNumber(kRoot, "Number of Partitions"), 1u);
  EXPECT_TRUE(fs::exists(path("opt/Tarnwell/Halvern/Monitor")));  // second partition: the shared files stay
  EXPECT_FALSE(fs::exists(path("data1/halvern")));
  EXPECT_TRUE(fs::exists(path("data2/halvern/hvcmd.qsf")));
  EXPECT_EQ(ini("1", "SERVERTASKS"), std::optional<std::string>("REPLICA,ROUTER,HVAZL,HVSTATG"));

  // With the last partition the suite itself is cleaned up: both its registry keys and the
  // maker's, the entry for installed programs, and the program files that the first removal left
  // for this partition.
  EXPECT_TRUE(UninstallProduct("Monitor", "5.0", "2", nullptr, record, 0));
  EXPECT_FALSE(exists(kRoot));
  EXPECT_FALSE(exists("Software\\Tarnwell"));
  EXPECT_FALSE(exists("SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Halvern Brevant Enterprise"));
  EXPECT_FALSE(fs::exists(path("opt/Tarnwell")));  // the maker's directory, empty, goes with ours
  EXPECT_TRUE(fs::exists(path("opt")));
  EXPECT_FALSE(fs::exists(path("data2/halvern")));
  EXPECT_FALSE(fs::exists(path("data2/hvstats.qsf")));
  // The settings file belongs to the platform, so it stays and only the suite's entries are taken
  // out. The add-in list keeps its key with an empty text.
  EXPECT_TRUE(fs::exists(path("data2/quillo.ini")));
  EXPECT_EQ(ini("2", "EXTMGR_ADDINS"), std::optional<std::string>(""));
  EXPECT_TRUE(
      hvtest::readHiveText("SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\RunOnce", "rem_hv_uninst1"));
}

TEST_F(PurgecoreTest, ASubagentLeftInTheRecordKeepsThePartition) {
  install("1", {"Analyzer Server", "HVSNMP"});
  install("2", {"Monitor"});
  partitions(2);
  ASSERT_TRUE(InitInstalledApps());
  // The Analyzer is the only product listed for partition 1, but HVSNMP is still marked as
  // installed in its record. That is enough to keep the partition's key and the number at 2.
  EXPECT_TRUE(UninstallProduct("Analyzer", "5.0", "1", nullptr, record, 0));
  EXPECT_TRUE(exists(kRoot + "\\Partition 1"));
  EXPECT_EQ(hvtest::readHiveNumber(kRoot, "Number of Partitions"), 2u);
}

TEST_F(PurgecoreTest, AProgramDirectoryRightBelowADriveIsCutAtTheDrive) {
  // The record names the directory in drive form while its files lie below drives/c. The directory
  // above it is the drive itself, so the clean-up must not climb there; the file in Other would
  // show it.
  install("", {"Brevant Console"}, "C:\\Halvern", path("drives/c/Halvern"));
  touch(path("drives/c/Other/file.txt"));
  ASSERT_TRUE(InitInstalledApps());
  EXPECT_TRUE(UninstallProduct("Brevant", "5.0", nullptr, nullptr, record, 0));
  EXPECT_FALSE(fs::exists(path("drives/c/Halvern")));
  EXPECT_TRUE(fs::exists(path("drives/c/Other/file.txt")));
  EXPECT_FALSE(exists(kRoot));
}

TEST_F(PurgecoreTest, UnsafeDirectoriesAreReportedAndLeftAlone) {
  // The program directory is the scratch root itself, so removing its tree would take the registry
  // and all other files of the test with it.
  install("", {"Brevant Console"}, rootPath());
  const std::string outside = path("outside");
  touch(outside + "/hvcmd.qsf");
  // The real directory has to go first, because a link cannot be created under a name already in
  // use.
  fs::remove_all(path("data0/halvern"));
  fs::create_directory_symlink(outside, path("data0/halvern"));
  ASSERT_TRUE(InitInstalledApps());
  EXPECT_TRUE(UninstallProduct("Brevant", "5.0", nullptr, nullptr, record, 0));
  EXPECT_TRUE(reported("Skipping " + rootPath() + ":"));
  EXPECT_TRUE(reported("Skipping " + path("data0/halvern") + ":"));
  EXPECT_TRUE(fs::exists(path("registry")));
  // Not even a database with one of the suite's own names is deleted through the link.
  EXPECT_TRUE(fs::exists(outside + "/hvcmd.qsf"));
}

TEST_F(PurgecoreTest, NoStepRunsOnAnEmptySetting) {
  install("1", {"Monitor"});
  install("2", {"Monitor"});
  partitions(2);
  // Partition 1's record names no program or database directory and no server.
  os::reg::Transaction t(os::reg::Root::LocalMachine);
  t.deleteValue(kRoot + "\\Partition 1\\Setup\\Setup", "Program Directory");
  // An empty text here, but missing values for the other two: both forms have to count as "not
  // set".
  t.set(kRoot + "\\Partition 1\\Setup\\Setup", "Database Directory", os::reg::Text, "", 1);
  t.deleteValue(kRoot + "\\Partition 1\\Brevant\\Quillo", "Server Name");
  // The changes take effect together at the commit, which has to come before the record is loaded.
  ASSERT_EQ(t.commit(), 0u);
  ASSERT_TRUE(InitInstalledApps());
  EXPECT_TRUE(UninstallProduct("Monitor", "5.0", "1", nullptr, record, 0));
  // A directory that is not set is passed over without a message; "Skipping" is for one that is
  // named but refused.
  EXPECT_FALSE(reported("Skipping"));
  EXPECT_FALSE(exists(kRoot + "\\Partition 1"));
  EXPECT_TRUE(exists(kRoot + "\\Alpha1"));  // no server name: no server key is deleted
  EXPECT_TRUE(exists(kRoot + "\\Alpha2"));
  // Without a recorded directory the removal does not fall back on the place where the fixture put
  // the files, so they stay although the partition's record is gone.
  EXPECT_TRUE(fs::exists(path("data1/halvern/hvcmd.qsf")));
  EXPECT_TRUE(fs::exists(path("opt/Tarnwell/Halvern/Monitor/hvcrdet.exe")));
}

TEST_F(PurgecoreTest, ProgramGroupsGoThroughTheProgramManagerOnNt351) {
  // Set before InitInstalledApps and kept until both removals are done, so that they run as on NT
  // 3.51.
  os::env::set("HALVERN_OS_VERSION", "2.3.51.0");
  install("", {"Monitor", "Brevant Console"});
  const std::string folder = path("desktop/Start Menu/Programs/Halvern");
  touch(folder + "/Monitor/Monitor Readme.lnk");
  touch(folder + "/Brevant Console.lnk");
  ASSERT_TRUE(InitInstalledApps());
  EXPECT_TRUE(UninstallProduct("Brevant", "5.0", nullptr, nullptr, record, 0));
  EXPECT_TRUE(UninstallProduct("Monitor", "5.0", nullptr, nullptr, record, 0));
  os::env::unset("HALVERN_OS_VERSION");
  std::ifstream in(path("ui/messages.log"));
  std::string line, groups;
  int items = 0;
  while (std::getline(in, line)) {
    // Takes the line from the command to its end, so the answer noted behind the arrow is compared
    // as well. That no program manager answered does not make the removals fail.
    if (line.find("[DeleteGroup(") != std::string::npos)
      groups += line.substr(line.find("[DeleteGroup(")) + "\n";
    if (line.find("[DeleteItem(") != std::string::npos) ++items;
  }
  // The console has no group of its own; the Monitor's is the one deleted.
  EXPECT_EQ(groups, "[DeleteGroup(" + folder + " Monitor)] -> no program manager\n");
  // Items are only counted, over both removals together: 1 + 3 = 4.
  EXPECT_EQ(items, 4);  // the console, and the Monitor's three items
  // Folders are no directories there: they stay, and so does the console's link.
  EXPECT_TRUE(fs::exists(folder + "/Monitor/Monitor Readme.lnk"));
  EXPECT_TRUE(fs::exists(folder + "/Brevant Console.lnk"));
  EXPECT_FALSE(exists(kRoot));
}

TEST_F(PurgecoreTest, EachRuntimeCallAddressesTheProductsPartition) {
  // The subagent's removal writes through the runtime: into the record of the partition removed from.
  install("1", {"Advanced Lookout Server", "HVSNMP", "Paging Server"});
  // Both partitions have the same components, so a write into the wrong one would show up in the
  // other's record.
  install("2", {"Advanced Lookout Server", "HVSNMP", "Paging Server"});
  partitions(2);
  ASSERT_TRUE(InitInstalledApps());
  EXPECT_TRUE(UninstallProduct("Monitor", "5.0", "2", "Advanced Lookout Server", record, 0));
  EXPECT_TRUE(reported("HV SNMP subagent successfully removed..."));
  EXPECT_EQ(hvtest::readHiveNumber(kRoot + "\\Partition 2\\Monitor\\Recycle", "Send Traps"), 0u);
  // No value at all, not 0: the first removal must not have written anything here.
  EXPECT_FALSE(hvtest::readHiveNumber(kRoot + "\\Partition 1\\Monitor\\Recycle", "Send Traps"));
  // Only the Lookout Server was named, but the subagent goes with it and its entry is set to 0.
  EXPECT_EQ(hvtest::readHiveNumber(kRoot + "\\Partition 2\\Setup\\Setup", "HVSNMP"), 0u);
  // The same loaded library now works on the other partition, so the partition has to be set anew
  // for each removal. One kept from the first call would leave this value unwritten.
  EXPECT_TRUE(UninstallProduct("Monitor", "5.0", "1", "Advanced Lookout Server", record, 0));
  EXPECT_EQ(hvtest::readHiveNumber(kRoot + "\\Partition 1\\Monitor\\Crash Detection", "Send Trap (2)"), 0u);
}
}  // namespace
