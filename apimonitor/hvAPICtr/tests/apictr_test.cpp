/*
 * Exercises InitAPICtr and TermAPICtr against real shared blocks under a test root. Settings are
 * written first, then objects attach in this process or through apictrprog children, and BlockView
 * looks at or alters the same block from the side. The cases cover the default layout, separate
 * partitions, refused settings and layouts, the machine-wide lock when held or abandoned, and the
 * block's end with its last user. Objects made by attach() stay attached until TearDown, so blocks
 * outlive the statement that made them.
 */
#include "hvAPICtr/hvAPICtr.h"

#include <gtest/gtest.h>

#include <string>

#include "apictr_fixture.h"
#include "os/shm.h"
#include "os/sync.h"

namespace {
using apictrtest::ApiCtrTest;
using apictrtest::BlockView;
using apictrtest::Participant;

class InitTest : public ApiCtrTest {};

TEST_F(InitTest, FirstCallerCreatesTheBlockWithTheDefaultLayout) {
  auto& o = attach();
  ASSERT_EQ(o.result, 0);
  BlockView b;
  ASSERT_TRUE(b.block.valid());
  EXPECT_EQ(b.block.size(), 5323744u + 1);  // one byte beyond the layout, as every shared block has
  const APICtrHeader& h = b.header();
  EXPECT_EQ(h.magic, APICtrLayout::kMagic);
  EXPECT_EQ(h.version, 2u);
  EXPECT_EQ(h.lock, 0u);
  EXPECT_EQ(h.events, 40000u);
  EXPECT_EQ(h.storage, 5000000u);
  EXPECT_EQ(h.consumers, 30u);
  EXPECT_EQ(h.blockBytes, 5323744u);
  // The text area comes last: 323744 + 5000000 bytes of storage = 5323744, the size of the block.
  EXPECT_EQ(b.layout.textOffset(), 323744u);
  EXPECT_EQ(b.write(), 0u);
  EXPECT_EQ(b.oldest(), 0u);
  // 0xFFFFFFFF marks a reader position that no consumer has taken; 0 would be a real position, as
  // the write index above shows.
  for (std::uint32_t c = 1; c <= 30; ++c) EXPECT_EQ(b.reader(c), 0xFFFFFFFFu);
  // The ring's part is what follows the first 2656 bytes, 2592 of which are the hook table.
  EXPECT_EQ(o.spool.GetSize(), 5323744u - 2656u);
  EXPECT_EQ(o.table.GetSize(), 2592u);
  int storage = 0, events = 0, consumers = 0;
  o.spool.GetSettings(&storage, &events, &consumers);
  EXPECT_EQ(storage, 5000000);
  EXPECT_EQ(events, 40000);
  EXPECT_EQ(consumers, 30);
}

TEST_F(InitTest, PartitionsHaveBlocksAndLocksOfTheirOwn) {
  ring(16, 1000, 2);
  auto& one = attach(1);
  auto& two = attach(2);
  ASSERT_EQ(one.result, 0);
  ASSERT_EQ(two.result, 0);
  EXPECT_TRUE(os::shm::exists("API Collection1"));
  EXPECT_TRUE(os::shm::exists("API Collection2"));
  EXPECT_FALSE(os::shm::exists("API Collection0"));
  for (const char* m : {"V3HookCont1", "V3HookCont2"})
    EXPECT_TRUE(os::sync::exists(os::sync::Kind::Mutex, m)) << m;
  void* id = two.spool.getConsumerID();
  one.spool.addAPIdata("x", 1);
  // The consumer belongs to partition 2, so a record added in partition 1 must not be counted for
  // it.
  EXPECT_EQ(two.spool.getNumIndices(id), 0);
  // Each ring's lock is its own block's: partition 1's held (by this very process) leaves 2 free.
  BlockView(1).header().lock = static_cast<std::uint32_t>(getpid());
  EXPECT_EQ(one.spool.addAPIdata("y", 1), spoolFailed);
  EXPECT_EQ(two.spool.addAPIdata("y", 1), spoolAdded);
  EXPECT_EQ(two.spool.getNumIndices(id), 1);
  BlockView(1).header().lock = 0;
}

TEST_F(InitTest, SettingsOutOfRangeAreRefusedBeforeAnyBlockIsMade) {
  // One value is wrong in each row. "abc" and "-5" have no leading digits and read as 0, while
  // "99999999999" is cut to 0xFFFFFFFF.
  struct Case {
    const char *events, *storage, *consumers;
  } cases[] = {
      {"1", "1000", "2"},        {"16", "0", "2"},       {"16", "1000", "0"},
      {"abc", "1000", "2"},      {"-5", "1000", "2"},    {"99999999999", "1000", "2"},
      {"16", "2000000000", "2"}, {"16", "1000", "5000"},
  };
  for (const Case& c : cases) {
    // Written directly because ring() takes numbers and could not store text such as "abc".
    ASSERT_TRUE(hvtest::writeHiveText(apictrtest::kRingKey, "MaxEvents", c.events));
    ASSERT_TRUE(hvtest::writeHiveText(apictrtest::kRingKey, "MaxStorage", c.storage));
    ASSERT_TRUE(hvtest::writeHiveText(apictrtest::kRingKey, "MaxConsumers", c.consumers));
    auto& o = attach();
    EXPECT_EQ(o.result, HVAPICTR_BAD_SETTINGS) << c.events << " " << c.storage << " " << c.consumers;
    EXPECT_EQ(o.spool.addAPIdata("x", 1), spoolFailed);
    EXPECT_EQ(o.spool.getConsumerID(), nullptr);
    // Registering on a detached table must do no harm, and the run that follows finds nothing.
    o.table.Register(5, 3);
    EXPECT_EQ(o.table.run(0, 5), 0);
    EXPECT_FALSE(os::shm::exists("API Collection0"));
  }
  EXPECT_EQ(count(logText("hvapictr.log"), "Invalid Memory Storage Buffer settings"), std::size(cases));
  ring(2, 1, 1);  // the smallest ring there is
  EXPECT_EQ(attach().result, 0);
}

TEST_F(InitTest, BlockOfAnotherLayoutIsNotAttached) {
  ring(16, 1000, 2);
  auto& first = attach();
  ASSERT_EQ(first.result, 0);
  void* id = first.spool.getConsumerID();
  // Rows with 2000 bytes, 32 events or 3 consumers need a larger block than the one present; those
  // with 500 bytes or 8 events need a smaller one. So both ways of detecting another layout are
  // taken, and both log the same message.
  struct Case {
    std::uint32_t events, storage, consumers;
  } cases[] = {{16, 2000, 2}, {16, 500, 2}, {32, 1000, 2}, {16, 1000, 3}, {8, 1000, 2}};
  for (const Case& c : cases) {
    ring(c.events, c.storage, c.consumers);
    auto& o = attach();
    EXPECT_EQ(o.result, HVAPICTR_OTHER_LAYOUT) << c.events << " " << c.storage << " " << c.consumers;
    EXPECT_EQ(o.spool.addAPIdata("x", 1), spoolFailed);
  }
  EXPECT_EQ(
      count(logText("hvapictr.log"), "was laid out with 16 events, 1000 bytes of storage and 2 consumers"),
      std::size(cases));
  // A block that does not carry the magic is someone else's (or an older layout's).
  ring(16, 1000, 2);
  BlockView b;
  b.header().magic = 0x12345678;
  EXPECT_EQ(attach().result, HVAPICTR_OTHER_LAYOUT);
  // With the magic back the same block is accepted again, which shows that the refused attempts
  // changed nothing in it.
  b.header().magic = APICtrLayout::kMagic;
  auto& same = attach();
  ASSERT_EQ(same.result, 0);
  same.spool.addAPIdata("kept", 4);
  char buf[8];
  int len = sizeof buf;
  // The consumer was registered before the refused attempts and reads a record written through
  // another attachment, so its place in the ring survived them.
  EXPECT_EQ(first.spool.getAPIdata(id, buf, &len), spoolAdded);
  EXPECT_STREQ(buf, "kept");
}

TEST_F(InitTest, LockNotObtainedInTimeIsAnErrorAndLeavesTheObjectsUnusable) {
  ring(16, 1000, 2);
  Participant holder({"holdlock"});
  // Waiting for "ready" makes sure the child owns the lock before the next participant asks for
  // it.
  ASSERT_EQ(holder.line(), "ready");
  // The thirty-second wait, run a thousand times fast.
  Participant late({"init"}, {"HALVERN_TIME_FACTOR=3000"});
  // 5000 is the result for a lock not obtained; the zeros show that hook, ring and consumer calls
  // all fail afterwards.
  EXPECT_EQ(late.line(), "init 5000 run 0 add 0 consumer 0");
  EXPECT_EQ(late.wait(), 0);
  holder.closeInput();
  EXPECT_EQ(holder.wait(), 0);
  Participant now({"init"});
  EXPECT_EQ(now.line(), "init 0 run 0 add 1 consumer 1");
  EXPECT_EQ(now.wait(), 0);
}

TEST_F(InitTest, LockOfAKilledHolderIsTaken) {
  ring(16, 1000, 2);
  Participant holder({"holdlock"});
  ASSERT_EQ(holder.line(), "ready");
  // SIGKILL gives the holder no chance to release the lock, so the attach below depends on the
  // mutex passing on from a dead owner.
  EXPECT_EQ(holder.kill(), 128 + SIGKILL);
  EXPECT_EQ(attach().result, 0);
}

TEST_F(InitTest, BlockGoesWithItsLastUserAndComesBackEmpty) {
  ring(16, 1000, 2);
  {
    // Local objects instead of attach(), which would keep them until TearDown; here the last user
    // has to leave in the middle of the test.
    CHookCont table;
    CSpool spool;
    ASSERT_EQ(InitAPICtr(&table, &spool, 0), 0);
    table.Register(5, 3);
    spool.getConsumerID();
    spool.addAPIdata("r", 1);
    TermAPICtr(&table, &spool);
    // Afterwards the objects answer as uninitialised ones.
    EXPECT_EQ(table.run(0, 5), 0);
    EXPECT_EQ(spool.addAPIdata("r", 1), spoolFailed);
  }
  EXPECT_FALSE(os::shm::exists("API Collection0"));
  auto& again = attach();
  ASSERT_EQ(again.result, 0);
  // The registration for 5 made in the first block is gone, because a newly created block is
  // cleared before use.
  EXPECT_EQ(again.table.run(0, 5), 0);
  BlockView b;
  EXPECT_EQ(b.write(), 0u);
  EXPECT_EQ(b.reader(1), 0xFFFFFFFFu);
  EXPECT_EQ(b.header().discarded, 0u);
}
}  // namespace
