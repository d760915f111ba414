/*
 * Tests named shared-memory blocks within one process and between several. A Child helper attaches
 * from a forked process and reports what it found over a pipe, so the parent can compare both
 * views and the attach count. A block lives as long as someone is attached: the last close, or the
 * death of its last holder, makes the name free again. Each test has its own temporary root, which
 * keeps block names apart.
 */
#include "os/shm.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "os/testing.h"

namespace {
class ShmTest : public ::testing::Test {
 protected:
  os::testing::TempRoot root_;
};

// A child process that opens a block, reports "c" (created) or "o" (opened) and the byte at offset 0,
// writes `mark` there and stays attached until the parent closes the command pipe.
struct Child {
  pid_t pid = -1;
  int toChild = -1, fromChild = -1;
  char created = 0;
  unsigned char seen = 0;
  Child(const char* name, std::size_t size, unsigned char mark) {
    // down carries nothing but its own closing, which tells the child to leave; up carries the
    // child's two-byte report.
    int down[2], up[2];
    if (pipe(down) != 0 || pipe(up) != 0) return;
    pid = fork();
    if (pid == 0) {
      // Drop every other descriptor, so that a sibling's command pipe never stays open in this child.
      for (int fd = 3; fd < 1024; ++fd)
        if (fd != down[0] && fd != up[1]) ::close(fd);
      os::shm::Block b;
      bool c = false;
      // The x stays when the open fails, so the parent sees neither c nor o and its check on
      // created fails.
      char msg[2] = {'x', 0};
      if (os::shm::Block::open(name, size, b, c) == os::err::kOk) {
        msg[0] = c ? 'c' : 'o';
        // Read before the mark is stored, so the report shows what the previous holder left there.
        msg[1] = static_cast<char>(b.data()[0]);
        b.data()[0] = static_cast<std::byte>(mark);
      }
      if (write(up[1], msg, 2) != 2) _exit(3);
      char x;
      // Nothing is sent on this pipe. The read blocks while the parent holds the writing end and
      // returns 0 once that is closed.
      while (read(down[0], &x, 1) > 0) {
      }
      b.close();
      _exit(0);
    }
    ::close(down[0]);
    ::close(up[1]);
    toChild = down[1];
    fromChild = up[0];
    char msg[2] = {0, 0};
    // Blocks until the child has reported, so once the constructor is done the child is attached
    // and its mark is in place, with no sleep needed. The parent has closed its own writing end,
    // so a child that dies early ends the read instead of hanging it.
    if (read(fromChild, msg, 2) == 2) {
      created = msg[0];
      seen = static_cast<unsigned char>(msg[1]);
    }
  }
  // Lets the child go and collects it. The pipe has to be closed before waitpid, because the child
  // leaves only when it sees that end. The result is the raw wait status, which is 0 for a normal
  // exit with code 0.
  int finish() {
    if (toChild >= 0) ::close(toChild);
    // Marks the child as finished, so the destructor does not close and wait a second time.
    toChild = -1;
    int status = 0;
    waitpid(pid, &status, 0);
    ::close(fromChild);
    return status;
  }
  // The kill comes before the pipe is closed, so the child dies while attached and never reaches
  // its own b.close().
  void kill9() {
    ::kill(pid, SIGKILL);
    finish();
  }
  ~Child() {
    if (toChild >= 0) finish();
  }
};
}  // namespace

TEST_F(ShmTest, TwoProcessesShareOneBlockCreatedOnce) {
  Child first("API Collection0", 128, 0x5a);
  ASSERT_EQ(first.created, 'c');
  EXPECT_EQ(first.seen, 0);  // new blocks are zero-filled

  os::shm::Block mine;
  bool created = true;
  ASSERT_EQ(os::shm::Block::open("API Collection0", 128, mine, created), os::err::kOk);
  EXPECT_FALSE(created);
  EXPECT_EQ(static_cast<unsigned char>(mine.data()[0]), 0x5a);
  // One attachment for the first child and one for this process; the second child later makes it
  // 3.
  EXPECT_EQ(mine.attachCount(), 2u);
  EXPECT_EQ(mine.size(), 128u);

  Child second("API Collection0", 64, 0x33);  // smaller request attaches with the block's own size
  EXPECT_EQ(second.created, 'o');
  EXPECT_EQ(second.seen, 0x5a);
  EXPECT_EQ(static_cast<unsigned char>(mine.data()[0]), 0x33);
  EXPECT_EQ(mine.attachCount(), 3u);

  EXPECT_EQ(first.finish(), 0);
  EXPECT_EQ(second.finish(), 0);
  EXPECT_EQ(mine.attachCount(), 1u);
  // The children are gone by now, so this is the last detach, and the name must vanish with it.
  mine.close();

  os::shm::Block again;
  EXPECT_EQ(os::shm::Block::openExisting("API Collection0", again), os::err::kNotFound);
  EXPECT_FALSE(os::shm::exists("API Collection0"));
}

// A killed process cannot detach, so its block must count as gone once the holder is dead, and the
// next open must start from zeros and not from the 0x77 left behind.
TEST_F(ShmTest, BlockOfKilledHolderIsRecreatedZeroFilled) {
  Child holder("HVBRVPROCSHMEMBASE0", 32, 0x77);
  ASSERT_EQ(holder.created, 'c');
  EXPECT_TRUE(os::shm::exists("HVBRVPROCSHMEMBASE0"));
  holder.kill9();
  EXPECT_FALSE(os::shm::exists("HVBRVPROCSHMEMBASE0"));

  os::shm::Block b;
  bool created = false;
  ASSERT_EQ(os::shm::Block::open("HVBRVPROCSHMEMBASE0", 32, b, created), os::err::kOk);
  EXPECT_TRUE(created);
  EXPECT_EQ(static_cast<unsigned char>(b.data()[0]), 0);
}

