/*
 * Checks how errno values become os::Result codes, what text a code has, and that fail returns the
 * mapped code and also stores it as the last error.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "os/err.h"

// An errno without a code of its own, such as EEXIST, becomes 100000 plus its value.
TEST(Err, MapsErrnoToTheCodesCallersCompare) {
  struct Case {
    int e;
    os::Result want;
  } cases[] = {{0, 0},        {ENOENT, 2},  {ENOTDIR, 2},      {EACCES, 5},
               {EPERM, 5},    {EROFS, 5},   {EBADF, 6},        {EINVAL, 87},
               {EEXIST, 100000 + EEXIST}};
  for (const auto& c : cases) EXPECT_EQ(os::err::fromErrno(c.e), c.want) << c.e;
  EXPECT_THROW(os::err::fromErrno(ENOMEM), std::bad_alloc);
}

TEST(Err, TextsAndLastErrorPerThread) {
  EXPECT_EQ(os::err::text(234), "More data is available.");
  EXPECT_EQ(os::err::text(100000 + ENOENT), std::string(std::strerror(ENOENT)));
  os::err::setLast(0);
  EXPECT_EQ(os::err::fail(EACCES), 5u);
  EXPECT_EQ(os::err::last(), 5u);
}
