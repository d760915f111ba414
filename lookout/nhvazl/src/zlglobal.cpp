// The Lookout's settings wrappers and task log. The log file is opened for each line under a mutex that
// every partition's task shares, so lines of threads and processes never interleave.
#include "zlglobal.h"

#include <quillo/ocppq801.h>

#include <cstdio>
#include <cstring>
#include <mutex>

#include "hvnrt/hvquillo.h"
#include "hvnrt/hvtext.h"
#include "hvrt/hvfunc.h"
#include "hvrt/hvlogs.h"
#include "hvrt/hvmain.h"
#include "hvrt/hvparam.h"
#include "hvrt/hvsyncg.h"
#include "hvrt/hvunit.h"
#include "os/text.h"
#include "serverlist.h"

// The work threads test these flags in their loops while other threads set them, hence the
// atomics. ResetTaskFlags puts back the values given here.
std::atomic<bool> g_bShutdown{false};
std::atomic<bool> g_bStopMonitor{false};
std::atomic<int> g_nListReady{0};

namespace {
constexpr const char* kLogMutexName = "Lookout_OnLogMutex";
// The longest a log line waits for the other tasks; after that LogErrorV drops the line.
constexpr std::uint32_t kLogMutexWaitMs = 2000;

struct LogState {
  std::mutex lock;  // guards path and mutex handle, never held while writing
  std::string path;
  HVHANDLE mutex = nullptr;
  // Atomic, so that LogMsg can turn a message away without taking the lock.
  std::atomic<int> level{0};
};
// Built on first use, which C++ makes thread-safe, so a line can be logged before InitLog has run.
LogState& logState() {
  static LogState s;
  return s;
}

void defaultConsoleLine(const char* text) {
  hvAddInLogMessageText(text, 0);
}
std::atomic<ConsoleLineFn> g_console{defaultConsoleLine};

// The path of lines written before InitLog: the suite's logs directory, never the working directory.
std::string fallbackPath() {
  std::string dir = hvLogsDirectory();
  if (!dir.empty() && dir.back() != '/' && dir.back() != '\\') dir += '/';
  return dir + "HVError.log";
}
}  // namespace

void ResetTaskFlags() {
  g_bShutdown = false;
  g_bStopMonitor = false;
  g_nListReady = 0;
}

void StopMonitor() {
  g_bStopMonitor = true;
}

// The two section names match in any letter case; every other section, and a null one, belongs to
// HV_COMPONENT_BREVANT.
int ZLSolutionForSection(const char* section) {
  if (section && (os::text::iequal(section, "HVAgent") || os::text::iequal(section, "HVAZL")))
    return HV_COMPONENT_MONITOR;
  return HV_COMPONENT_BREVANT;
}

bool ZLGetParamString(const char* name, char* out, std::size_t size, const char* section) {
  HV_GUARD_BEGIN
  std::optional<std::string> v = GetParamText(name, section, ZLSolutionForSection(section));
  // The size must leave room for the terminating zero: a buffer of 256 takes 255 characters, and a
  // longer value is refused instead of cut. On false, out is not touched.
  if (!v || v->empty() || v->size() >= size) return false;
  os::text::copyTo(out, size, *v);
  return true;
  HV_GUARD_END_PASS_STATUS
}

bool ZLGetParamInt(const char* name, int* value, const char* section) {
  HV_GUARD_BEGIN
  return GetParamIntEx(name, value, section, ZLSolutionForSection(section)) == 1;
  HV_GUARD_END_PASS_STATUS
}

bool ZLSetParamInt(const char* name, int value, const char* section) {
  HV_GUARD_BEGIN
  return SetParamIntEx(name, value, section, ZLSolutionForSection(section)) == 1;
  HV_GUARD_END_PASS_STATUS
}

bool ZLSetParamString(const char* name, const char* text, const char* section) {
  HV_GUARD_BEGIN
  return SetParamStringEx(name, text, section, ZLSolutionForSection(section)) == 1;
  HV_GUARD_END_PASS_STATUS
}

