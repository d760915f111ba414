// The full-text calls: what they find, and that they pass the dispatch with their argument slots.
#include <quillo/qextmgr.h>
#include <quillo/qstatus.h>

#include <set>
#include <vector>

#include "store_fixture.h"

namespace {

// Runs full-text searches and indexing over a small database and checks hits, counts, failures and
// hook arguments. SetUp builds the documents and an ID table; a search fills that table and
// found() reads it back as a set. For the dispatch test onSearch stores the slots of both sides in
// seenArgs and can refuse through refuse.
std::vector<std::vector<uint64_t>> seenArgs;
QSTATUS refuse = QERR_EM_CONTINUE;

// Copies the eight slots of QEVT_FTSEARCH. The refusal is returned on the before side, where it
// can still stop the search.
QSTATUS onSearch(QEXTRECORD* r) {
  seenArgs.emplace_back(r->args, r->args + 8);
  return r->kind == 0 ? refuse : QERR_EM_CONTINUE;
}

class FullText : public qtest::StoreTest {
 protected:
  // Leaves three live documents, two of them with "report" (one in a subject, one in a text list),
  // and a deleted one that also has it and must not be found.
  void SetUp() override {
    qtest::StoreTest::SetUp();
    seenArgs.clear();
    refuse = QERR_EM_CONTINUE;
    db_ = createAndOpen("ft.qsf");
    report_ = addDoc(db_, {{"Subject", "Quarterly REPORT"}});
    QNOTEHANDLE n = 0;
    EXPECT_EQ(QSFNoteCreate(db_, &n), 0);
    EXPECT_EQ(QSFItemCreateTextList(n, "Tags", "alpha", 5), 0);
    std::string buro = "B\xC3\xBCro report";
    EXPECT_EQ(QSFItemAppendTextList(n, "Tags", buro.data(), static_cast<uint16_t>(buro.size()), 0), 0);
    EXPECT_EQ(QSFNoteUpdate(n, 0), 0);
    qcNoteHeaderGet(n, QHDR_ID, &list_);
    QSFnoteClose(n);
    QNOTEID gone = addDoc(db_, {{"Subject", "old report"}});
    EXPECT_EQ(QSFNoteDelete(db_, gone, 0), 0);
    addDoc(db_, {{"Subject", "nothing here"}});
    EXPECT_EQ(IDCreateTable(4, &table_), 0);
  }
  void TearDown() override {
    qcMemFree(table_);
    QSFDbClose(db_);
    qtest::StoreTest::TearDown();
  }
  std::set<QNOTEID> found() {
    std::set<QNOTEID> s;
    QNOTEID id;
    // A first of 1 starts the walk; 0 then goes on from the ID in id.
    for (QBOOL first = 1; qcIdTableNext(table_, first, &id); first = 0) s.insert(id);
    return s;
  }
  QDBHANDLE db_ = 0;
  QHANDLE table_ = 0;
  QNOTEID report_ = 0, list_ = 0;
};

TEST_F(FullText, SearchFindsFoldedTextInTextsAndListsOfLiveDocuments) {
  struct Case {
    const char* query;
    uint16_t limit;
    // "report" has two hits, cut to one by a limit of 1, while limit 0 does not cut. Upper-case
    // "BÜRO" finds "Büro", so folding covers more than ASCII.
    size_t count;
  } cases[] = {{"report", 0, 2}, {"B\xC3\x9CRO", 0, 1}, {"report", 1, 1}, {"absent", 0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    // The table is shared by the cases, so it is emptied for found() to show this query alone.
    IDDeleteAll(table_);
    uint32_t num = 99;
    ASSERT_EQ(QSFFTSearch(db_, nullptr, 0, c.query, 0, c.limit, table_, &num), 0);
    EXPECT_EQ(num, c.count);
    auto got = found();
    EXPECT_EQ(got.size(), c.count);
    for (QNOTEID id : got) EXPECT_TRUE(id == report_ || id == list_);
  }
  IDDeleteAll(table_);
  ASSERT_EQ(QSFFTSearch(db_, nullptr, 0, "b\xC3\xBCro", 0, 0, table_, nullptr), 0);
  EXPECT_EQ(found(), std::set<QNOTEID>{list_});
}

TEST_F(FullText, IndexCountsLiveDocuments) {
  // Filled with 9 so that counters left unwritten would show.
  uint32_t stats[4] = {9, 9, 9, 9};
  ASSERT_EQ(QSFFTIndex(db_, 0, nullptr, stats), 0);
  EXPECT_EQ(stats[0], 3u);
  EXPECT_EQ(stats[1] + stats[2] + stats[3], 0u);
  EXPECT_EQ(QSFFTIndex(0x7FFF, 0, nullptr, stats), QERR_BAD_HANDLE);
}

TEST_F(FullText, SearchRejectsBadArguments) {
  uint32_t num = 5;
  EXPECT_EQ(QSFFTSearch(db_, nullptr, 0, nullptr, 0, 0, table_, &num), QERR_BAD_ARG);
  // The count is reset even though the call fails.
  EXPECT_EQ(num, 0u);
  EXPECT_EQ(QSFFTSearch(db_, nullptr, 0, "report", 0, 0, 0x7FFF, &num), QERR_BAD_HANDLE);
  // Without an ID table the call only counts.
  ASSERT_EQ(QSFFTSearch(db_, nullptr, 0, "report", 0, 0, 0, &num), 0);
  EXPECT_EQ(num, 2u);
}

TEST_F(FullText, SearchPassesTheDispatch) {
  QHANDLE reg = 0;
  ASSERT_EQ(qcExtMgrRegister(QEVT_FTSEARCH, QEXT_BEFORE | QEXT_AFTER, onSearch, 0, &reg), 0);
  QHANDLE search = 0;
  uint32_t num = 0;
  const char* q = "report";
  ASSERT_EQ(QSFFTSearch(db_, &search, 4, q, 0x20, 7, table_, &num), 0);
  ASSERT_EQ(seenArgs.size(), 2u);
  std::vector<uint64_t> want{
      db_,    reinterpret_cast<uintptr_t>(&search), 4, reinterpret_cast<uintptr_t>(q), 0x20, 7,
      table_, reinterpret_cast<uintptr_t>(&num)};
  EXPECT_EQ(seenArgs[0], want);
  EXPECT_EQ(seenArgs[1], want);

  refuse = QERR_ACCESS;
  // Emptied first, so an empty table afterwards shows that the refused search added nothing.
  IDDeleteAll(table_);
  EXPECT_EQ(QSFFTSearch(db_, nullptr, 0, q, 0, 0, table_, &num), QERR_ACCESS);
  EXPECT_TRUE(found().empty());
  qcExtMgrDeregister(reg);
}

}  // namespace
