// Runs a piece of a test in a forked child, for behaviour that depends on state a process settles only once.
#pragma once
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

namespace rttest {
// fn returns "" when all is well, else what went wrong; the parent gets that text back.
inline std::string inChild(const std::function<std::string()>& fn) {
  int fds[2];
  if (pipe(fds) != 0) return "pipe failed";
  std::fflush(stdout);
  pid_t pid = fork();
  if (pid < 0) return "fork failed";
  if (pid == 0) {
    close(fds[0]);
    std::string result;
    try {
      result = fn();
    } catch (...) {
      result = "exception in child";
    }
    std::fflush(stdout);
    if (!result.empty()) (void)!write(fds[1], result.data(), result.size());
    close(fds[1]);
    _exit(0);
  }
  close(fds[1]);
  std::string out;
  char buf[512];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) out += " (child ended abnormally)";
  return out;
}

// Collects mismatches inside a child: check(cond, "what").
struct Checks {
  std::string failures;
  void check(bool ok, const std::string& what) {
    if (!ok) failures += what + "; ";
  }
  template <class A, class B>
  void eq(const A& a, const B& b, const std::string& what) {
    if (!(a == b)) failures += what + "; ";
  }
};
}  // namespace rttest
