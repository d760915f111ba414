// Views through the object interface: entries, categories, navigation, find and deleting entries.
#include <gtest/gtest.h>
#include <quillo/ocppq801.h>
#include <quillo/qadmin.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "testing/quillo.h"

namespace {

// Applies a JSON design to a new database, fills it with tasks and persons, and reads it back
// through views, navigators, forms and fields. The fixture does this anew for each test, so the
// positions and counts expected below follow from this design and the five documents made in
// SetUp(). A view folder keeps a current entry that Goto() and Find() move and later steps start
// from, which makes the order of calls in a test matter. The last test adds a view of thirty
// columns and compares the object layer with the C collection read.
const char* kDesign = R"json({
  "format": 1,
  "forms": [ { "name": "Task", "aliases": ["T"], "windowTitle": "\"Task: \" + Subject",
               "items": [ { "name": "Version", "type": "number", "formula": "2801" },
                          { "name": "Owner", "type": "text" } ] } ],
  "views": [
    { "name": "By Owner", "aliases": ["($Owners)"], "selection": "SELECT Form = \"Task\"",
      "columns": [
        { "title": "Owner", "item": "Owner", "sort": "ascending", "categorized": true },
        { "title": "Subject", "item": "Subject", "sort": "ascending" } ] },
    { "name": "People", "selection": "SELECT Form = \"Person\"",
      "columns": [ { "title": "Name", "item": "FullName", "sort": "ascending" },
                   { "title": "Size", "item": "Size" } ] }
  ],
  "folders": [ { "name": "$Inbox", "aliases": ["($Inbox)"] } ]
})json";

class OQViews : public hvtest::GroupwareRootTest {
 protected:
  // The session start must be chosen before SetUp() runs.
  OQViews() { options_.start = hvtest::GroupwareOptions::Start::Session; }
  void SetUp() override {
    GroupwareRootTest::SetUp();
    // An assertion that fails in the base SetUp() does not end this function by itself.
    if (HasFatalFailure()) return;
    ASSERT_EQ(QSFDbCreate("views.qsf", 0xFF01, 0), 0);
    ASSERT_EQ(quillo::admin::ApplyDesign("views.qsf", kDesign), 0);
    ASSERT_EQ(session_.GetDatabase(db_, "views.qsf"), 0u);
    ASSERT_EQ(db_.Open(), 0u);
    // Saved out of sort order, so the view has to do the sorting. "b2" must stay the first task,
    // because the window title test expects it as the first search result.
    task("Bob", "b2");
    task("Ann", "a1");
    task("Bob", "b1");
    person("CN=Jane Smith/O=Acme", 3);
    person("CN=John Doe/O=Acme", 5);
  }
  void TearDown() override {
    // Throwing is a global setting; a test that turned it on must not pass it to the next one.
    OQSetThrowAllErrorsGlobal(0);
    db_.Close();
    GroupwareRootTest::TearDown();
  }
  void task(const char* owner, const char* subject) {
    OQDocument d;
    ASSERT_EQ(db_.CreateDocument(d, "Task"), 0u);
    d.CreateItem("Owner", OQText(owner), QITEM_SUMMARY, 0);
    d.CreateItem("Subject", OQText(subject), QITEM_SUMMARY, 0);
    ASSERT_EQ(d.Save(0x100), 0u);
  }
  void person(const char* name, double size) {
    OQDocument d;
    ASSERT_EQ(db_.CreateDocument(d, "Person"), 0u);
    d.CreateItem("FullName", OQText(name), QITEM_SUMMARY, 0);
    d.CreateItem("Size", OQNumbers(size), QITEM_SUMMARY, 0);
    ASSERT_EQ(d.Save(0x100), 0u);
  }
  static std::string column(const OQVFEntry& e, WORD c) {
    OQItem it;
    // The marker tells a column that cannot be had from one whose text is empty.
    if (e.GetColumnItem(c, it) != 0) return "<none>";
    OQString s;
    it.GetText(s);
    return s.str();
  }
  OQDatabase db_;
};

