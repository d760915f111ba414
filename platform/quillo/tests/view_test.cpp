// Views: selection, sorting, expansion and categories as the design says; collections, find and folders.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include <sys/wait.h>
#include <unistd.h>

#include "store/design.h"
#include "store/view.h"
#include "store_fixture.h"

namespace {

const char* kDesign = R"json({
  "format": 1,
  "template": { "templateName": "Test Template" },
  "forms": [ { "name": "Task", "aliases": ["T"], "items": [ { "name": "Owner", "type": "text" } ] } ],
  "views": [
    { "name": "By Owner", "aliases": ["($Owners)"], "selection": "SELECT Form = \"Task\"",
      "columns": [
        { "title": "Owner", "item": "Owner", "sort": "ascending", "categorized": true },
        { "title": "Prio", "item": "Prio", "sort": "descending" },
        { "title": "Subject", "item": "Subject" } ] },
    { "name": "Tags", "selection": "SELECT Form = \"Task\"",
      "columns": [ { "title": "Tag", "item": "Tags", "sort": "ascending", "explode": true } ] }
  ],
  "folders": [ { "name": "$Inbox", "aliases": ["($Inbox)"] } ],
  "documents": [ { "items": [ { "name": "Form", "type": "text", "value": "Seed" } ] } ]
})json";

class ViewTest : public qtest::StoreTest {
 protected:
  void SetUp() override {
    qtest::StoreTest::SetUp();
    db = createAndOpen("views.qsf");
    std::string err;
    ASSERT_EQ(quillo::store::applyDesign(db, kDesign, true, &err), 0) << err;
  }
  void TearDown() override {
    qcDbClose(db);
    qtest::StoreTest::TearDown();
  }

  QNOTEID task(const char* owner, double prio, const char* subject, std::vector<std::string> tags = {}) {
    QNOTEHANDLE n;
    EXPECT_EQ(QSFNoteCreate(db, &n), 0);
    QSFItemSetText(n, "Form", "Task", 0xFFFF);
    QSFItemSetText(n, "Owner", owner, 0xFFFF);
    QSFItemSetNumber(n, "Prio", &prio);
    QSFItemSetText(n, "Subject", subject, 0xFFFF);
    for (auto& t : tags) QSFItemAppendTextList(n, "Tags", t.c_str(), 0xFFFF, 0);
    EXPECT_EQ(QSFNoteUpdate(n, 0), 0);
    QNOTEID id;
    qcNoteHeaderGet(n, QHDR_ID, &id);
    QSFnoteClose(n);
    return id;
  }

  // "C:<owner>" for categories, the subject for documents, in collection order.
  std::vector<std::string> read(QNOTEID view) {
    QHANDLE c;
    EXPECT_EQ(qcCollectionOpen(db, view, 0, &c), 0);
    uint32_t pos = 0, count = 0;
    QBOOL more = 1;
    QMEMHANDLE buf;
    EXPECT_EQ(qcCollectionRead(c, &pos, 0, QCOLL_NOTEID | QCOLL_SUMMARY, &buf, &count, &more), 0);
    EXPECT_FALSE(more);
    auto p = static_cast<const uint8_t*>(qcMemLock(buf));
    std::vector<std::string> out;
    for (uint32_t i = 0; i < count; ++i) {
      QNOTEID id;
      uint16_t type, nv;
      std::memcpy(&id, p, 4);
      std::memcpy(&type, p + 4, 2);
      std::memcpy(&nv, p + 6, 2);
      p += 8;
      std::vector<std::string> vals;
      for (uint16_t k = 0; k < nv; ++k) {
        uint16_t t;
        uint32_t len;
        std::memcpy(&t, p, 2);
        std::memcpy(&len, p + 2, 4);
        vals.emplace_back(reinterpret_cast<const char*>(p + 6), t == QTYPE_TEXT ? len : 0);
        p += 6 + len;
      }
      out.push_back(type == QENTRY_CATEGORY ? "C:" + vals[0] : vals.back());
    }
    qcMemFree(buf);
    qcCollectionClose(c);
    return out;
  }

