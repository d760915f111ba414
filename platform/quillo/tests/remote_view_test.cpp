// Views of another server's database: design lookup, entries, navigation and folders served by that server,
// the same as a local read gives, with an unchanged view not sent again.
#include <gtest/gtest.h>
#include <quillo/nquillo.h>
#include <quillo/ocppq801.h>
#include <quillo/qnames.h>

#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "remote_fixture.h"
#include "store/design.h"
#include "store/remote_db.h"
#include "store/view.h"

using namespace quillo;

namespace {

using namespace qtest;

const char* kDesign = R"json({
  "format": 1,
  "template": { "templateName": "Test Template" },
  "forms": [ { "name": "Task", "items": [ { "name": "Owner", "type": "text" } ] } ],
  "views": [
    { "name": "By Owner", "aliases": ["($Owners)"], "selection": "SELECT Form = \"Task\"",
      "columns": [
        { "title": "Owner", "item": "Owner", "sort": "ascending", "categorized": true },
        { "title": "Prio", "item": "Prio", "sort": "descending" },
        { "title": "Subject", "item": "Subject" } ] }
  ],
  "folders": [ { "name": "$Inbox", "aliases": ["($Inbox)"] } ]
})json";

QNOTEID task(QDBHANDLE db, const char* owner, double prio, const std::string& subject) {
  QNOTEHANDLE n = 0;
  EXPECT_EQ(QSFNoteCreate(db, &n), 0);
  QSFItemSetText(n, "Form", "Task", 0xFFFF);
  QSFItemSetText(n, "Owner", owner, 0xFFFF);
  QSFItemSetNumber(n, "Prio", &prio);
  QSFItemSetText(n, "Subject", subject.data(), static_cast<uint16_t>(subject.size()));
  EXPECT_EQ(QSFNoteUpdate(n, 0), 0);
  QNOTEID id = 0;
  qcNoteHeaderGet(n, QHDR_ID, &id);
  QSFnoteClose(n);
  return id;
}

// A column value as text: texts and numbers as they read, anything else by its type and size.
std::string shown(const store::Item& it) {
  if (it.type == QTYPE_TEXT) return std::string(it.value.begin(), it.value.end());
  if (it.type == QTYPE_NUMBER && it.value.size() == sizeof(double)) {
    double d = 0;
    std::memcpy(&d, it.value.data(), sizeof d);
    return std::to_string(d);
  }
  return "type " + std::to_string(it.type) + " size " + std::to_string(it.value.size());
}

// "C:<value>" for a category, the subject for a document, in view order.
std::vector<std::string> lines(const store::ViewData& v) {
  std::vector<std::string> out;
  v.forEach(0, [&](size_t, const store::EntryRef& e) {
    out.push_back(e.type() == QENTRY_CATEGORY ? "C:" + shown(e.value(v.categories[e.indent()]))
                                              : shown(e.value(2)));
    return true;
  });
  return out;
}

// Everything a reader of the view sees, as one text: the view found by its alias, each entry (type, note,
// indent, values), collection reads in pieces from each position (with and without categories), and finds.
std::string describe(QDBHANDLE db) {
  std::ostringstream o;
  QNOTEID view = 0;
  QSTATUS st = QIFFindView(db, "($owners)", &view);
  o << "view " << st << " " << view << "\n";
  std::shared_ptr<const store::ViewData> v;
  if (st || (st = store::viewEntries(db, view, v))) return o.str() + "entries " + std::to_string(st);
  o << v->name << " folder " << v->folder << " entries " << v->size() << " documents " << v->documents()
    << "\n";
  v->forEach(0, [&](size_t i, const store::EntryRef& e) {
    o << i << ": " << e.type() << " " << e.noteId() << " " << e.indent();
    for (size_t c = 0; c < v->columns.size(); ++c) o << " [" << shown(e.value(c)).substr(0, 40) << "]";
    o << "\n";
    return true;
  });
  QHANDLE c = 0;
  o << "open " << qcCollectionOpen(db, view, 0, &c) << "\n";
  for (uint32_t flags : {QCOLL_NOTEID | QCOLL_SUMMARY, QCOLL_NOTEID | QCOLL_SKIPCATEGORIES}) {
    uint32_t pos = 0, count = 0;
    QBOOL more = 1;
    for (int guard = 0; more && guard < 100; ++guard) {
      QMEMHANDLE buf = 0;
      st = qcCollectionRead(c, &pos, 3, flags, &buf, &count, &more);
      o << "read " << st << " to " << pos << " count " << count << " more " << more;
      if (buf) {
        const auto* p = static_cast<const unsigned char*>(qcMemLock(buf));
        unsigned sum = 0;
        for (size_t i = 0; i < qcMemSize(buf); ++i) sum = sum * 31 + p[i];
        o << " bytes " << qcMemSize(buf) << " sum " << sum;
        qcMemUnlock(buf);
        qcMemFree(buf);
      }
      o << "\n";
      if (st) break;
    }
  }
  qcCollectionClose(c);
  for (auto [key, options] : std::vector<std::pair<const char*, uint32_t>>{
           {"b", QFIND_PARTIAL}, {"BOB", QFIND_CATEGORY}, {"b", 0}, {"a1", QFIND_CASE}}) {
    o << "find " << key;
    for (size_t at : store::findInView(*v, key, options)) o << " " << at;
    o << "\n";
  }
  return o.str();
}

