// System information (computer name, version, architecture, folders) and the machine restart that only ever
// runs the administrator's configured command.
#pragma once
#include <cstdint>
#include <string>

#include "os/err.h"

namespace os::sys {
// The hive's ComputerName value, else the host name up to its first '.', upper-case, at most 15 characters.
OS_API std::string computerName();
// In: buffer size; out: characters written, or the size needed with 234.
OS_API Result computerName(char* buffer, std::uint32_t* size);
struct Version {
  std::uint32_t platform, major, minor, build;
};
inline constexpr std::uint32_t kFamilyNt = 2;
// Kernel release "6.1.0-18" → 6, 1, 0; HALVERN_OS_VERSION="family.major.minor.build" overrides.
OS_API Version osVersion();
// 9 x86-64, 0 x86, 0xFFFF other; HALVERN_CPU_ARCH overrides.
OS_API std::uint16_t processorArchitecture();
OS_API std::string systemDirectory();  // root/system
enum class Folder { Programs, CommonPrograms, StartMenu, Desktop };
OS_API std::string specialFolder(Folder);  // root/desktop/<...>, created on demand

// Restart and shutdown: "Restart Command"/"Shutdown Command" of SYSTEM\Platform\Shutdown, started detached.
OS_API Result openProcessToken();         // 0: always possible
OS_API Result enableShutdownPrivilege();  // 0 when a restart command is configured, else 1523
OS_API Result restart(bool force);        // 0 when started, 1523 when none
OS_API Result shutdown(bool force);
}  // namespace os::sys
