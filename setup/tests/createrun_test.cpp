// The database creation program against two real servers, Alpha (where it runs) and Beta (the replica
// server holding the sources), shared by every case: the groupware rows with what they leave in HV64.INI and
// the log, and the creation run in both modes over the suite's seventeen databases, built from templates that
// qadmin makes from the suite's designs.
#include <gtest/gtest.h>
#include <quillo/nquillo.h>
#include <quillo/qadmin.h>
#include <quillo/qhandles.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "hvnsetup/hvnsetup.h"
#include "os/fs.h"
#include "os/ini.h"
#include "os/testing.h"
#include "os/text.h"
#include "testing/fixture.h"
#include "testing/quillo.h"
#include "testing/servers.h"

namespace {
namespace qa = quillo::admin;
namespace fs = std::filesystem;

constexpr const char* kAlpha = "CN=Alpha/O=Test";
constexpr const char* kBeta = "CN=Beta/O=Test";
constexpr const char* kAdmin = "CN=Pat Admin/O=Test";

struct Db {
  const char* design;
  const char* file;
  const char* key;
  const char* title;
};
// The seventeen databases and the design of their template.
const Db kDbs[] = {
    {"hvparam", "hvparam.qsf", "QSFHvparam", "HV Parameters"},
    {"hvcmd", "hvcmd.qsf", "QSFHvcmd", "Brevant Command Database"},
    {"console", "console.qsf", "QSFConsole", "HV Brevant Enterprise Console"},
    {"hvstats", "hvstats.qsf", "QSFHvstats", "HV Statistics"},
    {"hvstatus", "hvstatus.qsf", "QSFHvstatus", "Brevant Server Status Database"},
    {"hvazl", "hvazl.qsf", "QSFHvazl", "HV Advanced Lookout"},
    {"hvazl", "hvazlbk.qsf", "QSFHvazlbk", "HV Advanced Lookout Archive"},
    {"brvWizrd", "brvWizrd.qsf", "QSFBrvwizrd", "Brevant Enterprise Configuration Wizard"},
    {"hvpmstat", "hvpmstat.qsf", "QSFHvpmstat", "HV Statistic Definitions"},
    {"hvmon", "hvadvsrv.qsf", "QSFHvadvsrv", "Advanced Server MA"},
    {"hvmon", "hvcorrpt.qsf", "QSFHvcorrpt", "Database Corruption MA"},
    {"hvmon", "hvmscc.qsf", "QSFHvmscc", "Mail, C & S MA"},
    {"hvmon", "hvmbl.qsf", "QSFHvmbl", "Halvern Blackberry MA"},
    {"hvmon", "hvnet.qsf", "QSFHvnet", "Internet MA"},
    {"hvmon", "hvreplca.qsf", "QSFHvreplca", "Replication MA"},
    {"hvmon", "hvserver.qsf", "QSFHvserver", "Core Server MA"},
    {"hvmon", "hvsmtp.qsf", "QSFHvsmtp", "SMTPMTA MA"},
};
const char* const kTemplates[] = {"hvparam",  "hvcmd",    "console", "hvstats", "hvstatus", "hvazl",
                                  "brvWizrd", "hvpmstat", "hvmon",   "hvmail",  "analyzer"};

class CreateRun : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    setenv("QUILLO_NO_EXTENSIONS", "1", 1);
    root_ = std::make_unique<os::testing::TempRoot>();
    alphaIni_ = hvtest::makeServer(root_->path(), kAlpha, {{"ServerBuild", "165"}});
    const std::string betaIni = hvtest::makeServer(root_->path(), kBeta, {{"ServerBuild", "165"}});
    alpha_ = std::make_unique<hvtest::Server>(root_->path(), kAlpha, alphaIni_);
    beta_ = std::make_unique<hvtest::Server>(root_->path(), kBeta, betaIni);
    ASSERT_TRUE(alpha_->start());
    ASSERT_TRUE(beta_->start());
    char error[kSetupErrorTextSize] = "";
    ASSERT_EQ(InitQuilloIni(alphaIni_.c_str(), error), 0) << error;
    support_ = root_->path() + "/support";
    fs::create_directories(support_);
    // the templates as setup finds them: installed in Alpha's data directory, new ones in the support
    // directory, the sources on Beta; the old console template beside the new ones
    for (const char* t : kTemplates) {
      const std::string file = std::string(t) + ".qtf";
      ASSERT_EQ(qa::CreateDatabase(alpha_->dataDir() + "/" + file, "", hvtest::designFile(t)), 0) << t;
      ASSERT_EQ(qa::CreateDatabase(support_ + "/" + file, "", hvtest::designFile(t)), 0) << t;
      ASSERT_EQ(qa::CreateDatabase(beta_->dataDir() + "/" + file, "", hvtest::designFile(t)), 0) << t;
    }
    ASSERT_EQ(qa::CreateDatabase(support_ + "/oldB99tp.qtf", "", hvtest::designFile("console")), 0);
    ASSERT_EQ(qa::SetAcl(support_ + "/oldB99tp.qtf", "CN=Old Console User/O=Test", ACL_LEVEL_EDITOR, 0), 0);
    fs::create_directories(beta_->dataDir() + "/halvern");
    for (const char* design : {"hvparam", "hvcmd"})
      ASSERT_EQ(qa::CreateDatabase(beta_->dataDir() + "/halvern/" + design + ".qsf", "Beta Source",
                                   hvtest::designFile(design)),
                0);
  }
  static void TearDownTestSuite() {
    TermQuilloIni();
    beta_.reset();
    alpha_.reset();
    root_.reset();
  }
  void SetUp() override {
    ASSERT_TRUE(alpha_ && alpha_->running());
    ASSERT_TRUE(beta_ && beta_->running());
    const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    work_ = root_->path() + "/work-" + name;
    hvData_ = alpha_->dataDir() + "/hv-" + name;
    fs::create_directories(work_);
    fs::create_directories(hvData_);
  }

  // HV64.INI: the settings of CreateDatabases (a key given as "" is left out), then `more`.
  void writeIni(const std::map<std::string, std::string>& changes, const std::string& more = "") {
    std::map<std::string, std::string> s{{"gsvQuilloDataDirectory", alpha_->dataDir()},
                                         {"gsvQuilloDirectory", root_->path() + "/quillo"},
                                         {"gsvServer", kAlpha},
                                         {"gsvReplicaSourceDir", "halvern"},
                                         {"SUPPORTDIR", support_},
                                         {"gsvAdmin", kAdmin},
                                         {"gsvReplicaServer", kBeta},
                                         {"gsvHVDataDirectory", hvData_},
                                         {"OperationsCustomDBs", "0"},
                                         {"gbIndividualDBs", "1"}};
    for (const auto& [k, v] : changes) s[k] = v;
    std::ofstream out(work_ + "/HV64.INI");
    out << "[CreateDatabases]\n";
    for (const auto& [k, v] : s)
      if (v != "<absent>") out << k << "=" << v << "\n";
    out << more;
  }
  int run(const std::vector<std::string>& args) {
    return hvtest::runProgramIn(root_->path(), work_, "HVCreateDB64", args);
  }
  std::optional<std::string> ini(const std::string& section, const std::string& key) {
    return os::ini::getString(work_ + "/HV64.INI", section, key);
  }
  std::vector<std::string> log() {
    return os::text::lines(os::fs::readFile(work_ + "/HVCreateDB64.log").value_or(""));
  }
  // Index of the first log line holding `text`; -1 when none.
  long logLine(const std::string& text) {
    const auto l = log();
    const auto it = std::find_if(l.begin(), l.end(),
                                 [&](const std::string& s) { return s.find(text) != std::string::npos; });
    return it == l.end() ? -1 : it - l.begin();
  }
  static std::string info(const std::string& path, uint16_t field) {
    return hvtest::dbInfoField(path, field);
  }
  static std::map<std::string, uint16_t> acl(const std::string& path) { return hvtest::aclLevels(path); }
  static std::string replicaId(const std::string& path) {
    std::string out;
    hvtest::withDb(path, [&](QDBHANDLE db) {
      QDBID id{};
      TIMEDATE r{};
      EXPECT_EQ(qcDbIdRead(db, &id, &r), 0);
      out = std::to_string(r.hi) + "." + std::to_string(r.lo);
    });
    return out;
  }

  static std::unique_ptr<os::testing::TempRoot> root_;
  static std::unique_ptr<hvtest::Server> alpha_, beta_;
  static std::string alphaIni_, support_;
  std::string work_, hvData_;
};
std::unique_ptr<os::testing::TempRoot> CreateRun::root_;
std::unique_ptr<hvtest::Server> CreateRun::alpha_, CreateRun::beta_;
std::string CreateRun::alphaIni_, CreateRun::support_;

