// Replication of one database between two running servers: a file of Alpha's data directory and its replica
// in Beta's, replicated by this process (Alpha's identity) through Beta's network paths.
#include <gtest/gtest.h>
#include <quillo/nquillo.h>
#include <quillo/ocppq801.h>
#include <quillo/qadmin.h>
#include <quillo/qnames.h>
#include <signal.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "testing/replicas.h"

namespace {

using hvtest::addSubjectDoc;
using hvtest::docsBySubject;
using hvtest::forEachDoc;
using hvtest::hasItem;
using hvtest::itemText;
using hvtest::nextHundredth;
using hvtest::pastSequenceTime;
using hvtest::setSubject;
using hvtest::unidText;
using hvtest::withDb;

// One history entry as a file records it: the other server's name, the path of the database there,
// and a direction such as QREPLHIST_RECEIVED.
struct History {
  std::string partner, path;
  uint16_t direction;
};

// The database lies in a subdirectory on Alpha and at the top on Beta, so a path taken from the
// wrong side shows up in a comparison. Beta's server runs from SetUp on, while Alpha is played by
// this process; its own server is started only where a test needs it.
class ReplicateTest : public hvtest::ReplicaPairTest {
 protected:
  ReplicateTest() : ReplicaPairTest("apps/orders.qsf", "orders.qsf") {}

  void SetUp() override {
    ReplicaPairTest::SetUp();
    ASSERT_TRUE(beta().start());
  }

  // Maps subject to kind: "" for an ordinary document, "conflict of " and the universal id of the
  // main note for a conflict document. Being a multimap, it also shows a document that was wrongly
  // doubled.
  static std::multimap<std::string, std::string> docs(const std::string& path) { return docsBySubject(path); }

  // Unpacks the block that qcDbReplHistory returns: `count` entries of fixed size at the start,
  // with the names and paths elsewhere in the same block. If the call fails the result is empty,
  // which the size checks of the callers catch.
  static std::vector<History> history(const std::string& path) {
    std::vector<History> out;
    withDb(path, [&](QDBHANDLE db) {
      QMEMHANDLE h = 0;
      uint32_t count = 0;
      ASSERT_EQ(qcDbReplHistory(db, QREPLHIST_BYNAME, &h, &count), 0);
      auto* b = static_cast<const uint8_t*>(qcMemLock(h));
      for (uint32_t i = 0; i < count; ++i) {
        const uint8_t* e = b + i * QREPLHIST_ENTRY_SIZE;
        uint16_t dir, plen, dlen;
        uint32_t poff, doff;
        // Fields are copied out by byte offset, so neither alignment nor padding of a struct plays
        // a part. Partner and path are each given as offset and length.
        std::memcpy(&dir, e + 12, 2);
        std::memcpy(&poff, e + 16, 4);
        std::memcpy(&plen, e + 20, 2);
        std::memcpy(&dlen, e + 22, 2);
        std::memcpy(&doff, e + 24, 4);
        // Both offsets count from the start of the block, not from the entry. The strings are
        // built by length and are copies, so they outlive the unlock and free below.
        out.push_back({std::string(reinterpret_cast<const char*>(b + poff), plen),
                       std::string(reinterpret_cast<const char*>(b + doff), dlen), dir});
      }
      qcMemUnlock(h);
      qcMemFree(h);
    });
    return out;
  }

