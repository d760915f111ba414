/*
 * Creates, starts, watches and stops server processes for tests, handing each its root directory
 * through HALVERN_ROOT. A Server ties a name and a settings file to one process: makeServer writes
 * the settings, startServerProcess launches the program and waits for its registration, and the
 * destructor stops it. The ServersTest fixture owns its servers, and runAs starts the test
 * process's own runtime with the settings of one of them. Program runs that need no server go
 * through runProgram, runProgramIn or runProgramOutput.
 */
#include "testing/servers.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "os/ini.h"
#include "os/root.h"

namespace hvtest {

std::string binDir() {
  const char* b = std::getenv("HALVERN_BIN");
  return b ? b : std::filesystem::path(os::proc::currentProgramPath()).parent_path().string();
}

// A name that can't be canonicalized comes back unchanged.
std::string canonical(const std::string& n) {
  char out[256];
  uint16_t len = 0;
  return DNCanonicalize(0, nullptr, n.c_str(), out, sizeof out, &len) ? n : std::string(out);
}

std::string makeServer(const std::string& root, const std::string& name, const Settings& settings) {
  quillo::admin::ServerOptions o;
  o.settings = {{"TaskPath", binDir()}, {"ServerShutdownWait", "3"}, {"NetTimeout", "3000"}};
  for (const auto& e : settings) {  // the first occurrence of a variable wins, so the base one goes
    // This also drops an earlier entry of the same name from settings, so the last one given
    // holds: a NetTimeout of 500 replaces the 3000 above, and the list has each variable once.
    std::erase_if(o.settings, [&](const auto& kv) { return kv.first == e.first; });
    o.settings.push_back(e);
  }
  std::string ini;
  EXPECT_EQ(quillo::admin::MakeServer(root + "/servers", name, o, &ini), 0) << name;
  return ini;
}

os::env::Block rootEnvironment(const std::string& root) {
  os::env::Block e = os::env::Block::current();
  e.set("HALVERN_ROOT", root);
  return e;
}

int runProgram(const std::string& root, const std::string& program, const std::vector<std::string>& args) {
  return runProgramIn(root, "", program, args);
}

int runProgramIn(const std::string& root, const std::string& dir, const std::string& program,
                 const std::vector<std::string>& args) {
  std::vector<std::string> argv{binDir() + "/" + program};
  argv.insert(argv.end(), args.begin(), args.end());
  os::env::Block e = rootEnvironment(root);
  os::proc::StartOptions opts;
  opts.workingDirectory = dir;
  opts.mode = os::proc::StartOptions::Mode::Wait;
  opts.searchPath = false;
  opts.environment = &e;
  int code = -1;
  EXPECT_EQ(os::proc::start(argv, opts, nullptr, &code), 0u) << program;
  return code;
}

ProgramOutput runProgramOutput(const std::string& root, const std::string& dir, const std::string& program,
                               const std::vector<std::string>& args, const std::vector<std::string>& unset) {
  ProgramOutput r;
  std::vector<std::string> argv{binDir() + "/" + program};
  argv.insert(argv.end(), args.begin(), args.end());
  os::env::Block e = rootEnvironment(root);
  for (const auto& name : unset) e.unset(name);
  std::vector<std::string> env = e.entries();
  // These arrays point into argv and env, which must not change from here on. Everything is built
  // before the fork, so the child has just system calls left to make.
  std::vector<char*> av, ev;
  for (auto& a : argv) av.push_back(a.data());
  for (auto& v : env) ev.push_back(v.data());
  av.push_back(nullptr);
  ev.push_back(nullptr);
  int out[2], err[2];
  // Close-on-exec keeps the original pipe ends out of the program. The dup2 copies on 1 and 2 stay
  // open, so end of file comes once the program and its children have closed those.
  if (::pipe2(out, O_CLOEXEC) != 0) return r;
  if (::pipe2(err, O_CLOEXEC) != 0) {
    ::close(out[0]);
    ::close(out[1]);
    return r;
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    // A failed chdir shows up as exit code 126, a failed exec as 127.
    if (!dir.empty() && ::chdir(dir.c_str()) != 0) ::_exit(126);
    ::execve(av[0], av.data(), ev.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  // both read as they come, so that neither pipe fills while the program writes the other
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* into[2] = {&r.out, &r.err};
  // open counts the pipes that have not ended. A finished one gets fd -1, which poll ignores, and
  // after a failed fork the loop is not entered.
  for (int open = 2; open > 0 && pid > 0;) {
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[4096];
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        into[i]->append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        fds[i].fd = -1;
        --open;
      }
    }
  }
  ::close(out[0]);
  ::close(err[0]);
  int status = 0;
  // A program ended by a signal has no exit code, so r.code keeps its initial value.
  if (pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) r.code = WEXITSTATUS(status);
  EXPECT_GT(pid, 0) << program << " did not start";
  return r;
}

std::optional<quillo::admin::ServerRegistration> registration(const std::string& name) {
  return quillo::admin::FindServerRegistration(name);
}

std::optional<quillo::admin::ServerRegistration> registrationIn(const std::string& root,
                                                                const std::string& name) {
  std::error_code ec;
  // For this process's own root the library's lookup serves; for another root the registration
  // files are parsed here.
  if (std::filesystem::equivalent(root + "/network", os::root::dir("network"), ec)) return registration(name);
  const std::string wanted = canonical(name);
  for (const auto& e : std::filesystem::directory_iterator(root + "/network", ec)) {
    if (e.path().extension() != ".srv") continue;
    quillo::admin::ServerRegistration r;
    std::ifstream in(e.path());
    for (std::string line; std::getline(in, line);) {
      // Each line is split at its first equals sign, so a value may contain more of them: ini=/a=b
      // gives /a=b. Lines without one are skipped.
      const auto eq = line.find('=');
      if (eq == std::string::npos) continue;
      const std::string k = line.substr(0, eq), v = line.substr(eq + 1);
      if (k == "name") r.name = v;
      if (k == "pid") r.pid = static_cast<uint32_t>(std::strtoul(v.c_str(), nullptr, 10));
      if (k == "port") r.port = static_cast<uint16_t>(std::strtoul(v.c_str(), nullptr, 10));
      if (k == "datadir") r.dataDirectory = v;
      if (k == "ini") r.settingsFile = v;
    }
    if (r.name == wanted) return r;
  }
  return std::nullopt;
}

std::string console(const char* server, const std::string& cmd, QSTATUS* status) {
  QMEMHANDLE h = 0;
  QSTATUS st = QSFRemoteConsole(server, cmd.c_str(), &h);
  if (status) *status = st;
  std::string out;
  if (h) {
    // The text is copied out before the memory is unlocked and freed; without a handle the result
    // is empty.
    out = static_cast<const char*>(qcMemLock(h));
    qcMemUnlock(h);
    qcMemFree(h);
  }
  return out;
}

// When the registration does not come in time the result is false, but the process stays in proc
// and is still the caller's to stop.
bool startServerProcess(const std::string& root, const std::string& name, const std::string& ini,
                        os::proc::Process& proc, const std::string& hidden) {
  os::env::Block e = rootEnvironment(root);
  os::proc::StartOptions opts;
  opts.searchPath = false;
  opts.environment = &e;
  std::vector<std::string> argv{binDir() + "/qserver", "=" + ini};
  // hvhidden hides the directory and becomes the server: its process is the server's
  if (!hidden.empty()) argv.insert(argv.begin(), {binDir() + "/hvhidden", hidden});
  if (os::proc::start(argv, opts, &proc) != 0u) {
    ADD_FAILURE() << "qserver did not start for " << name;
    return false;
  }
  // Registered by this very process: a stale registration of an earlier one does not count.
  bool up = waitFor([&] {
    auto r = registrationIn(root, name);
    return r && r->pid == proc.pid();
  });
  EXPECT_TRUE(up) << name << " did not register";
  return up;
}

void killServer(os::proc::Process& p) {
  if (p.valid() && p.running()) {
    ::kill(static_cast<pid_t>(p.pid()), SIGKILL);
    // SIGKILL can't be caught; the wait gives the process time to be gone before the caller goes
    // on.
    p.wait(5000);
  }
}

// True means the process was already gone or ended within ms of SIGTERM; false means it had to be
// killed.
bool stopServer(os::proc::Process& p, uint32_t ms) {
  if (!p.valid() || !p.running()) return true;
  ::kill(static_cast<pid_t>(p.pid()), SIGTERM);
  if (p.wait(ms) == os::sync::Wait::Signaled) return true;
  killServer(p);
  return false;
}

// ---- Server ----------------------------------------------------------------------------------------------

Server::Server(std::string root, std::string name, std::string ini)
    : root_(std::move(root)), name_(canonical(name)), ini_(std::move(ini)) {
  if (!ini_.empty()) data_ = os::ini::getString(ini_, "Quillo", "Directory").value_or("");
}

Server::~Server() {
  stop();
}

uint16_t Server::port() const {
  auto r = registrationIn(root_, name_);
  return r ? r->port : 0;
}

bool Server::start() {
  return startServerProcess(root_, name_, ini_, proc_, hidden_);
}

std::string Server::console(const std::string& command, QSTATUS* status) const {
  return hvtest::console(name_.c_str(), command, status);
}

bool Server::waitForTask(const std::string& task, const std::string& text, int ms) const {
  // Kept outside the lambda so that the failure message can show the last listing.
  std::string listed;
  bool seen = waitFor(
      [&] {
        listed = console("show tasks");
        // For the task Router and the text Idle, "Router   Idle" matches, while "Router2 Idle"
        // fails for want of a blank after the name. The text is searched for past the name, so the
        // name itself can't satisfy it.
        for (size_t b = 0; b < listed.size();) {
          size_t e = listed.find('\n', b);
          std::string line = listed.substr(b, e == std::string::npos ? std::string::npos : e - b);
          // A line is the task name padded with blanks, then its text.
          if (line.rfind(task + " ", 0) == 0 && line.find(text, task.size()) != std::string::npos)
            return true;
          if (e == std::string::npos) break;
          b = e + 1;
        }
        return false;
      },
      ms);
  EXPECT_TRUE(seen) << name_ << " lists no task " << task << " with \"" << text << "\":\n" << listed;
  return seen;
}

// ---- fixtures --------------------------------------------------------------------------------------------

void ServersTest::TearDown() {
  qcRuntimeTerm();  // started by runAs or by the test itself; nothing when it does not run
  runtime_ = false;
  // Destroying the servers stops their processes, which has to come before RootTest takes its root
  // down.
  servers_.clear();
  RootTest::TearDown();
}

Server& ServersTest::addServer(const std::string& name, const Settings& settings,
                               const std::vector<std::string>& tasks) {
  Settings all = settings;
  // The names are joined with commas, so a and b become a,b. With no tasks given, a ServerTasks
  // entry in settings stands.
  if (!tasks.empty()) {
    std::string list;
    for (const auto& t : tasks) list += (list.empty() ? "" : ",") + t;
    all.push_back({"ServerTasks", list});
  }
  // Each Server has its own allocation, so references handed out stay good when the vector grows,
  // until TearDown clears it.
  servers_.push_back(std::make_unique<Server>(rootPath(), name, makeServer(rootPath(), name, all)));
  return *servers_.back();
}

Server& ServersTest::startServer(const std::string& name, const Settings& settings,
                                 const std::vector<std::string>& tasks) {
  Server& s = addServer(name, settings, tasks);
  // A failed start is reported as a test failure by start itself; the server is returned all the
  // same.
  s.start();
  return s;
}

void ServersTest::runAs(const Server& server) {
  // A runtime this fixture started earlier is ended first, so that the new one starts from the
  // given server's settings.
  if (runtime_) qcRuntimeTerm();
  runtime_ = qcRuntimeInit(server.ini().c_str()) == 0;
  EXPECT_TRUE(runtime_) << server.ini();
}

void ServerPairTest::SetUp() {
  ServersTest::SetUp();
  os::env::set("QUILLO_NO_EXTENSIONS", "1");
  // Both servers are created but not started; a test starts the ones it needs.
  alpha_ = &addServer(kAlpha, settings_);
  beta_ = &addServer(kBeta, settings_);
  runAs(*alpha_);
}

}  // namespace hvtest
