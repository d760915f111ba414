// A database's design taken again from the template it inherits from, found among the templates of the data
// directory.
#include <gtest/gtest.h>
#include <quillo/nquillo.h>
#include <quillo/qadmin.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "store_fixture.h"

namespace {

// The template's current design and the older one the database was made from.
const char* kTemplate = R"({"format": 1,
  "template": {"templateName": "Alerts", "title": "Alerts Template"},
  "forms": [{"name": "Alert", "aliases": ["input"], "items": [{"name": "Server"}, {"name": "Priority"}]}],
  "views": [{"name": "Messages", "selection": "SELECT Form = \"input\"",
             "columns": [{"title": "Server", "item": "Server"}]}],
  "about": "About version 2"})";
// Differs from the template wherever a refresh should show: the form has no Priority, Messages
// selects everything and Old View exists only here. The document and the older about text are
// there to be found unchanged afterwards.
const char* kOldDesign = R"({"format": 1,
  "template": {"templateName": "Alerts"},
  "forms": [{"name": "Alert", "aliases": ["input"], "items": [{"name": "Server"}]}],
  "views": [{"name": "Messages", "selection": "SELECT @All", "columns": []},
            {"name": "Old View", "selection": "SELECT @All", "columns": []}],
  "about": "About version 1",
  "documents": [{"items": [{"name": "Form", "value": "input"}, {"name": "Server", "value": "Alpha"}]}]})";

// Each test starts with alerts.qsf made from the old design and open in db_; the helpers below
// read through that handle, so they see what a refresh through it has done.
class DesignRefreshTest : public qtest::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    std::filesystem::create_directories(data_ + "/templates");
    // Lies one directory below the data directory, so a refresh succeeds only if its search for
    // templates goes into subdirectories.
    ASSERT_EQ(quillo::admin::CreateDatabase("templates/alerts.qtf", "", kTemplate), 0);
    // Templates that do not offer the name, and a file that is no database at all.
    ASSERT_EQ(quillo::admin::CreateDatabase("a_other.qtf", "",
                                            R"({"format": 1, "template": {"templateName": "Other"},
                                                "views": [{"name": "Other View", "columns": []}]})"),
              0);
    // The temporary stream is closed at the end of this statement, so the bytes are on file before
    // any refresh looks through the directory. A search that meets this file has to pass over it
    // and go on.
    std::ofstream(data_ + "/broken.qtf") << "not a database";
    ASSERT_EQ(quillo::admin::CreateDatabase("alerts.qsf", "Alerts", kOldDesign), 0);
    ASSERT_EQ(QSFDbOpen("alerts.qsf", &db_), 0);
  }
  // A failed ASSERT in SetUp leaves db_ at 0, hence the check; an open handle is closed before the
  // base class tears down.
  void TearDown() override {
    if (db_) qcDbClose(db_);
    StoreTest::TearDown();
  }

  // Finds the note by name or alias and gives one item as text, the values of a list joined by
  // '|'. Every failed lookup reads as "(none)", whatever its status.
  std::string designText(uint16_t cls, const char* name, const char* item) {
    QNOTEID id = 0;
    if (QIFFindDesignNote(db_, name, cls, &id)) return "(none)";
    QNOTEHANDLE n = 0;
    EXPECT_EQ(QSFNoteOpen(db_, id, 0, &n), 0);
    char buf[512];
    uint16_t len = QSFItemConvertToText(n, item, buf, sizeof buf, '|');
    QSFnoteClose(n);
    return std::string(buf, len);
  }

  // Counts the ids of the class mask whose top bit is clear; the others are in the table but are
  // not live notes. A failed call also gives 0, so expect a count above 0 where failure must show.
  uint32_t count(uint16_t classMask) {
    QHANDLE ids = 0;
    TIMEDATE since;
    qcTimeSetSpecial(&since, 2);
    if (qcDbChangedIdTable(db_, classMask, &since, &ids, nullptr)) return 0;
    uint32_t live = 0;
    QNOTEID id = 0;
    for (QBOOL first = 1; qcIdTableNext(ids, first, &id); first = 0)
      if (!(id & 0x80000000u)) ++live;
    qcMemFree(ids);
    return live;
  }

  // Both buffers start zeroed, so a field for which nothing is written reads as an empty string.
  std::string info(uint16_t field) {
    char buf[QDBINFO_SIZE] = {}, out[QDBINFO_SIZE] = {};
    EXPECT_EQ(QSFDbInfoGet(db_, buf), 0);
    QSFDbInfoParse(buf, field, out, sizeof out);
    return out;
  }

  QDBHANDLE db_ = 0;
};

