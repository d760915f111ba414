// The suite's design definitions built into templates and databases: information fields, special notes,
// access lists, the forms and views that the suite's readers depend on, and seed documents.
#include <gtest/gtest.h>
#include <quillo/nquillo.h>
#include <quillo/ocppq801.h>
#include <quillo/qadmin.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "hvnrt/IQuilloDb.h"
#include "os/text.h"
#include "testing/fixture.h"

namespace {

namespace qa = quillo::admin;

using hvtest::sourceFile;

// One design definition, the template file it builds into and the databases that must inherit from
// that template. `name` is compared with a template's title and template name in one test and with
// a database's inherited name in the next, so a renamed template has to change here and in its
// design together.
struct Template {
  const char* design;  // below the repository
  const char* file;
  const char* name;                                            // title and template name
  std::vector<std::pair<const char*, const char*>> databases;  // file, title
};

// Built on the first call and returned by reference; the members point at string literals, so they
// stay valid for the whole run. The two tests that follow walk this list, so a design without a
// row here gets neither its special notes nor its databases checked by them.
const std::vector<Template>& templates() {
  static const std::vector<Template> all = {
      {"setup/designs/hvparam.json",
       "hvparam.qtf",
       "Halvern Parameters Template",
       {{"hvparam.qsf", "HV Parameters"}}},
      {"setup/designs/hvcmd.json",
       "hvcmd.qtf",
       "Halvern Command Template",
       {{"hvcmd.qsf", "Brevant Command Database"}}},
      {"setup/designs/hvmon.json",
       "hvmon.qtf",
       "Halvern MA Template",
       {{"hvadvsrv.qsf", "Advanced Server MA"},
        {"hvcorrpt.qsf", "Database Corruption MA"},
        {"hvmscc.qsf", "Mail, C & S MA"},
        {"hvmbl.qsf", "Halvern Blackberry MA"},
        {"hvnet.qsf", "Internet MA"},
        {"hvreplca.qsf", "Replication MA"},
        {"hvserver.qsf", "Core Server MA"},
        {"hvsmtp.qsf", "SMTPMTA MA"}}},
      {"setup/designs/console.json",
       "console.qtf",
       "Brevant Console Template",
       {{"console.qsf", "HV Brevant Enterprise Console"}}},
      {"setup/designs/hvstats.json",
       "hvstats.qtf",
       "Halvern Statistics Template",
       {{"hvstats.qsf", "HV Statistics"}}},
      {"setup/designs/hvstatus.json",
       "hvstatus.qtf",
       "Brevant Server Status Template",
       {{"hvstatus.qsf", "Brevant Server Status Database"}}},
      {"setup/designs/hvazl.json",
       "hvazl.qtf",
       "Halvern Advanced Lookout Template",
       {{"hvazl.qsf", "HV Advanced Lookout"}, {"hvazlbk.qsf", "HV Advanced Lookout Archive"}}},
      {"setup/designs/brvWizrd.json",
       "brvWizrd.qtf",
       "Brevant Enterprise Wizard Template",
       {{"brvWizrd.qsf", "Brevant Enterprise Configuration Wizard"}}},
      {"setup/designs/hvpmstat.json",
       "hvpmstat.qtf",
       "Halvern Performance Manager Statistics Template",
       {{"hvpmstat.qsf", "HV Statistic Definitions"}}},
      {"setup/designs/analyzer.json",
       "analyzer.qtf",
       "Halvern Analyzer Template",
       {{"analyzer.qsf", "HV Analyzer"}}},
      {"setup/designs/hvmail.json", "hvmail.qtf", "Halvern Mail Template", {{"hvmail.qsf", "HV Temp Mail"}}},
  };
  return all;
}

// Gives a test a data directory below the fixture's root and a session whose ini names that
// directory. Files are therefore addressed in two ways: the admin calls take the full path below
// data_, while the session takes the bare file name.
class Designs : public hvtest::RootTest {
 protected:
  void SetUp() override {
    RootTest::SetUp();
    // Changes the environment of the whole process and is not undone in TearDown, so it stays set
    // for tests that run later in the same program. It has to come before the session is
    // initialized.
    setenv("QUILLO_NO_EXTENSIONS", "1", 1);
    data_ = rootPath() + "/data";
    std::filesystem::create_directories(data_);
    const std::string ini = rootPath() + "/quillo.ini";
    // The stream is a temporary, so it is flushed and closed at the end of this statement. That
    // matters because Initialize is given the file on the next line.
    std::ofstream(ini) << "[Quillo]\nDirectory=" << data_ << "\nServerName=Alpha/Acme\n";
    // A fatal failure here makes the test framework skip the test body, so the tests may take an
    // initialized session for granted.
    ASSERT_EQ(session_.Initialize(801, 0, nullptr, 1, ini.c_str()), 0u);
  }
  void TearDown() override {
    // Undoes SetUp in reverse: the session ends before the base class tears down the root that
    // holds its data directory. The tests keep their databases and views in locals of the test
    // body, which are destroyed before this runs.
    session_.Term();
    RootTest::TearDown();
  }

