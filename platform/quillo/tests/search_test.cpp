// Searches and formulas: selection, since queries with stubs, summaries, compile errors, compute.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "store_fixture.h"

namespace {

class SearchTest : public qtest::StoreTest {};

struct Seen {
  std::vector<QNOTEID> ids;
  std::vector<uint16_t> flags;
  QSTATUS stopAt = 0;
};

QSTATUS collect(void* ctx, const QSEARCHMATCH* m, const void*) {
  auto* s = static_cast<Seen*>(ctx);
  s->ids.push_back(m->noteId);
  s->flags.push_back(m->flags);
  return s->stopAt && s->ids.size() == 2 ? s->stopAt : 0;
}

QMEMHANDLE compile(const char* f) {
  QMEMHANDLE h = 0;
  uint16_t len = 0;
  QSTATUS err = 0;
  EXPECT_EQ(QSFFormulaCompile(nullptr, 0, f, 0xFFFF, &h, &len, &err, nullptr, nullptr, nullptr, nullptr), 0)
      << f;
  return h;
}

TEST_F(SearchTest, SelectionMatchesAcrossCaseListsAndNarrowing) {
  QDBHANDLE db = createAndOpen("s.qsf");
  QNOTEID t1 = addDoc(db, {{"Form", "Task"}, {"Status", "Open"}});
  addDoc(db, {{"Form", "Task"}, {"Status", "Done"}});
  QNOTEID t3 = addDoc(db, {{"form", "TASK"}, {"STATUS", "open"}});
  addDoc(db, {{"Form", "Memo"}, {"Status", "Open"}});
  // a list holding the value matches too, though no single index key names it
  QNOTEHANDLE n;
  ASSERT_EQ(QSFNoteCreate(db, &n), 0);
  QSFItemSetText(n, "Form", "Task", 0xFFFF);
  QSFItemCreateTextList(n, "Status", "Closed", 0xFFFF);
  QSFItemAppendTextList(n, "Status", "Open", 0xFFFF, 0);
  ASSERT_EQ(QSFNoteUpdate(n, 0), 0);
  QNOTEID t5;
  qcNoteHeaderGet(n, QHDR_ID, &t5);
  QSFnoteClose(n);

  // a second Form item of another kind makes the joined value a number list: no match, though one item says
  // Task
  ASSERT_EQ(QSFNoteCreate(db, &n), 0);
  QSFItemSetText(n, "Status", "Open", 0xFFFF);
  double num = 1;
  QSFItemSetNumber(n, "Form", &num);
  QSFItemAppend(n, QITEM_SUMMARY, "Form", 0xFFFF, QTYPE_TEXT, "Task", 4);
  ASSERT_EQ(QSFNoteUpdate(n, 0), 0);
  QSFnoteClose(n);

  // with and without summaries (without, the index alone may decide) the matches are the same
  for (uint16_t flags : {uint16_t{0}, uint16_t{QSEARCH_SUMMARY}})
    for (const char* f :
         {"SELECT Form = \"Task\" & Status = \"Open\"", "Status = \"Open\" & (Form = \"Task\")"}) {
      QMEMHANDLE h = compile(f);
      Seen s;
      TIMEDATE until{};
      ASSERT_EQ(QSFSearch(db, h, "View \\ Title", flags, 0, nullptr, collect, &s, &until), 0);
      EXPECT_EQ(s.ids, (std::vector<QNOTEID>{t1, t3, t5})) << f << " flags " << flags;
      EXPECT_NE(until.hi & 0xFFFFFF, 0u);
      qcMemFree(h);
    }
  Seen stop;
  stop.stopAt = 777;
  EXPECT_EQ(QSFSearch(db, 0, nullptr, 0, 0, nullptr, collect, &stop, nullptr), 777);
  EXPECT_EQ(stop.ids.size(), 2u);
  qcDbClose(db);
}

TEST_F(SearchTest, SinceReportsChangesAndStubs) {
  QDBHANDLE db = createAndOpen("since.qsf");
  QNOTEID a = addDoc(db, {{"Form", "Task"}});
  TIMEDATE mark{};
  Seen first;
  ASSERT_EQ(QSFSearch(db, 0, nullptr, 0, 0, nullptr, collect, &first, &mark), 0);
  QNOTEID b = addDoc(db, {{"Form", "Memo"}});
  ASSERT_EQ(QSFNoteDelete(db, a, 0), 0);
  QMEMHANDLE h = compile("SELECT Form = \"Task\"");
  Seen s;
  TIMEDATE until{};
  ASSERT_EQ(QSFSearch(db, h, nullptr, 0, 0, &mark, collect, &s, &until), 0);
  // every change since the mark in modified order; the memo does not meet the formula, the stub is flagged
  ASSERT_EQ(s.ids, (std::vector<QNOTEID>{b, a | QNOTEID_STUB}));
  EXPECT_EQ(s.flags[0], 0);
  EXPECT_EQ(s.flags[1], QMATCH_STUB);
  Seen again;
  ASSERT_EQ(QSFSearch(db, h, nullptr, 0, 0, &until, collect, &again, nullptr), 0);
  EXPECT_TRUE(again.ids.empty());
  qcMemFree(h);
  qcDbClose(db);
}

TEST_F(SearchTest, CompileErrorGivesStatusAndPosition) {
  QMEMHANDLE h = 99;
  QSTATUS err = 0;
  uint16_t line = 0, col = 0, off = 0, len = 0;
  const char* bad = "SELECT Form = \"Task\" &\n  (Status = ";
  QSTATUS st = QSFFormulaCompile(nullptr, 0, bad, 0xFFFF, &h, nullptr, &err, &line, &col, &off, &len);
  EXPECT_EQ(st, QERR_FORMULA_SYNTAX);
  EXPECT_EQ(err, st);
  EXPECT_EQ(h, 0u);
  EXPECT_EQ(line, 2);
  EXPECT_GT(off, 20);
  EXPECT_EQ(QSFFormulaCompile(nullptr, 0, "@NoSuchThing(1)", 0xFFFF, &h, nullptr, &err, nullptr, nullptr,
                              nullptr, nullptr),
            QERR_FORMULA_FUNCTION);
  QDBHANDLE db = createAndOpen("bad.qsf");
  Seen s;
  EXPECT_EQ(QSFSearch(db, 12345, nullptr, 0, 0, nullptr, collect, &s, nullptr), QERR_BAD_HANDLE);
  qcDbClose(db);
}

TEST_F(SearchTest, ComputeAssignsFieldsOnTheOpenNote) {
  QDBHANDLE db = createAndOpen("c.qsf");
  QNOTEID id = addDoc(db, {{"Form", "Task"}});
  QMEMHANDLE h = compile("FIELD Done := \"yes\"; Form = \"Task\"");
  QNOTEHANDLE n;
  ASSERT_EQ(QSFNoteOpen(db, id, 0, &n), 0);
  QHANDLE c = 0;
  ASSERT_EQ(QSFComputeStart(0, qcMemLock(h), &c), 0);
  QBOOL sel = 0, del = 1, mod = 0;
  QMEMHANDLE res = 0;
  uint32_t rlen = 0;
  ASSERT_EQ(QSFComputeEvaluate(c, n, &res, &rlen, &sel, &del, &mod), 0);
  EXPECT_TRUE(sel);
  EXPECT_FALSE(del);
  EXPECT_TRUE(mod);
  EXPECT_EQ(text(n, "Done"), "yes");
  auto p = static_cast<const uint8_t*>(qcMemLock(res));
  uint16_t type;
  std::memcpy(&type, p, 2);
  EXPECT_EQ(type, QTYPE_NUMBER);
  qcMemFree(res);
  EXPECT_EQ(QSFComputeStop(c), 0);
  EXPECT_EQ(QSFComputeStop(c), QERR_BAD_HANDLE);
  qcMemUnlock(h);
  qcMemFree(h);
  QSFnoteClose(n);
  qcDbClose(db);
}

}  // namespace
