#include "os/mem.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstring>
#include <string>
#include <thread>

namespace {
// Two pages: the first readable, the second not.
struct Guarded {
  char* base = nullptr;
  Guarded() {
    void* m = mmap(nullptr, 8192, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    base = m == MAP_FAILED ? nullptr : static_cast<char*>(m);
    if (base) mprotect(base + 4096, 4096, PROT_NONE);
  }
  ~Guarded() {
    if (base) munmap(base, 8192);
  }
  char* bad() const { return base + 4096; }
};

TEST(MemTest, CopiesReadableMemoryAndRefusesUnreadable) {
  Guarded g;
  ASSERT_NE(g.base, nullptr);
  std::uint64_t value = 0x1122334455667788u, out = 0;
  EXPECT_TRUE(os::mem::tryRead(&out, &value, sizeof value));
  EXPECT_EQ(out, value);
  EXPECT_FALSE(os::mem::tryRead(&out, g.bad(), sizeof out));
  // A copy that starts readable and runs into the bad page fails as a whole.
  char buf[16];
  EXPECT_FALSE(os::mem::tryRead(buf, g.bad() - 8, sizeof buf));
  // The handler is left in a state to catch the next fault, on this thread and on others.
  EXPECT_FALSE(os::mem::tryRead(&out, g.bad(), sizeof out));
  bool other = true;
  std::thread([&] { other = os::mem::tryRead(&out, g.bad(), sizeof out); }).join();
  EXPECT_FALSE(other);
  EXPECT_FALSE(os::mem::tryRead(&out, nullptr, sizeof out));
  EXPECT_TRUE(os::mem::tryRead(&out, nullptr, 0));
}

TEST(MemTest, ReadsTextsUpToTheirEndOrTheUnreadablePage) {
  Guarded g;
  ASSERT_NE(g.base, nullptr);
  std::string out;
  // A text that ends just before the bad page reads whole; one that runs into it reads as far as it can.
  std::memcpy(g.bad() - 6, "hello", 6);
  EXPECT_TRUE(os::mem::tryReadText(g.bad() - 6, 255, out));
  EXPECT_EQ(out, "hello");
  std::memset(g.bad() - 4, 'x', 4);
  EXPECT_FALSE(os::mem::tryReadText(g.bad() - 4, 255, out));
  EXPECT_EQ(out, "xxxx");
  EXPECT_TRUE(os::mem::tryReadText("a longer text", 4, out));
  EXPECT_EQ(out, "a lo");
  EXPECT_TRUE(os::mem::tryReadText(nullptr, 10, out));
  EXPECT_EQ(out, "");
}

TEST(MemTest, FaultsOutsideACopyStillEndTheProcess) {
  Guarded g;
  ASSERT_NE(g.base, nullptr);
  std::uint64_t out = 0;
  EXPECT_FALSE(os::mem::tryRead(&out, g.bad(), sizeof out));
  EXPECT_DEATH(
      {
        volatile const char* p = g.bad();
        (void)*p;
      },
      "");
}
}  // namespace