  using List = std::vector<std::string>;

  // The documents' subjects in `view`, sorted (categories left out).
  std::vector<std::string> subjects(QNOTEID view) {
    std::vector<std::string> out;
    for (const auto& e : read(view))
      if (e.rfind("C:", 0) != 0) out.push_back(e);
    std::sort(out.begin(), out.end());
    return out;
  }

  // A task of bob's and the "By Owner" view that shows it; 0 where the view fails.
  QNOTEID byOwnerWithBob() {
    task("bob", 1, "b-low");
    QNOTEID view = 0;
    EXPECT_EQ(QIFFindView(db, "By Owner", &view), 0);
    EXPECT_EQ(subjects(view), (List{"b-low"}));
    return view;
  }

  // A task written through the handle `h` (not the fixture's).
  static void taskThrough(QDBHANDLE h, const char* owner, const char* subject) {
    QNOTEHANDLE n;
    ASSERT_EQ(QSFNoteCreate(h, &n), 0);
    QSFItemSetText(n, "Form", "Task", 0xFFFF);
    QSFItemSetText(n, "Owner", owner, 0xFFFF);
    QSFItemSetText(n, "Subject", subject, 0xFFFF);
    ASSERT_EQ(QSFNoteUpdate(n, 0), 0);
    QSFnoteClose(n);
  }

  QDBHANDLE db = 0;
};

TEST_F(ViewTest, CategoriesSortDescendingAndSelection) {
  task("bob", 1, "b-low");
  task("Alice", 2, "a-mid");
  task("bob", 9, "b-high");
  task("alice", 5, "a-top");  // same category as "Alice": keys compare folded
  QNOTEHANDLE memo;
  QSFNoteCreate(db, &memo);
  QSFItemSetText(memo, "Form", "Memo", 0xFFFF);
  QSFNoteUpdate(memo, 0);
  QSFnoteClose(memo);
  QNOTEID view;
  ASSERT_EQ(QIFFindView(db, "($owners)", &view), 0);
  // the category takes the spelling of its first document in view order (Prio 5 before Prio 2)
  EXPECT_EQ(read(view), (std::vector<std::string>{"C:alice", "a-top", "a-mid", "C:bob", "b-high", "b-low"}));

  // a change of the file is seen at the next open of the view
  task("carol", 1, "c-one");
  EXPECT_EQ(read(view).size(), 8u);

  std::shared_ptr<const quillo::store::ViewData> v;
  ASSERT_EQ(quillo::store::viewEntries(db, view, v), 0);
  auto cat = quillo::store::findInView(*v, "BOB", QFIND_CATEGORY | QFIND_PARTIAL);
  ASSERT_EQ(cat.size(), 1u);
  EXPECT_EQ(v->entry(cat[0]).type, QENTRY_CATEGORY);
  EXPECT_EQ(v->entry(cat[0] + 1).indent, 1);
  EXPECT_EQ(quillo::store::findInView(*v, "car", QFIND_PARTIAL).size(), 1u);
  EXPECT_TRUE(quillo::store::findInView(*v, "car", 0).empty());
  EXPECT_TRUE(quillo::store::findInView(*v, "ALICE", QFIND_CASE).empty());
}

TEST_F(ViewTest, ExpandedColumnGivesOneEntryPerValue) {
  task("x", 1, "both", {"red", "blue"});
  task("x", 1, "red only", {"red"});
  QNOTEID view;
  ASSERT_EQ(QIFFindView(db, "Tags", &view), 0);
  std::shared_ptr<const quillo::store::ViewData> v;
  ASSERT_EQ(quillo::store::viewEntries(db, view, v), 0);
  std::vector<std::string> keys;
  for (size_t i = 0; i < v->size(); ++i) {
    auto value = v->entry(i).values[0].value;
    keys.push_back(std::string(value.begin(), value.end()));
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"blue", "red", "red"}));
}