  // Builds the definition into the data directory under `file` (a template or a database by its extension).
  QSTATUS build(const std::string& design, const std::string& file, const std::string& title = "") {
    // An empty title leaves the naming to the definition: the template test builds without one and
    // still expects the template's own name as title. The result is the status of the call, 0 for
    // success, and the caller has to check it.
    return qa::CreateDatabase(data_ + "/" + file, title, sourceFile(design));
  }
  // The template of a definition, built on first use.
  std::string templateOf(const std::string& design) {
    // The file name comes from the stem of the design alone: "setup/designs/hvcmd.json" gives
    // "hvcmd.qtf". Two designs with the same stem in different directories would share one file,
    // and the second would get the template of the first.
    std::string file = std::filesystem::path(design).stem().string() + ".qtf";
    // Lets the row tables name the same design many times and pay for one build. A file that
    // exists is taken as it is, so a test that changes a template would hand the changed one to
    // later callers.
    if (!std::filesystem::exists(data_ + "/" + file)) {
      // A non-fatal check, since the fatal ones can't be used in a function that returns a value.
      // After a failed build the name is still returned, and the caller's open reports the file as
      // well.
      EXPECT_EQ(build(design, file), 0) << design;
    }
    return file;
  }
  // A fatal failure in here leaves only this helper; the calling test goes on with its next
  // statement. The database is filled through the reference, because opening takes two steps: bind
  // the name to the session, then open.
  void open(const std::string& file, OQDatabase& db) {
    ASSERT_EQ(session_.GetDatabase(db, file.c_str()), 0u) << file;
    ASSERT_EQ(db.Open(), 0u) << file;
  }

  // The entries of a text-list item of a design note ({} when the note is missing).
  static std::vector<std::string> designList(OQDatabase& db, const char* name, WORD cls, const char* item) {
    // Works on the raw handle of an open database: look up the note by name and class, open it,
    // copy the entries, close it. A note that can't be opened also gives an empty list, so callers
    // see either failure as a size of 0.
    std::vector<std::string> out;
    QNOTEID id = 0;
    if (QIFFindDesignNote(db.GetHandle(), name, cls, &id) != 0) return out;
    QNOTEHANDLE n = 0;
    if (QSFNoteOpen(db.GetHandle(), id, 0, &n) != 0) return out;
    uint16_t count = QSFItemGetTextListEntries(n, item);
    for (uint16_t i = 0; i < count; ++i) {
      char buf[2048];
      uint16_t len = QSFItemGetTextListEntry(n, item, i, buf, sizeof buf);
      // Built from the returned length and not from a terminator, and copied into a string before
      // the note is closed, so nothing returned depends on the note handle.
      out.emplace_back(buf, len);
    }
    QSFnoteClose(n);
    return out;
  }
  // Like designList, for an item holding a single text. The two markers in angle brackets can't be
  // mistaken for a real selection formula, so a failed comparison shows in its message whether the
  // lookup or the opening went wrong.
  static std::string designText(OQDatabase& db, const char* name, WORD cls, const char* item) {
    QNOTEID id = 0;
    if (QIFFindDesignNote(db.GetHandle(), name, cls, &id) != 0) return "<missing>";
    QNOTEHANDLE n = 0;
    if (QSFNoteOpen(db.GetHandle(), id, 0, &n) != 0) return "<unopened>";
    char buf[4096];
    uint16_t len = QSFItemGetText(n, item, buf, sizeof buf);
    QSFnoteClose(n);
    return std::string(buf, len);
  }
  // Turns a column's value into text whatever its kind, so a number list holding 60 compares as
  // "60". Tests that care about the kind fetch the item themselves and look at its type.
  static std::string column(const OQVFEntry& e, WORD c) {
    OQItem it;
    if (e.GetColumnItem(c, it) != 0) return "<none>";
    OQString s;
    it.GetText(s);
    return s.str();
  }

