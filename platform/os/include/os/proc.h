// Processes: listing from /proc, names, handles on pidfds, start modes, and the layer's own command
// interpreter (no shell: nothing inside a command line can run another command).
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "os/env.h"
#include "os/err.h"
#include "os/sync.h"

namespace os::proc {
inline constexpr std::uint32_t kStillActive = 259;
struct Info {
  std::uint32_t pid, ppid;
  std::string name;
  std::string exePath;
  std::uint64_t startTime;
};
OS_API std::vector<Info> list(std::size_t max = 2048);  // ascending pid
OS_API std::optional<Info> query(
    std::uint32_t pid);  // nullopt: no such process, a zombie, or not inspectable
OS_API std::string programName(std::string_view path);  // base name cut at the first '.'
OS_API std::optional<std::uint32_t> parentPid(std::uint32_t pid);
struct BasicInfo {
  std::int32_t exitStatus;
  std::uint32_t reserved0;
  std::uint64_t reserved1[3];  // the platform record is 48 bytes: three words before the ids
  std::uint64_t pid;
  std::uint64_t parentPid;
};
static_assert(sizeof(BasicInfo) == 48);
OS_API Result queryBasicInfo(std::uint32_t pid, BasicInfo&);  // 87 no such process, 5
OS_API bool isAlive(std::uint32_t pid);                       // exists, not a zombie, and may be signalled
enum Rights : std::uint32_t { Query = 1, Terminate = 2, Synchronize = 4, ReadMemory = 8 };

struct StartOptions {
  enum class Mode { Wait, NoWait, Detached } mode = Mode::NoWait;
  bool searchPath = true;  // look the program up (findProgram)
  bool newProcessGroup = false;
  bool newConsole = false;                  // own session, stdin /dev/null, output to root/console/<name>.log
  bool inheritHandles = true;               // false: every descriptor above 2 closed in the child
  std::string workingDirectory;             // empty: the caller's
  const env::Block* environment = nullptr;  // null: env::Block::current()
};

class OS_API Process {
 public:
  Process() = default;
  ~Process();
  Process(Process&&) noexcept;
  Process& operator=(Process&&) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  static Result open(std::uint32_t pid, std::uint32_t rights, Process& out);  // 87 none; 5 not permitted
  std::uint32_t pid() const { return pid_; }
  bool running() const;
  std::uint32_t exitCode() const;            // 259 while running
  Result terminate(std::uint32_t exitCode);  // SIGKILL
  sync::Wait wait(std::uint32_t ms) const;   // Signaled when ended
  void close();
  bool valid() const { return pid_ != 0; }

 private:
  friend Result start(const std::vector<std::string>&, const StartOptions&, Process*, int*);
  bool reap(bool block) const;  // children only: collects the exit status
  std::uint32_t pid_ = 0;
  int fd_ = -1;
  bool child_ = false;
  mutable bool reaped_ = false;
  mutable std::uint32_t code_ = 0;
  bool terminated_ = false;
  std::uint32_t terminateCode_ = 0;
};

// 0 when started (Wait: and ended, its code in exitCode); 2 program not found, 5 not executable.
OS_API Result start(const std::vector<std::string>& argv, const StartOptions&, Process* out,
                    int* exitCode = nullptr);
OS_API Result startCommandLine(std::string_view line, const StartOptions&, Process* out,
                               int* exitCode = nullptr);
OS_API std::vector<std::string> splitCommandLine(std::string_view line);
// The command interpreter: "start [/switches] ...", built-in copy and del, else a program waited for.
OS_API int runCommand(std::string_view line, const env::Block* environment = nullptr);
// The same for a line already split into its words: each word is one argument as it stands (blanks and
// quotes in it are data), so callers that put values into a command never quote them.
OS_API int runCommandWords(const std::vector<std::string>& words, const env::Block* environment = nullptr);
OS_API std::string windowSubsystemPrefix(const std::optional<std::string>& setting);
OS_API std::optional<std::string> findProgram(std::string_view name);
OS_API std::string currentProgramPath();  // /proc/self/exe
OS_API std::string currentProgramName();  // base name without its last extension
OS_API std::uint32_t currentPid();
}  // namespace os::proc
