// State lists of triggers (sorted insert, exact find, release) and the names of trigger statistics.
#include "hvnrt/hvtrigstate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "stop_request.h"

namespace {

// Copies the ids in link order, so one comparison with a vector checks both content and order. A
// null list gives an empty vector.
std::vector<std::string> keys(const trigState* list) {
  std::vector<std::string> out;
  for (; list; list = list->next) out.emplace_back(list->uniqueId);
  return out;
}

// These values tell a bare node from an inserted one: here the low part of the stamp is 0, while
// InsertTriggerStateInfo fills the stamp in and keeps -1 as the previous values.
TEST(TriggerState, NewNodeHoldsTheInitialValues) {
  trigState* n = AllocateTriggerStateInfo();
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(n->level, 0);
  EXPECT_EQ(n->next, nullptr);
  EXPECT_EQ(n->idMaps[0], nullptr);
  EXPECT_EQ(n->previousValue[0], -1);
  EXPECT_EQ(n->previousValue[1], -1);
  EXPECT_EQ(n->firstSearch[0], 1);
  EXPECT_EQ(n->firstSearch[1], 1);
  EXPECT_EQ(n->eventStamp[0].lo, 0u);
  EXPECT_STREQ(n->uniqueId, "");
  FreeTriggerStateInfo(n, 1);
}

TEST(TriggerState, InsertKeepsTheListSortedWithoutRegardToCase) {
  trigState* list = nullptr;
  trigState* b = InsertTriggerStateInfo("b", &list);
  InsertTriggerStateInfo("A", &list);
  InsertTriggerStateInfo("c", &list);
  EXPECT_EQ(keys(list), (std::vector<std::string>{"A", "b", "c"}));
  // Insertion treats "B" as a duplicate of "b": it returns the existing node, keeps the first
  // spelling and adds no fourth node.
  EXPECT_EQ(InsertTriggerStateInfo("B", &list), b);
  EXPECT_EQ(keys(list), (std::vector<std::string>{"A", "b", "c"}));
  // A new node is stamped with the time of its insertion.
  EXPECT_NE(b->eventStamp[0].hi, 0u);
  // Both stamps of a node carry the same time, so no difference between them shows before
  // something updates one.
  EXPECT_EQ(b->eventStamp[0].lo, b->eventStamp[1].lo);
  EXPECT_EQ(b->previousValue[0], -1);

  EXPECT_EQ(FindTriggerStateInfo("B", list), nullptr);  // the key compares exactly
  EXPECT_EQ(FindTriggerStateInfo("b", list), b);
  // "d" sorts behind the last key, so this covers a lookup that runs past the end of the list.
  EXPECT_EQ(FindTriggerStateInfo("d", list), nullptr);
  FreeTriggerStateInfo(list, 1);
}

TEST(TriggerState, ManyNodesInAnyOrder) {
  std::vector<std::string> names;
  // 700 nodes take the list well beyond the 200 after which insertion looks for a stop request;
  // with none pending, the long list must still accept nodes.
  for (int i = 0; i < 700; ++i) names.push_back("mail" + std::to_string(i) + ".box");
  std::vector<std::string> shuffled = names;
  // The fixed seed gives the same order on each run, so a failure can be repeated.
  std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(15));
  trigState* list = nullptr;
  for (const auto& n : shuffled) ASSERT_NE(InsertTriggerStateInfo(n.c_str(), &list), nullptr);
  // The second round offers names that are already there. A node added twice would make the list
  // longer than the 700 sorted names below.
  for (const auto& n : shuffled) ASSERT_NE(InsertTriggerStateInfo(n.c_str(), &list), nullptr);
  std::vector<std::string> sorted = names;
  // std::sort compares bytes, which agrees with the list's caseless order because the names hold
  // just lower-case letters, digits and a dot. Both put "mail10.box" before "mail2.box".
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(keys(list), sorted);
  for (const auto& n : names) {
    trigState* found = FindTriggerStateInfo(n.c_str(), list);
    ASSERT_NE(found, nullptr) << n;
    EXPECT_EQ(found->uniqueId, n);
  }
  FreeTriggerStateInfo(list, 1);
}

// The second argument of FreeTriggerStateInfo decides who owns the maps: 1 releases them with the
// nodes, 0 leaves them to the caller.
TEST(TriggerState, FreeReleasesTheNoteIdMapsWhenAsked) {
  trigState* list = nullptr;
  trigState* a = InsertTriggerStateInfo("a", &list);
  InitializeIDList(&a->idMaps[0]);
  InitializeIDList(&a->idMaps[1]);
  AddIDToIDList(a->idMaps[1], 42);
  IdMap* kept = nullptr;
  InitializeIDList(&kept);
  trigState* b = InsertTriggerStateInfo("b", &list);
  // Assigning the map hands it to the node. The release below frees it, so calling FreeIDList on
  // kept as well would free it twice.
  b->idMaps[0] = kept;
  FreeTriggerStateInfo(list, 1);  // the leak checker fails the test if a map stays

  list = nullptr;
  trigState* c = InsertTriggerStateInfo("c", &list);
  InitializeIDList(&c->idMaps[0]);
  // The pointer has to be saved before the release, because c is gone afterwards and nothing else
  // leads to the map.
  IdMap* shared = c->idMaps[0];
  FreeTriggerStateInfo(list, 0);
  AddIDToIDList(shared, 1);  // still alive
  EXPECT_EQ(shared->size(), 1u);
  FreeIDList(shared);
}