// Every entry with its values, for comparing two states of a view.
std::vector<std::string> dump(const quillo::store::ViewData& v) {
  std::vector<std::string> out;
  for (size_t i = 0; i < v.size(); ++i) {
    auto e = v.entry(i);
    std::string line =
        std::to_string(e.type) + " " + std::to_string(e.noteId) + " " + std::to_string(e.indent);
    for (const auto& val : e.values)
      line += " " + std::to_string(val.type) + ":" + std::string(val.value.begin(), val.value.end());
    out.push_back(std::move(line));
  }
  return out;
}

// A view kept current follows each kind of change from the changed notes, and shows what computing it whole
// shows; a change that leaves no changed note behind has it computed whole. States handed out before stay.
TEST_F(ViewTest, EntriesFollowEachChangeAsComputingThemWholeWould) {
  QNOTEID owners, tags;
  ASSERT_EQ(QIFFindView(db, "By Owner", &owners), 0);
  ASSERT_EQ(QIFFindView(db, "Tags", &tags), 0);
  QNOTEID a = task("bob", 1, "b-low", {"red"});
  QNOTEID b = task("alice", 2, "a-mid", {"blue", "red"});
  QNOTEID c = task("carol", 3, "c-one");
  int links = 0;
  // the same file under another name (a link: the write-ahead log is the file's own): a view never seen
  // there, so computed whole
  auto whole = [&](QNOTEID view) {
    std::string name = "whole" + std::to_string(++links) + ".qsf";
    std::filesystem::create_symlink(data_ + "/views.qsf", data_ + "/" + name);
    QDBHANDLE other;
    EXPECT_EQ(QSFDbOpen(name.c_str(), &other), 0);
    std::shared_ptr<const quillo::store::ViewData> v;
    EXPECT_EQ(quillo::store::viewEntries(other, view, v), 0);
    qcDbClose(other);
    EXPECT_FALSE(v->followed);
    return dump(*v);
  };
  auto current = [&](QNOTEID view, bool& followed) {
    std::shared_ptr<const quillo::store::ViewData> v;
    EXPECT_EQ(quillo::store::viewEntries(db, view, v), 0);
    followed = v->followed;
    return v;
  };
  bool followed;
  auto before = current(owners, followed);
  auto beforeTags = current(tags, followed);
  std::vector<std::string> kept = dump(*before);
  auto set = [&](QNOTEID id, const char* item, const char* text) {
    QNOTEHANDLE n;
    ASSERT_EQ(QSFNoteOpen(db, id, 0, &n), 0);
    QSFItemSetText(n, item, text, 0xFFFF);
    ASSERT_EQ(QSFNoteUpdate(n, 0), 0);
    QSFnoteClose(n);
  };
  QDBHANDLE copyFrom = createAndOpen("source.qsf");
  // a task of an owner written through another handle
  auto taskIn = [](QDBHANDLE h, const char* owner) {
    QNOTEHANDLE n;
    ASSERT_EQ(QSFNoteCreate(h, &n), 0);
    QSFItemSetText(n, "Form", "Task", 0xFFFF);
    QSFItemSetText(n, "Owner", owner, 0xFFFF);
    ASSERT_EQ(QSFNoteUpdate(n, 0), 0);
    QSFnoteClose(n);
  };
  struct Step {
    const char* what;
    std::function<void()> change;
    bool follows;
  } steps[] = {
      {"a new task", [&] { task("dave", 4, "d-one", {"green"}); }, true},
      {"first of its category", [&] { task("alice", 9, "a-top", {"blue"}); }, true},
      {"an owner changed", [&] { set(a, "Owner", "alice"); }, true},
      {"a sort value changed",
       [&] {
         QNOTEHANDLE n;
         QSFNoteOpen(db, b, 0, &n);
         double p = 0;
         QSFItemSetNumber(n, "Prio", &p);
         QSFNoteUpdate(n, 0);
         QSFnoteClose(n);
       },
       true},
      {"tags changed", [&] { set(b, "Tags", "yellow"); }, true},
      {"out of the selection", [&] { set(c, "Form", "Memo"); }, true},
      {"back into it", [&] { set(c, "Form", "Task"); }, true},
      {"deleted", [&] { ASSERT_EQ(QSFNoteDelete(db, a, 0), 0); }, true},
      {"written through another handle",
       [&] {
         QDBHANDLE other;
         ASSERT_EQ(QSFDbOpen("views.qsf", &other), 0);
         taskIn(other, "bob");
         qcDbClose(other);
       },
       true},
      {"copied in",
       [&] {
         taskIn(copyFrom, "erin");
         ASSERT_EQ(qcDbCopySince(copyFrom, db, nullptr, 0), 0);
       },
       true},
      {"removed without a stub", [&] { ASSERT_EQ(QSFNoteDelete(db, c, QDELETE_NOSTUB), 0); }, false},
      {"the design applied again", [&] { ASSERT_EQ(quillo::store::applyDesign(db, kDesign, false), 0); },
       false},
  };
  for (const auto& step : steps) {
    step.change();
    // a design applied again gives the views new note ids
    ASSERT_EQ(QIFFindView(db, "By Owner", &owners), 0);
    ASSERT_EQ(QIFFindView(db, "Tags", &tags), 0);
    for (QNOTEID view : {owners, tags}) {
      auto v = current(view, followed);
      EXPECT_EQ(followed, step.follows) << step.what;
      EXPECT_EQ(dump(*v), whole(view)) << step.what;
    }
  }
  EXPECT_EQ(dump(*before), kept);
  EXPECT_GT(before->size(), 0u);
  EXPECT_GT(beforeTags->size(), 0u);
  qcDbClose(copyFrom);
}