// dir goes in as the directory to use when the setting is missing and comes back as the full path
// of the log file. The result tells just whether the directory setting was found.
bool InitLog(std::string& dir, const char* fileName, int defaultLevel) {
  HV_GUARD_BEGIN
  char buffer[256] = "";
  bool found = ZLGetParamString("Logs Directory", buffer, sizeof buffer, "Logs");
  if (found) dir = buffer;
  int level = 0;
  if (!ZLGetParamInt("Log Level", &level, "HVAZL")) {
    level = defaultLevel;
    // Writes the default back, so that the setting exists for the next start.
    ZLSetParamInt("Log Level", defaultLevel, "HVAZL");
  }
  dir = LogPathFor(dir, fileName, GetPartition());
  LogState& s = logState();
  // Taken after the settings calls: LogErrorV locks the same mutex, which is not recursive, so a
  // line logged from within one of them would otherwise deadlock.
  std::lock_guard<std::mutex> hold(s.lock);
  s.level = level;
  s.path = dir;
  // An earlier log line may already have created the mutex; a second create would lose the first
  // handle.
  if (!s.mutex) s.mutex = hvGlobalMutexCreate(kLogMutexName);
  return found;
  HV_GUARD_END_PASS_STATUS
}

// A partition other than 0 replaces the file name: "logs", "a.log" and 2 give "logs/hvazl2.log",
// while partition 0 gives "logs/a.log". An empty directory gets no separator.
std::string LogPathFor(std::string dir, const char* fileName, int partition) {
  if (!dir.empty() && dir.back() != '/' && dir.back() != '\\') dir += '/';
  if (partition != 0)
    dir = formatText("%shvazl%d.log", dir.c_str(), partition);
  else
    dir += fileName;
  if (dir.size() > 255) dir.resize(255);
  return dir;
}

namespace lookout_detail {
void ResetLog() {
  LogState& s = logState();
  std::lock_guard<std::mutex> hold(s.lock);
  if (s.mutex) hvGlobalMutexDestroy(s.mutex);
  s.mutex = nullptr;
  s.path.clear();
  s.level = 0;
}
}  // namespace lookout_detail

// Returns 1 on every path, also when the line was dropped, so the result says nothing about
// success.
int LogErrorV(const char* format, va_list args) {
  HV_GUARD_BEGIN
  if (!format) return 1;
  // A leading line break is moved in front of the time stamp, so that "\nStart" leaves a blank
  // line and then a stamped "Start".
  bool leadingBreak = format[0] == '\n';
  std::string text = formatTextV(leadingBreak ? format + 1 : format, args);
  LogState& s = logState();
  std::string path;
  HVHANDLE mutex;
  {
    // Path and handle are copied and the lock is released before the wait below, so a thread
    // waiting up to two seconds for another process does not block the rest of the log state.
    std::lock_guard<std::mutex> hold(s.lock);
    if (s.path.empty()) s.path = fallbackPath();
    if (!s.mutex) s.mutex = hvGlobalMutexCreate(kLogMutexName);
    path = s.path;
    mutex = s.mutex;
  }
  if (!mutex || hvGlobalMutexBegin(mutex, kLogMutexWaitMs) != 0) return 1;
  std::string line = (leadingBreak ? "\n[" : "[") + hvLogStamp() + "] " + text + "\n";
  hvAppendLogLine(path, line);
  hvGlobalMutexEnd(mutex);
  return 1;
  HV_GUARD_END_PASS_STATUS
}

int LogError(const char* format, ...) {
  va_list args;
  va_start(args, format);
  LogErrorV(format, args);
  va_end(args);
  return 1;
}

// The level argument also carries two flags, which are taken off before the comparison. With a log
// level of 2 a message of level 3 goes neither to the file nor to the console, even with
// kLogConsole set.
int LogMsg(int level, const char* format, ...) {
  bool console = (level & kLogConsole) != 0;
  int rest = level & ~kLogConsole;
  if (rest & kLogMarker) rest -= kLogMarker;
  if (rest > logState().level.load()) return 1;
  va_list args;
  va_start(args, format);
  va_list copy;
  // LogErrorV uses up args, so the console text needs its own copy of the arguments.
  va_copy(copy, args);
  LogErrorV(format, args);
  if (console) {
    std::string text = formatTextV(format[0] == '\n' ? format + 1 : format, copy);
    ZLConsoleMessage("%s", text.c_str());
  }
  va_end(copy);
  va_end(args);
  return 1;
}