  // Gives 0 if the statistic is not found or is not of type 0, the type read here as a 32-bit
  // number. Tests take a reading before and after and compare the difference, so counts left over
  // from earlier sessions do no harm.
  static uint32_t statistic(const char* name) {
    struct Ctx {
      uint32_t v = 0;
    } ctx;
    // The callback is a plain function pointer, so the lambda can capture nothing and gets its
    // result variable through the context pointer.
    StatTraverse(
        "Replica", name,
        [](void* c, const char*, const char*, uint16_t type, const void* value) -> QSTATUS {
          if (type == 0) static_cast<Ctx*>(c)->v = *static_cast<const uint32_t*>(value);
          return 1;
        },
        &ctx);
    return ctx.v;
  }
};

TEST_F(ReplicateTest, ExchangesNewUpdatedAndDeletedDocumentsAndRecordsHistory) {
  QNOTEID mine = addSubjectDoc(local_, "from alpha");
  QNOTEID theirs = addSubjectDoc(remote_, "from beta");

  QREPLSTATS s{};
  ASSERT_EQ(qcDbReplicate("Beta", local_.c_str(), QREPLICATE_NOLOG, &s), 0);
  // Index 0 counts what the local file received, index 1 what the partner received. Here "from
  // beta" came in and "from alpha" went out, so both are 1.
  EXPECT_EQ(s.added[0], 1u);
  EXPECT_EQ(s.added[1], 1u);
  EXPECT_EQ(s.updated[0] + s.updated[1] + s.deleted[0] + s.deleted[1], 0u);
  EXPECT_GT(s.kbReceived, 0.0);
  EXPECT_GT(s.kbSent, 0.0);
  std::multimap<std::string, std::string> both{{"from alpha", ""}, {"from beta", ""}};
  EXPECT_EQ(docs(local_), both);
  EXPECT_EQ(docs(remote_), both);

  // The copies keep the universal ids, so a change on one side updates the other side's note.
  setSubject(local_, mine, "from alpha, edited");
  withDb(remote_, [&](QDBHANDLE db) { ASSERT_EQ(QSFNoteDelete(db, theirs, 0), 0); });
  // `s` still holds the first run's counts. The zero for added below therefore also shows that a
  // run sets the counts anew and does not add to them.
  ASSERT_EQ(qcDbReplicate("Beta", local_.c_str(), QREPLICATE_NOLOG, &s), 0);
  // The local edit went out, so it counts at index 1; the partner's deletion came in, so it counts
  // at index 0. The deletion has to travel as such: if it did not, the local copy of "from beta"
  // would survive or be sent back.
  EXPECT_EQ(s.updated[1], 1u);
  EXPECT_EQ(s.deleted[0], 1u);
  EXPECT_EQ(s.added[0] + s.added[1] + s.updated[0] + s.deleted[1], 0u);
  std::multimap<std::string, std::string> after{{"from alpha, edited", ""}};
  EXPECT_EQ(docs(local_), after);
  EXPECT_EQ(docs(remote_), after);

  // Nothing changed since: nothing moves.
  ASSERT_EQ(qcDbReplicate("Beta", local_.c_str(), QREPLICATE_NOLOG, &s), 0);
  EXPECT_EQ(s.added[0] + s.added[1] + s.updated[0] + s.updated[1] + s.deleted[0] + s.deleted[1], 0u);

  // Each file records both directions from its own point of view, with the partner's path.
  auto lh = history(local_), rh = history(remote_);
  // Three runs leave two entries, one for each direction: a later run renews its entry instead of
  // adding another.
  ASSERT_EQ(lh.size(), 2u);
  ASSERT_EQ(rh.size(), 2u);
  for (const auto& h : lh) {
    EXPECT_EQ(h.partner, kBeta);
    EXPECT_EQ(h.path, "orders.qsf");
  }
  for (const auto& h : rh) {
    EXPECT_EQ(h.partner, kAlpha);
    EXPECT_EQ(h.path, "apps/orders.qsf");
  }
  // The order of the entries is left open. With two of them, unequal directions are enough to show
  // that both are recorded.
  EXPECT_NE(lh[0].direction, lh[1].direction);
  EXPECT_NE(rh[0].direction, rh[1].direction);
  EXPECT_TRUE(logDocs().empty());  // flag 4: no log document
}

TEST_F(ReplicateTest, PullOnlyAndPushOnlyMoveOneDirection) {
  addSubjectDoc(local_, "local");
  addSubjectDoc(remote_, "remote");
  QREPLSTATS s{};
  // The pull brings "remote" in and leaves "local" where it is, so only index 0 counts.
  ASSERT_EQ(qcDbReplicate("Beta", local_.c_str(), QREPLICATE_PULL | QREPLICATE_NOLOG, &s), 0);
  EXPECT_EQ(s.added[0], 1u);
  EXPECT_EQ(s.added[1], 0u);
  EXPECT_EQ(docs(remote_).count("local"), 0u);
  EXPECT_EQ(docs(local_).count("remote"), 1u);
  auto lh = history(local_);
  // A pull may record only the receiving direction. An entry for sending would claim that the
  // partner already has the local changes, although "local" has not gone out yet.
  ASSERT_EQ(lh.size(), 1u);
  EXPECT_EQ(lh[0].direction, QREPLHIST_RECEIVED);

  ASSERT_EQ(qcDbReplicate("Beta", local_.c_str(), QREPLICATE_PUSH | QREPLICATE_NOLOG, &s), 0);
  EXPECT_EQ(s.added[1], 1u);  // only the local document: the pulled one is already there
  EXPECT_EQ(s.added[0], 0u);
  EXPECT_EQ(docs(remote_).count("local"), 1u);
}

TEST_F(ReplicateTest, ChangeOnBothSidesKeepsNewerVersionAndMakesConflictDocument) {
  QNOTEID id = addSubjectDoc(local_, "original");
  ASSERT_EQ(qcDbReplicate("Beta", local_.c_str(), QREPLICATE_NOLOG, nullptr), 0);
  // Taken before any conflict arises: the conflict documents below are expected to name this id,
  // and the winning version must still carry it.
  std::string unid = unidText(local_, id);
  QNOTEID remoteId = 0;
  withDb(remote_, [&](QDBHANDLE db) {
    QHANDLE t = 0;
    TIMEDATE since{0, 1}, end{};
    ASSERT_EQ(qcDbChangedIdTable(db, QNOTE_CLASS_DOCUMENT, &since, &t, &end), 0);
    // Beta's file holds a single document at this point, so the first id in the table is the copy.
    // It is looked up because the two files share universal ids, while note ids belong to one
    // file.
    qcIdTableNext(t, 1, &remoteId);
    qcMemFree(t);
  });
  setSubject(local_, id, "alpha's edit");
  // Without this the two edits could get the same sequence time, and it would not be settled which
  // one is newer.
  pastSequenceTime(local_, id);
  setSubject(remote_, remoteId, "beta's edit, later");  // the newer sequence time wins

  QREPLSTATS s{};
  ASSERT_EQ(qcDbReplicate("Beta", local_.c_str(), QREPLICATE_NOLOG, &s), 0);
  // The pull finds both versions changed. Beta's is newer and takes over the note, Alpha's is kept
  // as a conflict document, and the push then carries that document to Beta. Both files end with
  // the same two documents.
  std::multimap<std::string, std::string> want{{"beta's edit, later", ""},
                                               {"alpha's edit", "conflict of " + unid}};
  EXPECT_EQ(docs(local_), want);
  EXPECT_EQ(unidText(local_, id), unid);  // the winner keeps the note
  EXPECT_EQ(docs(remote_), want);         // the conflict document travels on the push

  // The other way round: the local edit is newer and overwrites the partner's version.
  setSubject(remote_, remoteId, "beta again");
  pastSequenceTime(remote_, remoteId);
  setSubject(local_, id, "alpha again, later");
  ASSERT_EQ(qcDbReplicate("Beta", local_.c_str(), QREPLICATE_NOLOG, &s), 0);
  // The conflict document of the first round stays as it is and a second one joins it, now holding
  // Beta's version because that is the loser this time. One note has thus led to three documents.
  want = {{"alpha again, later", ""},
          {"alpha's edit", "conflict of " + unid},
          {"beta again", "conflict of " + unid}};
  EXPECT_EQ(docs(local_), want);
  EXPECT_EQ(docs(remote_), want);

  // Two versions stamped alike (same sequence and sequence time) but with other items are still two: the
  // partner's wins. The partner's copy is made a replica copy of the local edit, then changed in its file.
  setSubject(local_, id, "tie alpha");
  withDb(local_, [&](QDBHANDLE src) {
    withDb(remote_, [&](QDBHANDLE dst) {
      QDBID a{}, b{};
      qcDbIdRead(src, &a, nullptr);
      qcDbIdRead(dst, &b, nullptr);
      // Copies the note with its universal id and its stamps, so that both files hold the same
      // version of it. An ordinary edit on Beta would give that version stamps of its own, and
      // there would be no tie.
      ASSERT_EQ(QSFDbCopyNote(src, &a, nullptr, id, dst, &b, nullptr, nullptr, nullptr), 0);
    });
  });
  sqlite3* raw = nullptr;
  // The file is changed through SQLite directly, since an update through the API would stamp the
  // note anew. Only the item's value differs afterwards.
  ASSERT_EQ(sqlite3_open(remote_.c_str(), &raw), SQLITE_OK);
  // the schema names the store's collation; the update touches no column that uses it
  sqlite3_create_collation(raw, "QCASE", SQLITE_UTF8, nullptr,
                           [](void*, int a, const void* x, int b, const void* y) {
                             // Compares the common length first and lets the shorter string come
                             // first on a tie: "ab" against "abc" gives 2 - 3 = -1.
                             int c = std::memcmp(x, y, static_cast<size_t>(std::min(a, b)));
                             return c ? c : a - b;
                           });
  int rc = sqlite3_exec(raw,
                        "UPDATE item SET value = CAST('tie beta' AS BLOB) WHERE name = 'Subject' AND "
                        "CAST(value AS TEXT) = 'tie alpha'",
                        nullptr, nullptr, nullptr);
  // The count must be read before the connection is closed. The assertions wait until after the
  // close, because a failing one would leave the test with the file still open.
  int changes = sqlite3_changes(raw);
  sqlite3_close_v2(raw);
  ASSERT_EQ(rc, SQLITE_OK);
  // Exactly one row shows that the tie was really set up; with none changed, the two versions
  // would be equal and nothing would be tested.
  ASSERT_EQ(changes, 1);
  ASSERT_EQ(qcDbReplicate("Beta", local_.c_str(), QREPLICATE_NOLOG, &s), 0);
  auto l = docs(local_);
  // The partner's version takes the note and the local one becomes a conflict document of the same
  // id, so neither text is lost.
  EXPECT_EQ(l.count("tie beta"), 1u);
  ASSERT_EQ(l.count("tie alpha"), 1u);
  EXPECT_EQ(l.find("tie alpha")->second, "conflict of " + unid);
  EXPECT_EQ(docs(remote_), l);
}

// A new pair has no history: the replica was made by copying its notes, stamps and all. A note changed on
// one side only since is no conflict, on either side; one changed on both sides is.
TEST_F(ReplicateTest, TheFirstReplicationOfANewPairMakesConflictsOnlyOfNotesChangedOnBothSides) {
  std::map<std::string, std::pair<QNOTEID, QNOTEID>> notes;  // by subject: the local and the remote note
  withDb(local_, [&](QDBHANDLE src) {
    withDb(remote_, [&](QDBHANDLE dst) {
      QDBID a{}, b{};
      qcDbIdRead(src, &a, nullptr);
      qcDbIdRead(dst, &b, nullptr);
      for (const char* subject : {"edited here", "edited there", "edited on both", "left alone"}) {
        QNOTEID id = addSubjectDoc(local_, subject), copy = 0;
        // `copy` receives the id of the new note in Beta's file, which is needed to edit it there;
        // the universal id is the same in both files.
        ASSERT_EQ(QSFDbCopyNote(src, &a, nullptr, id, dst, &b, nullptr, &copy, nullptr), 0);
        notes[subject] = {id, copy};
      }
    });
  });
  // The notes were made an instant ago. The edits need later times than the copies, or a changed
  // note could not be told from an unchanged one by its time.
  nextHundredth();
  setSubject(local_, notes["edited here"].first, "edited here, new");
  setSubject(remote_, notes["edited there"].second, "edited there, new");
  setSubject(local_, notes["edited on both"].first, "both, here");
  // Puts Beta's edit of the same note after Alpha's, so that Beta's version wins.
  pastSequenceTime(local_, notes["edited on both"].first);
  setSubject(remote_, notes["edited on both"].second, "both, there, later");

  QREPLSTATS s{};
  ASSERT_EQ(qcDbReplicate("Beta", local_.c_str(), QREPLICATE_NOLOG, &s), 0);
  const std::string both = unidText(local_, notes["edited on both"].first);
  // Four notes become five documents: only the one edited on both sides gains a conflict document.
  // The two edited on one side simply replace their old copies, and "left alone" is the same in
  // both files and counts nowhere below.
  const std::multimap<std::string, std::string> want{{"edited here, new", ""},
                                                     {"edited there, new", ""},
                                                     {"both, there, later", ""},
                                                     {"both, here", "conflict of " + both},
                                                     {"left alone", ""}};
  EXPECT_EQ(docs(local_), want);
  EXPECT_EQ(docs(remote_), want);
  EXPECT_EQ(s.updated[0], 2u);  // the partner's edit, and its newer version of the note edited on both
  EXPECT_EQ(s.added[0], 0u);
  EXPECT_EQ(s.updated[1], 1u);  // this side's edit
  EXPECT_EQ(s.added[1], 1u);    // the conflict document
}

TEST_F(ReplicateTest, RefusedCasesReportStatusAndEventLine) {
  addSubjectDoc(local_, "kept here");
  std::string other = alphaData_ + "/lonely.qsf";
  ASSERT_EQ(QSFDbCreate(other.c_str(), 0xFF01, 0), 0);
  withDb(other, [](QDBHANDLE db) {  // replica ids made in the same instant may be equal
    QREPLINFO i{};
    qcDbReplSettingsGet(db, &i);
    i.replicaId = TIMEDATE{12345, 678};
    ASSERT_EQ(qcDbReplSettingsSet(db, &i), 0);
  });

  // The cases run in this order on the same two files and build on each other: the third lifts the
  // flag that the second sets, and the last kills Beta, after which no further case could reach
  // it.
  struct Case {
    const char* name;
    std::function<void()> prepare;
    std::string path;
    QSTATUS status;
    std::string event;
    bool pulled = false;  // both databases were reached and the pull ran
  } cases[] = {
      {"no replica", [] {}, other, QERR_NOEXIST, "Unable to replicate lonely.qsf: no replica on Beta/Test"},
      {"disabled on the partner",
       [&] {
         withDb(remote_, [](QDBHANDLE db) {
           // The flag is set in Beta's file alone, yet the whole session is refused, and the event
           // names the database by its local path.
           QREPLINFO i{};
           qcDbReplSettingsGet(db, &i);
           i.flags |= QREPL_DISABLED;
           ASSERT_EQ(qcDbReplSettingsSet(db, &i), 0);
         });
       },
       local_, QERR_REPL_DISABLED, "Replication is disabled for apps/orders.qsf"},
      {"push refused by the access list",
       [&] {
         withDb(remote_, [](QDBHANDLE db) {
           QREPLINFO i{};
           qcDbReplSettingsGet(db, &i);
           i.flags &= static_cast<uint16_t>(~QREPL_DISABLED);
           ASSERT_EQ(qcDbReplSettingsSet(db, &i), 0);
           QHANDLE acl = 0;
           ASSERT_EQ(DbReadACL(db, &acl), 0);
           // Both entries are lowered, since Alpha's access could come from either of them. The
           // level still lets the pull run and makes the push fail, which is why this case has
           // `pulled` set.
           for (const char* n : {"-Default-", kAlpha})
             ASSERT_EQ(qcAclEntryUpdate(acl, n, ACL_UPDATE_LEVEL, nullptr, 2, nullptr, 0), 0);
           ASSERT_EQ(DbStoreACL(db, acl, 0, 0), 0);
           qcMemFree(acl);
         });
       },
       local_, QSTS_REMOTE | QERR_NOT_AUTHORIZED, "Unable to replicate apps/orders.qsf: ", true},
      {"partner down", [&] { beta().kill(); }, local_, QERR_SERVER_NOT_RESPONDING,
       "Unable to replicate with server Beta: "},
  };
  uint32_t failed = statistic("Failed");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.prepare();
    // Counted after prepare and before the session, so the difference is what this one session
    // logged.
    size_t before = logDocs().size();
    // Flags 0 ask for both directions and a log document. The statistics pointer may be null.
    EXPECT_EQ(qcDbReplicate("Beta", c.path.c_str(), 0, nullptr), c.status);
    auto logs = logDocs();
    ASSERT_EQ(logs.size(), before + 1);
    // rfind with position 0 tests for a prefix: it gives 0 if the text begins with the expected
    // words. What follows them is left open.
    EXPECT_EQ(logs.back()["Events"].rfind(c.event, 0), 0u) << logs.back()["Events"];
    // If the pull ran, its line is there with three zeros, as Beta had nothing to send; in the
    // other cases the body must not begin with such a line.
    EXPECT_EQ(logs.back()["Body"].rfind("Alpha apps/orders.qsf\tBeta!!orders.qsf\t0\t0\t0\t", 0),
              c.pulled ? 0u : std::string::npos)
        << logs.back()["Body"];
  }
  // Each of the four cases counts as one failed session, including the one whose pull succeeded.
  EXPECT_EQ(statistic("Failed"), failed + 4);
  // Reads Beta's file directly, so it does not matter that the server is down by now.
  EXPECT_EQ(docs(remote_).count("kept here"), 0u);
}

