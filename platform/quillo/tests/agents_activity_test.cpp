// User activity: what handles count (uses, reads, writes) is added when they close, summed per day, week and
// month window, and listed per day and user.
#include <gtest/gtest.h>
#include <quillo/nquillo.h>
#include <quillo/qadmin.h>

#include <cstdlib>
#include <cstring>
#include <ctime>

#include "store_fixture.h"

namespace {

struct Entry {
  TIMEDATE date;
  uint32_t uses, reads, writes;
  std::string user;
};

class ActivityTest : public qtest::StoreTest {
 protected:
  void SetUp() override {
    qtest::StoreTest::SetUp();
    // every count of a test falls around noon UTC, so no window edge moves while it runs
    noon_ = 43200 - static_cast<long>(std::time(nullptr) % 86400);
    setDay(0);
    ASSERT_EQ(QSFDbCreate("act.qsf", 0xFF01, 0), 0);
  }
  void TearDown() override {
    ::unsetenv("QUILLO_CLOCK_OFFSET");
    qtest::StoreTest::TearDown();
  }
  void setDay(int daysAgo) {
    ::setenv("QUILLO_CLOCK_OFFSET", std::to_string(noon_ - 86400L * daysAgo).c_str(), 1);
  }

  // One handle's session: one use, `reads` note opens, `writes` saved documents.
  void session(int reads, int writes) {
    QDBHANDLE h = 0;
    ASSERT_EQ(QSFDbOpen("act.qsf", &h), 0);
    for (int i = 0; i < writes; ++i) doc_ = addDoc(h, {{"Form", "Memo"}});
    for (int i = 0; i < reads; ++i) {
      QNOTEHANDLE n = 0;
      ASSERT_EQ(QSFNoteOpen(h, doc_, 0, &n), 0);
      QSFnoteClose(n);
    }
    ASSERT_EQ(qcDbClose(h), 0);
  }

  QSTATUS activity(QUSERACTIVITY& s, std::vector<Entry>& entries) {
    QDBHANDLE h = 0;
    EXPECT_EQ(QSFDbOpenExtended("act.qsf", QDBOPEN_NOACTIVITY, 0, nullptr, &h, nullptr, nullptr), 0);
    QMEMHANDLE he = 0;
    uint16_t count = 0;
    QSTATUS st = QSFDbGetUserActivity(h, 0, &s, &he, &count);
    qcDbClose(h);
    if (st) return st;
    auto p = static_cast<const uint8_t*>(qcMemLock(he));
    size_t off = 0;
    for (uint16_t i = 0; i < count; ++i) {
      Entry e{};
      std::memcpy(&e.date, p + off, 8);
      std::memcpy(&e.uses, p + off + 8, 4);
      std::memcpy(&e.reads, p + off + 12, 4);
      std::memcpy(&e.writes, p + off + 16, 4);
      uint16_t len = static_cast<uint16_t>(p[off + 20] | (p[off + 21] << 8));
      e.user.assign(reinterpret_cast<const char*>(p + off + 22), len);
      off += 22u + len;
      entries.push_back(e);
    }
    EXPECT_EQ(off, qcMemSize(he));
    qcMemUnlock(he);
    qcMemFree(he);
    return 0;
  }

  TIMEDATE dateOf(int daysAgo) {
    setDay(daysAgo);
    TIMEDATE now;
    qcTimeNow(&now);
    setDay(0);
    return TIMEDATE{QTIME_NO_TIME, now.hi & 0x00FFFFFFu};
  }

  // The nine window counters (day, week, month; uses, reads, writes each) and the totals.
  static void expectCounts(const QUSERACTIVITY& s, const std::vector<uint32_t>& windows,
                           const std::vector<uint32_t>& totals) {
    EXPECT_EQ(std::vector<uint32_t>(s.counters, s.counters + 9), windows);
    EXPECT_EQ((std::vector<uint32_t>{s.uses, s.reads, s.writes}), totals);
  }