// The same view walked through the object interface: its navigation codes, find and descendants, each
// step's status and where it leaves the cursor.
std::string navigate(const char* path, const char* server) {
  std::ostringstream o;
  OQQuilloSession session;
  o << "session " << session.InitThread() << "\n";
  {
    OQDatabase db;
    OQSTATUS st = session.GetDatabase(db, path, server);
    o << "db " << st << " " << (st ? st : db.Open()) << "\n";
    OQViewFolder v;
    st = db.GetViewFolder("By Owner", v);
    o << "view " << st << " " << (st ? st : v.Open()) << " " << v.GetEntryCount() << "\n";
    OQVFEntry e;
    for (WORD nav : {QNAV_FIRST, QNAV_NEXT_PEER, QNAV_CHILD, QNAV_NEXT, QNAV_PARENT, QNAV_NEXT_PEER,
                     QNAV_NEXT_PEER, QNAV_LAST, QNAV_NEXT, QNAV_PREV, QNAV_PARENT, QNAV_NEXT_ALT}) {
      st = v.Goto(nav, &e);
      o << nav << ": " << st << " at " << e.GetPosition() << " " << e.GetType() << " " << e.GetIndent() << " "
        << e.GetNoteID() << "\n";
    }
    OQVFNavigator found, kids;
    OQVFEntry first;
    DWORD count = 0;
    o << "find " << v.Find("Bob", first, count, found) << " " << count << " at " << first.GetPosition()
      << "\n";
    o << "descendants " << v.GetDescendants(0, kids) << " " << kids.GetEntryCount() << "\n";
    v.Close();
    db.Close();
  }
  session.TermThread();
  return o.str();
}

class RemoteViewTest : public RemoteServersTest {
 protected:
  void SetUp() override {
    RemoteServersTest::SetUp();
    file_ = betaData_ + "/views.qsf";
    ASSERT_EQ(QSFDbCreate(file_.c_str(), 0xFF01, 0), 0);
    ASSERT_EQ(QSFDbOpen(file_.c_str(), &local_), 0);
    std::string err;
    ASSERT_EQ(store::applyDesign(local_, kDesign, false, &err), 0) << err;
    // prio descending under each owner; owners sorted, each a category
    for (auto [owner, prio, subject] : std::vector<std::tuple<const char*, double, const char*>>{
             {"bob", 1, "b1"}, {"alice", 2, "a1"}, {"bob", 3, "b2"}, {"carol", 1, "c1"}, {"Alice", 1, "a2"}})
      ids_.push_back(task(local_, owner, prio, subject));
  }
  void TearDown() override {
    if (local_) QSFDbClose(local_);
    RemoteServersTest::TearDown();
  }

  QNOTEID viewNamed(QDBHANDLE db, const char* name) {
    QNOTEID id = 0;
    EXPECT_EQ(QIFFindView(db, name, &id), 0) << name;
    return id;
  }

  std::string file_;
  QDBHANDLE local_ = 0;
  std::vector<QNOTEID> ids_;
};