  // Full path of the data directory, without a trailing slash; callers add "/" and the file name.
  std::string data_;
  // Must be initialized before open() or any CIQuilloDb is used, which SetUp takes care of.
  OQQuilloSession session_;
};

// The templates are built without a title, so both names have to come from the definitions. An
// empty inherited name is what sets a template apart here from the databases checked in the next
// test.
TEST_F(Designs, EveryTemplateCarriesItsNamesSpecialNotesAndVersion) {
  for (const auto& t : templates()) {
    SCOPED_TRACE(t.design);
    ASSERT_EQ(build(t.design, t.file), 0);
    OQDatabase db;
    open(t.file, db);
    OQString title, templateName, inherits;
    ASSERT_EQ(db.GetTitle(title), 0u);
    ASSERT_EQ(db.GetTemplateName(templateName), 0u);
    ASSERT_EQ(db.GetInheritsFromTemplateName(inherits), 0u);
    EXPECT_EQ(title.str(), t.name);
    EXPECT_EQ(templateName.str(), t.name);
    EXPECT_EQ(inherits.str(), "");
    // icon, About and Using: design refresh fails without any of them
    for (WORD special : {WORD(0x10), WORD(2), WORD(0x100)}) {
      QNOTEID id = 0;
      EXPECT_EQ(qcDbSpecialNoteId(db.GetHandle(), special, &id), 0) << "special note " << special;
      // The first of the three notes only has to be found. The other two must also open and hold
      // some text in Body, so a definition with an empty page fails even though its note exists.
      if (special == 0x10) continue;
      OQNote note;
      ASSERT_EQ(db.GetNote(id, note), 0u);
      ASSERT_EQ(note.Open(), 0u);
      OQString body;
      note.GetItemText("Body", body);
      EXPECT_FALSE(body.IsEmpty()) << "special note " << special;
    }
    // The first handle is closed before the same file is opened again through CIQuilloDb, the
    // suite's own reader, which takes the session and the file name.
    db.Close();
    CIQuilloDb versioned(session_, t.file, "");
    EXPECT_EQ(versioned.GetDatabaseVersion(), 2801);
  }
}

// The same definitions built as databases, where the names swap places. From hvazl.json come
// hvazl.qsf and hvazlbk.qsf, each with the title passed in, both with an empty template name and
// both inheriting from "Halvern Advanced Lookout Template".
TEST_F(Designs, EveryDatabaseOfATemplateBuildsAndInheritsItsName) {
  for (const auto& t : templates()) {
    for (const auto& [file, title] : t.databases) {
      SCOPED_TRACE(file);
      ASSERT_EQ(build(t.design, file, title), 0);
      OQDatabase db;
      open(file, db);
      OQString dbTitle, templateName, inherits;
      db.GetTitle(dbTitle);
      db.GetTemplateName(templateName);
      db.GetInheritsFromTemplateName(inherits);
      EXPECT_EQ(dbTitle.str(), title);
      EXPECT_EQ(templateName.str(), "");
      EXPECT_EQ(inherits.str(), t.name);
    }
  }
}

TEST_F(Designs, FixtureDesignsBuild) {
  // These fixtures deliberately differ in kind from the current designs: here ScheduleDay is a
  // single number and StatisticDatabase a plain text, while setup/designs/analyzer.json has a
  // number range and a text list for them. Bringing the two into line would break one of the
  // tests.
  struct Row {
    const char* design;
    const char* file;
    const char* form;
    const char* item;
    WORD kind;
  } rows[] = {
      {"testing/designs/oldparam.json", "oldparam.qsf", "Parameters", "Parameters", QTYPE_TEXT},
      {"testing/designs/oldparam.json", "oldparam.qsf", "Parameters", "ParameterTime", QTYPE_TIME},
      {"testing/designs/oldanalyzer.json", "oldanalyzer.qsf", "Chart", "ChartLeftStatistics",
       QTYPE_TEXT_LIST},
      {"testing/designs/oldanalyzer.json", "oldanalyzer.qsf", "Report", "ScheduleDay", QTYPE_NUMBER},
      {"testing/designs/oldanalyzer.json", "oldanalyzer.qsf", "Statistic", "StatisticDatabase", QTYPE_TEXT},
  };
  // Built once, ahead of the loop, because several rows read the same file. A fatal check is right
  // here: without these files no row could pass.
  ASSERT_EQ(build("testing/designs/oldparam.json", "oldparam.qsf"), 0);
  ASSERT_EQ(build("testing/designs/oldanalyzer.json", "oldanalyzer.qsf"), 0);
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.form) + "/" + r.item);
    OQDatabase db;
    open(r.file, db);
    OQForm form;
    ASSERT_EQ(db.GetForm(r.form, form), 0u);
    OQField field;
    ASSERT_EQ(form.GetField(r.item, field), 0u);
    EXPECT_EQ(field.GetType(), r.kind);
  }
  // The old analyzer reports the same version as the current templates, so the number can't be
  // used to tell the two designs apart.
  CIQuilloDb oldAnalyzer(session_, "oldanalyzer.qsf", "");
  EXPECT_EQ(oldAnalyzer.GetDatabaseVersion(), 2801);

  // Only the access list of the old console template is used: setup copies it into templates.
  ASSERT_EQ(build("testing/designs/oldB99tp.json", "oldB99tp.qtf"), 0);
  // The target is a current template built from its own definition, so the levels checked below
  // show what the copy put into it.
  ASSERT_EQ(build("setup/designs/hvcmd.json", "hvcmd.qtf"), 0);
  OQDatabase source, target;
  open("oldB99tp.qtf", source);
  open("hvcmd.qtf", target);
  ASSERT_EQ(qcDbAclCopy(source.GetHandle(), target.GetHandle()), 0);
  // Closed and opened again before the check, so the access list is read through a fresh handle
  // and shows what was stored, not just what the handle used for the copy holds.
  target.Close();
  open("hvcmd.qtf", target);
  OQACL acl;
  ASSERT_EQ(target.GetACL(acl), 0u);
  OQACLLEVEL level = OQACLLEVEL(0);
  ASSERT_EQ(acl.GetAccessLevel("Admins", level), 0u);
  EXPECT_EQ(level, OQACLLEVEL(6));
  // `level` still holds 6 from the entry before, so the 0 expected now has to be written by this
  // call. With the two lookups the other way round, the initial 0 would pass unnoticed.
  ASSERT_EQ(acl.GetAccessLevel("-Default-", level), 0u);
  EXPECT_EQ(level, OQACLLEVEL(0));
}

