// The setup function library against two real servers, Alpha (this process works as Alpha, through the
// library's own session) and Beta, shared by every case: databases from the suite's templates, replicas from
// Beta, design refresh and template replacement, access lists, setup documents, names, servers and versions.
#include <gtest/gtest.h>
#include <quillo/nquillo.h>
#include <quillo/ocppq801.h>
#include <quillo/qadmin.h>
#include <quillo/qhandles.h>
#include <quillo/qnames.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "hvnsetup/hvnsetup.h"
#include "os/dl.h"
#include "os/reg.h"
#include "os/testing.h"
#include "testing/fixture.h"
#include "testing/quillo.h"
#include "testing/servers.h"

namespace {

namespace qa = quillo::admin;
namespace fs = std::filesystem;

// Both names are in canonical form. Most library results in this suite come back abbreviated
// ("Alpha/Test"), so these constants fit where a server is passed in or an address book item is
// compared, not where a returned name is checked.
constexpr const char* kAlpha = "CN=Alpha/O=Test";
constexpr const char* kBeta = "CN=Beta/O=Test";

// Fixture whose servers, root directory and library session are static and live for the whole
// suite. Databases made by one case stay on disk for the later ones, so a new case needs file
// names of its own, and a case that changes the session, the address book or a server setting has
// to put it back.
class Setup : public ::testing::Test {
 public:
  static std::string data() { return alpha_->dataDir(); }

 protected:
  // The order matters: the settings files need the root directory, the servers need their settings
  // files, and InitQuilloIni is given Alpha's file so that this process works inside Alpha's data
  // directory. That is why later cases can pass bare names such as "source.qsf" for local
  // databases.
  static void SetUpTestSuite() {
    // Set before the servers start and the session opens, so that it is already in the environment
    // for both.
    setenv("QUILLO_NO_EXTENSIONS", "1", 1);
    root_ = std::make_unique<os::testing::TempRoot>();
    // Build 165 is the number that GetQuilloVersion later has to turn into version code 50.
    const std::string alphaIni = hvtest::makeServer(root_->path(), kAlpha, {{"ServerBuild", "165"}});
    const std::string betaIni = hvtest::makeServer(root_->path(), kBeta, {{"ServerBuild", "165"}});
    alpha_ = std::make_unique<hvtest::Server>(root_->path(), kAlpha, alphaIni);
    beta_ = std::make_unique<hvtest::Server>(root_->path(), kBeta, betaIni);
    ASSERT_TRUE(alpha_->start());
    ASSERT_TRUE(beta_->start());
    char error[kSetupErrorTextSize] = "";
    ASSERT_EQ(InitQuilloIni(alphaIni.c_str(), error), 0) << error;
    // the templates of the suite, as setup finds them beside the databases
    for (const char* design : {"hvstats", "hvparam", "hvmon"})
      ASSERT_EQ(qa::CreateDatabase(data() + "/" + design + ".qtf", "", hvtest::designFile(design)), 0);
  }
  // Reverse of the setup order: the session ends while Alpha still exists, and the root directory
  // goes last because both servers keep their data below it.
  static void TearDownTestSuite() {
    TermQuilloIni();
    beta_.reset();
    alpha_.reset();
    root_.reset();
  }
  // Repeated before each case so that a server which stopped during an earlier one is reported
  // here, and the case body is skipped, rather than showing up as unrelated statuses. The pointer
  // is tested first because running() would otherwise be called through null.
  void SetUp() override {
    ASSERT_TRUE(alpha_ && alpha_->running());
    ASSERT_TRUE(beta_ && beta_->running());
  }

  // A plain file path into Beta's directory. Cases use it to prepare and inspect the source
  // directly, while the library under test is given the server name instead.
  static std::string betaData() { return beta_->dataDir(); }

  // A database of Beta's data directory built from a design, with `documents` more documents.
  static void betaDatabase(const std::string& file, const std::string& design, int documents = 0) {
    // A fatal check in this helper leaves the helper, not the case that called it; the case goes
    // on and fails at its own first use of the database.
    ASSERT_EQ(qa::CreateDatabase(betaData() + "/" + file, "Beta Source", hvtest::designFile(design)), 0);
    for (int i = 0; i < documents; ++i)
      ASSERT_EQ(qa::WriteDocument(betaData() + "/" + file, "Memo", {{"Subject", qa::ItemValue::text("d")}}),
                0);
    // An entry with a name and level that the replica cases look for, to show that the access list
    // came across.
    ASSERT_EQ(qa::SetAcl(betaData() + "/" + file, "CN=Pat Admin/O=Test", ACL_LEVEL_EDITOR, 0), 0);
  }

  static std::string info(const std::string& path, uint16_t field) {
    return hvtest::dbInfoField(path, field);
  }
  // The structure starts zeroed, so if the settings cannot be read the failure is recorded and the
  // caller compares zeros instead of leftover memory.
  static QREPLINFO replication(const std::string& path) {
    QREPLINFO r{};
    hvtest::withDb(path, [&](QDBHANDLE db) { EXPECT_EQ(qcDbReplSettingsGet(db, &r), 0); });
    return r;
  }
  static std::map<std::string, uint16_t> acl(const std::string& path) { return hvtest::aclLevels(path); }
  // With an empty form all documents visited are counted and the Form item is not read; otherwise
  // a document adds 1 when its form matches exactly and 0 when it does not.
  static size_t documents(const std::string& path, const std::string& form = "") {
    size_t n = 0;
    hvtest::forEachDoc(
        path, [&](QNOTEHANDLE note) { n += form.empty() || hvtest::itemText(note, "Form") == form; });
    return n;
  }
  // Gives the note id of a special design note: 0x2 is the About page, 0x10 the icon and 0x100 the
  // Using page. A failing lookup is recorded as a test failure. Comparing the id before and after
  // a call shows whether the note was replaced.
  static QNOTEID specialNote(const std::string& path, uint16_t kind) {
    QNOTEID id = 0;
    hvtest::withDb(path, [&](QDBHANDLE db) { EXPECT_EQ(qcDbSpecialNoteId(db, kind | 0x8000, &id), 0); });
    return id;
  }
  // Returns what f wrote to standard output, which then does not appear in the test log. The
  // framework allows one capture at a time, so calls must not be nested; checks inside f still
  // count for the running case.
  static std::string captured(const std::function<void()>& f) {
    ::testing::internal::CaptureStdout();
    f();
    return ::testing::internal::GetCapturedStdout();
  }

