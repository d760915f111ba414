/*
 * Tests a hash table that gives each distinct string a small index, and the word type that shares
 * its hash function. A new string gets the next index, a known one gives -1 and a refused one 0; a
 * search answers 0 for not found. Index 0 can carry that meaning because the empty string occupies
 * it from the start, which is also why the entry count begins at 1.
 */
#include "hvrt/hvSymTab.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

// Each step shifts the hash left by 4 bits and adds a byte: for "abc" 97, then 97 * 16 + 98 =
// 1650, then 1650 * 16 + 99 = 26499.
TEST(hvSymTab, ElfHash) {
  struct Case {
    const char* text;
    unsigned hash;
  } cases[] = {
      {"", 0},
      {"a", 97},
      {"abc", 26499},
      {"abcdefghij", 0xabaa66a},                     // long enough that the top nibble folds back in
      {"\xff\xff\xff\xff\xff\xff\xff\xff", 0x10ef},  // bytes taken as unsigned
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hvSymTab::Hash(c.text), c.hash) << c.text;
    EXPECT_EQ(hvGraphWord::Hash(c.text), c.hash);
  }
  // 211 * 125 is 26375, which leaves bucket 124.
  EXPECT_EQ(hvSymTab::Hash("abc") % 211, 124u);
}

TEST(hvSymTab, InsertSearchAndCounters) {
  hvSymTab t(211, 8192, 16);
  ASSERT_EQ(t.amOK(), 1);
  EXPECT_EQ(t.NumEntries(), 1u);
  EXPECT_EQ(t.Insert("abc"), 1);
  // The first insert met an empty bucket; only the repeated one below has a chain to compare with.
  EXPECT_EQ(t.NumCollisions(), 0);
  EXPECT_EQ(t.Insert("abc"), -1);
  EXPECT_EQ(t.NumCollisions(), 1);
  EXPECT_EQ(t.NumComparisons(), 1);
  EXPECT_EQ(t.Insert("ABC"), 2);  // case matters
  EXPECT_EQ(t.Search("abc"), 1u);
  EXPECT_EQ(t["ABC"], 2u);
  EXPECT_STREQ(t[1u], "abc");
  EXPECT_STREQ(t[0u], "");
  EXPECT_EQ(t.Search("never"), 0u);
  EXPECT_EQ(t.NumEntries(), 3u);
  t.Clear();
  EXPECT_EQ(t.NumEntries(), 1u);
  EXPECT_EQ(t.Search("abc"), 0u);
  EXPECT_EQ(t.Insert("abc"), 1);
}

TEST(hvSymTab, OneBucketChainsEverything) {
  hvSymTab t(1, 1024, 2);
  for (int i = 1; i <= 50; ++i) EXPECT_EQ(t.Insert(("s" + std::to_string(i)).c_str()), i);
  for (int i = 1; i <= 50; ++i) EXPECT_EQ(t.Search(("s" + std::to_string(i)).c_str()), unsigned(i));
  EXPECT_EQ(t.NumCollisions(), 49);  // every insert after the first compared with the chain
  // Insert number n compares with the n - 1 strings before it, and 0 + 1 + ... + 49 = 1225. The
  // searches above ran before this check, so they add nothing to either counter.
  EXPECT_EQ(t.NumComparisons(), 49 * 50 / 2);
}

// The empty string takes 1 byte and "abcdef" with its NUL the other 7, so not even one letter fits
// any more.
TEST(hvSymTab, FullNameSpaceGivesZeroAndChangesNothing) {
  hvSymTab t(7, 8, 1);
  EXPECT_EQ(t.Insert("abcdef"), 1);  // 1 + 7 bytes
  EXPECT_EQ(t.Insert("x"), 0);
  EXPECT_EQ(t.NumEntries(), 2u);
  EXPECT_EQ(t.Search("x"), 0u);
}

TEST(hvSymTab, TableWithoutBucketsRefusesEverything) {
  hvSymTab t(0, 64, 1);
  EXPECT_EQ(t.amOK(), 0);
  EXPECT_EQ(t.NumBuckets(), 0u);
  EXPECT_EQ(t.Insert("a"), 0);
  EXPECT_EQ(t.Search("a"), 0u);
}

TEST(hvSymTab, CopiesAreIndependent) {
  auto original = std::make_unique<hvSymTab>(13, 512, 4);
  original->Insert("one");
  original->Insert("two");
  hvSymTab copy(*original);
  hvSymTab assigned(3, 16, 1);
  assigned.Insert("old");
  // Replaces the bucket count and the contents: "old" is gone and the 3 buckets become 13.
  assigned = *original;
  original->Insert("three");
  original.reset();
  for (hvSymTab* t : {&copy, &assigned}) {
    EXPECT_EQ(t->Search("two"), 2u);
    EXPECT_EQ(t->Search("three"), 0u);
    EXPECT_EQ(t->Search("old"), 0u);
    EXPECT_EQ(t->NumBuckets(), 13u);
    EXPECT_EQ(t->Insert("three"), 3);
  }
}

TEST(hvGraphWord, KeyIsBoundedAndMatchesExactly) {
  std::string longText(600, 'w');
  hvGraphWord w(longText.c_str());
  EXPECT_EQ(std::string(w.Key()), longText.substr(0, 511));
  // The key was cut to 511 characters, and the comparison runs over the whole text given, so the
  // original no longer matches its own word.
  EXPECT_EQ(w.Match(longText.c_str()), 0);
  EXPECT_EQ(w.Match(longText.substr(0, 511).c_str()), 1);
  EXPECT_EQ(w.Size(), 512);

  hvGraphWord a("Name");
  EXPECT_EQ(a.Match("name"), 0);
  hvGraphWord b;
  EXPECT_STREQ(b.Key(), "");
  b = a;
  b.ModifiableKey()[0] = 'G';
  EXPECT_STREQ(a.Key(), "Name");
  EXPECT_STREQ(static_cast<const char*>(b), "Game");
}
