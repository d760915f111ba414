// Notes: life cycle, conflicts, deletion stubs, modified-since queries, and what concurrent writers and a
// killed writer leave behind.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "store_fixture.h"

namespace {

// Exercises the note calls of the store's C interface against real database files. Most tests
// create a database through the fixture, write notes through handles, and then judge the result
// from somewhere else: a second handle, a second process, or a plain SQLite connection reading the
// item and ikey tables. Small helpers turn id tables, items and rows into standard containers, so
// whole states can be compared with one check. Note handles are closed before their database
// handle, and what a test expects later often rests on the sequence number, id or end time that an
// earlier step returned.
class NoteTest : public qtest::StoreTest {};

// Walks the table with first set to 1 for the opening call and 0 afterwards. The same id variable
// is passed to each call, so it must keep its value between them. The result is a sorted set: the
// table's own order is lost and has to be checked separately.
std::set<QNOTEID> ids(QHANDLE table) {
  std::set<QNOTEID> out;
  QNOTEID id;
  for (QBOOL first = 1; qcIdTableNext(table, first, &id); first = 0) out.insert(id);
  return out;
}

TEST_F(NoteTest, LifeCycleIdsSequenceAndConflict) {
  QDBHANDLE db = createAndOpen("life.qsf");
  QNOTEID a = addDoc(db, {{"Form", "Memo"}});
  QNOTEID b = addDoc(db, {{"Form", "Memo"}});
  // Ids are multiples of four and rise with each new note. Later checks build on this, such as
  // taking an id four above the last one as unused.
  EXPECT_EQ(a % 4, 0u);
  EXPECT_GT(b, a);

  // Both handles are opened on the same saved state before either one saves. That overlap makes
  // the second save a conflict; opening n2 after the first update would let it through.
  QNOTEHANDLE n1, n2;
  ASSERT_EQ(QSFNoteOpen(db, a, 0, &n1), 0);
  ASSERT_EQ(QSFNoteOpen(db, a, 0, &n2), 0);
  QSFItemSetText(n1, "Subject", "first", 0xFFFF);
  ASSERT_EQ(QSFNoteUpdate(n1, 0), 0);
  QSFItemSetText(n2, "Subject", "second", 0xFFFF);
  EXPECT_EQ(QSFNoteUpdate(n2, 0), QERR_CONFLICT);  // someone saved since n2 was opened
  EXPECT_EQ(QSFNoteUpdate(n2, QUPDATE_FORCE), 0);
  // The creating save gives sequence 1, the save through n1 gives 2 and the forced save through n2
  // gives 3. The refused save in between must not count.
  uint32_t seq = 0;
  qcNoteHeaderGet(n2, QHDR_SEQUENCE, &seq);
  EXPECT_EQ(seq, 3u);
  QOID oid;
  qcNoteHeaderGet(n2, QHDR_OID, &oid);
  QSFnoteClose(n1);
  QSFnoteClose(n2);

  QNOTEHANDLE byUnid;
  ASSERT_EQ(qcNoteOpenByUnid(db, &oid.unid, 0, &byUnid), 0);
  EXPECT_EQ(text(byUnid, "Subject"), "second");
  QSFnoteClose(byUnid);
  QUNID none{{1, 2, 3, 4}};
  EXPECT_EQ(qcNoteOpenByUnid(db, &none, 0, &byUnid), QERR_NO_UNID);

  // A plain delete leaves a stub: an ordinary open then reports the note as deleted, while an open
  // with QOPEN_STUB succeeds and shows the stub flag. Deleting the stub again is refused as an
  // invalid note, the same answer as for an id that was never given out.
  ASSERT_EQ(QSFNoteDelete(db, a, 0), 0);
  QNOTEHANDLE s;
  EXPECT_EQ(QSFNoteOpen(db, a, 0, &s), QERR_NOTE_DELETED);
  ASSERT_EQ(QSFNoteOpen(db, a, QOPEN_STUB, &s), 0);
  uint16_t flags = 0;
  qcNoteHeaderGet(s, QHDR_FLAGS, &flags);
  EXPECT_EQ(flags & QHDRFLAG_STUB, QHDRFLAG_STUB);
  QSFnoteClose(s);
  EXPECT_EQ(QSFNoteDelete(db, a, 0), QERR_NOTE_INVALID);
  EXPECT_EQ(QSFNoteOpen(db, 0x4000, 0, &s), QERR_NOTE_INVALID);
  // Without a stub nothing remains to open, so even QOPEN_STUB gets the answer for an unknown id
  // rather than the one for a deleted note.
  ASSERT_EQ(QSFNoteDelete(db, b, QDELETE_NOSTUB), 0);
  EXPECT_EQ(QSFNoteOpen(db, b, QOPEN_STUB, &s), QERR_NOTE_INVALID);
  // ids are never reused, also after a note left without a stub
  EXPECT_GT(addDoc(db, {{"Form", "Memo"}}), b);
  qcDbClose(db);
}

TEST_F(NoteTest, ModifiedSinceNeverMissesOrRepeats) {
  QDBHANDLE db = createAndOpen("since.qsf");
  QNOTEID a = addDoc(db, {{"Form", "A"}});
  QNOTEID b = addDoc(db, {{"Form", "B"}});
  QHANDLE t = 0;
  TIMEDATE end1{}, end2{}, end3{};
  TIMEDATE all;
  // Starting from the earliest time makes the first query return every document. The end time of
  // each query is then handed in as the start of the next, and this chain is what must neither
  // skip a change nor report one twice.
  qcTimeSetSpecial(&all, QTIME_SPECIAL_EARLIEST);
  ASSERT_EQ(qcDbChangedIdTable(db, QNOTE_CLASS_DOCUMENT, &all, &t, &end1), 0);
  EXPECT_EQ(ids(t), (std::set<QNOTEID>{a, b}));
  qcMemFree(t);

  // With no change since end1 the call returns a status of its own, sets the table handle to 0 so
  // there is nothing to free, and gives back the same end time, compared here as 8 raw bytes.
  ASSERT_EQ(qcDbChangedIdTable(db, QNOTE_CLASS_DOCUMENT, &end1, &t, &end2), QERR_NO_MODIFIED_NOTES);
  EXPECT_EQ(t, 0u);
  EXPECT_EQ(std::memcmp(&end1, &end2, 8), 0);

  // changes made in the same hundredth still get distinct, later modified times
  QNOTEID c = addDoc(db, {{"Form", "C"}});
  ASSERT_EQ(QSFNoteDelete(db, a, 0), 0);
  ASSERT_EQ(qcDbChangedIdTable(db, QNOTE_CLASS_DOCUMENT, &end2, &t, &end3), 0);
  // The deleted note comes back as its id with QNOTEID_STUB set, and the new one as its plain id.
  // Note b has not changed since end2 and must be absent.
  EXPECT_EQ(ids(t), (std::set<QNOTEID>{c, a | QNOTEID_STUB}));
  // stub ids come after live ones in table order
  QNOTEID first;
  ASSERT_TRUE(qcIdTableNext(t, 1, &first));
  EXPECT_EQ(first, c);
  qcMemFree(t);
  EXPECT_EQ(qcIdTableCount(t), 0u);
  // Here end3 is the start, and end2 is reused only to receive the new end time.
  ASSERT_EQ(qcDbChangedIdTable(db, QNOTE_CLASS_DOCUMENT, &end3, &t, &end2), QERR_NO_MODIFIED_NOTES);
  qcDbClose(db);
}

// Writes `count` documents through its own handle; used by both sides of a fork.
int writeDocs(const char* who, int count) {
  QDBHANDLE db = 0;
  // Each step that can fail returns its own number: 1 for the open, 2 for the create, 3 for the
  // save. In the child that number becomes the exit status, which is how the parent learns of a
  // failure there.
  if (QSFDbOpen("shared.qsf", &db)) return 1;
  for (int i = 0; i < count; ++i) {
    QNOTEHANDLE n;
    if (QSFNoteCreate(db, &n)) return 2;
    std::string v = std::string(who) + std::to_string(i);
    QSFItemSetText(n, "Key", v.c_str(), 0xFFFF);
    if (QSFNoteUpdate(n, 0)) return 3;
    QSFnoteClose(n);
  }
  qcDbClose(db);
  return 0;
}

// Search callback that gathers the Key value of each match into the set passed as ctx. A match
// without that value adds nothing, and equal keys fall together, so the size of the set counts
// distinct keys rather than matches.
QSTATUS collectKey(void* ctx, const QSEARCHMATCH* m, const void* summary) {
  char buf[64];
  if (QSFGetSummaryValue(summary, "Key", buf, sizeof buf))
    static_cast<std::set<std::string>*>(ctx)->insert(buf);
  (void)m;
  return 0;
}

// A save is in the file once it returns, whole, for a connection of its own (not this process's file layer):
// notes from a few bytes to several times what is gathered before a write, with the writer's handle open.
TEST_F(NoteTest, ASavedNoteIsInTheFileForAnotherConnectionAtOnce) {
  QDBHANDLE db = createAndOpen("seen.qsf");
  sqlite3* raw = nullptr;
  // The read-only flag neither creates nor changes the file, so the database must already exist
  // when this connection opens.
  ASSERT_EQ(sqlite3_open_v2((data_ + "/seen.qsf").c_str(), &raw, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  // the schema names the store's collation; these queries compare no names, so any order will do
  sqlite3_create_collation(raw, "QCASE", SQLITE_UTF8, nullptr,
                           [](void*, int an, const void* a, int bn, const void* b) {
                             // Compares the shared length as bytes and lets the shorter name come
                             // first on a tie: Part1 against Part12 is equal over five bytes, then
                             // 5 - 6 gives -1.
                             int c = std::memcmp(a, b, static_cast<size_t>(std::min(an, bn)));
                             return c ? c : an - bn;
                           });
  auto one = [&](const char* sql, QNOTEID id) {
    sqlite3_stmt* s = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(raw, sql, -1, &s, nullptr), SQLITE_OK) << sqlite3_errmsg(raw);
    if (id) sqlite3_bind_int64(s, 1, id);
    std::string out;
    if (sqlite3_step(s) == SQLITE_ROW && sqlite3_column_type(s, 0) != SQLITE_NULL)
      out.assign(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)));
    sqlite3_finalize(s);
    return out;
  };
  const std::string chunk(8000, 'x');
  // With 8000 bytes a part, the rounds save 0, 96000, 136000 and 720000 bytes of text besides the
  // key.
  for (int parts : {0, 12, 17, 90}) {
    SCOPED_TRACE(std::to_string(parts) + " parts");
    QNOTEHANDLE n = 0;
    ASSERT_EQ(QSFNoteCreate(db, &n), 0);
    for (int i = 0; i < parts; ++i)
      QSFItemSetText(n, ("Part" + std::to_string(i)).c_str(), chunk.data(),
                     static_cast<uint16_t>(chunk.size()));
    const std::string key = "key" + std::to_string(parts);
    QSFItemSetText(n, "Key", key.c_str(), 0xFFFF);
    ASSERT_EQ(QSFNoteUpdate(n, 0), 0);
    QNOTEID id = 0;
    qcNoteHeaderGet(n, QHDR_ID, &id);
    QSFnoteClose(n);
    EXPECT_EQ(one("SELECT count(*) FROM item WHERE note_id = ? AND name LIKE 'Part%'", id),
              std::to_string(parts));
    // Key is set after all the parts, so it must hold the highest ord. Finding it there shows that
    // the tail of the note reached the file, not just its beginning.
    EXPECT_EQ(one("SELECT CAST(value AS TEXT) FROM item WHERE note_id = ? ORDER BY ord DESC LIMIT 1", id),
              key);
    EXPECT_EQ(one("PRAGMA integrity_check", 0), "ok");
  }
  sqlite3_close(raw);
  qcDbClose(db);
}

