// os_testprog as a child of a test, with its standard output on a pipe so that the test can wait for "ready".
#pragma once
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "os/testing.h"

extern char** environ;

namespace hvostest {
class Child {
 public:
  explicit Child(std::vector<std::string> args) {
    args.insert(args.begin(), os::testing::testProgramPath());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    out_ = fds[0];
  }
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  // Reads one line of output (without its newline) within ms; empty on time-out or end of output.
  std::string line(int ms = 5000) {
    std::string s;
    for (;;) {
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, ms) <= 0) return s;
      char c;
      if (::read(out_, &c, 1) != 1 || c == '\n') return s;
      s.push_back(c);
    }
  }
  bool ready() { return line() == "ready"; }
  // Exit code, or 128 + signal.
  int wait() {
    int status = 0;
    if (waitpid(pid_, &status, 0) != pid_) return -1;
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  void kill() {
    ::kill(pid_, SIGKILL);
    wait();
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
};
}  // namespace hvostest
