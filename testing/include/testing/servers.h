// Real groupware servers in a test's machine root: settings files with short waits, qserver processes
// started, asked on their console and stopped as an operator would, two of them side by side. On the
// platform's public headers only.
//
//   class MyTest : public hvtest::ServersTest {};
//   TEST_F(MyTest, Something) {
//     hvtest::Server& alpha = startServer("CN=Alpha/O=Test", {{"RouterInterval", "20"}}, {"router"});
//     runAs(alpha);                              // this process works as Alpha: console, C calls
//     ASSERT_TRUE(alpha.waitForTask("Router", "Idle"));
//     EXPECT_EQ(alpha.console("show server").find("Server name: CN=Alpha/O=Test"), 0u);
//     EXPECT_TRUE(alpha.stop());                 // also done at the end of the test
//   }
#pragma once
#include <quillo/nquillo.h>
#include <quillo/qadmin.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "os/env.h"
#include "os/proc.h"
#include "testing/fixture.h"
#include "testing/quillo.h"

namespace hvtest {

// The build's programs: $HALVERN_BIN, else the test program's own directory.
std::string binDir();
// A name in canonical form ("Alpha/Test" -> "CN=Alpha/O=Test"); the name itself when it is not one.
std::string canonical(const std::string& name);

// A server's settings file and data directory under <root>/servers/<common name>, with short waits so that
// stops are quick (TaskPath the build's programs, ServerShutdownWait=3, NetTimeout=3000); `settings` add
// variables or replace those. Its path ("" on failure, reported).
std::string makeServer(const std::string& root, const std::string& name, const Settings& settings = {});

// The environment of programs started in the machine root.
os::env::Block rootEnvironment(const std::string& root);
// Runs one of the build's programs in the machine root to its end; its exit code (-1 when it did not start).
int runProgram(const std::string& root, const std::string& program, const std::vector<std::string>& args);
// The same in the working directory `dir`.
int runProgramIn(const std::string& root, const std::string& dir, const std::string& program,
                 const std::vector<std::string>& args);
// What a program said: its exit code (-1 when it did not start or end by itself), standard output and error.
struct ProgramOutput {
  int code = -1;
  std::string out, err;
};
// Runs one of the build's programs in the machine root to its end, in the working directory `dir` ("" the
// caller's), its output kept; `unset` are variables of this process's environment it does not get.
ProgramOutput runProgramOutput(const std::string& root, const std::string& dir, const std::string& program,
                               const std::vector<std::string>& args,
                               const std::vector<std::string>& unset = {});
inline int runQserver(const std::string& root, const std::vector<std::string>& args) {
  return runProgram(root, "qserver", args);
}

// What a server registered under its name: pid, port, data directory (the registration as it stands).
std::optional<quillo::admin::ServerRegistration> registration(const std::string& name);
// The same in the network directory of another machine root.
std::optional<quillo::admin::ServerRegistration> registrationIn(const std::string& root,
                                                                const std::string& name);
inline bool registered(const std::string& name) {
  return registration(name).has_value();
}

// The reply text of a console command ("" when there is none), asked through the platform's client call by
// this process's identity; `server` null for the process's own server.
std::string console(const char* server, const std::string& command, QSTATUS* status = nullptr);
inline std::string console(const std::string& command, QSTATUS* status = nullptr) {
  return console(nullptr, command, status);
}

// Starts "qserver =<ini>" in the machine root as `proc` and waits for its registration; with `hidden`, the
// server and its tasks run with that directory hidden from them (hvhidden).
bool startServerProcess(const std::string& root, const std::string& name, const std::string& ini,
                        os::proc::Process& proc, const std::string& hidden = {});
// Ends a server process at once (SIGKILL) and reaps it.
void killServer(os::proc::Process& p);
// Stops a server as its operator would (SIGTERM), so that it tells its tasks to quit and waits for them;
// killed when it has not ended within `ms`. True when it ended by itself.
bool stopServer(os::proc::Process& p, uint32_t ms = 8000);

// One qserver of a machine root; stopped (or killed) when it goes.
class Server {
 public:
  Server(std::string root, std::string name, std::string ini);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  const std::string& name() const { return name_; }  // canonical
  const std::string& ini() const { return ini_; }
  const std::string& dataDir() const { return data_; }
  os::proc::Process& process() { return proc_; }
  uint32_t pid() const { return proc_.pid(); }
  uint16_t port() const;  // 0 when not registered

  // Starts "qserver =<ini>" and waits for its registration.
  bool start();
  // From the next start on, the server runs with `dir` hidden from it (another machine's root).
  void hideOnStart(std::string dir) { hidden_ = std::move(dir); }
  bool running() const { return proc_.valid() && proc_.running(); }
  // A console command to this server (this process's identity must be one of its administrators: runAs).
  std::string console(const std::string& command, QSTATUS* status = nullptr) const;
  // Waits until "show tasks" lists a status line of `task` whose text holds `text`.
  bool waitForTask(const std::string& task, const std::string& text = "", int ms = 30000) const;
  bool stop(uint32_t ms = 8000) { return stopServer(proc_, ms); }
  void kill() { killServer(proc_); }

 private:
  std::string root_, name_, ini_, data_, hidden_;
  os::proc::Process proc_;
};

// A machine root whose servers end with the test; the platform runtime of this process (started by runAs or
// by the test) stops first.
class ServersTest : public RootTest {
 protected:
  void TearDown() override;
  // A server's settings (makeServer; `tasks` become ServerTasks), not started.
  Server& addServer(const std::string& name, const Settings& settings = {},
                    const std::vector<std::string>& tasks = {});
  // The same, started; a failure to start is reported (check started with running()).
  Server& startServer(const std::string& name, const Settings& settings = {},
                      const std::vector<std::string>& tasks = {});
  // This process works as `server`: the platform runtime starts on its settings file (once per test).
  void runAs(const Server& server);
  // Every server made, in the order made.
  std::vector<std::unique_ptr<Server>> servers_;

 private:
  bool runtime_ = false;
};

// Two servers of one machine root, Alpha and Beta (not started), and this process working as Alpha.
class ServerPairTest : public ServersTest {
 protected:
  static constexpr const char* kAlpha = "CN=Alpha/O=Test";
  static constexpr const char* kBeta = "CN=Beta/O=Test";
  // Settings of both servers, set before SetUp.
  explicit ServerPairTest(Settings settings = {}) : settings_(std::move(settings)) {}
  void SetUp() override;
  Server& alpha() { return *alpha_; }
  Server& beta() { return *beta_; }

  Settings settings_;

 private:
  Server* alpha_ = nullptr;
  Server* beta_ = nullptr;
};

}  // namespace hvtest