TEST_F(NoteTest, TwoProcessesWriteOneDatabaseAndLoseNothing) {
  // The file is created before the fork so that both sides find it, but each side opens it for
  // itself in writeDocs, because a SQLite connection must not be carried across a fork.
  ASSERT_EQ(QSFDbCreate("shared.qsf", 0xFF01, 0), 0);
  constexpr int kEach = 150;
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  // _exit ends the child at once, without running the rest of the test or the exit handlers it
  // inherited from the parent.
  if (pid == 0) _exit(writeDocs("child", kEach));
  int mine = writeDocs("parent", kEach);
  int status = 0;
  // The child is waited for before the parent's own result is checked, so a failure on this side
  // does not leave it running.
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_EQ(mine, 0);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  QDBHANDLE db;
  ASSERT_EQ(QSFDbOpen("shared.qsf", &db), 0);
  std::set<std::string> keys;
  ASSERT_EQ(QSFSearch(db, 0, nullptr, QSEARCH_SUMMARY, 0, nullptr, collectKey, &keys, nullptr), 0);
  // Both writers number their keys from 0 to 149 under their own prefix, so 300 distinct keys
  // means that no save of either side was lost or overwritten.
  EXPECT_EQ(keys.size(), 2u * kEach);
  EXPECT_TRUE(keys.count("child0") && keys.count("parent149") && keys.count("child149"));
  qcDbClose(db);
}