TEST_F(ReplicateTest, LogDocumentAndStatisticsOfASession) {
  addSubjectDoc(local_, "one");
  addSubjectDoc(local_, "two");
  addSubjectDoc(remote_, "three");
  // Read before the session, to be compared with the values after it.
  uint32_t ok = statistic("Successful"), added = statistic("Docs.Added");
  ASSERT_EQ(qcDbReplicate("Beta", local_.c_str(), 0, nullptr), 0);
  auto logs = logDocs();
  ASSERT_EQ(logs.size(), 1u);
  auto& d = logs[0];
  EXPECT_EQ(d["Server"], kAlpha);
  EXPECT_EQ(d["SourceServer"], kBeta);
  EXPECT_EQ(d["StartTime"], "yes");
  EXPECT_EQ(d["FinishTime"], "yes");
  EXPECT_EQ(d["Events"], "");
  std::string body = d["Body"];
  // A line gives the receiving database, the source as server!!path, and the numbers of documents
  // added, updated and deleted. One document is pulled and two are pushed, each line being written
  // from the receiver's side.
  std::string pullLine = "Alpha apps/orders.qsf\tBeta!!orders.qsf\t1\t0\t0\t";
  std::string pushLine = "Beta orders.qsf\tAlpha!!apps/orders.qsf\t2\t0\t0\t0.0\t";
  ASSERT_EQ(body.rfind(pullLine, 0), 0u) << body;
  // The amount of data received varies, so it is not compared: the line is checked up to the
  // counts and again from the 0.0 for data sent. In the push line the two amounts change places,
  // and 0.0 comes first.
  size_t end = body.find("\t0.0\t(pulled from Beta apps/orders.qsf\t)\r\n");
  ASSERT_NE(end, std::string::npos) << body;
  // The second line starts after the first line break. The search above has already shown that
  // there is one, so the position is valid.
  std::string rest = body.substr(body.find("\r\n") + 2);
  EXPECT_EQ(rest.rfind(pushLine, 0), 0u) << rest;
  EXPECT_NE(rest.find("\t(pushed to Beta apps/orders.qsf\t)\r\n"), std::string::npos) << rest;
  EXPECT_EQ(statistic("Successful"), ok + 1);
  // Documents added on either side count: one pulled and two pushed make three.
  EXPECT_EQ(statistic("Docs.Added"), added + 3);
}

