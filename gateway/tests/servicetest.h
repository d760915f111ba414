// What the gateway's tests share: a machine root whose service table holds the program under test, free
// loopback ports, the program's log, and polls with real deadlines.
#pragma once
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "os/svc.h"
#include "testing/fixture.h"
#include "testing/hive.h"
#include "testing/msgclient.h"
#include "testing/ports.h"

namespace gwtest {

// The services' one-second passes and 15-second client waits pass ten times faster (set before any thread).
inline const bool kFast = (::setenv("HALVERN_TIME_FACTOR", "10", 1), true);
// A state change waited for through the service layer: 60 real seconds at that factor, the time a loaded
// machine may take to start a sanitized program; the wait ends as soon as the state is reached.
inline constexpr std::uint32_t kStateWaitMs = 600000;

inline std::string programPath(const std::string& program) {
  const char* bin = std::getenv("HALVERN_BIN");
  return std::string(bin ? bin : ".") + "/" + program;
}

using hvtest::freeTcpPort;

inline std::string slurp(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto p = text.find(what); p != std::string::npos; p = text.find(what, p + what.size())) ++n;
  return n;
}

// Polls `done` every 20 ms for at most `ms` real milliseconds.
inline bool waitUntil(const std::function<bool()>& done, int ms = 30000) {
  return hvtest::waitFor(done, ms);
}

// Connects `c` to a loopback port once something listens there: the paging server writes its port to its log
// before it listens, so the line alone does not say a connection is taken yet.
inline bool connectWhenListening(hvtest::RawConnection& c, std::uint16_t port, int ms = 30000) {
  return waitUntil([&] { return c.connect("127.0.0.1", port); }, ms);
}

// The program run from a shell, not by the service table: its exit status (the low byte of its code) and
// what it wrote on standard error.
inline int runFromShell(const std::string& program, std::string& errors, const std::string& dir) {
  const std::string err = dir + "/" + program + ".stderr";
  pid_t pid = ::fork();
  if (pid == 0) {
    std::freopen(err.c_str(), "w", stderr);
    ::execl(programPath(program).c_str(), program.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  errors = slurp(err);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs hvpage, the page-request client, with its arguments to its end: its exit code.
inline int runHvpage(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  const std::string path = programPath("hvpage");
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execv(path.c_str(), argv.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A machine root whose logs go to its logs/ directory, with one service of the given program installed.
class ServiceTest : public hvtest::RootTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kFast);
    RootTest::SetUp();
    logs_ = rootPath() + "/logs";
    std::filesystem::create_directories(logs_);
    ASSERT_TRUE(hvtest::writeHiveText("Software\\Tarnwell\\Halvern\\Brevant\\Logs", "Logs Directory", logs_));
    // The gateway's paging server listens too: on a free port, not on its fixed default.
    ASSERT_TRUE(hvtest::writeHiveNumber("Software\\Tarnwell\\Halvern\\Brevant\\Paging Server",
                                        "TCP/IP Port Number", freeTcpPort()));
  }
  void TearDown() override {
    for (const auto& n : installed_) {
      os::svc::Status s;
      if (os::svc::query(n, s) == os::err::kOk && s.state != os::svc::State::Stopped) {
        os::svc::control(n, os::svc::Stop);
        if (os::svc::waitForState(n, os::svc::State::Stopped, kStateWaitMs) != os::err::kOk && s.pid)
          ::kill(static_cast<pid_t>(s.pid), SIGKILL);
      }
    }
    RootTest::TearDown();
  }
  void install(const std::string& name, const std::string& program) {
    os::svc::Config c;
    c.name = name;
    c.displayName = name;
    c.imagePath = "\"" + programPath(program) + "\"";
    ASSERT_EQ(os::svc::install(c), os::err::kOk);
    installed_.push_back(name);
  }
  // Starts the service and waits for Running.
  void startRunning(const std::string& name) {
    ASSERT_EQ(os::svc::start(name), os::err::kOk);
    ASSERT_EQ(os::svc::waitForState(name, os::svc::State::Running, kStateWaitMs), os::err::kOk);
  }
  void stopService(const std::string& name) {
    ASSERT_EQ(os::svc::control(name, os::svc::Stop), os::err::kOk);
    ASSERT_EQ(os::svc::waitForState(name, os::svc::State::Stopped, kStateWaitMs), os::err::kOk);
  }
  std::string log(const std::string& file) const { return slurp(logs_ + "/" + file); }
  bool logHas(const std::string& file, const std::string& text, int ms = 30000) const {
    return waitUntil([&] { return log(file).find(text) != std::string::npos; }, ms);
  }

  std::string logs_;
  std::vector<std::string> installed_;
};

}  // namespace gwtest