TEST_F(NoteTest, KilledWriterLeavesEverySavedNoteReadable) {
  ASSERT_EQ(QSFDbCreate("crash.qsf", 0xFF01, 0), 0);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(fds[0]);
    QDBHANDLE db;
    if (QSFDbOpen("crash.qsf", &db)) _exit(1);
    std::string body(20000, 'b');
    // The loop has no end of its own: the child leaves through one of the error exits or is
    // killed. The kill can therefore land at any point of a save.
    for (int i = 0;; ++i) {
      QNOTEHANDLE n;
      QSFNoteCreate(db, &n);
      QSFItemSetText(n, "Body", body.data(), static_cast<uint16_t>(body.size()));
      std::string k = std::to_string(i);
      QSFItemSetText(n, "Key", k.c_str(), 0xFFFF);
      if (QSFNoteUpdate(n, 0)) _exit(2);
      QNOTEID id;
      qcNoteHeaderGet(n, QHDR_ID, &id);
      QSFnoteClose(n);
      if (write(fds[1], &id, sizeof id) != sizeof id) _exit(3);  // reported only once the save returned
    }
  }
  // The parent must give up its copy of the write end. Otherwise the pipe would never report its
  // end after the child dies, and the second read loop would wait forever.
  close(fds[1]);
  std::vector<QNOTEID> saved;
  QNOTEID id;
  while (saved.size() < 40 && read(fds[0], &id, sizeof id) == sizeof id) saved.push_back(id);
  // Ids still in the pipe after the kill belong to saves that had returned, so they are drained
  // and held to the same promise as the first 40. A save cut short by the kill was never reported
  // and is not looked for.
  kill(pid, SIGKILL);
  int status;
  waitpid(pid, &status, 0);
  while (read(fds[0], &id, sizeof id) == sizeof id) saved.push_back(id);
  close(fds[0]);
  ASSERT_GE(saved.size(), 40u);

  QDBHANDLE db;
  ASSERT_EQ(QSFDbOpen("crash.qsf", &db), 0);
  for (size_t i = 0; i < saved.size(); ++i) {
    QNOTEHANDLE n;
    ASSERT_EQ(QSFNoteOpen(db, saved[i], 0, &n), 0) << saved[i];
    // The child reports ids in the order it saves, so the position in the vector equals the number
    // it stored under Key. Opening the note alone would not show that the id still leads to the
    // right content.
    EXPECT_EQ(text(n, "Key"), std::to_string(i));
    EXPECT_EQ(QSFItemGetTextListEntries(n, "Body"), 1);
    QSFnoteClose(n);
  }
  // the file takes new writes after the crash
  EXPECT_GT(addDoc(db, {{"Key", "after"}}), saved.back());
  qcDbClose(db);
}

