// Note-id maps: marks of a search pass, escalation counts in capped and uncapped mode, and the removal of
// documents that a pass did not find again.
#include "hvnrt/hvidlist.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Owns one map for the length of a test, so the map is freed even when a failing ASSERT leaves the
// test body early. The pointer must start as null: InitializeIDList creates a map for a null
// pointer but keeps the one it is given otherwise.
struct Map {
  IdMap* map = nullptr;
  Map() { InitializeIDList(&map); }
  ~Map() { FreeIDList(map); }
};

TEST(NoteIdMap, StartsEmpty) {
  Map m;
  ASSERT_NE(m.map, nullptr);
  EXPECT_TRUE(m.map->empty());
  EXPECT_FALSE(DeleteUnmarkedIDsFromIDList(m.map));
  EXPECT_FALSE(DeleteUnmarkedIDsFromIDList(nullptr));
  FreeIDList(nullptr);
}

TEST(NoteIdMap, APassKeepsTheDocumentsItFoundAgain) {
  Map m;
  AddIDToIDList(m.map, 10);
  AddIDToIDList(m.map, 20);
  // AddIDToIDList marks the new entry, so this first clean-up removes nothing. The result says
  // whether any entries remain.
  EXPECT_TRUE(DeleteUnmarkedIDsFromIDList(m.map));

  // Second pass: only 20 is found again.
  IdMap* before = m.map;
  // On an existing map this starts a new pass: the entries stay, and their marks go back to 0.
  InitializeIDList(&m.map);
  EXPECT_EQ(m.map, before);
  EXPECT_EQ(m.map->at(10)->mark, 0);
  std::int32_t level = 0;
  // With fired 0 the count stays at 1, but the match still sets the mark, and that mark is what
  // saves 20 from the removal below.
  EXPECT_EQ(MatchInIDList(20, m.map, &level, 0, 3, 0), 1);
  EXPECT_EQ(level, 1);
  EXPECT_TRUE(DeleteUnmarkedIDsFromIDList(m.map));
  EXPECT_EQ(m.map->count(10), 0u);
  EXPECT_EQ(m.map->count(20), 1u);

  // Third pass finds nothing.
  InitializeIDList(&m.map);
  EXPECT_FALSE(DeleteUnmarkedIDsFromIDList(m.map));
  EXPECT_TRUE(m.map->empty());
}

TEST(NoteIdMap, AnAbsentIdReportsLevelOneAndIsNotAdded) {
  Map m;
  // Starts at 7 so that the 1 expected below can only have been written by the call.
  std::int32_t level = 7;
  EXPECT_EQ(MatchInIDList(5, m.map, &level, 1, 3, 0), 0);
  EXPECT_EQ(level, 1);
  EXPECT_TRUE(m.map->empty());
}

TEST(NoteIdMap, AddingAPresentIdChangesNothing) {
  Map m;
  AddIDToIDList(m.map, 5);
  // A fresh entry has mark 1 and count 1. Setting 0 and 2 makes a second add that resets either
  // field visible.
  m.map->at(5)->mark = 0;
  m.map->at(5)->count = 2;
  AddIDToIDList(m.map, 5);
  EXPECT_EQ(m.map->at(5)->mark, 0);
  EXPECT_EQ(m.map->at(5)->count, 2);
  EXPECT_EQ(m.map->size(), 1u);
}

// One mode of counting, with the argument values for MatchInIDList. The length of counts also sets
// how many passes are run.
struct Escalation {
  const char* name;
  std::int32_t maxFires, capped, fired;
  std::vector<std::int32_t> counts;  // count and reported level after each pass
};

class Escalations : public ::testing::TestWithParam<Escalation> {};

TEST_P(Escalations, CountPerPass) {
  const Escalation& e = GetParam();
  Map m;
  AddIDToIDList(m.map, 1);
  EXPECT_EQ(m.map->at(1)->count, 1);
  for (std::size_t pass = 0; pass < e.counts.size(); ++pass) {
    // Clears the mark left by the previous pass, so the check for mark 1 below proves that this
    // match set it.
    InitializeIDList(&m.map);
    std::int32_t level = 0;
    ASSERT_EQ(MatchInIDList(1, m.map, &level, e.fired, e.maxFires, e.capped), 1);
    EXPECT_EQ(m.map->at(1)->count, e.counts[pass]) << "pass " << pass;
    // The level follows the count up to 3 and stays there; an exhausted count of -1 is reported as
    // -1.
    EXPECT_EQ(level, e.counts[pass] > 3 ? 3 : e.counts[pass]) << "pass " << pass;
    EXPECT_EQ(m.map->at(1)->mark, 1);
  }
}

// Each count starts at 1 from the add. Uncapped with a maximum of 2, it goes to 2 and then to -1,
// where it stays; with 5 it reaches 5 first. Capped, or with a maximum of -1, it stops at 3
// instead, even where the maximum is 2. A pass that does not fire leaves it at 1.
INSTANTIATE_TEST_SUITE_P(Modes, Escalations,
                         ::testing::Values(Escalation{"UpToMaxFires", 2, 0, 1, {2, -1, -1}},
                                           Escalation{"Capped", 2, 1, 1, {2, 3, 3, 3}},
                                           Escalation{"NoMaximum", -1, 0, 1, {2, 3, 3, 3}},
                                           Escalation{"LargeMaximum", 5, 0, 1, {2, 3, 4, 5, -1}},
                                           Escalation{"NotFired", 2, 0, 0, {1, 1}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(NoteIdMap, ACountAboveThreeIsReportedAsThree) {
  Map m;
  AddIDToIDList(m.map, 1);
  // Set directly to skip the earlier passes. Firing raises it to 5, still under the maximum of 6,
  // so the count is kept while the level stops at 3.
  m.map->at(1)->count = 4;
  std::int32_t level = 0;
  EXPECT_EQ(MatchInIDList(1, m.map, &level, 1, 6, 0), 1);
  EXPECT_EQ(m.map->at(1)->count, 5);
  EXPECT_EQ(level, 3);
}

}  // namespace