int status(int result) {
  return result & 0xFF;
}
}  // namespace

TEST_F(CreateRun, GroupwareRowsRecordTheirOutcome) {
  const std::string db = alpha_->dataDir() + "/rows.qsf";
  ASSERT_EQ(qa::CreateDatabase(db, "Rows", ""), 0);
  EXPECT_EQ(run({"1", "9", alphaIni_, db, kAdmin}), 0);
  EXPECT_EQ(ini("AddAdminToACL", "ErrorMsg"), "Success");
  EXPECT_GE(logLine("Successfully added " + std::string(kAdmin) + " to ACL for " + db), 0);
  EXPECT_EQ(acl(db)[kAdmin], 6);

  // a failed replica leaves its error and the source's mark; a later success removes neither
  EXPECT_NE(run({"1", "6", alphaIni_, "nowhere.qsf", "X", kBeta, hvData_ + "/nowhere.qsf"}), 0);
  const auto error = ini("CreateNewReplica", "ERROR");
  ASSERT_TRUE(error.has_value());
  EXPECT_NE(*error, "");
  EXPECT_EQ(ini("NOT_REPLICATED", "nowhere.qsf"), "0");
  EXPECT_EQ(run({"1", "6", alphaIni_, "halvern/hvparam.qsf", "Copy", kBeta, hvData_ + "/copy.qsf"}), 0);
  EXPECT_EQ(ini("CreateNewReplica", "ERROR"), error);
  EXPECT_EQ(ini("NOT_REPLICATED", "nowhere.qsf"), "0");
  EXPECT_GE(logLine("Successfully replicated halvern/hvparam.qsf from " + std::string(kBeta)), 0);

  // no library exports these: the lookup's code, after the session was opened and ended
  EXPECT_EQ(run({"1", "2", alphaIni_}), status(1522));
  EXPECT_EQ(run({"1", "12", alphaIni_, "a", "b"}), status(1522));
  EXPECT_EQ(run({"1", "30", alphaIni_}), 1);
  EXPECT_EQ(log().back(), "Wrong function 30 called");
  EXPECT_EQ(run({"1", "13", alphaIni_, "CN=Lee Ops/O=Test"}), 0);
  EXPECT_EQ(ini("AbbrevQuilloName", "NAME"), "Lee Ops/Test");
}