TEST_F(OQViews, EntriesInViewOrderWithCategories) {
  OQViewFolder v;
  ASSERT_EQ(db_.GetViewFolder("($Owners)", v), 0u);
  OQString name;
  v.GetName(name);
  EXPECT_EQ(name.str(), "By Owner");
  ASSERT_EQ(v.Open(), 0u);
  ASSERT_EQ(v.GetEntryCount(), 5u);  // Ann, a1, Bob, b1, b2
  // Type 0 is a category at indent 0, type 1 a document at indent 1 below it; a document also
  // gives its category's value in column 0.
  struct Want {
    WORD type, indent;
    const char* col0;
    const char* col1;
  } want[] = {
      {0, 0, "Ann", ""}, {1, 1, "Ann", "a1"}, {0, 0, "Bob", ""}, {1, 1, "Bob", "b1"}, {1, 1, "Bob", "b2"}};
  OQVFEntry e;
  for (DWORD i = 0; i < 5; ++i) {
    // QNAV_NEXT_ALT goes through categories and documents alike, so after QNAV_FIRST the loop
    // index equals the position.
    ASSERT_EQ(v.Goto(i == 0 ? QNAV_FIRST : QNAV_NEXT_ALT, &e), 0u) << i;
    EXPECT_EQ(e.GetType(), want[i].type) << i;
    EXPECT_EQ(e.GetIndent(), want[i].indent) << i;
    EXPECT_EQ(e.GetPosition(), i);
    EXPECT_EQ(column(e, 0), want[i].col0) << i;
    if (e.IsMainTopic()) {
      EXPECT_EQ(column(e, 1), want[i].col1) << i;
    }
  }
  // A move that finds nothing leaves the current entry where it was.
  EXPECT_EQ(v.Goto(QNAV_NEXT, &e), OQ_WARN_NO_MORE_ENTRIES);
  ASSERT_EQ(v.GetCurrent(e), 0u);
  EXPECT_EQ(e.GetPosition(), 4u);  // stays on the last entry
  // From "b2" at 4 the parent is "Bob" at 2, and the first child of that is "b1" at 3.
  ASSERT_EQ(v.Goto(QNAV_PARENT, &e), 0u);
  EXPECT_EQ(e.GetPosition(), 2u);
  ASSERT_EQ(v.Goto(QNAV_CHILD, &e), 0u);
  EXPECT_EQ(e.GetPosition(), 3u);
  ASSERT_EQ(v.Goto(QNAV_FIRST, &e), 0u);
  // Peers share a level, so the move from "Ann" at 0 passes over "a1" at 1.
  ASSERT_EQ(v.Goto(QNAV_NEXT_PEER, &e), 0u);  // the next category
  EXPECT_EQ(e.GetPosition(), 2u);
  // The entry is optional; with null the call just moves.
  EXPECT_EQ(v.Goto(QNAV_PREV, nullptr), 0u);
  OQDocument doc;
  // Reads by position, counted from 0, whatever the current entry is.
  ASSERT_EQ(v.GetEntry(3, e), 0u);
  ASSERT_EQ(e.GetDocument(doc), 0u);
  ASSERT_EQ(doc.Open(), 0u);
  OQString s;
  doc.GetItemText("Subject", s);
  EXPECT_EQ(s.str(), "b1");
  // The last of the five entries is at position 4.
  EXPECT_EQ(v.GetEntry(9, e), OQ_ERR_RANGE);
}

TEST_F(OQViews, FindCategoryAndDescendants) {
  OQViewFolder v;
  ASSERT_EQ(db_.GetViewFolder("By Owner", v), 0u);
  ASSERT_EQ(v.Open(), 0u);
  OQVFNavigator nav;
  // "bo" finds "Bob", so the match ignores case and is content with the beginning. The result
  // holds the category alone, not the documents under it.
  ASSERT_EQ(v.Find("bo", nav), 0u);  // default options: partial, category
  ASSERT_EQ(nav.GetEntryCount(), 1u);
  OQVFEntry e;
  ASSERT_EQ(nav.GotoFirst(e), 0u);
  EXPECT_TRUE(e.IsCategory());
  EXPECT_EQ(nav.GotoNext(e), OQ_WARN_NO_MORE_ENTRIES);
  OQVFNavigator docs;
  // The current entry is the category just found, so these are its documents "b1" and "b2", in
  // view order.
  ASSERT_EQ(v.GetDescendants(1, docs), 0u);
  ASSERT_EQ(docs.GetEntryCount(), 2u);
  ASSERT_EQ(docs.GetEntry(1, e), 0u);
  EXPECT_EQ(column(e, 1), "b2");
  // After a find the walk goes on from the found entry.
  ASSERT_EQ(v.Goto(QNAV_NEXT_ALT, &e), 0u);
  EXPECT_EQ(column(e, 1), "b1");
  OQVFFindOptions exact;
  // Takes away partial matching; the flags left add up to 10, which is 8 + 2, and "bo" no longer
  // finds "Bob".
  exact.SetFlag(1, 0);
  EXPECT_EQ(exact.GetFlags(), 10);
  EXPECT_EQ(v.Find("bo", nav, &exact), OQ_WARN_ENTRY_NOT_FOUND);
  // A find without a match also empties the navigator, which still held the earlier result.
  EXPECT_EQ(nav.GetEntryCount(), 0u);
}