// Views beyond the process's limit are dropped: the next use computes them whole, with the same entries,
// and an earlier state handed out stays as it was.
TEST_F(ViewTest, ViewsDroppedBeyondTheLimitComeBackWithTheSameEntries) {
  QNOTEID owners, tags;
  ASSERT_EQ(QIFFindView(db, "By Owner", &owners), 0);
  ASSERT_EQ(QIFFindView(db, "Tags", &tags), 0);
  task("bob", 1, "b-low", {"red"});
  task("alice", 2, "a-mid", {"blue", "red"});
  quillo::store::setViewStateLimit(1);
  struct Restore {
    ~Restore() { quillo::store::setViewStateLimit(128); }
  } restore;
  auto open = [&](QNOTEID view) {
    std::shared_ptr<const quillo::store::ViewData> v;
    EXPECT_EQ(quillo::store::viewEntries(db, view, v), 0);
    return v;
  };
  auto first = open(owners);
  std::vector<std::string> kept = dump(*first);
  task("carol", 3, "c-one", {"red"});
  EXPECT_TRUE(open(owners)->followed);  // kept: caught up
  open(tags);                           // owners dropped
  task("dave", 4, "d-one", {"green"});
  auto again = open(owners);
  EXPECT_FALSE(again->followed);
  task("erin", 5, "e-one");
  auto followed = open(owners);  // kept again from there on
  EXPECT_TRUE(followed->followed);
  quillo::store::setViewStateLimit(128);
  std::vector<std::string> now = dump(*followed);
  EXPECT_EQ(now.size(), kept.size() + 6);  // three documents, each under a new owner
  EXPECT_EQ(dump(*first), kept);
  // the same as the view computed in a process that never dropped it: through a link to the file
  std::filesystem::create_symlink(data_ + "/views.qsf", data_ + "/link.qsf");
  QDBHANDLE other;
  ASSERT_EQ(QSFDbOpen("link.qsf", &other), 0);
  std::shared_ptr<const quillo::store::ViewData> whole;
  ASSERT_EQ(quillo::store::viewEntries(other, owners, whole), 0);
  qcDbClose(other);
  EXPECT_EQ(now, dump(*whole));
}