// Unlike ResetLog this keeps path and level; a later line creates the mutex again in LogErrorV.
void DestroyLogMutex() {
  LogState& s = logState();
  std::lock_guard<std::mutex> hold(s.lock);
  if (s.mutex) hvGlobalMutexDestroy(s.mutex);
  s.mutex = nullptr;
}

// Empty until InitLog or the first logged line has set a path.
std::string LogFilePath() {
  LogState& s = logState();
  std::lock_guard<std::mutex> hold(s.lock);
  return s.path;
}

int LogLevel() {
  return logState().level.load();
}

namespace {
constexpr std::size_t kContextMax = 111;
constexpr const char* kProcessingText = "Processing information for HVAZL";
void defaultStatusText(const char* text) {
  hvAddInSetStatusText(text);
}
std::atomic<StatusTextFn> g_statusText{defaultStatusText};
// One context for the whole process, not one per thread: the latest operation and call set by any
// thread are what ReportPlatformError prints.
struct ErrorContext {
  std::mutex lock;
  std::string operation, lastCall;
};
ErrorContext& errorContext() {
  static ErrorContext c;
  return c;
}
// A null name gives an empty text, so a caller can clear the entry with it.
std::string contextText(const char* name) {
  std::string t = name ? name : "";
  if (t.size() > kContextMax) t.resize(kContextMax);
  return t;
}
}  // namespace

void HubStatus(int code) {
  HV_GUARD_BEGIN
  const std::string text = code == 5 ? std::string(kProcessingText) : hubSettings().statusText;
  g_statusText.load()(text.c_str());
  HV_GUARD_END_AS("AddinMain")
}

// Null restores the default, so the stored pointer is never null and HubStatus can call it without
// a test.
void SetStatusTextSink(StatusTextFn fn) {
  g_statusText = fn ? fn : defaultStatusText;
}

void SetHubOperation(const char* name) {
  ErrorContext& c = errorContext();
  std::lock_guard<std::mutex> hold(c.lock);
  c.operation = contextText(name);
}

void SetLastFailedCall(const char* name) {
  ErrorContext& c = errorContext();
  std::lock_guard<std::mutex> hold(c.lock);
  c.lastCall = contextText(name);
}

void ReportPlatformError(const char* message, std::uint32_t status) {
  std::string text = hvnrt_text::statusText(static_cast<QSTATUS>(status));
  if (text.size() > 255) text.resize(255);
  std::string operation, lastCall;
  {
    // Copied under the lock and logged after its release, because LogError may wait for the log
    // mutex.
    ErrorContext& c = errorContext();
    std::lock_guard<std::mutex> hold(c.lock);
    operation = c.operation;
    lastCall = c.lastCall;
  }
  // The number shown is the low 14 bits of the status, so 0x4005 appears as 5, while the text was
  // looked up with the full status.
  LogError("\terror #%d:%s\tIn Function: %s\tLast Quillo Call: %s\tProgram Error: %s",
           static_cast<int>(status & 0x3FFF), text.c_str(), operation.c_str(), lastCall.c_str(),
           message ? message : "");
}

void SetConsoleLineSink(ConsoleLineFn fn) {
  g_console = fn ? fn : defaultConsoleLine;
}

void ZLConsoleMessage(const char* format, ...) {
  HV_GUARD_BEGIN
  va_list args;
  va_start(args, format);
  std::string text = "HV AZL: " + formatTextV(format, args);
  va_end(args);
  // The prefix counts toward the limit of 1023 characters.
  if (text.size() > 1023) text.resize(1023);
  // The platform wrapper writes the text as it stands, so a '%' of the line needs no doubling.
  g_console.load()(text.c_str());
  HV_GUARD_END_PASS_STATUS
}

// The one instance of the process: ApplyMonitoringParameters writes the document's values into it,
// and NewSettingDoc reads them back for records of older versions.
TaskParameters& taskParameters() {
  static TaskParameters p;
  return p;
}
