// Line logs, the exception log, the per-process simple log, the event log and the console banner.
#pragma once
#include <cstdint>
#include <mutex>
#include <string>

#include "hvrt/export.h"

// Appends "[time stamp] text" to path and copies the line to standard output; 1 written, 0 not opened.
HVRT_C int LogMessage(const char* text, const char* path);
// As LogMessage; the console copy always ends its line.
HVRT_C int LogMessageS(const char* text, const char* path);
// As LogMessage with the file placed in the logs directory (hvLogsDirectory).
HVRT_C int LogMessageLookUpLogDir(const char* text, const char* name);
// As LogMessageLookUpLogDir, the file kept within hvLogBoundBytes().
HVRT_C int LogMessageLookUpLogDirBounded(const char* text, const char* name);
// The size bound of the suite's logs: Brevant / Logs "MaxLogSizeInKB" (default 500) in bytes.
HVRT_API std::uint64_t hvLogBoundBytes();
// Keeps a log within its bound before a line is added: a file of maxBytes or more is emptied (no backup, no
// rotation). True when it was emptied.
HVRT_API bool hvBoundLogFile(const std::string& path, std::uint64_t maxBytes);

// A line that a flood may repeat (a refused frame of every bad client): the first is written; later ones
// within intervalMs of the last written are counted, and the next one after the interval is written with the
// count of those in between. Thread-safe.
class HVRT_API hvRepeatedLine {
 public:
  explicit hvRepeatedLine(std::uint64_t intervalMs) : interval_(intervalMs) {}
  // The text to write for this occurrence at nowMs (a steady clock), or "" when it is only counted.
  std::string next(const std::string& line, std::uint64_t nowMs);

 private:
  std::uint64_t interval_;
  std::uint64_t last_ = 0;
  bool any_ = false;
  std::uint64_t counted_ = 0;
  std::mutex mutex_;
};
// The logs directory: the setting Brevant / Logs / "Logs Directory" as written, or logs/ of the machine root
// when it is missing, so that a program without the setting still keeps its logs in one place.
HVRT_API std::string hvLogsDirectory();
// Records a caught exception in hvexcept.log of the logs directory; never throws.
HVRT_API void ExceptionLogger(int line, std::string file, std::string stamp) noexcept;
// File name of the running program without directory and extension (at most 511 characters); 1.
HVRT_C int hvGetCurProcName(char* out);

// The simple log: one registered file per process.
HVRT_C int RegisterLogFile(const char* path, int append);
HVRT_C int LogMessageVar(const char* format, ...) __attribute__((format(printf, 1, 2)));
HVRT_C int LogNewLine(void);
HVRT_C int LogTruncate(void);

// Prints the banner of the command-line utilities; the character count of its last line.
HVRT_C int ShowVersionInfo(const char* name, const char* title, const char* description);

// One entry of source "Halvern Monitor" in the application log of server (null: this machine).
// 1 written, 0 refused, -1 for an empty text or a source that cannot be opened there.
HVRT_C int WriteNTLog(const char* text, const char* server, std::uint16_t type, std::uint16_t category);

// The catch-all handler of every exported function: record where it passed, then throw it on.
//   try { ... } catch (...) { HV_LOG_EXCEPTION(); throw; }
#define HV_LOG_EXCEPTION() ExceptionLogger(__LINE__, __FILE__, __TIMESTAMP__)