// A view reads of each document only the items its row is made of: those its columns show, those its
// column formulas read and, where the keys cannot tell, those its selection reads. Its rows are those of the
// whole notes, computed whole and caught up, in files whose rows are read in each way: few items a note
// (walked), many (found by their keys), and few candidates among many notes (each by its id).
TEST_F(ViewTest, RowsAreMadeOfTheItemsTheViewReads) {
  const char* design = R"json({
    "format": 1,
    "views": [
      { "name": "Picked", "selection": "SELECT @Left(Kind; 1) = \"T\"",
        "columns": [ { "title": "Owner", "item": "Owner", "sort": "ascending" },
                     { "title": "Line", "formula": "Subject + \"/\" + Hidden" } ] },
      { "name": "Tasks", "selection": "SELECT Form = \"Task\"",
        "columns": [ { "title": "Owner", "item": "Owner", "sort": "ascending" },
                     { "title": "Line", "formula": "Subject + \"/\" + Hidden" } ] }
    ]
  })json";
  // OtherNotesBetween: a note the views never show before each other one, so that a walk over the notes
  // passes over rows of notes between those it reads
  enum class Shape { FewItems, ManyItems, ManyOtherNotes, OtherNotesBetween };
  for (Shape shape : {Shape::FewItems, Shape::ManyItems, Shape::ManyOtherNotes, Shape::OtherNotesBetween}) {
    std::string name = "read" + std::to_string(static_cast<int>(shape)) + ".qsf";
    SCOPED_TRACE(name);
    QDBHANDLE h = createAndOpen(name.c_str());
    std::string err;
    ASSERT_EQ(quillo::store::applyDesign(h, design, true, &err), 0) << err;
    auto note = [&](const char* form, const char* kind, const char* owner, const char* subject,
                    const char* hidden) {
      QNOTEHANDLE n;
      if (shape == Shape::OtherNotesBetween) {
        EXPECT_EQ(QSFNoteCreate(h, &n), 0);
        for (const char* other : {"Form", "Kind", "Owner", "Subject", "Hidden"})
          QSFItemSetText(n, other, "Other", 0xFFFF);
        EXPECT_EQ(QSFNoteUpdate(n, 0), 0);
        QSFnoteClose(n);
      }
      EXPECT_EQ(QSFNoteCreate(h, &n), 0);
      QSFItemSetText(n, "Form", form, 0xFFFF);
      if (shape == Shape::ManyItems)
        for (int k = 0; k < 30; ++k)
          QSFItemSetText(n, ("Filler" + std::to_string(k)).c_str(), "filler", 0xFFFF);
      QSFItemSetText(n, "Kind", kind, 0xFFFF);
      QSFItemSetText(n, "Owner", owner, 0xFFFF);
      QSFItemSetText(n, "Subject", subject, 0xFFFF);
      QSFItemSetText(n, "Hidden", hidden, 0xFFFF);
      EXPECT_EQ(QSFNoteUpdate(n, 0), 0);
      QNOTEID id;
      qcNoteHeaderGet(n, QHDR_ID, &id);
      QSFnoteClose(n);
      return id;
    };
    if (shape == Shape::ManyOtherNotes)
      for (int k = 0; k < 150; ++k) note("Other", "Other", "zed", "o", "o");
    QNOTEID ann = note("Task", "Task", "ann", "s1", "h1");
    note("Task", "thing", "bob", "s2", "h2");
    QNOTEID cy = note("Task", "Memo", "cy", "s3", "h3");
    note("Memo", "Tool", "dan", "s4", "h4");
    QNOTEID picked, tasks;
    ASSERT_EQ(QIFFindView(h, "Picked", &picked), 0);
    ASSERT_EQ(QIFFindView(h, "Tasks", &tasks), 0);
    auto lines = [&](QNOTEID view, bool& followed) {
      std::shared_ptr<const quillo::store::ViewData> v;
      EXPECT_EQ(quillo::store::viewEntries(h, view, v), 0);
      followed = v->followed;
      std::vector<std::string> out;
      for (size_t i = 0; i < v->size(); ++i) {
        auto e = v->entry(i);
        std::string line;
        for (const auto& val : e.values) line += std::string(val.value.begin(), val.value.end()) + " ";
        out.push_back(line);
      }
      return out;
    };
    bool followed = true;
    std::vector<std::string> pickedWant = {"ann s1/h1 ", "bob s2/h2 ", "dan s4/h4 "},
                             tasksWant = {"ann s1/h1 ", "bob s2/h2 ", "cy s3/h3 "};
    EXPECT_EQ(lines(picked, followed), pickedWant);
    EXPECT_FALSE(followed);
    EXPECT_EQ(lines(tasks, followed), tasksWant);
    EXPECT_FALSE(followed);
    // a change of an item only a formula reads, and one of an item only the selection reads
    QNOTEHANDLE n;
    ASSERT_EQ(QSFNoteOpen(h, ann, 0, &n), 0);
    QSFItemSetText(n, "Hidden", "hx", 0xFFFF);
    ASSERT_EQ(QSFNoteUpdate(n, 0), 0);
    QSFnoteClose(n);
    ASSERT_EQ(QSFNoteOpen(h, cy, 0, &n), 0);
    QSFItemSetText(n, "Kind", "Trip", 0xFFFF);
    ASSERT_EQ(QSFNoteUpdate(n, 0), 0);
    QSFnoteClose(n);
    EXPECT_EQ(lines(picked, followed),
              (std::vector<std::string>{"ann s1/hx ", "bob s2/h2 ", "cy s3/h3 ", "dan s4/h4 "}));
    EXPECT_TRUE(followed);
    EXPECT_EQ(lines(tasks, followed), (std::vector<std::string>{"ann s1/hx ", "bob s2/h2 ", "cy s3/h3 "}));
    EXPECT_TRUE(followed);
    qcDbClose(h);
  }
}

