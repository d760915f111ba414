// The task main in the test process: a normal shutdown that joins its three threads, and a thread that does
// not stop, after which the process ends with exit code 1 at once.
#include "addinmain.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include <unistd.h>

#include "lookout_fixture.h"
#include "os/clock.h"
#include "os/env.h"
#include "testing/servers.h"
#include "workthreads.h"

namespace {

// The task's waits (one-second cycle steps, five-second response-time steps, the joins' minute) pass a
// hundred times fast; set before the clock first reads its factor.
const bool kFastClock = [] {
  os::env::set("HALVERN_TIME_FACTOR", "100");
  return true;
}();

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class TaskMain : public lookouttest::LookoutDbTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kFastClock);
    LookoutDbTest::SetUp();
    if (HasFatalFailure()) return;
    logs_ = rootPath() + "/tasklogs";
    std::filesystem::create_directories(logs_);
    ASSERT_TRUE(ZLSetParamString("Logs Directory", logs_.c_str(), "Logs"));
    ASSERT_TRUE(ZLSetParamString("Data Directory", data_.c_str(), "Quillo"));
  }
  void TearDown() override {
    SetHubBody(nullptr);
    LookoutDbTest::TearDown();
  }
  std::string logs_;
};

TEST_F(TaskMain, ShutdownJoinsEveryThreadAndEndsNormally) {
  int result = -1;
  // On a thread of its own: the single-instance mutex it takes is let go when that thread ends.
  std::thread task([&] { result = AddInMain(session_); });
  EXPECT_TRUE(hvtest::waitFor([] { return g_nListReady.load() != 0; }));
  EXPECT_TRUE(hvtest::waitFor([&] { return docsOf("Monitoring Parameters").size() == 1; }));
  LookoutShutdown();
  task.join();
  EXPECT_EQ(result, 0);
  std::string log = readFile(logs_ + "/hvazl.log");
  for (const char* line : {"Starting HVAZL28.01", "Monitoring Thread exited", "Communication Thread exited",
                           "Response Time Thread exited", "Shutdown Complete - Normal Termination"})
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  EXPECT_EQ(log.find("has NOT exited"), std::string::npos) << log;
}

TEST_F(TaskMain, ThreadThatDoesNotStopEndsTheProcessWithCodeOne) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child runs in a machine root of its own; its task log goes where this test (its parent) reads it.
  auto sharedDir = [](pid_t parent) {
    return (std::filesystem::temp_directory_path() / ("nhvazl_forced_" + std::to_string(parent))).string();
  };
  const std::string shared = sharedDir(::getpid());
  std::filesystem::create_directories(shared);
  EXPECT_EXIT(
      {
        ZLSetParamString("Logs Directory", sharedDir(::getppid()).c_str(), "Logs");
        // A hub that never looks at the stop request.
        SetHubBody([](OQQuilloSession&) {
          for (;;) os::clock::sleepMs(1000);
        });
        std::thread stopper([] {
          while (!g_nListReady) os::clock::sleepMs(10);
          LookoutShutdown();
        });
        stopper.detach();
        AddInMain(session_);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(1), "");
  std::string log = readFile(shared + "/hvazl.log");
  std::filesystem::remove_all(shared);
  EXPECT_NE(log.find("Communication Thread has NOT exited"), std::string::npos) << log;
  EXPECT_NE(log.find("Exiting Process"), std::string::npos) << log;
  EXPECT_EQ(log.find("Shutdown Complete"), std::string::npos) << log;
}

}  // namespace
