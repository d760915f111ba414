// The database creation program run as the setup engine runs it, in a working directory of its own: the
// numbers it refuses, the rows of hvsetup and hvrt with the HV64.INI keys they write, and the argument
// block's limits. The groupware rows and the creation run are in createrun_test.cpp.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "os/env.h"
#include "os/fs.h"
#include "os/ini.h"
#include "os/proc.h"
#include "os/svc.h"
#include "os/text.h"
#include "testing/fixture.h"
#include "testing/hive.h"
#include "testing/ports.h"
#include "testing/servers.h"

namespace {
namespace fs = std::filesystem;

class CreateDb : public hvtest::RootTest {
 protected:
  void SetUp() override {
    RootTest::SetUp();
    work_ = rootPath() + "/setupwork";
    fs::create_directories(work_);
  }
  // The exit status: the low eight bits of the program's result (-1 reads 255, 1501 reads 221).
  int run(const std::vector<std::string>& args) {
    return hvtest::runProgramIn(rootPath(), work_, "HVCreateDB64", args);
  }
  static int status(int result) { return result & 0xFF; }
  std::optional<std::string> ini(const char* section, const char* key) {
    return os::ini::getString(work_ + "/HV64.INI", section, key);
  }
  std::vector<std::string> log() {
    return os::text::lines(os::fs::readFile(work_ + "/HVCreateDB64.log").value_or(""));
  }
  std::string work_;
};

TEST_F(CreateDb, RefusedNumbersEndWithOneLineAndCodeOne) {
  struct Case {
    std::vector<std::string> args;
    const char* line;
  } cases[] = {
      {{"7", "1"}, "Wrong dll 7 called"},
      {{"-1", "40"}, "Wrong dll -1 called"},
      {{"2", "29"}, "Wrong function 29 called in hvsetup.dll"},
      {{"2", "53"}, "Wrong function 53 called in hvsetup.dll"},
      {{"3", "12"}, "Wrong function 12 called in hvrt.dll"},
      {{"1", "31"}, "Wrong function 31 called in hvnsetup.dll"},
      // inside the range of the library but without a row
      {{"2", "30"}, "Wrong function 30 called"},
      {{" +3", "30abc"}, "Wrong function 30 called"},
  };
  for (const auto& c : cases) {
    fs::remove(work_ + "/HVCreateDB64.log");
    fs::remove(work_ + "/HV64.INI");
    EXPECT_EQ(run(c.args), 1) << c.line;
    EXPECT_EQ(log(), std::vector<std::string>{c.line});
    // whatever the outcome, the run first tells where it ran
    EXPECT_EQ(ini("GetParamString", "Current Directory"), work_) << c.line;
  }
}

TEST_F(CreateDb, SystemRowsCallTheirExportsAndRecordTheirResults) {
  ASSERT_TRUE(hvtest::writeHiveText("SYSTEM\\CurrentControlSet\\Services\\KessraSrv", "ImagePath",
                                    "/Opt/Quillo//bin/qservice =/opt/quillo/quillo.ini"));
  // StringCat's result; the target slot full already takes the join all the same
  EXPECT_EQ(run({"2", "49", "abc", "def"}), 1);
  EXPECT_EQ(run({"2", "49", std::string(300, 'a'), std::string(300, 'b')}), 1);
  // IsService answers for itself, a missing service is 0
  EXPECT_EQ(run({"2", "42", "No Such Service"}), 0);
  // the groupware server's service, looked up with the size the script gives
  EXPECT_EQ(run({"2", "40", "/OPT/quillo", "", "64"}), 1);
  EXPECT_EQ(ini("QuilloServiceName", "ServiceName"), "KessraSrv");
  EXPECT_EQ(run({"2", "40", "/opt/quillo", "", "3"}), status(-1));
  EXPECT_EQ(run({"2", "40", "/elsewhere", "", "64"}), status(-2));
  // a block of the size asked for, given back at once; nothing to free
  EXPECT_EQ(run({"2", "47", "4096"}), 0);
  EXPECT_EQ(run({"2", "48"}), 0);
  EXPECT_EQ(run({"2", "51"}), 0);
  // the environment of the program itself
  EXPECT_EQ(run({"2", "52", "HV_SETUP_TEST", "x"}), 0);
  EXPECT_EQ(run({"2", "52", "", "x"}), status(-1));
  // the service layer's codes pass through unchanged
  EXPECT_EQ(run({"2", "44", "No Such Service"}), status(1501));
  EXPECT_EQ(run({"2", "46", "No Such Service"}), status(1501));
  EXPECT_EQ(run({"2", "43", "No Such Service"}), 0);
}

TEST_F(CreateDb, RuntimeRowsWriteWhatTheScriptsReadBack) {
  // row 33 records the section argument under the value's name
  EXPECT_EQ(run({"3", "33", "Log Level", "4", "HVAgent", "0"}), 1);
  EXPECT_EQ(ini("SetParamString", "Log Level"), "HVAgent");
  EXPECT_EQ(hvtest::readHiveText("Software\\Tarnwell\\Halvern\\Monitor\\HVAgent", "Log Level"), "4");
  // 34 reads it back, for the partition named in S5, which it records
  EXPECT_EQ(run({"3", "34", "Log Level", "", "HVAgent", "0", "2"}), 0);
  EXPECT_EQ(ini("SetParamInt", "Partition:"), "2");   // the reader trims the key as the engine's does
  EXPECT_EQ(ini("GetParamString", "Log Level"), "");  // partition 2 has no such value
  EXPECT_EQ(run({"3", "34", "Log Level", "", "HVAgent", "0"}), 1);
  EXPECT_EQ(ini("GetParamString", "Log Level"), "4");
  EXPECT_EQ(run({"3", "35", "Interval", "17", "HVAgent", "0"}), 1);
  EXPECT_EQ(ini("SetParamInt", "Interval"), "17");
  EXPECT_EQ(hvtest::readHiveNumber("Software\\Tarnwell\\Halvern\\Monitor\\HVAgent", "Interval"), 17u);
  EXPECT_EQ(run({"3", "36", "Interval", "", "HVAgent", "0"}), 1);
  EXPECT_EQ(ini("GetParamInt", "Interval"), "17");
  EXPECT_EQ(run({"3", "36", "Missing", "", "HVAgent", "0"}), 0);
  EXPECT_EQ(ini("GetParamInt", "Missing"), "0");
  // reading and writing one value never set the stored default partition
  EXPECT_EQ(hvtest::readHiveNumber("Software\\Tarnwell\\Halvern", "Default Partition"), std::nullopt);
  EXPECT_EQ(run({"3", "32", "0", "1"}), 0);
  EXPECT_EQ(run({"3", "38", "3"}), 1);
  EXPECT_EQ(run({"3", "37"}), 3);
}

TEST_F(CreateDb, AServiceInstalledFromADirectoryWithABlankStarts) {
  // The port mapper installed by rows 41 and 44 as the setup engine does, from a program directory whose
  // path holds a blank.
  const std::string dir = rootPath() + "/Program Files/Halvern";
  fs::create_directories(rootPath() + "/Program Files");
  fs::create_directory_symlink(hvtest::binDir(), dir);
  ASSERT_TRUE(hvtest::writeHiveNumber("Software\\Tarnwell\\Halvern\\Brevant\\PortMap", "Port",
                                      hvtest::freeTcpPort()));
  ASSERT_TRUE(
      hvtest::writeHiveText("Software\\Tarnwell\\Halvern\\Brevant\\Logs", "Logs Directory", rootPath()));
  const char* name = "Halvern Port Mapper";
  EXPECT_EQ(run({"2", "41", name, name, dir + "/hvpartsv", "3", "16"}), 0);
  EXPECT_EQ(run({"2", "44", name}), 0);
  EXPECT_EQ(os::svc::waitForState(name, os::svc::State::Running, 30000), 0u);
  EXPECT_EQ(run({"2", "43", name}), 1);
  EXPECT_EQ(run({"2", "45", name}), 0);
  EXPECT_EQ(os::svc::waitForState(name, os::svc::State::Stopped, 30000), 0u);
  os::svc::Status s;
  if (os::svc::query(name, s) == 0 && s.pid && s.state != os::svc::State::Stopped)
    ::kill(static_cast<pid_t>(s.pid), SIGKILL);
}

TEST_F(CreateDb, ArgumentBlockLimits) {
  // a row reading strings the command line did not give reads empty texts
  EXPECT_EQ(run({"2", "49"}), 1);
  // 521 characters fit a slot, 522 end the program
  EXPECT_EQ(run({"2", "49", std::string(521, 'x'), "y"}), 1);
  fs::remove(work_ + "/HVCreateDB64.log");
  EXPECT_EQ(run({"2", "42", std::string(522, 'x')}), 1);
  const auto lines = log();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("521"), std::string::npos) << lines[0];
}

