/*
 * Checks that restart and shutdown run a command configured in the registry, and do nothing but
 * report an error when there is none. The configured command is the test program in its record
 * mode, which writes the force flag to a file, so nothing is really restarted. Each request
 * returns before the recorder's output is certain to be there, so the tests poll for the file.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "os/reg.h"
#include "os/sys.h"
#include "os/testing.h"
#include "testing/fixture.h"

namespace {
namespace fs = std::filesystem;

class RestartTest : public hvtest::RootTest {
 protected:
  // Stores the command line under the given value name. The program path and the file are both
  // quoted, so that spaces in either do not split them.
  void configure(const std::string& value, const std::string& file) {
    os::reg::Key k;
    ASSERT_EQ(os::reg::Key::create(os::reg::Root::LocalMachine, "SYSTEM\\Platform\\Shutdown",
                                   os::reg::AllAccess, k),
              0u);
    ASSERT_EQ(k.setText(value, "\"" + os::testing::testProgramPath() + "\" record \"" + file + "\""), 0u);
  }
  static std::string awaitFile(const std::string& path) {
    // Polls for about five seconds. The newline marks a finished record, so a half-written file is
    // not returned; on timeout the result is empty and the caller's comparison fails.
    for (int i = 0; i < 500; ++i) {
      std::ifstream in(path);
      std::stringstream ss;
      ss << in.rdbuf();
      if (ss.str().find('\n') != std::string::npos) return ss.str();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return {};
  }
};

TEST_F(RestartTest, NothingHappensWithoutAConfiguredCommand) {
  EXPECT_EQ(os::sys::openProcessToken(), 0u);
  EXPECT_EQ(os::sys::enableShutdownPrivilege(), os::err::kRestartNotConfigured);
  EXPECT_EQ(os::sys::restart(true), os::err::kRestartNotConfigured);
  EXPECT_EQ(os::err::last(), os::err::kRestartNotConfigured);
  EXPECT_EQ(os::sys::shutdown(false), os::err::kRestartNotConfigured);
}

TEST_F(RestartTest, ConfiguredRecorderSeesTheForceFlag) {
  const std::string rec = rootPath() + "/restart.txt";
  configure("Restart Command", rec);
  EXPECT_EQ(os::sys::enableShutdownPrivilege(), 0u);
  ASSERT_EQ(os::sys::restart(true), 0u);
  EXPECT_EQ(awaitFile(rec), "force=1\n");
  // Just the restart command is set so far, and shutdown must not fall back on it.
  EXPECT_EQ(os::sys::shutdown(true), os::err::kRestartNotConfigured);

  const std::string down = rootPath() + "/shutdown.txt";
  configure("Shutdown Command", down);
  ASSERT_EQ(os::sys::shutdown(false), 0u);
  EXPECT_EQ(awaitFile(down), "force=0\n");
}
}  // namespace
