/*
 * Checks how Windows-style paths become paths below the test root, and how the string helpers
 * join, cut and classify paths.
 */
#include <gtest/gtest.h>

#include "os/path.h"
#include "os/root.h"
#include "testing/fixture.h"

namespace path = os::path;

class Path : public hvtest::RootTest {};

TEST_F(Path, ToNative) {
  // The expected values are built from the root in force now, so this must run after the fixture
  // has set it.
  const std::string r = os::root::path();
  struct Case {
    const char* in;
    std::string want;
  } cases[] = {
      {"c:\\tarnwell\\halvern\\logs\\nhvinfo.log", r + "/drives/c/tarnwell/halvern/logs/nhvinfo.log"},
      {"D:/data/x", r + "/drives/d/data/x"},
      {"E:", r + "/drives/e"},
      {"\\HVError.log", r + "/drives/c/HVError.log"},
      {"\\\\server\\share\\dir\\f.txt", r + "/unc/server/share/dir/f.txt"},
      {"/var/log/x", "/var/log/x"},
      {"logs\\a.log", "logs/a.log"},
      {"plain", "plain"},
  };
  for (const auto& c : cases) EXPECT_EQ(path::toNative(c.in), c.want) << c.in;
}

TEST_F(Path, Components) {
  EXPECT_EQ(path::join("/a/", "b"), "/a/b");
  // An absolute second part replaces the first instead of being appended.
  EXPECT_EQ(path::join("/a", "/b"), "/b");
  EXPECT_EQ(path::join("", "b"), "b");
  EXPECT_EQ(path::baseName("/a/b.c.d"), "b.c.d");
  EXPECT_EQ(path::baseName("/a/b/"), "b");
  EXPECT_EQ(path::dirName("/a/b"), "/a");
  EXPECT_EQ(path::dirName("/b"), "/");
  EXPECT_EQ(path::dirName("b"), ".");
  // Both cuts must ignore the dot in the directory x.y; the last case has no other dot and stays
  // whole.
  EXPECT_EQ(path::cutAtFirstDot("/x.y/hvcmd.qtf.bak"), "/x.y/hvcmd");
  EXPECT_EQ(path::cutAtLastDot("/x.y/hvcmd.qtf.bak"), "/x.y/hvcmd.qtf");
  EXPECT_EQ(path::cutAtLastDot("/x.y/hvcmd"), "/x.y/hvcmd");
  EXPECT_TRUE(path::isAbsolute("/a"));
  EXPECT_TRUE(path::isAbsolute("c:\\a"));
  EXPECT_TRUE(path::isAbsolute("\\a"));
  EXPECT_FALSE(path::isAbsolute("a/b"));
}