TEST_F(ReplicateTest, DesignNoteTakesThePlaceOfItsNamesake) {
  // The same form made in each file on its own: after replication each file holds one form of that name.
  auto addForm = [](const std::string& path, const char* marker) {
    withDb(path, [&](QDBHANDLE db) {
      QNOTEHANDLE n = 0;
      ASSERT_EQ(QSFNoteCreate(db, &n), 0);
      uint16_t cls = QNOTE_CLASS_FORM;
      // The class is set before the note is stored, so that it is filed as a form and not as a
      // document.
      ASSERT_EQ(qcNoteHeaderSet(n, QHDR_CLASS, &cls), 0);
      ASSERT_EQ(QSFItemSetText(n, "$TITLE", "Order", 5), 0);
      // The title is the same in both files; the marker tells afterwards which of the two forms
      // survived.
      ASSERT_EQ(QSFItemSetText(n, "Marker", marker, static_cast<uint16_t>(std::strlen(marker))), 0);
      ASSERT_EQ(QSFNoteUpdate(n, 0), 0);
      QSFnoteClose(n);
    });
  };
  addForm(local_, "local");
  addForm(remote_, "remote");
  ASSERT_EQ(qcDbReplicate("Beta", local_.c_str(), QREPLICATE_NOLOG, nullptr), 0);
  for (const auto& path : {local_, remote_}) {
    SCOPED_TRACE(path);
    std::vector<std::string> markers;
    withDb(path, [&](QDBHANDLE db) {
      QHANDLE t = 0;
      TIMEDATE since{0, 1}, end{};
      ASSERT_EQ(qcDbChangedIdTable(db, QNOTE_CLASS_FORM, &since, &t, &end), 0);
      QNOTEID id = 0;
      for (QBOOL first = 1; qcIdTableNext(t, first, &id); first = 0) {
        QNOTEHANDLE n = 0;
        // Skips entries with the top bit set, so that a form that was removed does not count as a
        // second one.
        if ((id & 0x80000000u) || QSFNoteOpen(db, id, 0, &n)) continue;
        markers.push_back(itemText(n, "Marker"));
        QSFnoteClose(n);
      }
      qcMemFree(t);
    });
    EXPECT_EQ(markers, std::vector<std::string>{"remote"});  // pulled first, then the same on both sides
  }
}