TEST_F(CreateRun, WithoutTheSuiteDataDirectoryNothingIsChanged) {
  writeIni({{"gsvHVDataDirectory", "<absent>"}, {"gsvAdmin", ""}}, "[QSFHvparam1]\nbCreateDB=1\n");
  EXPECT_EQ(run({"0", "0", alphaIni_}), status(-2));
  const auto l = log();
  EXPECT_NE(std::find(l.begin(), l.end(), "gsvHVDataDirectory not found in HV64.ini"), l.end());
  EXPECT_GE(logLine("Error 0 reading gsvAdmin"), 0);
  // the settings after it were still read
  EXPECT_NE(std::find(l.begin(), l.end(), "canMailTemplate not found in HV64.ini"), l.end());
  EXPECT_EQ(logLine("CreateDBFromTemplate"), -1);
}

TEST_F(CreateRun, InteractiveRunMakesEveryDatabaseWithItsAccessList) {
  std::string sections = "[CreateMailFile]\nmailtemplate=hvmail.qtf\nmaildatabase=hvmail.qsf\n";
  for (const Db& d : kDbs) sections += "[" + std::string(d.key) + "1]\nbCreateDB=1\nbAdminInACL=10\n";
  // a second pass over the command database upgrades what the first made; Yes counts as 0
  sections += "[QSFHvcmd2]\nbUpgrade=1\nbRepID=Yes\n";
  writeIni({}, sections);
  EXPECT_EQ(run({"0", "0", alphaIni_}), 0);

  for (const Db& d : kDbs) {
    const std::string p = hvData_ + "/" + d.file;
    ASSERT_TRUE(fs::exists(p)) << d.file;
    // the upgrade's design replacement gives the command database its template's icon and title
    EXPECT_EQ(info(p, 0), d.file == std::string("hvcmd.qsf") ? "Halvern Command Template" : d.title)
        << d.file;
    auto entries = acl(p);
    EXPECT_EQ(entries[kAdmin], 6) << d.file;
    EXPECT_EQ(entries["LocalDomainServers"], 6) << d.file;
    EXPECT_EQ(entries.count("OtherDomainServers"), 1u) << d.file;
    EXPECT_EQ(entries["OtherDomainServers"], 0) << d.file;
    EXPECT_EQ(entries.count(kAlpha), 0u) << d.file;
  }
  EXPECT_EQ(info(hvData_ + "/hvadvsrv.qsf", 3), "Halvern MA Template");
  EXPECT_EQ(info(hvData_ + "/hvcmd.qsf", 3), "Halvern Command Template");
  EXPECT_EQ(info(hvData_ + "/hvazlbk.qsf", 3), "Halvern Advanced Lookout Template");
  auto console = acl(hvData_ + "/console.qsf");
  EXPECT_EQ(console["-Default-"], 0);
  EXPECT_EQ(console["Anonymous"], 0);

  // the mail database, from its template, with the administrator
  EXPECT_EQ(info(hvData_ + "/hvmail.qsf", 0), "HV Temp Mail");
  EXPECT_EQ(acl(hvData_ + "/hvmail.qsf")[kAdmin], 6);

  // pass 1 before pass 2
  const long made = logLine("CreateDBFromTemplate " + hvData_ + "/hvcmd.qsf from hvcmd.qtf succeeded");
  const long upgraded = logLine("Successfully replaced design for " + hvData_ + "/hvcmd.qsf");
  EXPECT_GE(made, 0);
  EXPECT_GT(upgraded, made);
  EXPECT_EQ(logLine("Successfully replaced design for " + hvData_ + "/hvparam.qsf"), -1);
  EXPECT_EQ(logLine("Error"), -1) << log()[std::max(0L, logLine("Error"))];

  // what the setup engine does after the run: the API counter definitions and the analyzer database
  const std::string pmstat = hvData_ + "/hvpmstat.qsf";
  EXPECT_EQ(run({"1", "26", alphaIni_, pmstat}), 0);
  size_t counters = 0;
  hvtest::forEachDoc(pmstat, [&](QNOTEHANDLE note) {
    counters += hvtest::itemText(note, "Form") == "API Counter Definition";
  });
  EXPECT_EQ(counters, 18u);
  const std::string analyzer = hvData_ + "/analyzer.qsf";
  EXPECT_EQ(run({"1", "16", alphaIni_, "analyzer.qtf", analyzer, "HV Analyzer", "0"}), 0) << log().back();
  EXPECT_EQ(info(analyzer, 0), "HV Analyzer");
  EXPECT_EQ(info(analyzer, 3), "Halvern Analyzer Template");
}

