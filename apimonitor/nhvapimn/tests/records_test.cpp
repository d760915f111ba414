// The records the hooks write for the platform calls of this process, read back from the block and decoded
// as the statistics decode them.
#include <gtest/gtest.h>
#include <quillo/nquillo.h>
#include <quillo/qnames.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <functional>

#include "hooks_fixture.h"
#include "hvapimnhook.h"
#include "os/clock.h"

namespace {
using apimntest::BadPage;
using apimntest::fields;
using apimntest::of;
using apimntest::Record;

class RecordsTest : public apimntest::HooksTest {
 protected:
  // Every record this process wrote carries its module and the calling thread.
  void expectOwn(const std::vector<Record>& all) {
    // This is the kernel's ID of the calling thread, so the helper fits records of calls made from
    // the test's thread under the program's own module name.
    const auto thread = static_cast<std::uint32_t>(::syscall(SYS_gettid));
    for (const auto& r : all) {
      EXPECT_EQ(r.rec.module, module()) << r.text;
      EXPECT_EQ(r.rec.threadId, thread) << r.text;
    }
  }
  // The work database and its view, opened as a client opens a view.
  static void openView(QDBHANDLE& db, QNOTEID& viewId, QNOTEHANDLE& view) {
    // A failed ASSERT leaves this helper but not the test, so callers have to check
    // HasFatalFailure(). The opened handles are theirs to close.
    ASSERT_EQ(QSFDbOpen("Work.qsf", &db), 0);
    ASSERT_EQ(QIFFindView(db, "bysubject", &viewId), 0);
    ASSERT_EQ(QSFNoteOpen(db, viewId, 0, &view), 0);
  }
  // The record after a call carries the time of the record before it. Both must have been asked
  // for, or there is nothing to compare.
  static void expectBegin(const Record& after, const Record& before) {
    EXPECT_TRUE(after.rec.hasBeginTime) << after.text;
    EXPECT_EQ(after.rec.beginTime.seconds, before.rec.callTime.seconds);
    EXPECT_EQ(after.rec.beginTime.millis, before.rec.callTime.millis);
  }
};

TEST_F(RecordsTest, DatabaseAndNoteCallsGiveTheirRecords) {
  for (int id : {1, 5, 6, 7, 8, 47, 63}) consumer().want(id);
  const os::clock::WallTime start = os::clock::now();
  QDBHANDLE db = 0;
  ASSERT_EQ(QSFDbOpen("Work.qsf", &db), 0);
  QNOTEHANDLE n = 0;
  ASSERT_EQ(QSFNoteCreate(db, &n), 0);
  // The open below reuses n, while the records of the create name this handle.
  const QNOTEHANDLE createdHandle = n;
  ASSERT_EQ(QSFItemSetText(n, "Subject", "Hello", 0xFFFF), 0);
  ASSERT_EQ(QSFNoteUpdate(n, 0), 0);
  QNOTEID id = 0;
  ASSERT_EQ(qcNoteHeaderGet(n, QHDR_ID, &id), 0);
  ASSERT_EQ(QSFnoteClose(n), 0);
  ASSERT_EQ(QSFNoteOpen(db, id, 0, &n), 0);
  char subject[32] = {};
  QSFItemGetText(n, "Subject", subject, sizeof subject);
  ASSERT_EQ(QSFnoteClose(n), 0);
  ASSERT_EQ(QSFNoteDelete(db, id, 0), 0);
  ASSERT_EQ(QSFDbClose(db), 0);
  const os::clock::WallTime end = os::clock::now();

  auto all = take();
  std::vector<std::pair<std::uint32_t, std::uint32_t>> order;
  for (const auto& r : all) order.emplace_back(r.rec.hookId, r.rec.afterCall);
  // A document's open and close are not timed (only views are); its close has no record at all.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> want{
      {63, 0}, {63, 1}, {7, 0}, {7, 1}, {47, 0}, {47, 1}, {5, 0}, {8, 0}, {8, 1}, {1, 0}, {1, 1}};
  // The checks below index this order: 0-1 database open, 2-3 create, 4-5 update, 6 note open, 7-8
  // delete, 9-10 database close. It is an ASSERT because a shorter list would be read past its
  // end.
  ASSERT_EQ(order, want);
  expectOwn(all);
  for (const auto& r : all) {
    EXPECT_GE(r.rec.callTime.seconds * 1000 + r.rec.callTime.millis, start.seconds * 1000 + start.millis);
    EXPECT_LE(r.rec.callTime.seconds * 1000 + r.rec.callTime.millis, end.seconds * 1000 + end.millis);
  }

