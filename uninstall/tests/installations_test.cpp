// HVUninstall over installations as setup leaves them: the suite's databases made by HVCreateDB64 from the
// suite's templates, a groupware server's own files beside them and a user's own files in the database
// directory, the setup record of one partition or two, and the database directory beside, inside or equal to
// the server's data directory. After the removal the server's files, the user's files and every database the
// answers kept are all there, and what remains of the installation starts.
#include <quillo/qadmin.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "installation.h"
#include "os/env.h"
#include "os/reg.h"
#include "os/testing.h"
#include "testing/fixture.h"
#include "testing/hive.h"
#include "testing/servers.h"
#include "uninstallrun.h"

namespace {
namespace fs = std::filesystem;
namespace qa = quillo::admin;

constexpr const char* kAdmin = "CN=Pat Admin/O=Test";
const char* const kTemplates[] = {"hvparam",  "hvcmd",    "console", "hvstats", "hvstatus", "hvazl",
                                  "brvWizrd", "hvpmstat", "hvmon",   "hvmail",  "analyzer"};
const char* const kDatabaseKeys[] = {"Hvparam", "Hvcmd",    "Console",  "Hvstats",  "Hvstatus", "Hvazl",
                                     "Hvazlbk", "Brvwizrd", "Hvpmstat", "Hvadvsrv", "Hvcorrpt", "Hvmscc",
                                     "Hvmbl",   "Hvnet",    "Hvreplca", "Hvserver", "Hvsmtp"};
// What setup leaves in the database directory that the answer no to the Management Agents question keeps:
// the agents, the parameters, commands and status, the Lookout's, the analyzer's and the mail database.
const char* const kManaged[] = {"hvparam.qsf",  "hvcmd.qsf",    "hvstatus.qsf", "hvazl.qsf",    "hvazlbk.qsf",
                                "hvadvsrv.qsf", "hvcorrpt.qsf", "hvmscc.qsf",   "hvmbl.qsf",    "hvnet.qsf",
                                "hvreplca.qsf", "hvserver.qsf", "hvsmtp.qsf",   "analyzer.qsf", "hvmail.qsf"};
// The rest of what setup made there, which goes with the suite whatever the answer.
const char* const kUnmanaged[] = {"console.qsf", "hvstats.qsf", "brvWizrd.qsf", "hvpmstat.qsf"};
const std::vector<std::string> kComponents = {"Monitor",
                                              "Paging Server",
                                              "Advanced Lookout Server",
                                              "Analyzer Server",
                                              "Performance Manager Server",
                                              "Brevant Console"};

enum class Place { Beside, Inside, Equal };

struct Case {
  const char* name;
  Place database;
  bool twoPartitions;  // partition 1 of two is removed; else the unpartitioned installation
  bool consoleOnly;    // only the console is checked; else everything of the installation
  bool keepAgents;     // the answer to "Do you want to delete all HV Monitor Management Agents?"
  bool keepRest;       // the answer to "There are still files in <database directory>..."
};

// One installation: its server's directories and the suite's around them.
struct Installation {
  std::string partition, server, serverDir, data, ini, database;
  std::set<std::string> platformFiles;  // every file of the server's directory before the suite came
};

// Every file below `dir`, as paths relative to it.
std::set<std::string> filesBelow(const std::string& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    if (it->is_regular_file()) out.insert(fs::relative(it->path(), dir).string());
  return out;
}

class Installations : public hvtest::ServersTest, public ::testing::WithParamInterface<Case> {
 protected:
  // The suite's databases and templates as HVCreateDB64 makes them, once for every case: each case copies
  // them where its layout puts them.
  static void SetUpTestSuite() {
    made_ = std::make_unique<os::testing::TempRoot>();
    const std::string root = made_->path();
    const std::string ini = hvtest::makeServer(root, "CN=Setup/O=Test");
    templates_ = root + "/servers/Setup/data";
    databases_ = root + "/made";
    const std::string work = root + "/work";
    fs::create_directories(databases_);
    fs::create_directories(work);
    for (const char* t : kTemplates)
      ASSERT_EQ(qa::CreateDatabase(templates_ + "/" + t + ".qtf", "", hvtest::designFile(t)), 0u) << t;
    {
      std::ofstream out(work + "/HV64.INI");
      out << "[CreateDatabases]\ngsvQuilloDataDirectory=" << templates_ << "\ngsvQuilloDirectory=" << root
          << "\ngsvServer=CN=Setup/O=Test\ngsvReplicaSourceDir=halvern\nSUPPORTDIR=" << root
          << "\ngsvAdmin=" << kAdmin
          << "\ngsvReplicaServer=CN=Setup/O=Test\ngsvHVDataDirectory=" << databases_
          << "\nOperationsCustomDBs=0\ngbIndividualDBs=1\n"
          << "[CreateMailFile]\nmailtemplate=hvmail.qtf\nmaildatabase=hvmail.qsf\n";
      for (const char* key : kDatabaseKeys) out << "[QSF" << key << "1]\nbCreateDB=1\nbAdminInACL=1\n";
    }
    ASSERT_EQ(hvtest::runProgramIn(root, work, "HVCreateDB64", {"0", "0", ini}), 0);
    ASSERT_EQ(hvtest::runProgramIn(
                  root, work, "HVCreateDB64",
                  {"1", "16", ini, "analyzer.qtf", databases_ + "/analyzer.qsf", "HV Analyzer", "0"}),
              0);
    for (const char* f : kManaged) ASSERT_TRUE(fs::exists(databases_ + "/" + f)) << f;
    for (const char* f : kUnmanaged) ASSERT_TRUE(fs::exists(databases_ + "/" + f)) << f;
  }
  static void TearDownTestSuite() { made_.reset(); }