TEST_F(CreateRun, ARunThatMadeNoneOfItsDatabasesFailsAndSaysWhy) {
  // A server of its own whose data directory holds none of the suite's templates.
  const std::string ini = hvtest::makeServer(root_->path(), "CN=Gamma/O=Test");
  std::string sections;
  for (const Db& d : kDbs) sections += "[" + std::string(d.key) + "1]\nbCreateDB=1\n";
  writeIni({{"gsvQuilloDataDirectory", root_->path() + "/servers/Gamma/data"}}, sections);
  EXPECT_EQ(run({"0", "0", ini}), status(259));
  for (const Db& d : kDbs) EXPECT_FALSE(fs::exists(hvData_ + "/" + d.file)) << d.file;
  ASSERT_FALSE(log().empty());
  EXPECT_EQ(log().back(),
            "No database was made of the 17 asked for; the last failure: CreateDBFromTemplate " + hvData_ +
                "/hvsmtp.qsf from hvmon.qtf: 259");
}

TEST_F(CreateRun, InteractiveRunWithoutSectionsTouchesNoDatabase) {
  writeIni({});
  const std::string before = replicaId(alpha_->dataDir() + "/hvparam.qtf");
  EXPECT_EQ(run({"0", "0", alphaIni_}), 0);
  EXPECT_EQ(replicaId(alpha_->dataDir() + "/hvparam.qtf"), before);
  for (const Db& d : kDbs) EXPECT_FALSE(fs::exists(hvData_ + "/" + d.file)) << d.file;
  EXPECT_EQ(logLine("CreateDBFromTemplate"), -1);
  EXPECT_EQ(logLine("replicated"), -1);
}

