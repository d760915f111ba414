// The hooks' caches and the router's lists of reported messages: one entry per key, begin times per thread
// and taken once, the bounds of the copies, and pruning at the limit.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "hvapimncache.h"
#include "hvapimnmail.h"
#include "os/clock.h"

namespace {
// Checks the cache's four stores and the mail list on objects of each test's own, so no test sees
// another's entries. These numbers select a store for Count, which shows what adds, takes and
// pruning leave behind. Where age matters, time comes either from a fake clock that the test
// advances or from an explicit last argument to the adds, so ageing is exercised without waiting.
enum { kNotes = 0, kDbs = 1, kThreads = 2, kTimes = 3 };

// Each store is filled twice under one key with different fields; the counts of 1 show that the
// second add replaced the first entry instead of standing beside it.
TEST(CacheTest, AKeyAddedTwiceKeepsTheSecondAddsFields) {
  CNhvCache c;
  c.CacheInit();
  c.NoteCacheAdd(5, 1, 8, "g1", "t1");
  c.NoteCacheAdd(5, 2, 1, "g2", "t2");
  std::uint32_t db = 0;
  std::uint16_t cls = 0;
  std::string group, title;
  // A second argument of 0 leaves the entry in place, which is why the count of notes is still 1
  // below; 1 would remove it.
  ASSERT_EQ(c.NoteCacheLookup(5, 0, &db, &cls, &group, &title), 1);
  EXPECT_EQ(std::make_tuple(db, cls, group, title), std::make_tuple(2u, std::uint16_t{1}, "g2", "t2"));
  c.DbCacheAdd(7, "a.qsf", "U1", "");
  c.DbCacheAdd(7, "b.qsf", "U2", "S");
  std::string path, user, server;
  ASSERT_EQ(c.DbCacheLookup(7, &path, &user, &server), 1);
  EXPECT_EQ(std::make_tuple(path, user, server), std::make_tuple("b.qsf", "U2", "S"));
  c.ThreadCacheAdd("first");
  c.ThreadCacheAdd("second");
  ASSERT_EQ(c.ThreadCacheLookup(&user), 1);
  EXPECT_EQ(user, "second");
  c.BeforeTimeAdd("NoteOpen", 3, "100");
  c.BeforeTimeAdd("NoteOpen", 3, "200");
  EXPECT_EQ(c.Count(kNotes), 1u);
  EXPECT_EQ(c.Count(kDbs), 1u);
  EXPECT_EQ(c.Count(kThreads), 1u);
  EXPECT_EQ(c.Count(kTimes), 1u);
  std::string time;
  ASSERT_EQ(c.BeforeTimeTake("NoteOpen", 3, &time), 1);
  EXPECT_EQ(time, "200");
}

TEST(CacheTest, BeginTimesBelongToTheirThreadAndServeOneRecord) {
  CNhvCache c;
  c.CacheInit();
  c.SetModule("qserver");
  c.BeforeTimeAdd("DbClose", 9, "1700000000123");
  int elsewhere = -1, own = -1;
  // Joined at once, so the result is written before it is checked; starting at -1 tells a take
  // that found nothing from one that never ran.
  std::thread([&] { elsewhere = c.BeforeTimeTake("DbClose", 9, nullptr); }).join();
  EXPECT_EQ(elsewhere, 0);
  EXPECT_EQ(c.BeforeTimeTake("DbClose", 10, nullptr), 0) << "another handle";
  EXPECT_EQ(c.BeforeTimeTake("NoteOpen", 9, nullptr), 0) << "another call";
  std::string time;
  own = c.BeforeTimeTake("DbClose", 9, &time);
  EXPECT_EQ(own, 1);
  EXPECT_EQ(time, "1700000000123");
  EXPECT_EQ(c.BeforeTimeTake("DbClose", 9, &time), 0);
  // The thread cache too is the calling thread's.
  c.ThreadCacheAdd("mine");
  int other = -1;
  std::thread([&] { other = c.ThreadCacheLookup(nullptr); }).join();
  EXPECT_EQ(other, 0);
}

TEST(CacheTest, CopiesAreBoundedAndRemovalsForget) {
  CNhvCache c;
  c.CacheInit();
  c.BeforeTimeAdd("x", 1, std::string(100, '7'));
  std::string time;
  ASSERT_EQ(c.BeforeTimeTake("x", 1, &time), 1);
  EXPECT_EQ(time, std::string(80, '7'));
  c.NoteCacheAdd(1, 2, 8, std::string(2000, 'g'), std::string(2000, 't'));
  std::string group, title;
  ASSERT_EQ(c.NoteCacheLookup(1, 1, nullptr, nullptr, &group, &title), 1);
  EXPECT_EQ(group.size(), 1011u);
  EXPECT_EQ(title.size(), 999u);
  EXPECT_EQ(c.NoteCacheLookup(1, 0, nullptr, nullptr, nullptr, nullptr), 0) << "removed by the lookup";
  EXPECT_FALSE(c.MayHoldNotes());
  c.DbCacheAdd(4, std::string(300, 'p'), "u", "");
  std::string path;
  ASSERT_EQ(c.DbCacheLookup(4, &path, nullptr, nullptr), 1);
  EXPECT_EQ(path.size(), 256u);
  EXPECT_TRUE(c.MayHoldDatabases());
  EXPECT_EQ(c.DbCacheDrop(4), 1);
  EXPECT_EQ(c.DbCacheLookup(4, nullptr, nullptr, nullptr), 0);
  EXPECT_FALSE(c.MayHoldDatabases());
  c.NoteCacheAdd(2, 2, 8, "g", "t");
  c.ThreadCacheAdd("u");
  c.BeforeTimeAdd("y", 1, "1");
  c.CacheClose();
  for (int k : {kNotes, kDbs, kThreads, kTimes}) EXPECT_EQ(c.Count(k), 0u) << k;
}

TEST(CacheTest, EntriesWhoseOtherHalfNeverCameArePrunedAtTheLimit) {
  os::clock::Fake clock({1700000000, 0});
  CNhvCache c;
  c.CacheInit();
  // Eight entries per store and an age limit of 1000. The ninth add comes 2000 later, so all eight
  // are too old and only the new one is left.
  c.SetLimits(8, 1000);
  for (int i = 0; i < 8; ++i) c.BeforeTimeAdd("NoteOpen", i, "old");
  EXPECT_EQ(c.Count(kTimes), 8u);
  clock.advance(2000);
  c.BeforeTimeAdd("NoteOpen", 100, "new");
  EXPECT_EQ(c.Count(kTimes), 1u) << "every old entry went";
  EXPECT_EQ(c.BeforeTimeTake("NoteOpen", 100, nullptr), 1);
  // Full of recent entries: the oldest go, not the one being added.
  for (int i = 0; i < 8; ++i) {
    // Each entry is filed one step of the clock after the one before. At the ninth add the oldest
    // is only 8 old, far below 1000, so just handle 0 has to make room and the count stays 8.
    c.DbCacheAdd(i, "p", "u", "");
    clock.advance(1);
  }
  c.DbCacheAdd(50, "newest", "u", "");
  EXPECT_EQ(c.Count(kDbs), 8u);
  EXPECT_EQ(c.DbCacheLookup(0, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(c.DbCacheLookup(1, nullptr, nullptr, nullptr), 1);
  EXPECT_EQ(c.DbCacheLookup(50, nullptr, nullptr, nullptr), 1);
}

TEST(MailListTest, IdsAreReportedOnceUntilRemovedAndPrunedWhenOld) {
  os::clock::Fake clock({1700000000, 0});
  CNhvMailList list("size");
  bool inserted = false, found = false;
  ASSERT_TRUE(list.Insert(42, inserted));
  EXPECT_TRUE(inserted);
  // The return value tells that the call worked; inserted tells whether the id was new, so a
  // repeat returns true with inserted false.
  ASSERT_TRUE(list.Insert(42, inserted));
  EXPECT_FALSE(inserted);
  ASSERT_TRUE(list.Contains(42, found));
  EXPECT_TRUE(found);
  ASSERT_TRUE(list.Remove(42, found));
  EXPECT_TRUE(found);
  ASSERT_TRUE(list.Remove(42, found));
  EXPECT_FALSE(found);
  list.SetLimits(4, 1000);
  for (std::uint32_t id = 1; id <= 4; ++id) list.Add(id);
  clock.advance(5000);
  list.Add(9);
  EXPECT_EQ(list.Size(), 1u);
  ASSERT_TRUE(list.Contains(9, found));
  EXPECT_TRUE(found);
}
}  // namespace

namespace {
// Entries filed at a time later than the clock reads now (a clock set back) look new, not old: at the limit
// only the oldest go, as for entries of the same age.
TEST(CacheTest, AClockSetBackPrunesNoEntryAsOld) {
  // kLater lies 100000 ahead of kNow. Subtracting unsigned times would give kNow - kLater as 2^64
  // - 100000, far above 1000, and entries taken for old that way would bring the counts down to 1
  // instead of 8.
  constexpr std::uint64_t kNow = 1700000000000, kLater = kNow + 100000;
  CNhvCache c;
  c.CacheInit();
  c.SetLimits(8, 1000);
  for (int i = 0; i < 8; ++i) {
    c.BeforeTimeAdd("NoteOpen", i, "t", kLater);
    c.DbCacheAdd(static_cast<std::uint32_t>(i + 1), "p", "u", "", kLater);
  }
  c.BeforeTimeAdd("NoteOpen", 100, "new", kNow);
  c.DbCacheAdd(100, "newest", "u", "", kNow);
  EXPECT_EQ(c.Count(kTimes), 8u);
  EXPECT_EQ(c.Count(kDbs), 8u);
  EXPECT_EQ(c.BeforeTimeTake("NoteOpen", 100, nullptr), 1);
  EXPECT_EQ(c.DbCacheLookup(100, nullptr, nullptr, nullptr), 1);
}

// The database group a record takes from the cache is the one the writer makes of the kept fields.
TEST(CacheTest, ADatabasesGroupIsWrittenFromItsKeptFields) {
  CNhvCache c;
  c.CacheInit();
  // The path is cut to 256 characters, so the expected group must be built from the looked-up
  // fields, not from these arguments.
  c.DbCacheAdd(7, std::string(300, 'p') + "\x1E.qsf", "Jo\x1F", "Hub");
  std::string path, user, server, group;
  ASSERT_EQ(c.DbCacheLookup(7, &path, &user, &server), 1);
  ASSERT_EQ(c.DbCacheGroup(7, [&](const std::string& g) { group = g; }), 1);
  std::string expected;
  // Db takes the server before the user, the reverse of the order in DbCacheAdd and DbCacheLookup.
  CSpoolRecWriter(expected).Db(7, path, server, user);
  EXPECT_EQ(group, expected);
  EXPECT_EQ(c.DbCacheGroup(8, [](const std::string&) {}), 0);
}
}  // namespace
