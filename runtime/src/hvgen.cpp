// Alertable sleep, program start from one command line, machine restart and its log, process records.
#include "hvrt/hvgen.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "hvgen_split.h"
#include "hvrt/hvlogs.h"
#include "hvrt/hvunit.h"
#include "os/clock.h"
#include "os/proc.h"
#include "os/sync.h"
#include "os/sys.h"
#include "os/thread.h"
#include "rt_common.h"

// Offers an alertable sleep, two ways to start a program from a command line, a logged machine
// restart and the creation of process records. GenSpawnvp and GenSpawnWait both pass their line
// through spawnLine, which cuts it up in place, so the caller's buffer must be writable and is
// changed afterwards. GenReboot reports its steps through LogRebootMessage.
HVRT_C std::uint32_t GenSleep(std::uint32_t ms) {
  HV_GUARD_BEGIN
  return os::thread::alertableSleep(ms);
  HV_GUARD_END
}

namespace {
// The line split as GenSpawnvp splits it and joined again with blanks, as the platform's spawn did: the
// started program splits that line by its own rules (quotes removed). Empty when it names no program.
std::string spawnLine(char* line) {
  if (!line) return "";
  // The returned pointers lead into line itself. Two blanks give an empty argument, so "prog a  b"
  // is joined again with both blanks.
  std::vector<char*> argv = hvrt_detail::splitSpawnLine(line);
  // A line that starts with a blank has an empty program name, and both callers answer that with
  // -1.
  if (argv.empty() || !*argv[0]) return "";
  std::string joined = argv[0];
  for (std::size_t i = 1; i < argv.size(); ++i) {
    joined += ' ';
    joined += argv[i];
  }
  return joined;
}

// How often a limited wait looks at its clock and its stop request.
constexpr std::uint32_t kSpawnLookMs = 100;
}  // namespace

// The result depends on the mode: the exit code for 0, the process id for 1 and 3, and 0 for 4. A
// failed start or another mode gives -1.
HVRT_C std::intptr_t GenSpawnvp(char* line, int mode, int search) {
  HV_GUARD_BEGIN
  const std::string joined = spawnLine(line);
  if (joined.empty()) return -1;
  os::proc::StartOptions options;
  options.searchPath = search != 0;
  switch (mode) {
    case 0:
      options.mode = os::proc::StartOptions::Mode::Wait;
      break;
    case 1:
    case 3:
      options.mode = os::proc::StartOptions::Mode::NoWait;
      break;
    case 4:
      options.mode = os::proc::StartOptions::Mode::Detached;
      break;
    default:
      return -1;  // replacing the calling process is not offered
  }
  os::proc::Process process;
  int exitCode = 0;
  os::Result r = os::proc::startCommandLine(joined, options, &process, &exitCode);
  if (r != os::err::kOk) return -1;
  if (mode == 0) return exitCode;
  if (mode == 4) return 0;
  return static_cast<std::intptr_t>(process.pid());
  HV_GUARD_END
}

// Returns the exit code, -1 when nothing was started, or -2 when the program was terminated here;
// ended is true only in the last case. A timeoutMs of 0 means no time limit, and stop may be null.
HVRT_API std::intptr_t GenSpawnWait(char* line, int search, std::uint32_t timeoutMs, bool (*stop)(),
                                    std::uint32_t stopWaitMs, bool* ended) {
  HV_GUARD_BEGIN
  if (ended) *ended = false;
  const std::string joined = spawnLine(line);
  if (joined.empty()) return -1;
  os::proc::StartOptions options;
  options.searchPath = search != 0;
  options.mode = os::proc::StartOptions::Mode::NoWait;
  os::proc::Process process;
  if (os::proc::startCommandLine(joined, options, &process) != os::err::kOk) return -1;
  const std::uint64_t started = os::clock::steadyMs();
  std::uint64_t stopSeen = 0;
  bool stopping = false;
  // Waiting in short slices lets the loop check the time and the stop request, so a limit can be
  // noticed one slice late.
  while (process.wait(kSpawnLookMs) != os::sync::Wait::Signaled) {
    const std::uint64_t now = os::clock::steadyMs();
    // stop is no longer asked once it has said yes. From then the program has stopWaitMs to end by
    // itself: a request seen at 5000 ms with a wait of 2000 leads to termination at the first look
    // from 7000 ms on.
    if (!stopping && stop && stop()) {
      stopping = true;
      stopSeen = now;
    }
    if ((timeoutMs && now - started >= timeoutMs) || (stopping && now - stopSeen >= stopWaitMs)) {
      process.terminate(1);
      // Waits until the process has really ended, so it is no longer running when the caller gets
      // -2.
      process.wait(os::sync::kInfinite);
      if (ended) *ended = true;
      return -2;
    }
  }
  return static_cast<std::intptr_t>(process.exitCode());
  HV_GUARD_END
}

// Returns 0 on success and -1 on failure, unlike LogMessage, where 1 is success.
HVRT_C int LogRebootMessage(const char* text, const char* path) {
  HV_GUARD_BEGIN
  std::string line = "[" + hvLogStamp() + "] " + (text ? text : "") + ".\n";
  return hvAppendLogLine(hvrt_detail::nativePath(path ? path : ""), line) ? 0 : -1;
  HV_GUARD_END
}

// Each step is logged, and a failed token or privilege step does not stop the next: the restart is
// still requested. Without a directory the log goes to a relative path.
HVRT_C void GenReboot(const char* unused, const char* dir) {
  HV_GUARD_BEGIN
  std::string path = dir && *dir ? std::string(dir) + "/reboot.log" : std::string("reboot.log");
  auto log = [&path](const std::string& text) { LogRebootMessage(text.c_str(), path.c_str()); };
  log("Shuting system down.");
  if (os::sys::osVersion().platform == os::sys::kFamilyNt) {
    log("Setting token.");
    os::Result r = os::sys::openProcessToken();
    log(r == os::err::kOk ? std::string("OpenProcessToken successfully called.")
                          : "OpenProcessToken Error #" + std::to_string(r));
    r = os::sys::enableShutdownPrivilege();
    if (r != os::err::kOk) log("AdjustTokenPrivileges Error #" + std::to_string(r));
  }
  // The layer runs the administrator's restart command; it never restarts the machine by itself.
  os::Result r = os::sys::restart(true);
  if (r == os::err::kOk) {
    log("ExitWindowsEx called!");
    log("Server REBOOTED!");
  } else {
    log("Error ExitWindows Error #" + std::to_string(r));
  }
  HV_GUARD_END
}

// The record comes from malloc, so its owner must release it with free and not delete. Null is
// returned when memory runs out.
HVRT_C hvProcInfo* PlaceProcInfo(const char* name) {
  HV_GUARD_BEGIN
  auto* info = static_cast<hvProcInfo*>(std::malloc(sizeof(hvProcInfo)));
  if (!info) return nullptr;
  hvrt_detail::copyBounded(info->name, name ? name : "", sizeof info->name - 1);
  info->value1 = 0;
  info->value2 = 0;
  return info;
  HV_GUARD_END
}
