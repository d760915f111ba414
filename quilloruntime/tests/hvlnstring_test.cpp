/*
 * Checks how hvOQString hands out its text in the native character set. GetBuf returns a buffer
 * that belongs to the object: one inside it for short texts, a heap block once twice the length
 * with terminator exceeds 4,096 bytes. Copies and assigned strings get buffers of their own.
 */
#include "hvnrt/hvlnstring.h"

#include <gtest/gtest.h>

#include <string>

#include "testing/nativeroot.h"

namespace {
class NativeStrings : public nrttest::QuilloTest {};

// Tells the internal buffer from a heap one by whether the address falls within the object's own
// bytes.
bool inside(const void* object, std::size_t size, const char* p) {
  auto* b = static_cast<const char*>(object);
  return p >= b && p < b + size;
}

TEST_F(NativeStrings, TextComesOutInTheNativeSet) {
  hvOQString s(nrttest::kPlatformName);
  EXPECT_STREQ(s.GetBuf(), nrttest::kNativeName);
  EXPECT_STREQ(s.GetTextPtr(), nrttest::kNativeName);
  hvOQString empty;
  EXPECT_STREQ(empty.GetBuf(), "");
  hvOQString number(42u);
  EXPECT_STREQ(number.GetBuf(), "42");
  hvOQString cut("abcdef", 3);
  EXPECT_STREQ(cut.GetBuf(), "abc");
}

TEST_F(NativeStrings, LongTextsMoveToTheHeapAtTheEdge) {
  // 2,047 bytes need 2 x 2,048 = 4,096: the internal buffer; 2,048 bytes need 4,098: a heap buffer.
  hvOQString a(OQString(std::string(2047, 'a')));
  const char* p = a.GetBuf();
  EXPECT_TRUE(inside(&a, sizeof a, p));
  EXPECT_EQ(std::string(p), std::string(2047, 'a'));
  hvOQString b(OQString(std::string(2048, 'b')));
  const char* q = b.GetBuf();
  EXPECT_FALSE(inside(&b, sizeof b, q));
  EXPECT_EQ(std::string(q), std::string(2048, 'b'));
  // A heap buffer large enough is reused.
  EXPECT_EQ(b.GetBuf(), q);
}

TEST_F(NativeStrings, CopiesKeepTheirOwnBuffers) {
  // 2 x 3,001 = 6,002 bytes, so this text needs the heap and a shared pointer would show.
  hvOQString a(OQString(std::string(3000, 'x')));
  const char* pa = a.GetBuf();
  hvOQString b(a);
  const char* pb = b.GetBuf();
  EXPECT_NE(pa, pb);
  EXPECT_EQ(std::string(pb), std::string(3000, 'x'));
  hvOQString c("short");
  c = a;
  EXPECT_EQ(std::string(c.GetBuf()), std::string(3000, 'x'));
  EXPECT_EQ(std::string(a.GetBuf()), std::string(3000, 'x'));
}
}  // namespace