  long noon_ = 0;
  QNOTEID doc_ = 0;  // the last document a session wrote; later sessions read it
};

TEST_F(ActivityTest, ClosedHandlesAddTheirCountsToTheDayAndUser) {
  session(2, 3);
  session(1, 0);
  QUSERACTIVITY s{};
  std::vector<Entry> e;
  ASSERT_EQ(activity(s, e), 0);
  expectCounts(s, {2, 3, 3, 2, 3, 3, 2, 3, 3}, {2, 3, 3});
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].user, "CN=Alpha/O=Acme");
  EXPECT_EQ((std::vector<uint32_t>{e[0].uses, e[0].reads, e[0].writes}), (std::vector<uint32_t>{2, 3, 3}));
  TIMEDATE today = dateOf(0);
  EXPECT_EQ(std::memcmp(&e[0].date, &today, 8), 0);
  EXPECT_EQ(std::memcmp(&s.first, &today, 8), 0);
  EXPECT_EQ(std::memcmp(&s.last, &today, 8), 0);
}

TEST_F(ActivityTest, WindowsCountTheLastDayWeekAndMonth) {
  // reads mark the day: 1 today, 2 three days ago, 4 ten days ago, 8 forty days ago (which also writes the
  // document the others read)
  const std::pair<int, int> days[] = {{40, 8}, {10, 4}, {3, 2}, {0, 1}};
  for (auto [ago, reads] : days) {
    setDay(ago);
    session(reads, ago == 40 ? 1 : 0);
  }
  setDay(0);
  QUSERACTIVITY s{};
  std::vector<Entry> e;
  ASSERT_EQ(activity(s, e), 0);
  expectCounts(s, {1, 1, 0, 2, 3, 0, 3, 7, 0}, {4, 15, 1});
  ASSERT_EQ(e.size(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    auto [ago, reads] = days[3 - i];  // newest first
    EXPECT_EQ(e[i].reads, static_cast<uint32_t>(reads)) << i;
    TIMEDATE d = dateOf(ago);
    EXPECT_EQ(std::memcmp(&e[i].date, &d, 8), 0) << i;
  }
  TIMEDATE oldest = dateOf(40), newest = dateOf(0);
  EXPECT_EQ(std::memcmp(&s.first, &oldest, 8), 0);
  EXPECT_EQ(std::memcmp(&s.last, &newest, 8), 0);
}

TEST_F(ActivityTest, OpensWithoutActivityAndDatabasesWithoutRecording) {
  QDBHANDLE h = 0;
  ASSERT_EQ(QSFDbOpenExtended("act.qsf", QDBOPEN_NOACTIVITY, 0, nullptr, &h, nullptr, nullptr), 0);
  addDoc(h, {{"Form", "Memo"}});
  qcDbClose(h);
  QUSERACTIVITY s{};
  std::vector<Entry> e;
  ASSERT_EQ(activity(s, e), 0);
  EXPECT_EQ(s.uses, 0u) << "an open without activity counts no use";
  EXPECT_EQ(s.writes, 1u);

  ASSERT_EQ(quillo::admin::SetActivityRecording("act.qsf", false), 0);
  session(1, 1);
  EXPECT_EQ(activity(s, e), QERR_NOT_RECORDED);
  ASSERT_EQ(quillo::admin::SetActivityRecording("act.qsf", true), 0);
  e.clear();
  ASSERT_EQ(activity(s, e), 0);
  EXPECT_EQ(s.writes, 1u) << "nothing was added while recording was off";

  EXPECT_EQ(QSFDbGetUserActivity(h, 0, &s, nullptr, nullptr), QERR_BAD_HANDLE);
  ASSERT_EQ(QSFDbOpen("act.qsf", &h), 0);
  EXPECT_EQ(QSFDbGetUserActivity(h, 0, nullptr, nullptr, nullptr), QERR_BAD_ARG);
  qcDbClose(h);
}

}  // namespace
