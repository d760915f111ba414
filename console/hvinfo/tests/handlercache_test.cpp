// The handler base's request mapping and the document cache over a real database: changed, deleted and last
// deleted documents, a failed search that keeps its window, another file at the path and the hourly listing.
#include "handler.h"

#include <gtest/gtest.h>
#include <quillo/nquillo.h>

#include <algorithm>
#include <filesystem>

#include "os/clock.h"
#include "testing/quillo.h"
#include "testing/servers.h"

namespace {
using namespace hvinfo;

// A handler with commands 0 to 2 (version command index 4) reading formats up to 5.
class Probe : public HandlerCache {
 public:
  using HandlerCache::HandlerCache;
  const char* GetCommandName() override { return "probe"; }
  int Init(const char*, std::uint32_t) override { return 1; }
  int CanProcess() override { return 1; }
  void dumpData() override {}
  int SetRequest(std::uint8_t f, std::uint8_t c, std::uint8_t s, std::uint8_t fl) override {
    return setRequestCommon(f, c, s, fl, 4, 5);
  }
  int ReadRequest(const char*, std::uint32_t) override { return 1; }
  int ProcessRequest() override { return 1; }
  int serialize(std::string&) override { return 1; }
  int EndRequest() override { return 1; }
  std::uint8_t commandIndex() const { return command; }
};

class Cache : public hvtest::GroupwareRootTest {
 protected:
  Cache() { options_.start = hvtest::GroupwareOptions::Start::Session; }
  // Refreshes and stores the subject of every modified document as its record; the modified ids, sorted.
  std::vector<QNOTEID> refresh(Probe& p, HandlerCacheEntry* e, std::uint32_t* status = nullptr) {
    std::vector<QNOTEID> modified;
    std::uint32_t st = p.RefreshCache(e, modified);
    if (status) *status = st;
    for (QNOTEID id : modified) p.SetCachedRecord(e, id, "doc" + std::to_string(id));
    std::sort(modified.begin(), modified.end());
    return modified;
  }
  // The next search starts after what the test wrote so far: the clock has passed the time of the file's
  // last change (by more than `margin` seconds), which runs ahead of the clock while writes come faster than
  // it counts.
  static void tick(const std::string& db, double margin = 0) {
    TIMEDATE last{}, now{};
    QDBHANDLE h = 0;
    ASSERT_EQ(QSFDbOpenExtended(db.c_str(), 0, 0, nullptr, &h, &last, nullptr), 0);
    QSFDbClose(h);
    ASSERT_TRUE(hvtest::waitFor([&] {
      qcTimeNow(&now);
      return qcTimeDiffFloat(&now, &last) > margin;
    }));
  }
  static std::vector<QNOTEID> ids(HandlerCacheEntry* e) {
    std::vector<QNOTEID> out;
    for (const auto& [id, text] : e->records) out.push_back(id);
    return out;
  }
};

TEST_F(Cache, FollowsChangedDeletedAndLastDeletedDocuments) {
  const std::string db = data_ + "/cache.qsf";
  ASSERT_EQ(QSFDbCreate(db.c_str(), 0xFF01, 0), 0);
  QNOTEID a = hvtest::addSubjectDoc(db, "a"), b = hvtest::addSubjectDoc(db, "b"),
          c = hvtest::addSubjectDoc(db, "c");
  Probe p(session_, nullptr);
  const std::string formula = "SELECT Subject != \"\"";
  HandlerCacheEntry* e = p.GetCache(db, formula);
  EXPECT_EQ(p.GetCache(db, "select subject != \"\""), e);  // the key ignores case
  EXPECT_EQ(p.FindCache(db, "SELECT @All"), nullptr);

  tick(db);
  EXPECT_EQ(refresh(p, e), (std::vector<QNOTEID>{a, b, c}));
  tick(db);
  EXPECT_EQ(refresh(p, e), std::vector<QNOTEID>{});
  EXPECT_EQ(ids(e), (std::vector<QNOTEID>{a, b, c}));

  // Written at once after the refresh, often in the very hundredth its window starts from.
  hvtest::setSubject(db, b, "b2");
  hvtest::withDb(db, [&](QDBHANDLE h) { EXPECT_EQ(QSFNoteDelete(h, c, 0), 0); });
  tick(db);
  EXPECT_EQ(refresh(p, e), std::vector<QNOTEID>{b});
  EXPECT_EQ(ids(e), (std::vector<QNOTEID>{a, b}));

  // A document that leaves the selection, and then the last one: the entry empties.
  hvtest::setSubject(db, a, "");
  tick(db);
  refresh(p, e);
  EXPECT_EQ(ids(e), std::vector<QNOTEID>{b});
  hvtest::withDb(db, [&](QDBHANDLE h) { EXPECT_EQ(QSFNoteDelete(h, b, 0), 0); });
  tick(db);
  EXPECT_EQ(refresh(p, e), std::vector<QNOTEID>{});
  EXPECT_TRUE(e->records.empty());
}

TEST_F(Cache, AChangeAfterTheClockWasSetBackIsFound) {
  const std::string db = data_ + "/setback.qsf";
  ASSERT_EQ(QSFDbCreate(db.c_str(), 0xFF01, 0), 0);
  QNOTEID a = hvtest::addSubjectDoc(db, "a");
  Probe p(session_, nullptr);
  HandlerCacheEntry* e = p.GetCache(db, "SELECT @All");
  // The refresh comes well after the file's last change, as a console's next one does.
  tick(db, 0.05);
  EXPECT_EQ(refresh(p, e), std::vector<QNOTEID>{a});
  // The clock goes back a minute: the store still dates the next change after its last one.
  struct Offset {
    Offset() { ::setenv("QUILLO_CLOCK_OFFSET", "-60", 1); }
    ~Offset() { ::unsetenv("QUILLO_CLOCK_OFFSET"); }
  } back;
  hvtest::setSubject(db, a, "a2");
  EXPECT_EQ(refresh(p, e), std::vector<QNOTEID>{a});
}

TEST_F(Cache, AFailedSearchKeepsTheCacheAndItsWindow) {
  const std::string db = data_ + "/later.qsf";
  Probe p(session_, nullptr);
  HandlerCacheEntry* e = p.GetCache(db, "SELECT @All");
  p.SetCachedRecord(e, 7, "kept");
  std::uint32_t st = 0;
  refresh(p, e, &st);
  EXPECT_NE(st, 0u);
  EXPECT_EQ(ids(e), std::vector<QNOTEID>{7});
  // The database appears: the next refresh is a first search again, every document modified.
  ASSERT_EQ(QSFDbCreate(db.c_str(), 0xFF01, 0), 0);
  QNOTEID x = hvtest::addSubjectDoc(db, "x");
  EXPECT_EQ(refresh(p, e, &st), std::vector<QNOTEID>{x});
  EXPECT_EQ(st, 0u);
  EXPECT_EQ(ids(e), std::vector<QNOTEID>{x});

  std::vector<QNOTEID> untouched = {1, 2};
  EXPECT_EQ(p.RefreshCache(nullptr, untouched), 0x44001u);
  EXPECT_EQ(untouched, (std::vector<QNOTEID>{1, 2}));
}

// The search keeps its database open between refreshes; another file put in its place, with changes older
// than the window, is searched whole: its documents are read and those of the old file go.
TEST_F(Cache, AnotherFileAtThePathIsSearchedWhole) {
  const std::string db = data_ + "/replaced.qsf", other = data_ + "/other.qsf";
  ASSERT_EQ(QSFDbCreate(db.c_str(), 0xFF01, 0), 0);
  ASSERT_EQ(QSFDbCreate(other.c_str(), 0xFF01, 0), 0);
  QNOTEID x = hvtest::addSubjectDoc(other, "x");
  QNOTEID a = hvtest::addSubjectDoc(db, "a"), b = hvtest::addSubjectDoc(db, "b");
  Probe p(session_, nullptr);
  HandlerCacheEntry* e = p.GetCache(db, "SELECT @All");
  tick(db);
  EXPECT_EQ(refresh(p, e), (std::vector<QNOTEID>{a, b}));
  ASSERT_EQ(x, a);  // the same note id in both files
  p.SetCachedRecord(e, a, "old a");

  ASSERT_EQ(QSFDbDelete(db.c_str()), 0);
  std::filesystem::rename(other, db);
  EXPECT_EQ(refresh(p, e), std::vector<QNOTEID>{x});
  EXPECT_EQ(ids(e), std::vector<QNOTEID>{x});
  std::string text;
  EXPECT_EQ(p.GetCachedRecord(e, x, text), 1);
  EXPECT_EQ(text, "doc" + std::to_string(x));
}

// A document removed without a deletion stub leaves no trace among the changes: the listing of every selected
// document, at least hourly, drops its record.
TEST_F(Cache, AnHourlyListingDropsWhatNoStubTellsOf) {
  os::clock::Fake clock({1800000000, 0});
  const std::string db = data_ + "/nostub.qsf";
  ASSERT_EQ(QSFDbCreate(db.c_str(), 0xFF01, 0), 0);
  QNOTEID a = hvtest::addSubjectDoc(db, "a"), b = hvtest::addSubjectDoc(db, "b");
  Probe p(session_, nullptr);
  HandlerCacheEntry* e = p.GetCache(db, "SELECT @All");
  tick(db);
  refresh(p, e);
  hvtest::withDb(db, [&](QDBHANDLE h) { EXPECT_EQ(QSFNoteDelete(h, a, QDELETE_NOSTUB), 0); });
  tick(db);
  refresh(p, e);
  EXPECT_EQ(ids(e), (std::vector<QNOTEID>{a, b}));  // only the listing tells of it
  clock.advance(3600 * 1000);
  EXPECT_EQ(refresh(p, e), std::vector<QNOTEID>{});
  EXPECT_EQ(ids(e), std::vector<QNOTEID>{b});
}

TEST_F(Cache, RecordsJoinInNoteIdOrderAndLookupsCreateNothing) {
  Probe p(session_, nullptr);
  HandlerCacheEntry* e = p.GetCache("x.qsf", "SELECT @All");
  for (QNOTEID id : {5u, 2u, 9u}) p.SetCachedRecord(e, id, "r" + std::to_string(id));
  std::string out = "old";
  p.JoinCachedRecords(e, out, 0x1C);
  EXPECT_EQ(out, "r2\x1Cr5\x1Cr9");
  std::string twice;
  EXPECT_EQ(p.GetCachedRecord(e, 5, twice), 1);
  EXPECT_EQ(p.GetCachedRecord(e, 5, twice), 1);
  EXPECT_EQ(twice, "r5r5");
  EXPECT_EQ(p.GetCachedRecord(e, 6, twice), 0);
  EXPECT_EQ(p.RemoveCachedRecord(e, 5), 1);
  EXPECT_EQ(p.RemoveCachedRecord(e, 5), 0);
  EXPECT_EQ(p.RemoveCachedRecord(nullptr, 2), 0);
  EXPECT_EQ(p.RemoveCachedRecord(9), 1);
  EXPECT_EQ(p.FindCache("y.qsf", "SELECT @All"), nullptr);
}

TEST_F(Cache, SetRequestMapsCommandsAndRefusesNewerFormats) {
  Probe p(session_, nullptr);
  const struct {
    std::uint8_t format, command;
    int result;
    std::uint8_t index;
  } cases[] = {{1, 0, 1, 0},    {1, 2, 1, 2},    {1, 3, 1, 3}, {1, 9, 1, 3},
               {1, 0x7f, 1, 4}, {6, 0x7f, 1, 4}, {5, 1, 1, 1}, {6, 1, 0, 1}};
  for (const auto& c : cases) {
    EXPECT_EQ(p.SetRequest(c.format, c.command, 0, 0), c.result) << int(c.command);
    EXPECT_EQ(p.commandIndex(), c.index) << int(c.command);
  }
  EXPECT_EQ(p.GetErrorCode(), 0x21000u);
  EXPECT_EQ(p.GetErrorText(), "5");
}

}  // namespace