  // A server of the machine root with the suite installed for it: the templates in its data directory, the
  // databases in the case's database directory, a user's files there, the setup record and the settings
  // the products read.
  Installation install(const std::string& partition, const std::string& name) {
    Installation in;
    in.partition = partition;
    in.server = "CN=" + name + "/O=Test";
    // The stand-in of the monitoring extension: it lists the server where the agent looks for it.
    const hvtest::Server& server = addServer(in.server, {{"EXTMGR_ADDINS", "hvprocmapext"}});
    in.ini = server.ini();
    in.data = server.dataDir();
    in.serverDir = fs::path(in.data).parent_path().string();
    // The platform's own files: its settings file, address book, log, mail box and key, and a mail file.
    EXPECT_EQ(qa::CreateDatabase(in.data + "/mail/pat.qsf", "Pat's Mail", ""), 0u);
    in.platformFiles = filesBelow(in.serverDir);
    EXPECT_TRUE(in.platformFiles.count("quillo.ini") && in.platformFiles.count("data/names.qsf"));
    switch (GetParam().database) {
      case Place::Beside:
        in.database = in.serverDir + "/halvern";
        break;
      case Place::Inside:
        in.database = in.data + "/halvern";
        break;
      case Place::Equal:
        in.database = in.data;
        break;
    }
    fs::create_directories(in.database);
    for (const auto& e : fs::directory_iterator(databases_))
      if (e.path().extension() == ".qsf")
        fs::copy_file(e.path(), in.database + "/" + e.path().filename().string());
    for (const char* t : kTemplates) fs::copy_file(templates_ + "/" + t + ".qtf", in.data + "/" + t + ".qtf");
    // The user's own: a database whose name begins as the suite's do, and a note.
    EXPECT_EQ(qa::CreateDatabase(in.database + "/hvmine.qsf", "Mine", ""), 0u);
    touchFile(in.database + "/notes.txt");

    const std::string program = rootPath() + "/opt/Tarnwell/Halvern";
    for (const char* f : {"Monitor/hvcrdet.exe", "Monitor/hvstart.exe", "Mcg/hvmcg.exe", "Logs/hvagent.log",
                          "Analyzer/azreadme.txt"})
      touchFile(program + "/" + f);
    EXPECT_TRUE(writeSetupRecord(partition, kComponents,
                                 {program, in.database, in.data, rootPath() + "/qprog", in.ini,
                                  rootPath() + "/desktop/Start Menu/Programs/Halvern", name + "/Test"}));
    const std::string key = std::string(kSuiteKey) + (partition.empty() ? "" : "\\Partition " + partition);
    EXPECT_TRUE(hvtest::importHive(
        "[" + key + "\\Brevant\\Quillo]\n\"Data Directory\"=\"" + in.data + "\"\n\"Quillo.ini Location\"=\"" +
        in.ini + "\"\n[" + key + "\\Brevant\\Logs]\n\"Logs Directory\"=\"" + program + "/Logs\"\n[" + key +
        "\\Monitor\\Mail]\n\"Mail Database\"=\"" + in.database + "/hvmail.qsf\"\n[" + key +
        "\\Monitor\\HVAgent]\n\"Monitor Database Directory\"=\"" + in.database +
        "\"\n\"MA Database List\"=\"hvserver.qsf\"\n"
        "\"Server Init Time (seconds)\"=dword:00000001\n[" +
        key + "\\Monitor\\Crash Detection]\n\"Corrective Action\"=\"OFF\"\n[" + key +
        "\\Monitor\\Availability Stats]\n\"Enabled\"=dword:00000000\n"));
    return in;
  }