// Checks single entries of the access lists, not whole lists, so a template may carry further
// entries without failing. In these rows the server groups are the ones whose user type matters,
// and they share the value 4.
TEST_F(Designs, TemplateAccessLists) {
  struct Row {
    const char* design;
    const char* name;
    int level;
    int userType;  // -1: not checked
  } rows[] = {
      {"setup/designs/hvazl.json", "-Default-", 2, -1},
      {"setup/designs/hvazl.json", "LocalDomainServers", 6, 4},
      {"setup/designs/hvazl.json", "OtherDomainServers", 0, 4},
      {"setup/designs/hvmon.json", "-Default-", 2, -1},
      {"setup/designs/hvmon.json", "LocalDomainServers", 6, 4},
      {"setup/designs/hvpmstat.json", "OtherDomainServers", 0, 4},
      {"setup/designs/analyzer.json", "LocalDomainServers", 6, 4},
      {"setup/designs/console.json", "-Default-", 0, -1},
      {"setup/designs/console.json", "anonymous", 0, -1},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.design) + " " + r.name);
    OQDatabase db;
    open(templateOf(r.design), db);
    OQACL acl;
    ASSERT_EQ(db.GetACL(acl), 0u);
    OQACLEntry entry;
    // The lookup has to succeed before the level is read. For a row with level 0, such as
    // OtherDomainServers, the entry itself is thus required and a missing one is not taken as no
    // access.
    ASSERT_EQ(acl.GetEntry(r.name, entry), 0u);
    EXPECT_EQ(int(entry.GetAccessLevel()), r.level);
    if (r.userType >= 0) {
      EXPECT_EQ(int(entry.GetUserType()), r.userType);
    }
  }
}

// Forms and their items as the suite's writers store them; readers branch on the kind.
TEST_F(Designs, FormItemsHaveTheKindsTheWritersStore) {
  // A row names the form as well as the item, because one item name can have different kinds:
  // FieldValue is a number in "White Space Trigger" and a text in "Document Timeout Trigger".
  // Single values and lists are different kinds too, so turning SleepTime into a number list would
  // fail its row.
  struct Row {
    const char* design;
    const char* form;
    const char* item;
    WORD kind;
  } rows[] = {
      {"setup/designs/hvcmd.json", "Pager", "Message", QTYPE_TEXT},
      {"setup/designs/hvcmd.json", "Move/Remove Document", "DocumentID", QTYPE_TEXT},
      {"setup/designs/hvcmd.json", "SNMP Trap", "Priority", QTYPE_NUMBER},
      {"setup/designs/hvcmd.json", "New Replica", "Database", QTYPE_TEXT_LIST},
      {"setup/designs/hvcmd.json", "Sleep", "SleepTime", QTYPE_NUMBER},
      {"setup/designs/hvcmd.json", "Sound", "UniqueID", QTYPE_TEXT},
      {"setup/designs/hvcmd.json", "Recycle", "$Conflict", QTYPE_INVALID_OR_UNKNOWN},
      {"setup/designs/hvmon.json", "Application Trigger", "Instances", QTYPE_NUMBER},
      {"setup/designs/hvmon.json", "Database Trigger", "DocBeginTime", QTYPE_TIME},
      {"setup/designs/hvmon.json", "File Trigger", "FileName", QTYPE_TEXT},
      {"setup/designs/hvmon.json", "White Space Trigger", "FieldValue", QTYPE_NUMBER},
      {"setup/designs/hvmon.json", "Document Timeout Trigger", "FieldValue", QTYPE_TEXT},
      {"setup/designs/hvmon.json", "Replication Integrity Trigger", "CheckedDoc", QTYPE_TEXT_LIST},
      {"setup/designs/hvmon.json", "Availability Trigger", "dbname", QTYPE_TEXT},
      {"setup/designs/hvmon.json", "ACL History Trigger", "DaysOfWeek", QTYPE_TEXT_LIST},
      {"setup/designs/hvmon.json", "User Trigger", "MaxFires", QTYPE_NUMBER},
      {"setup/designs/hvmon.json", "Compound Trigger", "Ddbname2", QTYPE_TEXT},
      {"setup/designs/hvmon.json", "Compound Trigger", "FFileName1", QTYPE_TEXT},
      {"setup/designs/hvmon.json", "Compound Trigger", "WSFieldValue1", QTYPE_NUMBER},
      {"setup/designs/hvmon.json", "Compound Trigger", "AVPort2", QTYPE_TEXT},
      {"setup/designs/hvmon.json", "Compound Trigger", "RRReplConditions2", QTYPE_TEXT_LIST},
      {"setup/designs/hvmon.json", "Compound Trigger", "conditionType2", QTYPE_TEXT},
      {"setup/designs/hvstats.json", "Statistics Report", "Availability.Daily", QTYPE_NUMBER},
      {"setup/designs/hvstats.json", "Server Status Log", "StatusTime", QTYPE_TIME},
      {"setup/designs/hvstats.json", "User Statistics", "STATS.Time.Current", QTYPE_TIME_RANGE},
      {"setup/designs/hvstatus.json", "Statistics Report", "Availability.Time", QTYPE_TIME},
      {"setup/designs/hvazl.json", "input", "trigger_type", QTYPE_NUMBER_RANGE},
      {"setup/designs/hvazl.json", "input", "History", QTYPE_COMPOSITE},
      {"setup/designs/hvazl.json", "Maintenance Profile", "Down_At", QTYPE_TIME_RANGE},
      {"setup/designs/hvpmstat.json", "StatDef", "APICountRef", QTYPE_NUMBER_RANGE},
      {"setup/designs/hvpmstat.json", "Mail Domain", "Threshold", QTYPE_NUMBER_RANGE},
      {"setup/designs/hvpmstat.json", "GlobalStatParams", "DBWriteInterval", QTYPE_NUMBER_RANGE},
      {"setup/designs/hvpmstat.json", "API Counter Definition", "APICntRef", QTYPE_NUMBER_RANGE},
      {"setup/designs/hvpmstat.json", "Publisher Configuration", "PublicationServer", QTYPE_TEXT_LIST},
      {"setup/designs/analyzer.json", "Chart", "ChartBaseline", QTYPE_NUMBER_RANGE},
      {"setup/designs/analyzer.json", "Chart", "ChartStartDate", QTYPE_TIME_RANGE},
      {"setup/designs/analyzer.json", "Report", "ScheduleDay", QTYPE_NUMBER_RANGE},
      {"setup/designs/analyzer.json", "Report", "ScheduleOccurrance", QTYPE_TEXT_LIST},
      {"setup/designs/analyzer.json", "Statistic", "StatisticDatabase", QTYPE_TEXT_LIST},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.design) + ": " + r.form + "/" + r.item);
    OQDatabase db;
    // Each row opens the template afresh, but templateOf builds it just for the first row of its
    // design.
    open(templateOf(r.design), db);
    OQForm form;
    ASSERT_EQ(db.GetForm(r.form, form), 0u);
    OQField field;
    // A missing form or item ends the whole test, while a wrong kind only marks its own row and
    // the loop goes on. The $Conflict row therefore expects the item to be present with an unknown
    // kind, which is not the same as expecting it to be absent.
    ASSERT_EQ(form.GetField(r.item, field), 0u);
    EXPECT_EQ(field.GetType(), r.kind);
  }
}