  const CSpoolRec& openBefore = all[0].rec;
  EXPECT_EQ(openBefore.targetPath, "work.qsf");
  EXPECT_EQ(openBefore.targetServer, "");
  EXPECT_EQ(openBefore.value0, 0u);
  EXPECT_EQ(openBefore.text2, "NULL");  // QSFDbOpen has no since time
  const CSpoolRec& openAfter = all[1].rec;
  EXPECT_EQ(openAfter.status, 0u);
  EXPECT_EQ(openAfter.db.handle, db);
  EXPECT_EQ(openAfter.db.path, "work.qsf");
  EXPECT_EQ(openAfter.db.server, "");
  EXPECT_EQ(openAfter.db.user, "Alpha/Test");
  EXPECT_FALSE(openAfter.text3.empty());
  expectBegin(all[1], all[0]);

  const CSpoolRec& created = all[3].rec;
  EXPECT_EQ(created.db.path, "work.qsf");
  EXPECT_EQ(created.note.noteHandle, createdHandle);
  EXPECT_EQ(created.note.database.path, "work.qsf");
  EXPECT_EQ(created.note.noteClass, QNOTE_CLASS_DOCUMENT);
  // The create is recorded before the subject is set, so there is no title yet.
  EXPECT_EQ(created.note.title, "");
  expectBegin(all[3], all[2]);

  const CSpoolRec& updated = all[5].rec;
  EXPECT_EQ(updated.db.path, "work.qsf");
  EXPECT_EQ(updated.note.noteHandle, created.note.noteHandle);
  EXPECT_EQ(updated.note.database.user, "Alpha/Test");
  EXPECT_EQ(updated.value0, 0u);
  expectBegin(all[5], all[4]);

  EXPECT_EQ(all[6].rec.value17, id);
  EXPECT_EQ(all[6].rec.db.path, "work.qsf");

  // A delete before the call, field by field.
  auto f = fields(all[7].text);
  // The last six fields are the database's handle, path, server and user, then the note ID and the
  // third argument of the delete: 5 + 6 = 11. Fields 2 and 4 are not compared here.
  ASSERT_EQ(f.size(), 11u) << all[7].text;
  EXPECT_EQ(f[0], "8");
  EXPECT_EQ(f[1], "0");
  EXPECT_EQ(f[3], module());
  EXPECT_EQ(
      std::vector<std::string>(f.begin() + 5, f.end()),
      (std::vector<std::string>{std::to_string(db), "work.qsf", "", "Alpha/Test", std::to_string(id), "0"}));

  // The close after the call names the database from the cache, and its begin time.
  EXPECT_EQ(all[10].rec.db.path, "work.qsf");
  expectBegin(all[10], all[9]);
  // Cache 3 holds begin times from the hook before a call to the one after it, and cache 1 what
  // the open database handles name. Cache 0, checked in the next test, does the same for views.
  EXPECT_EQ(process().caches.Count(3), 0u) << "every begin time was taken";
  EXPECT_EQ(process().caches.Count(1), 0u) << "the closed database is forgotten";
}

TEST_F(RecordsTest, AViewIsNamedAtItsOpenAndItsClose) {
  consumer().want(5);
  consumer().want(6);
  QDBHANDLE db = 0;
  QNOTEID viewId = 0;
  QNOTEHANDLE view = 0;
  openView(db, viewId, view);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_EQ(QSFnoteClose(view), 0);
  QSFDbClose(db);

  auto all = take();
  auto opened = of(all, 5, 1);
  ASSERT_EQ(opened.size(), 1u);
  const CSpoolRec& o = opened[0]->rec;
  EXPECT_EQ(o.note.noteHandle, view);
  // Tested as a bit, since a note class may carry further bits beside this one.
  EXPECT_TRUE(o.note.noteClass & QNOTE_CLASS_VIEW);
  // The title has the view's own capitals, not those of the "bysubject" it was looked up by.
  EXPECT_EQ(o.note.title, "BySubject");
  EXPECT_EQ(o.note.database.path, "work.qsf");
  EXPECT_EQ(o.value17, viewId);
  ASSERT_EQ(of(all, 5, 0).size(), 1u);
  expectBegin(*opened[0], *of(all, 5, 0)[0]);
  auto before = of(all, 6, 0), after = of(all, 6, 1);
  ASSERT_EQ(before.size(), 1u);
  ASSERT_EQ(after.size(), 1u);
  // By the second record the handle is closed, so the title, path and user in it must come from
  // what was remembered earlier.
  for (const Record* r : {before[0], after[0]}) {
    EXPECT_EQ(r->rec.note.title, "BySubject");
    EXPECT_EQ(r->rec.note.database.path, "work.qsf");
    EXPECT_EQ(r->rec.note.database.user, "Alpha/Test");
  }
  expectBegin(*after[0], *before[0]);
  EXPECT_EQ(process().caches.Count(0), 0u);
}

