// The hub's alert and server records: the priority rule, the three orderings, the console records, a
// server's counts and length estimate as messages come and go, and the sort that is done once.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "helpers.h"
#include "hub/message.h"
#include "hub/server.h"

namespace {
TIMEDATE at(std::uint32_t ticks) {
  // A day in 2026, the given hundredths after its midnight.
  return TIMEDATE{ticks, 2461000u};
}

// Every field of a record, the empty ones at its end too.
std::vector<std::string> fields(const std::string& record) {
  std::vector<std::string> f = lookouttest::split(record + kHubFieldSeparator + "end", kHubFieldSeparator);
  f.pop_back();
  return f;
}

std::vector<std::uint32_t> ids(const Server& s) {
  std::vector<std::uint32_t> out;
  for (const auto& m : s.messages()) out.push_back(m->noteId());
  return out;
}

TEST(HubMessage, PriorityOutsideZeroToThreeBecomesTwo) {
  const struct {
    std::uint32_t given, stored;
  } cases[] = {{0, 0}, {1, 1}, {3, 3}, {4, 2}, {7, 2}, {static_cast<std::uint32_t>(-1), 2}};
  for (const auto& c : cases) {
    Message m("x", c.given, at(1), 5, false);
    EXPECT_EQ(m.priority(), c.stored) << c.given;
    m.SetPriority(1);
    m.SetPriority(c.given);
    EXPECT_EQ(m.priority(), c.stored) << c.given;
  }
}

TEST(HubMessage, RecordAndLengthWithAndWithoutTriggerFields) {
  Message bare(nullptr, 1, at(100), 17, false);
  EXPECT_EQ(bare.text(), "");
  EXPECT_EQ(bare.GetRecordLength(), 29u);
  std::vector<std::string> f = fields(bare.ToRecord());
  ASSERT_EQ(f.size(), 10u);  // nine fields, each ended by the separator
  EXPECT_EQ(f[0], "17");
  EXPECT_EQ(f[1], "");
  EXPECT_FALSE(f[2].empty());
  EXPECT_FALSE(f[3].empty());
  EXPECT_EQ(f[4], "1");
  EXPECT_EQ(f[5], "0");
  EXPECT_EQ(f[6], "");
  EXPECT_EQ(f[7], "0");
  EXPECT_EQ(f[8], "");
  EXPECT_EQ(f[9], "");

  Message full("Disk low", 3, at(100), 18, true);
  full.SetTriggerInfo("mail/ann.qsf", "UID-9", 12);
  EXPECT_EQ(full.GetRecordLength(), 29u + 8 + 12 + 5);
  f = fields(full.ToRecord());
  ASSERT_EQ(f.size(), 10u);
  EXPECT_EQ(f[1], "Disk low");
  EXPECT_EQ(f[4], "3");
  EXPECT_EQ(f[5], "1");
  EXPECT_EQ(f[6], "mail/ann.qsf");
  EXPECT_EQ(f[7], "12");
  EXPECT_EQ(f[8], "UID-9");
  // The date and the time are the halves of one text of the time.
  std::string date, clock;
  SplitTimeText(at(100), date, clock);
  EXPECT_EQ(f[2], date);
  EXPECT_EQ(f[3], clock);
  full.SetTriggerInfo(nullptr, nullptr, static_cast<std::uint32_t>(-1));
  EXPECT_EQ(fields(full.ToRecord())[7], "-1");
  EXPECT_EQ(full.GetRecordLength(), 29u + 8);
}

TEST(HubMessage, OrderingsBreakTiesByTheOtherKey) {
  Message early2("a", 2, at(100), 1, false), late2("b", 2, at(200), 2, false),
      late3("c", 3, at(200), 3, false);
  EXPECT_TRUE(CompareByTime(late2, early2));
  EXPECT_TRUE(CompareByTime(late3, late2));  // same time: higher priority first
  EXPECT_FALSE(CompareByTime(late2, late3));
  EXPECT_TRUE(CompareByPriority(late3, early2));
  EXPECT_TRUE(CompareByPriority(late2, early2));  // same priority: later first
  EXPECT_FALSE(CompareByPriority(early2, late2));
  EXPECT_TRUE(CompareByNoteId(early2, late2));
  EXPECT_FALSE(CompareByNoteId(late2, late2));
}

TEST(HubServer, NewRecordAndItsConsoleRecord) {
  Server s(std::string(300, 'n'), 0);
  EXPECT_EQ(s.name().size(), 256u);
  EXPECT_EQ(s.GetRecordLength(), 434u);
  EXPECT_EQ(s.messageLimit(), 25u);
  OQDatabase none;
  std::vector<std::string> f = fields(s.DataToString(none));
  ASSERT_EQ(f.size(), 9u);
  EXPECT_EQ(f[0], "0");
  EXPECT_EQ(f[1], std::string(256, 'n'));
  EXPECT_EQ(f[2], "0");  // no document: not active
  EXPECT_EQ(f[3], "0");
  EXPECT_EQ(f[4], "0");
  EXPECT_EQ(f[6], "0");
  EXPECT_EQ(f[7], "0");
  EXPECT_EQ(f[8], "");
}

TEST(HubServer, CountsAndLengthFollowInsertUpdateAndRemove) {
  Server s("CN=Beta/O=Test", 0);
  s.InsertMessage(std::make_unique<Message>("one", 1, at(10), 40, false));
  s.InsertMessage(std::make_unique<Message>("three", 3, at(20), 30, false));
  EXPECT_EQ(s.GetMaxPriority(), 3u);
  EXPECT_EQ(s.messageCount(), 2u);
  EXPECT_EQ(s.GetRecordLength(), 434u + 29 + 3 + 29 + 5);
  EXPECT_EQ(ids(s), (std::vector<std::uint32_t>{30, 40}));  // inserted at the front

  EXPECT_TRUE(s.RemoveMessage(30));
  EXPECT_EQ(s.GetMaxPriority(), 1u);
  EXPECT_FALSE(s.RemoveMessage(99));

  // An update to 9 stores 2 and moves the count.
  ASSERT_TRUE(s.UpdateMessage("one more", 9, at(11), 40, true, "db", nullptr, 4));
  EXPECT_EQ(s.priorityCount(1), 0);
  EXPECT_EQ(s.priorityCount(2), 1);
  EXPECT_EQ(s.GetRecordLength(), 434u + 29 + 8 + 2);
  EXPECT_FALSE(s.UpdateMessage("x", 1, at(1), 41, false, nullptr, nullptr, 0));

  EXPECT_TRUE(s.RemoveMessage(40));
  for (std::uint32_t p = 0; p < 4; ++p) EXPECT_EQ(s.priorityCount(p), 0) << p;
  EXPECT_EQ(s.messageCount(), 0u);
  EXPECT_EQ(s.GetRecordLength(), 434u);
  EXPECT_TRUE(s.RemoveMessage(40));  // an empty list: nothing to remove
}

TEST(HubServer, SortsOnceAndFindsInEveryOrder) {
  Server s("CN=Gamma/O=Test", 7);
  s.InsertMessage(std::make_unique<Message>("a", 1, at(300), 5, false));
  s.InsertMessage(std::make_unique<Message>("b", 3, at(100), 9, false));
  s.InsertMessage(std::make_unique<Message>("c", 2, at(200), 2, false));
  const struct {
    std::uint32_t kind;
    std::vector<std::uint32_t> order;
  } cases[] = {{kOrderTime, {5, 2, 9}}, {kOrderPriority, {9, 2, 5}}, {kOrderNoteId, {2, 5, 9}}};
  for (const auto& c : cases) {
    s.SortMessages(c.kind);
    EXPECT_TRUE(s.IsSortedBy(c.kind));
    EXPECT_EQ(ids(s), c.order) << c.kind;
    for (std::uint32_t id : {2u, 5u, 9u}) EXPECT_GE(s.FindMessage(id), 0) << c.kind << " " << id;
    EXPECT_EQ(s.FindMessage(3), -1);
  }
  s.SortMessages(kOrderPriority);
  s.InsertMessage(std::make_unique<Message>("d", 0, at(50), 1, false));
  EXPECT_FALSE(s.IsSortedBy(kOrderPriority));
  s.SortMessages(kOrderPriority);
  EXPECT_EQ(ids(s), (std::vector<std::uint32_t>{9, 2, 5, 1}));
  // A kind outside 1 to 3 takes the hub's current order.
  Server::SetCurrentOrder(kOrderNoteId);
  s.SortMessages(0);
  EXPECT_TRUE(s.IsSortedBy(kOrderNoteId));
  Server::SetCurrentOrder(kOrderPriority);
  EXPECT_EQ(s.DropLastMessage(), 9u);
  EXPECT_EQ(s.messageCount(), 3u);
  EXPECT_EQ(s.priorityCount(3), 0);
}
}  // namespace