TEST_F(CreateRun, MaListsReRegisterOrReplicate) {
  // existing databases get a new replica id and the administrator; the list ends at the first gap
  for (const char* f : {"ma1.qsf", "ma2.qsf", "ma4.qsf"})
    ASSERT_EQ(qa::CreateDatabase(hvData_ + "/" + f, "MA", hvtest::designFile("hvmon")), 0);
  const std::string ma4 = hvData_ + "/ma4.qsf";
  writeIni({}, "[MA Database List]\n1=" + hvData_ +
                   "/ma1.qsf\ndatabase1=ma1.qsf\ncomponent1=One\n2=" + hvData_ +
                   "/ma2.qsf\ndatabase2=ma2.qsf\ncomponent2=Two\n4=" + ma4 + "\ndatabase4=x\ncomponent4=y\n");
  const std::string before1 = replicaId(hvData_ + "/ma1.qsf"), before4 = replicaId(ma4);
  EXPECT_EQ(run({"0", "0", alphaIni_}), 0);
  EXPECT_NE(replicaId(hvData_ + "/ma1.qsf"), before1);
  EXPECT_EQ(acl(hvData_ + "/ma2.qsf")[kAdmin], 6);
  EXPECT_EQ(replicaId(ma4), before4);
  EXPECT_EQ(acl(ma4).count(kAdmin), 0u);

  // custom lists: the entries are replicated from the replica server under their own file names
  writeIni({{"OperationsCustomDBs", "1"}},
           "[MA Database List]\n1=halvern/hvparam.qsf\ndatabase1=custom.qsf\ncomponent1=Custom MA\n"
           "[listCustomWizard]\n1=halvern/hvcmd.qsf\ndatabase1=wizard.qsf\ncomponent1=W\n"
           "gsvReplicaSourceDir=halvern\n");
  EXPECT_EQ(run({"0", "0", alphaIni_}), 0);
  EXPECT_EQ(info(hvData_ + "/custom.qsf", 0), "Custom MA");
  EXPECT_FALSE(fs::exists(hvData_ + "/wizard.qsf"));  // only in silent mode
}

TEST_F(CreateRun, SilentRunReplicatesFromTheReplicaServerWithBackups) {
  // an existing database goes to its backup name; an existing template does too unless gbIndividualDBs is 1
  ASSERT_EQ(qa::CreateDatabase(hvData_ + "/hvparam.qsf", "Old", hvtest::designFile("hvparam")), 0);
  const std::string tmpl = alpha_->dataDir() + "/hvstatus.qtf";
  writeIni({{"gbIndividualDBs", "0"}});
  EXPECT_EQ(run({"1", "29", alphaIni_}), 0);
  EXPECT_TRUE(fs::exists(hvData_ + "/hvparam.qsf.bak"));
  EXPECT_EQ(info(hvData_ + "/hvparam.qsf", 0), "HV Parameters");
  EXPECT_EQ(replicaId(hvData_ + "/hvparam.qsf"), replicaId(beta_->dataDir() + "/halvern/hvparam.qsf"));
  EXPECT_EQ(info(hvData_ + "/hvcmd.qsf", 0), "Brevant Command Database");
  EXPECT_TRUE(fs::exists(tmpl + ".bak"));
  EXPECT_EQ(replicaId(tmpl), replicaId(beta_->dataDir() + "/hvstatus.qtf"));
  EXPECT_GE(logLine("Successfully backed up " + hvData_ + "/hvparam.qsf to " + hvData_ + "/hvparam.qsf.bak"),
            0);
  // a database the replica server does not hold is recorded and the run goes on
  EXPECT_EQ(ini("NOT_REPLICATED", "halvern/hvstats.qsf"), "0");

  fs::remove(tmpl + ".bak");
  writeIni({});
  EXPECT_EQ(run({"1", "29", alphaIni_}), 0);
  EXPECT_FALSE(fs::exists(tmpl + ".bak"));
}

TEST_F(CreateRun, SilentRunStopsWhenTheReplicaServerIsUnknown) {
  writeIni({{"gsvReplicaServer", "CN=Nowhere/O=Test"}});
  EXPECT_EQ(run({"1", "29", alphaIni_}), status(2051));
  for (const Db& d : kDbs) EXPECT_FALSE(fs::exists(hvData_ + "/" + d.file)) << d.file;
  // the first template's replica was the last step
  EXPECT_EQ(ini("NOT_REPLICATED", "hvparam.qtf"), "0");
  EXPECT_EQ(ini("NOT_REPLICATED", "hvcmd.qtf"), std::nullopt);
}
