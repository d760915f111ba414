// tasks: programs started as children of the server, each with the read end of a control pipe; QUIT and
// TELL lines go down the pipe, and the server reaps them when they end.
#include <fcntl.h>
#include <quillo/nquillo.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <filesystem>

#include "admin/statefile.h"
#include "os/env.h"
#include "os/proc.h"
#include "os/text.h"
#include "runtime/runtime.h"
#include "server/server.h"

namespace fs = std::filesystem;

namespace quillo::server {

namespace {

// Finds a task's program, starts it as a child process and follows it until it ends. loadTask
// resolves the program, spawns it with the read end of a control pipe and adds an entry to tasks_;
// tellTasks writes lines into those pipes, and reapTasks removes the entries whose process has
// ended. tasksMu_ guards tasks_, and tasksRunning_ mirrors its size for lock-free reads. An ended
// task counts as running until reapTasks has collected it.
std::string programStem(const std::string& path) {
  return fs::path(path).filename().string();
}

}  // namespace

// Directories are listed and names compared because the match ignores case, which a plain path
// lookup would not. An empty result means not found, and names with a slash are refused so that a
// task cannot be named by path.
std::string Server::findProgram(const std::string& taskName) const {
  if (taskName.empty() || taskName.find('/') != std::string::npos || taskName == "." || taskName == "..")
    return {};
  // Order decides between equal names: TaskPath first, then the directory of the server's own
  // program, then PATH.
  std::vector<std::string> dirs = os::text::splitList(rt::setting("TaskPath").value_or(""), ":", false);
  dirs.push_back(fs::path(os::proc::currentProgramPath()).parent_path().string());
  for (auto& d : os::text::splitList(os::env::get("PATH").value_or(""), ":", false)) dirs.push_back(d);
  const std::string wanted[] = {taskName, "n" + taskName, "q" + taskName};
  // Spellings form the outer loop, so an exact name in the last directory beats a prefixed one in
  // the first: for "router", a "router" on PATH wins over "nrouter" in TaskPath.
  for (const auto& w : wanted) {
    for (const auto& d : dirs) {
      std::error_code ec;
      for (const auto& e : fs::directory_iterator(d, ec)) {
        std::string fn = e.path().filename().string();
        if (!os::text::asciiEqual(fn, w)) continue;
        struct stat st {};
        // The regular-file test is needed because directories usually pass X_OK too.
        if (::stat(e.path().c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
            ::access(e.path().c_str(), X_OK) == 0)
          return e.path().string();
      }
    }
  }
  return {};
}

Reply Server::loadTask(const std::string& line) {
  std::vector<std::string> w = os::text::words(line);
  if (w.empty()) return {QERR_NO_TASK_PROGRAM, "Unable to load task : program not found"};
  const std::string& name = w[0];
  std::string program = findProgram(name);
  if (program.empty()) return {QERR_NO_TASK_PROGRAM, "Unable to load task " + name + ": program not found"};

  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return {QERR_NO_TASK_PROGRAM, "Unable to load task " + name + ": no pipe"};
  Fd readEnd(p[0]), writeEnd(p[1]);
  // Keep the child's descriptor clear of 0-2 and of a dup2 onto itself, which would leave close-on-exec set.
  Fd childEnd(::fcntl(readEnd.get(), F_DUPFD_CLOEXEC, 10));
  if (!childEnd) return {QERR_NO_TASK_PROGRAM, "Unable to load task " + name + ": no pipe"};
  // With descriptor 10 free, childEnd is 10 and the task gets 11. The dup2 runs in the child, so
  // whatever the server holds at 11 is untouched.
  const int taskFd = childEnd.get() + 1;

  os::env::Block env = os::env::Block::current();
  env.set("Quillo_SubprocessConfigFileName", ini_);
  env.set("QUILLO_TASK_NAME", name);
  env.set("QUILLO_TASK_FD", std::to_string(taskFd));
  env.set("QUILLO_SERVER_PID", std::to_string(::getpid()));
  std::vector<std::string> entries = env.entries();
  // envp and argv only point into entries and args, which must stay unchanged until posix_spawn
  // returns.
  std::vector<char*> envp;
  for (auto& e : entries) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = w;
  args[0] = program;
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, childEnd.get(), taskFd);
  posix_spawn_file_actions_addchdir_np(&fa, dataDir_.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t def;
  sigemptyset(&def);
  // Ignored signals and the signal mask survive exec, so both are reset for the task.
  sigaddset(&def, SIGPIPE);
  sigaddset(&def, SIGTERM);
  sigaddset(&def, SIGINT);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &def);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, program.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns the error number itself and does not report through errno.
  if (rc != 0)
    return {QERR_NO_TASK_PROGRAM, "Unable to load task " + name + ": " + std::string(std::strerror(rc))};

  Task t;
  t.pid = static_cast<uint32_t>(pid);
  t.name = name;
  t.program = program;
  t.control = std::move(writeEnd);
  t.started = static_cast<int64_t>(std::time(nullptr));
  // Recorded before the entry joins tasks_, since reapTasks could otherwise forget the process
  // before it was recorded.
  admin::recordTask(t.pid, t.name, t.program, t.started);
  {
    std::lock_guard lk(tasksMu_);
    tasks_.push_back(std::move(t));
    tasksRunning_.store(tasks_.size(), std::memory_order_relaxed);
  }
  log("Task " + name + " loaded (process " + std::to_string(pid) + ")");
  return {0, "Task " + name + " loaded (process " + std::to_string(pid) + ")"};
}

size_t Server::taskCount() {
  return tasksRunning_.load(std::memory_order_relaxed);
}

void Server::reapTasks() {
  std::vector<std::pair<Task, int>> ended;
  {
    std::lock_guard lk(tasksMu_);
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      int status = 0;
      // Waits for each pid by itself, since waiting for any child would also take the transcript
      // writer's status from stopTranscript.
      pid_t r = ::waitpid(static_cast<pid_t>(it->pid), &status, WNOHANG);
      if (r == static_cast<pid_t>(it->pid) || (r < 0 && errno == ECHILD)) {
        // Death by a signal gives 128 plus its number, so SIGKILL (9) logs 137. After ECHILD
        // status is still 0, and so is the code.
        int code = WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? 128 + WTERMSIG(status) : 0;
        ended.emplace_back(std::move(*it), code);
        it = tasks_.erase(it);
        tasksRunning_.store(tasks_.size(), std::memory_order_relaxed);
      } else {
        ++it;
      }
    }
  }
  for (auto& [t, code] : ended) {
    admin::forgetProcess(t.pid);
    log("Task " + t.name + " ended, exit code " + std::to_string(code));
  }
}