TEST_F(RecordsTest, DatabaseLevelCallsGiveTheirArguments) {
  for (int id : {3, 4, 12, 13, 23, 24, 40, 41}) consumer().want(id);
  ASSERT_EQ(QSFDbCreate("Other", 0xFF01, 0), 0);
  QDBHANDLE db = 0;
  ASSERT_EQ(QSFDbOpen("Other", &db), 0);
  // Both subjects contain "hello", so the index, the search and the ID table of the delete each
  // count 2.
  for (const char* s : {"hello there", "hello again"}) {
    QNOTEHANDLE n = 0;
    ASSERT_EQ(QSFNoteCreate(db, &n), 0);
    QSFItemSetText(n, "Subject", s, 0xFFFF);
    ASSERT_EQ(QSFNoteUpdate(n, 0), 0);
    QSFnoteClose(n);
  }
  std::uint32_t stats[4] = {};
  ASSERT_EQ(QSFFTIndex(db, 0, nullptr, stats), 0);
  QHANDLE table = 0;
  ASSERT_EQ(IDCreateTable(sizeof(QNOTEID), &table), 0);
  std::uint32_t found = 0;
  // The order matters: the search fills the ID table that QSFDbDeleteNotes takes further down, and
  // the database is closed before it is compacted and deleted.
  ASSERT_EQ(QSFFTSearch(db, nullptr, 0, "hello", 0, 0, table, &found), 0);
  ASSERT_EQ(found, 2u);
  QREPLINFO info{};
  // The settings are read first and written back with one field changed, so the rest of the
  // structure is filled in. The 30 days come back in the record of hook 41.
  ASSERT_EQ(qcDbReplSettingsGet(db, &info), 0);
  info.cutoffDays = 30;
  ASSERT_EQ(qcDbReplSettingsSet(db, &info), 0);
  ASSERT_EQ(QSFDbDeleteNotes(db, table), 0);
  qcMemFree(table);
  QSFDbClose(db);
  std::uint32_t compact[4] = {};
  ASSERT_EQ(QSFDbCompact("Other", 0, compact), 0);
  ASSERT_EQ(QSFDbDelete("Other.qsf"), 0);

  auto all = take();
  expectOwn(all);
  // Finds the single record after a call. The reference outlives r because r holds pointers into
  // all. A missing record gives the empty none, so the test reports a failure instead of reading
  // an element that is not there.
  auto one = [&](std::uint32_t id) -> const CSpoolRec& {
    auto r = of(all, id, 1);
    EXPECT_EQ(r.size(), 1u) << id;
    static CSpoolRec none;
    return r.empty() ? none : r[0]->rec;
  };
  EXPECT_EQ(one(3).targetPath, "Other");  // the caller's text as given
  EXPECT_EQ(one(3).targetValue3, 0xFF01u);
  EXPECT_EQ(one(12).db.path, "other.qsf");
  EXPECT_EQ(one(12).ftIndexStats[0], 2u);
  EXPECT_EQ(one(13).text7, "hello");
  EXPECT_EQ(one(13).idTableCount, 2u);
  EXPECT_EQ(one(13).value5, 2u);
  EXPECT_FALSE(one(40).replica.id.empty());
  EXPECT_EQ(one(41).replica.cutoffInterval, 30u);
  EXPECT_EQ(one(24).idTableCount, 2u);
  // A compacted path without a dot names the database file; the user is the process's.
  EXPECT_EQ(one(23).targetPath, "other.qsf");
  EXPECT_EQ(one(23).db.user, "Alpha/Test");
  EXPECT_TRUE(one(23).hasBeginTime);
  EXPECT_EQ(one(4).targetPath, "Other.qsf");
  EXPECT_EQ(process().caches.Count(3), 0u);
}

