// qservice [=<settings file>] [--name <service name>]: runs qserver as a service of the service table. The
// service loop starts "qserver =<ini>" as its child, answers a stop control with "qserver =<ini> -q", and
// reports Stopped when the child has ended.
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "os/proc.h"
#include "os/svc.h"

namespace fs = std::filesystem;

namespace {

// Runs the server program as a child process on behalf of a service manager and keeps the manager
// informed of its state. Two paths meet in Service: main starts the child and polls it, while
// control receives the manager's requests and merely records a stop for main to act on. The state
// and the stop flags they share are guarded by mu_, and every status goes out through setLocked.
constexpr const char* kDefaultName = "ormala kessra server";
// As win32ExitCode, this tells the manager that the actual code is in serviceExitCode.
constexpr std::uint32_t kServiceSpecificError = 1066;

struct Options {
  std::string ini, name = kDefaultName;
};

class Service {
 public:
  explicit Service(Options o) : opt_(std::move(o)) {
    // qserver is taken from the directory of this program, and the search path is turned off for
    // both starts.
    qserver_ = (fs::path(os::proc::currentProgramPath()).parent_path() / "qserver").string();
  }

  void main() {
    // Must come first: it fills in status_, which every later report uses.
    if (os::svc::registerHandler(
            opt_.name, [this](std::uint32_t c) { control(c); }, status_) != 0)
      return;
    report(os::svc::State::StartPending, 0, 1);
    std::vector<std::string> argv{qserver_};
    if (!opt_.ini.empty()) argv.push_back("=" + opt_.ini);
    os::proc::StartOptions so;
    so.searchPath = false;
    so.inheritHandles = false;
    if (os::proc::start(argv, so, &child_) != 0) {
      report(os::svc::State::Stopped, 2, 0);
      return;
    }
    report(os::svc::State::Running, 0, 0);
    for (;;) {
      // The wait doubles as the polling interval, so a stop request is noticed within about 100
      // ms.
      if (child_.wait(100) == os::sync::Wait::Signaled) break;
      std::unique_lock lk(mu_);
      if (stopAsked_ && !stopSent_) {
        stopSent_ = true;
        // Released before the call, which waits for another program to end; control would
        // otherwise block on mu_ all that time. stopSent_, set while still locked, keeps the
        // request from going out twice.
        lk.unlock();
        askServerToStop();
      }
    }
    std::uint32_t code = child_.exitCode();
    report(os::svc::State::Stopped, code, 0);
  }

 private:
  void control(std::uint32_t c) {
    std::lock_guard lk(mu_);
    if (c == os::svc::Stop || c == os::svc::Shutdown) {
      // Only a running service takes a stop. The move to StopPending makes a repeated stop do
      // nothing.
      if (state_ == os::svc::State::Running) {
        stopAsked_ = true;
        setLocked(os::svc::State::StopPending, 0, 1);
      }
      return;
    }
    setLocked(state_, 0, 0);  // Interrogate: the current state again
  }

  void askServerToStop() {
    std::vector<std::string> argv{qserver_};
    if (!opt_.ini.empty()) argv.push_back("=" + opt_.ini);
    argv.push_back("-q");
    os::proc::StartOptions so;
    so.mode = os::proc::StartOptions::Mode::Wait;
    so.searchPath = false;
    so.inheritHandles = false;
    int code = 0;
    // If the stop program cannot start or reports failure, the child is ended by force, so the
    // loop in main still comes to its end.
    if (os::proc::start(argv, so, nullptr, &code) != 0 || code != 0) child_.terminate(1);
  }

  void report(os::svc::State s, std::uint32_t exitCode, std::uint32_t checkPoint) {
    std::lock_guard lk(mu_);
    setLocked(s, exitCode, checkPoint);
  }

  // The caller must hold mu_. The mutex is not recursive, so control calls this directly rather
  // than report.
  void setLocked(os::svc::State s, std::uint32_t exitCode, std::uint32_t checkPoint) {
    state_ = s;
    os::svc::Status st;
    st.state = s;
    st.controlsAccepted = s == os::svc::State::Running ? (os::svc::AcceptStop | os::svc::AcceptShutdown) : 0;
    st.win32ExitCode = exitCode ? kServiceSpecificError : 0;
    st.serviceExitCode = exitCode;
    st.checkPoint = checkPoint;
    st.waitHint = checkPoint ? 30000 : 0;
    st.pid = os::proc::currentPid();
    status_.set(st);
  }

  Options opt_;
  std::string qserver_;
  os::proc::Process child_;
  os::svc::StatusHandle status_;
  std::mutex mu_;
  os::svc::State state_ = os::svc::State::Stopped;
  bool stopAsked_ = false, stopSent_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.size() > 1 && a[0] == '=') {
      // Made absolute because the child processes receive this path too.
      o.ini = fs::absolute(a.substr(1)).lexically_normal().string();
    } else if (a == "--name" && i + 1 < argc) {
      o.name = argv[++i];
    } else {
      std::fprintf(stderr, "usage: qservice [=<settings file>] [--name <service name>]\n");
      return 1;
    }
  }
  Service svc(o);
  os::Result rc = os::svc::runDispatcher({{o.name, [&](std::vector<std::string>) { svc.main(); }}});
  if (rc != 0) {
    std::fprintf(stderr, "qservice: the program was not started as the service %s (%u)\n", o.name.c_str(),
                 rc);
    return static_cast<int>(rc);
  }
  return 0;
}