TEST_F(Designs, CommandAndTriggerDatabasesCarryEveryKindsForm) {
  ASSERT_EQ(build("setup/designs/hvcmd.json", "hvcmd.qtf"), 0);
  ASSERT_EQ(build("setup/designs/hvmon.json", "hvmon.qtf"), 0);
  // Twenty command forms, each of which must have a Description item; below them are fourteen
  // trigger forms, each of which must have SelectedIDs3. A new kind of command or trigger needs
  // its form name added here to be covered.
  const char* commands[] = {"Pager",
                            "Mail",
                            "Server",
                            "Program",
                            "Move",
                            "Reboot",
                            "Agent",
                            "SNMP Trap",
                            "Recycle",
                            "New Replica",
                            "NT Log",
                            "HVConsole",
                            "Move/Remove Document",
                            "Sleep",
                            "Restart",
                            "Kill",
                            "VRX",
                            "ACL",
                            "Screen",
                            "Sound"};
  const char* triggers[] = {"Application Trigger",
                            "Database Trigger",
                            "File Trigger",
                            "Statistic Trigger",
                            "User Trigger",
                            "White Space Trigger",
                            "Document Count Trigger",
                            "Document Timeout Trigger",
                            "Database Activity Trigger",
                            "ACL History Trigger",
                            "Compound Trigger",
                            "Availability Trigger",
                            "Replication Integrity Trigger",
                            "Replication Readiness Trigger"};
  OQDatabase cmd, mon;
  open("hvcmd.qtf", cmd);
  open("hvmon.qtf", mon);
  for (const char* f : commands) {
    OQForm form;
    // Non-fatal checks, so that one run lists all the forms that are missing. A missing form fails
    // the item check after it too, giving two messages for one cause.
    EXPECT_EQ(cmd.GetForm(f, form), 0u) << f;
    OQField field;
    EXPECT_EQ(form.GetField("Description", field), 0u) << f;
  }
  for (const char* f : triggers) {
    OQForm form;
    EXPECT_EQ(mon.GetForm(f, form), 0u) << f;
    OQField field;
    EXPECT_EQ(form.GetField("SelectedIDs3", field), 0u) << f;
  }
  // A condition group appears in the Compound form once per place, never unprefixed.
  std::vector<std::string> fields = designList(mon, "Compound Trigger", QNOTE_CLASS_FORM, "$Fields");
  // Counts and not flags, so that a Ddbname2 present twice fails just as a missing one does.
  int dbname2 = 0, bare = 0;
  for (const auto& f : fields) {
    // An entry of $Fields starts with the item name, followed by a tab. Cutting it there allows
    // whole names to be compared: a search for "dbname" inside the entry would also hit
    // "Ddbname2". An entry without a tab is kept whole, since substr accepts npos as a length.
    std::string name = f.substr(0, f.find('\t'));
    dbname2 += name == "Ddbname2";
    bare += name == "dbname" || name == "AppName";
  }
  EXPECT_EQ(dbname2, 1);
  EXPECT_EQ(bare, 0);
}

