/*
 * Exercises a named shared memory block through the class that opens it, within one process and
 * across two. Initialisation comes first and yields a result code, a created flag and the mapped
 * address; reads, writes and pointer requests are then checked against the size of the block. The
 * same name and number lead to the same block, so a second object can find data the first one
 * stored. Access is refused before a successful initialisation and after clean-up.
 */
#include "hvrt/SharedMemory.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstring>

#include "testing/fixture.h"

namespace {
class SharedMemoryTest : public hvtest::RootTest {};
}  // namespace

// A request is accepted when the offset is not negative, the length is positive and both together
// stay within 16: 15 + 1 fits, 16 + 1 does not. The INT_MAX rows would overflow if offset and
// length were added as ints.
TEST_F(SharedMemoryTest, BoundsCheckTable) {
  CSharedMemory m;
  int created = -1;
  void* view = nullptr;
  ASSERT_EQ(m.InitSharedMemory(16, "API Collection", 0, &created, &view), 0);
  EXPECT_EQ(created, 1);
  ASSERT_NE(view, nullptr);
  struct Case {
    int offset, length, ok;
  } cases[] = {
      {0, 16, 1}, {15, 1, 1}, {16, 1, 0},      {0, 17, 0},      {-1, 1, 0},
      {0, 0, 0},  {3, -4, 0}, {INT_MAX, 2, 0}, {8, INT_MAX, 0}, {17, 0, 0},
  };
  char buf[32] = {};
  for (const auto& c : cases) {  // refused requests never touch buf, accepted ones are at most 16 bytes
    EXPECT_EQ(m.SetData(c.offset, buf, c.length), c.ok) << c.offset << "+" << c.length;
    EXPECT_EQ(m.GetData(c.offset, buf, c.length), c.ok) << c.offset << "+" << c.length;
    void* p = nullptr;
    EXPECT_EQ(m.GetDataPtr(c.offset, &p, c.length), c.ok);
    if (c.ok) {
      EXPECT_EQ(p, static_cast<char*>(view) + c.offset);
    }
  }
  EXPECT_EQ(m.SetData(15, "x", 1), 1);
  char out = 0;
  EXPECT_EQ(m.GetData(15, &out, 1), 1);
  EXPECT_EQ(out, 'x');
  EXPECT_EQ(m.CleanSharedMemory(), 0);
  EXPECT_EQ(m.GetData(0, &out, 1), 0);
  // A second clean-up is harmless and reports success again.
  EXPECT_EQ(m.CleanSharedMemory(), 0);
}

TEST_F(SharedMemoryTest, FailedInitRefusesAccess) {
  CSharedMemory m;
  void* view = nullptr;
  int created = 0;
  EXPECT_EQ(m.InitSharedMemory(0, "x", 1, &created, &view), 1);
  EXPECT_EQ(m.InitSharedMemory(8, nullptr, 1, &created, &view), 1);
  void* p = nullptr;
  EXPECT_EQ(m.GetDataPtr(0, &p, 1), 0);
  // A block that exists smaller than asked cannot be opened.
  CSharedMemory small;
  // small must stay alive here, so that its 8-byte block still exists when 64 bytes are asked for
  // under the same name.
  ASSERT_EQ(small.InitSharedMemory(8, "blk", 3, &created, &view), 0);
  CSharedMemory bigger;
  EXPECT_EQ(bigger.InitSharedMemory(64, "blk", 3, &created, &view), 4);
  EXPECT_EQ(bigger.SetData(0, "a", 1), 0);
}

TEST_F(SharedMemoryTest, SecondProcessSeesCreatorsData) {
  CSharedMemory m;
  int created = 0;
  void* view = nullptr;
  ASSERT_EQ(m.InitSharedMemory(100, "API Collection", 2, &created, &view), 0);
  ASSERT_EQ(created, 1);
  ASSERT_EQ(m.SetData(10, "hello", 6), 1);
  int up[2];
  ASSERT_EQ(pipe(up), 0);
  pid_t pid = fork();
  if (pid == 0) {
    CSharedMemory other;
    int c = -1;
    void* v = nullptr;
    char msg[8] = {};
    // The child's gtest failures would not reach the parent, so it sends its results as digits.
    // Two digits and "hello" with its NUL fill the 8 bytes exactly.
    msg[0] = static_cast<char>('0' + other.InitSharedMemory(100, "API Collection", 2, &c, &v));
    msg[1] = static_cast<char>('0' + c);
    other.GetData(10, msg + 2, 6);
    if (write(up[1], msg, sizeof msg) != sizeof msg) _exit(2);
    // _exit leaves without running the test framework's and the parent's clean-up in the child.
    _exit(0);
  }
  // With its own write end closed, the parent's read ends if the child dies without writing,
  // instead of waiting forever.
  close(up[1]);
  char msg[8] = {};
  ASSERT_EQ(read(up[0], msg, sizeof msg), static_cast<ssize_t>(sizeof msg));
  close(up[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_EQ(msg[0], '0');
  EXPECT_EQ(msg[1], '0');  // existed
  EXPECT_STREQ(msg + 2, "hello");
}

TEST_F(SharedMemoryTest, CopiesReferToOneMapping) {
  CSharedMemory a;
  int created = 0;
  void* view = nullptr;
  ASSERT_EQ(a.InitSharedMemory(4, "copy", 0, &created, &view), 0);
  CSharedMemory b;
  b = a;
  ASSERT_EQ(b.SetData(0, "z", 1), 1);
  char c = 0;
  EXPECT_EQ(a.GetData(0, &c, 1), 1);
  EXPECT_EQ(c, 'z');
  // Cleaning one object gives up only its own hold on the block.
  a.CleanSharedMemory();
  EXPECT_EQ(b.GetData(0, &c, 1), 1);  // the copy still holds the block
}
