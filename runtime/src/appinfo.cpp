/*
 * Finds running processes by program name and reports their ids and how many there are. The first
 * two functions walk the process list themselves; the third asks an HvProcessMap.
 */
#include <cstdint>
#include <string>

#include "hvrt/hvlogs.h"
#include "hvrt/hvprocid.h"
#include "hvrt/hvunit.h"
#include "hvrt/killpc.h"
#include "os/proc.h"
#include "os/text.h"

namespace {
std::string nameOf(const os::proc::Info& p) {
  if (!p.exePath.empty()) return os::proc::programName(p.exePath);
  return p.name.empty() ? "unknown" : p.name;
}
}  // namespace

std::uint16_t GetAppPID(const char* name, std::uintptr_t* pid) {
  HV_GUARD_BEGIN
  if (!name) return 0;
  std::uint16_t n = 0;
  for (const auto& p : os::proc::list(2048)) {
    if (!os::text::asciiEqual(nameOf(p), name)) continue;
    ++n;
    // Each match overwrites the last, so the final one remains; without a match *pid is untouched.
    if (pid) *pid = p.pid;
  }
  return n;
  HV_GUARD_END
}

std::uint16_t GetAllAppPID(const char* name, std::uint32_t* pids, std::uint32_t capacity) {
  HV_GUARD_BEGIN
  if (!name) return 0;
  std::uint16_t n = 0;
  for (const auto& p : os::proc::list(2048)) {
    if (!os::text::asciiEqual(nameOf(p), name)) continue;
    // Counting goes on past capacity, so a result above it tells the caller that ids were left
    // out.
    if (pids && n < capacity) pids[n] = p.pid;
    ++n;
  }
  return n;
  HV_GUARD_END
}

std::uint16_t GetQuilloAppPID(const char* name, std::int32_t* pid) {
  HV_GUARD_BEGIN
  HvProcessMap map;
  return static_cast<std::uint16_t>(map.GetPSInstanceNum(name, pid));
  HV_GUARD_END
}
