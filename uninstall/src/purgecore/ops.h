// The removal operations the product removals are written in: running programs, services, add-in tasks,
// program-manager items, files and trees, registry keys and values, settings-file lists, the Path and the
// uninstaller's own removal. Plain functions without state; none reports through the progress callback.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "os/err.h"

// The id of the first process listed in the performance data under `image` (no extension, any case); 0 when
// none runs or the data cannot be read.
std::uint32_t GetProcessIdByName(std::string_view image);
// Every id listed under `image` (its later instances as "image#n"), in the order of the performance data.
std::vector<std::uint32_t> ProcessIdsByName(std::string_view image);
// Whether the process works in this machine root (its HALVERN_ROOT names the same directory); a live process
// whose environment cannot be read (another account's) counts as one of ours, so that a server is never taken
// for stopped; one that is ending does not.
bool RunsInThisRoot(std::uint32_t pid);
// Whether a process of `image` works in this machine root. HALVERN_RUNNING_IMAGES, when set, stands in for
// the system's process list: the comma-separated images that run here (a test that must not see the servers
// of other tests on the machine sets it).
bool ImageRunsHere(std::string_view image);

// Service table: existence (a service that cannot be asked for a reason other than its absence or a refusal
// counts as present), activity (every state but Stopped), a stop polled every second while it is pending
// (true only when this call stopped it), deletion of a stopped service, a start followed by 500 ms.
bool ServiceExists(std::string_view name);
bool IsServiceActive(std::string_view name);
bool StopServiceByName(std::string_view name);
bool DeleteServiceIfStopped(std::string_view name);
os::Result StartServiceByName(std::string_view name);
// One service stopped when active and deleted; true when it did not exist, was not active, or stopped.
bool StopAndDeleteService(std::string_view name);
// The suite's three services stopped and deleted, then "SNMP" stopped (kept); the stops' results ANDed.
bool StopAndDeleteSuiteServices();

// Starts `argv` directly (no interpreter, detached, inheriting nothing) and waits 10 s, then 5 s more; the
// process is not killed when it outlives them. 0, or the code of a start that failed.
os::Result RunAndWait(const std::vector<std::string>& argv);
// Tells the add-in task `task` of `server` to quit through hvconcmd, found in `commonDir` or else in the
// build's program directory; the outcome is not used.
void TellTaskToQuit(const std::string& commonDir, const std::string& task, const std::string& server);

// Program manager (OS code 3 only): always false here, since no program manager exists; each command is
// logged by the desktop layer.
bool ProgmanExecute(std::string_view command);
bool ProgmanDeleteGroup(std::string_view group);
bool ProgmanDeleteItem(std::string_view item, std::string_view group);

// The files (never directories) of `dir` matching `pattern` ('*', '?', any case), read-only ones too; links
// are unlinked, never followed; a match for which `keep` (given the file's name) answers true stays. True
// when at least one matched.
bool DeleteMatchingFiles(std::string_view dir, std::string_view pattern,
                         const std::function<bool(std::string_view name)>& keep = {});
// The tree below `dir` and then `dir`: directories whose name begins with '.' are left; links are unlinked,
// never entered. A file counted in SharedDlls above 1 is kept and its count lowered; it goes at 1 (its count
// then 0), at 0 or without a count. The SharedDlls key is read once per call. False when `dir` is empty, a
// link, or cannot be listed, or when a subdirectory could not be listed (the rest then stays).
bool RemoveDirectoryTree(std::string_view dir);
// True when no file lies anywhere below `dir` (directories beginning with '.' not looked into), or when it
// cannot be listed.
bool HoldsNoFiles(std::string_view dir);

// Registry (HKEY_LOCAL_MACHINE): a key and everything below it in one write, 0 or the system result (1010 for
// an empty path); the values whose name (or data) holds `text` in any case, true when the last deletion
// succeeded; whether a key has no subkey (false when it cannot be opened with full access).
os::Result DeleteRegistryTree(std::string_view path);
bool DeleteValuesContaining(std::string_view path, std::string_view text, bool byName);
bool IsKeyEmpty(std::string_view path);

// Removes from the comma-separated list `key` of `section` every entry equal to `entry` in any case, and
// writes the rest back upper-cased; an entry beginning with '*' deletes the key. False when the value is
// missing, empty, fills 1,023 characters (never edited), or holds no such entry.
bool RemoveIniListEntry(std::string_view file, std::string_view section, std::string_view key,
                        std::string_view entry);
// Removes from the machine's Path the ';' entries equal to or below `dir` (or `dir`/`sub`), and writes the
// value back lower-cased. Nothing changes when it cannot be read.
void RemoveFromSystemPath(std::string_view dir, std::string_view sub = {});
// The RunOnce values that have the uninstall program and this library deleted at the next logon.
void ScheduleSelfRemoval();

// Keys the removals name.
inline constexpr const char* kSharedDllsKey = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\SharedDlls";
inline constexpr const char* kPathKey = "SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Environment";
inline constexpr const char* kRunOnceKey = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\RunOnce";
inline constexpr const char* kSnmpAgentsKey =
    "SYSTEM\\CurrentControlSet\\Services\\SNMP\\Parameters\\ExtensionAgents";