  static std::unique_ptr<os::testing::TempRoot> root_;
  static std::unique_ptr<hvtest::Server> alpha_, beta_;
};
std::unique_ptr<os::testing::TempRoot> Setup::root_;
std::unique_ptr<hvtest::Server> Setup::alpha_, Setup::beta_;

// Replica ids and cutoffs are both times held in two halves, and two of them are equal when both
// halves match.
bool sameTime(const TIMEDATE& a, const TIMEDATE& b) {
  return a.lo == b.lo && a.hi == b.hi;
}

// ---- session and log ----

TEST_F(Setup, TheLibraryLoadsByNameWithItsExportsAndTheRuntimeItRelaysTo) {
  os::dl::Library lib;
  ASSERT_EQ(os::dl::Library::load("hvnsetup.dll", lib), 0u) << lib.loadError();
  // Non-fatal checks, so that one run lists all the missing exports together.
  for (const char* name :
       {"InitQuilloIni", "TermQuilloIni", "CreateNewReplica", "CreateDBFromTemplate", "AddAdminToACLEx",
        "ModifyTriggers", "GetServerName", "ConvertAnalyzerDb", "GetAppPID", "HVProcCleanup"})
    EXPECT_NE(lib.symbol(name), nullptr) << name;
  // The cast has to repeat the exported signature by hand, because the compiler cannot check a
  // symbol looked up by name. No InitQuilloIni goes through the loaded library: the call works on
  // the session the fixture has already started.
  auto getServerName = reinterpret_cast<int (*)(const char*, char*)>(lib.symbol("GetServerName"));
  char out[256] = "";
  ASSERT_EQ(getServerName("", out), 0);
  EXPECT_STREQ(out, "Alpha/Test");
}

TEST_F(Setup, ARejectedSettingsFileGivesThePlatformsStatusAndTheSessionStartsAgain) {
  // Ends the session shared by the whole suite, so this case must start it again before it
  // returns.
  TermQuilloIni();
  TermQuilloIni();  // twice does not fail
  char error[kSetupErrorTextSize] = "";
  const int st = InitQuilloIni((root_->path() + "/no-such.ini").c_str(), error);
  EXPECT_EQ(st, QERR_NOEXIST);
  // The message is a fixed text with the returned status in decimal behind it, so the expected
  // string is built from st.
  EXPECT_EQ(std::string(error), "Could not initialize quillo: " + std::to_string(st));
  // without a session the object interface's functions give its status, never an exception
  EXPECT_NE(AddServerEventDescDocs("hvstats.qtf"), 0);
  EXPECT_NE(ChangeInheritsFromTemplateName("stats-b.qsf", "hvstats.qtf", error), 0);
  // Brings the shared session back with Alpha's own settings file. The checks before this point
  // are non-fatal, so a failure in one of them still reaches this line and the following cases
  // keep a working session.
  ASSERT_EQ(InitQuilloIni(alpha_->ini().c_str(), error), 0);
  char out[256] = "";
  EXPECT_EQ(GetServerName("", out), 0);
}

TEST_F(Setup, LogLinesAreWrittenUpToLevelThreeAndTheLowFourBitsCount) {
  struct Case {
    int level;
    bool written;
  };
  // The level is reduced to its low four bits and then compared with 3. Level 16 becomes 0 and is
  // written, while 15 stays 15 and is dropped; 3 and 4 are the two sides of the limit.
  for (const Case c : {Case{0, true}, Case{3, true}, Case{4, false}, Case{15, false}, Case{16, true}}) {
    const std::string out = captured([&] { EXPECT_TRUE(hvnsetup::log::LogMessage(c.level, "line %d", 7)); });
    EXPECT_EQ(out, c.written ? "line 7\n" : "") << "level " << c.level;
  }
  // Level 1 would be written on its own, so it is the status of 0 in the second argument that
  // keeps this line out.
  EXPECT_EQ(captured([] { hvnsetup::log::LogMessage(1, 0u, "none"); }), "");
  // The form without a level writes its line, and like the others it adds the line end itself.
  EXPECT_EQ(captured([] { hvnsetup::log::LogMessage("plain %s", "x"); }), "plain x\n");
}

// ---- databases, replicas and designs ----

TEST_F(Setup, AReplicaFromBetaCarriesReplicaIdTitleAccessListAndDocumentsWhenAsked) {
  betaDatabase("source.qsf", "hvstats", 3);
  char error[kSetupErrorTextSize] = "";
  // The last argument decides about documents: 1 copies them, 0 brings the design, the settings
  // and the access list alone. On success the error buffer is not left empty but holds "NO ERROR".
  ASSERT_EQ(CreateNewReplica("source.qsf", "Local Stats", kBeta, "withdocs.qsf", error, 1), 0) << error;
  EXPECT_STREQ(error, "NO ERROR");
  ASSERT_EQ(CreateNewReplica("source.qsf", "Design Only", kBeta, "designonly.qsf", error, 0), 0) << error;

  // The source is read through its file path, so the expected id does not come from the function
  // being tested.
  const QREPLINFO source = replication(betaData() + "/source.qsf");
  EXPECT_TRUE(sameTime(replication("withdocs.qsf").replicaId, source.replicaId));
  EXPECT_TRUE(sameTime(replication("designonly.qsf").replicaId, source.replicaId));
  EXPECT_EQ(info("withdocs.qsf", QDBINFO_TITLE), "Local Stats");
  EXPECT_EQ(info("designonly.qsf", QDBINFO_TITLE), "Design Only");
  EXPECT_EQ(acl("withdocs.qsf").at("CN=Pat Admin/O=Test"), ACL_LEVEL_EDITOR);
  EXPECT_EQ(acl("designonly.qsf").at("CN=Pat Admin/O=Test"), ACL_LEVEL_EDITOR);
  // Compared with the source rather than with 3, since the count takes in whatever documents the
  // design file itself brings; the next line makes sure the three memos are among them.
  EXPECT_EQ(documents("withdocs.qsf"), documents(betaData() + "/source.qsf"));
  EXPECT_GE(documents("withdocs.qsf"), 3u);
  EXPECT_EQ(documents("designonly.qsf"), 0u);
  EXPECT_NE(specialNote("designonly.qsf", 0x2), 0u);  // the design travelled
}

TEST_F(Setup, AReplicaOfASourceWithNothingToCopyStillGetsItsSettingsAndAMissingSourceIsNamed) {
  // Created directly instead of from a design file, so there is no design to copy and the title,
  // access list and replica id have to be carried over without it.
  ASSERT_EQ(QSFDbCreate((betaData() + "/bare.qsf").c_str(), 0xFF01, 0), 0);
  ASSERT_EQ(qa::SetAcl(betaData() + "/bare.qsf", "CN=Lee Ops/O=Test", ACL_LEVEL_READER, 0), 0);
  char error[kSetupErrorTextSize] = "";
  ASSERT_EQ(CreateNewReplica("bare.qsf", "Bare", kBeta, "bare-replica.qsf", error, 0), 0) << error;
  EXPECT_EQ(info("bare-replica.qsf", QDBINFO_TITLE), "Bare");
  EXPECT_EQ(acl("bare-replica.qsf").at("CN=Lee Ops/O=Test"), ACL_LEVEL_READER);
  EXPECT_TRUE(
      sameTime(replication("bare-replica.qsf").replicaId, replication(betaData() + "/bare.qsf").replicaId));

  // The error text ends with the full network path, server and file joined by "!!", so a remote
  // source can be told from a local file of the same name.
  const uint16_t st = CreateNewReplica("nowhere.qsf", "X", kBeta, "nowhere-replica.qsf", error, 1);
  EXPECT_EQ(st, QERR_NOEXIST);
  const std::string text = error;
  EXPECT_NE(text.find(" - CN=Beta/O=Test!!nowhere.qsf"), std::string::npos) << text;
  // A failed creation must not leave an empty replica behind. The full path is needed because the
  // file system functions do not know the session's data directory.
  EXPECT_FALSE(fs::exists(data() + "/nowhere-replica.qsf"));
}

TEST_F(Setup, ACopyHoldsEveryNoteAndTheAccessListAndNeverReplacesAFile) {
  // An empty server name stands for the local session, here and in the other calls of the suite
  // that pass "" first.
  ASSERT_EQ(CreateDBFromTemplate("", "hvstats.qtf", "original.qsf", "Original", 0), 0);
  ASSERT_EQ(qa::WriteDocument(data() + "/original.qsf", "Memo", {{"Subject", qa::ItemValue::text("kept")}}),
            0);
  ASSERT_EQ(qa::SetAcl(data() + "/original.qsf", "CN=Lee Ops/O=Test", ACL_LEVEL_AUTHOR, 0), 0);
  char error[kSetupErrorTextSize] = "";
  ASSERT_EQ(CreateDBCopy("", "original.qsf", "copy.qsf", error), 0) << error;
  EXPECT_EQ(documents("copy.qsf"), documents("original.qsf"));
  EXPECT_EQ(acl("copy.qsf"), acl("original.qsf"));
  EXPECT_NE(specialNote("copy.qsf", 0x100), 0u);

  // An existing target is refused and the error names the target; with a missing source, below,
  // the error names the source and no target file appears.
  EXPECT_EQ(CreateDBCopy("", "original.qsf", "copy.qsf", error), QERR_EXISTS);
  EXPECT_NE(std::string(error).find(" - copy.qsf"), std::string::npos) << error;
  EXPECT_EQ(CreateDBCopy("", "no-original.qsf", "copy2.qsf", error), QERR_NOEXIST);
  EXPECT_NE(std::string(error).find(" - no-original.qsf"), std::string::npos) << error;
  EXPECT_FALSE(fs::exists(data() + "/copy2.qsf"));
}

TEST_F(Setup, TwoNewReplicaIdsDifferAndEachCallTakesASecond) {
  ASSERT_EQ(qa::CreateDatabase(data() + "/ids.qsf", "Ids", ""), 0);
  // Three ids are compared, the original and one after each call, so a call that returned 0
  // without changing anything would be noticed.
  const TIMEDATE before = replication("ids.qsf").replicaId;
  char error[kSetupErrorTextSize] = "";
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(CreateNewReplicaID("", "ids.qsf", error), 0) << error;
  // Only a lower bound is checked, so a slow machine cannot fail the case, and the steady clock
  // keeps a change of the system time out of the measurement.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
  const TIMEDATE first = replication("ids.qsf").replicaId;
  ASSERT_EQ(CreateNewReplicaID("", "ids.qsf", error), 0) << error;
  const TIMEDATE second = replication("ids.qsf").replicaId;
  EXPECT_FALSE(sameTime(before, first));
  EXPECT_FALSE(sameTime(first, second));

  EXPECT_EQ(CreateNewReplicaID("", "missing-ids.qsf", error), QERR_NOEXIST);
  EXPECT_NE(std::string(error).find(" - missing-ids.qsf"), std::string::npos) << error;
}

TEST_F(Setup, ADatabaseFromATemplateInheritsItsNameTitleAccessListAndReplicationFlag) {
  // The last argument controls bit 0x400 of the replication flags: 1 sets it in stats-a.qsf, 0
  // leaves it clear in stats-b.qsf.
  ASSERT_EQ(CreateDBFromTemplate("", "hvstats.qtf", "stats-a.qsf", "HV Statistics", 1), 0);
  ASSERT_EQ(CreateDBFromTemplate("", "hvstats.qtf", "stats-b.qsf", "Other", 0), 0);
  EXPECT_EQ(info("stats-a.qsf", QDBINFO_TITLE), "HV Statistics");
  EXPECT_EQ(info("stats-a.qsf", QDBINFO_INHERIT), "Halvern Statistics Template");
  // The new database inherits from the template but is not one itself: the template's own name
  // moves to the inherit field and the template field stays empty.
  EXPECT_EQ(info("stats-a.qsf", QDBINFO_TEMPLATE), "");
  EXPECT_EQ(replication("stats-a.qsf").flags & 0x400, 0x400);
  EXPECT_EQ(replication("stats-b.qsf").flags & 0x400, 0);
  // the template's access list, its "[name]" entries as "name"
  std::map<std::string, uint16_t> expected;
  // An entry "[Ops]" has five characters, so substr(1, 3) gives "Ops". The length test leaves a
  // bare "[]" unchanged, which would otherwise turn into an empty name.
  for (const auto& [name, level] : acl("hvstats.qtf"))
    expected[name.size() > 2 && name.front() == '[' ? name.substr(1, name.size() - 2) : name] = level;
  EXPECT_EQ(acl("stats-a.qsf"), expected);
  EXPECT_EQ(documents("stats-a.qsf"), documents("hvstats.qtf"));
  // the icon carries the whole information buffer
  hvtest::withDb("stats-a.qsf", [](QDBHANDLE db) {
    quillo::NoteHandle icon;
    // Opens the icon by its class instead of a stored id; the low half, 0x10, is the same kind
    // that specialNote takes for the icon.
    ASSERT_EQ(QSFNoteOpen(db, 0xFFFF0010u, 0, icon.put()), 0);
    char buffer[QDBINFO_SIZE] = "";
    QSFDbInfoGet(db, buffer);
    // The whole buffer is compared, not the title field alone, so an icon that held the title
    // without the inherited template name would fail.
    EXPECT_EQ(hvtest::itemText(icon.get(), "$TITLE"), buffer);
  });
  // a second creation at the same path replaces the file
  ASSERT_EQ(CreateDBFromTemplate("", "hvstats.qtf", "stats-a.qsf", "Again", 0), 0);
  EXPECT_EQ(info("stats-a.qsf", QDBINFO_TITLE), "Again");
  EXPECT_EQ(CreateDBFromTemplate("", "no-template.qtf", "stats-c.qsf", "X", 0), QERR_NOEXIST);
}

TEST_F(Setup, TheTemplateNameIsChangedClearedAndANonTemplateIsRefused) {
  ASSERT_EQ(CreateDBFromTemplate("", "hvstats.qtf", "inherit.qsf", "Inherit", 0), 0);
  char error[kSetupErrorTextSize] = "";
  // The second argument is a file, but what gets stored is the template name found inside it.
  ASSERT_EQ(ChangeInheritsFromTemplateName("inherit.qsf", "hvparam.qtf", error), 0) << error;
  EXPECT_EQ(info("inherit.qsf", QDBINFO_INHERIT), "Halvern Parameters Template");

  ASSERT_EQ(CreateDBFromTemplate("", "hvstats.qtf", "plain.qsf", "Plain", 0), 0);
  // plain.qsf inherits from a template without carrying a template name of its own, which is what
  // makes it a non-template. The refusal gives -1, and the inherit name set before must survive
  // it.
  EXPECT_EQ(ChangeInheritsFromTemplateName("inherit.qsf", "plain.qsf", error), -1);
  EXPECT_STREQ(error, "The given template, plain.qsf, is not a template.");
  EXPECT_EQ(info("inherit.qsf", QDBINFO_INHERIT), "Halvern Parameters Template");

  EXPECT_NE(ChangeInheritsFromTemplateName("missing.qsf", "hvparam.qtf", error), 0);
  // Searching backwards from position 0 is a prefix test: the opening text is fixed, while the
  // platform's wording after "Quillo Error: " is left free.
  EXPECT_EQ(std::string(error).rfind("Unable to open database, missing.qsf.\nQuillo Error: ", 0), 0u)
      << error;
  EXPECT_NE(ChangeInheritsFromTemplateName("inherit.qsf", "missing.qtf", error), 0);
  EXPECT_EQ(std::string(error).rfind("Unable to open template, missing.qtf.\nQuillo Error: ", 0), 0u)
      << error;

  ASSERT_EQ(ClearDBDesignTemplate("", "inherit.qsf", error), 0) << error;
  EXPECT_EQ(info("inherit.qsf", QDBINFO_INHERIT), "");
  EXPECT_EQ(ClearDBDesignTemplate("", "missing.qsf", error), QERR_NOEXIST);
  EXPECT_NE(std::string(error).find(" - missing.qsf"), std::string::npos) << error;
}

TEST_F(Setup, TheOptionBitsOfADesignRefreshDecideWhatIsCopied) {
  ASSERT_EQ(CreateDBFromTemplate("", "hvstats.qtf", "refresh.qsf", "Kept Title", 0), 0);
  // A copied note gets a new id in the target, so these three ids, taken before any refresh, serve
  // as evidence of what was replaced and what was left alone.
  const QNOTEID icon = specialNote("refresh.qsf", 0x10), about = specialNote("refresh.qsf", 0x2),
                using_ = specialNote("refresh.qsf", 0x100);
  // About and Using only: the icon and the title stay
  EXPECT_EQ(UpdateAboutAndUsingPages("hvstats.qtf", "refresh.qsf"), 0);
  EXPECT_EQ(specialNote("refresh.qsf", 0x10), icon);
  EXPECT_NE(specialNote("refresh.qsf", 0x2), about);
  EXPECT_NE(specialNote("refresh.qsf", 0x100), using_);
  EXPECT_EQ(info("refresh.qsf", QDBINFO_TITLE), "Kept Title");
  // the icon with a new title
  EXPECT_EQ(RefreshDatabaseDesign("refresh.qsf", "hvstats.qtf", kRefreshIcon, "New Title"), 0);
  EXPECT_NE(specialNote("refresh.qsf", 0x10), icon);
  EXPECT_EQ(info("refresh.qsf", QDBINFO_TITLE), "New Title");
  // the cutoff of the replication settings cleared
  hvtest::withDb("refresh.qsf", [](QDBHANDLE db) {
    // The settings are read, changed in one field and written back, so the replica id and flags
    // keep their values. The cutoff is set to the present time because clearing an already empty
    // one would prove nothing.
    QREPLINFO r{};
    ASSERT_EQ(qcDbReplSettingsGet(db, &r), 0);
    qcTimeNow(&r.cutoff);
    ASSERT_EQ(qcDbReplSettingsSet(db, &r), 0);
  });
  EXPECT_EQ(RefreshDatabaseDesign("refresh.qsf", "hvstats.qtf", kRefreshClearCutoff, nullptr), 0);
  TIMEDATE none{};
  // The cleared value is built by the platform's own function instead of assuming that it is all
  // zeros.
  qcTimeSetSpecial(&none, 0);
  EXPECT_TRUE(sameTime(replication("refresh.qsf").cutoff, none));

  // a missing database: copied with bit 0, the open's status without it, the copy's error when it fails
  EXPECT_EQ(RefreshDatabaseDesign("copied.qsf", "hvstats.qtf", kRefreshCopyWhenMissing, nullptr), 0);
  // The copy still carries the template name, unlike a database made by CreateDBFromTemplate,
  // where that field is empty: here the template file itself was copied.
  EXPECT_EQ(info("copied.qsf", QDBINFO_TEMPLATE), "Halvern Statistics Template");
  std::string out;
  const std::string log = captured(
      [&] { EXPECT_EQ(RefreshDatabaseDesign("absent.qsf", "hvstats.qtf", 0, nullptr), QERR_NOEXIST); });
  // The status alone would not say which of the two files was missing, so the log line has to name
  // the step, the opening of the destination.
  EXPECT_NE(log.find("(259) - DbOpen - Destination Template\n"), std::string::npos) << log;
  // Copying is allowed here, but the source is missing too. The call must fail and leave no partly
  // made file.
  EXPECT_NE(RefreshDatabaseDesign("absent.qsf", "no-template.qtf", kRefreshCopyWhenMissing, nullptr), 0);
  EXPECT_FALSE(fs::exists(data() + "/absent.qsf"));
}

TEST_F(Setup, AReplacedTemplateKeepsItsReplicaIdAndAccessListAndAFailedCopyKeepsTheOldFile) {
  // The old and the new template come from different designs, so the template name shows which of
  // them is in place after each call.
  ASSERT_EQ(qa::CreateDatabase(data() + "/old.qtf", "", hvtest::designFile("hvparam")), 0);
  ASSERT_EQ(qa::SetAcl(data() + "/old.qtf", "CN=Keep Me/O=Test", ACL_LEVEL_DESIGNER, 0), 0);
  ASSERT_EQ(qa::CreateDatabase(data() + "/new.qtf", "", hvtest::designFile("hvmon")), 0);
  // Has to be read before the replacement, since afterwards the old file no longer exists to
  // compare with.
  const TIMEDATE oldId = replication("old.qtf").replicaId;

  EXPECT_EQ(ReplaceDesignTemplate("old.qtf", "new.qtf", 0), 0);
  EXPECT_EQ(info("old.qtf", QDBINFO_TEMPLATE), "Halvern MA Template");
  EXPECT_TRUE(sameTime(replication("old.qtf").replicaId, oldId));
  EXPECT_EQ(acl("old.qtf").at("CN=Keep Me/O=Test"), ACL_LEVEL_DESIGNER);
  // hvtempzz.qtf is the working file of the replacement, and it must be gone after success and
  // after failure alike.
  EXPECT_FALSE(fs::exists(data() + "/hvtempzz.qtf"));

  // The new template is missing, so the result is 0xFFFF and old.qtf must still hold the design
  // that the first replacement gave it.
  const std::string log =
      captured([] { EXPECT_EQ(ReplaceDesignTemplate("old.qtf", "gone.qtf", 0), 0xFFFF); });
  EXPECT_NE(log.find("ReplaceDatabaseDesign, Version 1.0\n"), std::string::npos);
  EXPECT_EQ(info("old.qtf", QDBINFO_TEMPLATE), "Halvern MA Template");
  EXPECT_FALSE(fs::exists(data() + "/hvtempzz.qtf"));

  // no template to replace: the new one is copied into its place
  EXPECT_EQ(ReplaceDesignTemplate("placed.qtf", "new.qtf", 0), 0);
  EXPECT_EQ(info("placed.qtf", QDBINFO_TEMPLATE), "Halvern MA Template");
  EXPECT_FALSE(fs::exists(data() + "/hvtempzz.qtf"));
}

// ---- access lists ----

TEST_F(Setup, NamesAreGrantedTheirLevelAsTheDefaultOrCanonicalEntryAndUpdatedWhenPresent) {
  ASSERT_EQ(qa::CreateDatabase(data() + "/acl.qsf", "Acl", ""), 0);
  char error[kSetupErrorTextSize] = "";
  ASSERT_EQ(AddAdminToACLEx("", "acl.qsf", "-default-,  Pat Admin/Test", ACL_LEVEL_DESIGNER, error), 0)
      << error;
  auto entries = acl("acl.qsf");
  // The lower-case "-default-" changes the existing default entry, and the spaces after the comma
  // are not taken into the second name, which is stored in canonical form.
  EXPECT_EQ(entries.at("-Default-"), ACL_LEVEL_DESIGNER);
  EXPECT_EQ(entries.at("CN=Pat Admin/O=Test"), ACL_LEVEL_DESIGNER);
  // present already: updated instead; AddAdminToACL grants manager access
  ASSERT_EQ(AddAdminToACL("", "acl.qsf", "CN=Pat Admin/O=Test", error), 0) << error;
  EXPECT_EQ(acl("acl.qsf").at("CN=Pat Admin/O=Test"), ACL_LEVEL_MANAGER);

  // only the first 1,023 characters are read
  std::string names = "First/Test," + std::string(1023 - 11 - 1, ' ') + "X,Late/Test";
  // "First/Test," is 11 characters, the filling 1,011 spaces, and X is character 1,023. The cut
  // therefore falls just before ",Late/Test", and no entry for Late may appear.
  ASSERT_EQ(AddAdminToACLEx("", "acl.qsf", names.c_str(), ACL_LEVEL_READER, error), 0) << error;
  entries = acl("acl.qsf");
  EXPECT_EQ(entries.at("CN=First/O=Test"), ACL_LEVEL_READER);
  EXPECT_EQ(entries.count("CN=Late/O=Test"), 0u);

  EXPECT_EQ(AddAdminToACLEx("", "no-acl.qsf", "Pat Admin/Test", 6, error), QERR_NOEXIST);
  EXPECT_NE(std::string(error).find(" - no-acl.qsf"), std::string::npos) << error;
}

TEST_F(Setup, AnEntryIsRemovedByItsCanonicalNameAndAMissingOneIsNoFailure) {
  ASSERT_EQ(qa::CreateDatabase(data() + "/remove.qsf", "Remove", ""), 0);
  char error[kSetupErrorTextSize] = "";
  ASSERT_EQ(AddAdminToACL("", "remove.qsf", "Gone Soon/Test,Stays/Test", error), 0);
  ASSERT_EQ(RemoveAdminFromACL("", "remove.qsf", "Gone Soon/Test", error), 0) << error;
  auto entries = acl("remove.qsf");
  EXPECT_EQ(entries.count("CN=Gone Soon/O=Test"), 0u);
  EXPECT_EQ(entries.at("CN=Stays/O=Test"), ACL_LEVEL_MANAGER);
  // The name was not in the list: the result is still 0, and the comparison that follows shows
  // that no other entry was touched.
  EXPECT_EQ(RemoveAdminFromACL("", "remove.qsf", "Never There/Test", error), 0);
  EXPECT_EQ(acl("remove.qsf"), entries);

  // A target that does not exist also gives 0, so the result does not show that a list was copied;
  // the check at the end of this case reads the target's list for that.
  EXPECT_EQ(CopyACL("remove.qsf", "no-such.qsf"), 0);
  ASSERT_EQ(CreateDBFromTemplate("", "hvstats.qtf", "copy-target.qsf", "T", 0), 0);
  EXPECT_EQ(CopyACL("remove.qsf", "copy-target.qsf"), 0);
  // The whole list is compared, so the entries that copy-target.qsf got from its template must
  // have been replaced, not merged with the new ones.
  EXPECT_EQ(acl("copy-target.qsf"), entries);
}

TEST_F(Setup, TheServerBecomesAnAdministratorOfItsOwnDocumentOnce) {
  const std::string names = data() + "/names.qsf";
  QNOTEID doc = 0;
  // Finds Alpha's server document by its canonical name and keeps the note id, which the two
  // helpers below use to open it again. An id still at 0 means that no document matched.
  hvtest::forEachDoc(names, [&](QNOTEHANDLE n) {
    if (hvtest::itemText(n, "ServerName") == kAlpha) qcNoteHeaderGet(n, 1, &doc);
  });
  ASSERT_NE(doc, 0u);
  // The item is changed in memory first; without the update the library, which opens the address
  // book for itself, would still read the old text.
  auto setAdmins = [&](const char* text) {
    hvtest::withDb(names, [&](QDBHANDLE db) {
      quillo::NoteHandle n;
      ASSERT_EQ(QSFNoteOpen(db, doc, 0, n.put()), 0);
      ASSERT_EQ(QSFItemSetText(n.get(), "Administrator", text, static_cast<uint16_t>(strlen(text))), 0);
      ASSERT_EQ(QSFNoteUpdate(n.get(), 0), 0);
    });
  };
  // Opens the document anew at each call, so it shows what was really stored.
  auto admins = [&] {
    std::string out;
    hvtest::withDb(names, [&](QDBHANDLE db) {
      quillo::NoteHandle n;
      ASSERT_EQ(QSFNoteOpen(db, doc, 0, n.put()), 0);
      out = hvtest::itemText(n.get(), "Administrator");
    });
    return out;
  };
  setAdmins("CN=Pat Admin/O=Test");
  EXPECT_EQ(captured([] { EXPECT_EQ(MakeServerAdminItself("", ""), 0); }),
            "pre-admins: CN=Pat Admin/O=Test\n");
  // The server's own canonical name is added behind "; ". The second call finds it there and
  // changes nothing, though it again prints the list as it was before the call.
  EXPECT_EQ(admins(), "CN=Pat Admin/O=Test; CN=Alpha/O=Test");
  EXPECT_EQ(captured([] { EXPECT_EQ(MakeServerAdminItself("", ""), 0); }),
            "pre-admins: CN=Pat Admin/O=Test; CN=Alpha/O=Test\n");
  EXPECT_EQ(admins(), "CN=Pat Admin/O=Test; CN=Alpha/O=Test");
  // a text that would pass 511 characters is left as it is, and the result says so
  const std::string longList = std::string(500, 'x');
  // 500 characters, 2 for "; " and 15 for "CN=Alpha/O=Test" would make 517, over the limit of 511.
  setAdmins(longList.c_str());
  captured([] { EXPECT_EQ(MakeServerAdminItself("", ""), QERR_TOO_LARGE); });
  EXPECT_EQ(admins(), longList);
  // The address book is shared with the later cases, so the overlong text is replaced by an
  // ordinary one.
  setAdmins("CN=Alpha/O=Test");
}

// ---- setup documents ----

// The trigger and console documents of command databases, in the data directory of the shared servers.
struct Triggers {
  // A command database with four triggers and a console record, in <data>/cmd/<file>.
  static QNOTEID trigger(const std::string& path, const char* app) {
    // The flag starts as "Yes", so a "No" found later can only come from the call under test.
    QNOTEID id = 0;
    EXPECT_EQ(
        qa::WriteDocument(path, "Application Trigger",
                          {{"AppName", qa::ItemValue::text(app)}, {"Flag", qa::ItemValue::text("Yes")}}, &id),
        0);
    return id;
  }
  // Documents without an AppName item, such as the console record, are passed over. The map is
  // keyed by application, so two triggers for the same one would show up as a single entry.
  static std::map<std::string, std::string> flags(const std::string& path) {
    std::map<std::string, std::string> out;
    hvtest::forEachDoc(path, [&](QNOTEHANDLE n) {
      if (hvtest::hasItem(n, "AppName")) out[hvtest::itemText(n, "AppName")] = hvtest::itemText(n, "Flag");
    });
    return out;
  }
  // Returns a list and not a set, so a console record that was added instead of rewritten would be
  // seen as a second element.
  static std::vector<std::string> localServers(const std::string& path) {
    std::vector<std::string> out;
    hvtest::forEachDoc(path, [&](QNOTEHANDLE n) {
      if (hvtest::hasItem(n, "LocalServer")) out.push_back(hvtest::itemText(n, "LocalServer"));
    });
    return out;
  }
  // Needs the servers of the Setup suite, whose data directory it uses. The console record begins
  // with a server name that no case expects, so an untouched record cannot pass for a rewritten
  // one.
  static std::string commandDb(const std::string& file) {
    const std::string path = Setup::data() + "/cmd/" + file;
    EXPECT_EQ(qa::CreateDatabase(path, "Commands", hvtest::designFile("hvcmd")), 0);
    for (const char* app : {"Router", "hvagent", "Replica", "CLRepl"}) trigger(path, app);
    EXPECT_EQ(qa::WriteDocument(path, "Console", {{"LocalServer", qa::ItemValue::text("Old/Server")}}), 0);
    return path;
  }
};

TEST_F(Setup, TheFlagModesDisableTriggersByTheServersTasksAndLocalServerIsRewritten) {
  // ServerTasks belongs to the shared session, so its text is saved here and put back at the end
  // of the case.
  char tasks[512] = "";
  OSGetEnvironmentString("ServerTasks", tasks, sizeof tasks);
  OSSetEnvironmentVariable("ServerTasks", "Router,nhvagent");
  struct Case {
    int mode;
    std::map<std::string, std::string> flags;
  };
  // Mode 1 compares the triggers with the task list "Router,nhvagent": Router is found, Replica
  // and CLRepl are not and become "No". Mode 0 turns all four off whatever is running, and in mode
  // 2 they end as "Yes", the value they began with.
  const Case cases[] = {
      // "hvagent" is named inside "nhvagent": it counts as running
      {1, {{"Router", "Yes"}, {"hvagent", "Yes"}, {"Replica", "No"}, {"CLRepl", "No"}}},
      {0, {{"Router", "No"}, {"hvagent", "No"}, {"Replica", "No"}, {"CLRepl", "No"}}},
      {2, {{"Router", "Yes"}, {"hvagent", "Yes"}, {"Replica", "Yes"}, {"CLRepl", "Yes"}}},
  };
  // A fresh command database for each mode, so flags turned off by one mode cannot carry over into
  // the next.
  for (const Case& c : cases) {
    const std::string file = "mode" + std::to_string(c.mode) + ".qsf";
    const std::string path = Triggers::commandDb(file);
    char error[kSetupErrorTextSize] = "";
    // Fields are separated by "~". The first directory does not exist and the database lies in the
    // second, while the fourth and fifth fields, "Alpha" and "Test", are joined to the
    // "Alpha/Test" expected in LocalServer.
    const std::string spec = data() + "/nowhere~" + data() + "/cmd~OFF~Alpha~Test~x~y";
    ASSERT_EQ(ModifyTriggers("", spec.c_str(), "OFF", "OFF", file.c_str(), c.mode, error), 0) << error;
    EXPECT_EQ(Triggers::flags(path), c.flags) << "mode " << c.mode;
    EXPECT_EQ(Triggers::localServers(path), std::vector<std::string>(1, "Alpha/Test")) << "mode " << c.mode;
  }
  OSSetEnvironmentVariable("ServerTasks", tasks);
}

TEST_F(Setup, EveryTaskRunningChangesNoFlagAndAShortSpecificationReadsEmptyFields) {
  char tasks[512] = "";
  OSGetEnvironmentString("ServerTasks", tasks, sizeof tasks);
  // The names are in lower case while the triggers say Router, Replica and CLRepl; the flags must
  // stay "Yes" in mode 1 all the same.
  OSSetEnvironmentVariable("ServerTasks",
                           "router,replica,clrepl,hvagent,hvinfo,hvstatg,nhvazl,hvrboot,hvrcycl");
  const std::string path = Triggers::commandDb("all.qsf");
  char error[kSetupErrorTextSize] = "";
  // Here the database is found through the first field, with the second left empty. The text ends
  // after the fourth field, so the fifth is read as empty and LocalServer becomes "Alpha/".
  const std::string spec = data() + "/cmd~~~Alpha";
  ASSERT_EQ(ModifyTriggers("", spec.c_str(), "", "", "all.qsf", 1, error), 0) << error;
  for (const auto& [app, flag] : Triggers::flags(path)) EXPECT_EQ(flag, "Yes") << app;
  EXPECT_EQ(Triggers::localServers(path), std::vector<std::string>(1, "Alpha/"));
  OSSetEnvironmentVariable("ServerTasks", tasks);

  // Neither directory exists; the error names the path made from the second one.
  EXPECT_EQ(ModifyTriggers("", "first~second", "", "", "none.qsf", 1, error), QERR_NOEXIST);
  EXPECT_NE(std::string(error).find(" - second/none.qsf"), std::string::npos) << error;
}

TEST_F(Setup, CounterDefinitionsAreWrittenAtEachRunAndOnePublisherDocumentPerServer) {
  ASSERT_EQ(qa::CreateDatabase(data() + "/counters.qsf", "Counters", ""), 0);
  ASSERT_EQ(AddServerEventDescDocs("counters.qsf"), 0);
  // Repeated on purpose: definitions are added at each run, not updated, so two runs give 36
  // documents, two for each of the 18 reference numbers.
  ASSERT_EQ(AddServerEventDescDocs("counters.qsf"), 0);
  std::map<int, int> refs;
  std::string first;
  hvtest::forEachDoc(data() + "/counters.qsf", [&](QNOTEHANDLE n) {
    EXPECT_EQ(hvtest::itemText(n, "Form"), "API Counter Definition");
    double ref = 0;
    // The number is stored as a floating value; small whole numbers are exact in it, so the cast
    // to a map key and the comparison with 5 lose nothing.
    ASSERT_TRUE(QSFItemGetNumber(n, "APICntRef", &ref));
    ++refs[static_cast<int>(ref)];
    if (ref == 5) first = hvtest::itemText(n, "APICntDesc");
  });
  EXPECT_EQ(refs.size(), 18u);
  for (const auto& [ref, count] : refs) EXPECT_EQ(count, 2) << ref;
  EXPECT_EQ(first, "Database Open (Open a database from Quillo or web Client.)");
  EXPECT_NE(AddServerEventDescDocs("no-counters.qsf"), 0);

  ASSERT_EQ(qa::CreateDatabase(data() + "/publisher.qsf", "Publisher", ""), 0);
  // a document whose status is not exactly "TRUE" does not count
  ASSERT_EQ(qa::WriteDocument(data() + "/publisher.qsf", "Publisher Configuration",
                              {{"ConfigurationStatus", qa::ItemValue::text("True")},
                               {"PublicationServer", qa::ItemValue::text("CN=Alpha/O=Test")}}),
            0);
  ASSERT_EQ(AddPublicationServerDoc("publisher.qsf", "hvstats.qsf", "Alpha/Test", "HVDSN"), 0);
  // The same server in its other spelling. The two forms must be recognised as one server, or a
  // second document would be written.
  ASSERT_EQ(AddPublicationServerDoc("publisher.qsf", "hvstats.qsf", "CN=Alpha/O=Test", "HVDSN"), 0);
  int written = 0;
  hvtest::forEachDoc(data() + "/publisher.qsf", [&](QNOTEHANDLE n) {
    // Passes over the document prepared with "True", which also shows that it did not stop the
    // first call from writing a new one.
    if (hvtest::itemText(n, "ConfigurationStatus") != "TRUE") return;
    ++written;
    EXPECT_EQ(hvtest::itemText(n, "PublicationServer"), "Alpha/Test");
    EXPECT_EQ(hvtest::itemText(n, "StatisticDatabaseName"), "hvstats.qsf");
    EXPECT_EQ(hvtest::itemText(n, "SystemDSN"), "HVDSN");
  });
  EXPECT_EQ(written, 1);
}

// ---- names, servers, versions and settings ----

TEST_F(Setup, NamesAreGivenInTheirFormsAndTheVersionComesFromTheBuild) {
  char out[256] = "";
  ASSERT_EQ(GetServerName("", out), 0);
  EXPECT_STREQ(out, "Alpha/Test");
  // The user name equals the server name because this process works as the server itself.
  ASSERT_EQ(GetQuilloUserName("", out), 0);
  EXPECT_STREQ(out, "Alpha/Test");
  ASSERT_EQ(AbbrevQuilloName("", "CN=Pat Admin/OU=Ops/O=Test", out), 0);
  EXPECT_STREQ(out, "Pat Admin/Ops/Test");
  ASSERT_EQ(ExpandQuilloName("", "Pat Admin/Ops/Test", out), 0);
  EXPECT_STREQ(out, "CN=Pat Admin/OU=Ops/O=Test");
  EXPECT_EQ(ExpandQuilloName("", "", out), QERR_BAD_NAME);

  struct Case {
    uint16_t build;
    int code;
  };
  // The builds sit on both sides of the steps: 81 and 82, 118 and 119, 146 to 148, 172 and 173.
  // Builds 0, 148 and 150 belong to no known version and give 0, and 400 shows that the last range
  // goes on upwards.
  for (const Case c : {Case{0, 0}, Case{1, 10}, Case{81, 10}, Case{82, 20}, Case{118, 30}, Case{119, 40},
                       Case{146, 45}, Case{147, 46}, Case{148, 0}, Case{150, 0}, Case{161, 50}, Case{172, 50},
                       Case{173, 60}, Case{400, 60}})
    EXPECT_EQ(QuilloVersionOfBuild(c.build), c.code) << c.build;
  EXPECT_EQ(GetQuilloVersion(""), 50);  // build 165
  EXPECT_EQ(IsQuillo41(), 0);
  EXPECT_EQ(IsServerRunning(), 1);
}

TEST_F(Setup, TheServerListHoldsEachDomainServerOnceInByteOrder) {
  const std::string names = data() + "/names.qsf";
  // Two groups share the name LocalDomainServers, so the members of both have to be joined. Beta
  // is in each of them and must be listed once, and the member of OtherServers must not appear.
  ASSERT_EQ(qa::AddGroup(names, "LocalDomainServers", {"CN=beta/O=Test", "CN=Beta/O=Test", kAlpha}), 0);
  ASSERT_EQ(qa::AddGroup(names, "LocalDomainServers", {kBeta}), 0);
  ASSERT_EQ(qa::AddGroup(names, "OtherServers", {"CN=Gamma/O=Test"}), 0);
  const std::string file = root_->path() + "/servers.txt";
  ASSERT_EQ(CallGetServerList("", file.c_str()), 0);
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  // Names are compared byte by byte, so "Beta" and "beta" count as two servers, and capitals sort
  // first: A is 0x41, B is 0x42 and b is 0x62.
  EXPECT_EQ(text.str(), "Alpha/Test\nBeta/Test\nbeta/Test\n");

  // without an address book: 100 and no file
  const std::string none = root_->path() + "/none.txt";
  fs::rename(names, names + ".away");
  // Non-fatal, so that the next line gives the address book back to Alpha even when this check
  // fails.
  EXPECT_EQ(CallGetServerList("", none.c_str()), 100);
  fs::rename(names + ".away", names);
  EXPECT_FALSE(fs::exists(none));
}

TEST_F(Setup, AParameterValueIsRemovedAfterItsKeyWasShown) {
  const std::string key = "Software\\Tarnwell\\Halvern\\Monitor\\HVAgent";
  {
    // The key object exists only inside this block, so it is gone before DelParam works on the
    // same key.
    os::reg::Key k;
    ASSERT_EQ(os::reg::Key::create(os::reg::Root::LocalMachine, key, os::reg::AllAccess, k), 0u);
    ASSERT_EQ(k.setText("Debug", "1"), 0u);
  }
  // The arguments run from the inside out: value, section, then the branch above it, which gives
  // the path Monitor\HVAgent and in it the value Debug.
  EXPECT_EQ(DelParam("Debug", "HVAgent", "Monitor"), 0);
  os::reg::Key k;
  ASSERT_EQ(os::reg::Key::open(os::reg::Root::LocalMachine, key, os::reg::Read, k), 0u);
  os::reg::Value v;
  // 2 is the Windows code for something not found: the key still opens, and only the value is
  // missing.
  EXPECT_EQ(k.get("Debug", v), 2u);
  EXPECT_EQ(DelParam("Debug", "HVAgent", "Monitor"), 0);    // gone already: still no failure
  EXPECT_EQ(DelParam("Debug", "NoSection", "Monitor"), 2);  // no such key
  // DelParam shows the location in a message, and the suite finds that message in this log file
  // below the root directory. The path shown ends with the value's name, not with the key.
  std::ifstream log(root_->path() + "/ui/messages.log");
  std::stringstream text;
  text << log.rdbuf();
  // the log writes a backslash as two
  EXPECT_NE(
      text.str().find("Branch Location: Key: Software\\\\Tarnwell\\\\Halvern\\\\Monitor\\\\HVAgent\\\\Debug"),
      std::string::npos)
      << text.str();
}

}  // namespace
