/*
 * Drives CSpool, a ring of variable-length records that several writers fill and registered
 * consumers read at their own pace. A record takes one index slot and a run of bytes that may
 * wrap, and can be read once under each consumer id registered before it was added. When slots or
 * bytes run out, the oldest record is dropped and counted, both in the block header and for each
 * consumer that had not read it. Tests attach first, then register, then add, and BlockView reads
 * the block's indices directly.
 */
#include "hvAPICtr/CSpool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "apictr_fixture.h"
#include "os/clock.h"

namespace {
using apictrtest::ApiCtrTest;
using apictrtest::BlockView;

class SpoolTest : public ApiCtrTest {
 protected:
  // Creates the ring before attaching to it. The check is an EXPECT because gtest's ASSERT macros
  // return without a value, which a function returning a reference cannot do.
  CSpool& spool(std::uint32_t events, std::uint32_t storage, std::uint32_t consumers = 4) {
    ring(events, storage, consumers);
    auto& o = attach();
    EXPECT_EQ(o.result, 0);
    return o.spool;
  }
  static spoolStat add(CSpool& s, const std::string& text) {
    return s.addAPIdata(text.data(), static_cast<int>(text.size()));
  }
  // Folds the result into the text, so one comparison covers both: "<2>" stands for spoolEmpty.
  // The terminator takes a byte of the buffer, so a record over 511 bytes cannot be read here.
  static std::string next(CSpool& s, void* id, spoolStat* result = nullptr) {
    char buf[512];
    int len = sizeof buf;
    spoolStat r = s.getAPIdata(id, buf, &len);
    if (result) *result = r;
    return r == spoolAdded ? std::string(buf, static_cast<std::size_t>(len))
                           : std::string("<" + std::to_string(r) + ">");
  }
  static std::string rec(char c, std::size_t n) { return std::string(n, c); }
};

// One slot stays free, so 4 slots hold 3 records: the fourth add drops "one".
TEST_F(SpoolTest, FullIndexArraysDropTheOldestRecord) {
  logLevel("Memory Storage Buffer", "2");
  CSpool& s = spool(4, 1000);
  void* id = s.getConsumerID();
  ASSERT_NE(id, nullptr);
  for (const char* r : {"one", "two", "three", "four"}) ASSERT_EQ(add(s, r), spoolAdded);
  EXPECT_EQ(s.getNumIndices(id), 3);
  EXPECT_EQ(next(s, id), "two");
  EXPECT_EQ(next(s, id), "three");
  EXPECT_EQ(next(s, id), "four");
  EXPECT_EQ(next(s, id), "<2>");
  EXPECT_EQ(s.getLostCount(id), 1u);
  EXPECT_EQ(BlockView().header().discarded, 1u);
  EXPECT_EQ(count(logText("hvmembuf.log"), "insufficient buffer indices"), 1u);
}

// Records a, b and c fill bytes 0 to 74. Writing d as well would bring its end round to a's start,
// so a goes first.
TEST_F(SpoolTest, FullStorageDropsTheOldestAndKeepsOneByteFree) {
  CSpool& s = spool(100, 100);
  void* id = s.getConsumerID();
  ASSERT_EQ(add(s, rec('a', 25)), spoolAdded);
  ASSERT_EQ(add(s, rec('b', 25)), spoolAdded);
  ASSERT_EQ(add(s, rec('c', 25)), spoolAdded);
  ASSERT_EQ(add(s, rec('d', 25)), spoolAdded);  // exactly 25 free: not enough, a goes
  // The same view is read again after the next add, so it has to show the live block and not a
  // copy.
  BlockView b;
  EXPECT_EQ(b.start(3), 75u);
  EXPECT_EQ(b.end(3), 0u);                      // ends exactly at the ring's end
  ASSERT_EQ(add(s, rec('e', 25)), spoolAdded);  // b goes, e starts at 0
  EXPECT_EQ(b.start(4), 0u);
  EXPECT_EQ(b.end(4), 25u);
  EXPECT_EQ(next(s, id), rec('c', 25));
  EXPECT_EQ(next(s, id), rec('d', 25));
  EXPECT_EQ(next(s, id), rec('e', 25));
  EXPECT_EQ(s.getLostCount(id), 2u);
  EXPECT_EQ(count(logText("hvmembuf.log"), "insufficient buffer space"), 1u);  // once a second at most
}

// The longest record is 64 bytes (four digits, a colon, 59 letters), so it fits in 97, and reading
// after each add keeps any from being dropped.
TEST_F(SpoolTest, ReaderThatKeepsUpGetsEveryRecordOnceAcrossManyWraps) {
  CSpool& s = spool(7, 97);
  void* id = s.getConsumerID();
  std::string wrapped;
  for (int i = 0; i < 2000; ++i) {
    std::string r =
        std::to_string(i) + ":" + rec(static_cast<char>('a' + i % 26), static_cast<std::size_t>(i % 60));
    ASSERT_EQ(add(s, r), spoolAdded);
    ASSERT_EQ(next(s, id), r) << i;
    ASSERT_EQ(next(s, id), "<2>") << i;
  }
  EXPECT_EQ(s.getLostCount(id), 0u);
  BlockView b;
  EXPECT_EQ(b.oldest(), b.write());  // nothing held once everyone has read
}

// A new consumer starts at the write position, so late finds nothing although "old" is still
// unread for early.
TEST_F(SpoolTest, LateConsumerSeesOnlyNewRecords) {
  CSpool& s = spool(16, 1000);
  void* early = s.getConsumerID();
  ASSERT_EQ(add(s, "old"), spoolAdded);
  void* late = s.getConsumerID();
  ASSERT_NE(late, nullptr);
  EXPECT_NE(late, early);
  EXPECT_EQ(next(s, late), "<2>");
  ASSERT_EQ(add(s, "new"), spoolAdded);
  EXPECT_EQ(next(s, late), "new");
  EXPECT_EQ(next(s, early), "old");
  EXPECT_EQ(next(s, early), "new");
}

// The oldest index is the lowest read index among the registered consumers, so freeing the slowest
// has to move it on, here from 1 to 2.
TEST_F(SpoolTest, OldestIndexFollowsTheSlowestConsumer) {
  CSpool& s = spool(16, 1000);
  void* slow = s.getConsumerID();
  void* fast = s.getConsumerID();
  for (const char* r : {"1", "2", "3"}) add(s, r);
  next(s, fast);
  next(s, fast);
  next(s, slow);
  BlockView b;
  EXPECT_EQ(b.oldest(), 1u);  // the slow consumer's read index
  s.freeConsumerID(slow);
  EXPECT_EQ(b.oldest(), 2u);  // now the fast one's
  EXPECT_EQ(next(s, fast), "3");
  EXPECT_EQ(b.oldest(), b.write());
}

// Five characters need 6 bytes. A refused read changes neither the length nor the read position,
// so the caller can retry with a larger buffer.
TEST_F(SpoolTest, BufferMustHoldTheRecordAndItsTerminator) {
  CSpool& s = spool(16, 1000);
  void* id = s.getConsumerID();
  add(s, "12345");
  char buf[8] = "xxxxxxx";
  int len = 5;
  EXPECT_EQ(s.getAPIdata(id, buf, &len), spoolFailed);
  EXPECT_EQ(len, 5);
  EXPECT_EQ(s.getNumIndices(id), 1);  // still unread
  len = 6;
  EXPECT_EQ(s.getAPIdata(id, buf, &len), spoolAdded);
  EXPECT_EQ(len, 5);
  EXPECT_STREQ(buf, "12345");
  EXPECT_NE(logText("hvmembuf.log").find("Warning: Buffer to small."), std::string::npos);
}

// An empty record is accepted but stores nothing. The 600 bytes exceed the buffer in next(), so
// the string overload is used, which also clears its target when nothing is unread.
TEST_F(SpoolTest, StringReadsAndEmptyRecords) {
  CSpool& s = spool(16, 1000);
  void* id = s.getConsumerID();
  EXPECT_EQ(s.addAPIdata("", 0), spoolAdded);
  EXPECT_EQ(s.getNumIndices(id), 0);
  std::string long_(600, 'q');
  add(s, long_);
  std::string out = "stale";
  EXPECT_EQ(s.getAPIdata(id, &out), spoolAdded);
  EXPECT_EQ(out, long_);
  EXPECT_EQ(s.getAPIdata(id, &out), spoolEmpty);
  EXPECT_EQ(out, "");
}

// Skips the oldest unread records and returns how many are left: 5 become 2, so "4" is next.
// Asking for 2 with 1 left does not bring read records back.
TEST_F(SpoolTest, SetUnreadKeepsTheNewest) {
  CSpool& s = spool(16, 1000);
  void* id = s.getConsumerID();
  for (const char* r : {"1", "2", "3", "4", "5"}) add(s, r);
  EXPECT_EQ(s.setUnread(id, 2), 2);
  EXPECT_EQ(next(s, id), "4");
  EXPECT_EQ(s.setUnread(id, 2), 1);
  EXPECT_EQ(next(s, id), "5");
  BlockView b;
  EXPECT_EQ(b.oldest(), b.write());
}

TEST_F(SpoolTest, RecordNotShorterThanTheRingIsRefused) {
  CSpool& s = spool(16, 100);
  void* id = s.getConsumerID();
  add(s, "kept");
  EXPECT_EQ(add(s, rec('x', 100)), spoolFailed);
  EXPECT_EQ(add(s, rec('x', 99)), spoolAdded);  // drops "kept" and fills all but one byte
  EXPECT_EQ(next(s, id), rec('x', 99));
  EXPECT_EQ(count(logText("hvmembuf.log"), "Refusing a record of 100 bytes"), 1u);
}

TEST_F(SpoolTest, UnknownConsumerIdsAreRefused) {
  CSpool& s = spool(16, 1000, 2);
  void* a = s.getConsumerID();
  void* b = s.getConsumerID();
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(s.getConsumerID(), nullptr);  // every slot is held by this live process
  s.freeConsumerID(b);
  add(s, "r");
  for (void* id : {static_cast<void*>(nullptr), b, reinterpret_cast<void*>(3), reinterpret_cast<void*>(-1)}) {
    EXPECT_EQ(next(s, id), "<0>") << id;
    EXPECT_EQ(s.getNumIndices(id), 0);
    EXPECT_EQ(s.setUnread(id, 0), 0);
    s.freeConsumerID(id);
  }
  EXPECT_EQ(next(s, a), "r");
  std::string log = logText("hvmembuf.log");
  EXPECT_NE(log.find("Error: No free consumers."), std::string::npos);
  // Four ids times four calls make 16 messages, 4 of one kind and 12 of the other, so neither is
  // limited to one a second.
  EXPECT_EQ(count(log, "Error: Invalid consumer ("), 4u);
  EXPECT_EQ(count(log, "Warning: Attempted to unregister a consumer that is not registered."), 12u);
}

// The clock stands still within a batch, so all its drops for lack of bytes share one warning,
// until the clock moves on by 1000 ms.
TEST_F(SpoolTest, WarningsOfAFullRingAreWrittenOnceASecond) {
  os::clock::Fake clock({1700000000, 0});
  CSpool& s = spool(4, 1000);
  s.getConsumerID();
  for (int i = 0; i < 50; ++i) add(s, "r");
  EXPECT_EQ(count(logText("hvmembuf.log"), "Discarding"), 0u);  // level 4 is off at the default level
  clock.advance(1000);
  for (int i = 0; i < 50; ++i) add(s, rec('y', 400));
  EXPECT_EQ(count(logText("hvmembuf.log"), "insufficient buffer space"), 1u);
  clock.advance(1000);
  for (int i = 0; i < 50; ++i) add(s, rec('y', 400));
  EXPECT_EQ(count(logText("hvmembuf.log"), "insufficient buffer space"), 2u);
  // Of 150 records, 4 slots can still hold 3, so at least 147 are gone.
  EXPECT_GE(BlockView().header().discarded, 147u);
}

// Eight threads add while one consumer reads and another never does, in rings of several shapes: each
// writer's records come in the order it added them, whole and once, and each consumer's lost count is exact:
// what it read or still has unread and what it lost add up to every record, and a ring with room for all
// loses none.
struct RingShape {
  const char* what;
  std::uint32_t events, storage;
  bool room;  // every record fits
};
void PrintTo(const RingShape& shape, std::ostream* out) {
  *out << shape.what;
}
constexpr int kWriters = 8, kEach = 1500;
constexpr long kAll = long{kWriters} * kEach;

class SpoolWritersTest : public SpoolTest, public ::testing::WithParamInterface<RingShape> {};

TEST_P(SpoolWritersTest, EightWritersKeepTheirOrderAndEveryRecordIsReadOrLost) {
  const RingShape& shape = GetParam();
  // A writer that waits long for the lock on a loaded machine still writes: every loss is a drop.
  ASSERT_TRUE(hvtest::writeHiveText(apictrtest::kRingKey, "LockWait", "60000"));
  CSpool& s = spool(shape.events, shape.storage, 2);
  void* id = s.getConsumerID();
  void* idle = s.getConsumerID();
  ASSERT_NE(id, nullptr);
  ASSERT_NE(idle, nullptr);
  // Set to the full count before any thread starts, so the reader cannot see 0 while a writer has
  // yet to run.
  std::atomic<int> running{kWriters};
  std::vector<std::thread> writers;
  std::atomic<long> refused{0};
  for (int w = 0; w < kWriters; ++w)
    writers.emplace_back([&, w] {
      for (int i = 0; i < kEach; ++i) {
        // Lengths vary, so that records wrap at the ring's end in many places.
        const std::string r = std::to_string(w) + ":" + std::to_string(i) + ":" +
                              rec(static_cast<char>('a' + w), static_cast<std::size_t>((i * 7 + w) % 40));
        if (add(s, r) != spoolAdded) refused.fetch_add(1);
      }
      running.fetch_sub(1);
    });
  int last[kWriters];
  std::fill(std::begin(last), std::end(last), -1);
  long read = 0, bad = 0, outOfOrder = 0;
  for (;;) {
    // Loaded before the read: if it is true, an empty result means the ring is drained. Loaded
    // after it, a last record added in between would stay unread and spoil the sums below.
    const bool done = running.load() == 0;
    spoolStat st = spoolFailed;
    const std::string r = next(s, id, &st);
    if (st == spoolEmpty) {
      if (done) break;
      std::this_thread::yield();
      continue;
    }
    ASSERT_EQ(st, spoolAdded);
    ++read;
    // from_chars leaves its target alone when it finds no number, so a damaged record keeps -1 and
    // counts as bad before last[w] is indexed.
    int w = -1, i = -1;
    const std::size_t a = r.find(':'), b = r.find(':', a + 1);
    if (a != std::string::npos && b != std::string::npos) {
      std::from_chars(r.data(), r.data() + a, w);
      std::from_chars(r.data() + a + 1, r.data() + b, i);
    }
    if (w < 0 || w >= kWriters || i < 0 || i >= kEach ||
        r.substr(b + 1) != rec(static_cast<char>('a' + w), static_cast<std::size_t>((i * 7 + w) % 40))) {
      ++bad;
      continue;
    }
    // Drops may leave gaps, but the numbers must rise; an equal one would be a record read twice.
    if (i <= last[w]) ++outOfOrder;
    last[w] = i;
  }
  for (auto& t : writers) t.join();
  EXPECT_EQ(refused.load(), 0);
  EXPECT_EQ(bad, 0);
  EXPECT_EQ(outOfOrder, 0);
  EXPECT_GT(read, 0);
  const long lost = static_cast<long>(s.getLostCount(id));
  const long idleLost = static_cast<long>(s.getLostCount(idle));
  EXPECT_EQ(read + lost, kAll);
  EXPECT_EQ(s.getNumIndices(idle) + idleLost, kAll);
  // Records are dropped only for room, and each drop costs the idle consumer, which holds the oldest.
  EXPECT_EQ(static_cast<long>(BlockView().header().discarded), idleLost);
  if (shape.room) {
    EXPECT_EQ(lost, 0);
    EXPECT_EQ(idleLost, 0);
  } else {
    EXPECT_GT(idleLost, 0);
  }
}

// One slot stays free, hence kAll + 1. The longest record is 46 bytes, so 12000 take at most
// 552000 of the 1048576. With 32 slots 31 records fit, and with 65536 only bytes can run out.
INSTANTIATE_TEST_SUITE_P(Shapes, SpoolWritersTest,
                         ::testing::Values(RingShape{"room for every record", kAll + 1, 1u << 20, true},
                                           RingShape{"slots run out", 32, 1u << 20, false},
                                           RingShape{"bytes run out", 1u << 16, 700, false},
                                           RingShape{"slots and bytes run out", 32, 700, false}),
                         [](const auto& info) {
                           // gtest allows only letters, digits and underscores in these names, so
                           // "slots run out" becomes "slots_run_out".
                           std::string name = info.param.what;
                           std::replace(name.begin(), name.end(), ' ', '_');
                           return name;
                         });

// The id 1 is not null, so these calls have to notice the absent ring itself.
TEST_F(SpoolTest, UninitialisedRingDoesNothing) {
  CSpool s;
  char buf[8];
  int len = sizeof buf;
  EXPECT_EQ(s.addAPIdata("x", 1), spoolFailed);
  EXPECT_EQ(s.getConsumerID(), nullptr);
  EXPECT_EQ(s.getAPIdata(reinterpret_cast<void*>(1), buf, &len), spoolFailed);
  EXPECT_EQ(s.getNumIndices(reinterpret_cast<void*>(1)), 0);
  EXPECT_EQ(s.setUnread(reinterpret_cast<void*>(1), 0), 0);
  s.freeConsumerID(reinterpret_cast<void*>(1));
  EXPECT_EQ(s.InitSpool(1, 2, 3, 4), 1);
}
}  // namespace