TEST_F(ReplicateTest, ReplicationFormulaSelectsWhatIsPulled) {
  addSubjectDoc(remote_, "wanted");
  addSubjectDoc(remote_, "unwanted");
  // A formula note for any pair of servers in the local database.
  withDb(local_, [](QDBHANDLE db) {
    QNOTEHANDLE n = 0;
    ASSERT_EQ(QSFNoteCreate(db, &n), 0);
    uint16_t cls = QNOTE_CLASS_REPLFORMULA;
    ASSERT_EQ(qcNoteHeaderSet(n, QHDR_CLASS, &cls), 0);
    // The two lists name the servers the formula applies to; "-" makes it apply to any.
    ASSERT_EQ(QSFItemCreateTextList(n, "$TITLE", "-", 1), 0);
    ASSERT_EQ(QSFItemCreateTextList(n, "$ReplSrcServers", "-", 1), 0);
    const char* text = "SELECT Subject = \"wanted\"";
    QMEMHANDLE f = 0;
    uint16_t len = 0;
    QSTATUS err = 0;
    ASSERT_EQ(QSFFormulaCompile(nullptr, 0, text, static_cast<uint16_t>(std::strlen(text)), &f, &len, &err,
                                nullptr, nullptr, nullptr, nullptr),
              0);
    // The compiled formula lies in a memory handle and must stay locked while the item is
    // appended. 12 is the length of the item name.
    ASSERT_EQ(QSFItemAppend(n, 0, "$ReplFormula", 12, QTYPE_FORMULA, qcMemLock(f), len), 0);
    qcMemUnlock(f);
    qcMemFree(f);
    ASSERT_EQ(QSFNoteUpdate(n, 0), 0);
    QSFnoteClose(n);
  });
  QREPLSTATS s{};
  ASSERT_EQ(qcDbReplicate("Beta", local_.c_str(), QREPLICATE_PULL | QREPLICATE_NOLOG, &s), 0);
  // Of Beta's two documents just the one that fits the formula is pulled; the other is neither
  // added nor counted.
  EXPECT_EQ(s.added[0], 1u);
  std::multimap<std::string, std::string> want{{"wanted", ""}};
  EXPECT_EQ(docs(local_), want);
}

