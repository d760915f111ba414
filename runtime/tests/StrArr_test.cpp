/*
 * Checks three containers that build on the same idea of bounded storage: a resizable array of
 * elements, a buffer that packs NUL-terminated strings, and an array of strings reached by index.
 * Insertions report how much was taken or where it went, and 0 means refusal. That works for the
 * strings because position 0 is always held by an empty string that cannot be removed. Copies are
 * tested after the original is destroyed, so storage shared by mistake would be noticed.
 */
#include "hvrt/StrArr.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {
std::vector<unsigned> elems(const RszArr<unsigned>& a) {
  return {a.Data(), a.Data() + a.Length()};
}
}  // namespace

// A growth factor of 0 fixes the capacity: of three elements two are taken, and even an explicit
// Realloc is refused.
TEST(RszArr, FixedArrayTakesOnlyWhatFits) {
  RszArr<unsigned> a(2, 0);
  const unsigned src[] = {1, 2, 3};
  EXPECT_EQ(a.Append(src, 3), 2u);
  EXPECT_EQ(a.IsFull(), 1);
  EXPECT_EQ(a.Append(9u), 0u);
  EXPECT_EQ(a.Grow(0), 0);
  EXPECT_EQ(a.Realloc(10, true), 0);
  EXPECT_EQ(elems(a), (std::vector<unsigned>{1, 2}));
}

// The step is capacity * factor / 8. For 8 and 4 that is 4, giving 12; for 1 and 4 it is 0 and is
// raised to 1, giving 2. For 4 and 4 the step of 2 would only reach 6, so the capacity goes
// straight to the 10 needed.
TEST(RszArr, GrowthStepIsAnEighthPerFactor) {
  struct Case {
    unsigned capacity, factor, appended, expectCapacity;
  } cases[] = {
      {8, 4, 9, 12},   // grows by half
      {8, 8, 9, 16},   // doubles
      {1, 4, 2, 2},    // the step is at least 1
      {4, 4, 10, 10},  // a large insert grows by what it lacks
  };
  for (const auto& c : cases) {
    RszArr<unsigned> a(c.capacity, c.factor);
    std::vector<unsigned> src(c.appended);
    for (unsigned i = 0; i < c.appended; ++i) src[i] = i;
    EXPECT_EQ(a.Append(src.data(), c.appended), c.appended);
    EXPECT_EQ(a.Capacity(), c.expectCapacity) << c.capacity << "/" << c.factor;
    EXPECT_EQ(elems(a), src);
    EXPECT_EQ(a.IsFull(), 0);  // growable arrays are never full
  }
}

TEST(RszArr, InsertDeleteShrink) {
  RszArr<unsigned> a(4, 4);
  const unsigned base[] = {1, 2, 3, 4, 5};
  a.Append(base, 5);
  const unsigned mid[] = {8, 9};
  EXPECT_EQ(a.InsertNAt(1, mid, 2), 2u);
  EXPECT_EQ(elems(a), (std::vector<unsigned>{1, 8, 9, 2, 3, 4, 5}));
  EXPECT_EQ(a.InsertNAt(100, mid, 1), 1u);  // past the end appends
  EXPECT_EQ(elems(a), (std::vector<unsigned>{1, 8, 9, 2, 3, 4, 5, 8}));
  // Eight elements are present, so only those at 6 and 7 can go, whatever count is asked for.
  EXPECT_EQ(a.DeleteAt(6, 50), 2u);  // up to the end
  EXPECT_EQ(a.DeleteAt(6, 1), 0u);
  EXPECT_EQ(a.DeleteAt(0, 0), 0u);
  EXPECT_EQ(a.DeleteAt(1, 2), 2u);
  EXPECT_EQ(elems(a), (std::vector<unsigned>{1, 2, 3, 4}));
  // The argument is the number of elements to drop, except that 0 drops them all, as the later
  // call shows.
  EXPECT_EQ(a.Shrink(1), 1u);
  EXPECT_EQ(elems(a), (std::vector<unsigned>{1, 2, 3}));
  unsigned out = 77;
  EXPECT_EQ(a.Elem(3, out), 0);
  // A failed read leaves the output variable as it was.
  EXPECT_EQ(out, 77u);
  EXPECT_EQ(a.Elem(2, out), 1);
  EXPECT_EQ(out, 3u);
  EXPECT_EQ(a.Shrink(0), 3u);
  EXPECT_EQ(a.IsEmpty(), 1);
  EXPECT_EQ(a.RmvLast(), 0);
}