TEST_F(ShmTest, CopiesShareTheAttachmentAndLastCloseRemoves) {
  os::shm::Block a;
  bool created = false;
  ASSERT_EQ(os::shm::Block::open("Global\\shared", 16, a, created), os::err::kOk);
  EXPECT_TRUE(created);
  // A copy refers to the same attachment, so closing a leaves b usable, and the block goes when b
  // closes too.
  os::shm::Block b = a;
  a.close();
  EXPECT_FALSE(a.valid());
  ASSERT_TRUE(b.valid());
  EXPECT_TRUE(os::shm::exists("shared"));  // the Global\ prefix names the same block
  b.close();
  EXPECT_FALSE(os::shm::exists("shared"));
}

TEST_F(ShmTest, ArgumentsAndSizes) {
  os::shm::Block b;
  bool created = false;
  EXPECT_EQ(os::shm::Block::open("", 16, b, created), os::err::kInvalidParameter);
  EXPECT_EQ(os::shm::Block::open("x", 0, b, created), os::err::kInvalidParameter);
  EXPECT_EQ(os::shm::Block::open(std::string(261, 'n'), 16, b, created), os::err::kInvalidParameter);
  EXPECT_EQ(os::err::last(), os::err::kInvalidParameter);

  ASSERT_EQ(os::shm::Block::open("small", 16, b, created), os::err::kOk);
  os::shm::Block bigger;
  // Seventeen bytes do not fit the existing 16: the request fails, and the block is not enlarged
  // under its current holders.
  EXPECT_EQ(os::shm::Block::open("small", 17, bigger, created), os::err::kBlockTooSmall);
  EXPECT_FALSE(bigger.valid());

  EXPECT_TRUE(b.contains(0, 16));
  EXPECT_TRUE(b.contains(15, 1));
  // An empty range right at the end counts as inside, while one byte from there does not.
  EXPECT_TRUE(b.contains(16, 0));
  EXPECT_FALSE(b.contains(16, 1));
  EXPECT_FALSE(b.contains(1ull << 63, 2));
  // The sum 2 + (2^64 - 1) wraps around to 1, which is below 16, so a check that simply added
  // offset and length would accept this range.
  EXPECT_FALSE(b.contains(2, ~0ull));
}

TEST_F(ShmTest, ObjectIsMode0660AndNamesAreEncoded) {
  os::shm::Block b;
  bool created = false;
  ASSERT_EQ(os::shm::Block::open("a b/c", 8, b, created), os::err::kOk);
  std::string path = os::shm::objectPath("a b/c");
  // The slash has to be encoded because a shared-memory name on Linux cannot contain one after the
  // leading slash.
  EXPECT_NE(path.find(".b.a%20b%2Fc"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(("/dev/shm" + path).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0660u);

  std::string longName(300, 'q');
  // The path comes out shorter than the 250-character name, so the name is not copied in full, and
  // yet a name one character shorter must give a different path.
  std::string longPath = os::shm::objectPath(longName.substr(0, 250));
  EXPECT_LT(longPath.size(), 200u + 40u);
  EXPECT_NE(longPath, os::shm::objectPath(longName.substr(0, 249)));
}

TEST_F(ShmTest, TwoRootsNeverMeet) {
  os::shm::Block first;
  bool created = false;
  ASSERT_EQ(os::shm::Block::open("same", 8, first, created), os::err::kOk);
  std::string firstPath = os::shm::objectPath("same");
  {
    os::testing::TempRoot other;
    // Declared after other, so it is closed before that root goes away.
    os::shm::Block second;
    ASSERT_EQ(os::shm::Block::open("same", 8, second, created), os::err::kOk);
    EXPECT_TRUE(created);
    EXPECT_NE(os::shm::objectPath("same"), firstPath);
  }
}

namespace {
TEST_F(ShmTest, ABlockWhoseFileIsCutShortTurnsToZerosInsteadOfEndingTheProcess) {
  os::shm::Block b;
  bool created = false;
  // Three pages of payload, so that offset 2 * 4096 lies well beyond the single page left after
  // the cut.
  ASSERT_EQ(os::shm::Block::open("cut", 3 * 4096, b, created), 0u);
  // Filled with a non-zero byte, so that zeros read later can only come from the replacement.
  std::memset(b.data(), 0x5A, b.size());
  EXPECT_FALSE(b.cut());
  // Opened a second time by its path, as another process would, because the cut has to happen
  // behind the block's back.
  const int fd = ::shm_open(os::shm::objectPath("cut").c_str(), O_RDWR, 0);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, 4096), 0);  // the header's page and a little of the payload stay
  ::close(fd);
  // The first touch beyond the new end is what would have been SIGBUS.
  EXPECT_EQ(static_cast<unsigned char>(b.data()[2 * 4096]), 0u);
  EXPECT_TRUE(b.cut());
  EXPECT_EQ(static_cast<unsigned char>(b.data()[0]), 0u) << "the whole range is private zeros now";
  // The replacement must be writable as well, so code still using the block carries on, though its
  // writes no longer reach other processes.
  b.data()[10] = std::byte{7};
  EXPECT_EQ(b.data()[10], std::byte{7});
  b.close();
}
}  // namespace
