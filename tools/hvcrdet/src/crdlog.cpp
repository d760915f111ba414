// The utility's log writer.
#include "crdlog.h"

#include <mutex>

#include "hvrt/hvunit.h"

namespace {
std::mutex g_lock;
std::string g_logs;
}  // namespace

void SetCrashLogDirectory(const std::string& logs) {
  std::lock_guard lk(g_lock);
  g_logs = logs;
}

std::string CrashLogPath() {
  std::lock_guard lk(g_lock);
  // Before the settings are read (or without a logs directory) the runtime's logs directory, never the
  // file system's root.
  return (g_logs.empty() ? hvLogsDirectory() : g_logs) + "/hvcrdet.log";
}

void CrashLog(std::string_view message) {
  std::string line = "[" + hvLogStamp() + "] " + std::string(message) + ".";
  if (line.size() > 1023) line.resize(1023);
  line += "\n";
  if (!hvAppendLogLine(CrashLogPath(), line)) hvAppendLogLine("hvcrdet.log", line);
}