TEST_F(RemoteViewTest, AClientThatCannotSeeTheFilesReadsTheSameEntriesAndNavigation) {
  std::shared_ptr<const store::ViewData> v;
  ASSERT_EQ(store::viewEntries(local_, viewNamed(local_, "By Owner"), v), 0);
  ASSERT_EQ(lines(*v),
            (std::vector<std::string>{"C:alice", "a1", "a2", "C:bob", "b2", "b1", "C:carol", "c1"}));
  std::string expected = describe(local_), walked = navigate(file_.c_str(), "");
  ASSERT_NE(walked.find("descendants 0 2"), std::string::npos) << walked;

  int c = hiddenRun(betaData_, [&] {
    QDBHANDLE db = 0;
    if (QSFDbOpen("Beta!!views", &db)) return 1;
    std::string got = describe(db);
    QSFDbClose(db);
    if (got != expected) {
      std::fprintf(stderr, "remote:\n%s\nlocal:\n%s\n", got.c_str(), expected.c_str());
      return 2;
    }
    got = navigate("views", "Beta");
    if (got != walked) {
      std::fprintf(stderr, "remote:\n%s\nlocal:\n%s\n", got.c_str(), walked.c_str());
      return 3;
    }
    return 0;
  });
  if (c == kNoNamespace) GTEST_SKIP() << "mount namespaces are not allowed here";
  EXPECT_EQ(c, 0) << "step " << c << " failed (101: the directory was still visible)";
}

// A view larger than one reply's batch (a megabyte) arrives whole and in order.
TEST_F(RemoteViewTest, ALargeViewArrivesInBatches) {
  std::string big(8000, 'x');
  for (int i = 0; i < 150; ++i) task(local_, i % 2 ? "dave" : "erin", i, big + std::to_string(i));
  std::string expected = describe(local_);
  QDBHANDLE db = 0;
  ASSERT_EQ(QSFDbOpen("Beta!!views", &db), 0);
  EXPECT_EQ(describe(db), expected);
  QSFDbClose(db);
}

TEST_F(RemoteViewTest, AnUnchangedViewIsNotSentAgain) {
  QDBHANDLE db = 0;
  ASSERT_EQ(QSFDbOpen("Beta!!views", &db), 0);
  QNOTEID view = viewNamed(db, "By Owner");
  auto entries = [&] {
    std::shared_ptr<const store::ViewData> v;
    EXPECT_EQ(store::viewEntries(db, view, v), 0);
    return v ? lines(*v) : std::vector<std::string>{};
  };
  uint64_t before = store::remote::viewsReceived();
  auto first = entries();
  EXPECT_EQ(store::remote::viewsReceived(), before + 1);
  EXPECT_EQ(entries(), first);
  // another handle on the same file shares what was received
  QDBHANDLE again = 0;
  ASSERT_EQ(QSFDbOpen("Beta!!views", &again), 0);
  QHANDLE coll = 0;
  ASSERT_EQ(qcCollectionOpen(again, view, 0, &coll), 0);
  qcCollectionClose(coll);
  QSFDbClose(again);
  EXPECT_EQ(store::remote::viewsReceived(), before + 1);

  // a change on the server, by any writer, is seen on the next open
  task(local_, "bob", 2, "b3");
  auto changed = entries();
  EXPECT_EQ(store::remote::viewsReceived(), before + 2);
  EXPECT_EQ(changed,
            (std::vector<std::string>{"C:alice", "a1", "a2", "C:bob", "b2", "b3", "b1", "C:carol", "c1"}));
  QSFDbClose(db);
}