// Columns read by position: (view, column, source, flags), the source "item X" or "formula F".
TEST_F(Designs, ViewColumnsTheReadersTakeByPosition) {
  // A reader that takes columns by number breaks silently when one is inserted or moved, so
  // position, source and flags are pinned together. Formula sources are compared as exact text,
  // down to the spaces.
  struct Row {
    const char* design;
    const char* view;
    size_t column;
    const char* source;
    const char* flags;
  } rows[] = {
      {"setup/designs/hvazl.json", "Messages", 0, "item\tServer", "SC"},
      {"setup/designs/hvazl.json", "Messages", 1, "formula\t@Modified", "D"},
      {"setup/designs/hvazl.json", "Messages", 3, "item\tMessage", ""},
      {"setup/designs/hvazl.json", "($HV Agent Started)", 0, "formula\t@Created", "S"},
      {"setup/designs/hvazl.json", "($HV Agent Started)", 1, "item\tServer", ""},
      {"setup/designs/hvazl.json", "Last Agent Evaluation", 0, "item\tServer", "S"},
      {"setup/designs/hvazl.json", "Last Agent Evaluation", 1, "item\tServer", ""},
      {"setup/designs/hvazl.json", "($HVAgentDown)", 3,
       "formula\t@If(@IsAvailable(Maintenance); Maintenance; IsAgentDownAlert)", ""},
      {"setup/designs/hvstats.json", "Server Status Log View", 0, "item\tStatusTime", "D"},
      {"setup/designs/hvstats.json", "Server Status Log View", 2, "item\tStatus", ""},
      {"setup/designs/hvstatus.json", "Server Status Log View", 1, "item\tServerName", ""},
      {"setup/designs/hvpmstat.json", "($Statistic Definitions)", 0, "item\tName", "S"},
      {"setup/designs/hvpmstat.json", "Global Parameters", 1, "item\tInMemUpdateInterval", ""},
      {"setup/designs/hvpmstat.json", "($API Counter)", 0, "item\tAPICntRef", "S"},
      {"setup/designs/hvpmstat.json", "($API Counter)", 1, "item\tAPICntDesc", ""},
      {"setup/designs/analyzer.json", "(apiStatisticDetails)", 0, "item\tStatisticTitle", "S"},
      {"setup/designs/analyzer.json", "(apiStatisticDetails)", 4, "item\tStatisticDatabase", ""},
      {"setup/designs/analyzer.json", "(apiStatisticDetails)", 5, "item\tStatisticTitle", ""},
      {"setup/designs/analyzer.json", "(apiChartDetails)", 0, "item\tChartName", "S"},
      {"setup/designs/analyzer.json", "(apiChartDetails)", 9, "item\tChartPeriod", ""},
      {"setup/designs/analyzer.json", "(apiChartDetails)", 14, "item\tChartXAxisScale", ""},
      {"setup/designs/analyzer.json", "(apiChartDetails)", 27, "item\tChartLeftRefMinValue", ""},
      {"setup/designs/analyzer.json", "(apiChartDetails)", 29, "item\tChartRightRefMinValue", ""},
      {"setup/designs/analyzer.json", "(apiSchedule)", 0, "item\tScheduleOccurrance", ""},
      {"setup/designs/analyzer.json", "(apiSchedule)", 2, "item\tReportName", "S"},
      {"setup/designs/analyzer.json", "(apiSchedule)", 11, "item\tReportWorkDays", ""},
      {"setup/designs/analyzer.json", "(apiSchedule)", 17, "item\tReportEndTime", ""},
      {"setup/designs/analyzer.json", "StatisticDetails", 1, "item\tStatisticName", ""},
  };
  // Guards the end of a view, which the rows above can't do: they check "(apiChartDetails)" up to
  // column 29, and only the count of 30 notices a column appended after it.
  struct Count {
    const char* design;
    const char* view;
    size_t columns;
  } counts[] = {
      {"setup/designs/hvazl.json", "Messages", 4},
      {"setup/designs/hvazl.json", "($HVAgentDown)", 4},
      {"setup/designs/hvstats.json", "Server Status Log View", 3},
      {"setup/designs/analyzer.json", "(apiStatisticDetails)", 6},
      {"setup/designs/analyzer.json", "(apiChartDetails)", 30},
      {"setup/designs/analyzer.json", "(apiSchedule)", 18},
      {"setup/designs/analyzer.json", "StatisticDetails", 3},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.view) + " column " + std::to_string(r.column));
    OQDatabase db;
    open(templateOf(r.design), db);
    // flags TAB title TAB item|formula TAB source
    std::vector<std::string> cols = designList(db, r.view, QNOTE_CLASS_VIEW, "$ViewColumns");
    // Keeps the index below within the list. A view that is missing gives an empty list and stops
    // here too, since no column is less than 0.
    ASSERT_LT(r.column, cols.size());
    std::vector<std::string> parts = os::text::split(cols[r.column], '\t');
    // The column with source "item\tServer" and flags "SC" is stored as SC, title, item, Server,
    // so parts 2 and 3 joined by a tab give the row's source again. Part 1, the title, is not
    // compared. Columns without flags must still yield four parts, which relies on split keeping
    // an empty first part.
    ASSERT_EQ(parts.size(), 4u);
    EXPECT_EQ(parts[0], r.flags);
    EXPECT_EQ(parts[2] + "\t" + parts[3], r.source);
  }
  for (const auto& c : counts) {
    OQDatabase db;
    open(templateOf(c.design), db);
    EXPECT_EQ(designList(db, c.view, QNOTE_CLASS_VIEW, "$ViewColumns").size(), c.columns) << c.view;
  }
  OQDatabase azl;
  open(templateOf("setup/designs/hvazl.json"), azl);
  // The selection is compared as text here; LookoutViewsSelectAndOrderAlerts shows what it picks.
  // The blank after "is" belongs to the searched phrase.
  EXPECT_EQ(designText(azl, "($HVAgentDown)", QNOTE_CLASS_VIEW, "$ViewSelection"),
            "SELECT Form = \"input\" & trigger_type = -1 & @Contains(Message; \"Halvern Monitor is \")");
}

