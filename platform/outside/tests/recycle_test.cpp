// hvrecycl and hvstart recycle a real qserver of the machine root: stopped gracefully and restarted as a
// program, killed when it ignores the stop, and stopped and restarted as a service through qservice. The
// recycle's own waits (12-second steps, the restart wait, the check interval) run on the platform clock made
// fast for the two programs; the servers keep real time.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "hvrt/hvparam.h"
#include "hvrt/killpc.h"
#include "os/env.h"
#include "os/svc.h"
#include "os/testing.h"
#include "testing/servers.h"

namespace {
namespace fs = std::filesystem;
using namespace hvtest;

constexpr const char* kServer = "CN=Recycle/O=Test";
constexpr const char* kService = "ormala kessra server";
// The recycle's clock runs this much faster: its longest graceful wait (300 s) is a minute of real time, as
// long as a loaded machine under the sanitizers may take to shut a server down, and its fixed pauses a few
// seconds.
constexpr const char* kTimeFactor = "5";

class RecycleTest : public ServersTest {
 protected:
  void SetUp() override {
    ServersTest::SetUp();
    os::env::set("HVQUILLOPARTITION", "0");
    os::env::unset("QUILLO_NO_EXTENSIONS");
    logs_ = rootPath() + "/logs";
    fs::create_directories(logs_);
    server_ = &addServer(kServer, {{"EXTMGR_ADDINS", "hvprocmapext"}});
    ini_ = server_->ini();
    ASSERT_FALSE(ini_.empty());
    const std::string& data = server_->dataDir();
    ASSERT_EQ(SetParamStringEx("Logs Directory", logs_.c_str(), "Logs", HV_COMPONENT_BREVANT), 1);
    ASSERT_EQ(SetParamStringEx("Quillo.ini Location", ini_.c_str(), "Quillo", HV_COMPONENT_BREVANT), 1);
    ASSERT_EQ(SetParamStringEx("Data Directory", data.c_str(), "Quillo", HV_COMPONENT_BREVANT), 1);
    ASSERT_EQ(SetParamStringEx("Executable Directory", binDir().c_str(), "Quillo", HV_COMPONENT_BREVANT), 1);
    ASSERT_EQ(SetParamStringEx("Server Name", "Recycle/Test", "Quillo", HV_COMPONENT_BREVANT), 1);
    ASSERT_EQ(SetParamString("Monitor Executable Directory", binDir().c_str(), "HVAgent"), 1);
    ASSERT_EQ(SetParamString("Notification Level", "LIMITED", "Recycle"), 1);
    ASSERT_EQ(SetParamInt("Reboot", 0, "Recycle"), 1);
    // Each notification (at this level: the outcome) runs a recorder of its message.
    ASSERT_EQ(SetParamInt("Run Action Program", 1, "Recycle"), 1);
    const std::string recorder =
        "\"" + os::testing::testProgramPath() + "\" record \"" + rootPath() + "/notified.txt\"";
    ASSERT_EQ(SetParamString("Action Program", recorder.c_str(), "Recycle"), 1);
  }
  void TearDown() override {
    os::svc::Status st;
    if (os::svc::query(kService, st) == 0) {
      if (st.state != os::svc::State::Stopped) {
        os::svc::control(kService, os::svc::Stop);
        os::svc::waitForState(kService, os::svc::State::Stopped, 8000);
      }
      os::svc::remove(kService);
    }
    // A server the recycle started is no child of the test; the test is done with it.
    if (auto reg = registration(kServer)) {
      const auto pid = static_cast<pid_t>(reg->pid);
      ::kill(pid, SIGKILL);
      waitFor([pid] { return ::kill(pid, 0) != 0; }, 5000);
    }
    ServersTest::TearDown();
  }