// A view shows the file at its handle's path, also when that path has since come to lead to another file
// than the one the handle opened; the view kept under the path then follows that file.
TEST_F(ViewTest, AViewShowsTheFileAtItsPath) {
  task("bob", 1, "b-low");
  QNOTEID view;
  ASSERT_EQ(QIFFindView(db, "By Owner", &view), 0);
  QDBHANDLE other = createAndOpen("other.qsf");
  std::string err;
  ASSERT_EQ(quillo::store::applyDesign(other, kDesign, true, &err), 0) << err;
  QNOTEID otherView;
  ASSERT_EQ(QIFFindView(other, "By Owner", &otherView), 0);
  ASSERT_EQ(otherView, view);  // the same design notes in the same order
  QNOTEHANDLE n;
  ASSERT_EQ(QSFNoteCreate(other, &n), 0);
  QSFItemSetText(n, "Form", "Task", 0xFFFF);
  QSFItemSetText(n, "Owner", "zed", 0xFFFF);
  ASSERT_EQ(QSFNoteUpdate(n, 0), 0);
  QSFnoteClose(n);
  auto entries = [&](QDBHANDLE h, bool& followed) {
    std::shared_ptr<const quillo::store::ViewData> v;
    EXPECT_EQ(quillo::store::viewEntries(h, view, v), 0);
    followed = v->followed;
    return dump(*v);
  };
  bool followed;
  std::vector<std::string> mine = entries(db, followed), theirs = entries(other, followed);
  ASSERT_NE(mine, theirs);
  auto link = std::filesystem::path(data_) / "current.qsf";
  std::filesystem::create_symlink("views.qsf", link);
  QDBHANDLE viaLink;
  ASSERT_EQ(QSFDbOpen("current.qsf", &viaLink), 0);
  EXPECT_EQ(entries(viaLink, followed), mine);
  std::filesystem::remove(link);
  std::filesystem::create_symlink("other.qsf", link);
  EXPECT_EQ(entries(viaLink, followed), theirs);
  EXPECT_FALSE(followed);
  QDBHANDLE fresh;
  ASSERT_EQ(QSFDbOpen("current.qsf", &fresh), 0);
  task("carol", 2, "c-one");  // the first file changes, the view under the link does not
  EXPECT_EQ(entries(viaLink, followed), theirs);
  QNOTEHANDLE z;
  ASSERT_EQ(QSFNoteCreate(fresh, &z), 0);
  QSFItemSetText(z, "Form", "Task", 0xFFFF);
  QSFItemSetText(z, "Owner", "yan", 0xFFFF);
  ASSERT_EQ(QSFNoteUpdate(z, 0), 0);
  QSFnoteClose(z);
  theirs = entries(other, followed);
  for (QDBHANDLE h : {fresh, viaLink}) {
    EXPECT_EQ(entries(h, followed), theirs);
    EXPECT_TRUE(followed);
  }
  qcDbClose(fresh);
  qcDbClose(viaLink);
  qcDbClose(other);
}

