/*
 * Exercises the hook registration table: four sets of counters, one for each pairing of call side
 * (before or after) with encode or no-encode, indexed by event id. Register raises counters and
 * Deregister lowers them, while run and encode answer from those counters for a given side and id.
 * Most tests first attach to the shared block through the fixture and check the result, since a
 * table that was not attached answers 0 to everything. The counters live in the block, so
 * attachments of one partition see each other's registrations.
 */
#include "hvAPICtr/CHookCont.h"

#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "apictr_fixture.h"

namespace {
using apictrtest::ApiCtrTest;
// The counters that differ from zero, as (table, id) -> value.
std::map<std::pair<int, int>, unsigned> raised(const CHookCont& t) {
  // Scans ids 0 to 320 in all four tables, so a comparison with the whole map also catches a
  // counter that was raised unexpectedly.
  std::map<std::pair<int, int>, unsigned> m;
  for (int table = 0; table < 4; ++table)
    for (int id = 0; id <= 320; ++id)
      if (unsigned v = t.GetCounter(table, id)) m[{table, id}] = v;
  return m;
}

class HookContTest : public ApiCtrTest {};

TEST_F(HookContTest, RegistrationRaisesItsCounterAndItsCompanions) {
  enum {
    BE = CHookCont::BeforeEncode,
    AE = CHookCont::AfterEncode,
    BN = CHookCont::BeforeNoEncode,
    AN = CHookCont::AfterNoEncode
  };
  struct Case {
    int id;
    unsigned long kind;
    // The complete set of counters one registration leaves raised. For example, id 6 with kind 2
    // raises its own after-encode and before-no-encode counters, plus both no-encode counters of
    // ids 5 and 63.
    std::map<std::pair<int, int>, unsigned> expected;
  } cases[] = {
      {5, 1, {{{BE, 5}, 1}, {{AN, 5}, 1}}},
      {5, 3, {{{BE, 5}, 1}, {{AE, 5}, 1}, {{AN, 5}, 1}, {{BN, 5}, 1}}},
      {6, 2, {{{AE, 6}, 1}, {{BN, 6}, 1}, {{BN, 5}, 1}, {{AN, 5}, 1}, {{BN, 63}, 1}, {{AN, 63}, 1}}},
      {313, 1, {{{BE, 313}, 1}, {{AN, 313}, 1}, {{BN, 5}, 1}, {{AN, 5}, 1}, {{BN, 63}, 1}, {{AN, 63}, 1}}},
      {1, 1, {{{BE, 1}, 1}, {{AN, 1}, 1}, {{BN, 63}, 1}, {{AN, 63}, 1}}},
      {47, 2, {{{AE, 47}, 1}, {{BN, 47}, 1}}},
      {12, 3, {{{BE, 12}, 1}, {{AE, 12}, 1}}},  // no companions
      {321, 3, {}},                             // out of range: nothing
  };
  auto& o = attach();
  ASSERT_EQ(o.result, 0);
  for (const Case& c : cases) {
    o.table.Register(c.id, c.kind);
    EXPECT_EQ(raised(o.table), c.expected) << c.id << " kind " << c.kind;
    // All cases share one attachment, so this has to bring the companions back to zero too, or the
    // next case's exact comparison would fail.
    o.table.Deregister(c.id, c.kind);
    EXPECT_TRUE(raised(o.table).empty()) << c.id << " kind " << c.kind;
  }
}

TEST_F(HookContTest, RunAndEncodeAnswerPerSide) {
  auto& o = attach();
  ASSERT_EQ(o.result, 0);
  o.table.Register(5, CHookCont::Before);
  EXPECT_EQ(o.table.encode(0, 5), 1);
  EXPECT_EQ(o.table.run(0, 5), 1);
  EXPECT_EQ(o.table.run(1, 5), 1);  // the after-call half must run to pair the call
  // Only the after-call no-encode counter of 5 is raised, which is enough for run but not for
  // encode.
  EXPECT_EQ(o.table.encode(1, 5), 0);
  EXPECT_EQ(o.table.run(0, 6), 0);
  EXPECT_EQ(o.table.run(0, 321), 0);
  EXPECT_EQ(o.table.run(0, -1), 0);
  EXPECT_EQ(o.table.run(2, 5), 0);

  o.table.Register(0, CHookCont::Both);  // every event on both sides
  for (int id = 0; id <= 320; ++id)
    for (int side = 0; side < 2; ++side) ASSERT_EQ(o.table.encode(side, id), 1) << id << " " << side;
}

TEST_F(HookContTest, CountsOutstandingRegistrationsAndNeverGoesBelowZero) {
  auto& o = attach();
  ASSERT_EQ(o.result, 0);
  o.table.Register(47, CHookCont::Before);
  o.table.Register(47, CHookCont::Before);
  o.table.Deregister(47, CHookCont::Before);
  EXPECT_EQ(o.table.encode(0, 47), 1);
  o.table.Deregister(47, CHookCont::Before);
  EXPECT_EQ(o.table.encode(0, 47), 0);
  // A companion raised by another registration survives an extra deregistration of this one.
  o.table.Register(47, CHookCont::After);  // raises before-call no-encode 47
  // The before-encode counter of 47 is already 0 here, so this call must leave the companion
  // alone. The run check below then gets its 1 from that companion only.
  o.table.Deregister(47, CHookCont::Before);
  EXPECT_EQ(o.table.GetCounter(CHookCont::BeforeNoEncode, 47), 1u);
  EXPECT_EQ(o.table.run(0, 47), 1);
}

TEST_F(HookContTest, CounterStopsAtItsMaximumInsteadOfWrapping) {
  auto& o = attach();
  ASSERT_EQ(o.result, 0);
  // One registration more than 65535: a 16-bit counter that wrapped would be back at 0, and encode
  // would answer 0.
  for (int i = 0; i < 65536; ++i) o.table.Register(9, CHookCont::Before);
  EXPECT_EQ(o.table.GetCounter(CHookCont::BeforeEncode, 9), 65535u);
  EXPECT_EQ(o.table.encode(0, 9), 1);
}

TEST_F(HookContTest, RegistrationsAreSharedByEveryAttachmentOfThePartitionOnly) {
  auto& first = attach(0);
  auto& second = attach(0);
  auto& other = attach(1);
  ASSERT_EQ(first.result, 0);
  ASSERT_EQ(second.result, 0);
  ASSERT_EQ(other.result, 0);
  first.table.Register(23, CHookCont::After);
  EXPECT_EQ(second.table.encode(1, 23), 1);
  EXPECT_EQ(other.table.encode(1, 23), 0);
  // Counters don't record who raised them, so one attachment can undo the registration of another.
  second.table.Deregister(23, CHookCont::After);
  EXPECT_EQ(first.table.run(1, 23), 0);
}

TEST_F(HookContTest, UninitialisedTableAnswersNoAndChangesNothing) {
  CHookCont t;
  t.Register(5, CHookCont::Both);
  t.Deregister(5, CHookCont::Both);
  t.SetLogHeader("x");
  t.LogSMError(4, "API Collection0");
  EXPECT_EQ(t.run(0, 5), 0);
  EXPECT_EQ(t.encode(1, 5), 0);
  EXPECT_EQ(t.GetCounter(0, 5), 0u);
}

TEST_F(HookContTest, LogsRegistrationsAtLevelThreeAndSharedMemoryErrors) {
  logLevel("API Control", "3");
  auto& o = attach();
  ASSERT_EQ(o.result, 0);
  // An id out of range raises no counter, but the attempt is still logged.
  o.table.Register(321, CHookCont::Before);
  o.table.Deregister(7, CHookCont::After);
  o.table.LogSMError(6, "API Collection0");
  o.table.LogSMError(42, "API Collection0");
  o.table.LogSMError(0, "API Collection0");
  std::string log = logText("hvapictr.log");
  EXPECT_NE(log.find("Registering hook 321 for 1."), std::string::npos) << log;
  EXPECT_NE(log.find("Deregistering hook 7 for 2."), std::string::npos) << log;
  EXPECT_NE(
      log.find("Error: Unable to map the shared memory segment API Collection0 into the processes address "
               "space."),
      std::string::npos);
  EXPECT_NE(log.find("Error: Unknown error processing shared memory segment API Collection0."),
            std::string::npos);
  // Three calls, two messages: codes 6 and 42 each write one, code 0 writes none.
  EXPECT_EQ(count(log, "shared memory segment"), 2u);
  EXPECT_TRUE(raised(o.table).empty());
}
}  // namespace