// An item as the C calls show it: flags, name, type word and value.
struct Shown {
  uint16_t flags;
  std::string name;
  // The first two bytes are the type word, low byte first, and the value follows.
  std::vector<uint8_t> typeAndValue;
  bool operator==(const Shown&) const = default;
};

// The callback captures nothing, so it can be passed as a plain C function pointer, and reaches
// the vector through ctx. Name and value are copied by their lengths. Items keep the order of the
// scan, so comparing two results also compares the order of items.
std::vector<Shown> shown(QNOTEHANDLE n) {
  std::vector<Shown> out;
  QSFItemScan(
      n,
      [](uint16_t, uint16_t flags, const char* name, uint16_t nameLen, const void* value, uint32_t valueLen,
         void* ctx) -> QSTATUS {
        auto p = static_cast<const uint8_t*>(value);
        static_cast<std::vector<Shown>*>(ctx)->push_back(
            Shown{flags, std::string(name, nameLen), std::vector<uint8_t>(p, p + valueLen)});
        return 0;
      },
      &out);
  return out;
}

// Appends a further item even if the name is already taken, which the twins below depend on. Items
// join the summary unless flags is passed as 0. The function must return void because ASSERT_EQ
// leaves it with a bare return; the calling test carries on.
void appendText(QNOTEHANDLE n, const char* name, const std::string& v, uint16_t flags = QITEM_SUMMARY) {
  ASSERT_EQ(QSFItemAppend(n, flags, name, 0xFFFF, QTYPE_TEXT, v.data(), static_cast<uint32_t>(v.size())), 0);
}