TEST(RszArr, CopyNAndCopiesAreIndependent) {
  RszArr<unsigned> a(2, 4);
  const unsigned src[] = {5, 6, 7, 8, 9};
  a.CopyN(src, 5);
  EXPECT_EQ(elems(a), (std::vector<unsigned>{5, 6, 7, 8, 9}));
  // CopyN replaces the contents instead of adding to them; the shorter source also shortens the
  // array.
  a.CopyN(src + 3, 2);
  EXPECT_EQ(elems(a), (std::vector<unsigned>{8, 9}));

  RszArr<unsigned> fixed(3, 0);
  fixed.CopyN(src, 5);  // keeps its storage and takes what fits
  EXPECT_EQ(elems(fixed), (std::vector<unsigned>{5, 6, 7}));

  auto original = std::make_unique<RszArr<unsigned>>(4, 4);
  original->Append(src, 4);
  RszArr<unsigned> copy(*original);
  RszArr<unsigned> assigned(1, 4);
  assigned = *original;
  original.reset();
  EXPECT_EQ(elems(copy), (std::vector<unsigned>{5, 6, 7, 8}));
  EXPECT_EQ(elems(assigned), (std::vector<unsigned>{5, 6, 7, 8}));
  const RszArr<unsigned>& self = copy;
  copy = self;  // self-assignment keeps the contents
  EXPECT_EQ(copy.Length(), 4u);
}

// Add returns the byte offset of the string. In 8 bytes the first empty string takes offset 0,
// "ab" takes 1 to 3, the second empty one 4 and "xy" 5 to 7.
TEST(StrBuff, PackingOffsetsAndRemoval) {
  StrBuff b(8);
  EXPECT_EQ(b.NumStr(), 1u);
  ASSERT_NE(b[0], nullptr);
  EXPECT_STREQ(b[0], "");
  EXPECT_EQ(b.Add("ab"), 1u);
  EXPECT_EQ(b.Add(""), 4u);  // the empty text gets an offset of its own
  EXPECT_EQ(b.NumStr(), 3u);
  EXPECT_EQ(b.IsFull(2), 0);  // 5 used + "xy" + NUL = 8
  EXPECT_EQ(b.IsFull(3), 1);
  // Needs 4 bytes with its NUL while 3 are left; the refusal changes nothing, as the next Add
  // still gets offset 5.
  EXPECT_EQ(b.Add("xyz"), 0u);
  EXPECT_EQ(b.Add("xy"), 5u);
  EXPECT_EQ(b[8], nullptr);
  b.RmvLast();
  b.RmvLast();
  EXPECT_EQ(b.NumStr(), 2u);
  // Offset 4 lies beyond the used part again once "xy" and the second empty string are gone.
  EXPECT_EQ(b[4], nullptr);
  EXPECT_STREQ(b[1], "ab");
  b.RmvLast();
  b.RmvLast();  // the empty string at offset 0 stays
  EXPECT_EQ(b.NumStr(), 1u);
  EXPECT_EQ(b.Add("q"), 1u);
}

TEST(StrArr, NewArrayHoldsOnlyTheEmptyString) {
  StrArr a(16, 2);
  EXPECT_EQ(a.Length(), 1u);
  EXPECT_STREQ(a[0], "");
  a.RmvLast();
  EXPECT_EQ(a.Length(), 1u);
  EXPECT_EQ(a[1], nullptr);
}

TEST(StrArr, FillingTheBufferExactly) {
  StrArr a(8, 1);                   // 7 bytes free after the empty string
  EXPECT_EQ(a.Add("abcdefg"), 0u);  // needs 8
  EXPECT_EQ(a.Length(), 1u);
  EXPECT_EQ(a.Add("abcdef"), 1u);  // needs exactly 7
  EXPECT_EQ(a.IsFull(), 1);
  // Even an empty string needs one byte for its NUL.
  EXPECT_EQ(a.Add(""), 0u);
  EXPECT_STREQ(a[1], "abcdef");
}

// Room for one index at the start forces the index array to grow repeatedly, while the text needs
// 1 + 10 * 3 + 10 * 4 = 71 of the 256 bytes.
TEST(StrArr, IndicesGrowAndCopiesSurviveTheOriginal) {
  auto original = std::make_unique<StrArr>(256, 1);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(original->Add(("n" + std::to_string(i)).c_str()), unsigned(i + 1));
  StrArr copy(*original);
  // Starts with a 4-byte buffer, so the assignment must take over the larger storage as well as
  // the contents.
  StrArr assigned(4, 1);
  assigned = *original;
  original->RmvLast();
  original.reset();
  for (StrArr* a : {&copy, &assigned}) {
    EXPECT_EQ(a->Length(), 21u);
    EXPECT_STREQ((*a)[20], "n19");
    EXPECT_STREQ((*a)[1], "n0");
  }
  copy.Clear();
  EXPECT_EQ(copy.Length(), 1u);
  EXPECT_EQ(copy.Add("again"), 1u);
}