// What an open reads of the file's state (kept from open to open while nothing changed it) never hides a
// change: a note written through another handle's connection and one written by another process are each
// seen by the next open (another file at the path: AViewShowsTheFileAtItsPath).
TEST_F(ViewTest, AnOpenSeesWhatOtherConnectionsAndProcessesWrote) {
  const QNOTEID view = byOwnerWithBob();
  ASSERT_NE(view, 0u);
  ASSERT_EQ(subjects(view), (List{"b-low"}));  // nothing changed between the two
  QDBHANDLE other;
  ASSERT_EQ(QSFDbOpen("views.qsf", &other), 0);
  taskThrough(other, "ann", "a-other");
  qcDbClose(other);
  EXPECT_EQ(subjects(view), (List{"a-other", "b-low"}));
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    QDBHANDLE h = 0;
    QNOTEHANDLE c = 0;
    bool ok = QSFDbOpen("views.qsf", &h) == 0 && QSFNoteCreate(h, &c) == 0 &&
              QSFItemSetText(c, "Form", "Task", 0xFFFF) == 0 &&
              QSFItemSetText(c, "Owner", "cy", 0xFFFF) == 0 &&
              QSFItemSetText(c, "Subject", "c-child", 0xFFFF) == 0 && QSFNoteUpdate(c, 0) == 0;
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(subjects(view), (List{"a-other", "b-low", "c-child"}));
}

// An open inside a read transaction the caller has open on the handle reads in that transaction: what
// another connection wrote since it began is not shown until the next open after it ended.
TEST_F(ViewTest, AnOpenInTheCallersReadTransactionReadsWhatItSees) {
  const QNOTEID view = byOwnerWithBob();
  ASSERT_NE(view, 0u);
  QSTATUS st = 0;
  auto file = quillo::store::findDb(db, st);
  ASSERT_TRUE(file);
  QDBHANDLE other;
  ASSERT_EQ(QSFDbOpen("views.qsf", &other), 0);
  {
    quillo::store::ReadTx tx(*file);
    ASSERT_EQ(subjects(view), (List{"b-low"}));  // the transaction's snapshot taken
    taskThrough(other, "ann", "a-other");
    EXPECT_EQ(subjects(view), (List{"b-low"}));
  }
  EXPECT_EQ(subjects(view), (List{"a-other", "b-low"}));
  qcDbClose(other);
}