// A save of a stored note leaves it as a note written whole with the same items: the same items through the
// C calls of another handle, and the same rows and value keys for a connection of its own (searches judge
// from the keys), with the note's sequence and modified time moved on.
TEST_F(NoteTest, AnUpdatedNoteIsStoredAsTheNoteWrittenWhole) {
  QDBHANDLE db = createAndOpen("update.qsf");
  sqlite3* raw = nullptr;
  // Opened for writing, because the cases with gaps change ord directly through this connection.
  ASSERT_EQ(sqlite3_open_v2((data_ + "/update.qsf").c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr),
            SQLITE_OK);
  // A collation belongs to the connection it was registered on, so each raw connection needs its
  // own.
  sqlite3_create_collation(raw, "QCASE", SQLITE_UTF8, nullptr,
                           [](void*, int an, const void* a, int bn, const void* b) {
                             int c = std::memcmp(a, b, static_cast<size_t>(std::min(an, bn)));
                             return c ? c : an - bn;
                           });
  auto rows = [&](const char* sql, QNOTEID id) {
    std::vector<std::string> out;
    sqlite3_stmt* s = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(raw, sql, -1, &s, nullptr), SQLITE_OK) << sqlite3_errmsg(raw);
    sqlite3_bind_int64(s, 1, id);
    while (sqlite3_step(s) == SQLITE_ROW) {
      std::string row;
      for (int c = 0; c < sqlite3_column_count(s); ++c)
        row += std::string(c ? "|" : "") + reinterpret_cast<const char*>(sqlite3_column_text(s, c));
      out.push_back(row);
    }
    sqlite3_finalize(s);
    return out;
  };
  auto stored = [&](QNOTEID id) {
    // The note id is left out of the columns so that two different notes can compare equal. Since
    // ord is included, a save must bring the places of its rows to those of a freshly written
    // note, even when no item changed.
    auto r = rows(
        "SELECT ord, name, type, flags, hex(value), hex(vkey) FROM item WHERE note_id = ? ORDER BY ord", id);
    // Rows from ikey follow the item rows with a plus sign in front, so a key in one table cannot
    // pass for one in the other.
    for (auto& k : rows("SELECT hex(vkey) FROM ikey WHERE note_id = ? ORDER BY vkey", id))
      r.push_back("+" + k);
    return r;
  };
  const double five = 5, six = 6;
  // One scenario: before fills a new note that is saved, and edit changes it after it has been
  // opened again. The text in what labels any failure.
  struct Case {
    const char* what;
    std::function<void(QNOTEHANDLE)> before, edit;
    // rows of the note moved by another writer before the save (places with gaps)
    bool gaps = false;
  };
  auto base = [&](QNOTEHANDLE n) {
    appendText(n, "Form", "Memo");
    appendText(n, "Subject", "hello");
    QSFItemSetNumber(n, "Count", &five);
    QSFItemCreateTextList(n, "Tags", "red", 0xFFFF);
    QSFItemAppendTextList(n, "Tags", "blue", 0xFFFF, 0);
    appendText(n, "Body", std::string(3000, 'b'), 0);
  };
  // Adds three items whose names differ at most in case: a text, a number and another text.
  auto twins = [&](QNOTEHANDLE n) {
    base(n);
    appendText(n, "Twin", "first");
    QSFItemAppend(n, QITEM_SUMMARY, "Twin", 0xFFFF, QTYPE_NUMBER, &six, sizeof six);
    appendText(n, "twin", "third");
  };
  const std::vector<Case> cases = {
      {"nothing changed", base, [](QNOTEHANDLE) {}},
      {"one item's value", base, [](QNOTEHANDLE n) { QSFItemSetText(n, "Subject", "changed", 0xFFFF); }},
      {"the number and its key", base, [&](QNOTEHANDLE n) { QSFItemSetNumber(n, "Count", &six); }},
      {"a list's entries (extra keys)", base,
       [](QNOTEHANDLE n) {
         QSFItemCreateTextList(n, "Tags", "green", 0xFFFF);
         QSFItemAppendTextList(n, "Tags", "red", 0xFFFF, 0);
         QSFItemAppendTextList(n, "Tags", "white", 0xFFFF, 0);
       }},
      {"an item added", base, [](QNOTEHANDLE n) { appendText(n, "Extra", "more"); }},
      {"an item removed from the middle", base, [](QNOTEHANDLE n) { QSFItemDelete(n, "Count", 0xFFFF); }},
      {"the last item removed", base, [](QNOTEHANDLE n) { QSFItemDelete(n, "Body", 0xFFFF); }},
      {"every item removed", base,
       [](QNOTEHANDLE n) {
         // The names must cover everything base adds, or the save would no longer be one of a note
         // with no items left.
         for (const char* name : {"Form", "Subject", "Count", "Tags", "Body"}) QSFItemDelete(n, name, 0xFFFF);
       }},
      {"items into an empty note", [](QNOTEHANDLE) {}, base},
      {"a type changed", base, [](QNOTEHANDLE n) { QSFItemSetText(n, "Count", "five", 0xFFFF); }},
      {"the summary flag taken off", base,
       [](QNOTEHANDLE n) {
         QSFItemDelete(n, "Subject", 0xFFFF);
         appendText(n, "Subject", "hello", 0);
       }},
      {"duplicates of a name in another order", twins,
       [&](QNOTEHANDLE n) {
         QSFItemDelete(n, "Twin", 0xFFFF);
         // Appends the values twins uses, but led by the number instead of the text.
         QSFItemAppend(n, QITEM_SUMMARY, "Twin", 0xFFFF, QTYPE_NUMBER, &six, sizeof six);
         appendText(n, "TWIN", "third");
         appendText(n, "Twin", "first");
       }},
      {"the keys of unchanged items moved by the first of their name", twins,
       [&](QNOTEHANDLE n) {
         const double seven = 7;
         QSFItemDelete(n, "Twin", 0xFFFF);
         // Only the leading value differs from twins, 7 in place of the text; the 6 and the third
         // are appended as they were.
         QSFItemAppend(n, QITEM_SUMMARY, "Twin", 0xFFFF, QTYPE_NUMBER, &seven, sizeof seven);
         QSFItemAppend(n, QITEM_SUMMARY, "Twin", 0xFFFF, QTYPE_NUMBER, &six, sizeof six);
         appendText(n, "twin", "third");
       }},
      {"a name's case only", base, [](QNOTEHANDLE n) { QSFItemSetText(n, "SUBJECT", "hello", 0xFFFF); }},
      {"the first of duplicates replaced", twins,
       [](QNOTEHANDLE n) { QSFItemSetText(n, "Twin", "only", 0xFFFF); }},
      {"items before the others", base,
       [](QNOTEHANDLE n) {
         QSFItemDelete(n, "Form", 0xFFFF);
         appendText(n, "Form", "Memo");
       }},
      {"rows placed by another writer", base, [](QNOTEHANDLE n) { appendText(n, "Extra", "more"); }, true},
      {"rows placed by another writer, nothing changed", base, [](QNOTEHANDLE) {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    QNOTEHANDLE n = 0;
    ASSERT_EQ(QSFNoteCreate(db, &n), 0);
    c.before(n);
    ASSERT_EQ(QSFNoteUpdate(n, 0), 0);
    QNOTEID id = 0;
    qcNoteHeaderGet(n, QHDR_ID, &id);
    QSFnoteClose(n);
    if (c.gaps) {
      // Keeps the order of the rows but opens gaps between them: places 0, 1, 2 would become 7,
      // 10, 13. This happens while no handle on the note is open, so the open that follows reads
      // the moved rows.
      std::string sql = "UPDATE item SET ord = ord * 3 + 7 WHERE note_id = " + std::to_string(id);
      ASSERT_EQ(sqlite3_exec(raw, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    }

    ASSERT_EQ(QSFNoteOpen(db, id, 0, &n), 0);
    uint32_t seq = 0;
    TIMEDATE modified{}, after{};
    qcNoteHeaderGet(n, QHDR_SEQUENCE, &seq);
    qcNoteHeaderGet(n, QHDR_MODIFIED, &modified);
    c.edit(n);
    // Taken after the edit and before the save, this is the reference for both comparisons: what
    // another handle must read back, and what the new note is built from.
    const std::vector<Shown> written = shown(n);
    ASSERT_EQ(QSFNoteUpdate(n, 0), 0);
    QSFnoteClose(n);

    // the same items written whole into a new note
    QNOTEHANDLE whole = 0;
    ASSERT_EQ(QSFNoteCreate(db, &whole), 0);
    for (const Shown& it : written) {
      // Rebuilds the type word from its low and high byte, so bytes 0x01 and 0x05 give 0x0501. The
      // value passed on starts after these two bytes.
      uint16_t type = static_cast<uint16_t>(it.typeAndValue[0] | it.typeAndValue[1] << 8);
      ASSERT_EQ(QSFItemAppend(whole, it.flags, it.name.data(), static_cast<uint16_t>(it.name.size()), type,
                              it.typeAndValue.data() + 2, static_cast<uint32_t>(it.typeAndValue.size() - 2)),
                0);
    }
    ASSERT_EQ(QSFNoteUpdate(whole, 0), 0);
    QNOTEID wholeId = 0;
    qcNoteHeaderGet(whole, QHDR_ID, &wholeId);
    QSFnoteClose(whole);

    QDBHANDLE other = 0;
    ASSERT_EQ(QSFDbOpen("update.qsf", &other), 0);
    ASSERT_EQ(QSFNoteOpen(other, id, 0, &n), 0);
    EXPECT_EQ(shown(n), written);
    uint32_t seqAfter = 0;
    qcNoteHeaderGet(n, QHDR_SEQUENCE, &seqAfter);
    qcNoteHeaderGet(n, QHDR_MODIFIED, &after);
    // The sequence goes up by exactly one for each save, also in the cases where nothing was
    // edited.
    EXPECT_EQ(seqAfter, seq + 1);
    // The two halves are joined into one 64-bit number with hi on top, since lo alone can fall
    // when hi steps up.
    EXPECT_GT(after.lo + (uint64_t{after.hi} << 32), modified.lo + (uint64_t{modified.hi} << 32));
    QSFnoteClose(n);
    qcDbClose(other);
    EXPECT_EQ(stored(id), stored(wholeId));
  }
  EXPECT_EQ(rows("PRAGMA integrity_check", 0), std::vector<std::string>{"ok"});
  sqlite3_close(raw);
  qcDbClose(db);
}

TEST_F(NoteTest, SummaryOpenCannotSaveAndHeaderOnlyHasNoItems) {
  QDBHANDLE db = createAndOpen("summary.qsf");
  QNOTEHANDLE n;
  ASSERT_EQ(QSFNoteCreate(db, &n), 0);
  QSFItemSetText(n, "Shown", "yes", 0xFFFF);
  // Flags of 0 keep this item out of the summary, so the summary open below must not show it.
  ASSERT_EQ(QSFItemAppend(n, 0, "Hidden", 0xFFFF, QTYPE_TEXT, "no", 2), 0);
  ASSERT_EQ(QSFNoteUpdate(n, 0), 0);
  QNOTEID id;
  qcNoteHeaderGet(n, QHDR_ID, &id);
  QSFnoteClose(n);
  ASSERT_EQ(QSFNoteOpen(db, id, QOPEN_SUMMARY, &n), 0);
  EXPECT_EQ(text(n, "Shown"), "yes");
  EXPECT_EQ(text(n, "Hidden"), "");
  // saving would drop the items that were not read
  EXPECT_EQ(QSFNoteUpdate(n, 0), QERR_BAD_ARG);
  QSFnoteClose(n);
  ASSERT_EQ(qcNoteOpenWithFlags(db, id, QOPEN_HEADER_ONLY | QOPEN_NOACCESSCHECK, &n), 0);
  TIMEDATE mod{};
  ASSERT_EQ(qcNoteHeaderGet(n, QHDR_MODIFIED, &mod), 0);
  EXPECT_NE(mod.hi & 0xFFFFFF, 0u);
  EXPECT_EQ(text(n, "Shown"), "");
  QSFnoteClose(n);
  qcDbClose(db);
}

}  // namespace

// Notes read in a walk after others closed hold their own items only, however many the closed ones held.
TEST_F(NoteTest, NotesOpenedAfterOthersClosedHoldTheirOwnItemsOnly) {
  QDBHANDLE db = createAndOpen("reuse.qsf");
  const QNOTEID small = addDoc(db, {{"Form", "S"}});
  std::vector<std::pair<std::string, std::string>> items = {{"Form", "B"}};
  // Each field is filled with its own letter, a to h, so text left over from another item or note
  // would show in the comparison.
  for (int i = 0; i < 8; ++i) items.emplace_back("Field" + std::to_string(i), std::string(300, 'a' + i));
  const QNOTEID big = addDoc(db, items);
  auto itemCount = [](QNOTEHANDLE n) {
    int count = 0;
    QSFItemScan(
        n,
        [](uint16_t, uint16_t, const char*, uint16_t, const void*, uint32_t, void* ctx) -> QSTATUS {
          ++*static_cast<int*>(ctx);
          return 0;
        },
        &count);
    return count;
  };
  // The small note was added first, so the ids ascend and the small one is read before the big
  // one.
  const QNOTEID ids[] = {small, big};
  // The first round has no closed notes of this walk before it; from the second round on, the
  // notes of the previous one have been closed and their memory may be used again.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    QNOTEHANDLE h[2] = {};
    QSTATUS st[2] = {};
    ASSERT_EQ(qcNotesOpen(db, ids, 2, 0, h, st), 0);
    ASSERT_EQ(st[0], 0u);
    ASSERT_EQ(st[1], 0u);
    EXPECT_EQ(itemCount(h[0]), 1);
    EXPECT_EQ(text(h[0], "Form"), "S");
    EXPECT_EQ(text(h[0], "Field0"), "");
    EXPECT_EQ(itemCount(h[1]), 9);
    for (int i = 0; i < 8; ++i)
      EXPECT_EQ(text(h[1], ("Field" + std::to_string(i)).c_str()), std::string(300, 'a' + i)) << i;
    // the small note closes first, so the next walk's first note may be handed the big one's buffers
    QSFnoteClose(h[0]);
    QSFnoteClose(h[1]);
  }
  qcDbClose(db);
}

// A note's handle fails once it is closed, also right after its items were read on that thread and when
// another thread closed it; another kind of handle is no note's.
TEST_F(NoteTest, ACallOnAClosedNoteFailsRightAfterItsItemsWereRead) {
  QDBHANDLE db = createAndOpen("closed.qsf");
  const QNOTEID id = addDoc(db, {{"Form", "Memo"}, {"Subject", "here"}});
  QNOTEHANDLE n = 0;
  ASSERT_EQ(QSFNoteOpen(db, id, 0, &n), 0);
  EXPECT_EQ(text(n, "Subject"), "here");
  // A database handle passed as a note is refused, and the read that follows shows that the open
  // note was not disturbed by it.
  EXPECT_EQ(QSFItemSetText(db, "Subject", "x", 0xFFFF), QERR_BAD_HANDLE);
  EXPECT_EQ(text(n, "Subject"), "here");
  ASSERT_EQ(QSFnoteClose(n), 0);
  EXPECT_EQ(text(n, "Subject"), "");
  EXPECT_EQ(QSFItemSetText(n, "Subject", "x", 0xFFFF), QERR_BAD_HANDLE);

  ASSERT_EQ(QSFNoteOpen(db, id, 0, &n), 0);
  std::string before, after;
  QSTATUS set = 0;
  bool read = false, closed = false;
  std::mutex mu;
  std::condition_variable cv;
  // The two flags force the order: the reader reads the note, the main thread closes it, and only
  // then does the reader try again. Both waits test a flag, so a notification sent before the wait
  // began is not lost.
  std::thread reader([&] {
    std::string seen = text(n, "Subject");
    std::unique_lock lk(mu);
    before = seen;
    read = true;
    cv.notify_all();
    cv.wait(lk, [&] { return closed; });
    after = text(n, "Subject");
    set = QSFItemSetText(n, "Subject", "x", 0xFFFF);
  });
  {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return read; });
  }
  ASSERT_EQ(QSFnoteClose(n), 0);
  {
    std::lock_guard lk(mu);
    closed = true;
  }
  cv.notify_all();
  // The join must come before the checks, since after and set are written by the reader thread
  // once it has been woken.
  reader.join();
  EXPECT_EQ(before, "here");
  EXPECT_EQ(after, "");
  EXPECT_EQ(set, QERR_BAD_HANDLE);
  qcDbClose(db);
}

