// A damaged block (indexes and offsets written by the test) costs records and an error, never a read or
// write outside the block; the ring is emptied and works again.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "apictr_fixture.h"

namespace {
using apictrtest::ApiCtrTest;
using apictrtest::BlockView;

class CorruptTest : public ApiCtrTest {};

TEST_F(CorruptTest, DamagedIndexesAndOffsetsAreAnErrorNotACrash) {
  constexpr std::uint32_t E = 16, S = 200;
  struct Case {
    const char* what;
    std::function<void(BlockView&)> damage;
    bool readFirst;  // the read notices it; else the write does
  } cases[] = {
      {"write index", [](BlockView& b) { b.write() = E + 5; }, false},
      {"write index (read)", [](BlockView& b) { b.write() = 0x80000000u; }, true},
      {"oldest index", [](BlockView& b) { b.oldest() = 0xFFFFFFF0u; }, false},
      {"start of the oldest", [](BlockView& b) { b.start(b.oldest()) = S + 100; }, false},
      {"start of the oldest (read)", [](BlockView& b) { b.start(b.oldest()) = 0xFFFFFFFFu; }, true},
      {"end of the newest", [](BlockView& b) { b.end(b.write() - 1) = 0x7FFFFFFFu; }, false},
      {"end of a record (read)", [](BlockView& b) { b.end(b.reader(1)) = S; }, true},
      {"empty record (read)", [](BlockView& b) { b.end(b.reader(1)) = b.start(b.reader(1)); }, true},
      {"read index past the array", [](BlockView& b) { b.reader(1) = E + 3; }, true},
      {"read index outside the held records", [](BlockView& b) { b.reader(1) = b.write() + 4; }, true},
  };
  ring(E, S, 2);
  auto& o = attach();
  ASSERT_EQ(o.result, 0);
  void* id = o.spool.getConsumerID();
  BlockView b;
  std::uint64_t seen = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const char* r : {"first", "second", "third"}) ASSERT_EQ(o.spool.addAPIdata(r, 5), spoolAdded);
    std::string text;
    ASSERT_EQ(o.spool.getAPIdata(id, &text), spoolAdded);
    c.damage(b);
    if (c.readFirst) {
      char buf[64];
      int len = sizeof buf;
      EXPECT_EQ(o.spool.getAPIdata(id, buf, &len), spoolFailed);
    } else {
      EXPECT_EQ(o.spool.addAPIdata("lost", 4), spoolFailed);
    }
    EXPECT_EQ(b.header().inconsistencies, ++seen);
    // Emptied: nothing left to read, and the ring takes and gives records again.
    EXPECT_EQ(o.spool.getNumIndices(id), 0);
    EXPECT_EQ(o.spool.getAPIdata(id, &text), spoolEmpty);
    ASSERT_EQ(o.spool.addAPIdata("after", 5), spoolAdded);
    ASSERT_EQ(o.spool.getAPIdata(id, &text), spoolAdded);
    EXPECT_EQ(text, "after");
  }
  EXPECT_NE(logText("hvmembuf.log").find("The record ring was found inconsistent"), std::string::npos);
}

TEST_F(CorruptTest, EveryOperationSurvivesAnArbitraryControlArray) {
  ring(8, 64, 3);
  auto& o = attach();
  ASSERT_EQ(o.result, 0);
  void* id = o.spool.getConsumerID();
  BlockView b;
  const std::uint32_t garbage[] = {0xFFFFFFFEu, 8, 9, 0x7FFFFFFF, 3, 0xFFFFFFFFu};
  for (std::uint32_t g : garbage)
    for (std::uint32_t entry = 0; entry < 3 + 2; ++entry) {
      SCOPED_TRACE(std::to_string(entry) + " = " + std::to_string(g));
      o.spool.addAPIdata("abc", 3);
      b.u32(b.layout.controlOffset())[entry] = g;
      for (std::uint32_t i = 0; i < 8; ++i) b.start(i) = g;
      char buf[80];
      int len = sizeof buf;
      std::string text;
      o.spool.addAPIdata("abcdefgh", 8);
      o.spool.getAPIdata(id, buf, &len);
      o.spool.getAPIdata(id, &text);
      o.spool.getNumIndices(id);
      o.spool.setUnread(id, 1);
      void* other = o.spool.getConsumerID();
      o.spool.freeConsumerID(other);
      ASSERT_EQ(o.spool.addAPIdata("ok", 2), spoolAdded);
    }
  // Whatever was damaged (a read index overwritten with the free mark gives the slot up), a consumer that
  // joins now reads what is added now.
  void* fresh = o.spool.getConsumerID();
  ASSERT_NE(fresh, nullptr);
  std::string text;
  ASSERT_EQ(o.spool.addAPIdata("last", 4), spoolAdded);
  ASSERT_EQ(o.spool.getAPIdata(fresh, &text), spoolAdded);
  EXPECT_EQ(text, "last");
}
}  // namespace
