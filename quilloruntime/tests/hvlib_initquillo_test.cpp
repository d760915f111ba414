/*
 * Checks that InitQuillo starts the platform from the settings file named in the "Quillo.ini
 * Location" parameter, and that it returns 0 and shows an error box when it cannot. Each test
 * prepares parameters or registry values first, then starts through the fixture's init(), which
 * records whether there is a running platform to end. Message boxes run in batch mode and are read
 * back from a log file under the test root.
 */
#include <gtest/gtest.h>
#include <quillo/nquillo.h>

#include <fstream>
#include <sstream>
#include <string>

#include "hvnrt/hvstartup.h"
#include "hvrt/hvparam.h"
#include "os/env.h"
#include "os/reg.h"
#include "testing/nativeroot.h"

namespace {
class InitQuilloTest : public nrttest::QuilloRoot {
 protected:
  void SetUp() override {
    nrttest::QuilloRoot::SetUp();
    // Message boxes take their default instead of asking whoever runs the tests.
    os::env::set("HALVERN_UI", "batch");
  }
  // Ends the platform only after a successful start. QUILLOPARTITION is cleared because a start
  // can leave it set in the process, where a later test would find it.
  void TearDown() override {
    if (running_) qcRuntimeTerm();
    os::env::unset("QUILLOPARTITION");
    nrttest::QuilloRoot::TearDown();
  }
  // Tests start through this and not through InitQuillo directly, since TearDown relies on
  // running_. Only a result of exactly 1 counts as started.
  int init() {
    int rc = InitQuillo();
    running_ = rc == 1;
    return rc;
  }
  // Gives an empty string when no box was shown and the log does not exist, because a stream that
  // failed to open delivers no characters.
  std::string messages() const {
    std::ifstream in(rootPath() + "/ui/messages.log", std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
  }
  bool running_ = false;
};

TEST_F(InitQuilloTest, StartsThePlatformOnTheNamedSettingsFile) {
  ASSERT_EQ(SetParamStringEx("Quillo.ini Location", ini_.c_str(), "Quillo", HV_COMPONENT_BREVANT), 1);
  EXPECT_EQ(init(), 1);
  char dir[QMAXPATH] = "";
  OSGetDataDirectory(dir);
  EXPECT_EQ(std::string(dir), data_);
  EXPECT_EQ(messages(), "");
}

TEST_F(InitQuilloTest, MissingSettingIsReportedInAnErrorBox) {
  EXPECT_EQ(init(), 0);
  std::string log = messages();
  // The log holds the line break of the message as a backslash and an n, hence the doubled
  // backslash here.
  EXPECT_NE(
      log.find(": Error: \"Quillo.ini Location\" variable not set.\\nIf this is a partitioned server, make "
               "sure the environment variable \"QUILLOPARTITION\" is set to the appropriate value. -> Ok"),
      std::string::npos)
      << log;
}

TEST_F(InitQuilloTest, PlatformThatCannotStartIsReportedInAnErrorBox) {
  // The parameter is set this time, so the failure comes from the platform start and not from the
  // check for a missing setting.
  const std::string missing = rootPath() + "/nowhere/quillo.ini";
  ASSERT_EQ(SetParamStringEx("Quillo.ini Location", missing.c_str(), "Quillo", HV_COMPONENT_BREVANT), 1);
  EXPECT_EQ(init(), 0);
  std::string log = messages();
  EXPECT_NE(log.find(": Error: Could not initialize quillo.\\nCannot continue. -> Ok"), std::string::npos)
      << log;
}

TEST_F(InitQuilloTest, PartitionedServerWithoutPartitionGetsTheDefaultOne) {
  os::reg::Key root;
  ASSERT_EQ(os::reg::Key::create(os::reg::Root::LocalMachine, "Software\\Tarnwell\\Halvern",
                                 os::reg::AllAccess, root),
            0u);
  ASSERT_EQ(root.setNumber("Number of Partitions", 3), 0u);
  ASSERT_EQ(root.setNumber("Default Partition", 2), 0u);
  ASSERT_EQ(SetParamStringEx("Quillo.ini Location", ini_.c_str(), "Quillo", HV_COMPONENT_BREVANT), 1);
  // The result is not checked, as only the two environment variables matter here; init() still
  // notes a successful start for TearDown.
  init();
  EXPECT_EQ(os::env::get("HVQUILLOPARTITION"), "2");
  EXPECT_EQ(os::env::get("QUILLOPARTITION"), "2");
}
}  // namespace
