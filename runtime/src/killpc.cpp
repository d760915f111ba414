/*
 * Finds processes by name or through HvProcessMap and ends them. The two kill-by-name calls share
 * one loop that ends a process, pauses, searches again and counts what went; they differ in the
 * finder that supplies the next pid. Shutting down the mapped processes first notes the server's
 * pid, uses it to pick a logger by its parent, then goes through the ids again and cleans the map.
 * Ending goes through endProcess, which checks the program name first.
 */
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "hvrt/hvlogs.h"
#include "hvrt/hvprocid.h"
#include "hvrt/hvunit.h"
#include "hvrt/killpc.h"
#include "os/clock.h"
#include "os/proc.h"
#include "os/text.h"

namespace {
constexpr std::uint32_t kKillExitCode = 259;
constexpr int kTriesPerPass = 30;

// A pid that cannot be queried gives an empty string; otherwise the executable's path decides, and
// the reported name serves when there is no path.
std::string currentName(std::uint32_t pid) {
  auto info = os::proc::query(pid);
  if (!info) return {};
  return info->exePath.empty() ? info->name : os::proc::programName(info->exePath);
}

void logLine(const char* file, const char* format, const std::string& name) {
  if (!file) return;
  char line[1024];
  std::snprintf(line, sizeof line, format, name.c_str());
  LogMessage(line, file);
}

// Ends pid only while it still runs the program it was found as: a pid reused by another program is left.
// Gone: the process ended (or its pid now runs another program) before it could be opened.
enum class End { Ended, NotRunning, Gone, OpenFailed, StateFailed, KillFailed };
End endProcess(std::uint32_t pid, const std::string& expected) {
  // Pid 0 and the calling process are refused, so killByName returns -1 rather than ending its own
  // caller.
  if (pid == 0 || pid == os::proc::currentPid()) return End::OpenFailed;
  os::proc::Process p;
  const os::Result r = os::proc::Process::open(pid, os::proc::Query | os::proc::Terminate, p);
  if (r == os::err::kInvalidParameter) return End::Gone;
  if (r != os::err::kOk) return End::OpenFailed;
  // An unreadable name is empty and differs from a given expected name, so it also yields Gone.
  if (!expected.empty() && !os::text::asciiEqual(currentName(pid), expected)) return End::Gone;
  if (!p.running()) return End::NotRunning;
  return p.terminate(kKillExitCode) == os::err::kOk ? End::Ended : End::KillFailed;
}

// Returns -2 for a null name or no match, -1 when a process cannot be opened or ended, else n
// minus those counted as ended. With n = 2, a new pid after the first round sets ended to 1, and
// an empty search then sets it to 2, giving 0.
template <typename Finder>
int killByName(const char* name, Finder find) {
  if (!name) return -2;
  std::uint32_t id = 0;
  const int n = find(name, id);
  if (n == 0) return -2;
  int passes = 0, ended = 0, tries = 0;
  int seen = n;
  while (seen > 0 && passes < n) {
    switch (endProcess(id, name)) {
      case End::OpenFailed:
      case End::StateFailed:
      case End::KillFailed:
        return -1;
      default:
        break;
    }
    os::clock::sleepMs(500);
    std::uint32_t next = 0;
    seen = find(name, next);
    if (seen == 0) {
      ++passes;
      ended = n;
    } else if (next != id) {
      id = next;
      ++passes;
      ++ended;
      tries = 0;
    } else if (++tries >= kTriesPerPass) {
      // The same pid is tried 30 times, at least 15 seconds, before its pass is given up
      // uncounted; this keeps the loop finite.
      ++passes;
      tries = 0;
    }
  }
  return n - ended;
}

int findOnMachine(const char* name, std::uint32_t& id) {
  std::uintptr_t pid = 0;
  const int n = GetAppPID(name, &pid);
  id = static_cast<std::uint32_t>(pid);
  return n;
}
int findInMap(const char* name, std::uint32_t& id) {
  std::int32_t pid = 0;
  const int n = GetQuilloAppPID(name, &pid);
  id = static_cast<std::uint32_t>(pid);
  return n;
}
}  // namespace