  // HVUninstall with the case's answers, checking the rows that `pick` names in its first listing.
  std::string uninstall(const std::function<std::string(const std::string& listing)>& pick,
                        const Installation& in, int* code) {
    const Case& c = GetParam();
    writeAnswers(rootPath(),
                 "Halvern Uninstall Utility\tYes\n"
                 "Halvern Uninstall Question: Do you want to delete all HV Monitor Management Agents?\t" +
                     std::string(c.keepAgents ? "No" : "Yes") +
                     "\nHalvern Uninstall Question: There are still files in " + in.database + ".\t" +
                     (c.keepRest ? "No" : "Yes") + "\nHalvern Uninstall Question\tYes\n");
    // No server of this root runs while it removes: the servers of other tests on the machine are not
    // looked for, lest one taken for ours stop a removal.
    const std::vector<std::pair<std::string, std::string>> fast = {{"HALVERN_TIME_FACTOR", "1000"},
                                                                   {"HALVERN_RUNNING_IMAGES", ""}};
    const std::string listing = runUninstall(rootPath(), "cancel\n", nullptr, fast);
    return runUninstall(rootPath(), pick(listing) + "ok\n", code, fast);
  }

  // What must be there after the removal: the server's files, the user's files unless the user let them go,
  // and the managed databases unless the user let them go.
  void expectKept(const Installation& in, bool removedHere) {
    const Case& c = GetParam();
    for (const std::string& f : in.platformFiles) EXPECT_TRUE(fs::exists(in.serverDir + "/" + f)) << f;
    const bool userFilesStay = !removedHere || c.keepAgents || c.keepRest || c.database == Place::Equal;
    for (const char* f : {"hvmine.qsf", "notes.txt"})
      EXPECT_EQ(fs::exists(in.database + "/" + f), userFilesStay) << f;
    for (const char* f : kManaged)
      EXPECT_EQ(fs::exists(in.database + "/" + f), !removedHere || c.keepAgents || c.consoleOnly) << f;
    for (const char* f : kUnmanaged)
      EXPECT_EQ(fs::exists(in.database + "/" + f), !removedHere || c.consoleOnly) << f;
  }