TEST_F(RecordsTest, StatusesAreMaskedAndUnreadableArgumentsFallBack) {
  for (int id : {4, 7, 13, 40, 63}) consumer().want(id);
  BadPage bad;
  QDBHANDLE db = 0;
  ASSERT_EQ(QSFDbOpen("Work.qsf", &db), 0);
  // Clears the records of the open, so that each case below finds exactly one.
  take();
  // Pointers travel in 64-bit argument slots. A string literal lives for the whole program, so
  // this slot stays valid in the cases that use it.
  std::uint64_t path = reinterpret_cast<std::uintptr_t>("gone.qsf");
  // Each case calls a hook directly for the moment after a call, with the arguments in the
  // platform's order. One record must still come out, and check looks at its fallback values.
  struct Case {
    const char* name;
    QSTATUS (*hook)(QEXTRECORD*);
    std::uint16_t event, status;
    std::vector<std::uint64_t> args;
    const char* logged;  // the encoder named in 28011, or null
    std::function<void(const CSpoolRec&)> check;
  } cases[] = {
      {"status with the remote flag",
       hvapimn::onDbDelete,
       4,
       0x4107,
       {path},
       nullptr,
       [](const CSpoolRec& r) {
         // 0x4107 without the flag 0x4000 is 0x0107, that is 256 + 7 = 263.
         EXPECT_EQ(r.status, 263u);
         EXPECT_EQ(r.targetPath, "gone.qsf");
       }},
      {"unreadable result count",
       hvapimn::onFTSearch,
       13,
       0,
       {db, 0, 0, path, 0, 0, 0, bad.slot()},
       "IntEncode2",
       [](const CSpoolRec& r) { EXPECT_EQ(r.value5, 0u); }},
      {"unreadable query text",
       hvapimn::onFTSearch,
       13,
       0,
       {db, 0, 0, bad.slot(), 0, 0, 0, 0},
       "StrEncode",
       [](const CSpoolRec& r) { EXPECT_EQ(r.text7, ""); }},
      {"unreadable new note handle",
       hvapimn::onNoteCreate,
       7,
       0,
       {db, bad.slot()},
       "NoteHandleEncode",
       [&](const CSpoolRec& r) {
         // The database handle in the first slot is good and still gets its path; the new note
         // alone falls back to handle 0 and "NULL".
         EXPECT_EQ(r.db.path, "work.qsf");
         EXPECT_EQ(r.note.noteHandle, 0u);
         EXPECT_EQ(r.note.database.path, "NULL");
       }},
      {"no replica information",
       hvapimn::onReplInfoGet,
       40,
       0,
       {db, 0},
       nullptr,
       [](const CSpoolRec& r) {
         EXPECT_EQ(r.replica.id, "");
         EXPECT_EQ(r.replica.cutoff, "");
       }},
      {"unreadable returned handle",
       hvapimn::onDbOpen,
       63,
       0,
       {path, 0, 0, 0, bad.slot(), 0, 0},
       "DbHandleEncodeCliSer",
       [](const CSpoolRec& r) { EXPECT_EQ(r.db.path, "NULL"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QEXTRECORD r{c.event, 1, c.status, 0, c.args.data()};
    EXPECT_EQ(c.hook(&r), QERR_EM_CONTINUE);
    auto all = take();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].rec.hookId, c.event) << all[0].text;
    c.check(all[0].rec);
    if (c.logged) {
      // The log keeps the lines of earlier cases, but each case names another encoder, so an
      // earlier one cannot satisfy this check.
      EXPECT_TRUE(apimnLogged("Memory violation detected in " + std::string(c.logged)));
    }
  }
  // An argument that the record cannot do without loses the record, never the call.
  std::vector<std::uint64_t> args{bad.slot(), 0, 0, 0, 0, 0, 0};
  QEXTRECORD open{63, 0, 0, 0, args.data()};
  EXPECT_EQ(hvapimn::onDbOpen(&open), QERR_EM_CONTINUE);
  EXPECT_TRUE(take().empty());
  QSFDbClose(db);
}

TEST_F(RecordsTest, AClosedHandleNamesNothingAfterItsClose) {
  // No statistic wants the closes: their hooks still forget what the handles named.
  consumer().want(5, CHookCont::Before);
  consumer().want(8, CHookCont::Before);
  QDBHANDLE db = 0;
  QNOTEID viewId = 0;
  QNOTEHANDLE view = 0;
  openView(db, viewId, view);
  ASSERT_FALSE(HasFatalFailure());
  // Taking the records here also empties the block, so the direct hook call at the end leaves the
  // single record that is read there.
  ASSERT_EQ(of(take(), 5, 0).at(0)->rec.db.path, "work.qsf");
  EXPECT_EQ(process().caches.Count(1), 1u);
  ASSERT_EQ(QSFnoteClose(view), 0);
  ASSERT_EQ(QSFDbClose(db), 0);
  EXPECT_EQ(process().caches.Count(0), 0u);
  EXPECT_EQ(process().caches.Count(1), 0u);
  // The handle's number, were it given again, would be asked of the platform, not taken from the cache.
  std::vector<std::uint64_t> args{db, 7, 0};
  // Just the hook runs and nothing is deleted, so note 7 need not exist. The handle is reported as
  // given, but its path is "NULL" because the platform no longer knows a closed handle.
  QEXTRECORD del{8, 0, 0, 0, args.data()};
  hvapimn::onNoteDelete(&del);
  auto all = take();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].rec.db.handle, db);
  EXPECT_EQ(all[0].rec.db.path, "NULL");
}