// Several notes opened in one call come out as each opened alone: their items, and each failure its own,
// whether the ids ascend (read in one walk) or not.
TEST_F(NoteTest, SeveralNotesOpenInOneCallAsEachAlone) {
  QDBHANDLE db = createAndOpen("many.qsf");
  QNOTEID a = addDoc(db, {{"Form", "A"}, {"Subject", "one"}});
  QNOTEID b = addDoc(db, {{"Form", "B"}, {"Subject", "two"}});
  QNOTEID c = addDoc(db, {{"Form", "C"}, {"Subject", "three"}});
  ASSERT_EQ(QSFNoteDelete(db, b, 0), 0);
  // Ids go up in steps of four and c is the newest note, so nothing is stored under this one.
  const QNOTEID none = c + 4;
  struct Case {
    std::vector<QNOTEID> ids;
    uint32_t flags;
    std::vector<QSTATUS> want;
  } cases[] = {
      {{a, b, c, none}, 0, {0, QERR_NOTE_DELETED, 0, QERR_NOTE_INVALID}},
      {{a, b, c, none}, QOPEN_STUB, {0, 0, 0, QERR_NOTE_INVALID}},
      {{c, none, b, a, c}, 0, {0, QERR_NOTE_INVALID, QERR_NOTE_DELETED, 0, 0}},
      {{a, c}, QOPEN_SUMMARY, {0, 0}},
  };
  // Note b has no entry because it is opened only as a stub, and a stub is expected to show no
  // subject.
  const std::map<QNOTEID, std::string> subjects = {{a, "one"}, {c, "three"}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.ids.size() * 10 + k.flags);
    const size_t count = k.ids.size();
    std::vector<QNOTEHANDLE> h(count);
    std::vector<QSTATUS> st(count);
    ASSERT_EQ(qcNotesOpen(db, k.ids.data(), static_cast<uint32_t>(count), k.flags, h.data(), st.data()), 0);
    EXPECT_EQ(st, k.want);
    std::set<QNOTEHANDLE> distinct;
    for (size_t i = 0; i < count; ++i) {
      // A handle is nonzero exactly where its status is 0, so a failed id neither leaves a stray
      // handle nor spoils its neighbours.
      EXPECT_EQ(h[i] != 0, st[i] == 0) << i;
      if (!h[i]) continue;
      distinct.insert(h[i]);
      QNOTEID id = 0;
      uint16_t flags = 0;
      qcNoteHeaderGet(h[i], QHDR_ID, &id);
      qcNoteHeaderGet(h[i], QHDR_FLAGS, &flags);
      EXPECT_EQ(id, k.ids[i]);
      EXPECT_EQ((flags & QHDRFLAG_STUB) != 0, id == b);
      // The name is asked for in lower case although it was stored as Subject: item names are
      // found whatever their case.
      EXPECT_EQ(text(h[i], "subject"), id == b ? "" : subjects.at(id));
      EXPECT_EQ(QSFnoteClose(h[i]), 0);
    }
    // An id listed twice gets a handle for each place. In the third case c, a and c succeed, so
    // three different handles are needed, and closing one must not close the other.
    EXPECT_EQ(distinct.size(), static_cast<size_t>(std::count(st.begin(), st.end(), 0u)));
  }
  const QNOTEID ids[] = {a};
  QNOTEHANDLE h[1];
  QSTATUS st[1];
  // With a count of 0 the null arrays are accepted. With a count of 1 a missing handle array is an
  // error of the whole call, returned directly rather than through the statuses.
  EXPECT_EQ(qcNotesOpen(db, nullptr, 0, 0, nullptr, nullptr), 0);
  EXPECT_EQ(qcNotesOpen(db, ids, 1, 0, nullptr, st), QERR_BAD_ARG);
  EXPECT_EQ(qcNotesOpen(db + 1000, ids, 1, 0, h, st), QERR_BAD_HANDLE);
  // a note changed by another handle after the call is read as it was at the call
  ASSERT_EQ(qcNotesOpen(db, ids, 1, 0, h, st), 0);
  QNOTEHANDLE w = 0;
  ASSERT_EQ(QSFNoteOpen(db, a, 0, &w), 0);
  QSFItemSetText(w, "Subject", "changed", 0xFFFF);
  ASSERT_EQ(QSFNoteUpdate(w, 0), 0);
  QSFnoteClose(w);
  EXPECT_EQ(text(h[0], "Subject"), "one");
  QSFnoteClose(h[0]);
  // A new open sees the saved text, which shows that the older handle kept its own copy while the
  // file had already moved on.
  ASSERT_EQ(qcNotesOpen(db, ids, 1, 0, h, st), 0);
  EXPECT_EQ(text(h[0], "Subject"), "changed");
  QSFnoteClose(h[0]);
  qcDbClose(db);
}