TEST_F(CreateDb, LibraryThatCannotBeLoadedGivesTheLoadCode) {
  // a copy of the program in an installation without the setup libraries
  const std::string bin = rootPath() + "/inst/bin", lib = rootPath() + "/inst/lib";
  fs::create_directories(bin);
  fs::create_directories(lib);
  fs::copy_file(hvtest::binDir() + "/HVCreateDB64", bin + "/HVCreateDB64");
  fs::copy_file(hvtest::binDir() + "/../lib/libplatform_os.so", lib + "/libplatform_os.so");
  os::env::Block e = hvtest::rootEnvironment(rootPath());
  e.set("HALVERN_LIB", lib);
  e.unset("HALVERN_BIN");
  auto runThere = [&](std::vector<std::string> args) {
    args.insert(args.begin(), bin + "/HVCreateDB64");
    os::proc::StartOptions o;
    o.mode = os::proc::StartOptions::Mode::Wait;
    o.searchPath = false;
    o.environment = &e;
    o.workingDirectory = work_;
    int code = -1;
    EXPECT_EQ(os::proc::start(args, o, nullptr, &code), 0u);
    return code;
  };
  EXPECT_EQ(runThere({"2", "42", "x"}), 2);

  // The creation run takes place without its library, and says that it made nothing and why.
  std::ofstream(work_ + "/HV64.INI") << "[CreateDatabases]\ngsvQuilloDataDirectory=" << rootPath()
                                     << "\ngsvHVDataDirectory=" << rootPath()
                                     << "/hv\n[QSFHvcmd1]\nbCreateDB=1\n";
  fs::remove(work_ + "/HVCreateDB64.log");
  EXPECT_EQ(runThere({"0", "0", rootPath() + "/quillo.ini"}), 2);
  const auto lines = log();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front().rfind("Error 2 loading hvnsetup.dll: ", 0), 0u) << lines.front();
  EXPECT_EQ(lines.back(), "No database was made of the 1 asked for; the last failure: CreateDBFromTemplate " +
                              rootPath() +
                              "/hv/hvcmd.qsf from hvcmd.qtf: the groupware setup library is not loaded");
}
}  // namespace