TEST_F(ReplicateTest, FindsReplicaByIdOnAServer) {
  TIMEDATE id{};
  // The second argument would receive the database's own id and may be null; the third receives
  // the replica id, which both files share.
  withDb(local_, [&](QDBHANDLE db) { ASSERT_EQ(qcDbIdRead(db, nullptr, &id), 0); });
  char path[QMAXPATH_OUT] = "x";
  ASSERT_EQ(qcReplicaFind("Beta/Test", &id, path), 0);
  EXPECT_STREQ(path, "orders.qsf");
  // A null server searches this process's own data directory, so the same id now leads to Alpha's
  // path.
  ASSERT_EQ(qcReplicaFind(nullptr, &id, path), 0);
  EXPECT_STREQ(path, "apps/orders.qsf");
  TIMEDATE none{1, 2};
  EXPECT_EQ(qcReplicaFind("Beta", &none, path), QERR_NOEXIST);
  // The buffer still held "apps/orders.qsf" from the call before; a failed search must empty it,
  // so that no old path is taken for a result.
  EXPECT_STREQ(path, "");
  // The mask drops the two top bits of the status, so that just the code itself is compared.
  EXPECT_EQ(qcReplicaFind("Nobody", &id, path) & 0x3FFF, 2051);
  // A replica marked never to replicate is still found (the replicator leaves it alone).
  withDb(remote_, [](QDBHANDLE db) {
    QREPLINFO info{};
    ASSERT_EQ(qcDbReplSettingsGet(db, &info), 0);
    // The flag is added to the ones already set, so the other settings stay.
    info.flags |= QREPL_NEVER;
    ASSERT_EQ(qcDbReplSettingsSet(db, &info), 0);
  });
  ASSERT_EQ(qcReplicaFind("Beta/Test", &id, path), 0);
  EXPECT_STREQ(path, "orders.qsf");

  // The object interface binds the replica on the server and opens it there.
  OQQuilloSession session;
  ASSERT_EQ(session.Initialize(801, 0, nullptr, 0), 0u);
  OQDatabase db;
  // Binds the object without opening it; path and server can be read from it before Open.
  ASSERT_EQ(session.GetDatabase(db, id, "Beta"), 0u);
  OQString file, server;
  db.GetFilepath(file);
  db.GetServer(server);
  EXPECT_STREQ(file.GetText(), "orders.qsf");
  EXPECT_STREQ(server.GetText(), "Beta");
  ASSERT_EQ(db.Open(), 0u);
  TIMEDATE opened{};
  ASSERT_EQ(db.GetReplicaID(opened), 0u);
  // The id read from the opened database shows that the right file was opened and not merely one
  // with that path.
  EXPECT_EQ(opened.lo, id.lo);
  EXPECT_EQ(opened.hi, id.hi);
  db.Close();
  OQDatabase unbound;
  EXPECT_EQ(session.GetDatabase(unbound, none, "Beta") & 0xFFFF, QERR_NOEXIST);
  // A failed search must leave the object unbound, so that a caller cannot go on to open it.
  EXPECT_FALSE(unbound.IsBound());
  session.Term();
}

