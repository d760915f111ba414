/*
 * Supplies the request server's settings, port, status texts and logs. LoadTaskSettings fills one
 * shared TaskState, whose log path TaskLog reads on each call, so the settings have to be loaded
 * before the first task log line. The error log takes its path from the logs directory and does
 * not need that state. ConsolePort reads its parameters anew on each call and keeps nothing.
 */
#include "task.h"

#include <cstdio>
#include <string_view>

#include "hvrt/hvfunc.h"
#include "hvrt/hvlogs.h"
#include "hvrt/hvmain.h"
#include "hvrt/hvparam.h"
#include "hvrt/hvunit.h"

namespace hvinfo {
namespace {
// A text's position is its status code less kFirstStatus, so 0x30002 is the third entry; inserting
// or reordering entries changes the meaning of the codes after them. Some texts hold printf
// conversions, which GetStatusText returns unfilled.
const char* const kStatusTexts[] = {
    "Success",
    "Process initialization failed with return code = 0x%x",
    "HVInfo process started successfully",
    "HVInfo process terminated",
    "Error creating CheckQuitThrd thread",
    "Error creating Mutex in CheckQuitThrd thread",
    "Memory allocation error",
    "Invalid Message Socket for port number %d",
    "Could not read Hvinfo Port from Brevant->Network registry key",
    "Service handler %s returned the following error",
    "Error code %d, Error message %s",
    "Exception 0x%x in dispatcher initialization, error code %d, error message %s",
    "Invalid task 0x%x has been requested",
    "Socket error occured: error code %d, error message %s",
    "Socket error occured: the client is invalid",
    "Socket error occured in getMessage routine",
    "Exception 0x%x in dispatcher processing request",
    "Dispatcher received end message, request complete",
    "Dispatcher received request for %s. task: 0x%x, command: 0x%x",
    "Dispatcher received invalid command 0x%x",
    "Shutdown request when reference count greater than zero",
    "Dispatcher forcing exit",
    "Initializing application termination checking",
    "Removing application from termination checking",
    "Unable to find consumer process ID %d",
    "OpenProcess returned %d:%s",
    "Unable to process requests: quillo.ini location not specified in registry",
};
constexpr std::uint32_t kFirstStatus = 0x30000;
}  // namespace

TaskState& taskState() {
  static TaskState state;
  return state;
}

void LoadTaskSettings() {
  TaskState& s = taskState();
  s.logPath = hvLogsDirectory() + "/nhvinfo.log";
  int level = 0;
  // A level that is not configured counts as 0.
  s.debugLevel =
      GetParamIntEx("Debug Level", &level, "Debug", HV_COMPONENT_BREVANT) ? static_cast<unsigned>(level) : 0;
  int counters = 1;
  // The counters stay on unless the parameter is present and 0.
  s.ntCounters = !GetParamIntEx("NT Counters Enabled", &counters, "Stat Generator", HV_COMPONENT_PERFMGR) ||
                 counters != 0;
}

std::uint16_t ConsolePort() {
  int port = kDefaultPort;
  // Set again on failure, so that the result does not depend on what the failed call leaves in
  // port.
  if (!GetParamIntEx("Hvinfo Port", &port, "Network", HV_COMPONENT_BREVANT)) port = kDefaultPort;
  char partitioned[64] = "";
  std::uint16_t result = static_cast<std::uint16_t>(port);
  if (IsPartitionedString(partitioned)) {
    const int partition = hvGetPartition();
    // A partition of -1 adds nothing; with the default port, partition 2 gives 23576 + 2 = 23578.
    if (partition != -1) result = static_cast<std::uint16_t>(result + partition);
  }
  return result;
}

const char* GetStatusText(std::uint32_t code) {
  if (code < kFirstStatus || code - kFirstStatus >= std::size(kStatusTexts)) return "Error message not found";
  return kStatusTexts[code - kFirstStatus];
}

void WriteLogLine(const char* text, const char* path) {
  const std::string_view t = text ? text : "";
  const std::string stamp = hvLogStamp();
  // When the file cannot be written, only this notice is printed and the text itself is not
  // echoed.
  if (!hvAppendLogLine(path ? path : "", "[" + stamp + "] " + std::string(t) + "\n")) {
    std::printf("Couldn't open %s!\n", path ? path : "");
    return;
  }
  if (t.size() < 128)
    std::printf("[%s] %.*s\n", stamp.c_str(), static_cast<int>(t.size()), t.data());
  else
    std::printf("[%s] %.80s...\n", stamp.c_str(), t.data());
  // Flushed for each line, since output to a pipe or file is otherwise held back in a buffer.
  std::fflush(stdout);
}

void LogErrorV(const char* format, va_list args) {
  if (!format) return;
  std::string line;
  // The leading break is moved in front of the stamp: "\nFailed %d" with 5 gives an empty line,
  // then "[stamp] Failed 5".
  if (*format == '\n') {
    line = "\n";
    ++format;
  }
  line += "[" + hvLogStamp() + "] " + formatTextV(format, args) + "\n";
  hvAppendLogLine(hvLogsDirectory() + "/HVError.log", line);
}

void LogError(const char* format, ...) {
  va_list args;
  va_start(args, format);
  LogErrorV(format, args);
  va_end(args);
}

void TaskLog(const std::string& text) {
  LogMessage(text.c_str(), taskState().logPath.c_str());
}

}  // namespace hvinfo
