// Hook identifiers of every counter reference, and the counter map read from the counter view of the
// statistic-definition database as the suite's design builds it.
#include "hvnrt/hvapiref.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "statdef_fixture.h"

namespace {

// The third constructor argument is a number, but GetSubId gives it back as decimal text, and as
// empty text for a default object. Equality needs all three parts to agree; each of the three
// unequal pairs differs in one part alone.
TEST(HookID, ValuesAndEquality) {
  CHookID none;
  EXPECT_EQ(none.GetEventId(), 0);
  EXPECT_EQ(none.GetSubId(), "");
  EXPECT_EQ(CHookID(63, 2, 7).GetSubId(), "7");
  EXPECT_EQ(CHookID(63, 2, 10).GetSubId(), "10");
  EXPECT_TRUE(CHookID(63, 2, 7) == CHookID(63, 2, 7));
  EXPECT_FALSE(CHookID(5, 2, 7) == CHookID(5, 2, 0));
  EXPECT_FALSE(CHookID(5, 2, 7) == CHookID(5, 1, 7));
  EXPECT_FALSE(CHookID(5, 2, 7) == CHookID(6, 2, 7));
  CHookID copy;
  copy = CHookID(47, 2, 7);
  EXPECT_TRUE(copy == CHookID(47, 2, 7));
}

// The 27 rows cover two blocks of references, 1 to 18 and 100 to 108. Reference 18 stands out with
// event id 0 and sub-id "10".
TEST(APIRef2HookID, EveryReferenceOfTheTable) {
  const struct {
    std::uint16_t reference;
    int eventId;
    std::uint32_t flags;
    const char* subId;
  } table[] = {
      {1, 1, 2, "7"},     {2, 2, 2, "7"},     {3, 3, 2, "1"},     {4, 4, 1, "1"},     {5, 310, 2, "7"},
      {6, 5, 2, "7"},     {7, 6, 2, "7"},     {8, 7, 2, "0"},     {9, 8, 1, "7"},     {10, 12, 1, "7"},
      {11, 12, 2, "7"},   {12, 13, 1, "7"},   {13, 13, 2, "7"},   {14, 23, 1, "1"},   {15, 23, 2, "1"},
      {16, 47, 2, "7"},   {17, 63, 2, "7"},   {18, 0, 2, "10"},   {100, 306, 2, "0"}, {101, 307, 2, "0"},
      {102, 308, 2, "0"}, {103, 309, 2, "0"}, {104, 315, 2, "0"}, {105, 311, 2, "0"}, {106, 312, 2, "0"},
      {107, 313, 1, "0"}, {108, 314, 1, "0"},
  };
  CAPIRef2HookID refs;
  for (const auto& row : table) {
    CHookID hook;
    ASSERT_EQ(refs.Lookup(row.reference, hook), 1) << row.reference;
    EXPECT_EQ(hook.GetEventId(), row.eventId) << row.reference;
    EXPECT_EQ(hook.GetFlags(), row.flags) << row.reference;
    EXPECT_EQ(hook.GetSubId(), row.subId) << row.reference;
    // The form without a hook just tells whether the reference is known.
    EXPECT_EQ(refs.Lookup(row.reference), 1);
  }
  // The values lie at the edges of both blocks, in the gap between them and at the top of the
  // 16-bit range.
  for (std::uint16_t outside : {0, 19, 50, 99, 109, 65535}) {
    // Filled with values of its own beforehand, so a failed lookup that wrote to the result would
    // show.
    CHookID kept(9, 3, 4);
    EXPECT_EQ(refs.Lookup(outside, kept), 0) << outside;
    EXPECT_TRUE(kept == CHookID(9, 3, 4));
    EXPECT_EQ(refs.Lookup(outside), 0);
  }
}

class APIStr2Ref : public statdeftest::StatDefTest {};

// Both directions are filled in view order and a later document overwrites an earlier one.
// "Database Open" comes with 6 and then 7, so the name ends at 7 although 7 was written first. For
// reference 20 the tie falls to "Mail Routed", the later note.
TEST_F(APIStr2Ref, LaterDocumentsWinInViewOrder) {
  // The view sorts by reference, ties in note-id order.
  addCounter("Database Open", 7);
  addCounter("Database Open", 6);
  addCounter("Mail Sent", 20);
  addCounter("Mail Routed", 20);
  // The stored number is cut to 16 bits: 3.9 loses its fraction and gives 3, 65541 minus 65536
  // gives 5, and -1 wraps to 65535.
  addCounter("Truncated", 3.9);
  addCounter("Wrapped", 65541);
  addCounter("Negative", -1);
  OQDatabase db = open(statdeftest::kDefsPath);
  CAPIStr2Ref map;
  map.Init(&db);

  const struct {
    const char* name;
    std::uint16_t reference;
  } names[] = {{"Database Open", 7}, {"Mail Sent", 20}, {"Mail Routed", 20},
               {"Truncated", 3},     {"Wrapped", 5},    {"Negative", 65535}};
  for (const auto& n : names) {
    std::uint16_t reference = 0;
    EXPECT_EQ(map.GetRefFromString(n.name, reference), 1) << n.name;
    EXPECT_EQ(reference, n.reference) << n.name;
  }
  const struct {
    std::uint16_t reference;
    // Reference 6 still leads to "Database Open": a name that moves on to a new number does not
    // take its old reverse entry away.
    const char* name;
  } refs[] = {{6, "Database Open"}, {7, "Database Open"}, {20, "Mail Routed"}, {5, "Wrapped"}};
  for (const auto& r : refs) {
    std::string name;
    EXPECT_EQ(map.GetStringFromRef(r.reference, name), 1) << r.reference;
    EXPECT_EQ(name, r.name) << r.reference;
  }
}

TEST_F(APIStr2Ref, ExactNamesAndUnknownsLeaveTheResult) {
  addCounter("Database Open", 17);
  OQDatabase db = open(statdeftest::kDefsPath);
  CAPIStr2Ref map;
  map.Init(&db);
  std::uint16_t reference = 42;
  // Neither case nor a trailing space is forgiven, and a miss leaves reference at 42.
  EXPECT_EQ(map.GetRefFromString("database open", reference), 0);
  EXPECT_EQ(map.GetRefFromString("Database Open ", reference), 0);
  EXPECT_EQ(reference, 42);
  std::string name = "kept";
  EXPECT_EQ(map.GetStringFromRef(18, name), 0);
  EXPECT_EQ(name, "kept");
}

// The four documents lack the reference, lack the name, hold the reference as text, and hold an
// empty number list. None of them stops the reading, since "Good" is still found.
TEST_F(APIStr2Ref, DocumentsWithoutBothItemsOrANumberArePassedOver) {
  write(statdeftest::kDefsPath, "API Counter Definition", {{"APICntDesc", texts({"No Reference"})}});
  write(statdeftest::kDefsPath, "API Counter Definition", {{"APICntRef", numbers({4})}});
  write(statdeftest::kDefsPath, "API Counter Definition",
        {{"APICntDesc", texts({"Text Reference"})}, {"APICntRef", texts({"4"})}});
  write(statdeftest::kDefsPath, "API Counter Definition",
        {{"APICntDesc", texts({"Empty Reference"})}, {"APICntRef", numbers({})}});
  addCounter("Good", 4);
  OQDatabase db = open(statdeftest::kDefsPath);
  CAPIStr2Ref map;
  map.Init(&db);
  std::vector<std::string> names;
  map.ToStringVector(names, 0);
  EXPECT_EQ(names, std::vector<std::string>{"Good"});
}

TEST_F(APIStr2Ref, ListsWithAndWithoutSubIds) {
  addCounter("Zeta Open", 17);
  addCounter("Alpha Close", 2);
  addCounter("Unhooked", 50);
  addCounter("Every Event", 18);
  OQDatabase db = open(statdeftest::kDefsPath);
  CAPIStr2Ref map;
  map.Init(&db);
  // Old content that must be gone after the call: the list is replaced, not added to.
  std::vector<std::string> names = {"left over"};
  EXPECT_EQ(map.ToStringVector(names, 0), 0);
  EXPECT_EQ(names, (std::vector<std::string>{"Alpha Close", "Every Event", "Unhooked", "Zeta Open"}));
  // With 1, each name is followed by the character 0x1E and the sub-id of its hook. Reference 50
  // has no hook, so "Unhooked" drops out.
  EXPECT_EQ(map.ToStringVector(names, 1), 0);
  // The literals are split after \x1e because a hex escape takes in every hex digit that follows;
  // "\x1e7" would be read as one character.
  EXPECT_EQ(names, (std::vector<std::string>{"Alpha Close\x1e"
                                             "7",
                                             "Every Event\x1e"
                                             "10",
                                             "Zeta Open\x1e"
                                             "7"}));
}

TEST_F(APIStr2Ref, InitAddsToWhatTheMapHolds) {
  addCounter("First", 1);
  OQDatabase db = open(statdeftest::kDefsPath);
  CAPIStr2Ref map;
  map.Init(&db);
  // A second database with an empty counter view.
  ASSERT_EQ(statdeftest::qa::CreateDatabase(data_ + "/halvern/other.qsf", "Other",
                                            statdeftest::sourceFile("setup/designs/hvpmstat.json")),
            0u);
  OQDatabase other = open("halvern/other.qsf");
  map.Init(&other);
  // Listing the copy checks the copy constructor along with the entry kept from the first Init.
  CAPIStr2Ref copy(map);
  std::vector<std::string> names;
  copy.ToStringVector(names, 0);
  EXPECT_EQ(names, std::vector<std::string>{"First"});

  CAPIStr2Ref empty;
  // names still holds "First" here, so an empty map has to clear the list.
  empty.ToStringVector(names, 1);
  EXPECT_TRUE(names.empty());
}

TEST_F(APIStr2Ref, PlatformFailuresAreThrownAsTheirStatus) {
  // A database without the counter view.
  ASSERT_EQ(statdeftest::qa::CreateDatabase(data_ + "/halvern/bare.qsf", "Bare", ""), 0u);
  OQDatabase bare = open("halvern/bare.qsf");
  CAPIStr2Ref map;
  try {
    map.Init(&bare);
    ADD_FAILURE() << "no status thrown";
  } catch (OQSTATUS status) {
    EXPECT_EQ(status, 521u);
  }
  EXPECT_THROW(map.Init(nullptr), OQSTATUS);
}

}  // namespace