TEST_F(ReplicateTest, ListsTheDatabasesOfAServer) {
  OQQuilloSession session;
  ASSERT_EQ(session.Initialize(801, 0, nullptr, 0), 0u);
  // Appends to both vectors in step, so that the same index belongs to the same database. It does
  // not empty them; that is up to the caller.
  auto listed = [&](const char* server, std::vector<std::string>& paths, std::vector<std::string>& servers) {
    OQDatabaseArray dbs;
    OQSTATUS st = session.GetDatabases(dbs, server, "", 5);
    for (DWORD i = 0; i < dbs.GetCount(); ++i) {
      OQString p, s;
      dbs[i].GetFilepath(p);
      dbs[i].GetServer(s);
      paths.push_back(p.str());
      servers.push_back(s.str());
    }
    return st;
  };
  std::vector<std::string> paths, servers;
  ASSERT_EQ(listed("Beta/Test", paths, servers), 0u);
  // Besides the test's database the list holds the server's own log and directory. The order
  // matters further down, where index 2 is taken to be orders.qsf.
  EXPECT_EQ(paths, (std::vector<std::string>{"log.qsf", "names.qsf", "orders.qsf"}));
  // The objects carry the server's name in the form in which it was asked for.
  EXPECT_EQ(servers, std::vector<std::string>(3, "Beta/Test"));
  // The listed objects open the other server's files: Beta's copy has no subdirectory.
  OQDatabaseArray dbs;
  ASSERT_EQ(session.GetDatabases(dbs, "Beta/Test", "", 5), 0u);
  ASSERT_EQ(dbs[2].Open(), 0u);
  OQString title;
  EXPECT_EQ(dbs[2].GetTitle(title), 0u);
  dbs[2].Close();

  // The own server's name lists the local files.
  ASSERT_TRUE(alpha().start());
  paths.clear();
  servers.clear();
  ASSERT_EQ(listed(kAlpha, paths, servers), 0u);
  // Searched for rather than compared as a whole, since the other files in Alpha's data directory
  // are not what is tested here.
  EXPECT_NE(std::find(paths.begin(), paths.end(), "apps/orders.qsf"), paths.end());
  // Local databases carry an empty server name, even though the list was asked for by Alpha's full
  // name.
  EXPECT_EQ(servers, std::vector<std::string>(paths.size(), ""));

  // Emptied so that the check below shows that a failed listing adds nothing.
  paths.clear();
  EXPECT_EQ(listed("Nobody", paths, servers) & 0x3FFF, 2051u);
  EXPECT_TRUE(paths.empty());
  session.Term();
}

}  // namespace
