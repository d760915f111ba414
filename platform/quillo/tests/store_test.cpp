// Databases: create, open, information buffer, paths, and the statuses of bad input.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <utility>

#include "store/db.h"
#include "store/dbpool.h"
#include "store_fixture.h"

namespace {

class DbTest : public qtest::StoreTest {};

TEST_F(DbTest, CreateOpenAndStatusesOfBadInput) {
  QDBHANDLE h = 0;
  EXPECT_EQ(QSFDbOpen("missing.qsf", &h), QERR_NOEXIST);
  EXPECT_EQ(h, 0u);
  ASSERT_EQ(QSFDbCreate("sub/Test", 0xFF01, 0), 0);
  EXPECT_EQ(QSFDbCreate("sub/test.qsf", 0xFF01, 0), QERR_EXISTS);  // the same file, another spelling
  EXPECT_EQ(QSFDbCreate("sub/test.qsf", 0xFF01, QDBCREATE_FORCE), 0);
  ASSERT_EQ(QSFDbOpen("SUB\\TEST.qsf", &h), 0);
  char canon[QMAXPATH_OUT], exp[QMAXPATH_OUT];
  ASSERT_EQ(QSFDbPathGet(h, canon, exp), 0);
  EXPECT_STREQ(canon, "sub/Test.qsf");
  EXPECT_EQ(std::string(exp), data_ + "/sub/Test.qsf");
  EXPECT_EQ(qcDbClose(h), 0);
  EXPECT_EQ(qcDbClose(h), QERR_BAD_HANDLE);
  char buf[QDBINFO_SIZE];
  EXPECT_EQ(QSFDbInfoGet(h, buf), QERR_BAD_HANDLE);

  std::ofstream(data_ + "/junk.qsf") << "this is not a database at all, just some text";
  EXPECT_EQ(QSFDbOpen("junk.qsf", &h), QERR_DAMAGED);
  EXPECT_EQ(QSFDbOpen(nullptr, &h), QERR_BAD_ARG);
  EXPECT_EQ(QSFDbOpen("Other/Acme!!names.qsf", &h), QERR_NO_PATH_TO_SERVER);
}

// A path that must exist is found, checked as a file and identified from one look at it, under each spelling.
TEST_F(DbTest, AResolvedPathNamesTheFileItFoundAndItsIdentity) {
  ASSERT_EQ(QSFDbCreate("sub/Mixed", 0xFF01, 0), 0);
  std::filesystem::create_directories(data_ + "/sub/folder.qsf");
  const uint64_t mixed = quillo::store::fileIdentity(data_ + "/sub/Mixed.qsf");
  ASSERT_NE(mixed, 0u);
  // The platform's path limit: the longest path it takes, and one byte more.
  std::string deepest;
  while (deepest.size() + 2 < QMAXPATH - 1) deepest += "a/";
  deepest.resize(QMAXPATH - 1, 'b');
  const std::string tooLong = deepest + "b", remoteTooLong = "Other/Acme!!" + deepest;
  struct Case {
    const char* given;
    bool mustExist;
    QSTATUS status;
    const char* found;  // below the data directory
    uint64_t identity;
  };
  for (const Case& c :
       {Case{"sub/Mixed", true, 0, "/sub/Mixed.qsf", mixed},
        Case{"SUB/mixed.QSF", true, 0, "/sub/Mixed.qsf", mixed},
        Case{"sub/./x/../Mixed.qsf", true, 0, "/sub/Mixed.qsf", mixed},
        Case{"sub/folder", true, QERR_NOEXIST, nullptr, 0},
        Case{"sub/missing", true, QERR_NOEXIST, nullptr, 0},
        Case{"sub/missing", false, 0, "/sub/missing.qsf", 0},
        Case{"sub/gone/below/deeper/x", false, 0, "/sub/gone/below/deeper/x.qsf", 0},
        Case{deepest.c_str(), false, 0, nullptr, 0}, Case{tooLong.c_str(), false, QERR_BAD_PATH, nullptr, 0},
        Case{tooLong.c_str(), true, QERR_BAD_PATH, nullptr, 0},
        Case{remoteTooLong.c_str(), true, QERR_BAD_PATH, nullptr, 0}}) {
    SCOPED_TRACE(c.given);
    std::string abs;
    bool serverHandle = true;
    uint64_t identity = 99;
    EXPECT_EQ(quillo::store::resolvePath(c.given, c.mustExist, abs, serverHandle, nullptr, &identity),
              c.status);
    EXPECT_FALSE(serverHandle);
    EXPECT_EQ(identity, c.identity);
    if (c.found) {
      EXPECT_EQ(abs, data_ + c.found);
    }
  }
}

TEST_F(DbTest, ServerHandleOfTheEmptyPath) {
  QDBHANDLE h = 0;
  ASSERT_EQ(QSFDbOpen("", &h), 0);
  uint16_t build = 0;
  EXPECT_EQ(qcDbBuildNumber(h, &build), 0);
  EXPECT_GT(build, 0);
  char buf[QDBINFO_SIZE];
  EXPECT_EQ(QSFDbInfoGet(h, buf), QERR_NOT_A_DB);
  QNOTEHANDLE n;
  EXPECT_EQ(QSFNoteCreate(h, &n), QERR_NOT_A_DB);
  EXPECT_EQ(QSFDbClose(h), 0);
}

TEST_F(DbTest, InformationBufferFieldsAndTitleCut) {
  char buf[QDBINFO_SIZE] = {};
  QSFDbInfoModify(buf, QDBINFO_INHERIT, "Base Template");
  EXPECT_STREQ(buf, "\n\n\nBase Template");
  std::string longTitle(200, 'T');
  QSFDbInfoModify(buf, QDBINFO_TITLE, longTitle.c_str());
  EXPECT_EQ(std::strlen(buf), 127u);
  char out[256];
  EXPECT_EQ(QSFDbInfoParse(buf, QDBINFO_INHERIT, out, sizeof out), 13);
  EXPECT_STREQ(out, "Base Template");
  EXPECT_EQ(QSFDbInfoParse(buf, QDBINFO_TITLE, out, sizeof out), 127 - 16);
  EXPECT_EQ(QSFDbInfoParse(buf, 4, out, sizeof out), 0);
  EXPECT_STREQ(out, "");

  QDBHANDLE h = createAndOpen("info.qsf");
  QSFDbInfoModify(buf, QDBINFO_TITLE, "My Title");
  ASSERT_EQ(QSFDbInfoSet(h, buf), 0);
  qcDbClose(h);
  ASSERT_EQ(QSFDbOpen("info.qsf", &h), 0);
  char back[QDBINFO_SIZE];
  ASSERT_EQ(QSFDbInfoGet(h, back), 0);
  EXPECT_STREQ(back, "My Title\n\n\nBase Template");
  qcDbClose(h);
}

TEST_F(DbTest, IdsAndReplicationSettings) {
  QDBHANDLE a = createAndOpen("a.qsf"), b = createAndOpen("b.qsf");
  QDBID ida, idb;
  TIMEDATE ra, rb;
  ASSERT_EQ(qcDbIdRead(a, &ida, &ra), 0);
  ASSERT_EQ(qcDbIdRead(b, &idb, &rb), 0);
  EXPECT_NE(std::memcmp(&ra, &rb, 8), 0);
  QREPLINFO ri;
  ASSERT_EQ(qcDbReplSettingsGet(a, &ri), 0);
  ri.flags = QREPL_DISABLED;
  ASSERT_EQ(qcDbReplSettingsSet(b, &ri), 0);
  ASSERT_EQ(qcDbIdRead(b, nullptr, &rb), 0);
  EXPECT_EQ(std::memcmp(&ra, &rb, 8), 0);
  qcDbClose(a);
  qcDbClose(b);
}

// Replica ids keep only 25,600 random values per second: ids drawn alike must still differ.
TEST_F(DbTest, CreationIdsAreNeverHandedOutTwice) {
  static int calls = 0;
  auto sameTwiceThenOther = [](uint8_t r[2]) {
    r[0] = calls < 3 ? 42 : 43;  // the first three draws are alike
    r[1] = 7;
    ++calls;
  };
  TIMEDATE now{};
  now.lo = 4512345;  // 12:32:03.45
  now.hi = 0x85258F01u;
  TIMEDATE a = quillo::store::creationId(now, sameTwiceThenOther);
  TIMEDATE b = quillo::store::creationId(now, sameTwiceThenOther);
  EXPECT_TRUE(a.hi != b.hi || a.lo != b.lo);
  EXPECT_EQ(a.lo / 100, now.lo / 100);
  EXPECT_EQ(a.lo % 100, 42u);
  EXPECT_EQ(b.lo % 100, 43u);
  EXPECT_EQ(a.hi >> 24, 7u);
  EXPECT_EQ(a.hi & 0x00FFFFFFu, now.hi & 0x00FFFFFFu);
  EXPECT_EQ(calls, 4);
}

TEST_F(DbTest, ItemNamesCompareFolded) {
  QDBHANDLE db = createAndOpen("folded.qsf");
  const QNOTEID id = addDoc(db, {{"Form", "memo"}, {"\xc3\x89t\xc3\xa9", "summer"}, {"Z_1", "zed"}});
  QNOTEHANDLE n = 0;
  ASSERT_EQ(QSFNoteOpen(db, id, 0, &n), 0);
  const struct {
    const char* name;
    const char* expected;
  } cases[] = {{"Form", "memo"}, {"FORM", "memo"}, {"fORm", "memo"},
               {"For", ""},      {"Forms", ""},    {"z_1", "zed"},
               {"Z_1", "zed"},   {"Z-1", ""},      {"\xc3\xa9T\xc3\x89", "summer"}};
  for (const auto& c : cases) EXPECT_EQ(text(n, c.name), c.expected) << c.name;
  QSFnoteClose(n);
  QSFDbClose(db);
}

// Space figures of a database file over 4 GiB: the 64-bit call reports them whole, the 32-bit one saturates.
TEST_F(DbTest, SpaceUsageOfAFileOver4GiB) {
  QDBHANDLE h = createAndOpen("big.qsf");
  uint64_t allocated = 0, freeBytes = 0;
  ASSERT_EQ(qcDbSpaceUsage64(h, &allocated, &freeBytes), 0);
  uint32_t a32 = 0, f32 = 0;
  ASSERT_EQ(QSFDbSpaceUsage(h, &a32, &f32), 0);
  EXPECT_EQ(allocated, a32);
  EXPECT_EQ(freeBytes, f32);
  EXPECT_GT(allocated, 0u);
  qcDbClose(h);

  // A sparse tail of 5 GiB; the header's size field is made stale, so the file's length gives the page count.
  // First the file alone: its log moved in and none of this process's connections kept, so that the edits
  // below are all there is of it.
  const std::string file = data_ + "/big.qsf";
  quillo::store::forgetConnections(file);
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &raw), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(raw, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(raw);  // the last connection: the log removed
  ASSERT_FALSE(std::filesystem::exists(file + "-wal"));
  const uint64_t size = 5ull << 30;
  {
    std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(92);
    const char stale[4] = {0x7F, 0x7F, 0x7F, 0x7F};
    f.write(stale, 4);
  }
  std::filesystem::resize_file(file, size);
  ASSERT_EQ(QSFDbOpen("big.qsf", &h), 0);
  ASSERT_EQ(qcDbSpaceUsage64(h, &allocated, &freeBytes), 0);
  EXPECT_EQ(allocated + freeBytes, size);
  ASSERT_EQ(QSFDbSpaceUsage(h, &a32, &f32), 0);
  EXPECT_EQ(a32, 0xFFFFFFFFu);
  qcDbClose(h);
}

// The file's state read again in a read transaction, after this connection's own changes of it: each row it
// touched, committed or rolled back, a row replaced (another rowid), and across a close that hands the
// connection to the pool and an open that takes it back. Checked against what a connection of its own reads.
TEST_F(DbTest, TheStateReadAgainFollowsThisConnectionsOwnChanges) {
  using namespace quillo::store;
  const std::string file = data_ + "/state.qsf";
  QDBHANDLE h = createAndOpen("state.qsf");
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &raw), SQLITE_OK);
  auto stored = [&] {
    DbInfo i;
    sqlite3_stmt* q = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(raw, "SELECT key, value FROM dbinfo", -1, &q, nullptr), SQLITE_OK);
    bool design = false;
    while (sqlite3_step(q) == SQLITE_ROW) {
      std::string key = reinterpret_cast<const char*>(sqlite3_column_text(q, 0));
      int64_t v = sqlite3_column_int64(q, 1);
      if (key == "lastchange") i.lastChange = v;
      if (key == "lastdesign") i.lastDesign = v, design = true;
      if (key == "design_seq") i.designSeq = v;
      if (key == "purged") i.purged = v;
    }
    sqlite3_finalize(q);
    if (!design) i.lastDesign = i.lastChange;
    return i;
  };
  auto read = [&](QDBHANDLE at) {
    QSTATUS st = 0;
    auto db = findDb(at, st);
    DbInfo i;
    if (!db) {
      ADD_FAILURE() << "no database " << st;
      return i;
    }
    ReadTx tx(*db);
    EXPECT_EQ(db->readInfo(i), 0);
    return i;
  };
  auto write = [&](const char* sql, bool commit) {
    QSTATUS st = 0;
    auto db = findDb(h, st);
    ASSERT_TRUE(db);
    WriteTx tx(*db);
    ASSERT_EQ(tx.status(), 0);
    ASSERT_EQ(db->exec(sql), 0) << sql;
    if (commit) {
      ASSERT_EQ(tx.commit(), 0);
    }
  };
  auto expectSame = [](const DbInfo& got, const DbInfo& want) {
    EXPECT_EQ(got.lastChange, want.lastChange);
    EXPECT_EQ(got.lastDesign, want.lastDesign);
    EXPECT_EQ(got.designSeq, want.designSeq);
    EXPECT_EQ(got.purged, want.purged);
  };
  struct Case {
    const char* sql;
    bool commit;
  };
  const Case cases[] = {
      {"UPDATE dbinfo SET value = value + 7 WHERE key = 'lastchange'", true},
      {"UPDATE dbinfo SET value = value + 5 WHERE key = 'lastchange'", false},
      {"UPDATE dbinfo SET value = value + 1 WHERE key = 'design_seq'", true},
      {"UPDATE dbinfo SET value = value + 3 WHERE key IN ('lastchange', 'design_seq')", true},
      {"INSERT INTO dbinfo(key, value) VALUES('purged', 42) ON CONFLICT(key) DO UPDATE SET value = 43", true},
      {"INSERT OR REPLACE INTO dbinfo(key, value) VALUES('lastchange', 900000000000)", true},
      {"UPDATE dbinfo SET value = value + 2 WHERE key = 'lastchange'", true},
      {"DELETE FROM dbinfo WHERE key = 'lastdesign'", true},  // lastDesign follows lastChange from here
      {"UPDATE dbinfo SET value = value + 9 WHERE key = 'lastchange'", true},
      {"INSERT INTO dbinfo(key, value) VALUES('lastdesign', 800000000000)", true},
      {"UPDATE dbinfo SET value = value + 4 WHERE key = 'lastchange'", true},
  };
  const QNOTEID doc = addDoc(h, {{"Form", "Memo"}});
  for (size_t k = 0; k < std::size(cases); ++k) {
    SCOPED_TRACE(cases[k].sql);
    read(h);  // kept for the read after the change
    write(cases[k].sql, cases[k].commit);
    expectSame(read(h), stored());
    // a note edited (only `lastchange` moves) and one added: the state moves as the store's writes move it
    QNOTEHANDLE n = 0;
    ASSERT_EQ(QSFNoteOpen(h, doc, 0, &n), 0);
    ASSERT_EQ(QSFItemSetText(n, "Subject", cases[k].sql, 0xFFFF), 0);
    ASSERT_EQ(QSFNoteUpdate(n, 0), 0);
    QSFnoteClose(n);
    expectSame(read(h), stored());
    addDoc(h, {{"Form", "Memo"}});
    expectSame(read(h), stored());
    if (k % 2) {
      // the connection, with what it learnt, moves to the pool and back to the next handle of the file
      qcDbClose(h);
      ASSERT_EQ(QSFDbOpen("state.qsf", &h), 0);
    }
  }
  // The change time this connection writes itself is known without a read only once the transaction that
  // wrote it committed: not after a rollback, a savepoint rolled back inside a transaction that commits, nor
  // a savepoint released inside a transaction rolled back and followed by another commit.
  using Writes = void (*)(Database&, int64_t);
  const std::pair<const char*, Writes> own[] = {
      {"committed",
       [](Database& db, int64_t at) {
         WriteTx tx(db);
         ASSERT_EQ(db.bumpLastChange(at, false), 0);
         ASSERT_EQ(tx.commit(), 0);
       }},
      {"rolled back",
       [](Database& db, int64_t at) {
         WriteTx tx(db);
         ASSERT_EQ(db.bumpLastChange(at, false), 0);
       }},
      {"savepoint rolled back, transaction committed",
       [](Database& db, int64_t at) {
         WriteTx outer(db);
         {
           WriteTx inner(db);
           ASSERT_EQ(db.bumpLastChange(at, false), 0);
         }
         ASSERT_EQ(outer.commit(), 0);
       }},
      {"savepoint released, transaction rolled back, another committed",
       [](Database& db, int64_t at) {
         ASSERT_EQ(db.exec("BEGIN IMMEDIATE"), 0);
         {
           WriteTx inner(db);
           ASSERT_EQ(db.bumpLastChange(at, false), 0);
           ASSERT_EQ(inner.commit(), 0);
         }
         ASSERT_EQ(db.exec("ROLLBACK"), 0);
         WriteTx next(db);
         ASSERT_EQ(db.exec("UPDATE note SET seq = seq WHERE note_id = 0"), 0);
         ASSERT_EQ(next.commit(), 0);
       }},
  };
  for (const auto& [what, writes] : own) {
    SCOPED_TRACE(what);
    read(h);
    QSTATUS st = 0;
    auto db = findDb(h, st);
    ASSERT_TRUE(db);
    writes(*db, stored().lastChange + 1000);
    expectSame(read(h), stored());
  }
  qcDbClose(h);
  sqlite3_close(raw);
}

}  // namespace
