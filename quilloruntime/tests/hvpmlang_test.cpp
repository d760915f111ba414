// The store's message table: texts by number exactly as stored, gaps, the fallback and filling on first use.
#include "hvnrt/hvpmlang.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The expected texts are compared character by character, including their spelling, double spaces
// and run-together words, so tidying a stored text fails here.
TEST(HvpmLang, TextsAsTheyStand) {
  const struct {
    int number;
    const char* text;
  } cases[] = {
      {0, "Success"},
      {7, "Quillo returned error %ld: %s"},
      {39, "Failed adding statistic %s to symbol table.  Symbol table is full."},
      {77,
       "Failed updating the statistic while writing the statistic fields to the databaseOrmala Quillo raised "
       "an "
       "exception while writing statistic fields to the database."},
      {96,
       "Failed creating the statistic while writing the statistic fields to the databaseOrmala Quillo raised "
       "an "
       "exception while writing statistic fields to the database."},
      {104, "Failed in initialization - could not find statistic for note ID %d."},
      {120,
       "Duplicate statistic names were found in the statistics definition database.  These statistics will "
       "not be processed."},
      {121, "Duplicate"},
      {129,
       "An error occured while reading in the list of statistics in order to return the statistic "
       "definitions."},
      {130, "The database write interval must be a positive multiple of the in memory update interval."},
      {134, "Failed propagating statistic name change to the Analyzer database."},
      {139,
       "Failed in initialization database write interval is not a multiple of In memory write interval from "
       "the database."},
      {140, "Entry not found in language table"},
  };
  CHvpmLang lang;
  for (const auto& c : cases) {
    // Both accessors are asked for each number, since they must give the same text as a string and
    // as a C string.
    EXPECT_EQ(lang.GetStringPtr(c.number), c.text) << c.number;
    EXPECT_STREQ(lang.GetCharPtr(c.number), c.text) << c.number;
  }
  // Two numbers share one text; the comparison with each other keeps them from drifting apart.
  EXPECT_EQ(lang.GetStringPtr(64), lang.GetStringPtr(95));
  EXPECT_EQ(
      lang.GetStringPtr(64),
      "Failed updating statistic %s.  This statistic has an invalid number of substatistics for it's type.");
}

TEST(HvpmLang, UnnamedNumbersAreEmptyAndEveryOtherHasText) {
  CHvpmLang lang;
  int empty = 0;
  // The count stops before 140, whose entry is the fallback text itself. Four empty entries
  // counted here and the four numbers checked below together show that no other number is without
  // text.
  for (int n = 0; n < 140; ++n)
    if (lang.GetStringPtr(n).empty()) ++empty;
  // 30 and 131 to 133 are the only gaps.
  EXPECT_EQ(empty, 4);
  for (int n : {30, 131, 132, 133}) EXPECT_EQ(lang.GetStringPtr(n), "") << n;
}

TEST(HvpmLang, OutOfRangeGivesTheFallback) {
  CHvpmLang lang;
  // 141 is the first number past the table. The last value is the smallest int, written as a
  // difference because 2147483648 does not fit an int.
  for (int n : {-1, 141, 100000, -2147483647 - 1})
    EXPECT_EQ(lang.GetStringPtr(n), "Entry not found in language table") << n;
}

TEST(HvpmLang, FilledOnceOnFirstUse) {
  CHvpmLang explicitFirst;
  // The result is 1 when the call fills the table and 0 when it was filled already.
  EXPECT_EQ(explicitFirst.InitStrings(), 1);
  EXPECT_EQ(explicitFirst.InitStrings(), 0);

  CHvpmLang lazy;
  const std::string& text = lazy.GetStringPtr(1);
  EXPECT_EQ(text, "Failure");
  // The read above filled the table, so an explicit call finds nothing left to do.
  EXPECT_EQ(lazy.InitStrings(), 0);
  // A later fill would have replaced the entry the reference points at.
  EXPECT_EQ(&lazy.GetStringPtr(1), &text);
}

TEST(HvpmLang, FormattedMessages) {
  CHvpmLang lang;
  // Text 7 holds %ld, so the number is passed as a long; text 104 holds %d and takes a plain int.
  // Argument types must follow the stored text.
  EXPECT_EQ(hvpmFormatMsg(lang, 7, 518L, "Database was opened read-only"),
            "Quillo returned error 518: Database was opened read-only");
  EXPECT_EQ(hvpmFormatMsg(lang, 104, 4242),
            "Failed in initialization - could not find statistic for note ID 4242.");
  // A gap in the table formats to an empty text, not to the fallback.
  EXPECT_EQ(hvpmFormatMsg(lang, 30), "");
}

}  // namespace