  // Waits until the server of this root is registered in the process map, as its extension does at load.
  static bool inProcessMap() {
    return waitFor([] {
      std::int32_t pid = 0;
      return GetQuilloAppPID("QSERVER", &pid) > 0;
    });
  }
  // Waits until a server other than the process `before` has registered under the server's name: the
  // recycle's "restarted" follows the process map, which the new server joins before it registers.
  static std::optional<quillo::admin::ServerRegistration> registeredAfter(std::uint32_t before) {
    std::optional<quillo::admin::ServerRegistration> now;
    waitFor([&] {
      now = registration(kServer);
      return now && now->pid != before;
    });
    return now;
  }
  // Runs hvrecycl with the recycle's waits fast; it ends once it has started the starter.
  int recycle(const std::vector<std::string>& args) {
    std::vector<std::string> argv{binDir() + "/hvrecycl"};
    argv.insert(argv.end(), args.begin(), args.end());
    os::env::Block e = rootEnvironment(rootPath());
    e.set("HALVERN_TIME_FACTOR", kTimeFactor);
    os::proc::StartOptions o;
    o.mode = os::proc::StartOptions::Mode::Wait;
    o.searchPath = false;
    o.environment = &e;
    int code = -1;
    EXPECT_EQ(os::proc::start(argv, o, nullptr, &code), 0u);
    return code;
  }
  std::string file(const std::string& path) const {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::string log() const { return file(logs_ + "/hvrecycle.log"); }
  bool logHas(const std::string& text, int ms = 60000) const {
    return waitFor([&] { return log().find(text) != std::string::npos; }, ms);
  }
  // Switches that keep a recycle within a few seconds of real time at the fast clock; a graceful stop may
  // take its time on a busy machine, one that hangs is given up after two looks.
  // The graceful wait (its longest, a minute at the factor) ends as soon as the server is gone; a loaded
  // machine took more than 20 s to shut a server down.
  static std::vector<std::string> quick(std::vector<std::string> more = {}) {
    std::vector<std::string> s{"/W:300", "/P:20", "/T:10", "/R:20", "/M:0", "/Y:0", "/Z:0"};
    s.insert(s.end(), more.begin(), more.end());
    return s;
  }

  Server* server_ = nullptr;
  std::string ini_, logs_;
};

TEST_F(RecycleTest, AProgramServerIsStoppedGracefullyAndStartedAgain) {
  ASSERT_TRUE(server_->start());
  ASSERT_TRUE(inProcessMap());
  const std::uint32_t before = registration(kServer)->pid;

  EXPECT_EQ(recycle(quick()), 0);
  EXPECT_EQ(server_->process().wait(60000), os::sync::Wait::Signaled) << "the first server ended";
  ASSERT_TRUE(logHas("Halvern Monitor: Quillo server Recycle/Test successfully restarted.")) << log();
  auto after = registeredAfter(before);
  ASSERT_TRUE(after);
  EXPECT_NE(after->pid, before);
  const std::string text = log();
  EXPECT_NE(text.find("Halvern Monitor: Quillo server Recycle/Test stopped gracefully."), std::string::npos);
  EXPECT_NE(text.find("HVStart was started successfully"), std::string::npos);
  EXPECT_NE(text.find("Starting Quillo server"), std::string::npos);
  EXPECT_EQ(text.find("Trying to kill"), std::string::npos) << "no kill was needed";
  // The starter notified the restart through the action program.
  EXPECT_TRUE(waitFor([&] {
    return file(rootPath() + "/notified.txt").find("Quillo server Recycle/Test successfully restarted.") !=
           std::string::npos;
  }));
}

TEST_F(RecycleTest, AServerThatIgnoresTheStopIsKilledAndStartedAgain) {
  ASSERT_TRUE(server_->start());
  ASSERT_TRUE(inProcessMap());
  ::kill(static_cast<pid_t>(server_->pid()), SIGSTOP);  // hears nothing from now on

  EXPECT_EQ(recycle(quick({"/W:20"})), 0);
  EXPECT_EQ(server_->process().wait(60000), os::sync::Wait::Signaled);
  ASSERT_TRUE(logHas("Halvern Monitor: Quillo server Recycle/Test successfully restarted.")) << log();
  const std::string text = log();
  EXPECT_NE(text.find("Halvern Monitor: Quillo server Recycle/Test could not be stopped gracefully."),
            std::string::npos);
  EXPECT_NE(text.find("Halvern Monitor: Trying to kill Quillo tasks. . ."), std::string::npos);
  EXPECT_NE(text.find("Halvern Monitor: Quillo server Recycle/Test stopped."), std::string::npos) << text;
  auto after = registeredAfter(server_->pid());
  ASSERT_TRUE(after);
  EXPECT_NE(after->pid, server_->pid());
}

TEST_F(RecycleTest, AServiceServerIsStoppedAndStartedThroughItsService) {
  os::svc::Config c;
  c.name = c.displayName = kService;
  c.imagePath = "\"" + binDir() + "/qservice\" \"=" + ini_ + "\"";
  ASSERT_EQ(os::svc::install(c), 0u);
  ASSERT_EQ(os::svc::start(kService), 0u);
  ASSERT_TRUE(waitFor([] { return registered(kServer); }));
  ASSERT_TRUE(inProcessMap());
  os::svc::Status st;
  ASSERT_EQ(os::svc::query(kService, st), 0u);
  const std::uint32_t servicePid = st.pid;
  const std::uint32_t serverPid = registration(kServer)->pid;

  EXPECT_EQ(recycle(quick()), 0);  // no /G: the running service is seen
  ASSERT_TRUE(logHas("Halvern Monitor: Quillo server Recycle/Test successfully restarted.")) << log();
  const std::string text = log();
  EXPECT_NE(text.find("Halvern Monitor: Quillo server Recycle/Test stopped gracefully."), std::string::npos);
  EXPECT_NE(text.find("Connected to ormala kessra server service"), std::string::npos) << text;
  EXPECT_EQ(text.find("Starting Quillo server"), std::string::npos) << "not started as a program";
  ASSERT_EQ(os::svc::query(kService, st), 0u);
  EXPECT_EQ(st.state, os::svc::State::Running);
  EXPECT_NE(st.pid, servicePid);
  auto after = registeredAfter(serverPid);
  ASSERT_TRUE(after);
  EXPECT_NE(after->pid, serverPid);
}
}  // namespace
