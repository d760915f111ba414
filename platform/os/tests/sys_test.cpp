/*
 * Checks what os::sys reports about the platform and its folders, with environment variables
 * overriding the version and the architecture.
 */
#include <gtest/gtest.h>

#include "os/env.h"
#include "os/fs.h"
#include "os/root.h"
#include "os/sys.h"
#include "testing/fixture.h"

namespace sys = os::sys;

class Sys : public hvtest::RootTest {
 protected:
  // The overrides are process-wide, so they are removed here to keep them from later tests.
  void TearDown() override {
    os::env::unset("HALVERN_OS_VERSION");
    os::env::unset("HALVERN_CPU_ARCH");
    RootTest::TearDown();
  }
};

TEST_F(Sys, VersionAndArchitecture) {
  auto v = sys::osVersion();
  EXPECT_EQ(v.platform, sys::kFamilyNt);
  EXPECT_GT(v.major, 0u);
  // The four parts are platform, major, minor and build, so this gives 2, 3, 51 and 0.
  os::env::set("HALVERN_OS_VERSION", "2.3.51.0");
  v = sys::osVersion();
  EXPECT_EQ(v.platform, 2u);
  EXPECT_EQ(v.major, 3u);
  EXPECT_EQ(v.minor, 51u);
  EXPECT_EQ(v.build, 0u);
  os::env::set("HALVERN_CPU_ARCH", "2");
  EXPECT_EQ(sys::processorArchitecture(), 2u);
  os::env::unset("HALVERN_CPU_ARCH");
#if defined(__x86_64__)
  // With the override gone, the value for the real processor returns.
  EXPECT_EQ(sys::processorArchitecture(), 9u);
#endif
}

TEST_F(Sys, Folders) {
  EXPECT_EQ(sys::systemDirectory(), os::root::path() + "/system");
  EXPECT_TRUE(os::fs::exists(sys::systemDirectory()));
  std::string d = sys::specialFolder(sys::Folder::Desktop);
  EXPECT_EQ(d, os::root::path() + "/desktop/Desktop");
  EXPECT_TRUE(os::fs::exists(d));
  EXPECT_NE(sys::specialFolder(sys::Folder::Programs), sys::specialFolder(sys::Folder::CommonPrograms));
}
