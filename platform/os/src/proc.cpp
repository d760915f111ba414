// Processes from /proc, handles on pidfds (a handle keeps naming its process after the pid is reused), and
// program starts by fork/exec with every decision taken before the fork.
#include "os/proc.h"
#include "os/fd.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "os/clock.h"
#include "os/path.h"
#include "os/root.h"

namespace os::proc {
namespace {
// Called through syscall(2): the C library's declarations lack C linkage in some versions.
int pidfd_open(pid_t pid, unsigned flags) {
  return static_cast<int>(syscall(SYS_pidfd_open, pid, flags));
}
int pidfd_send_signal(int fd, int sig, siginfo_t* info, unsigned flags) {
  return static_cast<int>(syscall(SYS_pidfd_send_signal, fd, sig, info, flags));
}

using ::os::Fd;

// The limit is tested between reads of up to 4096 bytes, so the result can be longer than max;
// list() passes 1 just to learn whether there is any content. A missing file, a read error at the
// start and an empty file all give an empty string.
std::string readFile(const std::string& path, std::size_t max = 65536) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return {};
  std::string out;
  char buf[4096];
  while (out.size() < max) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// The start time is in clock ticks since boot. Together with the pid it tells a process from a
// later one that got the same number.
struct StatFields {
  char state = 0;
  std::uint32_t ppid = 0;
  std::uint64_t startTime = 0;
};

// Returns false if the process is gone or the line is too short. The state may already be set by
// then, so f counts only when the result is true.
bool readStat(std::uint32_t pid, StatFields& f) {
  std::string s = readFile("/proc/" + std::to_string(pid) + "/stat", 4096);
  // The program name in parentheses may hold spaces and ')' itself, so parsing starts after the
  // last one.
  auto close = s.rfind(')');
  if (close == std::string::npos || close + 2 >= s.size()) return false;
  const char* p = s.c_str() + close + 2;
  f.state = *p;
  // Fields after the state: ppid is field 4, starttime field 22.
  std::vector<std::string_view> fields;
  std::string_view rest(p);
  while (!rest.empty()) {
    auto sp = rest.find(' ');
    fields.push_back(rest.substr(0, sp));
    if (sp == std::string_view::npos) break;
    rest.remove_prefix(sp + 1);
  }
  // The list begins at field 3, so field 4 is at index 1 and field 22 at index 19, which takes 20
  // entries.
  if (fields.size() < 20) return false;
  f.ppid = static_cast<std::uint32_t>(std::strtoul(std::string(fields[1]).c_str(), nullptr, 10));
  f.startTime = std::strtoull(std::string(fields[19]).c_str(), nullptr, 10);
  return true;
}

std::string readLink(const std::string& path) {
  char buf[PATH_MAX];
  // readlink writes no terminating zero; the length comes from its result.
  ssize_t n = readlink(path.c_str(), buf, sizeof buf - 1);
  if (n <= 0) return {};
  std::string s(buf, static_cast<std::size_t>(n));
  constexpr std::string_view kDeleted = " (deleted)";
  // The kernel adds this suffix when the executable was removed or replaced while running. Without
  // the cut, the path and the name made from it would change under a live process.
  if (s.size() > kDeleted.size() && s.compare(s.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0)
    s.resize(s.size() - kDeleted.size());
  return s;
}

// Exit codes of children the layer reaped, so a second handle on the same child still learns it.
std::mutex gCodesMu;
// Allocated once and never destroyed, because the detached reaper thread may still use it while
// the program exits. Callers hold gCodesMu.
std::map<std::uint32_t, std::uint32_t>& reapedCodes() {
  static auto* m = new std::map<std::uint32_t, std::uint32_t>;
  return *m;
}
void rememberCode(std::uint32_t pid, std::uint32_t code) {
  std::lock_guard lk(gCodesMu);
  auto& m = reapedCodes();
  // Keeps the map to at most 1025 entries by dropping the lowest pid. When a pid is reused, the
  // newer child's code replaces the old one.
  if (m.size() > 1024) m.erase(m.begin());
  m[pid] = code;
}
std::optional<std::uint32_t> recalledCode(std::uint32_t pid) {
  std::lock_guard lk(gCodesMu);
  auto it = reapedCodes().find(pid);
  if (it == reapedCodes().end()) return std::nullopt;
  return it->second;
}

std::uint32_t codeFromStatus(int status) {
  if (WIFEXITED(status)) return static_cast<std::uint32_t>(WEXITSTATUS(status));
  // Follows the shell's convention: a child killed by signal 9 gives 137.
  if (WIFSIGNALED(status)) return 128u + static_cast<std::uint32_t>(WTERMSIG(status));
  return 0;
}

// Reaps children whose handles were closed while they still ran, so none stays a zombie.
class Reaper {
 public:
  static Reaper& instance() {
    // Never destroyed, since its detached thread runs for the rest of the program.
    static auto* r = new Reaper;
    return *r;
  }
  // Takes over the pidfd, which the thread closes once the child has ended; the caller must not
  // close it. The thread starts with the first adoption. The write to wake_ ends a poll in
  // progress, which would otherwise know nothing of the new descriptor.
  void adopt(std::uint32_t pid, int pidfd) {
    std::lock_guard lk(mu_);
    if (wake_ < 0) {
      wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
      std::thread([this] { run(); }).detach();
    }
    pending_.emplace_back(pid, pidfd);
    std::uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
  }

 private:
  void run() {
    // Only this thread touches watched. New children come through pending_ under the lock, so the
    // lock is not held during poll.
    std::vector<std::pair<std::uint32_t, int>> watched;
    for (;;) {
      {
        std::lock_guard lk(mu_);
        for (auto& p : pending_) watched.push_back(p);
        pending_.clear();
      }
      // Slot 0 is the wake descriptor, so watched[i] belongs to fds[i + 1].
      std::vector<pollfd> fds;
      fds.push_back({wake_, POLLIN, 0});
      for (auto& [pid, fd] : watched) fds.push_back({fd, POLLIN, 0});
      int n = poll(fds.data(), fds.size(), -1);
      // After an interrupted poll the revents are still 0, so the rest of the pass does nothing
      // and the loop polls again.
      if (n < 0 && errno != EINTR) return;
      if (fds[0].revents & POLLIN) {
        // Reading sets the event counter back to 0; otherwise each later poll would return at
        // once.
        std::uint64_t v;
        (void)!::read(wake_, &v, sizeof v);
      }
      // Runs backwards so that erasing an entry does not shift those still to be checked, which
      // must stay in step with fds.
      for (std::size_t i = watched.size(); i-- > 0;) {
        if (fds[i + 1].revents == 0) continue;
        int status = 0;
        // A readable pidfd means the child has ended, so this need not block. If the child was
        // already reaped elsewhere, waitpid fails and only the descriptor is closed.
        if (waitpid(static_cast<pid_t>(watched[i].first), &status, WNOHANG) > 0)
          rememberCode(watched[i].first, codeFromStatus(status));
        ::close(watched[i].second);
        watched.erase(watched.begin() + static_cast<std::ptrdiff_t>(i));
      }
    }
  }
  std::mutex mu_;
  int wake_ = -1;
  std::vector<std::pair<std::uint32_t, int>> pending_;
};

bool isRegular(const std::string& p, bool needExec) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return !needExec || access(p.c_str(), X_OK) == 0;
}

bool endsWithWindowsSuffix(std::string_view s) {
  // Five characters are the least that leave a name before the suffix, as in "a.exe".
  if (s.size() < 5 || s[s.size() - 4] != '.') return false;
  std::string ext;
  for (char c : s.substr(s.size() - 3)) ext.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
  return ext == "exe" || ext == "com" || ext == "bat" || ext == "cmd";
}

std::string nativeProgram(std::string_view name) {
  const bool windowsForm = name.find('\\') != std::string_view::npos ||
                           (name.size() >= 2 && name[1] == ':' &&
                            ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z')));
  // A backslash or a leading drive letter, as in "C:", marks the Windows form; other names pass
  // unchanged.
  return windowsForm ? path::toNative(name) : std::string(name);
}
}  // namespace

// ---- listing and names

std::string programName(std::string_view p) {
  // Cuts at the first dot, while currentProgramName() cuts at the last.
  return path::cutAtFirstDot(path::baseName(p));
}

// A zombie is treated as absent although its /proc entry remains until its parent reaps it.
std::optional<Info> query(std::uint32_t pid) {
  StatFields f;
  if (pid == 0 || !readStat(pid, f) || f.state == 'Z' || f.state == 'X') return std::nullopt;
  Info info{pid, f.ppid, {}, {}, f.startTime};
  const std::string base = "/proc/" + std::to_string(pid);
  info.exePath = readLink(base + "/exe");
  if (!info.exePath.empty()) {
    info.name = programName(info.exePath);
  } else {
    // The exe link cannot be read for many processes of other users, so the name then comes from
    // the first argument, which ends at the first zero byte.
    std::string cmd = readFile(base + "/cmdline", 4096);
    std::string argv0 = cmd.substr(0, cmd.find('\0'));
    info.name = argv0.empty() ? "unknown" : programName(argv0);
  }
  return info;
}

// Results come in ascending pid order, and max limits the entries returned, not those looked at.
// With more processes than max, the highest pids are left out.
std::vector<Info> list(std::size_t max) {
  std::vector<std::uint32_t> pids;
  if (DIR* d = opendir("/proc")) {
    while (dirent* e = readdir(d)) {
      char* end = nullptr;
      unsigned long v = std::strtoul(e->d_name, &end, 10);
      // Only names that are numbers throughout are processes; "self" or "meminfo" stop the
      // conversion early.
      if (end && *end == 0 && v > 0) pids.push_back(static_cast<std::uint32_t>(v));
    }
    closedir(d);
  }
  std::sort(pids.begin(), pids.end());
  std::vector<Info> out;
  for (auto pid : pids) {
    if (out.size() >= max) break;
    // Kernel threads have an empty command line.
    if (readFile("/proc/" + std::to_string(pid) + "/cmdline", 1).empty()) continue;
    // The process may have ended since the directory was read; query() then gives nothing and it
    // is skipped.
    if (auto info = query(pid)) out.push_back(std::move(*info));
  }
  return out;
}

std::optional<std::uint32_t> parentPid(std::uint32_t pid) {
  StatFields f;
  // Unlike query(), this still answers for a zombie.
  if (pid == 0 || !readStat(pid, f)) return std::nullopt;
  return f.ppid;
}

Result queryBasicInfo(std::uint32_t pid, BasicInfo& out) {
  std::memset(&out, 0, sizeof out);
  StatFields f;
  if (pid == 0 || !readStat(pid, f)) {
    // The directory exists but its stat could not be used: that is reported as access denied. Pid
    // 0 and pids without a directory are invalid parameters.
    if (pid != 0 && access(("/proc/" + std::to_string(pid)).c_str(), F_OK) == 0) {
      err::setLast(err::kAccessDenied);
      return err::kAccessDenied;
    }
    err::setLast(err::kInvalidParameter);
    return err::kInvalidParameter;
  }
  out.exitStatus = (f.state == 'Z' || f.state == 'X') ? 0 : static_cast<std::int32_t>(kStillActive);
  out.pid = pid;
  out.parentPid = f.ppid;
  return err::kOk;
}

bool isAlive(std::uint32_t pid) {
  StatFields f;
  if (pid == 0 || !readStat(pid, f) || f.state == 'Z' || f.state == 'X') return false;
  // Signal 0 sends nothing and only checks that the process exists and may be signalled, so true
  // means running and open to signals from this caller.
  return ::kill(static_cast<pid_t>(pid), 0) == 0;
}

std::string currentProgramPath() {
  return readLink("/proc/self/exe");
}
std::string currentProgramName() {
  return path::cutAtLastDot(path::baseName(currentProgramPath()));
}
std::uint32_t currentPid() {
  return static_cast<std::uint32_t>(getpid());
}

std::optional<std::string> findProgram(std::string_view rawName) {
  if (rawName.empty()) return std::nullopt;
  const std::string name = nativeProgram(rawName);
  std::vector<std::string> candidates{name};
  // "tool.exe" is also looked for as "tool", after the full name.
  if (endsWithWindowsSuffix(name)) candidates.push_back(name.substr(0, name.size() - 4));
  if (name.find('/') != std::string::npos) {
    // A path is taken as written; an existing file that may not be executed is still "found" (exec tells 5).
    for (auto& c : candidates)
      if (isRegular(c, false)) return c;
    return std::nullopt;
  }
  // The program directory comes before PATH, so a program there wins over one of the same name
  // elsewhere.
  std::vector<std::string> dirs{root::binDir()};
  if (auto p = env::get("PATH")) {
    std::string_view rest = *p;
    for (;;) {
      auto colon = rest.find(':');
      std::string d(rest.substr(0, colon));
      // An empty PATH entry stands for the current directory.
      dirs.push_back(d.empty() ? "." : d);
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  // The full name is tried in every directory before the shortened one, so "tool.exe" late in PATH
  // beats "tool" early in it. Here a file must be executable to count.
  for (auto& c : candidates)
    for (auto& d : dirs) {
      std::string full = path::join(d, c);
      if (isRegular(full, true)) return full;
    }
  return std::nullopt;
}

// ---- handles

Process::~Process() {
  // Destroying a handle does not end its process; close() passes a child that is still running to
  // the reaper.
  close();
}

Process::Process(Process&& o) noexcept {
  *this = std::move(o);
}

Process& Process::operator=(Process&& o) noexcept {
  // Without this test a move onto itself would close the handle and lose it.
  if (this != &o) {
    close();
    pid_ = std::exchange(o.pid_, 0);
    // The source is left at -1, so its destructor does not close the descriptor that now belongs
    // here.
    fd_ = std::exchange(o.fd_, -1);
    child_ = std::exchange(o.child_, false);
    reaped_ = std::exchange(o.reaped_, false);
    code_ = std::exchange(o.code_, 0);
    terminated_ = std::exchange(o.terminated_, false);
    terminateCode_ = std::exchange(o.terminateCode_, 0);
  }
  return *this;
}

Result Process::open(std::uint32_t pid, std::uint32_t rights, Process& out) {
  out.close();
  // A pid above INT_MAX would turn negative as a pid_t, and kill() takes negative numbers as
  // process groups.
  if (pid == 0 || pid > static_cast<std::uint32_t>(INT_MAX)) return err::fail(EINVAL);
  int fd = pidfd_open(static_cast<pid_t>(pid), 0);
  if (fd < 0) {
    if (errno == ESRCH) return err::fail(EINVAL);
    return err::fail(errno);
  }
  Fd guard(fd);
  // Asks for the right to terminate now, so that a refusal shows on opening and not first in
  // terminate().
  if ((rights & Terminate) && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == EPERM)
    return err::fail(EACCES);
  out.pid_ = pid;
  out.fd_ = guard.release();
  auto ppid = parentPid(pid);
  // Only a parent can collect an exit status with waitpid, so child_ decides whether the real exit
  // code can be had.
  out.child_ = ppid && *ppid == currentPid();
  return err::kOk;
}

// Collects the exit status once and keeps it in code_. For a process that is not a child it does
// nothing and returns false. With block false, a child still running also gives false.
bool Process::reap(bool block) const {
  if (!child_ || reaped_) return reaped_;
  int status = 0;
  pid_t r;
  do r = waitpid(static_cast<pid_t>(pid_), &status, block ? 0 : WNOHANG);
  while (r < 0 && errno == EINTR);
  if (r > 0) {
    code_ = codeFromStatus(status);
    rememberCode(pid_, code_);
    reaped_ = true;
  } else if (r < 0) {  // reaped elsewhere (another handle, the reaper)
    // The status can be collected only once. If another handle or the reaper got it first, the
    // code comes from the remembered ones, or is 0 if none is kept.
    code_ = recalledCode(pid_).value_or(0);
    reaped_ = true;
  }
  return reaped_;
}

bool Process::running() const {
  if (!valid()) return false;
  if (reaped_) return false;
  // start() leaves a handle with a pid but no descriptor when a detached program could not be
  // opened; it reads as ended.
  if (fd_ < 0) return false;
  pollfd p{fd_, POLLIN, 0};
  // A pidfd becomes readable when its process ends, and the zero timeout makes this a mere look.
  // The blocking reap that follows therefore returns at once.
  if (poll(&p, 1, 0) > 0) {
    reap(true);
    return false;
  }
  return true;
}

std::uint32_t Process::exitCode() const {
  // Must come first: running() also reaps an ended child and so fills in code_.
  if (running()) return kStillActive;
  if (child_) return code_;
  return terminated_ ? terminateCode_ : 0;
}

// The signal goes through the pidfd, so it cannot hit another process that got the same pid.
// SIGKILL carries no exit code, so the given one is kept for exitCode() to report on processes
// that are not children. Success means the signal was sent; a caller that needs the process gone
// must still wait. A process already ended counts as success.
Result Process::terminate(std::uint32_t exitCode) {
  if (!valid()) return err::fail(EBADF);
  if (!running()) return err::kOk;
  if (pidfd_send_signal(fd_, SIGKILL, nullptr, 0) != 0 && errno != ESRCH) return err::fail(errno);
  terminated_ = true;
  terminateCode_ = exitCode;
  return err::kOk;
}

sync::Wait Process::wait(std::uint32_t ms) const {
  if (!valid()) {
    err::setLast(err::kInvalidHandle);
    return sync::Wait::Failed;
  }
  if (reaped_ || fd_ < 0) return sync::Wait::Signaled;
  const bool forever = ms == sync::kInfinite;
  std::uint64_t real = forever ? 0 : clock::scaled(ms);
  timespec t0{};
  clock_gettime(CLOCK_MONOTONIC, &t0);
  for (;;) {
    // poll takes an int, and a larger value could turn negative, which means to wait without
    // limit.
    int timeout = forever ? -1 : static_cast<int>(std::min<std::uint64_t>(real, INT_MAX));
    pollfd p{fd_, POLLIN, 0};
    int n = poll(&p, 1, timeout);
    if (n > 0) {
      reap(true);
      return sync::Wait::Signaled;
    }
    if (n == 0) return sync::Wait::Timeout;
    if (errno != EINTR) {
      err::fail(errno);
      return sync::Wait::Failed;
    }
    if (!forever) {
      timespec t1{};
      clock_gettime(CLOCK_MONOTONIC, &t1);
      // After a signal only the rest is waited for: 500 ms interrupted after 200 leaves 300. A
      // negative nanosecond part works out, as from 1.9 s to 2.0 s: 1000 - 900 = 100. Moving t0 on
      // keeps the same time from being taken off twice.
      std::uint64_t spent =
          static_cast<std::uint64_t>((t1.tv_sec - t0.tv_sec) * 1000 + (t1.tv_nsec - t0.tv_nsec) / 1000000);
      if (spent >= real) return sync::Wait::Timeout;
      real -= spent;
      t0 = t1;
    }
  }
}

void Process::close() {
  if (fd_ >= 0) {
    // A child still running must be reaped later, so its descriptor passes to the reaper and is
    // only forgotten here. In the other cases nobody else needs it and it is closed. pid_ is
    // cleared after this, since adopt() needs it.
    if (child_ && !reaped_ && !reap(false)) {
      Reaper::instance().adopt(pid_, fd_);
      fd_ = -1;
    } else {
      ::close(fd_);
      fd_ = -1;
    }
  }
  pid_ = 0;
  child_ = false;
  reaped_ = false;
  code_ = 0;
  terminated_ = false;
  terminateCode_ = 0;
}

// ---- starting programs

namespace {
// Everything the child needs, prepared before fork: after fork only async-signal-safe calls are made.
struct Launch {
  std::string program;
  std::vector<std::string> args, envs;
  // These point into the strings of args and envs, which must not be changed, copied or moved once
  // the pointers are taken.
  std::vector<char*> argv, envp;
  std::string cwd;
  // -1 leaves the stream as inherited.
  int stdinFd = -1, outFd = -1;
  bool setsidChild = false, newGroup = false, closeAll = false, detached = false;
};

// Used between fork and exec, so it keeps to write(). On an error it gives up, as there is no one
// left to tell.
void writeAll(int fd, const void* p, std::size_t n) {
  const char* c = static_cast<const char*>(p);
  while (n > 0) {
    ssize_t w = ::write(fd, c, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    c += w;
    n -= static_cast<std::size_t>(w);
  }
}

// Small enough for a pipe write to arrive whole, so messages from the two processes of a detached
// start cannot mix, whichever comes first.
struct Msg {
  std::int32_t tag;  // 1: pid of the detached program, 2: errno of a failed start
  std::int32_t value;
};

// Runs in the child and does not return: either the program takes over or the errno goes up the
// pipe and the child exits with 127.
[[noreturn]] void execChild(const Launch& l, int errFd) {
  sigset_t none;
  sigemptyset(&none);
  // The signal mask and ignored signals survive exec, so without these resets the new program
  // would inherit whatever the caller had blocked or ignored.
  sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int sig : {SIGPIPE, SIGCHLD, SIGINT, SIGTERM, SIGHUP, SIGQUIT}) signal(sig, SIG_DFL);
  if (l.setsidChild)
    setsid();
  else if (l.newGroup)
    setpgid(0, 0);
  // dup2 clears close-on-exec on the copy, so streams 0 to 2 stay open in the new program while
  // the source descriptors close.
  if (l.stdinFd >= 0) dup2(l.stdinFd, 0);
  if (l.outFd >= 0) {
    dup2(l.outFd, 1);
    dup2(l.outFd, 2);
  }
  if (!l.cwd.empty() && chdir(l.cwd.c_str()) != 0) {
    Msg m{2, errno};
    writeAll(errFd, &m, sizeof m);
    _exit(127);
  }
  if (l.closeAll) {
    // Close-on-exec for everything above 2 keeps the error pipe usable until the exec itself.
    if (syscall(SYS_close_range, 3u, ~0u, 4u /* CLOSE_RANGE_CLOEXEC */) != 0) {
      // Taken when the kernel lacks close_range or refuses the flag; it covers descriptors below
      // 4096.
      for (int fd = 3; fd < 4096; ++fd)
        if (fd != errFd) fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
  }
  // Returns only on failure. On success the exec closes errFd, and the parent sees the end of the
  // pipe as a good start.
  execve(l.program.c_str(), l.argv.data(), l.envp.data());
  Msg m{2, errno};
  writeAll(errFd, &m, sizeof m);
  // _exit skips exit handlers and buffered output, which are copies of the parent's and would
  // otherwise run or be written twice.
  _exit(127);
}

Result startError(int e) {
  if (e == ENOENT || e == ENOTDIR) return err::fail(ENOENT);
  if (e == EACCES || e == EPERM || e == ENOEXEC) return err::fail(EACCES);
  return err::fail(e);
}
}  // namespace

// Runs the program directly as a child, or through a process in between when detached. A pipe that
// closes on exec tells the parent whether the exec worked, so a program that cannot be run fails
// here and not later as an odd exit code. exitCode is written only on success: the real code in
// Wait mode, 0 when detached, and kStillActive otherwise.
Result start(const std::vector<std::string>& argvIn, const StartOptions& options, Process* out,
             int* exitCode) {
  if (out) out->close();
  if (argvIn.empty() || argvIn[0].empty()) return err::fail(EINVAL);
  Launch l;
  if (options.searchPath) {
    auto found = findProgram(argvIn[0]);
    if (!found) {
      err::setLast(err::kNotFound);
      return err::kNotFound;
    }
    l.program = *found;
  } else {
    l.program = nativeProgram(argvIn[0]);
  }
  l.args = argvIn;
  for (auto& a : l.args) l.argv.push_back(a.data());
  l.argv.push_back(nullptr);
  l.envs = options.environment ? options.environment->entries() : env::Block::current().entries();
  for (auto& e : l.envs) l.envp.push_back(e.data());
  l.envp.push_back(nullptr);
  l.cwd = options.workingDirectory;
  l.newGroup = options.newProcessGroup;
  l.closeAll = !options.inheritHandles;
  l.detached = options.mode == StartOptions::Mode::Detached;
  // These own the descriptors while Launch holds only their numbers, so they must outlive the
  // fork; the parent's copies close on return.
  Fd devNull, console;
  if (options.newConsole) {
    l.setsidChild = !l.detached;  // a detached program gets its own session in between anyway
    devNull.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    const std::string log = root::dir("console") + "/" + programName(l.program) + ".log";
    // Appending lets several runs share one log. If it cannot be opened, outFd is -1 and output
    // stays where the caller's goes.
    console.reset(::open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0660));
    if (console.get() >= 0) root::adoptGroup(console.get());
    l.stdinFd = devNull.get();
    l.outFd = console.get();
  }

  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) != 0) return err::fail(errno);
  Fd readEnd(pipeFds[0]), writeEnd(pipeFds[1]);

  pid_t pid = fork();
  if (pid < 0) return err::fail(errno);
  if (pid == 0) {
    ::close(readEnd.get());
    if (!l.detached) execChild(l, writeEnd.get());
    // The process in between exits at once, so the program is not left as a child that this
    // process must reap. Only that process knows the new pid, so it sends it up the pipe.
    setsid();
    pid_t grand = fork();
    if (grand < 0) {
      Msg m{2, errno};
      writeAll(writeEnd.get(), &m, sizeof m);
      _exit(1);
    }
    if (grand == 0) execChild(l, writeEnd.get());
    Msg m{1, static_cast<std::int32_t>(grand)};
    writeAll(writeEnd.get(), &m, sizeof m);
    _exit(0);
  }
  ::close(writeEnd.release());

  // Read until every writer is gone: the exec closes the child's copy of the pipe.
  std::int32_t startErrno = 0, detachedPid = 0;
  for (;;) {
    Msg m{};
    ssize_t n = ::read(readEnd.get(), &m, sizeof m);
    if (n < 0 && errno == EINTR) continue;
    // A zero read means that the program has started or that all writers have exited; until then
    // read blocks.
    if (n != static_cast<ssize_t>(sizeof m)) break;
    if (m.tag == 1) detachedPid = m.value;
    if (m.tag == 2) startErrno = m.value;
  }

  if (l.detached) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Checked before the pid, because a failed detached start can send both messages.
    if (startErrno) return startError(startErrno);
    if (detachedPid <= 0) return err::fail(ECHILD);
    if (out) {
      if (Process::open(static_cast<std::uint32_t>(detachedPid), Query | Synchronize, *out) != 0) {
        out->pid_ = static_cast<std::uint32_t>(detachedPid);  // already ended: a handle that reads as ended
      }
    }
    if (exitCode) *exitCode = 0;
    return err::kOk;
  }

  if (startErrno) {
    // The child has already given up, and collecting it here keeps it from staying a zombie.
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return startError(startErrno);
  }

  Process p;
  p.pid_ = static_cast<std::uint32_t>(pid);
  // The pid cannot have been reused, even if the child has ended, because it has not been reaped
  // yet.
  p.fd_ = pidfd_open(pid, 0);
  p.child_ = true;
  if (options.mode == StartOptions::Mode::Wait) {
    p.reap(true);
    if (exitCode) *exitCode = static_cast<int>(p.code_);
  } else if (exitCode) {
    *exitCode = static_cast<int>(kStillActive);
  }
  // Without out, p is destroyed on return and a child still running goes to the reaper.
  if (out) *out = std::move(p);
  return err::kOk;
}

Result startCommandLine(std::string_view line, const StartOptions& options, Process* out, int* exitCode) {
  // A line that yields no words makes start() fail with EINVAL.
  return start(splitCommandLine(line), options, out, exitCode);
}
}  // namespace os::proc