  static std::unique_ptr<os::testing::TempRoot> made_;
  static std::string templates_, databases_;
};
std::unique_ptr<os::testing::TempRoot> Installations::made_;
std::string Installations::templates_, Installations::databases_;

bool keyExists(const std::string& key) {
  os::reg::Key k;
  return os::reg::Key::open(os::reg::Root::LocalMachine, key, os::reg::Read, k) == os::err::kOk;
}

TEST_P(Installations, KeepTheServersTheUsersAndTheKeptFilesAndWhatRemainsStarts) {
  const Case& c = GetParam();
  Installation first = install(c.twoPartitions ? "1" : "", "Alpha");
  Installation second;
  if (c.twoPartitions) {
    second = install("2", "Beta");
    ASSERT_TRUE(hvtest::writeHiveNumber(kSuiteKey, "Number of Partitions", 2));
  }
  int code = -1;
  const std::string out = uninstall(
      [&](const std::string& listing) {
        if (c.consoleOnly) return std::to_string(rowNumber(listing, "Brevant Console").value_or(0)) + "\n";
        if (c.twoPartitions) return std::to_string(rowNumber(listing, "Partition 1").value_or(0)) + "\n";
        return std::string("0\n");
      },
      first, &code);
  EXPECT_EQ(code, 0) << out;
  EXPECT_NE(out.find("All of the selected apps have been removed from your system."), std::string::npos)
      << out;
  expectKept(first, !c.consoleOnly);
  if (c.keepAgents && !c.consoleOnly) {
    EXPECT_NE(out.find("  kept: the HV Monitor Management Agents in " + first.database + "."),
              std::string::npos)
        << out;
  }

  if (c.twoPartitions) {
    // The other partition is as it was, and still installed.
    expectKept(second, false);
    EXPECT_TRUE(fs::exists(second.data + "/hvmon.qtf"));
    EXPECT_FALSE(keyExists(std::string(kSuiteKey) + "\\Partition 1"));
    EXPECT_EQ(hvtest::readHiveNumber(std::string(kSuiteKey) + "\\Partition 2\\Setup\\Setup", "Monitor"), 1u);
    EXPECT_TRUE(
        hvtest::readHiveText(std::string(kSuiteKey) + "\\Partition 2\\Brevant\\Quillo", "Server Name"));
    const std::string listing = runUninstall(rootPath(), "cancel\n");
    EXPECT_TRUE(rowNumber(listing, "Monitor 5.0")) << listing;
    EXPECT_FALSE(rowNumber(listing, "Partition 1")) << listing;
  } else if (!c.consoleOnly) {
    EXPECT_FALSE(keyExists(kSuiteKey));
  }
  if (!c.consoleOnly) return;

  // Only the console went: the settings the other products read are there, and the monitor agent starts on
  // the server with the databases setup made.
  const std::string quillo = std::string(kSuiteKey) + "\\Brevant\\Quillo";
  EXPECT_EQ(hvtest::readHiveText(quillo, "Server Name"), "Alpha/Test");
  EXPECT_EQ(hvtest::readHiveText(quillo, "Quillo.ini Location"), first.ini);
  EXPECT_TRUE(hvtest::readHiveText(std::string(kSuiteKey) + "\\Brevant\\Logs", "Logs Directory"));
  EXPECT_EQ(hvtest::readHiveNumber(std::string(kSuiteKey) + "\\Setup\\Setup", "Monitor"), 1u);
  hvtest::Server& server = *servers_.front();
  ASSERT_TRUE(server.start());
  runAs(server);
  QSTATUS st = 0;
  const std::string reply = server.console("load nhvagent", &st);
  EXPECT_EQ(reply.rfind("Task nhvagent loaded", 0), 0u) << reply << " " << st;
  EXPECT_TRUE(hvtest::waitFor(
      [] {
        for (const std::string& l : hvtest::serverLogTexts())
          if (l.find("Halvern Monitor : initialization completed.") != std::string::npos) return true;
        return false;
      },
      60000))
      << [] {
           std::string all;
           for (const std::string& l : hvtest::serverLogTexts()) all += l + "\n";
           return all;
         }();
}

const Case kCases[] = {
    {"BesideKeepingTheAgents", Place::Beside, false, false, true, true},
    {"InsideKeepingTheAgents", Place::Inside, false, false, true, true},
    {"EqualKeepingTheAgents", Place::Equal, false, false, true, true},
    {"EqualDeletingTheAgents", Place::Equal, false, false, false, false},
    {"BesideDeletingTheAgentsKeepingTheRest", Place::Beside, false, false, false, true},
    {"InsideDeletingEverything", Place::Inside, false, false, false, false},
    {"OnePartitionOfTwoEqualKeepingTheAgents", Place::Equal, true, false, true, true},
    {"OnePartitionOfTwoBesideDeletingTheAgents", Place::Beside, true, false, false, true},
    {"ConsoleOnly", Place::Inside, false, true, false, false},
};
INSTANTIATE_TEST_SUITE_P(Layouts, Installations, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });
}  // namespace