// The test writes five documents of four forms and never a global one, so the single entry in
// "Global Parameters" has to be the seed that the definition brings along. The views must then
// divide the six: one global, two definitions, two counters, and the publisher document in none of
// these views.
TEST_F(Designs, StatisticDefinitionsStartWithOneGlobalParametersDocument) {
  ASSERT_EQ(build("setup/designs/hvpmstat.json", "hvpmstat.qsf", "HV Statistic Definitions"), 0);
  const std::string path = data_ + "/hvpmstat.qsf";
  // Written before the database and its views are opened below. "Mail.Waiting" goes in ahead of
  // "Domain.Count", the reverse of the order expected from the view, so creation order can't pass
  // for sorting.
  ASSERT_EQ(qa::WriteDocument(path, "StatDef",
                              {{"Name", qa::ItemValue::textList({"Mail.Waiting"})},
                               {"Type", qa::ItemValue::textList({"Delta"})}}),
            0);
  ASSERT_EQ(qa::WriteDocument(path, "Mail Domain", {{"Name", qa::ItemValue::textList({"Domain.Count"})}}), 0);
  // Again the larger reference is written first, so that the view has to move the second document
  // to the front.
  ASSERT_EQ(qa::WriteDocument(path, "API Counter Definition",
                              {{"APICntDesc", qa::ItemValue::textList({"NSFDbOpen"})},
                               {"APICntRef", qa::ItemValue::numberList({65537})}}),
            0);
  ASSERT_EQ(qa::WriteDocument(path, "API Counter Definition",
                              {{"APICntDesc", qa::ItemValue::textList({"NSFNoteOpen"})},
                               {"APICntRef", qa::ItemValue::numberList({3})}}),
            0);
  ASSERT_EQ(qa::WriteDocument(path, "Publisher Configuration",
                              {{"ConfigurationStatus", qa::ItemValue::textList({"TRUE"})}}),
            0);
  OQDatabase db;
  open("hvpmstat.qsf", db);

  OQViewFolder global;
  ASSERT_EQ(db.GetViewFolder("Global Parameters", global), 0u);
  ASSERT_EQ(global.Open(), 0u);
  ASSERT_EQ(global.GetEntryCount(), 1u);
  // Reused for the entries of the three views; each GetEntry replaces what it held before.
  OQVFEntry e;
  ASSERT_EQ(global.GetEntry(0, e), 0u);
  OQItem interval;
  ASSERT_EQ(e.GetColumnItem(0, interval), 0u);
  // The value is a list even though it holds one number and column() prints it as "60"; comparing
  // the text alone would not show a change to a single number.
  EXPECT_EQ(interval.GetType(), QTYPE_NUMBER_RANGE);
  EXPECT_EQ(column(e, 0), "60");
  EXPECT_EQ(column(e, 1), "5");
  OQDocument seed;
  // The entry leads to the document behind the row, which has to be opened before its items can be
  // read. AddinTaskNames is checked for its kind, not for its contents.
  ASSERT_EQ(e.GetDocument(seed), 0u);
  ASSERT_EQ(seed.Open(), 0u);
  OQItem names;
  ASSERT_EQ(seed.GetItem("AddinTaskNames", names), 0u);
  EXPECT_EQ(names.GetType(), QTYPE_TEXT_LIST);

  // Definitions: every document but the global, counter and publisher ones, by name.
  OQViewFolder defs;
  ASSERT_EQ(db.GetViewFolder("($Statistic Definitions)", defs), 0u);
  ASSERT_EQ(defs.Open(), 0u);
  ASSERT_EQ(defs.GetEntryCount(), 2u);
  ASSERT_EQ(defs.GetEntry(0, e), 0u);
  EXPECT_EQ(column(e, 0), "Domain.Count");
  // Column 2 shows the form the document was written with, which is how the two kinds of
  // definition can be told apart in this shared view.
  EXPECT_EQ(column(e, 2), "Mail Domain");
  ASSERT_EQ(defs.GetEntry(1, e), 0u);
  EXPECT_EQ(column(e, 0), "Mail.Waiting");
  EXPECT_EQ(column(e, 1), "Delta");

  OQViewFolder counters;
  ASSERT_EQ(db.GetViewFolder("($API Counter)", counters), 0u);
  ASSERT_EQ(counters.Open(), 0u);
  ASSERT_EQ(counters.GetEntryCount(), 2u);
  ASSERT_EQ(counters.GetEntry(0, e), 0u);
  EXPECT_EQ(column(e, 1), "NSFNoteOpen");  // reference 3 sorts before 65537
}