int hvGetParentID(std::uint32_t pid, std::uint32_t infoClass, void* buffer, std::uint32_t size) {
  HV_GUARD_BEGIN
  if (!buffer || infoClass != 0 || size < sizeof(os::proc::BasicInfo)) return 0;
  // Clearing the whole buffer leaves zeros past BasicInfo, and no old data when the query fails.
  std::memset(buffer, 0, size);
  os::proc::BasicInfo info{};
  if (os::proc::queryBasicInfo(pid, info) != os::err::kOk) return 0;
  std::memcpy(buffer, &info, sizeof info);
  return 1;
  HV_GUARD_END
}

int KillProcess(const char* name) {
  HV_GUARD_BEGIN
  return killByName(name, findOnMachine);
  HV_GUARD_END
}

int KillQuilloProcess(const char* name) {
  HV_GUARD_BEGIN
  return killByName(name, findInMap);
  HV_GUARD_END
}

int HaveQuilloProcs(void) {
  HV_GUARD_BEGIN
  HvProcessMap map;
  return static_cast<int>(map.GetAllQuilloProcess().size());
  HV_GUARD_END
}

int hvCleanUpProcs(void) {
  HV_GUARD_BEGIN
  HvProcessMap map;
  map.CleanUp();
  return 0;
  HV_GUARD_END
}

int KillAllQuilloProcs(const char* logFile) {
  HV_GUARD_BEGIN
  HvProcessMap map;
  const std::vector<int> ids = map.GetAllQuilloProcess();
  std::uint32_t server = 0;
  for (int id : ids) {
    const auto pid = static_cast<std::uint32_t>(id);
    const std::string name = currentName(pid);
    if (os::text::asciiEqual(name, "hvcrdmon"))
      endProcess(pid, name);
    else if (os::text::asciiEqual(name, "qserver"))
      server = pid;
  }
  std::vector<std::uint32_t> loggers(2048);
  loggers.resize(std::min<std::size_t>(GetAllAppPID("qlogasio", loggers.data(), 2048), 2048));
  for (std::uint32_t pid : loggers) {
    os::proc::BasicInfo info{};
    // The logger must be a child of the noted server, so this runs before the server is ended: on
    // Linux an orphan gets a new parent. Without a server no logger matches.
    if (!hvGetParentID(pid, 0, &info, sizeof info) || info.parentPid != server || server == 0) continue;
    switch (endProcess(pid, "qlogasio")) {
      case End::OpenFailed:
      case End::Gone:
        logLine(logFile, "OpenProcess, %s already exited.", "qlogasio");
        break;
      case End::StateFailed:
        logLine(logFile, "GetExitCodeProcess, %s already exited.", "qlogasio");
        break;
      case End::Ended:
        logLine(logFile, "TerminateProcess, %s.", "qlogasio");
        break;
      default:
        break;
    }
    break;
  }
  const std::uint32_t self = os::proc::currentPid();
  for (int id : ids) {
    const auto pid = static_cast<std::uint32_t>(id);
    // endProcess would refuse this pid, and the log would then say that the caller had already
    // exited.
    if (pid == self) continue;
    const std::string name = currentName(pid);
    const End r = endProcess(pid, name);
    if (r == End::OpenFailed || r == End::Gone || name.empty()) {
      logLine(logFile, "OpenProcess, %s already exited.", name);
      continue;
    }
    if (r == End::StateFailed) {
      logLine(logFile, "GetExitCodeProcess, %s already exited.", name);
      continue;
    }
    if (r == End::KillFailed) continue;
    if (r == End::Ended) logLine(logFile, "TerminateProcess, %s.", name);
    os::clock::sleepMs(500);
  }
  map.CleanUp();
  return 0;
  HV_GUARD_END
}