TEST_F(RecordsTest, ARecordNamesTheModuleItWasWrittenUnder) {
  // A thread keeps the module and thread fields it wrote last: a new module name must still reach them.
  consumer().want(1);
  QDBHANDLE db = 0;
  ASSERT_EQ(QSFDbOpen("Work.qsf", &db), 0);
  ASSERT_EQ(QSFDbClose(db), 0);
  // The control character 0x1E does not reach the record as it is: it arrives as "!". The escape
  // ends before the "o", which is no hex digit.
  process().hook->SetModuleName("q\x1Eother");
  ASSERT_EQ(QSFDbOpen("Work.qsf", &db), 0);
  ASSERT_EQ(QSFDbClose(db), 0);
  auto all = take();
  ASSERT_EQ(all.size(), 4u);
  // There are two records under each name. expectOwn() compares with the program's own name, so it
  // fits the first pair and not the second.
  expectOwn({all[0], all[1]});
  for (const auto& r : {all[2], all[3]}) {
    EXPECT_EQ(r.rec.module, "q!other") << r.text;
    EXPECT_EQ(r.rec.threadId, static_cast<std::uint32_t>(::syscall(SYS_gettid)));
  }
  expectBegin(all[3], all[2]);
}

TEST_F(RecordsTest, OpensUnderAnotherUserAreReportedOnce) {
  consumer().want(310, CHookCont::After);
  QHANDLE names = 0;
  ASSERT_EQ(qcNamesListCreate("CN=Carol Clark/O=Test", &names), 0);
  QDBHANDLE carol = 0, own = 0, quiet = 0;
  // Carol's open is the one to be reported. The three after it drop out for a different reason
  // each: the process's own user, the internal flag and a failed open.
  ASSERT_EQ(QSFDbOpenExtended("Work.qsf", 0, names, nullptr, &carol, nullptr, nullptr), 0);
  ASSERT_EQ(QSFDbOpen("Work.qsf", &own), 0);
  ASSERT_EQ(QSFDbOpenExtended("Work.qsf", QDBOPEN_INTERNAL, names, nullptr, &quiet, nullptr, nullptr), 0);
  EXPECT_NE(QSFDbOpenExtended("missing.qsf", 0, names, nullptr, &quiet, nullptr, nullptr), 0);
  for (QDBHANDLE h : {carol, own, quiet}) QSFDbClose(h);
  qcMemFree(names);
  // A database of another server is that server's to report, even when its open succeeds.
  std::string remote = "CN=Beta/O=Test!!work.qsf";
  // Slot 0 is the path and slot 4 points at the returned handle. The status is 0, so the server in
  // the path is what has to keep this open out.
  std::vector<std::uint64_t> args{reinterpret_cast<std::uintptr_t>(remote.c_str()), 0, 0, 0,
                                  reinterpret_cast<std::uintptr_t>(&own),           0, 0};
  QEXTRECORD r{63, 1, 0, 0, args.data()};
  hvapimn::onDbOpenWatch(&r);

  auto all = take();
  ASSERT_EQ(all.size(), 1u);
  const CSpoolRec& w = all[0].rec;
  EXPECT_EQ(w.hookId, 310u);
  EXPECT_EQ(w.db.handle, carol);
  EXPECT_EQ(w.db.path, "work.qsf");
  EXPECT_EQ(w.db.user, "Carol Clark/Test");
  EXPECT_EQ(w.value0, 0u);
  // The begin time is there although just the record after the call was asked for, so the time
  // before the call is stored even then.
  EXPECT_TRUE(w.hasBeginTime);
  EXPECT_EQ(process().caches.Count(3), 0u) << "the own open's begin time was taken too";
}