TEST_F(DesignRefreshTest, TemplateDesignReplacesTheDatabasesOwn) {
  // In this database the definition's templateName has become the name it inherits from, which is
  // what the refresh looks up.
  ASSERT_EQ(info(QDBINFO_INHERIT), "Alerts");
  ASSERT_EQ(count(QNOTE_CLASS_VIEW), 2u);
  // Found by the alias "input", as the form's name is Alert. Each item of the form gives one
  // entry, so the added Priority later shows as a second one after '|'.
  EXPECT_EQ(designText(QNOTE_CLASS_FORM, "input", "$Fields"), "Server\ttext\t");

  ASSERT_EQ(DesignRefresh("", db_, 0, nullptr, nullptr), 0);
  EXPECT_EQ(designText(QNOTE_CLASS_FORM, "input", "$Fields"), "Server\ttext\t|Priority\ttext\t");
  EXPECT_EQ(designText(QNOTE_CLASS_VIEW, "Messages", "$ViewSelection"), "SELECT Form = \"input\"");
  EXPECT_EQ(designText(QNOTE_CLASS_VIEW, "Old View", "$TITLE"), "(none)");  // the template has no such view
  EXPECT_EQ(count(QNOTE_CLASS_VIEW), 1u);
  EXPECT_EQ(count(QNOTE_CLASS_FORM), 1u);
  // Documents, the information buffer and the database's own help note stay as they were.
  EXPECT_EQ(count(QNOTE_CLASS_DOCUMENT), 1u);
  // The template's own title, "Alerts Template", must not come over with its design.
  EXPECT_EQ(info(QDBINFO_TITLE), "Alerts");
  // Nor the name it offers: with that, this database would itself offer "Alerts" as a template.
  EXPECT_EQ(info(QDBINFO_TEMPLATE), "");
  QNOTEID about = 0;
  ASSERT_EQ(qcDbSpecialNoteId(db_, QNOTE_CLASS_INFO, &about), 0);
  QNOTEHANDLE n = 0;
  ASSERT_EQ(QSFNoteOpen(db_, about, 0, &n), 0);
  EXPECT_EQ(text(n, "Body"), "About version 1");
  QSFnoteClose(n);

  // Again, by the server's own name: the same design, nothing doubled.
  ASSERT_EQ(DesignRefresh("CN=Alpha/O=Acme", db_, 0, nullptr, nullptr), 0);
  EXPECT_EQ(count(QNOTE_CLASS_VIEW), 1u);
  EXPECT_EQ(count(QNOTE_CLASS_FORM), 1u);
  EXPECT_EQ(designText(QNOTE_CLASS_VIEW, "Messages", "$ViewSelection"), "SELECT Form = \"input\"");
}

TEST_F(DesignRefreshTest, NoTemplateToTakeTheDesignFrom) {
  char buf[QDBINFO_SIZE] = {};
  ASSERT_EQ(QSFDbInfoGet(db_, buf), 0);
  struct Case {
    const char* inherited;
    QSTATUS status;
  } cases[] = {
      {"", QERR_DESIGN_NOT_FOUND},         // inherits from no template
      {"Missing", QERR_DESIGN_NOT_FOUND},  // no template offers the name
      {"alerts", 0},                       // names compare without regard to case
  };
  for (const auto& c : cases) {
    // Only the inherited name changes from round to round; the rest of the buffer stays as first
    // read. It has to be set in the database before the refresh, which is given no name of its
    // own.
    QSFDbInfoModify(buf, QDBINFO_INHERIT, c.inherited);
    ASSERT_EQ(QSFDbInfoSet(db_, buf), 0);
    EXPECT_EQ(DesignRefresh(nullptr, db_, 0, nullptr, nullptr), c.status) << c.inherited;
  }
  // The last case left a name that resolves, so this failure comes from the server name alone.
  EXPECT_EQ(DesignRefresh("CN=Nowhere/O=Acme", db_, 0, nullptr, nullptr), QERR_NO_PATH_TO_SERVER);
  EXPECT_EQ(DesignRefresh("", 0, 0, nullptr, nullptr), QERR_BAD_HANDLE);
  // An empty path opens a valid handle that stands for no database file, so the status differs
  // from that of handle 0 above.
  QDBHANDLE server = 0;
  ASSERT_EQ(QSFDbOpen("", &server), 0);
  EXPECT_EQ(DesignRefresh("", server, 0, nullptr, nullptr), QERR_NOT_A_DB);
  qcDbClose(server);
}

}  // namespace