// Returns how many tasks took the whole line; the newline is added here. A task "nrouter" also
// answers to "router", or to the task name in a status row with its pid.
int Server::tellTasks(const std::string& name, const std::string& line) {
  std::vector<admin::StatusRow> lines = admin::liveStatusLines();
  std::string msg = line + "\n";
  int told = 0;
  std::lock_guard lk(tasksMu_);
  for (auto& t : tasks_) {
    std::string prog = programStem(t.program);
    bool match = os::text::asciiEqual(t.name, name) || os::text::asciiEqual(prog, name) ||
                 (prog.size() > 1 && (prog[0] == 'n' || prog[0] == 'q' || prog[0] == 'N' || prog[0] == 'Q') &&
                  os::text::asciiEqual(std::string_view(prog).substr(1), name));
    for (const auto& l : lines)
      if (!match && l.pid == t.pid && os::text::asciiEqual(l.task, name)) match = true;
    if (!match || !t.control) continue;
    if (::write(t.control.get(), msg.data(), msg.size()) == static_cast<ssize_t>(msg.size())) ++told;
  }
  return told;
}

// loadMu_ spans check and load. tasksMu_ must not be held by the caller, as both calls lock it
// themselves.
Reply Server::loadUnlessRunning(const std::string& name) {
  std::lock_guard lk(loadMu_);
  if (taskRunning(name)) return {0, "Task " + name + " is running"};
  return loadTask(name);
}

bool Server::taskRunning(const std::string& name) {
  std::lock_guard lk(tasksMu_);
  for (auto& t : tasks_) {
    std::string prog = programStem(t.program);
    if (os::text::asciiEqual(t.name, name) || os::text::asciiEqual(prog, name) ||
        os::text::asciiEqual(prog, "q" + name))
      return true;
  }
  return false;
}

}  // namespace quillo::server