TEST_F(Designs, LookoutViewsSelectAndOrderAlerts) {
  ASSERT_EQ(build("setup/designs/hvazl.json", "hvazl.qsf", "HV Advanced Lookout"), 0);
  const std::string path = data_ + "/hvazl.qsf";
  // Writes one alert document with the items that the views select, sort and show. `kind` goes
  // into trigger_type and `flag` into IsAgentDownAlert, both as lists of one value.
  auto alert = [&](const char* server, const char* message, double kind, const char* flag) {
    QNOTEID id = 0;
    EXPECT_EQ(qa::WriteDocument(path, "input",
                                {{"Server", qa::ItemValue::textList({server})},
                                 {"Priority", qa::ItemValue::textList({"2"})},
                                 {"Message", qa::ItemValue::textList({message})},
                                 {"IsAgentDownAlert", qa::ItemValue::textList({flag})},
                                 {"trigger_type", qa::ItemValue::numberList({kind})}},
                                &id),
              0);
    return id;
  };
  // Four alerts, one for each way through the selection of "($HVAgentDown)". The first and last
  // have kind -1 and contain "Halvern Monitor is ", so they are picked. "Disk full" fails on both
  // conditions; the start message has kind -1 but lacks the phrase. Beta is written first, yet
  // alpha must be listed first.
  alert("beta", "Halvern Monitor is not running on beta", -1, "Yes");
  alert("alpha", "Disk full", 3, "No");
  alert("alpha", "Halvern Monitor successfully started.", -1, "No");
  alert("alpha", "Halvern Monitor is in maintenance on alpha", -1, "Maintenance");
  OQDatabase db;
  open("hvazl.qsf", db);

  OQViewFolder down;
  ASSERT_EQ(db.GetViewFolder("($HVAgentDown)", down), 0u);
  ASSERT_EQ(down.Open(), 0u);
  ASSERT_EQ(down.GetEntryCount(), 2u);  // neither the trigger alert nor the start message
  OQVFEntry e;
  ASSERT_EQ(down.GetEntry(0, e), 0u);
  EXPECT_EQ(column(e, 0), "alpha");
  // The column prefers an item named Maintenance and falls back to IsAgentDownAlert. These
  // documents have no Maintenance item, so both values seen here come from the flag passed to
  // alert().
  EXPECT_EQ(column(e, 3), "Maintenance");
  ASSERT_EQ(down.GetEntry(1, e), 0u);
  EXPECT_EQ(column(e, 3), "Yes");

  OQViewFolder messages;
  ASSERT_EQ(db.GetViewFolder("Messages", messages), 0u);
  ASSERT_EQ(messages.Open(), 0u);
  ASSERT_EQ(messages.GetEntryCount(), 6u);  // alpha, three alerts, beta, one alert
  ASSERT_EQ(messages.GetEntry(0, e), 0u);
  EXPECT_TRUE(e.IsCategory());
  EXPECT_EQ(column(e, 0), "alpha");
  // Category rows take up positions of their own: alpha is 0, its three alerts are 1 to 3, beta is
  // 4 and its alert is 5.
  ASSERT_EQ(messages.GetEntry(4, e), 0u);
  EXPECT_TRUE(e.IsCategory());
  EXPECT_EQ(column(e, 0), "beta");
}

// Both designs have a view of this name and have to behave alike, so one body runs over the two of
// them, each with its own database file.
TEST_F(Designs, ServerStatusLogListsNewestFirst) {
  for (const char* design : {"setup/designs/hvstats.json", "setup/designs/hvstatus.json"}) {
    SCOPED_TRACE(design);
    std::string file = std::filesystem::path(design).stem().string() + ".qsf";
    ASSERT_EQ(build(design, file), 0);
    // A time on one fixed day, so the documents differ in the hour alone.
    auto at = [](int hour) {
      OQDatetime t;
      t.SetDate(12, 1, 2026);
      t.SetTime(hour, 0, 0, 0);
      return t.GetTimeDate();
    };
    // The order 9, 11, 10 is neither rising nor falling. The expected 11, 10, 9 is thus neither
    // the order of writing nor its reverse, and can only come from sorting.
    for (int hour : {9, 11, 10}) {
      ASSERT_EQ(qa::WriteDocument(data_ + "/" + file, "Server Status Log",
                                  {{"ServerName", qa::ItemValue::text("S" + std::to_string(hour))},
                                   {"StatusTime", qa::ItemValue::time(at(hour))},
                                   {"Status", qa::ItemValue::text(hour == 10 ? "Down" : "Up")}}),
                0);
    }
    // A document of another form, which the view must leave out: four documents are written and
    // three entries are expected.
    ASSERT_EQ(qa::WriteDocument(data_ + "/" + file, "Statistics Report",
                                {{"Server.Name", qa::ItemValue::text("Alpha/Acme")}}),
              0);
    OQDatabase db;
    open(file, db);
    OQViewFolder log;
    ASSERT_EQ(db.GetViewFolder("Server Status Log View", log), 0u);
    ASSERT_EQ(log.Open(), 0u);
    ASSERT_EQ(log.GetEntryCount(), 3u);
    std::vector<std::string> servers, status;
    for (DWORD i = 0; i < 3; ++i) {
      OQVFEntry e;
      ASSERT_EQ(log.GetEntry(i, e), 0u);
      OQItem t;
      ASSERT_EQ(e.GetColumnItem(0, t), 0u);
      // The time column has to keep its time kind and not arrive as formatted text.
      EXPECT_EQ(t.GetType(), QTYPE_TIME);
      servers.push_back(column(e, 1));
      status.push_back(column(e, 2));
    }
    // Sorting by server name would not give this order either: as text, descending, it would be
    // S9, S11, S10. The "Down" in the middle of the second list shows that each status stayed with
    // its own server, as only hour 10 was written with it.
    EXPECT_EQ(servers, (std::vector<std::string>{"S11", "S10", "S9"}));
    EXPECT_EQ(status, (std::vector<std::string>{"Up", "Down", "Up"}));
  }
}

}  // namespace
