// runtime: the process runtime of the platform: the settings file (quillo.ini), the data directory, the
// identity, and the reference count that qcRuntimeInit/qcRuntimeTerm keep.
#pragma once
#include <quillo/qtypes.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/private.h"

namespace quillo::rt {

// The settings file: "Name=Value" lines, first occurrence wins, names folded (ASCII).
class QUILLO_PRIVATE SettingsFile {
 public:
  static std::optional<std::string> valueIn(const std::vector<std::string>& lines, std::string_view name);
  // Reads a file into lines; nullopt when it cannot be read.
  static std::optional<std::vector<std::string>> readLines(const std::string& path);
  // false for a name or value that would add or change other lines (line breaks, '=', '[', ']', a leading
  // ';', an empty name).
  static bool writable(std::string_view name, const std::string* value);
  // Replaces, appends or (value null) removes a variable under an exclusive flock, through a temporary file
  // and rename so that a crash never leaves a torn file; false when not writable or the file cannot be
  // written.
  static bool write(const std::string& path, std::string_view name, const std::string* value);
};

// Starts the runtime with a settings path (empty: search as the platform does). 259 when no settings file
// or no Directory is found.
QUILLO_PRIVATE QSTATUS start(const std::string& iniPath, const std::vector<std::string>& argv = {});
QUILLO_PRIVATE QSTATUS stop();
// Work of the layers above that the runtime's last stop runs, while its settings are still there (the store
// writes what it keeps in memory and closes the files it kept open).
void atLastStop(void (*fn)());
QUILLO_PRIVATE bool running();

// The current settings file path ("" when the runtime is not started).
QUILLO_PRIVATE std::string settingsPath();
// A settings variable, re-read when the file changed.
QUILLO_PRIVATE std::optional<std::string> setting(std::string_view name);
QUILLO_PRIVATE long settingLong(std::string_view name, long fallback);
QUILLO_PRIVATE bool setSetting(std::string_view name, const std::string* value);
// While one lives on a thread, that thread's lookups look at the file once, at the first of them, and then
// take the settings as they stood: a server request or a client call asks a dozen of them, each a look (a
// poll of the kernel's watch of the file, or a stat where no watch can be had). Changes of this process
// (setSetting) still show at once.
class QUILLO_PRIVATE SettingsScope {
 public:
  SettingsScope();
  // For work that came in before its thread's epoll set, which holds settingsWatch(), last told the watch
  // unread: its lookups need no look of their own (a poll).
  struct Watched {};
  explicit SettingsScope(Watched);
  ~SettingsScope();
  SettingsScope(const SettingsScope&) = delete;
  SettingsScope& operator=(const SettingsScope&) = delete;
};

// Moves whenever what the lookups of this thread see may have changed (the file, as a lookup looks at it, or
// the runtime's start and stop): a caller keeps what it made of the settings until it moves.
QUILLO_PRIVATE uint64_t settingsVersion();
// A descriptor that turns readable when the kernel tells of a change of the settings file, for threads that
// wait in an epoll set anyway; -1 while each look at the file is a stat. It stays open for the process's
// life.
QUILLO_PRIVATE int settingsWatch();
// Takes what the watch told, for a thread whose epoll set reported it readable.
QUILLO_PRIVATE void lookAtSettings();

// The data directory (absolute, no trailing '/'); the current directory when the runtime is not started.
QUILLO_PRIVATE std::string dataDirectory();
// The identity, canonical.
QUILLO_PRIVATE std::string identity();

// Canonical form of a name (labels CN/OU/O/C as the platform makes them).
QUILLO_PRIVATE std::string canonicalName(std::string_view name);

// A network path "[port!!]server!!file" split into its parts; a path without "!!" is a file alone (port and
// server ""). False (the platform's 2049) for more than three parts, an empty server part, or a first of
// three parts that is no port (a name of the "Ports" setting, "TCPIP" by default, or a port number): a path
// naming two servers is refused, never served by the second.
QUILLO_PRIVATE bool splitNetPath(std::string_view path, std::string& port, std::string& server,
                                 std::string& file);

}  // namespace quillo::rt
