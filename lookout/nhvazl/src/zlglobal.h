// The Lookout's settings access, its task log and the flags its threads meet through.
#pragma once
#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <string>

// The task's stop request: set once by the shutdown broadcast (or the hub), never cleared.
extern std::atomic<bool> g_bShutdown;
// Ends the monitor cycle at its next check.
extern std::atomic<bool> g_bStopMonitor;
// Set once the watch thread has read its server list; the other threads wait for it.
extern std::atomic<int> g_nListReady;

// Clears the three flags (a task, or a test, that starts again in the same process).
void ResetTaskFlags();
void StopMonitor();

// Monitor for the sections HVAgent and HVAZL (without regard to case), Brevant for any other.
int ZLSolutionForSection(const char* section);
// The readers leave the output untouched and give false when the value is missing (a text also when empty).
// A text longer than `size` - 1 characters is refused the same way.
bool ZLGetParamString(const char* name, char* out, std::size_t size, const char* section);
bool ZLGetParamInt(const char* name, int* value, const char* section);
bool ZLSetParamInt(const char* name, int value, const char* section);
bool ZLSetParamString(const char* name, const char* text, const char* section);

// Level flags of LogMsg: a copy on the server console, and the marker of the threads' exit lines.
constexpr int kLogConsole = 0x100;
constexpr int kLogMarker = 0x20;

// Reads the logs directory (dir keeps the caller's default when the setting is missing) and the log level
// (missing: the default, written back), and sets the log path: <dir>/hvazl<partition>.log in a partition,
// else <dir>/<fileName>. Creates the log mutex. dir receives the path. True when the directory was set.
bool InitLog(std::string& dir, const char* fileName, int defaultLevel);
// The log file in dir: hvazl<partition>.log in a partition, else fileName (at most 255 characters).
std::string LogPathFor(std::string dir, const char* fileName, int partition);
namespace lookout_detail {
// Forgets the log path, level and mutex (a test that starts the log again).
void ResetLog();
}  // namespace lookout_detail
// One line when the level, without the flags, is not above the log level; with kLogConsole also on the
// server console. Always 1.
int LogMsg(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
// One line whatever the log level.
int LogError(const char* format, ...) __attribute__((format(printf, 1, 2)));
int LogErrorV(const char* format, va_list args);
void DestroyLogMutex();
// The log file as set ("" before the first line or InitLog).
std::string LogFilePath();
int LogLevel();

// Where console copies go: set by the task main (the server log behind "HV AZL: "); none in unit tests.
using ConsoleLineFn = void (*)(const char* text);
void SetConsoleLineSink(ConsoleLineFn fn);
// "HV AZL: " and the text, cut to 1023 characters, to the server log.
void ZLConsoleMessage(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The task's status line on the server console. Code 0: the hub status text ("Listening on port %d" once
// the hub has its port); code 5: "Processing information for HVAZL", while the hub serves a request.
void HubStatus(int code);
// Where status texts go: the task's status line; a test may watch them.
using StatusTextFn = void (*)(const char* text);
void SetStatusTextSink(StatusTextFn fn);

// The error-report context of the hub: the operation running and the platform call that last failed (each
// at most 111 characters).
void SetHubOperation(const char* name);
void SetLastFailedCall(const char* name);
// "\terror #%d:%s\tIn Function: %s\tLast Quillo Call: %s\tProgram Error: %s" whatever the log level: the
// status masked with 0x3FFF, its platform text, the operation, the last failed call and the message.
void ReportPlatformError(const char* message, std::uint32_t status);

// Task-wide monitoring parameters, set from the "Monitoring Parameters" document.
struct TaskParameters {
  std::atomic<std::uint32_t> responseThreshold{100};
  std::atomic<bool> housekeeping{false};
  std::atomic<int> housekeepingAction{1};
  std::atomic<bool> agentMonitoring{false};
  std::atomic<int> agentThreshold{15};
};
TaskParameters& taskParameters();