// Only part of the node is copied: statCount and uniqueId keep the target's values, so a counter
// can move to a node with another key.
TEST(TriggerState, UpdateCopiesTheEscalationCounters) {
  trigState* from = AllocateTriggerStateInfo();
  trigState* to = AllocateTriggerStateInfo();
  from->level = 2;
  from->trueThisCycle = 1;
  from->fires = 3;
  from->passes = 4;
  from->statCount = 9;
  std::strcpy(from->uniqueId, "x");
  UpdateTriggerStateInfo(from, to);
  EXPECT_EQ(to->level, 2);
  EXPECT_EQ(to->trueThisCycle, 1);
  EXPECT_EQ(to->fires, 3);
  EXPECT_EQ(to->passes, 4);
  EXPECT_EQ(to->statCount, 0);
  EXPECT_STREQ(to->uniqueId, "");
  FreeTriggerStateInfo(from, 0);
  FreeTriggerStateInfo(to, 0);
}

// The stop request is made in a child process, so it can't reach the other tests. Exit code 0
// means both calls returned null, 1 that one did not, and 2 that the stop could not be requested.
// The search must return null even though "a" is the head of the list.
TEST(TriggerStateDeathTest, ListsGiveNothingWhenTheTaskMustStop) {
  // This style runs the test program anew for the child instead of continuing from a bare fork,
  // which matters when threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        if (!stoptest::requestStop()) std::exit(2);
        trigState* list = AllocateTriggerStateInfo();
        std::strcpy(list->uniqueId, "a");
        bool ok = FindTriggerStateInfo("a", list) == nullptr;
        // The insertion checks once 200 nodes are passed.
        for (int i = 0; i < 250; ++i) {
          // The nodes are linked by hand because InsertTriggerStateInfo is expected to give up
          // under the stop request. Each one goes right behind the head, giving "a", "k249", down
          // to "k000". "zzz" sorts after all 251, so the insertion has to go beyond its 200 nodes.
          trigState* n = AllocateTriggerStateInfo();
          std::snprintf(n->uniqueId, sizeof n->uniqueId, "k%03d", i);
          n->next = list->next;
          list->next = n;
        }
        ok = ok && InsertTriggerStateInfo("zzz", &list) == nullptr;
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

struct NameCase {
  const char* name;
  TRIGGER_KIND kind;
  // In a Compound case -1 means that the condition is absent; 0 and above count as a kind.
  std::int32_t type1, type2;  // Compound condition kinds, or the Availability type
  // When not empty, it becomes a part of its own between the kind and the object, as in
  // "File.LOGS.<FILE>".
  const char* statisticId;
  // Printed as eight upper-case hexadecimal digits with leading zeros: 0x1F4 ends the name with
  // "NT000001F4".
  std::uint32_t noteId;
  // An empty text puts the placeholder "<MA>" in front; otherwise the text is used without its
  // blanks.
  const char* monitor;
  const char* expected;
};

class StatisticNames : public ::testing::TestWithParam<NameCase> {};

const NameCase kNames[] = {
    {"Database", DATABASE_TRIGGER, 0, 0, "", 0x1F4, "", "<MA>.Database.<DATABASE>.NT000001F4"},
    {"MonitorWithBlanks", DATABASE_TRIGGER, 0, 0, "", 0x1F4, "Core Server MA",
     "CoreServerMA.Database.<DATABASE>.NT000001F4"},
    {"StatisticId", FILE_TRIGGER, 0, 0, "LOGS", 0x12345678, "", "<MA>.File.LOGS.<FILE>.NT12345678"},
    {"Application", APPLICATION_TRIGGER, 0, 0, "", 1, "", "<MA>.Application.<APPLICATION>.NT00000001"},
    {"User", USER_TRIGGER, 0, 0, "", 1, "", "<MA>.User.<APPLICATION>.NT00000001"},
    {"Statistic", STATISTIC_TRIGGER, 0, 0, "", 1, "", "<MA>.Statistic.<STATISTIC>.NT00000001"},
    {"WhiteSpace", WHITESPACE_TRIGGER, 0, 0, "", 2, "", "<MA>.WhiteSpace.<DATABASE>.NT00000002"},
    {"DocCount", DOCCOUNT_TRIGGER, 0, 0, "", 2, "", "<MA>.DocCount.<DATABASE>.NT00000002"},
    {"DocTimeout", DOCTIMEOUT_TRIGGER, 0, 0, "", 2, "", "<MA>.DocTimeout.<DATABASE>.NT00000002"},
    {"DbActivity", DBACTIVITY_TRIGGER, 0, 0, "", 2, "", "<MA>.DbActivity.<DATABASE>.NT00000002"},
    {"ACLHistory", ACLHISTORY_TRIGGER, 0, 0, "", 2, "", "<MA>.ACLHistory.<DATABASE>.NT00000002"},
    {"AvailabilityPort", AVAILABILITY_TRIGGER, 0, 0, "", 3, "", "<MA>.Availability.<PORT>.NT00000003"},
    {"AvailabilityDatabase", AVAILABILITY_TRIGGER, 1, 0, "", 3, "",
     "<MA>.Availability.<DATABASE>.NT00000003"},
    {"RepIntegrity", REPINTEGRITY_TRIGGER, 0, 0, "", 4, "", "<MA>.RepIntegrity.<DATABASE>.NT00000004"},
    {"RepReadiness", REPREADINESS_TRIGGER, 0, 0, "", 4, "", "<MA>.RepReadiness.<DATABASE>.NT00000004"},
    {"CompoundFileAndPort", COMPOUND_TRIGGER, FILE_TRIGGER, AVAILABILITY_TRIGGER, "", 5, "",
     "<MA>.Compound.<FILE>.<PORT>.NT00000005"},
    {"CompoundOneCondition", COMPOUND_TRIGGER, STATISTIC_TRIGGER, -1, "ID", 5, "Replication MA",
     "ReplicationMA.Compound.ID.<STATISTIC>.NT00000005"},
};

TEST_P(StatisticNames, AreMadeOfMonitorKindAndNote) {
  const NameCase& c = GetParam();
  trigger_info r{};
  InitTriggerInfo(&r);
  r.basic.kind = c.kind;
  r.noteId = c.noteId;
  // This flag alone makes GetStatisticName keep the name, since the call below passes false.
  r.monitor.GenerateStatistic = 1;
  std::strcpy(r.monitor.StatisticID, c.statisticId);
  TRIGGER_CONDITION first{}, second{};
  if (c.kind == AVAILABILITY_TRIGGER) r.condition.availability.Type = c.type1;
  if (c.kind == COMPOUND_TRIGGER) {
    r.condition.compound.conditionType1 = c.type1;
    r.condition.compound.conditionType2 = c.type2;
    r.condition.compound.condition1 = c.type1 >= 0 ? &first : nullptr;
    r.condition.compound.condition2 = c.type2 >= 0 ? &second : nullptr;
  }
  // The call edits the text in place, so it needs a writable copy; c.monitor points to a string
  // literal.
  char monitor[1024];
  std::strcpy(monitor, c.monitor);
  std::int32_t len = GetStatisticName(&r, false, monitor);
  EXPECT_EQ(len, static_cast<std::int32_t>(std::strlen(c.expected)));
  ASSERT_NE(r.monitor.statisticName, nullptr);
  EXPECT_STREQ(r.monitor.statisticName, c.expected);
  EXPECT_EQ(std::strchr(monitor, ' '), nullptr);  // the caller's text lost its blanks too
  FreeTriggerInfo(&r, 0, 0, 0);
}

// The name field becomes the suffix of the test name, so it must be unique within the table and
// hold no blanks or punctuation.
INSTANTIATE_TEST_SUITE_P(Kinds, StatisticNames, ::testing::ValuesIn(kNames),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(StatisticName, IsKeptOnlyWhenGeneratedOrAskedFor) {
  trigger_info r{};
  InitTriggerInfo(&r);
  r.basic.kind = DATABASE_TRIGGER;
  r.noteId = 0x1F4;
  char none[8] = "";
  // The length is returned even when no name is kept: 4 for "<MA>", 8 for "Database", 10 for
  // "<DATABASE>", 10 for "NT000001F4" and 3 dots make 35.
  EXPECT_EQ(GetStatisticName(&r, false, none), 35);
  EXPECT_EQ(r.monitor.statisticName, nullptr);

  char title[32] = "Core Server MA";
  GetStatisticName(&r, true, title);
  ASSERT_NE(r.monitor.statisticName, nullptr);
  EXPECT_STREQ(r.monitor.statisticName, "CoreServerMA.Database.<DATABASE>.NT000001F4");
  EXPECT_STREQ(title, "CoreServerMA");

  r.noteId = 0x20;
  GetStatisticName(&r, true, none);  // replaces the earlier copy
  EXPECT_STREQ(r.monitor.statisticName, "<MA>.Database.<DATABASE>.NT00000020");
  FreeTriggerInfo(&r, 0, 0, 0);
}

TEST(StatisticName, BlanksLeaveAMonitorName) {
  // Leading, trailing, single and double blanks all go, while the comma and the ampersand stay.
  char text[64] = " Mail, C & S  MA ";
  ShortenMAName(text);
  EXPECT_STREQ(text, "Mail,C&SMA");
  // The array has room for the terminator alone, so shortening an empty text must not write beyond
  // it.
  char empty[1] = "";
  ShortenMAName(empty);
  EXPECT_STREQ(empty, "");
}

}  // namespace
