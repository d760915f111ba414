// The parts callers send ahead of their saves: each caller within its own share and all within the bound,
// so that one caller, however many parts it sends, leaves the others room.
#include <gtest/gtest.h>

#include "serve/staging.h"

namespace {

using quillo::serve::StagedBytes;

TEST(StagedBytes, EachCallerKeepsWithinItsShareAndAllWithinTheBound) {
  StagedBytes staged(10, 25);  // a share of 10 each, 25 for all
  struct Step {
    const char* caller;
    int64_t bytes;  // taken when positive, given back when negative
    bool taken;
  };
  const Step steps[] = {
      {"A", 10, true},  {"A", 1, false},  // one caller fills its share, never more
      {"B", 10, true},                    // the next has its own
      {"C", 6, false},  {"C", 5, true},   // the bound for all: 25
      {"C", 1, false},  {"D", 1, false},  // full: neither another part nor another caller
      {"A", -4, true},  {"D", 4, true},   // what one gives back the others may take
      {"D", 1, false},  {"A", 1, false},  // given back, A's room is the bound's, not its share's
      {"B", -10, true}, {"A", 4, true},  {"A", 1, false},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(std::string(s.caller) + " " + std::to_string(s.bytes));
    if (s.bytes < 0) {
      staged.give(s.caller, static_cast<uint64_t>(-s.bytes));
    } else {
      EXPECT_EQ(staged.take(s.caller, static_cast<uint64_t>(s.bytes)), s.taken);
    }
  }
  EXPECT_EQ(staged.of("A"), 10u);
  EXPECT_EQ(staged.of("B"), 0u);
  EXPECT_EQ(staged.used(), 10u + 5u + 4u);
  // more given back than kept counts as all of it, and the count never wraps below zero
  staged.give("C", 99);
  EXPECT_EQ(staged.of("C"), 0u);
  EXPECT_EQ(staged.used(), 14u);
  EXPECT_TRUE(staged.take("C", 10));
}

}  // namespace