TEST_F(OQViews, FindDocumentsByNameFormsAndDelete) {
  OQViewFolder v;
  ASSERT_EQ(db_.GetViewFolder("People", v), 0u);
  ASSERT_EQ(v.Open(), 0u);
  OQVFEntry first;
  DWORD count = 0;
  OQVFNavigator nav;
  OQVFFindOptions exact;
  exact.SetFlag(1, 0);
  // The name is given in its short form while the item holds the form with "CN=" and "O="; they
  // match even with partial matching off.
  ASSERT_EQ(v.Find("John Doe/Acme", first, count, nav, &exact), 0u);
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(column(first, 0), "CN=John Doe/O=Acme");
  OQItem size;
  // Column 1 is "Size", which keeps its number type and can be read without going through text.
  ASSERT_EQ(first.GetColumnItem(1, size), 0u);
  double n = 0;
  ASSERT_EQ(size.GetNumber(n), 0u);
  EXPECT_EQ(n, 5);
  // Removes the first of the two persons in name order. The count is taken after Refresh().
  ASSERT_EQ(v.DeleteEntries(0, 1), 0u);
  ASSERT_EQ(v.Refresh(), 0u);
  EXPECT_EQ(v.GetEntryCount(), 1u);
  // One entry is left, so a start at 3 lies outside the view.
  EXPECT_EQ(v.DeleteEntries(3, 1), OQ_ERR_RANGE);

  OQViewFolderArray all, viewsOnly;
  ASSERT_EQ(db_.GetViews(0, all), 0u);
  ASSERT_EQ(db_.GetViews(1, viewsOnly), 0u);
  // The argument 1 leaves out folders, and the design has exactly one.
  EXPECT_EQ(all.GetCount(), viewsOnly.GetCount() + 1);
  OQViewFolder missing;
  EXPECT_EQ(db_.GetViewFolder("Nope", missing), OQSTATUS(QERR_DESIGN_NOT_FOUND));
  // Turned on only here, because the calls above compare the status they return.
  OQSetThrowAllErrorsGlobal(1);
  EXPECT_THROW(missing.Open(), OQSTATUS);
}

