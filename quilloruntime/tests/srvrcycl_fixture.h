// The recycle's parameter set reset for each test, in a root with the settings of one server, and the
// helpers its tests share: switches, the recycle log, a recorder program and its output.
#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "hvnrt/srvrcycl.h"
#include "hvrt/hvparam.h"
#include "os/reg.h"
#include "os/testing.h"
#include "testing/nativeroot.h"

namespace recycletest {

// Puts the program name in front, as main would receive it, so one argument gives a count of 2.
// args is taken by value to have writable strings, and the pointers in argv last only for this
// call.
inline int parse(std::vector<std::string> args) {
  args.insert(args.begin(), "hvrecycl");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  return parseParameters(static_cast<int>(argv.size()), argv.data());
}

class RecycleTest : public nrttest::QuilloRoot {
 protected:
  void SetUp() override {
    QuilloRoot::SetUp();
    if (HasFatalFailure()) return;
    // The parameters are one set shared by the whole process, so values left by an earlier test
    // would otherwise carry over.
    GetRecycleParameters() = RecycleParameters{};
    ASSERT_EQ(SetParamStringEx("Quillo.ini Location", ini_.c_str(), "Quillo", HV_COMPONENT_BREVANT), 1);
  }
  RecycleParameters& p() { return GetRecycleParameters(); }
  std::string log() const { return readLog("hvrecycle.log"); }
  // An os_testprog line that appends its arguments to a file of the root.
  std::string recorder(const std::string& file) const {
    // Program and file path are each quoted, so a root path with spaces still arrives as one
    // argument.
    return "\"" + os::testing::testProgramPath() + "\" record \"" + rootPath() + "/" + file + "\"";
  }
  // Polls up to 300 times with 10 ms pauses, about 3 seconds, and reopens the file each round to
  // see new lines. On timeout it returns what is there, so callers must check the text themselves.
  std::string awaitLines(const std::string& file, int lines) const {
    std::string text;
    for (int i = 0; i < 300; ++i) {
      std::ifstream in(rootPath() + "/" + file);
      std::stringstream ss;
      ss << in.rdbuf();
      text = ss.str();
      if (occurrences(text, "\n") >= lines) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return text;
  }
};

class RecycleStepsTest : public RecycleTest {
 protected:
  void SetUp() override {
    RecycleTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(SetParamString("Notification Level", "VERBOSE", "Recycle"), 1);
    ASSERT_EQ(SetParamStringEx("Server Name", "Alpha", "Quillo", HV_COMPONENT_BREVANT), 1);
    ASSERT_EQ(SetParamStringEx("Executable Directory", (rootPath() + "/no-such-dir").c_str(), "Quillo",
                               HV_COMPONENT_BREVANT),
              1);
    // Reads the settings written above, so it has to follow them. The fields below are set
    // afterwards because this call could overwrite them.
    ASSERT_EQ(GetParameters(), 0);
    p().checkInterval = 10;
    p().restartWait = 20;
    p().retries = 1;
    p().reboot = 0;
  }
  // Stores a recorder line as the machine's restart command, so running that command leaves its
  // arguments in the given file.
  void configureRestartCommand(const std::string& file) {
    os::reg::Key k;
    ASSERT_EQ(os::reg::Key::create(os::reg::Root::LocalMachine, "SYSTEM\\Platform\\Shutdown",
                                   os::reg::AllAccess, k),
              0u);
    ASSERT_EQ(k.setText("Restart Command", recorder(file)), 0u);
  }
};

}  // namespace recycletest