TEST_F(RecordsTest, TheItemScanLogsNamesNotValues) {
  QDBHANDLE db = 0;
  ASSERT_EQ(QSFDbOpen("Work.qsf", &db), 0);
  QNOTEHANDLE n = 0;
  ASSERT_EQ(QSFNoteCreate(db, &n), 0);
  QSFItemSetText(n, "Subject", "secret plans", 0xFFFF);
  std::uint32_t handle = n;
  // The scan passes this pointer to itemHandler as its context, and the handler logs the handle, a
  // colon and the item's name.
  ASSERT_EQ(QSFItemScan(n, itemHandler, &handle), 0);
  QSFnoteClose(n);
  QSFDbClose(db);
  EXPECT_TRUE(apimnLogged(std::to_string(handle) + ":Subject"));
  // Goes through the whole log, since the value must not turn up in a line from elsewhere either.
  for (const auto& line : apimntest::logLines(rootPath(), "hvapimn.log"))
    EXPECT_EQ(line.find("secret"), std::string::npos) << line;
}

TEST_F(RecordsTest, RegistrationsFollowTheProgramAndGoAtTheUnload) {
  auto count = [&] {
    int n = 0;
    for (const auto& r : process().rows) n += r.registered;
    for (const auto& r : process().extras) n += r.registered;
    return n;
  };
  // An ordinary program gets 20 registrations; under the router's name below it is 25, five more.
  EXPECT_EQ(count(), 20);
  EXPECT_TRUE(process().extras[hvapimn::kOpenWatch].registered);
  hvapimn::Detach();
  // The name has to be in place when Register() runs, so the process is detached and entered anew
  // rather than renamed.
  enter("qrouter");
  EXPECT_EQ(count(), 25);
  // Entered twice, the process keeps its first registrations.
  QSTATUS again = 1;
  // A second Open() returns false but sets the status to 0: there is nothing to do, and it is not
  // an error.
  EXPECT_FALSE(hvapimn::Open(&again));
  EXPECT_EQ(again, 0);
  hvapimn::Detach();
  EXPECT_EQ(hvapimn::current(), nullptr);
  EXPECT_TRUE(apimnLogged("Attempting to deregister all extension manager callback functions."));
  EXPECT_FALSE(apimnLogged("Unable to deregister"));
  // Nothing hooks the calls any more.
  consumer().want(63);
  QDBHANDLE db = 0;
  ASSERT_EQ(QSFDbOpen("Work.qsf", &db), 0);
  QSFDbClose(db);
  EXPECT_TRUE(take().empty());
  // Enters once more, so that TearDown() finds the extension in the state the other tests leave it
  // in.
  enter();
}

TEST_F(RecordsTest, NothingIsWrittenWhileNoStatisticAsks) {
  QDBHANDLE db = 0;
  ASSERT_EQ(QSFDbOpen("Work.qsf", &db), 0);
  QNOTEHANDLE n = 0;
  ASSERT_EQ(QSFNoteCreate(db, &n), 0);
  ASSERT_EQ(QSFNoteUpdate(n, 0), 0);
  QSFnoteClose(n);
  QSFDbClose(db);
  EXPECT_TRUE(take().empty());
  // Without a consumer the hooks must not store begin times either, as no record after the call
  // would take them out again.
  EXPECT_EQ(process().caches.Count(3), 0u);
  EXPECT_EQ(process().caches.Count(1), 0u);
}
}  // namespace