TEST_F(ViewTest, FolderHoldsWhatWasPutInIt) {
  QNOTEID a = task("x", 1, "in"), b = task("x", 1, "out");
  QNOTEID folder;
  ASSERT_EQ(QIFFindDesignNote(db, "($Inbox)", QNOTE_CLASS_VIEW, &folder), 0);
  QHANDLE t;
  IDCreateTable(4, &t);
  IDInsert(t, a, nullptr);
  IDInsert(t, b, nullptr);
  ASSERT_EQ(qcFolderAdd(db, folder, t), 0);
  IDDelete(t, a, nullptr);
  ASSERT_EQ(qcFolderRemove(db, folder, t), 0);
  qcMemFree(t);
  QHANDLE c;
  ASSERT_EQ(qcCollectionOpen(db, folder, 0, &c), 0);
  uint32_t pos = 0, count = 0;
  QMEMHANDLE buf;
  ASSERT_EQ(qcCollectionRead(c, &pos, 0, QCOLL_NOTEID, &buf, &count, nullptr), 0);
  ASSERT_EQ(count, 1u);
  QNOTEID got;
  std::memcpy(&got, qcMemLock(buf), 4);
  EXPECT_EQ(got, a);
  qcMemFree(buf);
  qcCollectionClose(c);
  // a view is no folder
  QNOTEID view;
  QIFFindView(db, "Tags", &view);
  IDCreateTable(4, &t);
  EXPECT_EQ(qcFolderAdd(db, view, t), QERR_DESIGN_NOT_FOUND);
  qcMemFree(t);
}

TEST_F(ViewTest, DesignLookupAndReapply) {
  QNOTEID id, again;
  ASSERT_EQ(QIFFindDesignNote(db, "t", QNOTE_CLASS_FORM, &id), 0);
  EXPECT_EQ(QIFFindView(db, "Task", &id), QERR_DESIGN_NOT_FOUND);
  EXPECT_EQ(QIFFindDesignNoteByFlags(db, "By Owner", QNOTE_CLASS_VIEW, "-G40n^", &id), 0);
  // applying again replaces the design notes instead of adding a second copy
  ASSERT_EQ(quillo::store::applyDesign(db, kDesign, false), 0);
  ASSERT_EQ(QIFFindView(db, "By Owner", &again), 0);
  EXPECT_NE(again, id);
  QNOTEHANDLE old;
  EXPECT_EQ(QSFNoteOpen(db, id, 0, &old), QERR_NOTE_DELETED);
  char info[QDBINFO_SIZE], field[64];
  ASSERT_EQ(QSFDbInfoGet(db, info), 0);
  QSFDbInfoParse(info, QDBINFO_INHERIT, field, sizeof field);
  EXPECT_STREQ(field, "Test Template");
  QNOTEID icon;
  EXPECT_EQ(qcDbSpecialNoteId(db, QNOTE_CLASS_ICON | 0x8000, &icon), 0);
  EXPECT_EQ(quillo::store::applyDesign(db, "{ not json", false), QERR_BAD_ARG);
  EXPECT_EQ(quillo::store::applyDesign(db, R"({"format": 1, "views": [ {"columns": []} ]})", false),
            QERR_BAD_ARG);
}

TEST_F(ViewTest, PlatformDesignsBuild) {
  for (const char* name : {"names", "log", "mailbox"}) {
    std::ifstream in(quillo::store::platformDesignPath(name));
    ASSERT_TRUE(in) << name;
    std::stringstream ss;
    ss << in.rdbuf();
    std::string path = std::string(name) + ".qsf";
    std::string err;
    ASSERT_EQ(quillo::store::createFromDesign(path, "", ss.str()), 0) << name;
  }
  QDBHANDLE names;
  ASSERT_EQ(QSFDbOpen("names", &names), 0);
  QNOTEID id;
  for (const char* v :
       {"$VIMPeople", "$People", "$Servers", "$ServersLookup", "$VIMGroups", "$Clusters", "Connections"})
    EXPECT_EQ(QIFFindView(names, v, &id), 0) << v;
  qcDbClose(names);
}

}  // namespace