// Design lookup by name, alias, class and flags; folder membership added and removed by a client that cannot
// see the files.
TEST_F(RemoteViewTest, DesignLookupAndFoldersThroughTheProtocol) {
  QNOTEID byOwner = viewNamed(local_, "By Owner"), inbox = viewNamed(local_, "$Inbox");
  QNOTEID form = 0;
  ASSERT_EQ(QIFFindDesignNote(local_, "Task", QNOTE_CLASS_FORM, &form), 0);
  std::vector<QNOTEID> ids = ids_;

  int c = hiddenRun(betaData_, [&] {
    QDBHANDLE db = 0;
    if (QSFDbOpen("Beta!!views", &db)) return 1;
    QNOTEID id = 0;
    if (QIFFindView(db, "($Owners)", &id) || id != byOwner) return 2;
    if (QIFFindDesignNote(db, "task", QNOTE_CLASS_FORM, &id) || id != form) return 3;
    if (QIFFindView(db, "Nowhere", &id) != (QSTS_REMOTE | QERR_DESIGN_NOT_FOUND)) return 4;
    if (QIFFindPrivateDesignNote(db, "By Owner", QNOTE_CLASS_VIEW, &id) !=
        (QSTS_REMOTE | QERR_DESIGN_NOT_FOUND))
      return 5;
    if (QIFFindDesignNoteByFlags(db, "By Owner", QNOTE_CLASS_VIEW, "-C", &id) || id != byOwner) return 6;
    if (QIFFindView(db, "($Inbox)", &id) || id != inbox) return 7;
    QHANDLE t = 0;
    if (IDCreateTable(sizeof(QNOTEID), &t)) return 8;
    for (size_t i = 0; i < 3; ++i) IDInsert(t, ids[i], nullptr);
    if (qcFolderAdd(db, inbox, t)) return 9;
    std::shared_ptr<const store::ViewData> v;
    if (store::viewEntries(db, inbox, v) || !v->folder || v->documents() != 3) return 10;
    IDDeleteAll(t);
    IDInsert(t, ids[1], nullptr);
    if (qcFolderRemove(db, inbox, t)) return 11;
    if (store::viewEntries(db, inbox, v) || v->documents() != 2) return 12;
    // a view is no folder
    if (qcFolderAdd(db, byOwner, t) != (QSTS_REMOTE | QERR_DESIGN_NOT_FOUND)) return 13;
    qcMemFree(t);
    QSFDbClose(db);
    return 0;
  });
  if (c == kNoNamespace) GTEST_SKIP() << "mount namespaces are not allowed here";
  ASSERT_EQ(c, 0) << "step " << c << " failed (101: the directory was still visible)";
  // the membership is Beta's file's
  std::shared_ptr<const store::ViewData> v;
  ASSERT_EQ(store::viewEntries(local_, inbox, v), 0);
  std::vector<QNOTEID> members;
  v->forEach(0, [&](size_t, const store::EntryRef& e) {
    members.push_back(e.noteId());
    return true;
  });
  std::sort(members.begin(), members.end());
  EXPECT_EQ(members, (std::vector<QNOTEID>{ids_[0], ids_[2]}));
}

// The serving server checks the caller's level on every request, also when the client holds the view.
TEST_F(RemoteViewTest, TheServersAccessListDecides) {
  constexpr QSTATUS kRefused = QSTS_REMOTE | QERR_NOT_AUTHORIZED;
  QNOTEID view = viewNamed(local_, "By Owner"), inbox = viewNamed(local_, "$Inbox");
  QHANDLE t = 0;
  ASSERT_EQ(IDCreateTable(sizeof(QNOTEID), &t), 0);
  IDInsert(t, ids_[0], nullptr);
  struct Case {
    uint16_t level;
    QSTATUS read, folder;
  } cases[] = {
      {3, 0, 0},                // author: reads and files
      {2, 0, kRefused},         // reader: reads only
      {1, kRefused, kRefused},  // depositor: no view, not even the one it read before
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.level);
    setLevels(file_, {{"-Default-", 0}, {"CN=Alpha/O=Test", c.level}});
    QDBHANDLE db = 0;
    ASSERT_EQ(QSFDbOpen("Beta!!views", &db), 0);
    QNOTEID id = 0;
    EXPECT_EQ(QIFFindView(db, "By Owner", &id), c.read);
    QHANDLE coll = 0;
    EXPECT_EQ(qcCollectionOpen(db, view, 0, &coll), c.read);
    if (coll) qcCollectionClose(coll);
    EXPECT_EQ(qcFolderAdd(db, inbox, t), c.folder);
    QSFDbClose(db);
  }
  qcMemFree(t);
}

// Names are looked up in the other server's address book through its database verbs.
TEST_F(RemoteViewTest, NameLookupInTheOtherServersBook) {
  int c = hiddenRun(betaData_, [] {
    QSTATUS st = 0;
    auto got = serversNamed("Beta", "Beta/Test", &st);
    if (st) return 1;
    if (got != std::vector<std::string>{"CN=Beta/O=Test"}) return 2;
    if (!serversNamed("Beta", "Nobody/Test", &st).empty() || st) return 3;
    return 0;
  });
  if (c == kNoNamespace) GTEST_SKIP() << "mount namespaces are not allowed here";
  ASSERT_EQ(c, 0) << "step " << c << " failed (101: the directory was still visible)";
}

}  // namespace