TEST_F(OQViews, FormsFieldsAndWindowTitle) {
  OQForm form;
  ASSERT_EQ(db_.GetForm("T", form), 0u);  // by alias
  EXPECT_EQ(form.GetNoteClass(), QNOTE_CLASS_FORM);
  OQField field;
  // Field names are found without regard to case; the design spells it "Version".
  ASSERT_EQ(form.GetField("version", field), 0u);
  EXPECT_EQ(field.GetType(), QTYPE_NUMBER);
  OQFormula f;
  ASSERT_EQ(field.GetValueFormula(f), 0u);
  OQItem r;
  // The formula is a constant, so it needs no document.
  ASSERT_EQ(f.Evaluate(nullptr, r), 0u);
  double v = 0;
  ASSERT_EQ(r.GetNumber(v), 0u);
  EXPECT_EQ(v, 2801);
  ASSERT_EQ(form.GetField("Owner", field), 0u);
  EXPECT_EQ(field.GetType(), QTYPE_TEXT);
  // "Owner" has no formula in the design, which is reported like a missing design element.
  EXPECT_EQ(field.GetValueFormula(f), OQSTATUS(QERR_DESIGN_NOT_FOUND));
  EXPECT_EQ(form.GetField("Nope", field), OQSTATUS(QERR_DESIGN_NOT_FOUND));

  OQNoteArray docs;
  ASSERT_EQ(db_.Search("Form = \"Task\"", docs), 0u);
  OQDocument doc;
  ASSERT_EQ(db_.GetDocument(docs[0].GetNoteID(), doc), 0u);
  ASSERT_EQ(doc.Open(), 0u);
  OQForm named;
  ASSERT_EQ(doc.GetFormNote(named), 0u);
  // The document leads to its form by way of its form name, and that must be the note the alias
  // found.
  EXPECT_EQ(named.GetNoteID(), form.GetNoteID());
  ASSERT_EQ(named.GetWindowTitleFormula(f), 0u);
  // This formula reads Subject, so it needs the opened document: "Task: " and "b2" give the title.
  ASSERT_EQ(f.Evaluate(&doc, r), 0u);
  OQString title;
  r.GetText(title);
  EXPECT_EQ(title.str(), "Task: b2");
  OQForm none;
  // Documents of this form exist, but the design defines no such form.
  EXPECT_EQ(db_.GetForm("Person", none), OQSTATUS(QERR_DESIGN_NOT_FOUND));
}

// The C collection read gives at most QCOLL_MAX_VALUES columns; the object layer gives every one.
TEST_F(OQViews, EveryColumnOfAWideView) {
  std::string columns, sep;
  for (int c = 0; c < 30; ++c) {
    // sep is empty for the first column and a comma from then on, so the list has no stray comma;
    // only column 0 is sorted.
    columns += sep + "{ \"title\": \"C" + std::to_string(c) + "\", \"item\": \"I" + std::to_string(c) + "\"" +
               (c == 0 ? ", \"sort\": \"ascending\"" : "") + " }";
    sep = ", ";
  }
  const std::string design =
      R"({ "format": 1, "views": [ { "name": "Wide", "selection": "SELECT Form = \"W\"",
      "columns": [ )" +
      columns + " ] } ] }";
  // Applied while db_ is open; the new view is then found without opening the database again.
  ASSERT_EQ(quillo::admin::ApplyDesign("views.qsf", design.c_str()), 0);
  OQDocument d;
  ASSERT_EQ(db_.CreateDocument(d, "W"), 0u);
  for (int c = 0; c < 30; ++c)
    d.CreateItem(("I" + std::to_string(c)).c_str(), OQText(("v" + std::to_string(c)).c_str()), QITEM_SUMMARY,
                 0);
  ASSERT_EQ(d.Save(0), 0u);

  OQViewFolder v;
  ASSERT_EQ(db_.GetViewFolder("Wide", v), 0u);
  ASSERT_EQ(v.Open(), 0u);
  OQVFEntry e;
  ASSERT_EQ(v.Goto(QNAV_FIRST, &e), 0u);
  EXPECT_EQ(column(e, 24), "v24");
  // Columns count from 0, so 29 is the last of the thirty and 30 is the first that does not exist.
  EXPECT_EQ(column(e, 29), "v29");
  EXPECT_EQ(column(e, 30), "<none>");

  QNOTEID viewId = 0;
  ASSERT_EQ(QIFFindView(db_.GetHandle(), "Wide", &viewId), 0);
  QHANDLE hc = 0;
  ASSERT_EQ(qcCollectionOpen(db_.GetHandle(), viewId, 0, &hc), 0);
  uint32_t pos = 0, count = 0;
  QBOOL more = 0;
  QMEMHANDLE hb = 0;
  ASSERT_EQ(qcCollectionRead(hc, &pos, 0, QCOLL_SUMMARY, &hb, &count, &more), 0);
  // The buffer stays usable after the collection is closed, and it is up to this test to free it.
  qcCollectionClose(hc);
  ASSERT_EQ(count, 1u);
  const auto* p = static_cast<const uint8_t*>(qcMemLock(hb));
  // The entry starts with its number of values, low byte first; for this view it stops at the
  // limit although thirty columns exist.
  EXPECT_EQ(p[0] | (p[1] << 8), QCOLL_MAX_VALUES);
  qcMemUnlock(hb);
  qcMemFree(hb);
}

}  // namespace
