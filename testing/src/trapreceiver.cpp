/*
 * Runs snmptrapd as a child process on a free loopback UDP port, with its output and errors going
 * to a file that tests search for expected text. The constructor returns right after the fork,
 * without waiting until the daemon listens. waitFor polls the file, and the destructor terminates
 * the child and reaps it.
 */
#include "testing/trapreceiver.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>

#include "testing/ports.h"

namespace hvtest {
namespace {
std::string slurp(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
}  // namespace

bool TrapReceiver::available() {
  return ::access(kProgram, X_OK) == 0;
}

TrapReceiver::TrapReceiver(const std::string& dir) : out_(dir + "/snmptrapd.out") {
  port_ = freeUdpPort();
  std::string conf = dir + "/snmptrapd.conf";
  // Without an access rule or this setting, snmptrapd drops the traps it receives.
  std::ofstream(conf) << "disableAuthorization yes\n";
  std::string persist = dir + "/snmp";
  std::string listen = "udp:127.0.0.1:" + std::to_string(port_);
  pid_ = ::fork();
  if (pid_ == 0) {
    int fd = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    ::setenv("SNMP_PERSISTENT_DIR", persist.c_str(), 1);
    ::execl(kProgram, "snmptrapd", "-f", "-Lo", "-C", "-c", conf.c_str(), "-M", "/dev/null", listen.c_str(),
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
}

TrapReceiver::~TrapReceiver() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int st;
    ::waitpid(pid_, &st, 0);
  }
}

bool TrapReceiver::waitFor(const std::string& text, int ms) {
  // The time is counted in rounds of 20 ms: 100 gives five looks at the file, and less than 20
  // gives none.
  for (int i = 0; i < ms / 20; ++i) {
    if (slurp(out_).find(text) != std::string::npos) return true;
    int st;
    if (pid_ > 0 && ::waitpid(pid_, &st, WNOHANG) == pid_) {
      // The child is reaped here, so its number may be reused and the destructor must not signal
      // it. The file is read once more for text written just before the exit.
      pid_ = -1;
      return slurp(out_).find(text) != std::string::npos;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

bool TrapReceiver::running() {
  int st;
  // With WNOHANG, 0 means that the child exists and has not ended.
  return pid_ > 0 && ::waitpid(pid_, &st, WNOHANG) == 0;
}

std::string TrapReceiver::output() const {
  return slurp(out_);
}

}  // namespace hvtest
